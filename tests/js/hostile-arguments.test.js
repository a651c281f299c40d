'use strict';
// Hostile values at every argument position of every method and as the constructors' options
// (wrong types, NaN, infinities, huge and sparse arrays, getters and proxies that throw), each
// method in a child process.
// Every call must return or throw a JavaScript error, a getter's own error must come out
// unchanged, and the object must stay usable.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const addon = require('../..');
const lib = require('./hostile/lib');

const concurrency = Math.max(1, Math.min(8, os.availableParallelism()));

test('every method has a valid call to mutate', () => {
  for (const cls of Object.keys(lib.calls)) {
    for (const m of lib.methodsOf(addon[cls])) assert.ok(lib.calls[cls][m], `${cls}.${m} has no entry in hostile/lib.js`);
  }
});

for (const cls of ['Algorithm', 'AoaRssiCombiner', 'CalcFuncs']) {
  test(`${cls}: hostile arguments`, { concurrency }, async (t) => {
    const methods = lib.methodsOf(addon[cls]);
    assert.ok(methods.length > 0, `${cls} has no methods to call`);
    await Promise.all(methods.map((method) => t.test(`${cls}.${method}`, async () => {
      lib.assertClean(assert, await lib.runChild(['arguments', cls, method]));
    })));
  });
}

test('constructor options: hostile values as the options and as their log function', async (t) => {
  await Promise.all(['Algorithm', 'AoaRssiCombiner'].map((cls) => t.test(cls, async () => {
    lib.assertClean(assert, await lib.runChild(['options', cls]));
  })));
});
