#!/usr/bin/env node
// Configures and builds the project with CMake.
//   node scripts/build.js addon   -> only the add-on (what `npm install` needs)
//   node scripts/build.js all     -> engine, add-on, C++ tests and benchmarks
// Installs the one system package the build needs (Eigen) when run as root.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

const root = path.resolve(__dirname, '..');
const what = process.argv[2] || 'all';
const buildDir = process.env.DFE_BUILD_DIR || path.join(root, 'build');

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status || 1);
}

function ensureEigen() {
  const header = '/usr/include/eigen3/Eigen/Core';
  if (fs.existsSync(header)) return;
  if (process.getuid && process.getuid() === 0) {
    console.log('Installing libeigen3-dev (Eigen 3) with apt-get ...');
    run('apt-get', ['update', '-qq']);
    run('apt-get', ['install', '-y', '-qq', 'libeigen3-dev']);
    return;
  }
  console.error('Eigen 3 is missing: install the Debian package libeigen3-dev ' +
                '(sudo apt-get install libeigen3-dev) and run this again.');
  process.exit(1);
}

function ensureTool(name, pkg) {
  const r = spawnSync('sh', ['-c', `command -v ${name}`]);
  if (r.status === 0) return;
  console.error(`${name} is missing: install the Debian package ${pkg} and run this again.`);
  process.exit(1);
}

ensureTool('cmake', 'cmake');
ensureTool('c++', 'g++');
ensureEigen();

const all = what === 'all';
const cacheArgs = [
  '-S', root, '-B', buildDir,
  `-DCMAKE_BUILD_TYPE=${process.env.DFE_BUILD_TYPE || 'Release'}`,
  `-DDFE_BUILD_TESTS=${all ? 'ON' : 'OFF'}`,
  `-DDFE_BUILD_BENCH=${all ? 'ON' : 'OFF'}`,
];
if (process.env.DFE_SANITIZE) {
  // A sanitized add-on cannot be loaded into an ordinary node binary: build the C++ side only.
  cacheArgs.push(`-DDFE_SANITIZE=${process.env.DFE_SANITIZE}`, '-DDFE_BUILD_ADDON=OFF');
}
run('cmake', cacheArgs.concat(['-Wno-dev', '--log-level=WARNING']));
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));
const buildArgs = ['--build', buildDir, '-j', jobs];
if (!all) buildArgs.push('--target', 'addon');
if (process.env.DFE_BUILD_TARGET) buildArgs.push('--target', process.env.DFE_BUILD_TARGET);
run('cmake', buildArgs);
