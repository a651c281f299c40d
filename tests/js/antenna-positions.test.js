'use strict';
// setAntennaPos from JavaScript. It rewrites the process-wide circular tables, so it has a
// test file (and process) of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm } = require('../..');
const { circularReport, gateway } = require('./report');

const typeError = (message) => (e) => e instanceof TypeError && e.message === message;
const records = (n = 16) => Array.from({ length: n }, (_, i) => [0.01 * i, -0.02 * i, 0, i]);

test('setAntennaPos: argument checks change nothing', () => {
  const engine = new Algorithm([gateway()], 1.2);
  const before = engine.calcAoaCircle(circularReport());
  assert.throws(() => engine.setAntennaPos(), typeError('Wrong number of arguments'));
  assert.throws(() => engine.setAntennaPos({}), typeError('You need to pass an array of aps'));
  assert.throws(() => engine.setAntennaPos('x'), typeError('You need to pass an array of aps'));
  assert.throws(() => engine.setAntennaPos([...records(15), 7]), TypeError);
  assert.throws(() => engine.setAntennaPos([...records(15), [1, '2', 3, 4]]), TypeError);
  assert.throws(() => engine.setAntennaPos([]),
                typeError('setAntennaPos needs 16 antenna records, got 0'));
  assert.throws(() => engine.setAntennaPos(records(15)),
                typeError('setAntennaPos needs 16 antenna records, got 15'));
  const short = records();
  short[4] = [1, 2, 3];
  assert.throws(() => engine.setAntennaPos(short), typeError('antenna record 4 has fewer than 4 numbers'));
  const nan = records();
  nan[2] = [0, NaN, 0, 0];
  assert.throws(() => engine.setAntennaPos(nan),
                typeError('antenna record 2 holds a value that is not a finite number'));
  assert.deepEqual(engine.calcAoaCircle(circularReport()), before);
});

test('setAntennaPos: refused without circular tables', () => {
  const planar = new Algorithm([gateway('RV-TERN-X')], 1.2);
  assert.throws(() => planar.setAntennaPos(records()),
                typeError('no circular-array tables for this installation'));
});

test('setAntennaPos: new tables reach every engine', () => {
  const a = new Algorithm([gateway()], 1.2);
  const b = new Algorithm([gateway('', 'other')], 1.2);
  const report = circularReport({ azimuth: 100, elevation: 30 });
  const before = b.calcAoaCircle(report);
  // Every element at its reference: no direction is distinguishable any more.
  assert.equal(a.setAntennaPos(Array.from({ length: 17 }, () => [0.1, 0.2, 0.3, 4])), null);
  assert.notDeepEqual((() => { try { return b.calcAoaCircle(report); } catch (e) { return e.message; } })(),
                      before);
});
