'use strict';
// Preloaded (NODE_OPTIONS=--require) by `scripts/sanitize.sh addon`: every load of the package's
// add-on (build/addon.node, or a prebuilt one) loads the sanitized build DFE_SANITIZED_ADDON
// instead, in the test runner's processes and in every process they start.
const Module = require('node:module');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const sanitized = process.env.DFE_SANITIZED_ADDON;
const ordinary = new Set([path.join(root, 'build', 'addon.node')]);
const prebuilds = path.join(root, 'prebuilds') + path.sep;
const load = Module._extensions['.node'];
Module._extensions['.node'] = (module, filename) => {
  const replaced = ordinary.has(filename) || filename.startsWith(prebuilds);
  return load(module, replaced ? sanitized : filename);
};
