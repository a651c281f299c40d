'use strict';
// Loads the native add-on: the prebuilt binary for this platform when the package carries one
// and it loads here, otherwise the one built from source at install time (build/addon.node).
const path = require('node:path');
const fs = require('node:fs');

function load() {
  const platform = `${process.platform}-${process.arch}`;
  const candidates = [
    path.join(__dirname, 'prebuilds', platform, 'addon.node'),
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
  const detail = errors.length ? `\n${errors.join('\n')}`
                               : `\nNo prebuilt add-on for ${platform} and none built from source.`;
  throw new Error('dfe-locate: the native add-on could not be loaded. Build it from source with ' +
                  '`npm rebuild dfe-locate`; that needs cmake, a C++17 compiler, Eigen 3 and ' +
                  'cereal (Debian: apt-get install cmake g++ libeigen3-dev libcereal-dev).' + detail);
}

module.exports = load();
