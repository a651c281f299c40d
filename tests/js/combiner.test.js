'use strict';
// The AoaRssiCombiner class: argument checks, conversion errors, the result's shape and the
// zone-driven choice between angle and strength results.
const test = require('node:test');
const assert = require('node:assert/strict');
const { AoaRssiCombiner } = require('../..');

function gateway(mac, type, x, y, z = 3) {
  return {
    mac, mapId: 'm1', x, y, z, elevation: 0, azimuth: 0, rotation: 0, type, modelName: '',
  };
}

function loc(type, x, y, extra = {}) {
  return { x, y, z: 1, rssi: -60, mapId: 'm1', zoneId: 'others', locate_type: type, ...extra };
}

const square = (x0, y0, s) => [[x0, y0, 0], [x0 + s, y0, 0], [x0 + s, y0 + s, 0], [x0, y0 + s, 0],
  [x0, y0, 0]];

test('locateCombiner checks its arguments', () => {
  const c = new AoaRssiCombiner([], 1.2);
  const cases = [
    [[], 'Wrong number of arguments'],
    [['tag'], 'Wrong number of arguments'],
    [[1, loc('AOA', 1, 1)], 'You need to pass a sensor mac'],
    [['tag', null], 'You need to pass a location'],
    [['tag', 5], 'You need to pass a location'],
    [['tag', 'x'], 'You need to pass a location'],
    [['tag', undefined], 'You need to pass a location'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => c.locateCombiner(...args), { name: 'TypeError', message });
  }
});

// Conversion failures are not rewrapped: the Node-API error reaches the caller as it is, with
// the Node-API message.
test('locateCombiner lets conversion errors through unchanged', () => {
  const c = new AoaRssiCombiner([], 1.2);
  for (const [bad, message] of [
    [loc('AOA', '1', 1), 'A number was expected'],
    [loc('AOA', 1, 1, { rssi: undefined }), 'A number was expected'],
    [loc('AOA', 1, 1, { mapId: 7 }), 'A string was expected'],
    [loc(undefined, 1, 1), 'A string was expected'],
  ]) {
    assert.throws(() => c.locateCombiner('tag', bad), { message });
  }
  // An exception thrown by a getter reaches the caller unchanged.
  const sentinel = new RangeError('from the getter');
  const trap = loc('AOA', 1, 1);
  Object.defineProperty(trap, 'y', { get() { throw sentinel; } });
  assert.throws(() => c.locateCombiner('tag', trap), (e) => e === sentinel);
});

test('the result has exactly the reported keys and the given values', () => {
  const c = new AoaRssiCombiner([gateway('a', 'AOA', 0, 0)], 1.2);
  const out = c.locateCombiner('tag', loc('AOA', 1.5, 2.25, { zoneId: 'z9', mapId: 'floor', timestamp: 5 }));
  assert.deepEqual(Object.keys(out), ['x', 'y', 'z', 'mapId', 'zoneId', 'locate_type', 'timestamp']);
  assert.deepEqual(out,
    { x: 1.5, y: 2.25, z: 1, mapId: 'floor', zoneId: 'z9', locate_type: 'AOA', timestamp: 5 });
  // Numbers go through single precision.
  assert.equal(c.locateCombiner('tag', loc('AOA', 0.1, 0)).x, Math.fround(0.1));
  // A function carrying the properties is accepted as a location.
  const f = Object.assign(() => {}, loc('AOA', 3, 4));
  assert.equal(c.locateCombiner('tag', f).y, 4);
});

test('addZone checks its arguments', () => {
  const c = new AoaRssiCombiner([], 1.2);
  const cases = [
    [['z', 'm1'], 'Wrong number of arguments'],
    [[1, 'm1', []], 'You need to pass a string id'],
    [['z', 1, []], 'You need to pass a string mapId'],
    [['z', 'm1', {}], 'You need to pass an array of points'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => c.addZone(...args), { name: 'TypeError', message });
  }
  assert.throws(() => c.addZone('z', 'm1', [['0', 0, 0]]), { message: 'A number was expected' });
  assert.throws(() => c.addZone('z', 'm1', [[0, 0]]), { message: 'A number was expected' });
  assert.equal(c.addZone('z', 'm1', []), null);
});

// An angle gateway pair and one strength gateway inside one square: an "AOA" zone. The angle
// result right under a gateway's neighbour has confidence 0, the strength result at the
// strength gateway confidence 1.
function zoneCombiner(points) {
  const c = new AoaRssiCombiner(
    [gateway('a1', 'AOA', 2, 2), gateway('a2', 'AOA', 8, 8), gateway('r1', 'RSSI', 5, 5)], 1.2);
  if (points) c.addZone('A', 'm1', points);
  return c;
}

test('inside an angle zone the angle result is reported, outside the more confident one', () => {
  for (const [points, want] of [[square(0, 0, 10), 'AOA'], [null, 'RSSI']]) {
    const c = zoneCombiner(points);
    assert.equal(c.locateCombiner('tag', loc('AOA', 5, 5)).locate_type, 'AOA');
    assert.equal(c.locateCombiner('tag', loc('RSSI', 5, 5)).locate_type, want);
  }
});

test('zone points with six elements ignore elements 4 and 5', () => {
  const points = square(0, 0, 10).map((p, i) => [...p, i === 0, 'not a number', { any: 1 }]);
  const c = zoneCombiner(points);
  c.locateCombiner('tag', loc('AOA', 5, 5));
  assert.equal(c.locateCombiner('tag', loc('RSSI', 5, 5)).locate_type, 'AOA');
});

test('a zone added after the first locateCombiner gets no kind', () => {
  const c = zoneCombiner(null);
  c.locateCombiner('other', loc('AOA', 50, 50));
  c.addZone('A', 'm1', square(0, 0, 10));
  c.locateCombiner('tag', loc('AOA', 5, 5));
  // Both results expect the empty kind: the older result of the other type is reported.
  assert.equal(c.locateCombiner('tag', loc('RSSI', 5, 5)).locate_type, 'AOA');
  assert.equal(c.locateCombiner('tag', loc('AOA', 5, 5)).locate_type, 'RSSI');
});

test('the combiner drops idle tags and the least recently seen beyond maxTags, and counts them', () => {
  const c = new AoaRssiCombiner([], 1.2, { tagTimeoutMs: 1000, maxTags: 3 });
  for (const [i, tag] of ['a', 'b', 'c', 'd'].entries()) c.locateCombiner(tag, loc('AOA', 1, 1, { timestamp: 5000 + i }));
  assert.deepEqual(c.tagStats(), { tags: 3, expired: 0, evicted: 1 });
  c.locateCombiner('d', loc('AOA', 1, 1, { timestamp: 6003 }));  // a second after b and c were last seen
  assert.deepEqual(c.tagStats(), { tags: 1, expired: 2, evicted: 1 });
  assert.deepEqual(new AoaRssiCombiner([], 1.2).tagStats(), { tags: 0, expired: 0, evicted: 0 });
  for (const [options, message] of [[{ maxTags: 0 }, /maxTags/], [{ tagTimeoutMs: -1 }, /tagTimeoutMs/],
    [{ maxLeadMs: Infinity }, /maxLeadMs/]]) {
    assert.throws(() => new AoaRssiCombiner([], 1.2, options), { name: 'TypeError', message });
  }
  for (const ignored of [undefined, null, 5, 'text']) assert.equal(new AoaRssiCombiner([], 1.2, ignored).tagStats().tags, 0);
});
