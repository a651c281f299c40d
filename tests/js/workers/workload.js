'use strict';
// One thread's work with the add-on: engines of its own, every method family that exists,
// and a digest of the results so that threads can be compared with the main thread. Used by
// tests/js/workers.test.js in the main thread and in worker threads.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');

function toneReport(stepDeg = 22.5, amp = 2000) {
  const bytes = new Uint8Array(1026);
  const view = new DataView(bytes.buffer);
  for (let g = 0; g < 32; ++g) {
    for (let s = 0; s < 8; ++s) {
      const ph = ((g * 8 + s) * stepDeg * Math.PI) / 180;
      view.setInt16(32 * g + 2 * s, Math.round(amp * Math.cos(ph)), true);
      view.setInt16(32 * g + 16 + 2 * s, Math.round(amp * Math.sin(ph)), true);
    }
  }
  bytes[1025] = 60;
  return bytes;
}

const outcome = (fn) => {
  try {
    const v = fn();
    return JSON.stringify(v);
  } catch (e) {
    return `${e.name}: ${e.message}`;
  }
};

// Runs `rounds` rounds and resolves to the digest (identical for every thread).
async function workload(rounds = 3, tag = 'main') {
  const addon = require(root);
  const gateways = [
    { mac: 'gw1', mapId: 'map1', x: 0, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0, type: 'aoa', modelName: '' },
    { mac: 'gw2', mapId: 'map1', x: 10, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0, type: 'aoa', modelName: '' },
    { mac: 'rs1', mapId: 'map1', x: 5, y: 8, z: 3, elevation: 0, azimuth: 0, rotation: 0, type: 'rssi', modelName: '' },
  ];
  const zone = [[0, 0, 0], [10, 0, 0, true, 1, 1], [10, 10, 0, true], [0, 10, 0], [0, 0, 0]];
  const report = toneReport();
  const digest = [];
  for (let round = 0; round < rounds; ++round) {
    const a = new addon.Algorithm(gateways, 1.2);
    const has = (m) => typeof a[m] === 'function';
    a.setParams('4 0.2');
    digest.push(outcome(() => a.setParams('bad')));
    if (has('addZone')) a.addZone('z1', 'map1', zone);
    if (has('addStaticBeacon')) a.addStaticBeacon({ static_beacon_mac: 'sb1', map_id: 'map1', static_x: 2, static_y: 2, static_z: 0, tx_rssi: -59 });
    if (has('addBeaconsGroup')) {
      a.addBeaconsGroup({ group_mac: 'grp', beacon_macs: ['t1', 't2'], relative_x: [0, 1], relative_y: [0, 0], relative_z: [0, 0] });
      digest.push(outcome(() => a.locate_beacons_group('t1').mac));
    }
    if (has('initCalibrator')) {
      a.initCalibrator({ mac: 'gw1', mapId: 'map1', x: 0, y: 0, z: 3 }, [0, 0, 1000], [0, 0, 0]);
      for (let k = 0; k < 4; ++k) a.c_addSample([k, 2, 1], [k + 0.2, 2, 1]);
      digest.push(outcome(() => a.c_compute()));
    }
    for (const m of ['calcAoa', 'calcAoaCircle', 'calcAoaKite', 'calcAoaWithLog', 'calcRssi']) {
      if (has(m)) digest.push(outcome(() => a[m](report.buffer.slice(0))));
    }
    if (has('calcAoaAsync')) {
      const settled = await Promise.all([0, 1, 2, 3].map(() => a.calcAoaAsync(report.buffer.slice(0)).then(
        (v) => JSON.stringify(v), (e) => `${e.name}: ${e.message}`)));
      digest.push(...settled);
    }
    if (has('locate')) {
      // Tracks run on the system clock, so positions depend on timing: only the shape of each
      // outcome is compared between threads.
      for (let k = 0; k < 50; ++k) {
        let shape;
        try {
          const r = a.locate({
            sMac: `tag${k % 5}`, gMacs: [k % 2 ? 'gw1' : 'gw2'], m_Hz: 10,
            thetaPhiRssis: [{ theta: (k * 7) % 360, phi: 30, rssi: 900, weight: 3 }],
          });
          shape = Array.isArray(r) && r.length === 1 && [r[0].x, r[0].y, r[0].z, r[0].rssi].every(Number.isFinite)
            ? 'location' : `unexpected ${JSON.stringify(r)}`;
        } catch (e) {
          shape = e instanceof TypeError ? 'TypeError' : `${e.name}: ${e.message}`;
        }
        digest.push(shape);
      }
    }
    const c = new addon.AoaRssiCombiner(gateways, 1.2);
    if (typeof c.addZone === 'function') c.addZone('z1', 'map1', zone);
    if (typeof c.locateCombiner === 'function') {
      const r = c.locateCombiner('t1', { x: 2, y: 2, z: 1, rssi: -60, mapId: 'map1', zoneId: 'others', locate_type: 'AOA' });
      digest.push(`${r.x},${r.y},${r.mapId},${r.locate_type}`);
    }
    const f = new addon.CalcFuncs();
    for (const m of ['calcRssiFromAoa', 'calcRssiFromAoaKite', 'calcRssiFromAoaPlane', 'calcRssiFromRssi']) {
      if (typeof f[m] === 'function') digest.push(outcome(() => f[m](Buffer.from(report))));
    }
  }
  return { tag, keys: Object.keys(addon), digest };
}

module.exports = { workload };

// As a worker thread: run and post the digest.
const { isMainThread, parentPort, workerData } = require('node:worker_threads');
if (!isMainThread && workerData && workerData.workload) {
  workload(workerData.rounds, workerData.tag).then((r) => parentPort.postMessage(r));
}
