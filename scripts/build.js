#!/usr/bin/env node
// Configures and builds the project with CMake.
//   node scripts/build.js addon   -> only the add-on and the simulator's variant of it (what
//                                    `npm install` needs)
//   node scripts/build.js all     -> engine, add-on, C++ tests and benchmarks
//   node scripts/build.js deps    -> installs the Debian packages the build needs with apt-get
//                                    when run as root (`npm start` and `npm test` in the
//                                    repository); otherwise names the missing ones and fails
// Building never installs anything: the install step of the published package runs `addon`,
// and a library's install must not change the user's system. A missing package stops the build
// with a message naming it.
'use strict';
const { spawnSync } = require('node:child_process');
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

// Where Debian and a local install put Eigen's headers. With CMAKE_PREFIX_PATH or Eigen3_DIR
// set, CMake's find_package(Eigen3) is left to find it.
function haveEigen() {
  if (process.env.CMAKE_PREFIX_PATH || process.env.Eigen3_DIR) return true;
  return ['/usr/include/eigen3', '/usr/local/include/eigen3']
    .some((dir) => fs.existsSync(path.join(dir, 'Eigen', 'Core')));
}

// Where Debian and a local install put cereal's headers (the engine's snapshots).
function haveCereal() {
  if (process.env.CMAKE_PREFIX_PATH) return true;
  return ['/usr/include', '/usr/local/include']
    .some((dir) => fs.existsSync(path.join(dir, 'cereal', 'archives', 'portable_binary.hpp')));
}

function haveTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
}

// What the build needs, each with the Debian package that provides it.
function missingPackages(withTests) {
  const missing = [];
  if (!haveTool('cmake')) missing.push(['cmake', 'cmake']);
  if (!haveTool('c++')) missing.push(['c++', 'g++']);
  if (!haveEigen()) missing.push(['Eigen 3', 'libeigen3-dev']);
  if (!haveCereal()) missing.push(['cereal', 'libcereal-dev']);
  if (withTests) {
    if (!fs.existsSync('/usr/include/gtest/gtest.h')) missing.push(['GoogleTest', 'libgtest-dev']);
    if (!fs.existsSync('/usr/include/benchmark/benchmark.h')) {
      missing.push(['Google Benchmark', 'libbenchmark-dev']);
    }
  }
  return missing;
}

function stopFor(missing) {
  for (const [name, pkg] of missing) {
    console.error(`${name} is missing: install the Debian package ${pkg} ` +
                  `(sudo apt-get install ${pkg}) and run this again.`);
  }
  process.exit(1);
}

if (what === 'deps') {
  const missing = missingPackages(process.argv[3] === 'all');
  if (missing.length === 0) process.exit(0);
  if (!(process.getuid && process.getuid() === 0)) stopFor(missing);
  const pkgs = missing.map(([, pkg]) => pkg);
  console.log(`Installing ${pkgs.join(' ')} with apt-get ...`);
  run('apt-get', ['update', '-qq']);
  run('apt-get', ['install', '-y', '-qq', ...pkgs]);
  process.exit(0);
}

const all = what === 'all';
const missing = missingPackages(false);
if (missing.length > 0) stopFor(missing);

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
// DFE_BUILD_JOBS caps the compile jobs (a shared machine); all cores otherwise.
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const jobs = String(Math.max(1, Number(process.env.DFE_BUILD_JOBS) || cores));
const buildArgs = ['--build', buildDir, '-j', jobs];
if (!all) buildArgs.push('--target', 'addon', 'addon_sim');
if (process.env.DFE_BUILD_TARGET) buildArgs.push('--target', process.env.DFE_BUILD_TARGET);
run('cmake', buildArgs);
