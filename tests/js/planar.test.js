'use strict';
// Boundary of the planar estimation and strength methods: argument checks, messages and result
// shapes. The numerics are tested in C++.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm, CalcFuncs } = require('../..');
const { bufferRefusal, circularReport, gateway } = require('./report');

const PI = 3.1415926;
// The port sampled in each of the 64 switching slots of a planar report.
const SWITCH = [35, 15, 37, 25, 13, 27, 23, 25, 17, 33, 45, 25, 5, 47, 3, 25, 49, 1, 39, 25, 11,
  29, 21, 25, 19, 31, 9, 25, 41, 7, 43, 25, 36, 16, 38, 26, 14, 28, 24, 26, 18, 34, 46, 26, 6, 48,
  4, 26, 50, 2, 40, 26, 12, 30, 22, 26, 20, 32, 10, 26, 42, 8, 44, 26];

// A clean report of the planar array: one tone from (azimuth, elevation), phase advancing by
// `step` degrees per sample, sample s of slot g at time 8g + s, port p of the 5 x 5 grid
// (spacing 0.06045 m, element (p + 1) / 2) with its steering value, ports 25 and 26 at the
// centre. `echo` {azimuth, elevation, amplitude, phase (degrees)} adds a second tone.
function planarReport({ azimuth = 100, elevation = 30, amplitude = 1000, step = 22.5, echo } = {}) {
  const buf = new ArrayBuffer(1024);
  const view = new DataView(buf);
  const rad = (d) => (d / 180) * PI;
  const paths = [{ azimuth, elevation, amplitude, phase: 0 }, ...(echo ? [echo] : [])];
  for (let g = 0; g < 64; ++g) {
    const e = Math.floor((SWITCH[g] + 1) / 2) - 1;
    const x = (2 - Math.floor(e / 5)) * 0.06045;
    const y = (2 - (e % 5)) * 0.06045;
    const psis = paths.map((p) => (2 * PI / 0.125) * Math.sin(rad(p.elevation)) *
      (x * Math.cos(rad(p.azimuth)) + y * Math.sin(rad(p.azimuth))) + rad(p.phase));
    for (let s = 0; s < 4; ++s) {
      let re = 0;
      let im = 0;
      paths.forEach((p, k) => {
        const phase = psis[k] + rad(step) * (8 * g + s);
        re += p.amplitude * Math.cos(phase);
        im += p.amplitude * Math.sin(phase);
      });
      view.setInt16(16 * g + 2 * s, Math.round(re), true);
      view.setInt16(16 * g + 8 + 2 * s, Math.round(im), true);
    }
  }
  return buf;
}

const engine = new Algorithm([gateway('RV-TERN-X')], 1.2);
const typeError = (message) => (e) => e instanceof TypeError && e.message === message;

test('calcAoaPlane: argument checks', () => {
  const cases = [
    [[], 'Wrong number of arguments'],
    [['report'], bufferRefusal],
    [[null], bufferRefusal],
    [[new ArrayBuffer(0)], 'You need to pass a valid buffer'],
    [[new ArrayBuffer(1023)], 'The report is too short: 1023 bytes, at least 1024 needed'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => engine.calcAoaPlane(...args), typeError(message), `calcAoaPlane(${args})`);
  }
});

test('calcAoaPlane: result object', () => {
  const r = engine.calcAoaPlane(planarReport({ azimuth: 100.3, elevation: 33.7 }), 'ignored');
  assert.deepEqual(Object.keys(r), ['theta', 'phi', 'rssi', 'weight']);
  assert.ok(Math.abs(r.theta - 79.7) < 1e-9, `theta ${r.theta}`);  // (180 - 100.3) mod 360
  assert.ok(Math.abs(r.phi - 33.7) < 1e-9, `phi ${r.phi}`);
  assert.ok(r.rssi > 1400 && r.rssi < 1420);
  assert.equal(r.weight, 1);
  // calcAoa hands a planar-only installation's reports to the same pipeline.
  assert.deepEqual(engine.calcAoa(planarReport({ azimuth: 100.3, elevation: 33.7 })), r);
});

test('calcAoaPlane: engine refusals become TypeErrors and the engine stays usable', () => {
  assert.throws(() => engine.calcAoaPlane(new ArrayBuffer(1024)), typeError('zero rssi!'));
  assert.throws(() => engine.calcAoaPlane(planarReport({ step: 10 })), typeError('freq error'));
  assert.throws(() => engine.calcAoaPlane(planarReport({ amplitude: 20 })),
                typeError('packet discard'));
  assert.ok(Math.abs(engine.calcAoaPlane(planarReport()).phi - 30) < 1e-9);
});

