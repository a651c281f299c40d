#!/usr/bin/env node
// Puts the add-on built in build/ into the package as the prebuilt binary for this platform
// (prebuilds/<platform>-<arch>/addon.node). Run by `npm pack` / `npm publish` before packing;
// `--clean` (after packing) removes it again, so that a development tree never loads a stale
// copy instead of its own build.
//
//   node scripts/prebuild.js          build the add-on (incrementally), copy it, check it loads
//   node scripts/prebuild.js --clean  remove prebuilds/
// DFE_PREBUILD_REUSE=1 skips the build and copies the add-on already in build/ as it is.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.DFE_BUILD_DIR || path.join(root, 'build');
const platform = `${process.platform}-${process.arch}`;
const prebuildsDir = path.join(root, 'prebuilds');
const target = path.join(prebuildsDir, platform, 'addon.node');

function fail(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

if (process.argv.includes('--clean')) {
  fs.rmSync(prebuildsDir, { recursive: true, force: true });
  process.exit(0);
}

if (process.env.DFE_PREBUILD_REUSE !== '1') {
  const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), 'addon'],
                      { stdio: 'inherit', cwd: root });
  if (r.status !== 0) fail('the add-on did not build');
}
const source = path.join(buildDir, 'addon.node');
if (!fs.existsSync(source)) fail(`${source} is missing: build the add-on first`);

// Copy beside the target and rename, so that a reader never sees a half-written file.
fs.mkdirSync(path.dirname(target), { recursive: true });
const partial = `${target}.${process.pid}.tmp`;
fs.copyFileSync(source, partial);
fs.renameSync(partial, target);

const check = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', target],
                        { encoding: 'utf8', timeout: 60000 });
if (check.status !== 0) fail(`the copied add-on does not load:\n${check.stderr}`);
console.log(`prebuild: ${path.relative(root, target)} (${fs.statSync(target).size} bytes)`);
