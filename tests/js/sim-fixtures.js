'use strict';
// Small sites for the simulator tests: quick to run, with a known geometry.

// One 12 x 10 m floor, four circular-array gateways at 3 m (one turned, one tilted, one with
// an azimuth offset), a zone with a passage, a reference beacon and one walking tag.
function smallSite(overrides = {}) {
  return {
    name: 'test floor',
    seed: 11,
    duration: 6,
    reportRate: 10,
    tagHeight: 1.2,
    maps: [{ id: 'f1', level: 0, outline: [[0, 0], [12, 0], [12, 10], [0, 10]] }],
    gateways: [
      { id: 'g1', map: 'f1', position: [3, 3, 3], type: 'AOA', modelName: 'AOA-C8' },
      { id: 'g2', map: 'f1', position: [9, 3, 3], rotation: 40, type: 'AOA', modelName: 'AOA-C8' },
      { id: 'g3', map: 'f1', position: [9, 7, 3], azimuth: 120, type: 'AOA', modelName: 'AOA-C8' },
      { id: 'g4', map: 'f1', position: [3, 7, 3], elevation: 4, azimuth: 200, rotation: 10, type: 'AOA', modelName: 'AOA-C8' },
    ],
    zones: [
      { id: 'west', map: 'f1', points: [[0, 0], [6, 0], [6, 4], [6, 6], [6, 10], [0, 10]], passages: [{ edge: 2 }] },
    ],
    referenceBeacons: [{ id: 'ref', map: 'f1', position: [1, 1, 1], txRssi: -59 }],
    tags: [
      { id: 'tag1', trajectory: { map: 'f1', speed: 0.8, waypoints: [[4.5, 4.2], [7.5, 4.2], [7.5, 5.8]] } },
    ],
    ...overrides,
  };
}

// The same floor on the clean radio: no shadowing, fading, carrier offset, reflections,
// scatter, phase noise or array errors, and a noise floor far below the signals (the samples
// keep only their integer rounding).
function noiselessSite(overrides = {}) {
  return smallSite({ radio: { profile: 'clean' }, ...overrides });
}

// The small floor with strength-only gateways, a group, and a tag standing at a reference beacon.
function mixedSite(overrides = {}) {
  const raw = smallSite(overrides);
  raw.gateways.push(
    { id: 'r1', map: 'f1', position: [1, 1, 2.5], type: 'RSSI', modelName: 'RSSI-GW' },
    { id: 'r2', map: 'f1', position: [11, 1, 2.5], type: 'RSSI', modelName: 'RSSI-GW' },
    { id: 'r3', map: 'f1', position: [6, 9, 2.5], type: 'RSSI', modelName: 'RSSI-GW' },
  );
  raw.referenceBeacons.push({ id: 'ref2', map: 'f1', position: [6, 4.5, 1.2], txRssi: -59 });
  raw.groups = [{ id: 'pair', members: ['tag1', 'tag2'] }];
  raw.tags.push({ id: 'tag2', follow: { tag: 'tag1', offset: [0.5, 0] } });
  raw.tags.push({ id: 'docked', reportRate: 5, trajectory: { map: 'f1', at: [6.01, 4.5] } });
  return raw;
}

module.exports = { smallSite, noiselessSite, mixedSite };
