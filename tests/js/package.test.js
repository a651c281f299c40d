'use strict';
// The npm package: `npm pack` output, an offline install into a fresh project that uses the
// prebuilt add-on without any compiler, a forced build from source with CMake, and what a
// failed load or a failed build tells the user.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { needs } = require('../support/needs');

const root = path.resolve(__dirname, '..', '..');
const platform = `${process.platform}-${process.arch}`;
const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
const npmCli = findNpm();

function findNpm() {
  if (process.env.npm_execpath && /npm-cli\.js$/.test(process.env.npm_execpath)) {
    return process.env.npm_execpath;
  }
  const r = spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' });
  return fs.realpathSync(r.stdout.trim());
}

// The environment of a fresh shell: nothing from the npm run that started these tests and none
// of the build script's overrides.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^npm_/i.test(k) || /^DFE_/.test(k) || k === 'INIT_CWD') continue;
    env[k] = v;
  }
  return { ...env, ...extra };
}

function run(cmd, args, options) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 900000, ...options });
  assert.ifError(r.error);
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

// Every npm call runs offline against a cache of its own that starts empty, as on a machine
// that never ran npm before: whatever the package needs to install must be in the tarball.
let npmCache;

function npm(args, options) {
  return run(process.execPath, [npmCli, ...args, '--no-audit', '--no-fund', '--offline',
                                '--foreground-scripts', '--cache', npmCache], options);
}

const skipDirs = new Set(['node_modules', '.git', 'prebuilds']);
// The packages a build from source needs, bundled into the tarball (package.json
// bundleDependencies); the rest of node_modules stays out of the staged copy.
// The server's dependencies are bundled as well, with the packages they depend on in turn.
const bundled = bundledClosure(require(path.join(root, 'package.json')).bundleDependencies);

// The bundled packages and, transitively, their dependencies as installed in node_modules.
function bundledClosure(names) {
  const all = new Set();
  const visit = (name) => {
    if (all.has(name)) return;
    const file = path.join(root, 'node_modules', name, 'package.json');
    if (!fs.existsSync(file)) return;  // nested under its dependent, copied with it
    all.add(name);
    const pkg = JSON.parse(fs.readFileSync(file, 'utf8'));
    for (const dep of Object.keys({ ...pkg.dependencies, ...pkg.optionalDependencies })) visit(dep);
  };
  names.forEach(visit);
  return [...all];
}

// The Arm64 add-on cross-compiled by `npm test` (scripts/cross.sh build) ships beside the one
// for this machine when the cross compiler is installed.
const arm64Addon = path.join(root, 'build-aarch64', 'addon.node');
const crossScript = path.join(root, 'scripts', 'cross.sh');
const withArm64 = platform === 'linux-x64' &&
                  spawnSync('bash', [crossScript, '--available']).status === 0;

// Whether bytes start an ELF header of a 64-bit little-endian Arm64 shared object.
function isAarch64SharedObject(b) {
  return b.length >= 20 && b.readUInt32BE(0) === 0x7f454c46 && b[4] === 2 && b[5] === 1 &&
         b.readUInt16LE(16) === 3 && b.readUInt16LE(18) === 183;
}

