#!/usr/bin/env node
// Packs the npm package (`npm run pack`): builds the add-ons, stages a copy of what the package
// ships and runs `npm pack` there. The copy holds the files package.json lists and, of
// node_modules, the bundled dependencies with what runs: no type-declaration packages (@types,
// undici-types), no TypeScript sources, declarations or source maps, no browser bundles, and no
// test, benchmark, example or docs folders of theirs. The headers a build from source needs (node-addon-api, node-api-headers)
// stay whole. The prebuilt add-ons go in by the copy's prepack (scripts/prebuild.js).
//
//   node scripts/pack.js [--pack-destination DIR]   the tarball into DIR (default: here)
// DFE_PREBUILD_REUSE=1 packs the add-ons already built as they are (no build);
// DFE_PREBUILD_ARM64=0 packs without the linux-arm64 add-ons; DFE_BUILD_DIR and
// DFE_AARCH64_BUILD_DIR name the build folders.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { platformTag, root } = require('./platform');

const buildDir = process.env.DFE_BUILD_DIR || path.join(root, 'build');
const crossDir = process.env.DFE_AARCH64_BUILD_DIR || path.join(root, 'build-aarch64');
const withArm64 = platformTag() === 'linux-x64-glibc' && process.env.DFE_PREBUILD_ARM64 !== '0';
// npm's own script: the one running this (npm run pack), else the npm on the PATH.
const npmCli = /npm-cli\.js$/.test(process.env.npm_execpath || '') ? process.env.npm_execpath
  : fs.realpathSync(spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).stdout.trim());

function fail(message) {
  console.error(`pack: ${message}`);
  process.exit(1);
}

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...options });
  if (r.error) fail(`${cmd}: ${r.error.message}`);
  return r.status;
}

// Whole packages kept as they are, and packages a user path never loads.
const KEEP_WHOLE = new Set(['node-addon-api', 'node-api-headers']);
const TYPES_ONLY = /^(@types\/|undici-types$)/;
// Folders at the top of a bundled package, and files anywhere in one, that no code loads.
const UNUSED_DIRS = new Set(['test', 'tests', '__tests__', 'bench', 'benchmark', 'benchmarks', 'example',
                             'examples', 'doc', 'docs', 'coverage', '.github']);
const UNUSED_FILES = /(\.[cm]?ts|\.map|^\.travis\.yml|^\.npmignore|^\.eslintrc.*|^\.editorconfig)$/;
// Bundles of a package for browsers, which Node.js never loads (its "exports" name them for
// "browser" and "react-native" only).
const BROWSER_DIRS = new Map([['mqtt', 'dist']]);

// Whether node_modules/<rel> goes into the tarball (a path inside a package, nested ones too).
function shipped(rel) {
  const parts = rel.split(path.sep);
  let name = null;
  let inside = [];
  for (let i = 0; i < parts.length; i++) {
    if (i === 0 || parts[i - 1] === 'node_modules') {
      const scoped = parts[i].startsWith('@');
      if (scoped && i + 1 >= parts.length) return true;  // the scope's folder itself
      name = scoped ? `${parts[i]}/${parts[i + 1]}` : parts[i];
      if (scoped) i++;
      inside = [];
    } else {
      inside.push(parts[i]);
    }
  }
  if (TYPES_ONLY.test(name)) return false;
  if (KEEP_WHOLE.has(name) || inside.length === 0) return true;
  if (inside[0] !== 'node_modules' && inside.length > 1 &&
      (UNUSED_DIRS.has(inside[0]) || BROWSER_DIRS.get(name) === inside[0])) return false;
  return !UNUSED_FILES.test(inside[inside.length - 1]);
}

// The bundled packages and, transitively, their dependencies as installed in node_modules.
function bundledClosure(names = require(path.join(root, 'package.json')).bundleDependencies) {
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
  return all;
}

function main() {
  const { values } = parseArgs({ options: { 'pack-destination': { type: 'string', default: '.' } } });
  const destination = path.resolve(values['pack-destination']);
  if (process.env.DFE_PREBUILD_REUSE !== '1') {
    if (run(process.execPath, [path.join(__dirname, 'build.js'), 'addon']) !== 0) fail('the add-on did not build');
    if (withArm64) {
      const cross = path.join(__dirname, 'cross.sh');
      if (spawnSync('bash', [cross, '--available']).status !== 0) {
        fail('the linux-arm64 add-on needs the cross compiler: install the Debian package ' +
             'g++-aarch64-linux-gnu, or pack without it with DFE_PREBUILD_ARM64=0');
      }
      if (run('bash', [cross, 'build']) !== 0) fail('the linux-arm64 add-on did not build');
    }
  }

  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-pack-'));
  try {
    // The package's own files, as npm lists them (package.json "files"), without the bundle.
    const listed = spawnSync(process.execPath, [npmCli,
                                                'pack', '--dry-run', '--json', '--ignore-scripts'],
                             { cwd: root, encoding: 'utf8', maxBuffer: 256 << 20 });
    if (listed.status !== 0) fail(`npm pack --dry-run: ${listed.stderr}`);
    for (const { path: file } of JSON.parse(listed.stdout)[0].files) {
      if (file.startsWith('node_modules/') || file.startsWith('prebuilds/')) continue;
      fs.mkdirSync(path.dirname(path.join(stage, file)), { recursive: true });
      fs.copyFileSync(path.join(root, file), path.join(stage, file));
    }
    // The copy's prepack, which the tarball itself does not carry.
    fs.copyFileSync(path.join(__dirname, 'prebuild.js'), path.join(stage, 'scripts', 'prebuild.js'));
    const bundled = bundledClosure();
    for (const name of bundled) {
      fs.cpSync(path.join(root, 'node_modules', name), path.join(stage, 'node_modules', name), {
        recursive: true,
        filter: (src) => shipped(path.relative(path.join(root, 'node_modules'), src)),
      });
    }
    fs.mkdirSync(destination, { recursive: true });
    const status = run(process.execPath, [npmCli,
                                          'pack', '--pack-destination', destination], {
      cwd: stage,
      env: { ...process.env, DFE_PACK_STAGE: '1', DFE_PREBUILD_REUSE: '1', DFE_BUILD_DIR: buildDir,
             DFE_AARCH64_BUILD_DIR: crossDir, DFE_PREBUILD_ARM64: withArm64 ? '1' : '0' },
    });
    if (status !== 0) fail('npm pack failed');
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

if (require.main === module) main();

module.exports = { bundledClosure, shipped };
