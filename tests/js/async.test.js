'use strict';
// calcAoaAsync: rejections instead of throws, equality with calcAoa, overlapping calls on one
// engine, inputs that change or disappear while the work runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { Algorithm } = require('../..');
const { bufferRefusal, circularReport, gateway } = require('./report');

const engine = new Algorithm([gateway()], 1.2);

// The synchronous outcome of one report: the result, or the refusal's message.
function syncOutcome(e, report) {
  try {
    return { value: e.calcAoa(report) };
  } catch (err) {
    return { message: err.message };
  }
}

async function asyncOutcome(e, report) {
  try {
    return { value: await e.calcAoaAsync(report) };
  } catch (err) {
    assert.ok(err instanceof Error);
    return { message: err.message };
  }
}

test('argument errors reject with an Error and throw nothing', async () => {
  const cases = [
    [[], 'Wrong number of arguments'],
    [[42], bufferRefusal],
    [[new ArrayBuffer(0)], 'You need to pass a valid buffer'],
    [[new ArrayBuffer(1000)], 'The report is too short: 1000 bytes, at least 1024 needed'],
  ];
  for (const [args, message] of cases) {
    let promise;
    assert.doesNotThrow(() => { promise = engine.calcAoaAsync(...args); });
    assert.ok(promise instanceof Promise);
    await assert.rejects(promise, (e) => e.constructor === Error && e.message === message);
  }
});

test('a valid report resolves to what calcAoa returns', async () => {
  const report = circularReport({ azimuth: 33, elevation: 44 });
  const r = await engine.calcAoaAsync(report, 'ignored');
  assert.deepEqual(Object.keys(r), ['theta', 'phi', 'rssi', 'weight']);
  assert.deepEqual(r, engine.calcAoa(report));
});

test('estimator refusals reject with the estimator message', async () => {
  await assert.rejects(engine.calcAoaAsync(circularReport({ amplitude: 40 })),
                       (e) => e.constructor === Error && e.message === 'packet discard');
  await assert.rejects(engine.calcAoaAsync(new ArrayBuffer(1024)), { message: 'zero rssi!' });
  await assert.rejects(engine.calcAoaAsync(circularReport({ step: 10 })), { message: 'freq error' });
});

test('other installations resolve to zeros', async () => {
  const mixed = new Algorithm([gateway(''), gateway('RV-TERN-X', 'b')], 1.2);
  assert.deepEqual(await mixed.calcAoaAsync(circularReport()), { theta: 0, phi: 0, rssi: 0, weight: 0 });
});

test('hundreds of overlapping calls on one engine each get their own result', async () => {
  const reports = [];
  for (let i = 0; i < 24; ++i) {
    reports.push(circularReport({ azimuth: (i * 47) % 360, elevation: 5 + (i * 7) % 60,
                                  amplitude: i % 6 === 5 ? 40 : 1000 + 50 * i,
                                  step: i % 8 === 7 ? 12 : 22.5 }));
  }
  const expected = reports.map((r) => syncOutcome(engine, r));
  assert.ok(expected.some((o) => o.message) && expected.some((o) => o.value));
  const calls = [];
  for (let i = 0; i < 600; ++i) calls.push(asyncOutcome(engine, reports[i % reports.length]));
  // Synchronous estimations and setters on the same engine while the work runs.
  for (let i = 0; i < 50; ++i) {
    assert.deepEqual(syncOutcome(engine, reports[i % reports.length]), expected[i % reports.length]);
    engine.setParams('3 0.2');
    engine.setSmoothLevel(1 + (i % 10));
  }
  const outcomes = await Promise.all(calls);
  outcomes.forEach((o, i) => assert.deepEqual(o, expected[i % reports.length], `call ${i}`));
});

