'use strict';
// Loads the add-on for the simulator.
//
// Simulating a site needs the tools variant of the add-on (addon_sim.node): the same three
// classes as the package plus the `simulation` object, which carries what the public API must
// not expose: the project's report generator (makeReport), the array-frame directions of its
// site helpers (arrayDirection), the capture of what the engine writes to standard output
// (captureOutput), and a manual engine clock (setTime) for what does not take event time yet.
// A checkout builds it into build/ (or DFE_BUILD_DIR); the package carries it prebuilt for its
// platforms beside the public add-on, and a build from source at install time builds both.
// Replaying a stream needs none of these: every request carries its event time, so `replay`
// runs on the package's own add-on when the tools variant cannot be loaded.

const path = require('node:path');
const { loadAddon, builtPath, prebuiltPath, platformTag } = require('../../../scripts/platform');

function candidates() {
  if (process.env.DFE_BUILD_DIR) return [path.join(process.env.DFE_BUILD_DIR, 'addon_sim.node')];
  return [builtPath('addon_sim'), prebuiltPath('addon_sim')];
}

// The tools variant cannot be loaded (not built yet, or no prebuilt for this platform).
class MissingAddonError extends Error {}

let cached = null;

function loadSimAddon() {
  if (cached) return cached;
  try {
    cached = loadAddon('addon_sim', {
      files: candidates(),
      message: 'simulating a site needs the tools variant of the add-on (addon_sim.node): in a git checkout ' +
               'build it with `node scripts/build.js all` (or `npm start`), in an installed package with ' +
               '`npm rebuild dfe-locate`; `replay`, `check` and `plan --propose` work without it.',
      missing: `No prebuilt tools variant for ${platformTag()} and none built: ${candidates().join(', ')}`,
    });
  } catch (e) {
    throw new MissingAddonError(e.message);
  }
  return cached;
}

// The add-on for replaying: the tools variant when it loads, else the package's add-on with a
// `simulation` object that captures nothing and leaves time to the requests.
function loadReplayAddon() {
  try {
    return loadSimAddon();
  } catch (e) {
    if (!(e instanceof MissingAddonError)) throw e;
  }
  const pkg = require('../../..');
  return {
    Algorithm: pkg.Algorithm,
    AoaRssiCombiner: pkg.AoaRssiCombiner,
    CalcFuncs: pkg.CalcFuncs,
    simulation: { captureOutput: () => '' },
  };
}

function addonPath() {
  return candidates()[0];
}

module.exports = { loadSimAddon, loadReplayAddon, addonPath, MissingAddonError };
