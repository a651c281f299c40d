'use strict';
// calcAoaAsync while its inputs change: the buffer detached, shrunk or overwritten right after
// the call, the engine dropped and collected while estimations are pending, a burst of 2000
// pending estimations, and arguments that only ever reject. Runs in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const lib = require('./hostile/lib');

test('asynchronous estimation survives changes to its inputs', async () => {
  lib.assertClean(assert, await lib.runChild(['async'], { timeoutMs: 120000 }));
});
