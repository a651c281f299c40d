'use strict';
// Faults the hostile-input suites found, one test each, named after what they reproduce.
const test = require('node:test');
const assert = require('node:assert/strict');
const addon = require('../..');
const lib = require('./hostile/lib');

test('a getter that throws inside an argument array propagates its own error', () => {
  // The read fails with a generic status while the getter's exception is pending; the error
  // policy must hand on that exception, not a TypeError carrying its message.
  const a = new addon.Algorithm(lib.gatewaySets.circular, 1.2);
  const boom = new RangeError('boom');
  const throwingAt = (values, index) => {
    const arr = values.slice();
    Object.defineProperty(arr, index, { get() { throw boom; } });
    return arr;
  };
  const gw = { mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3 };
  a.initCalibrator(gw, [1, 2, 3], [4, 5, 6]);
  const cases = [
    () => a.addZone('z', 'map1', [[0, 0, 0], throwingAt([1, 0, 0], 1)]),
    () => a.addZone('z', 'map1', throwingAt([[0, 0, 0], [1, 0, 0]], 0)),
    () => a.initCalibrator({ ...gw, get x() { throw boom; } }, [1, 2, 3], [4, 5, 6]),
    () => a.initCalibrator(gw, throwingAt([1, 2, 3], 2), [4, 5, 6]),
    () => a.c_addSample(throwingAt([1, 2, 0], 0), [1, 2, 0]),
  ];
  for (const call of cases) assert.throws(call, (e) => e === boom, String(call));
  assert.equal(a.setParams('5 0.1'), null);
});

test('locateCombiner refuses a non-finite position and never reports it later', () => {
  const c = new addon.AoaRssiCombiner(lib.gatewaySets.circular, 1.2);
  const loc = (over) => ({ ...lib.location(), ...over });
  c.locateCombiner('t', loc({ x: 1 }));
  for (const bad of [{ x: NaN }, { y: Infinity }, { z: -Infinity }, { x: 1e39 }]) {
    assert.throws(() => c.locateCombiner('t', loc(bad)), { name: 'TypeError' }, JSON.stringify(bad));
  }
  const r = c.locateCombiner('t', loc({ x: 2 }));
  assert.ok([r.x, r.y, r.z].every(Number.isFinite));
});

test('calibration refuses non-finite points and gateways, keeping its samples', () => {
  const a = new addon.Algorithm([], 1.2);
  const gw = { mac: 'gw1', mapId: 'map1', x: 0, y: 0, z: 3 };
  a.initCalibrator(gw, [0, 0, 1000], [0, 0, 0]);
  a.c_addSample([1, 2, 1], [1.2, 2, 1]);
  const before = a.c_compute();
  for (const [e, r] of [[[NaN, 2, 1], [1, 2, 1]], [[1, 2, 1], [1, Infinity, 1]], [[1e39, 2, 1], [1, 2, 1]]]) {
    assert.throws(() => a.c_addSample(e, r), { name: 'TypeError' }, JSON.stringify([e, r]));
  }
  assert.deepEqual(a.c_compute(), before);
  assert.throws(() => a.initCalibrator({ ...gw, z: -Infinity }, [0, 0, 1000], [0, 0, 0]), { name: 'TypeError' });
  assert.deepEqual(a.c_compute(), before, 'the previous calibrator stays in place');
});
