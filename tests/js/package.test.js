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
// The prebuilt add-ons' folder for this machine (linux-x64-glibc here).
const platform = require('../../scripts/platform').platformTag();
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

// The bundled packages (package.json bundleDependencies: what a build from source needs, and
// the server's, cluster's and simulator's dependencies) with the packages they depend on.
const bundled = [...require('../../scripts/pack').bundledClosure()];

// The Arm64 add-on cross-compiled by `npm test` (scripts/cross.sh build) ships beside the one
// for this machine when the cross compiler is installed.
const arm64Addon = path.join(root, 'build-aarch64', 'addon.node');
const crossScript = path.join(root, 'scripts', 'cross.sh');
const withArm64 = platform === 'linux-x64-glibc' &&
                  spawnSync('bash', [crossScript, '--available']).status === 0;

// Whether bytes start an ELF header of a 64-bit little-endian Arm64 shared object.
function isAarch64SharedObject(b) {
  return b.length >= 20 && b.readUInt32BE(0) === 0x7f454c46 && b[4] === 2 && b[5] === 1 &&
         b.readUInt16LE(16) === 3 && b.readUInt16LE(18) === 183;
}

// The section names of a 64-bit little-endian ELF file (from its section header table and the
// section of names that e_shstrndx points to).
function elfSectionNames(b) {
  assert.ok(b.readUInt32BE(0) === 0x7f454c46 && b[4] === 2 && b[5] === 1, 'a 64-bit little-endian ELF file');
  const shoff = Number(b.readBigUInt64LE(0x28));
  const shentsize = b.readUInt16LE(0x3a);
  const shnum = b.readUInt16LE(0x3c);
  const section = (i) => ({ name: b.readUInt32LE(shoff + i * shentsize),
                            offset: Number(b.readBigUInt64LE(shoff + i * shentsize + 0x18)) });
  const names = section(b.readUInt16LE(0x3e)).offset;
  const names0 = (at) => b.toString('latin1', at, b.indexOf(0, at));
  return Array.from({ length: shnum }, (_, i) => names0(names + section(i).name));
}

