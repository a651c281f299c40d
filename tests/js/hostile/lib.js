'use strict';
// Shared pieces of the hostile-input suites: a seeded generator, reports, gateways, one valid
// call per method, the checks that every hostile call must pass, and the child-process runner.
const path = require('node:path');
const { spawn } = require('node:child_process');

// Deterministic 32-bit generator (mulberry32).
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomBytes(rand, length) {
  const b = new Uint8Array(length);
  for (let i = 0; i < length; ++i) b[i] = Math.floor(rand() * 256);
  return b;
}

// A report holding a tone of amplitude `amp` whose phase advances by `stepDeg` per sample (a
// valid report has a mean phase step near -22.5 degrees, so the tone advances by +22.5), in
// the group layout: per group of 32 bytes, 8 I values then 8 Q values, int16 little-endian.
// Byte 1025 carries `strength`.
function toneReport({ amp = 2000, stepDeg = 22.5, strength = 60, length = 1026 } = {}) {
  const bytes = new Uint8Array(Math.max(length, 1026));
  const view = new DataView(bytes.buffer);
  for (let g = 0; g < 32; ++g) {
    for (let s = 0; s < 8; ++s) {
      const ph = ((g * 8 + s) * stepDeg * Math.PI) / 180;
      view.setInt16(32 * g + 2 * s, Math.round(amp * Math.cos(ph)), true);
      view.setInt16(32 * g + 16 + 2 * s, Math.round(amp * Math.sin(ph)), true);
    }
  }
  bytes[1025] = strength;
  return bytes.slice(0, length);
}

const arrayBufferOf = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);

const gateway = (over = {}) => ({
  mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3, elevation: 0, azimuth: 0, rotation: 0,
  type: 'aoa', modelName: '', ...over,
});

// Gateway lists of each array kind (the planar kind builds a large table: used sparingly).
const gatewaySets = {
  circular: [gateway(), gateway({ mac: 'gw2', x: 8, y: 2 }), gateway({ mac: 'rs1', type: 'rssi', x: 4, y: 8 })],
  kite: [gateway({ mac: 'gwk', modelName: 'RV-WREN-X' })],
  mixed: [gateway(), gateway({ mac: 'gwk', modelName: 'RV-WREN-X' })],
  empty: [],
  planar: [gateway({ mac: 'gwp', modelName: 'RV-TERN-X' })],
};

const zonePoints = () => [[0, 0, 0], [10, 0, 0, true, 1, 1], [10, 10, 0, true, null, 2], [0, 10, 0]];
const location = () => ({ x: 1, y: 2, z: 0, rssi: -60, mapId: 'map1', zoneId: 'others', locate_type: 'AOA' });
const report = toneReport();

// One valid call per method of every class, with what it needs done first. `args` builds
// fresh arguments each time. Methods that change what the estimators return are marked.
const calls = {
  Algorithm: {
    locate: { args: () => [{ sMac: 'tag1', gMacs: ['gw1'], thetaPhiRssis: [{ theta: 30, phi: 40, rssi: 900, weight: 3 }], gSensors: [1, 2, 3], m_Hz: 10 }] },
    calcAoa: { args: () => [arrayBufferOf(report)] },
    calcAoaCircle: { args: () => [arrayBufferOf(report)] },
    calcAoaPlane: { args: () => [arrayBufferOf(report)] },
    calcAoaKite: { args: () => [arrayBufferOf(report)] },
    calcAoaWithLog: { args: () => [arrayBufferOf(report)] },
    calcAoaAsync: { args: () => [arrayBufferOf(report)], async: true },
    setParams: { args: () => ['5 0.1'] },
    addZone: { args: () => ['z1', 'map1', zonePoints()] },
    initCalibrator: { args: () => [{ mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3 }, [1, 2, 3], [4, 5, 6]] },
    c_addSample: { args: () => [[1, 2, 0], [1.1, 2.1, 0]], setup: (o) => o.initCalibrator({ mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3 }, [1, 2, 3], [4, 5, 6]) },
    c_clearSamples: { args: () => [], setup: (o) => o.initCalibrator({ mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3 }, [1, 2, 3], [4, 5, 6]) },
    c_compute: { args: () => [], setup: (o) => o.initCalibrator({ mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3 }, [1, 2, 3], [4, 5, 6]) },
    setBeaconParams: { args: () => ['aa:bb', 1.5, '3 0.2'] },
    setSmoothLevel: { args: () => [3] },
    calcRssi: { args: () => [arrayBufferOf(report)] },
    setAntennaPos: { args: () => [Array.from({ length: 16 }, (_, i) => [0.065 * Math.cos(i), 0.065 * Math.sin(i), 0, 0])], changesEstimates: true },
    addBeaconsGroup: { args: () => [{ group_mac: 'grp', beacon_macs: ['t1', 't2'], relative_x: [0, 1], relative_y: [0, 0], relative_z: [0, 0] }] },
    locate_beacons_group: { args: () => ['t1'] },
    addStaticBeacon: { args: () => [{ static_beacon_mac: 'sb1', map_id: 'map1', static_x: 1, static_y: 2, static_z: 0, tx_rssi: -59 }] },
    updateStaticBeaconScanRes: { args: () => ['tag1', 'sb1', -60] },
    setBeaconHeight: { args: () => ['tag1', 1.2] },
    getNearestGateway: { args: () => [location()] },
    setGsensorParams: { args: () => [1, 0.125, 9, 1.5] },
    setJumpParams: { args: () => [1, 5] },
    setSmoothParams: { args: () => [1] },
    setSignalFilterParams: { args: () => [1], changesEstimates: true },
    setMapSwitchParams: { args: () => [1] },
    tagStats: { args: () => [] },
  },
  AoaRssiCombiner: {
    locateCombiner: { args: () => ['tag1', location()] },
    addZone: { args: () => ['z1', 'map1', zonePoints()] },
    tagStats: { args: () => [] },
  },
  CalcFuncs: {
    calcRssiFromAoa: { args: () => [Buffer.from(report)] },
    calcRssiFromAoaKite: { args: () => [Buffer.from(report)] },
    calcRssiFromAoaPlane: { args: () => [Buffer.from(report)] },
    calcRssiFromRssi: { args: () => [Buffer.from(report)] },
  },
};

