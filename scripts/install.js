#!/usr/bin/env node
// The package's install step: uses the prebuilt add-on for this platform when the package
// carries one and it loads here; otherwise builds the add-on from source with CMake.
//
// A build from source is forced by `npm rebuild`, by `npm install --build-from-source`, or by
// the environment variable DFE_BUILD_FROM_SOURCE=1. The module loads a build from source before
// a prebuilt one (scripts/platform.js); after a build the prebuilt add-ons are removed as well.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { platformTag, prebuiltPath, root } = require('./platform');

const platform = platformTag();
const prebuilt = prebuiltPath('addon');

function isSet(value) {
  return value !== undefined && value !== '' && value !== '0' && value !== 'false';
}

function forcedBuild() {
  return isSet(process.env.DFE_BUILD_FROM_SOURCE) ||
         isSet(process.env.npm_config_build_from_source) ||
         process.env.npm_command === 'rebuild';
}

// The processor an ELF file is built for, as Node.js names it (from e_machine in its header),
// or null when the file is no ELF file or is for a processor not named here. The dynamic
// loader reports a file for another processor as "cannot open shared object file", which does
// not say what is wrong.
const elfMachines = new Map([[3, 'ia32'], [40, 'arm'], [62, 'x64'], [183, 'arm64'],
                             [243, 'riscv64'], [21, 'ppc64'], [22, 's390x']]);
function elfArch(file) {
  const header = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try {
    if (fs.readSync(fd, header, 0, 20, 0) < 20 || header.readUInt32BE(0) !== 0x7f454c46) return null;
  } finally {
    fs.closeSync(fd);
  }
  const machine = header[5] === 2 ? header.readUInt16BE(18) : header.readUInt16LE(18);
  return elfMachines.get(machine) || null;
}

// Loads the prebuilt add-on in a child process, so that a crash while loading cannot take the
// install down with it. Returns null when it loads, else the reason.
function prebuiltProblem() {
  if (!fs.existsSync(prebuilt)) return `no prebuilt add-on for ${platform}`;
  const r = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', prebuilt],
                      { encoding: 'utf8', timeout: 60000 });
  if (r.status === 0) return null;
  const arch = elfArch(prebuilt);
  if (arch !== null && arch !== process.arch) {
    return `the prebuilt add-on for ${platform} does not load here (it is built for ${arch}, ` +
           `this machine is ${process.arch})`;
  }
  // A file cut short can crash the loader itself (SIGBUS, SIGSEGV) rather than throw.
  const detail = (r.stderr || '').split('\n').find((l) => /Error/.test(l)) ||
                 (r.signal ? `loading it ended with ${r.signal}` : `exit ${r.status}`);
  return `the prebuilt add-on for ${platform} does not load here (${detail.trim()})`;
}

function main() {
  const forced = forcedBuild();
  if (!forced) {
    const problem = prebuiltProblem();
    if (problem === null) {
      console.log(`dfe-locate: using the prebuilt add-on for ${platform}`);
      return 0;
    }
    console.log(`dfe-locate: ${problem}; building the add-on from source`);
  } else {
    console.log('dfe-locate: building the add-on from source');
  }
  const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), 'addon'],
                      { stdio: 'inherit', cwd: root });
  if (r.status !== 0) {
    console.error('dfe-locate: the build from source failed. It needs cmake, a C++17 compiler, ' +
                  'Eigen 3 and cereal (Debian: apt-get install cmake g++ libeigen3-dev ' +
                  'libcereal-dev).');
    return r.status || 1;
  }
  if (fs.existsSync(path.join(root, 'prebuilds'))) {
    fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
    console.log('dfe-locate: removed the prebuilt add-on; the add-on built from source is used');
  }
  return 0;
}

process.exitCode = main();
