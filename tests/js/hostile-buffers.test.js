'use strict';
// Random ArrayBuffers and Buffers of every length from 0 to 2048 bytes into every report
// method, on engines of each array kind, in child processes. A buffer shorter than a report
// must be refused (never read past its end); a whole one gives a result or an estimator error.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const lib = require('./hostile/lib');

const concurrency = Math.max(1, Math.min(8, os.availableParallelism()));
const ranges = [[0, 511], [512, 1023], [1024, 1535], [1536, 2048]];
const runs = [
  ...['circular', 'kite', 'mixed', 'empty', 'planar'].map((kind) => ['Algorithm', kind]),
  ['CalcFuncs', 'none'],
];

test('report methods on buffers of every length', { concurrency }, async (t) => {
  const pending = [];
  for (const [cls, kind] of runs) {
    for (const [from, to] of ranges) {
      pending.push(t.test(`${cls}(${kind}) lengths ${from}-${to}`, async () => {
        lib.assertClean(assert, await lib.runChild(['buffers', cls, kind, String(from), String(to)], { timeoutMs: 300000 }));
      }));
    }
  }
  await Promise.all(pending);
});