// The report methods and how many bytes each reads (the third kind's angle estimator reads
// the strength byte 1025 as well).
const reportMethods = {
  Algorithm: { calcAoa: 1024, calcAoaCircle: 1024, calcAoaPlane: 1024, calcAoaKite: 1026, calcAoaWithLog: 1024, calcRssi: 1024, calcAoaAsync: 1024 },
  CalcFuncs: { calcRssiFromAoa: 1024, calcRssiFromAoaKite: 1024, calcRssiFromAoaPlane: 1024, calcRssiFromRssi: 1024 },
};

function construct(addon, cls, kind = 'circular') {
  if (cls === 'CalcFuncs') return new addon.CalcFuncs();
  return new addon[cls](gatewaySets[kind], 1.2);
}

// Methods of a class as its prototype has them now: new methods are covered as they land.
function methodsOf(Cls) {
  return Object.getOwnPropertyNames(Cls.prototype)
    .filter((n) => n !== 'constructor' && typeof Cls.prototype[n] === 'function');
}

// Calls `fn` and classifies the outcome; a promise is awaited (with a time limit).
async function outcome(fn) {
  let value;
  try {
    value = fn();
  } catch (error) {
    return { threw: true, error };
  }
  if (value && typeof value.then === 'function') {
    let timer;
    const limit = new Promise((resolve) => { timer = setTimeout(() => resolve({ hung: true }), 10000); });
    const settled = value.then((v) => ({ value: v, async: true }), (error) => ({ threw: true, error, async: true }));
    const r = await Promise.race([settled, limit]);
    clearTimeout(timer);
    return r;
  }
  return { value };
}

// Every non-finite number found in a result, with its path.
function nonFinite(value, where = '', out = []) {
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) out.push(`${where || 'result'}=${value}`);
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) nonFinite(v, `${where}.${k}`, out);
  }
  return out;
}

function describe(v, depth = 0) {
  if (typeof v === 'string') return v.length > 24 ? JSON.stringify(v.slice(0, 24)) + `…(${v.length})` : JSON.stringify(v);
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'symbol' || typeof v === 'function') return String(v).slice(0, 30);
  if (v instanceof ArrayBuffer) return `ArrayBuffer(${v.byteLength})`;
  if (ArrayBuffer.isView(v)) return `${v.constructor.name}(${v.length})`;
  if (Array.isArray(v)) {
    if (depth > 1 || v.length > 6) return `Array(${v.length})`;
    return `[${v.map((x) => describe(x, depth + 1)).join(',')}]`;
  }
  if (v && typeof v === 'object') {
    if (depth > 1) return '{…}';
    return `{${Object.keys(v).slice(0, 8).map((k) => `${k}:${describe(v[k], depth + 1)}`).join(',')}}`;
  }
  return String(v);
}

// Runs tests/js/hostile/child.js with `args` in a child process, so that a crash or a hang is a
// reported failure rather than a dead test runner. Resolves to the child's summary.
function runChild(args, { timeoutMs = 120000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', path.join(__dirname, 'child.js'), ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    let lastCase = '';
    let summary = null;
    const failures = [];
    child.stdout.on('data', (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        if (line.startsWith('case ')) lastCase = line.slice(5);
        else if (line.startsWith('fail ')) failures.push(line.slice(5));
        else if (line.startsWith('done ')) summary = JSON.parse(line.slice(5));
      }
    });
    child.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, lastCase, failures, summary, stderr: err });
    });
  });
}

// Asserts that a child run ended normally and found nothing.
function assertClean(assert, r) {
  const where = r.lastCase ? ` (last case: ${r.lastCase})` : '';
  assert.equal(r.signal, null, `child died of ${r.signal}${where}\n${r.stderr}`);
  assert.equal(r.code, 0, `child exited with ${r.code}${where}\n${r.stderr}`);
  assert.ok(r.summary, `child gave no summary${where}`);
  assert.ok(r.summary.calls > 0, 'no case ran');
  assert.deepEqual(r.failures, [], `${r.failures.length} failures:\n${r.failures.slice(0, 40).join('\n')}`);
}

module.exports = {
  prng, randomBytes, toneReport, arrayBufferOf, gateway, gatewaySets, calls, reportMethods,
  construct, methodsOf, outcome, nonFinite, describe, runChild, assertClean, zonePoints, location,
};

// Class.method pairs whose results may carry NaN by design (see docs/ROBUSTNESS.md): the
// position of a group none of whose members has been located, and a calibration without a
// motion-sensor reading or with dependent real directions. Every other non-finite result is a
// failure.
module.exports.allowedNonFinite = new Set(['Algorithm.locate_beacons_group', 'Algorithm.c_compute']);