test('calcAoaPlane: an installation without a planar gateway is refused', () => {
  const circular = new Algorithm([gateway('')], 1.2);
  assert.throws(() => circular.calcAoaPlane(planarReport()),
                typeError('no planar-array table for this installation'));
  assert.equal(circular.calcAoa(circularReport()).phi, 30);
});

// The result of an estimation, or the message it was refused with.
function outcome(algo, report) {
  try {
    return algo.calcAoaPlane(report);
  } catch (e) {
    return e.message;
  }
}

test('planarSourceCount option: the first pass answers a direct path the default loses to its echo', async () => {
  // A path from (100, 30), theta 80, with an echo 6 dB down from (250, 20), theta 290: the
  // default count refuses the report or answers the echo, depending on the echo's phase; the
  // first-pass count answers the direct path, on this thread and on the worker pool alike.
  const firstPass = new Algorithm([gateway('RV-TERN-X')], 1.2, { planarSourceCount: 'firstPass' });
  const accumulated = new Algorithm([gateway('RV-TERN-X')], 1.2, { planarSourceCount: 'accumulated' });
  const lost = [];
  for (const phase of [0, 45, 135]) {
    const report = planarReport({ echo: { azimuth: 250, elevation: 20, amplitude: 500, phase } });
    const old = outcome(engine, report);
    lost.push(typeof old === 'string' ? old : Math.round(old.theta));
    assert.deepEqual(outcome(accumulated, report), old);
    const got = firstPass.calcAoaPlane(report);
    assert.ok(Math.abs(got.theta - 80) < 1.5 && Math.abs(got.phi - 30) < 1.5, `phase ${phase}: ${got.theta}/${got.phi}`);
    assert.deepEqual(await firstPass.calcAoaAsync(report), got);
  }
  assert.deepEqual(lost, ['packet discard --alpha too small', 290, 'packet discard --alpha too small']);
});

test('planarSourceCount option: anything but the two names is refused', () => {
  const message = 'planarSourceCount must be "accumulated" or "firstPass"';
  for (const value of ['first', 'FirstPass', '', null, 1, true, {}, ['firstPass']]) {
    assert.throws(() => new Algorithm([gateway('RV-TERN-X')], 1.2, { planarSourceCount: value }), typeError(message),
                  `planarSourceCount ${JSON.stringify(value)}`);
  }
  assert.doesNotThrow(() => new Algorithm([gateway('')], 1.2, { planarSourceCount: undefined }));
});

test('calcRssiFromAoaPlane: buffer checks, value and refusals', () => {
  const calc = new CalcFuncs();
  const report = Buffer.from(planarReport());
  assert.throws(() => calc.calcRssiFromAoaPlane(), typeError('Wrong number of arguments'));
  assert.throws(() => calc.calcRssiFromAoaPlane('report'), typeError(bufferRefusal));
  assert.throws(() => calc.calcRssiFromAoaPlane(report.subarray(0, 1000)),
                typeError('The report is too short: 1000 bytes, at least 1024 needed'));
  assert.throws(() => calc.calcRssiFromAoaPlane(Buffer.alloc(0)),
                typeError('The report is too short: 0 bytes, at least 1024 needed'));
  const amp = calc.calcRssiFromAoaPlane(report, 'ignored');
  assert.ok(Math.abs(amp - 1000 * Math.SQRT2) < 1, `amplitude ${amp}`);
  assert.equal(amp, engine.calcAoaPlane(planarReport()).rssi);
  assert.throws(() => calc.calcRssiFromAoaPlane(Buffer.alloc(1024)), typeError('zero rssi!'));
  assert.throws(() => calc.calcRssiFromAoaPlane(Buffer.from(planarReport({ step: 0 }))),
                typeError('freq error'));
});

test('planar methods sit in their place of the method lists', () => {
  const names = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
  const algorithm = names(Algorithm);
  assert.equal(algorithm.indexOf('calcAoaPlane'), algorithm.indexOf('calcAoaCircle') + 1);
  assert.deepEqual(names(CalcFuncs).filter((n) => n.startsWith('calcRssiFromAoa')),
                   ['calcRssiFromAoa', 'calcRssiFromAoaKite', 'calcRssiFromAoaPlane']);
});
