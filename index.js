'use strict';
// Loads the native add-on: the one built from source at install time (build/addon.node) when
// the install built one, otherwise the prebuilt binary for this platform (scripts/platform.js).
const { loadAddon, platformTag } = require('./scripts/platform');

module.exports = loadAddon('addon', {
  message: 'dfe-locate: the native add-on could not be loaded. Build it from source with ' +
           '`npm rebuild dfe-locate`; that needs cmake, a C++17 compiler, Eigen 3 and cereal ' +
           '(Debian: apt-get install cmake g++ libeigen3-dev libcereal-dev).',
  missing: `No prebuilt add-on for ${platformTag()} and none built from source.`,
});
