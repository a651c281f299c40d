'use strict';
// Tests that need something this machine may lack: a real server, a browser, the cross
// compiler, the simulator add-on. `needs(reason)` gives node:test's functions when `reason` is
// empty; otherwise every test declared through them is reported as skipped with the reason and
// their hooks never run (node's runner counts a suite skipped as a whole as no test at all, so
// a missing server would leave no trace in the summary). With DFE_REQUIRE_ALL=1 (set by CI)
// each of those tests fails with the reason instead: CI never passes without them.
//
//   const { describe, test, before, after } = needs(requireNatsServer().skip);

const nodeTest = require('node:test');

const requireAll = () => process.env.DFE_REQUIRE_ALL === '1';

// (name, options, fn) with options and fn optional, as node:test takes them.
function split(args) {
  const [name, ...rest] = args;
  const options = rest.length && typeof rest[0] === 'object' && rest[0] !== null ? rest.shift() : {};
  return { name, options, fn: rest[0] };
}

function needs(reason) {
  if (!reason) return nodeTest;
  const stand = (...args) => {
    const { name, options } = split(args);
    if (!requireAll()) return nodeTest.test(name, { ...options, skip: reason }, () => {});
    return nodeTest.test(name, { ...options, skip: false }, () => {
      throw new Error(`${reason} (DFE_REQUIRE_ALL=1: nothing may be skipped)`);
    });
  };
  const suite = (...args) => {
    const { name, options, fn } = split(args);
    return nodeTest.describe(name, { ...options, skip: false }, fn);
  };
  const none = () => {};
  return {
    test: stand, it: stand, describe: suite, suite,
    before: none, after: none, beforeEach: none, afterEach: none,
  };
}

module.exports = { needs, requireAll };
