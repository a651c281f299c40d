'use strict';
// Every method called on receivers that are not of its class (plain objects, primitives, the
// prototype, proxies, objects of the other classes) throws a JavaScript error; a subclass
// instance works. Runs in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const lib = require('./hostile/lib');

test('methods refuse foreign receivers', async () => {
  lib.assertClean(assert, await lib.runChild(['receivers']));
});
