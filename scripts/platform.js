'use strict';
// Where the package's native add-ons are: the one built from source (build/NAME.node) and the
// prebuilt one for this platform (prebuilds/TAG/NAME.node), and the loader that tries them in
// that order. A build from source exists only where the install built one (a prebuilt that
// does not load here, or a forced build), so it goes first.
//
// TAG is platform-arch, and on Linux also the C library the binary needs: linux-x64-glibc,
// linux-arm64-glibc. A system with musl finds no prebuilt for itself and builds from source.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// "glibc" or "musl": Node.js reports the glibc version it runs on, and none on musl.
function linuxLibc() {
  const report = process.report;
  const before = report.excludeNetwork;
  report.excludeNetwork = true;
  try {
    return report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
  } finally {
    report.excludeNetwork = before;
  }
}

function platformTag() {
  const tag = `${process.platform}-${process.arch}`;
  return process.platform === 'linux' ? `${tag}-${linuxLibc()}` : tag;
}

function prebuiltPath(name, tag = platformTag()) {
  return path.join(root, 'prebuilds', tag, `${name}.node`);
}

function builtPath(name) {
  return path.join(root, 'build', `${name}.node`);
}

// Loads add-on NAME from the first of `files` (default: the build from source, then the
// prebuilt) that exists and loads. Throws an Error naming every file tried and why it failed
// (`detail` when none exists).
function loadAddon(name, { files = [builtPath(name), prebuiltPath(name)], message, missing } = {}) {
  const errors = [];
  for (const file of files) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (e) {
      errors.push(`${file}: ${e.message}`);
    }
  }
  const detail = errors.length ? errors.join('\n') : missing;
  throw new Error(`${message}\n${detail}`);
}

module.exports = { platformTag, prebuiltPath, builtPath, loadAddon, root };
