#!/usr/bin/env node
// Puts the add-on built in build/ and the simulator's variant of it (addon_sim.node) into the
// package as the prebuilt binaries for this platform (prebuilds/TAG/, TAG as in
// scripts/platform.js, for example linux-x64-glibc), stripped of their symbol tables. Run by
// `npm pack` in the copy that scripts/pack.js stages (which builds the add-ons first); `--clean`
// (after packing) removes them again. On linux-x64 it also puts in the add-ons cross-compiled
// for linux-arm64 (scripts/cross.sh build, into build-aarch64/), checked to be aarch64 shared
// objects (they cannot be loaded here).
//
//   node scripts/prebuild.js          copy the add-ons, strip them, check them
//   node scripts/prebuild.js --clean  remove prebuilds/
// DFE_BUILD_DIR and DFE_AARCH64_BUILD_DIR name the build folders; DFE_PREBUILD_ARM64=0 packs
// without the linux-arm64 add-ons (no cross compiler here).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { platformTag, root } = require('./platform');

const buildDir = process.env.DFE_BUILD_DIR || path.join(root, 'build');
const platform = platformTag();
const prebuildsDir = path.join(root, 'prebuilds');
const crossDir = process.env.DFE_AARCH64_BUILD_DIR || path.join(root, 'build-aarch64');
const withArm64 = platform === 'linux-x64-glibc' && process.env.DFE_PREBUILD_ARM64 !== '0';
const ADDONS = ['addon.node', 'addon_sim.node'];

function fail(message) {
  console.error(`prebuild: ${message}`);
  process.exit(1);
}

if (process.argv.includes('--clean')) {
  fs.rmSync(prebuildsDir, { recursive: true, force: true });
  process.exit(0);
}

// Only a staged copy is packed (scripts/pack.js): `npm pack` in the checkout would bundle the
// whole of node_modules.
if (process.env.DFE_PACK_STAGE !== '1') {
  fail('pack with `npm run pack` (node scripts/pack.js): it packs a staged copy that leaves out ' +
       'of the tarball what no user needs');
}

// Copies an add-on beside its place in prebuilds/, strips it with `strip` (binutils) and
// renames it, so that a reader never sees a half-written file.
function place(source, dest, strip) {
  if (!fs.existsSync(source)) fail(`${source} is missing: build the add-on first`);
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  const partial = `${dest}.${process.pid}.tmp`;
  fs.copyFileSync(source, partial);
  const stripped = spawnSync(strip, ['--strip-unneeded', partial], { encoding: 'utf8' });
  if (stripped.error || stripped.status !== 0) {
    fs.rmSync(partial, { force: true });
    fail(`${strip} failed on ${source} (Debian package binutils${strip === 'strip' ? '' : '-aarch64-linux-gnu'}): ` +
         `${stripped.error ? stripped.error.message : stripped.stderr}`);
  }
  fs.renameSync(partial, dest);
  console.log(`prebuild: ${path.relative(root, dest)} (${fs.statSync(dest).size} bytes)`);
}

// Whether a file is a 64-bit little-endian ELF shared object for Arm64 (e_machine 183).
function isAarch64SharedObject(file) {
  const h = fs.readFileSync(file).subarray(0, 20);
  return h.length === 20 && h.readUInt32BE(0) === 0x7f454c46 && h[4] === 2 && h[5] === 1 &&
         h.readUInt16LE(16) === 3 && h.readUInt16LE(18) === 183;
}

for (const name of ADDONS) {
  const target = path.join(prebuildsDir, platform, name);
  place(path.join(buildDir, name), target, 'strip');
  const check = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', target],
                          { encoding: 'utf8', timeout: 60000 });
  if (check.status !== 0) fail(`the copied add-on does not load:\n${check.stderr}`);
}

if (withArm64) {
  for (const name of ADDONS) {
    const arm64 = path.join(prebuildsDir, 'linux-arm64-glibc', name);
    place(path.join(crossDir, name), arm64, 'aarch64-linux-gnu-strip');
    if (!isAarch64SharedObject(arm64)) fail(`${arm64} is not an aarch64 shared object`);
  }
}