describe('npm package', () => {
  let tmp;
  let tarball;
  let app;
  let bare;  // PATH with node, npm and sh only: no cmake, no compiler

  before(() => {
    assert.ok(fs.existsSync(path.join(root, 'build', 'addon.node')), 'build the add-on first');
    if (withArm64) {
      assert.ok(fs.existsSync(arm64Addon),
                'cross-compile the add-on first: bash scripts/cross.sh build');
    } else {
      console.log('# no aarch64-linux-gnu-g++ (Debian package g++-aarch64-linux-gnu): ' +
                  'packing without the linux-arm64 add-on');
    }
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-package-'));
    npmCache = path.join(tmp, 'npm-cache');
    fs.mkdirSync(npmCache);
    // Pack a copy of the tree, so that the prebuilt copied in by `prepack` never appears in
    // the working tree that the other tests load the add-on from.
    const stage = path.join(tmp, 'stage');
    fs.cpSync(root, stage, {
      recursive: true,
      filter: (src) => {
        const rel = path.relative(root, src);
        const [top, second, third] = rel.split(path.sep);
        if (top === 'node_modules' && (second === undefined || bundled.includes(second) ||
            (second.startsWith('@') && (third === undefined || bundled.includes(`${second}/${third}`))))) {
          return true;
        }
        return !skipDirs.has(top) && !/^build/.test(top) && !top.endsWith('.tgz') &&
               !path.basename(src).startsWith('.unmarked-');
      },
    });
    const packed = run(process.execPath, [npmCli, 'pack', '--pack-destination', tmp,
                                          '--cache', npmCache], {
      cwd: stage,
      env: cleanEnv({ DFE_PREBUILD_REUSE: '1', DFE_BUILD_DIR: path.join(root, 'build'),
                      DFE_AARCH64_BUILD_DIR: path.dirname(arm64Addon),
                      DFE_PREBUILD_ARM64: withArm64 ? '1' : '0' }),
    });
    assert.equal(packed.status, 0, packed.out);
    tarball = path.join(tmp, fs.readdirSync(tmp).find((f) => f.endsWith('.tgz')));
    assert.ok(!fs.existsSync(path.join(stage, 'prebuilds')), 'postpack leaves no prebuilds/');

    bare = path.join(tmp, 'bin');
    fs.mkdirSync(bare);
    fs.symlinkSync(process.execPath, path.join(bare, 'node'));
    const sh = spawnSync('sh', ['-c', 'command -v sh'], { encoding: 'utf8' }).stdout.trim();
    fs.symlinkSync(sh, path.join(bare, 'sh'));

    app = path.join(tmp, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","private":true}\n');
    fs.writeFileSync(path.join(app, 'use.cjs'), `
      const { Algorithm, AoaRssiCombiner, CalcFuncs } = require('dfe-locate');
      const engine = new Algorithm([], 1.2);
      engine.setParams('--window 5');
      new AoaRssiCombiner([], 1.2);
      new CalcFuncs();
      console.log(JSON.stringify(Object.keys(require('dfe-locate'))));
    `);
    fs.writeFileSync(path.join(app, 'use.mjs'), `
      import dfe, { Algorithm } from 'dfe-locate';
      import { createRequire } from 'node:module';
      new Algorithm([], 1.2).setSmoothLevel(3);
      const same = createRequire(import.meta.url)('dfe-locate') === dfe;
      console.log(JSON.stringify({ keys: Object.keys(dfe), same }));
    `);
    fs.writeFileSync(path.join(app, 'check.mts'), `
      import { Algorithm, type Position } from 'dfe-locate';
      const p: Position[] = new Algorithm([], 1).locate({ sMac: 't', gMacs: ['g'],
        thetaPhiRssis: [{ theta: 1, phi: 2, rssi: 3, weight: 4 }], m_Hz: 1 });
      void p;
    `);
    fs.writeFileSync(path.join(app, 'check.cts'), `
      import dfe = require('dfe-locate');
      const n: number = new dfe.CalcFuncs().calcRssiFromRssi(new Uint8Array(1024));
      void n;
    `);
  });

  after(() => {
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('the tarball carries sources, build files, types, license and the prebuilt', () => {
    const listing = run('tar', ['-tzf', tarball]);
    assert.equal(listing.status, 0, listing.out);
    const files = new Set(listing.out.split('\n').filter(Boolean).map((f) => f.replace(/^package\//, '')));
    for (const f of ['package.json', 'LICENSE', 'README.md', 'index.js', 'index.mjs',
                     'types/index.d.ts', 'types/index.d.mts', 'CMakeLists.txt', 'scripts/build.js',
                     'scripts/install.js', `prebuilds/${platform}/addon.node`,
                     'engine/core/Algorithm.cpp', 'napi/addon.cpp', 'docs/API.md',
                     'examples/host/server.js', 'examples/host/frame.js',
                     'examples/host/site.example.json', 'server/index.js', 'server/site.schema.json',
                     'server/map.html', 'bin/dfe-locate.js', 'node_modules/node-addon-api/napi.h',
                     'node_modules/node-addon-api/package.json',
                     'node_modules/node-api-headers/include/node_api.h',
                     'node_modules/node-api-headers/package.json', 'node_modules/mqtt/package.json']) {
      assert.ok(files.has(f), `${f} is missing from the package`);
    }
    for (const f of fs.readdirSync(path.join(root, 'engine'), { recursive: true })) {
      if (!fs.statSync(path.join(root, 'engine', f)).isFile()) continue;
      const packed = `engine/${f.split(path.sep).join('/')}`;
      assert.ok(files.has(packed), `${packed} is missing from the package`);
    }
    for (const f of ['tools/sim/cli.js', 'tools/sim/lib/run.js', 'examples/quickstart/site.json',
                     'examples/quickstart/stream.jsonl']) {
      assert.ok(files.has(f), `${f} is missing from the package`);
    }
    for (const f of files) {
      // The simulator's command line and library ship; its native hooks are the tools variant's.
      const tool = /^tools\//.test(f) && !/^tools\/sim\/(cli\.js$|lib\/)/.test(f);
      assert.ok(!tool && !/^(tests|bench|build|\.ci)\//.test(f), `${f} should not be packed`);
      const dep = /^node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(f);
      assert.ok(!dep || bundled.includes(dep[1]), `${f} should not be packed`);
    }
    const manifest = JSON.parse(run('tar', ['-xzOf', tarball, 'package/package.json']).out);
    assert.equal(manifest.license, 'MIT');
    assert.ok(manifest.engines.node);
    assert.equal(manifest.types, 'types/index.d.ts');
    assert.deepEqual(Object.keys(manifest.exports['.']).sort(), ['import', 'require']);
  });

  needs(!withArm64 && 'no cross compiler (g++-aarch64-linux-gnu) on linux-x64')
    .test('the tarball carries the add-on cross-compiled for linux-arm64', () => {
    const r = spawnSync('tar', ['-xzOf', tarball, 'package/prebuilds/linux-arm64/addon.node']);
    assert.equal(r.status, 0, String(r.stderr));
    assert.ok(isAarch64SharedObject(r.stdout), 'an aarch64 ELF shared object');
  });

  test('offline install without a compiler uses the prebuilt add-on', () => {
    const installed = npm(['install', tarball], { cwd: app, env: cleanEnv({ PATH: bare }) });
    assert.equal(installed.status, 0, installed.out);
    assert.match(installed.out, new RegExp(`using the prebuilt add-on for ${platform}`));
    const pkg = path.join(app, 'node_modules', 'dfe-locate');
    assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'nothing was compiled');

    const cjs = run(process.execPath, ['use.cjs'], { cwd: app, env: cleanEnv() });
    assert.equal(cjs.status, 0, cjs.out);
    assert.deepEqual(JSON.parse(cjs.out), ['AoaRssiCombiner', 'Algorithm', 'CalcFuncs']);
    const esm = run(process.execPath, ['use.mjs'], { cwd: app, env: cleanEnv() });
    assert.equal(esm.status, 0, esm.out);
    assert.deepEqual(JSON.parse(esm.out),
                     { keys: ['AoaRssiCombiner', 'Algorithm', 'CalcFuncs'], same: true });

    // The server subpath and the package's command.
    const server = run(process.execPath, ['-e', "const s = require('dfe-locate/server'); " +
                                          "console.log(typeof s.LocationServer, typeof s.checkSite, " +
                                          "require('dfe-locate/server/site.schema.json').title)"],
                       { cwd: app, env: cleanEnv() });
    assert.equal(server.status, 0, server.out);
    assert.equal(server.out.trim(), 'function function dfe-locate site');
    const command = run(path.join(app, 'node_modules', '.bin', 'dfe-locate'), ['help'], { cwd: app, env: cleanEnv() });
    assert.equal(command.status, 0, command.out);
    assert.match(command.out, /serve +run the location server/);

    const typed = run(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'nodenext',
                                         '--moduleResolution', 'nodenext', '--target', 'es2022',
                                         '--lib', 'es2022', '--types', '', 'check.mts',
                                         'check.cts'], { cwd: app, env: cleanEnv() });
    assert.equal(typed.status, 0, typed.out);
  });

  test('the quick start of docs/API.md replays the shipped stream from the installed package, as printed', () => {
    const doc = fs.readFileSync(path.join(root, 'docs', 'API.md'), 'utf8');
    const block = /<!-- quickstart-replay[^>]*-->\n```js\n([\s\S]*?)```/.exec(doc);
    assert.ok(block, 'docs/API.md has the quick-start replay block');
    fs.writeFileSync(path.join(app, 'quickstart.cjs'), block[1]);
    const r = run(process.execPath, ['quickstart.cjs'], { cwd: app, env: cleanEnv() });
    assert.equal(r.status, 0, r.out);
    const lines = r.out.trim().split('\n');
    assert.ok(lines.length > 50, r.out);
    for (const l of lines) assert.match(l, /^2025-01-01T09:00:0\d\.\d{3}Z tag-7 x \d+\.\d\d y \d+\.\d\d on room$/);
    // The example line the documentation shows is the first one printed.
    const shown = /for example\s+`([^`]+)`/.exec(doc.slice(block.index));
    assert.equal(lines[0], shown[1]);
  });

  test('the package command simulates, plans, checks and replays from the installed package', () => {
    const bin = path.join(app, 'node_modules', '.bin');
    const qs = path.join(app, 'node_modules', 'dfe-locate', 'examples', 'quickstart');
    const check = run(path.join(bin, 'dfe-locate'), ['check', `--site=${path.join(qs, 'site.json')}`], { cwd: app, env: cleanEnv() });
    assert.equal(check.status, 0, check.out);
    assert.match(check.out, /Quick-start room: 1 map, 4 gateways/);
    const propose = run(path.join(bin, 'dfe-locate'), ['plan', '--site', path.join(qs, 'site.json'), '--propose', '3', '--out', path.join(app, 'plan')], { cwd: app, env: cleanEnv() });
    assert.equal(propose.status, 0, propose.out);
    assert.match(propose.out, /aoa {5}proposed/);
    const replayed = run(path.join(bin, 'dfe-sim'), ['replay', path.join(qs, 'stream.jsonl'), '--out', path.join(app, 'replay')], { cwd: app, env: cleanEnv() });
    assert.equal(replayed.status, 0, replayed.out);
    assert.match(replayed.out, /tag-7\s+engine\s+\d+/);
    const wrong = run(path.join(bin, 'dfe-locate'), ['plan', '--bogus'], { cwd: app, env: cleanEnv() });
    assert.equal(wrong.status, 2);
    assert.match(wrong.out, /Unknown option '--bogus'/);
    // Simulating needs the report generator of the tools variant, which the package leaves out.
    const sim = run(path.join(bin, 'dfe-locate'), ['run', '--site', path.join(qs, 'site.json')], { cwd: app, env: cleanEnv() });
    assert.notEqual(sim.status, 0);
    assert.match(sim.out, /simulating a site needs the tools variant/);
  });

  test('npm rebuild builds the add-on from source with CMake and loads it', () => {
    const rebuilt = npm(['rebuild', 'dfe-locate'], { cwd: app, env: cleanEnv() });
    assert.equal(rebuilt.status, 0, rebuilt.out);
    assert.match(rebuilt.out, /building the add-on from source/);
    const pkg = path.join(app, 'node_modules', 'dfe-locate');
    assert.ok(fs.existsSync(path.join(pkg, 'build', 'CMakeCache.txt')), 'configured with CMake');
    assert.ok(fs.existsSync(path.join(pkg, 'build', 'addon.node')));
    assert.ok(!fs.existsSync(path.join(pkg, 'prebuilds')), 'the prebuilt gave way to the build');
    const loaded = run(process.execPath, ['-p', "require.resolve('dfe-locate'), " +
                                          "Object.keys(require('dfe-locate')).length"],
                       { cwd: app, env: cleanEnv() });
    assert.equal(loaded.status, 0, loaded.out);
    assert.equal(loaded.out.trim(), '3');
  });

  test('a forced build or a prebuilt that does not load makes the install build, and says what it needs', () => {
    // A broken prebuilt in an unpacked copy of the package, with no cmake on the PATH.
    const copy = path.join(tmp, 'broken');
    fs.mkdirSync(copy);
    assert.equal(run('tar', ['-xzf', tarball, '-C', copy, '--strip-components=1']).status, 0);
    // With the working prebuilt, DFE_BUILD_FROM_SOURCE still goes for a build (and, without
    // cmake, says so).
    const forced = run(process.execPath, ['scripts/install.js'],
                       { cwd: copy, env: cleanEnv({ PATH: bare, DFE_BUILD_FROM_SOURCE: '1' }) });
    assert.notEqual(forced.status, 0);
    assert.match(forced.out, /building the add-on from source/);
    assert.doesNotMatch(forced.out, /using the prebuilt/);
    // A file that is no shared object, and (where it ships) a real add-on for the other
    // architecture in this platform's place.
    const broken = [['not a shared object', Buffer.from('not a shared object'), /\(Error: /]];
    if (withArm64) {
      const arm64 = path.join(copy, 'prebuilds', 'linux-arm64', 'addon.node');
      broken.push(['the Arm64 add-on', fs.readFileSync(arm64),
                   new RegExp(`it is built for arm64, this machine is ${process.arch}`)]);
    }
    for (const [what, bytes, reason] of broken) {
      fs.writeFileSync(path.join(copy, 'prebuilds', platform, 'addon.node'), bytes);
      const install = run(process.execPath, ['scripts/install.js'],
                          { cwd: copy, env: cleanEnv({ PATH: bare }) });
      assert.notEqual(install.status, 0, what);
      assert.match(install.out, /does not load here/, what);
      assert.match(install.out, reason, what);
      assert.match(install.out, /cmake is missing: install the Debian package cmake/, what);
      assert.match(install.out, /libeigen3-dev/, what);

      const load = run(process.execPath, ['-e', 'require(".")'], { cwd: copy, env: cleanEnv() });
      assert.notEqual(load.status, 0, what);
      assert.match(load.out, /npm rebuild dfe-locate/, what);
      assert.match(load.out, /apt-get install cmake g\+\+ libeigen3-dev libcereal-dev/, what);
      assert.match(load.out, new RegExp(`prebuilds/${platform}/addon\\.node: `), what);
    }
  });
});
