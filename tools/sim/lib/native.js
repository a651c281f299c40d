'use strict';
// Loads the tools variant of the add-on: the same three classes as the package, plus the
// `simulation` object (engine clock and report generator) that only this variant exports.

const path = require('node:path');
const fs = require('node:fs');

const root = path.resolve(__dirname, '..', '..', '..');

function addonPath() {
  const dir = process.env.DFE_BUILD_DIR || path.join(root, 'build');
  return path.join(dir, 'addon_sim.node');
}

let cached = null;

function loadSimAddon() {
  if (cached) return cached;
  const file = addonPath();
  if (!fs.existsSync(file)) {
    throw new Error(`${file} is missing: build it with \`node scripts/build.js all\` ` +
                    '(or run `npm start`, which builds it)');
  }
  cached = require(file);
  return cached;
}

module.exports = { loadSimAddon, addonPath };
