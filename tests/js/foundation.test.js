'use strict';
// The module frame: exports, constructors and the configuration setters' argument checks.
const test = require('node:test');
const assert = require('node:assert/strict');
const addon = require('../..');

const gateway = (over = {}) => ({
  mac: 'gw1', mapId: 'map1', x: 1, y: 2, z: 3, elevation: 0, azimuth: 0, rotation: 0,
  type: 'aoa', modelName: '', ...over,
});

test('exports exactly the three classes', () => {
  assert.deepEqual(Object.keys(addon).sort(), ['Algorithm', 'AoaRssiCombiner', 'CalcFuncs']);
  for (const name of Object.keys(addon)) assert.equal(typeof addon[name], 'function');
});

test('constructors accept valid arguments', () => {
  assert.ok(new addon.Algorithm([], 1.2));
  assert.ok(new addon.Algorithm([gateway(), gateway({ mac: 'gw2', modelName: 'RV-WREN-X' })], 1));
  assert.ok(new addon.AoaRssiCombiner([gateway()], 1.2));
  assert.ok(new addon.CalcFuncs());
  assert.ok(new addon.CalcFuncs('ignored', 5));
  assert.ok(new addon.Algorithm([], 1, 'extra arguments are ignored'));
});

const constructorErrors = [
  { args: [[]], type: TypeError, message: 'Wrong number of arguments' },
  { args: [], type: TypeError, message: 'Wrong number of arguments' },
  { args: [{}, 1], type: TypeError, message: 'You need pass gateways' },
  { args: [[], '1'], type: TypeError, message: 'You need pass a beaconHeight' },
  { args: [[gateway({ x: '1' })], 1], type: Error, message: 'A number was expected' },
  { args: [[gateway({ mac: 5 })], 1], type: Error, message: 'A string was expected' },
  { args: [[gateway({ modelName: undefined })], 1], type: Error, message: 'A string was expected' },
  { args: [[null], 1], type: Error },
  { args: [[7], 1], type: Error, message: 'A string was expected' },
];

for (const Cls of ['Algorithm', 'AoaRssiCombiner']) {
  for (const c of constructorErrors) {
    test(`${Cls} constructor refuses ${JSON.stringify(c.args)}`, () => {
      assert.throws(() => new addon[Cls](...c.args), (e) => {
        assert.ok(e instanceof c.type, `${e} is not a ${c.type.name}`);
        if (c.message) assert.equal(e.message, c.message);
        return true;
      });
    });
  }
}

test('classes cannot be called without new', () => {
  for (const [name, args] of [['Algorithm', [[], 1]], ['AoaRssiCombiner', [[], 1]], ['CalcFuncs', []]]) {
    assert.throws(() => addon[name](...args), {
      name: 'TypeError', message: "Class constructors cannot be invoked without 'new'",
    });
  }
});

test('a getter that throws propagates its own error from the constructor', () => {
  const boom = new RangeError('boom');
  const g = gateway();
  Object.defineProperty(g, 'y', { get() { throw boom; } });
  assert.throws(() => new addon.Algorithm([g], 1), (e) => e === boom);
});

const setterCases = [
  ['setParams', [], 'Wrong number of arguments'],
  ['setParams', [5], 'You need to pass a string'],
  ['setParams', ['x'], 'stoi'],
  ['setParams', ['3 x'], 'stod'],
  ['setBeaconParams', ['m', 1], 'Wrong number of arguments'],
  ['setBeaconParams', ['m', 1, '', 4], 'Wrong number of arguments'],
  ['setBeaconParams', [1, 1, ''], 'You need to pass a string as mac'],
  ['setBeaconParams', ['m', '1', ''], 'You need to pass a number as beaconHeight'],
  ['setBeaconParams', ['m', 1, 2], 'You need to pass a string as params'],
  ['setSmoothLevel', [], 'Wrong number of arguments'],
  ['setSmoothLevel', [1, 2], 'Wrong number of arguments'],
  ['setSmoothLevel', ['3'], 'You need to pass an integer as level'],
  ['setGsensorParams', [1, 2, 3], 'Wrong number of arguments'],
  ['setGsensorParams', [1, 2, 3, 'x'], 'A number was expected'],
  ['setJumpParams', [1], 'Wrong number of arguments'],
  ['setJumpParams', ['1', 2], 'A number was expected'],
  ['setSmoothParams', [], 'Wrong number of arguments'],
  ['setSignalFilterParams', [], 'Wrong number of arguments'],
  ['setMapSwitchParams', [null], 'A number was expected'],
];

test('configuration setters check their arguments', () => {
  const a = new addon.Algorithm([gateway()], 1);
  for (const [method, args, message] of setterCases) {
    assert.throws(() => a[method](...args), { name: 'TypeError', message },
      `${method}(${JSON.stringify(args)})`);
  }
});

test('configuration setters accept valid arguments and return null', () => {
  const a = new addon.Algorithm([gateway()], 1);
  const calls = [
    ['setParams', ['--window 3 --alpha 0.2']], ['setParams', ['']], ['setParams', ['3', 1.25]],
    ['setParams', ['3', undefined]],
    ['setBeaconParams', ['aa:bb', 1.5, '3 0.2']], ['setSmoothLevel', [2.7]],
    ['setGsensorParams', [1, 0.125, 9, 1.5, 'extra']], ['setJumpParams', [1, 5]],
    ['setSmoothParams', [1]], ['setSignalFilterParams', [1]], ['setMapSwitchParams', [1]],
  ];
  for (const [method, args] of calls) assert.equal(a[method](...args), null, method);
});

test('an object stays usable after an engine error', () => {
  const a = new addon.Algorithm([], 1);
  assert.throws(() => a.setParams('nope'), { name: 'TypeError', message: 'stoi' });
  assert.equal(a.setParams('4 0.5'), null);
});
