'use strict';
// Calibration methods of Algorithm: initCalibrator, c_addSample, c_clearSamples, c_compute.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm } = require('../..');

const gateway = { mac: 'gw1', mapId: 'm1', x: 3, y: 4, z: 3 };
const level = [0, 0, 1000];

function azimuth(dx, dy) {
  const a = (Math.atan2(dy, dx) * 180) / Math.PI;
  return a < 0 ? a + 360 : a;
}

function near(actual, expected, tol, what) {
  assert.ok(Math.abs(actual - expected) <= tol, `${what}: ${actual} vs ${expected}`);
}

test('the c_ methods before any initCalibrator fail with a TypeError', () => {
  const a = new Algorithm([], 1.2);
  const calls = [
    () => a.c_addSample([1, 2, 0], [2, 3, 0]),
    () => a.c_clearSamples(),
    () => a.c_compute(),
  ];
  for (const call of calls) {
    assert.throws(call, { name: 'TypeError', message: /initCalibrator/ });
  }
  a.initCalibrator(gateway, level, [0, 0, 0]);
  assert.deepEqual(a.c_compute(), [0, 0, 0, 0]);
});

test('one pair on a level gateway gives the azimuth difference', () => {
  const a = new Algorithm([], 1.2);
  a.initCalibrator(gateway, level, [0, 0, 0]);
  for (const [e, r] of [
    [[6, 4, 0], [3, 8, 0]],
    [[3, 8, 0], [6, 4, 0]],
    [[0, 1, 0], [7, 1, 1]],
  ]) {
    a.c_clearSamples();
    assert.deepEqual(a.c_compute(), [0, 0, 0, 0]);
    a.c_addSample(e, r);
    const out = a.c_compute();
    assert.equal(out.length, 4);
    let want = azimuth(r[0] - 3, r[1] - 4) - azimuth(e[0] - 3, e[1] - 4);
    if (want < 0) want += 360;
    assert.equal(out[0], 0);
    near(out[1], want, 1e-3, 'offset');
    assert.equal(out[2], 0);
    assert.equal(out[3], 0);
  }
});

test('a motion-sensor triple keeps its low 16 bits', () => {
  const a = new Algorithm([], 1.2);
  a.initCalibrator(gateway, [-500 + 65536, -500 - 65536, 500 + 131072], [0, 0, 0]);
  a.c_addSample([6, 4, 0], [3, 8, 0]);
  const [tilt, , direction] = a.c_compute();
  near(tilt, (Math.acos(1 / Math.sqrt(3)) * 180) / Math.PI, 1e-3, 'tilt');
  near(direction, 45, 1e-3, 'direction');
});

test('a second initCalibrator drops the samples of the first', () => {
  const a = new Algorithm([], 1.2);
  a.initCalibrator(gateway, level, [0, 0, 0]);
  a.c_addSample([6, 4, 0], [3, 8, 0]);
  assert.notDeepEqual(a.c_compute(), [0, 0, 0, 0]);
  a.initCalibrator(gateway, level, [0, 0, 0]);
  assert.deepEqual(a.c_compute(), [0, 0, 0, 0]);
});

test('a failed initCalibrator keeps the previous calibrator', () => {
  const a = new Algorithm([], 1.2);
  a.initCalibrator(gateway, level, [0, 0, 0]);
  a.c_addSample([6, 4, 0], [3, 8, 0]);
  const before = a.c_compute();
  const bad = [
    () => a.initCalibrator(gateway, level),
    () => a.initCalibrator(gateway, [0, 0], [0, 0, 0]),
    () => a.initCalibrator(gateway, level, [0, '1', 0]),
    () => a.initCalibrator({ ...gateway, x: '3' }, level, [0, 0, 0]),
    () => a.initCalibrator({ mac: 'gw1', x: 3, y: 4, z: 3 }, level, [0, 0, 0]),
    () => a.initCalibrator(),
  ];
  for (const call of bad) assert.throws(call, TypeError);
  assert.deepEqual(a.c_compute(), before);
});

test('c_addSample checks its arguments and changes nothing when they fail', () => {
  const a = new Algorithm([], 1.2);
  a.initCalibrator(gateway, level, [0, 0, 0]);
  const cases = [
    [[], 'Wrong number of arguments'],
    [[[1, 2, 0]], 'Wrong number of arguments'],
    [[{ 0: 1, 1: 2, 2: 0 }, [1, 2, 0]], 'You need to pass an expected point'],
    [[[1, 2, 0], 'x'], 'You need to pass a real point'],
    [[[1, 2, 0], [1, 2]], /number/i],
    [[['1', 2, 0], [1, 2, 0]], /number/i],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => a.c_addSample(...args), { name: 'TypeError', message });
  }
  assert.deepEqual(a.c_compute(), [0, 0, 0, 0]);
  // Extra arguments are ignored.
  a.c_addSample([6, 4, 0], [3, 8, 0], 'extra');
  assert.notDeepEqual(a.c_compute(), [0, 0, 0, 0]);
});

test('three pairs turned about the vertical give the turn as offset', () => {
  const a = new Algorithm([], 1.2);
  a.initCalibrator({ mac: 'gw1', mapId: 'm1', x: 0, y: 0, z: 3 }, level, [0, 0, 0]);
  const turn = (p, deg) => {
    const c = Math.cos((deg * Math.PI) / 180);
    const s = Math.sin((deg * Math.PI) / 180);
    return [p[0] * c - p[1] * s, p[0] * s + p[1] * c, p[2]];
  };
  for (const p of [[4, 0, 0], [0, 5, 0], [-3, -2, 0]]) a.c_addSample(p, turn(p, 30));
  const [tilt, offset, direction, spread] = a.c_compute();
  near(tilt, 0, 1e-3, 'tilt');
  near(offset, 30, 1e-3, 'offset');
  assert.equal(direction, 0);
  near(spread, 0, 1e-3, 'spread');
});
