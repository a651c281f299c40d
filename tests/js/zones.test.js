'use strict';
// Zone registration from JavaScript: argument checks and the conversion of each point.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm } = require('../..');

const engine = () => new Algorithm([], 1.2);

const accepted = [
  ['three numbers per point', [[0, 0, 0], [4, 0, 0], [4, 4, 0]]],
  ['gate flags by truthiness', [[0, 0, 0, 1], [4, 0, 0, 'yes'], [4, 4, 0, 0], [0, 4, 0, '']]],
  ['distances given, null or undefined', [[0, 0, 0, true, 1.5, 2], [4, 0, 0, true, null, undefined]]],
  ['no points at all', []],
  ['extra elements ignored', [[0, 0, 0, false, 0, 0, 'extra']]],
];

for (const [name, points] of accepted) {
  test(`addZone accepts ${name}`, () => {
    assert.equal(engine().addZone('z1', 'm1', points), null);
  });
}

test('addZone ignores arguments after the third and accepts a repeated id', () => {
  const e = engine();
  assert.equal(e.addZone('z1', 'm1', [[0, 0, 0]], 'extra'), null);
  assert.equal(e.addZone('z1', 'm1', [[0, 0, 0]]), null);
});

const refused = [
  ['two arguments', ['z1', 'm1'], 'Wrong number of arguments'],
  ['a numeric id', [1, 'm1', []], 'You need to pass a string id'],
  ['a numeric map', ['z1', 2, []], 'You need to pass a string mapId'],
  ['points that are no array', ['z1', 'm1', {}], 'You need to pass an array of points'],
  ['a coordinate given as a string', ['z1', 'm1', [[0, '1', 0]]], 'A number was expected'],
  ['a missing height', ['z1', 'm1', [[0, 1]]], 'A number was expected'],
  ['an enter distance given as a string', ['z1', 'm1', [[0, 1, 0, true, '2']]], 'A number was expected'],
  ['a leave distance given as a boolean', ['z1', 'm1', [[0, 1, 0, true, 1, false]]], 'A number was expected'],
];

for (const [name, args, message] of refused) {
  test(`addZone refuses ${name}`, () => {
    assert.throws(() => engine().addZone(...args), { name: 'TypeError', message });
  });
}
