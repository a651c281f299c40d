'use strict';
// The add-on loads and works in several worker threads at once, beside the main thread, each
// with engines of its own, gives every thread the same results, and unloads cleanly when the
// workers end or are terminated in the middle of their work.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { workload } = require('./workers/workload');

const script = path.join(__dirname, 'workers', 'workload.js');

function runWorker(tag, rounds = 3) {
  return new Promise((resolve, reject) => {
    const w = new Worker(script, { workerData: { workload: true, tag, rounds } });
    let result = null;
    w.once('message', (m) => { result = m; });
    w.once('error', reject);
    w.once('exit', (code) => (code === 0 && result ? resolve(result) : reject(new Error(`worker ${tag} exited with ${code}`))));
  });
}

test('several worker threads and the main thread work at once and agree', async () => {
  const mainRun = workload(3, 'main');
  const results = await Promise.all([0, 1, 2, 3].map((i) => runWorker(`w${i}`)));
  const mine = await mainRun;
  assert.deepEqual(mine.keys, ['AoaRssiCombiner', 'Algorithm', 'CalcFuncs']);
  assert.ok(mine.digest.length > 0);
  for (const r of results) {
    assert.deepEqual(r.keys, mine.keys);
    assert.deepEqual(r.digest, mine.digest, `worker ${r.tag} differs from the main thread`);
  }
});

test('workers load and unload repeatedly; the main thread keeps working', async () => {
  for (let round = 0; round < 3; ++round) {
    const results = await Promise.all([0, 1].map((i) => runWorker(`r${round}-${i}`, 1)));
    assert.equal(results.length, 2);
    assert.ok((await workload(1)).digest.length > 0);
  }
});

test('workers terminated in the middle of their work leave the process sound', async () => {
  for (let k = 0; k < 4; ++k) {
    const w = new Worker(script, { workerData: { workload: true, tag: `t${k}`, rounds: 1000 } });
    await new Promise((resolve) => setTimeout(resolve, 20 + 15 * k));
    const code = await w.terminate();
    assert.equal(typeof code, 'number');
  }
  const again = await runWorker('after', 1);
  assert.deepEqual(again.digest, (await workload(1)).digest);
});

test('a worker terminated while its calls throw does not abort the process', async () => {
  // Terminating a worker while a method raised an error (or while the module loads) left
  // node-addon-api unable to throw into the dying environment; the C++ exception it raised
  // instead left the callback and aborted the whole process.
  const code = `
    const addon = require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});
    const a = new addon.Algorithm([], 1);
    require('node:worker_threads').parentPort.postMessage('go');
    for (;;) {
      try { a.setParams('bad'); } catch (e) {}
      try { new addon.Algorithm([5], 1); } catch (e) {}
      try { a.addZone('z', 'm', [[0, 0, 'x']]); } catch (e) {}
    }`;
  for (let k = 0; k < 30; ++k) {
    const w = new Worker(code, { eval: true });
    await new Promise((resolve) => w.once('message', resolve));
    await new Promise((resolve) => setTimeout(resolve, 2 + (k % 7)));
    await w.terminate();
  }
  // Workers terminated while they load the module.
  for (let k = 0; k < 10; ++k) {
    const w = new Worker(`require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});`, { eval: true });
    await new Promise((resolve) => setTimeout(resolve, k));
    await w.terminate();
  }
  assert.ok(new (require('../..').Algorithm)([], 1));
});
