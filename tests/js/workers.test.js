'use strict';
// The add-on loads and works in several worker threads at once, beside the main thread.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.resolve(__dirname, '..', '..');

function runWorker(i) {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.root);
    const a = new addon.Algorithm([{ mac: 'g' + workerData.i, mapId: 'm', x: 0, y: 0, z: 3,
      elevation: 0, azimuth: 0, rotation: 0, type: 'aoa', modelName: '' }], 1);
    a.setParams('4 0.5');
    let err = null;
    try { a.setParams('bad'); } catch (e) { err = e.constructor.name + ':' + e.message; }
    parentPort.postMessage({ keys: Object.keys(addon), err });
  `;
  return new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true, workerData: { root, i } });
    w.once('message', resolve);
    w.once('error', reject);
  });
}

test('module works in several worker threads and the main thread', async () => {
  const main = require('../..');
  const results = await Promise.all([0, 1, 2, 3].map(runWorker));
  for (const r of results) {
    assert.deepEqual(r.keys, ['AoaRssiCombiner', 'Algorithm', 'CalcFuncs']);
    assert.equal(r.err, 'TypeError:stoi');
  }
  assert.ok(new main.Algorithm([], 1));
  // A second round after the first workers have ended.
  const again = await Promise.all([4, 5].map(runWorker));
  assert.equal(again.length, 2);
});
