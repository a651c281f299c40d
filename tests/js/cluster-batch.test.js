'use strict';
// Batches of reports on the reports stream: what a bridge writes, what a worker reads back from
// whatever the stream holds, and when a bridge sends a batch.

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { encodeBatch, decodeBatch, batchHeaders, ReportBatcher, NewestReports } = require('../../cluster/batch');
const { decodeReports } = require('../../cluster/partition');
const frame = require('../../server/frame');

const T0 = 1735718400000.25;
const datagram = (tag, fill = 1, more = {}) => frame.encode({ tag, report: Buffer.alloc(1024, fill), ...more });
const message = (payload) => ({ headers: batchHeaders(), data: new Uint8Array(payload) });

test('a batch holds its reports in order, each with its gateway, event time and frame as sent', () => {
  const entries = [
    { gateway: 'g1', t: T0, bytes: datagram('tag-a', 1, { motion: [1, -2, 3] }) },
    { gateway: 'gateway é/2', t: T0 + 1 / 1024, bytes: datagram('tag-b', 2, { time: T0 - 5 }) },
    { gateway: 'g1', t: T0 + 7, bytes: Buffer.from('not a frame') },
  ];
  const decoded = decodeBatch(encodeBatch(entries));
  assert.equal(decoded.broken, false);
  assert.deepEqual(decoded.entries.map((e) => [e.gateway, e.t, Buffer.from(e.bytes)]), entries.map((e) => [e.gateway, e.t, e.bytes]));
  // The worker's reading: frames decoded, a bad one refused alone, the others kept.
  const reports = decodeReports(message(encodeBatch(entries)));
  assert.deepEqual(reports.map((r) => r.error ?? [r.gateway, r.t, r.tag, r.motion ?? null]), [
    ['g1', T0, 'tag-a', [1, -2, 3]], ['gateway é/2', T0 + 1 / 1024, 'tag-b', null], 'short']);
  assert.equal(reports[0].report.byteLength, 1024);
  assert.throws(() => encodeBatch([{ gateway: '', t: T0, bytes: datagram('x') }]), /gateway/);
  assert.throws(() => encodeBatch([{ gateway: 'g', t: NaN, bytes: datagram('x') }]), /event time/);
});

test('a damaged batch yields the reports before the damage and one malformed rest', () => {
  const good = encodeBatch([{ gateway: 'g1', t: T0, bytes: datagram('tag-a') }]);
  const second = encodeBatch([{ gateway: 'g22', t: T0 + 1, bytes: datagram('tag-b') }]);
  const at = (buf, offset, write) => {
    const copy = Buffer.from(buf);
    write(copy, offset);
    return copy;
  };
  const gatewayStart = good.length; // where the second entry begins
  const cases = [
    ['empty', Buffer.alloc(0), 0],
    ['one byte of a length', Buffer.concat([good, Buffer.from([3])]), 1],
    ['a gateway of length 0', Buffer.concat([good, at(second, 0, (b) => b.writeUInt16LE(0, 0))]), 1],
    ['a gateway longer than the rest', Buffer.concat([good, at(second, 0, (b) => b.writeUInt16LE(60000, 0))]), 1],
    ['a gateway that is not UTF-8', Buffer.concat([good, at(second, 2, (b) => { b[2] = 0xff; })]), 1],
    ['a time that is not finite', Buffer.concat([good, at(second, 5, (b) => b.writeDoubleLE(Infinity, 5))]), 1],
    ['a time that is no number', Buffer.concat([good, at(second, 5, (b) => b.writeDoubleLE(NaN, 5))]), 1],
    ['a frame longer than the rest', Buffer.concat([good, at(second, 13, (b) => b.writeUInt16LE(0xffff, 13))]), 1],
    ['cut inside the frame', Buffer.concat([good, second]).subarray(0, gatewayStart + second.length - 1), 1],
  ];
  for (const [what, payload, kept] of cases) {
    const { entries, broken } = decodeBatch(payload);
    assert.equal(broken, true, what);
    assert.equal(entries.length, kept, what);
    const reports = decodeReports(message(payload));
    assert.deepEqual(reports.map((r) => r.error ?? r.tag), [...(kept ? ['tag-a'] : []), 'batch'], what);
  }
});

test('a bridge sends a partition\'s batch when it is full, too large or has waited, never mixing partitions', () => {
  const timers = new Map();
  let next = 0;
  const fake = { set: (fn, ms) => { timers.set(++next, { fn, ms }); return next; }, clear: (id) => timers.delete(id) };
  const sent = [];
  const b = new ReportBatcher({ max: 3, lingerMs: 5, maxBytes: 3000, timers: fake, send: (p, entries) => sent.push([p, entries.map((e) => e.n)]) });
  const entry = (n, size = 10) => ({ n, bytes: Buffer.alloc(size) });
  b.add(1, entry(1));
  b.add(2, entry(2));
  b.add(1, entry(3));
  b.add(1, entry(4));                          // full: partition 1 goes, partition 2 waits
  assert.deepEqual(sent, [[1, [1, 3, 4]]]);
  assert.equal(b.size, 1);
  assert.deepEqual([...timers.values()].map((x) => x.ms), [5]); // partition 1's timer was cleared
  [...timers.values()][0].fn();                // partition 2 waited long enough
  assert.deepEqual(sent[1], [2, [2]]);
  b.add(3, entry(5, 1500));
  b.add(3, entry(6, 1500));                    // over maxBytes with 2 reports
  assert.deepEqual(sent[2], [3, [5, 6]]);
  b.add(4, entry(7));
  b.add(5, entry(8));
  b.flushAll();
  assert.deepEqual(sent.slice(3), [[4, [7]], [5, [8]]]);
  assert.equal(b.size, 0);
  assert.equal(timers.size, 0);
});