test('thousands of calls on several engines, bursts beyond the queue and awaited callers mixed, each settle with their own outcome', async () => {
  // Enough calls to fill the queue's ring and wait behind it, to span several workers' shares
  // of a pool thread and several settlements per wake-up of the main thread.
  const engines = [engine, new Algorithm([gateway()], 1.2, { log: () => {} }),
                   new Algorithm([gateway(''), gateway('RV-TERN-X', 'b')], 1.2)];
  const reports = [new ArrayBuffer(1024)];
  for (let i = 0; i < 23; ++i) {
    reports.push(circularReport({ azimuth: (i * 53) % 360, elevation: 3 + (i * 11) % 70,
                                  amplitude: i % 5 === 4 ? 40 : 900 + 70 * i,
                                  step: i % 7 === 6 ? 12 : 22.5 }));
  }
  const expected = engines.map((e) => reports.map((r) => syncOutcome(e, r)));
  const pick = (i) => [i % engines.length, (i * 7) % reports.length];
  const check = async (i) => {
    const [e, r] = pick(i);
    return { i, same: JSON.stringify(await asyncOutcome(engines[e], reports[r])) ===
                      JSON.stringify(expected[e][r]) };
  };
  const burst = Array.from({ length: 3000 }, (_, i) => check(i));
  const lanes = Array.from({ length: 32 }, async (_, lane) => {
    const outcomes = [];
    for (let k = 0; k < 40; ++k) outcomes.push(await check(3000 + 40 * lane + k));
    return outcomes;
  });
  const outcomes = [...await Promise.all(burst), ...(await Promise.all(lanes)).flat()];
  assert.equal(outcomes.length, 3000 + 32 * 40);
  assert.deepEqual(outcomes.filter((o) => !o.same).map((o) => o.i), []);
});

test('queued calls of different engines each use their own engine', async () => {
  const zeros = new Algorithm([gateway(''), gateway('RV-TERN-X', 'b')], 1.2);
  const report = circularReport({ azimuth: 120, elevation: 35 });
  const want = [engine.calcAoa(report), zeros.calcAoa(report)];
  const calls = Array.from({ length: 300 }, (_, i) => (i % 2 ? zeros : engine).calcAoaAsync(report));
  (await Promise.all(calls)).forEach((r, i) => assert.deepEqual(r, want[i % 2], `call ${i}`));
});

test('the report is copied: changing the buffer after the call does not change the result', async () => {
  const report = circularReport({ azimuth: 200, elevation: 20 });
  const want = engine.calcAoa(report);
  const pending = engine.calcAoaAsync(report);
  new Uint8Array(report).fill(0);
  assert.deepEqual(await pending, want);
  // A transferred (detached) buffer likewise.
  const moved = circularReport({ azimuth: 200, elevation: 20 });
  const pendingMoved = engine.calcAoaAsync(moved);
  structuredClone(moved, { transfer: [moved] });
  assert.equal(moved.byteLength, 0);
  assert.deepEqual(await pendingMoved, want);
});

test('the engine outlives its JavaScript object while work is pending', () => {
  const script = `
    const { Algorithm } = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
    const { circularReport, gateway } = require(${JSON.stringify(path.join(__dirname, 'report'))});
    const report = circularReport({ azimuth: 10, elevation: 40 });
    const want = new Algorithm([gateway()], 1.2).calcAoa(report);
    let pending = [];
    for (let i = 0; i < 200; ++i) pending.push(new Algorithm([gateway()], 1.2).calcAoaAsync(report));
    for (let i = 0; i < 20; ++i) global.gc();
    Promise.all(pending).then((all) => {
      for (let i = 0; i < 5; ++i) global.gc();
      const ok = all.every((r) => JSON.stringify(r) === JSON.stringify(want));
      process.stdout.write(ok ? 'ok' : 'mismatch');
    });`;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'ok');
});

test('engines in several worker threads at once', async () => {
  const { Worker } = require('node:worker_threads');
  const code = `
    const { parentPort } = require('node:worker_threads');
    const { Algorithm } = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
    const { circularReport, gateway } = require(${JSON.stringify(path.join(__dirname, 'report'))});
    const e = new Algorithm([gateway()], 1.2);
    const report = circularReport({ azimuth: 300, elevation: 25 });
    Promise.all(Array.from({ length: 50 }, () => e.calcAoaAsync(report)))
      .then((all) => parentPort.postMessage({ sync: e.calcAoa(report), all }));`;
  const results = await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true });
    w.once('message', resolve);
    w.once('error', reject);
  })));
  const want = engine.calcAoa(circularReport({ azimuth: 300, elevation: 25 }));
  for (const { sync, all } of results) {
    assert.deepEqual(sync, want);
    for (const r of all) assert.deepEqual(r, want);
  }
});