describe('npm package', () => {
  let tmp;
  let tarball;
  let app;
  let bare;  // PATH with node, npm and sh only: no cmake, no compiler

  before(() => {
    assert.ok(fs.existsSync(path.join(root, 'build', 'addon.node')), 'build the add-on first');
    if (withArm64) {
      assert.ok(fs.existsSync(arm64Addon) && fs.existsSync(path.join(path.dirname(arm64Addon), 'addon_sim.node')),
                'cross-compile the add-on first: bash scripts/cross.sh build');
    } else {
      console.log('# no aarch64-linux-gnu-g++ (Debian package g++-aarch64-linux-gnu): ' +
                  'packing without the linux-arm64 add-on');
    }
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-package-'));
    npmCache = path.join(tmp, 'npm-cache');
    fs.mkdirSync(npmCache);
    // `npm run pack` stages a copy of what ships and packs that, so that the prebuilts copied
    // in by `prepack` never appear in the working tree that the other tests load the add-on
    // from; the add-ons are those already built.
    const packed = run(process.execPath, [path.join(root, 'scripts', 'pack.js'), '--pack-destination', tmp], {
      cwd: root,
      env: cleanEnv({ npm_config_cache: npmCache, DFE_PREBUILD_REUSE: '1', DFE_BUILD_DIR: path.join(root, 'build'),
                      DFE_AARCH64_BUILD_DIR: path.dirname(arm64Addon),
                      DFE_PREBUILD_ARM64: withArm64 ? '1' : '0' }),
    });
    assert.equal(packed.status, 0, packed.out);
    tarball = path.join(tmp, fs.readdirSync(tmp).find((f) => f.endsWith('.tgz')));
    assert.ok(!fs.existsSync(path.join(root, 'prebuilds')), 'the working tree gets no prebuilds/');
    // npm pack in the checkout itself would bundle all of node_modules: it refuses.
    const direct = run(process.execPath, [npmCli, 'pack', '--dry-run', '--cache', npmCache], { cwd: root, env: cleanEnv() });
    assert.notEqual(direct.status, 0);
    assert.match(direct.out, /pack with `npm run pack`/);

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
      import { LocationServer, loadSite, type ServerPosition } from 'dfe-locate/server';
      new LocationServer(loadSite('site.json')).on('position', (q: ServerPosition) => void q.zone);
      const p: Position[] = new Algorithm([], 1).locate({ sMac: 't', gMacs: ['g'],
        thetaPhiRssis: [{ theta: 1, phi: 2, rssi: 3, weight: 4 }], m_Hz: 1 });
      void p;
    `);
    fs.writeFileSync(path.join(app, 'check.cts'), `
      import dfe = require('dfe-locate');
      import server = require('dfe-locate/server');
      const g: number = server.checkSite({}).gateways.length + server.frame.REPORT_BYTES;
      void g;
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
                     'scripts/install.js', 'scripts/platform.js', `prebuilds/${platform}/addon.node`,
                     `prebuilds/${platform}/addon_sim.node`, 'simulation/ReportGenerator.cpp',
                     'tools/sim/native/SimHooks.cpp',
                     'engine/core/Algorithm.cpp', 'napi/addon.cpp', 'docs/API.md',
                     'examples/host/server.js', 'examples/host/frame.js',
                     'examples/host/site.example.json', 'server/index.js', 'server/site.schema.json',
                     'server/map.html', 'bin/dfe-locate.js', 'deploy/dfe-locate.service',
                     'deploy/prometheus/dfe-locate.rules.yml', 'deploy/grafana/dfe-locate.json', 'node_modules/node-addon-api/napi.h',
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
      // The simulator's command line, library and the sources of its add-on ship.
      const tool = /^tools\//.test(f) && !/^tools\/sim\/(cli\.js$|lib\/|native\/)/.test(f);
      assert.ok(!tool && !/^(tests|bench|build|\.ci)\//.test(f), `${f} should not be packed`);
      const dep = /^node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(f);
      assert.ok(!dep || bundled.includes(dep[1]), `${f} should not be packed`);
      // Of the bundled packages only what runs: no type packages, TypeScript, source maps or
      // tests (the headers of a build from source excepted).
      if (dep && !/^node-(addon-api|api-headers)$/.test(dep[1])) {
        assert.ok(!/^@types\/|^undici-types$/.test(dep[1]) && !/\.([cm]?ts|map)$/.test(f) &&
                  !/^node_modules\/(?:@[^/]+\/)?[^/]+\/(test|tests|__tests__|benchmarks?|examples?|docs?)\//.test(f),
                  `${f} should not be packed`);
      }
    }
    console.log(`# tarball: ${(fs.statSync(tarball).size / 1e6).toFixed(2)} MB, ${files.size} files`);
    const manifest = JSON.parse(run('tar', ['-xzOf', tarball, 'package/package.json']).out);
    assert.equal(manifest.license, 'MIT');
    assert.ok(manifest.engines.node);
    assert.equal(manifest.types, 'types/index.d.ts');
    assert.deepEqual(Object.keys(manifest.exports['.']).sort(), ['import', 'require']);
    // Every prebuilt add-on is stripped of its symbol table, and named by its C library.
    const prebuilt = [...files].filter((f) => f.startsWith('prebuilds/') && f.endsWith('.node'));
    assert.ok(prebuilt.length >= 2, prebuilt.join(' '));
    for (const f of prebuilt) {
      assert.match(f, /^prebuilds\/linux-(x64|arm64)-glibc\/addon(_sim)?\.node$/);
      const bytes = spawnSync('tar', ['-xzOf', tarball, `package/${f}`], { maxBuffer: 64 << 20 }).stdout;
      const sections = elfSectionNames(bytes);
      assert.ok(sections.includes('.dynsym') && !sections.includes('.symtab'), `${f}: ${sections.join(' ')}`);
    }
  });

  needs(!withArm64 && 'no cross compiler (g++-aarch64-linux-gnu) on linux-x64')
    .test('the tarball carries the add-ons cross-compiled for linux-arm64', () => {
    for (const name of ['addon', 'addon_sim']) {
      const r = spawnSync('tar', ['-xzOf', tarball, `package/prebuilds/linux-arm64-glibc/${name}.node`], { maxBuffer: 64 << 20 });
      assert.equal(r.status, 0, String(r.stderr));
      assert.ok(isAarch64SharedObject(r.stdout), `${name}: an aarch64 ELF shared object`);
    }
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

    // Every bundled dependency the package's code loads is there, trimmed as it is.
    const deps = Object.keys(require(path.join(root, 'package.json')).dependencies).filter((d) => !/^node-a/.test(d));
    const loads = run(process.execPath, ['-e', `for (const d of ${JSON.stringify(deps)}) require(d)`], { cwd: pkg, env: cleanEnv() });
    assert.equal(loads.status, 0, loads.out);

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

  test('every code block of README.md and docs/*.md runs as printed from the installed package, or says it is an excerpt', () => {
    const docs = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)];
    let ran = 0;
    for (const doc of docs) {
      const lines = fs.readFileSync(path.join(root, doc), 'utf8').split('\n');
      // Each fenced block with its language, its first line and the last line of prose before it.
      const blocks = [];
      for (let i = 0; i < lines.length; i++) {
        const fence = /^```(\S*)$/.exec(lines[i]);
        if (!fence) continue;
        let end = i + 1;
        while (end < lines.length && lines[end] !== '```') end++;
        let before = i - 1;
        while (before >= 0 && lines[before].trim() === '') before--;
        blocks.push({ lang: fence[1], line: i + 1, body: `${lines.slice(i + 1, end).join('\n')}\n`, before: before >= 0 ? lines[before] : '' });
        i = end;
      }
      blocks.forEach((b, n) => {
        const where = `${doc}:${b.line}`;
        // Output and formats are data; commands and fragments say they are excerpts.
        if (b.lang === 'text' || b.lang === 'json' || /\bexcerpt\b/.test(b.before)) return;
        assert.equal(b.lang, 'js', `${where}: a block that is neither a program nor marked as an excerpt`);
        const file = path.join(app, `doc-${path.basename(doc, '.md')}-${b.line}.${/^import /m.test(b.body) ? 'mjs' : 'cjs'}`);
        fs.writeFileSync(file, b.body);
        const r = spawnSync(process.execPath, [file], { cwd: app, env: cleanEnv(), encoding: 'utf8', timeout: 120000 });
        assert.equal(r.status, 0, `${where}: ${r.stdout}${r.stderr}`);
        assert.ok(r.stdout.length > 0, `${where} prints nothing`);
        // Where the docs show what it prints, it prints exactly that.
        const shown = blocks[n + 1];
        if (shown && shown.lang === 'text' && shown.before === 'It prints:') assert.equal(r.stdout, shown.body, where);
        ran++;
      });
    }
    assert.ok(ran >= 5, `${ran} programs`);
  });

  test('the simulator runs, plans, proposes, checks and replays from the installed package', () => {
    const bin = path.join(app, 'node_modules', '.bin');
    const qs = path.join(app, 'node_modules', 'dfe-locate', 'examples', 'quickstart');
    const site = path.join(qs, 'site.json');
    const out = (name) => path.join(app, 'out', name);
    for (const [cmd, args, expected] of [
      // What `npx dfe-sim` runs: the built-in demo site (shortened).
      ['dfe-sim', ['--duration', '2', '--out', out('demo')], /Simulated 2 s in/],
      ['dfe-locate', ['run', '--site', site, '--duration', '2', '--out', out('run')], /Simulated 2 s in[\s\S]*Picture: +\S+map-room\.svg/],
      ['dfe-locate', ['plan', '--site', site, '--step', '2', '--seconds', '1', '--out', out('plan')], /Heat map: +\S+plan-room\.svg/],
      ['dfe-locate', ['plan', '--site', site, '--propose', '3', '--out', out('propose')],
       /aoa +proposed[\s\S]*check it with `dfe-locate plan --site \S+`/],
      ['dfe-locate', ['check', `--site=${site}`], /Quick-start room: 1 map, 4 gateways/],
      ['dfe-sim', ['replay', path.join(qs, 'stream.jsonl'), '--out', out('replay')], /tag-7\s+engine\s+\d+/],
    ]) {
      const r = run(path.join(bin, cmd), args, { cwd: app, env: cleanEnv() });
      assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.out}`);
      assert.match(r.out, expected, `${cmd} ${args.join(' ')}`);
    }
    // The proposal it wrote plans as it says.
    const proposal = fs.readdirSync(out('propose')).find((f) => f.endsWith('.json') && /site/.test(f));
    const planned = run(path.join(bin, 'dfe-locate'), ['plan', '--site', path.join(out('propose'), proposal), '--step', '2',
                                                       '--seconds', '1', '--out', out('proposed-plan')], { cwd: app, env: cleanEnv() });
    assert.equal(planned.status, 0, planned.out);
  });

  test('every command: --version, help of its own, status 2 for a wrong invocation and 1 for bad input', () => {
    const bin = path.join(app, 'node_modules', '.bin');
    const { version } = require(path.join(root, 'package.json'));
    const badSite = path.join(app, 'bad-site.json');
    fs.writeFileSync(badSite, JSON.stringify({ name: 'x', maps: [], gateways: [], bogus: 1 }));
    const badStream = path.join(app, 'bad-stream.jsonl');
    fs.writeFileSync(badStream, 'not a stream\n');
    for (const [cmd, args, status, expected] of [
      ['dfe-locate', ['--version'], 0, new RegExp(`^${version.replace(/\./g, '\\.')}\n$`)],
      ['dfe-sim', ['--version'], 0, new RegExp(`^${version.replace(/\./g, '\\.')}\n$`)],
      ['dfe-locate', ['serve', '--help'], 0, /^Usage: dfe-locate serve --site FILE/],
      ['dfe-locate', ['replay', '--help'], 0, /^Usage: dfe-locate replay FILE/],
      ['dfe-locate', ['worker', '--help'], 0, /^Usage: dfe-locate worker --site FILE[\s\S]*--log-level/],
      ['dfe-locate', ['bridge', '--help'], 0, /^Usage: dfe-locate bridge --site FILE[\s\S]*--log-level/],
      ['dfe-locate', ['run', '--help'], 0, /^Usage: dfe-locate run \[options\]\n\nSimulates/],
      ['dfe-locate', ['plan', '--help'], 0, /^Usage: dfe-locate plan \[options\][\s\S]*--propose N/],
      ['dfe-locate', ['check', '--help'], 0, /^Usage: dfe-locate check \[options\]\n\nChecks/],
      ['dfe-sim', ['replay', '--help'], 0, /^Usage: dfe-sim replay STREAM \[options\]/],
      ['dfe-locate', [], 2, /^Usage: dfe-locate <command>/],
      ['dfe-locate', ['bogus'], 2, /unknown command "bogus"/],
      ['dfe-locate', ['plan', '--bogus'], 2, /dfe-locate plan: Unknown option '--bogus'\n/],
      ['dfe-sim', ['--bogus'], 2, /dfe-sim: Unknown option '--bogus'\n/],
      ['dfe-locate', ['serve'], 2, /--site is required/],
      ['dfe-locate', ['worker', '--bogus'], 2, /Unknown option '--bogus'/],
      ['dfe-locate', ['bridge', '--site', badSite], 2, /give --udp ADDRESS:PORT, --mqtt or both/],
      ...['serve', 'check', 'run', 'plan', 'worker'].map((c) => ['dfe-locate', [c, '--site', badSite], 1, /site\.bogus: unknown field/]),
      ['dfe-locate', ['bridge', '--site', badSite, '--mqtt'], 1, /site\.bogus: unknown field/],
      ['dfe-locate', ['replay', badStream], 1, /bad-stream\.jsonl/],
      ['dfe-sim', ['replay', badStream], 1, /bad-stream\.jsonl/],
    ]) {
      const r = run(path.join(bin, cmd), args, { cwd: app, env: cleanEnv() });
      assert.equal(r.status, status, `${cmd} ${args.join(' ')}: ${r.out}`);
      assert.match(r.out, expected, `${cmd} ${args.join(' ')}`);
    }
  });

  test('every service logs pino lines and stops on SIGHUP as on SIGTERM, exit status 0', async () => {
    const bin = path.join(app, 'node_modules', '.bin', 'dfe-locate');
    const site = JSON.parse(fs.readFileSync(path.join(app, 'node_modules', 'dfe-locate', 'examples', 'quickstart', 'site.json'), 'utf8'));
    site.server = { http: { port: 0 }, udp: { port: 0 } };
    const siteFile = path.join(app, 'serve-site.json');
    fs.writeFileSync(siteFile, JSON.stringify(site));
    // Nothing listens on port 1: the cluster services keep retrying, and say so.
    const nowhere = ['--servers', 'nats://127.0.0.1:1', '--replicas', '1'];
    for (const [args, first] of [
      [['serve', '--site', siteFile], 'listening'],
      [['worker', '--site', siteFile, ...nowhere], /cannot reach the cluster/],
      [['bridge', '--site', siteFile, '--mqtt', ...nowhere], /cannot reach the cluster/],
    ]) {
      const { spawn } = require('node:child_process');
      const proc = spawn(bin, args, { cwd: app, env: cleanEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
      const lines = [];
      let err = '';
      proc.stderr.on('data', (d) => { err += d; });
      const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${args[0]}: no "${first}" line: ${err}`)), 30000);
        require('node:readline').createInterface({ input: proc.stdout }).on('line', (l) => {
          lines.push(JSON.parse(l));
          if (lines.at(-1).msg.match(first)) { clearTimeout(timer); resolve(); }
        });
      });
      proc.kill('SIGHUP');
      assert.equal(await exited, 0, `${args[0]}: ${err}`);
      for (const l of lines) assert.ok(Number.isInteger(l.level) && l.time > 0 && typeof l.service === 'string', JSON.stringify(l));
      assert.equal(lines.at(-1).msg, 'stopped', args[0]);
    }
  });

  test('a prebuilt add-on that does not load is built from source at install, and the build is what loads', () => {
    const pkg = path.join(app, 'node_modules', 'dfe-locate');
    const installed = path.join(pkg, 'prebuilds', platform);
    // Both prebuilts cut short, as by a broken download: loading such a file can crash.
    for (const name of ['addon.node', 'addon_sim.node']) {
      const file = path.join(installed, name);
      fs.truncateSync(file, Math.floor(fs.statSync(file).size / 3));
    }
    const install = run(process.execPath, ['scripts/install.js'], { cwd: pkg, env: cleanEnv() });
    assert.equal(install.status, 0, install.out);
    assert.match(install.out, /does not load here \(.+\); building the add-on from source/);
    assert.ok(fs.existsSync(path.join(pkg, 'build', 'addon.node')) && fs.existsSync(path.join(pkg, 'build', 'addon_sim.node')));
    assert.ok(!fs.existsSync(path.join(pkg, 'prebuilds')), 'the prebuilts that failed are gone');
    const loaded = run(process.execPath, ['use.cjs'], { cwd: app, env: cleanEnv() });
    assert.equal(loaded.status, 0, loaded.out);
    const sim = run(path.join(app, 'node_modules', '.bin', 'dfe-locate'), ['run', '--site', path.join(pkg, 'examples', 'quickstart', 'site.json'),
                                                                          '--duration', '1', '--out', path.join(app, 'out', 'rebuilt')], { cwd: app, env: cleanEnv() });
    assert.equal(sim.status, 0, sim.out);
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

  test('a forced build, a prebuilt that does not load or one for another C library makes the install build, and says what it needs', () => {
    // A broken prebuilt in an unpacked copy of the package, with no cmake on the PATH.
    const copy = path.join(tmp, 'broken');
    fs.mkdirSync(copy);
    assert.equal(run('tar', ['-xzf', tarball, '-C', copy, '--strip-components=1']).status, 0);
    // On a system with musl, where Node.js reports no glibc, the glibc prebuilt is never tried.
    if (process.platform === 'linux') {
      const musl = path.join(tmp, 'as-if-musl.js');
      fs.writeFileSync(musl, `const real = process.report.getReport.bind(process.report);
        process.report.getReport = () => { const r = real(); delete r.header.glibcVersionRuntime; return r; };`);
      const tag = `${process.platform}-${process.arch}-musl`;
      const install = run(process.execPath, ['-r', musl, 'scripts/install.js'], { cwd: copy, env: cleanEnv({ PATH: bare }) });
      assert.notEqual(install.status, 0);
      assert.match(install.out, new RegExp(`no prebuilt add-on for ${tag}; building the add-on from source`));
      const load = run(process.execPath, ['-r', musl, '-e', 'require(".")'], { cwd: copy, env: cleanEnv() });
      assert.notEqual(load.status, 0);
      assert.match(load.out, new RegExp(`No prebuilt add-on for ${tag} and none built from source`));
    }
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
      const arm64 = path.join(copy, 'prebuilds', 'linux-arm64-glibc', 'addon.node');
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
