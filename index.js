'use strict';
// Loads the native add-on: a prebuilt binary for this platform when the package carries one,
// otherwise the one built from source at install time.
const path = require('node:path');
const fs = require('node:fs');

function load() {
  const candidates = [
    path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'addon.node'),
    path.join(__dirname, 'build', 'addon.node'),
  ];
  const errors = [];
  for (const file of candidates) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (e) {
      errors.push(`${file}: ${e.message}`);
    }
  }
  const detail = errors.length ? `\n${errors.join('\n')}` : '';
  throw new Error('The native add-on could not be loaded. Build it with `npm rebuild` ' +
                  '(needs cmake, a C++ compiler and the Debian package libeigen3-dev).' + detail);
}

module.exports = load();