test('a report the stream holds twice is told from a later or an earlier one', () => {
  const newest = new NewestReports(2);
  const steps = [
    [['g1', 'a', 10], false], [['g1', 'a', 10], true], [['g2', 'a', 10], false], // same time, another gateway
    [['g1', 'a', 9], false], [['g1', 'a', 10], true],                              // older: for the engine to refuse
    [['g1', 'a', 11], false], [['g1', 'a', 10], false], [['g1', 'a', 11], true],
    [['g1', 'b', 5], false],                                                       // a third pair: g1/a, the first seen, is dropped
    [['g1', 'a', 11], false], [['g1', 'b', 5], true],
  ];
  steps.forEach(([args, repeated], i) => assert.equal(newest.repeated(...args), repeated, `step ${i}: ${args}`));
});

// One partition's run with a stand-in worker: estimations finish when the test says, the
// tracker gives one position per report, publishes wait for the test's acknowledgement.
function partitionRun({ batchPositions, checkpoint = null }) {
  const { PartitionRun, ReadBudget } = require('../../cluster/partition');
  const { engineClock } = require('../../cluster/pipeline');
  const { fleetSite } = require('../../tools/sim/lib/fleet');
  const { names, streamLayout } = require('../../cluster/names');
  const counter = () => ({ n: 0, inc(k = 1) { this.n += k; } });
  const n = names('site');
  const estimations = [];
  const published = [];
  const worker = {
    n, layout: streamLayout(n, 4, 1), site: fleetSite({ tags: 2, duration: 1 }), clock: engineClock('auto'),
    o: { batchPositions, replayMs: Infinity, partitions: 1, maxLeadMs: Infinity }, budget: new ReadBudget(4096), id: 'w', keyOf: (tag) => tag,
    counts: Object.fromEntries(['located', 'replayed', 'refused', 'malformed', 'repeated', 'wrongPartition', 'failed'].map((k) => [k, counter()])),
    metrics: { published: counter(), latency: { observe() {} }, catchUp: { observe() {} } },
    estimator: { estimate: () => new Promise((resolve) => estimations.push(() => resolve({ theta: 0, phi: 0, rssi: 0, weight: 1 }))) },
    publisher: { publish: (subject, data, id, owner, done) => published.push({ id, positions: JSON.parse(data), done }) },
    log() {}, debug() {},
  };
  const run = new PartitionRun(worker, 0, { revision: 1 }, checkpoint);
  run.tracker = { locate: (d) => [{ tag: d.tag, t: d.t, gateway: d.gateway, source: 'engine' }] };
  run.deliveries = 0; // as a reader just opened
  let delivery = 0;
  const deliver = (seq, m) => run.accept({ ...m, seq, info: { deliverySequence: ++delivery, pending: 1, timestampNanos: 0 } });
  return { run, worker, estimations, published, deliver };
}

test('a worker moves its checkpoint over whole messages only, and publishes a batch\'s positions as one message', async () => {
  const { reportHeaders } = require('../../cluster/streams');
  const batch = message(encodeBatch(['a', 'b', 'c'].map((tag, i) => ({ gateway: 'g1', t: T0 + i, bytes: datagram(tag) }))));
  const single = { headers: reportHeaders('g1', T0 + 10), data: new Uint8Array(datagram('d')) };
  for (const batchPositions of [true, false]) {
    const what = batchPositions ? 'batched' : 'one each';
    const { run, estimations, published, deliver } = partitionRun({ batchPositions });
    deliver(5, batch);
    deliver(6, single);
    // Located in stream order whatever order the estimations finish in.
    for (const k of [2, 0, 1]) estimations[k]();
    await new Promise(setImmediate);
    const tags = published.flatMap((p) => (Array.isArray(p.positions) ? p.positions : [p.positions]).map((x) => x.tag));
    assert.deepEqual(tags, ['a', 'b', 'c'], what);
    if (batchPositions) assert.deepEqual(published.map((p) => p.id), ['0|5'], what);
    // Acknowledging all but the message's last position leaves the checkpoint where it was.
    for (const p of published.slice(0, -1)) p.done();
    assert.equal(run.done.seq, 0, what);
    published[published.length - 1].done();
    assert.deepEqual(run.done, { seq: 5, t: T0 + 2 }, what);
    estimations[3]();
    await new Promise(setImmediate);
    published[published.length - 1].done();
    assert.deepEqual(run.done, { seq: 6, t: T0 + 10 }, what);
  }
});

test('after a takeover a batch up to the checkpoint is replayed in silence, the next one published', async () => {
  const { run, estimations, published, deliver } = partitionRun({ batchPositions: true, checkpoint: { seq: 5, t: T0 + 1, replaySeq: 5 } });
  const batch = (tags, t) => message(encodeBatch(tags.map((tag, i) => ({ gateway: 'g1', t: t + i, bytes: datagram(tag) }))));
  deliver(5, batch(['a', 'b'], T0));
  deliver(6, batch(['a', 'b'], T0 + 5));
  // The repeat of a report the stream holds twice (another bridge's batch) is passed over.
  deliver(7, batch(['a', 'c'], T0 + 5));
  for (const e of estimations) e();
  await new Promise(setImmediate);
  assert.deepEqual(published.map((p) => [p.id, p.positions.map((x) => x.tag)]), [['0|6', ['a', 'b']], ['0|7', ['c']]]);
  assert.equal(estimations.length, 5);
  assert.equal(run.w.counts.repeated.n, 1);
  assert.equal(run.w.counts.replayed.n, 2);
});
