'use strict';
// The lease bucket read as untrusted: values that do not parse, heartbeats of workers that take
// no partitions, leases naming workers that are gone, checkpoints that are no checkpoints.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');

const { leaseHolder, isHeartbeat, checkpointOf, PeerWatch } = require('../../cluster/leases');
const { assignPartitions } = require('../../cluster/names');

const entry = (text, revision = 7, operation = 'PUT') => ({ revision, operation, json: () => JSON.parse(text) });

test('lease, heartbeat and checkpoint values that do not parse are none', () => {
  const cases = [
    // [value, lease holder, heartbeat of "w1", checkpoint]
    ['{"worker":"w1","since":5}', 'w1', false, null],
    ['{"id":"w1"}', null, true, null],
    ['{"seq":10,"t":1.5,"replaySeq":3,"worker":"w1"}', null, false, { seq: 10, t: 1.5, replaySeq: 3 }],
    ['{"seq":4,"t":null,"replaySeq":1}', null, false, { seq: 4, t: null, replaySeq: 1 }],
    ['not json', null, false, null],
    ['null', null, false, null],
    ['["w1"]', null, false, null],
    ['"w1"', null, false, null],
    ['{"worker":"w.1","since":5}', null, false, null],
    ['{"worker":"w1"}', null, false, null],
    ['{"worker":7,"since":5}', null, false, null],
    ['{"id":"w2"}', null, false, null],
    ['{"seq":-1,"t":0,"replaySeq":1}', null, false, null],
    ['{"seq":1.5,"t":0,"replaySeq":1}', null, false, null],
    ['{"seq":"9","t":0,"replaySeq":1}', null, false, null],
    ['{"seq":9,"t":"soon","replaySeq":1}', null, false, null],
    ['{"seq":9,"t":0}', null, false, null],
  ];
  for (const [text, holder, heartbeat, checkpoint] of cases) {
    assert.equal(leaseHolder(entry(text)), holder, text);
    assert.equal(isHeartbeat(entry(text), 'w1'), heartbeat, text);
    assert.deepEqual(checkpointOf(entry(text)), checkpoint, text);
  }
});

describe('workers left out of the assignment', () => {
  const P = 8;
  const setup = () => {
    const clock = { now: 0 };
    const logs = [];
    const watch = new PeerWatch({ graceMs: 30000, partitions: P, now: () => clock.now, log: (t) => logs.push(t) });
    return { clock, logs, watch };
  };

  test('a listed worker that holds none of its partitions past its grace is left out, and counted again once it holds one', async () => {
    const { clock, logs, watch } = setup();
    const listed = ['w1', 'w2', 'fake'];
    const owners = assignPartitions(P, listed);
    const held = new Map(owners.map((w, p) => [p, w === 'fake' ? null : w]));
    const holderOf = (p) => held.get(p);
    assert.deepEqual((await watch.counted('w1', listed, holderOf)).sort(), ['fake', 'w1', 'w2']);
    clock.now = 29999;
    assert.deepEqual((await watch.counted('w1', listed, holderOf)).sort(), ['fake', 'w1', 'w2']);
    clock.now = 30000;
    assert.deepEqual((await watch.counted('w1', listed, holderOf)).sort(), ['w1', 'w2']);
    assert.equal(logs.length, 1);
    assert.match(logs[0], /^worker fake has held none of its partitions in 30 s since it was listed: left out of the assignment$/);
    // Left out, the others share every partition among them.
    const shared = assignPartitions(P, await watch.counted('w1', listed, holderOf));
    assert.ok(shared.every((w) => w === 'w1' || w === 'w2'));
    assert.equal(logs.length, 1, 'logged once');
    // It takes one of the partitions it was given: counted from then on, whatever it holds.
    held.set(owners.indexOf('fake'), 'fake');
    assert.deepEqual((await watch.counted('w1', listed, holderOf)).sort(), ['fake', 'w1', 'w2']);
    held.set(owners.indexOf('fake'), null);
    clock.now = 90000;
    assert.deepEqual((await watch.counted('w1', listed, holderOf)).sort(), ['fake', 'w1', 'w2']);
    assert.match(logs[1], /^worker fake holds a partition now: counted again$/);
  });

  test('a worker is not left out while the leases cannot be read, nor one that comes back listed anew', async () => {
    const { clock, watch } = setup();
    const listed = ['w1', 'fake'];
    clock.now = 0;
    await watch.counted('w1', listed, () => null);
    clock.now = 40000;
    assert.deepEqual(await watch.counted('w1', listed, () => { throw new Error('timeout'); }), ['w1', 'fake']);
    assert.deepEqual(await watch.counted('w1', listed, () => null), ['w1']);
    await watch.counted('w1', ['w1'], () => null); // its heartbeat went
    assert.deepEqual(await watch.counted('w1', listed, () => null), ['w1', 'fake']);
  });
});

describe('a worker reading the lease bucket', () => {
  const { Worker } = require('../../cluster/worker');
  const { fleetSite } = require('../../tools/sim/lib/fleet');
  const site = fleetSite({ tags: 1, duration: 1 });

  // A worker on a fake bucket holding `values` (key → JSON text), listing the heartbeats there.
  function workerOn(values) {
    const worker = new Worker({ site, siteId: 'site', servers: [], partitions: 4, replicas: 1, id: 'w1', http: null, leaseMs: 3000 });
    const logs = [];
    worker.log = (t) => logs.push(t);
    const updates = [];
    worker.leases = {
      get: async (key) => (values.has(key) ? entry(values.get(key), 3) : null),
      update: async (key, value, revision) => { updates.push([key, JSON.parse(value).worker, revision]); return revision + 1; },
    };
    worker.controlJsm = { streams: { info: async () => ({ state: { subjects: Object.fromEntries([...values.keys()]
      .filter((k) => k.startsWith('worker.')).map((k) => [`$KV.${worker.n.leases}.${k}`, 1])) } }) } };
    return { worker, logs, updates };
  }

  test('heartbeats that do not parse as their worker\'s are taken as absent, with a log line', async () => {
    const { worker, logs } = workerOn(new Map([['worker.w1', '{"id":"w1"}'], ['worker.w2', '{"id":"w2"}'],
      ['worker.bad', 'garbage'], ['worker.other', '{"id":"w2"}']]));
    assert.deepEqual((await worker.liveWorkers()).sort(), ['w1', 'w2']);
    assert.deepEqual(logs, ['heartbeats that do not parse, taken as absent: worker.bad, worker.other']);
    await worker.liveWorkers();
    assert.equal(logs.length, 1, 'logged once while it lasts');
  });

  test('a lease that does not parse, or names a worker not live for a lease, is taken as absent; a live worker\'s is not', async () => {
    const values = new Map([['worker.w1', '{"id":"w1"}'], ['worker.w2', '{"id":"w2","partitions":[0]}'],
      ['lease.0', '{"worker":"w2","since":1}'], ['lease.1', 'garbage'], ['lease.2', '{"worker":"evil","since":1}'],
      ['lease.3', '{"worker":"w1","since":1}']]);
    const { worker } = workerOn(values);
    await worker.liveWorkers();
    const states = async () => Promise.all([0, 1, 2, 3].map((p) => worker.leaseState(p)));
    assert.deepEqual(await states(), [null, { revision: 3, stale: 'its value does not parse' }, null, { revision: 3 }]);
    // A lease later, "evil" was never listed; w2 still is.
    worker.listingSince -= 3000;
    for (const id of worker.lastListed.keys()) worker.lastListed.set(id, Date.now());
    assert.deepEqual((await states())[2], { revision: 3, stale: 'worker evil has had no heartbeat for a lease' });
    assert.equal((await states())[0], null);
  });

  test('a lease in the name of a live worker that has not listed the partition in its heartbeats for a lease is taken as absent', async () => {
    const values = new Map([['worker.w1', '{"id":"w1"}'], ['worker.w2', '{"id":"w2","partitions":[1]}'], ['worker.w3', '{"id":"w3"}'],
      ['lease.0', '{"worker":"w2","since":1}'], ['lease.1', '{"worker":"w2","since":1}'], ['lease.2', '{"worker":"w3","since":1}']]);
    const { worker } = workerOn(values);
    await worker.liveWorkers();
    // Listed by its holder (1); a heartbeat that lists nothing, as before heartbeats did (2).
    assert.deepEqual(await Promise.all([0, 1, 2].map((p) => worker.leaseState(p))), [null, null, null]);
    const checked = worker.unclaimed.get(0);
    worker.unclaimed.set(0, { since: checked.since - 3000, last: checked.last });
    assert.deepEqual(await worker.leaseState(0), { revision: 3, stale: 'worker w2 does not list it as its own' });
    // Checks more than a lease apart start over; a heartbeat that lists it clears it.
    worker.unclaimed.set(0, { since: checked.since - 9000, last: checked.last - 3000 });
    assert.equal(await worker.leaseState(0), null);
    values.set('worker.w2', '{"id":"w2","partitions":[0,1]}');
    await worker.liveWorkers();
    assert.equal(await worker.leaseState(0), null);
    assert.equal(worker.unclaimed.has(0), false);
  });

  test('a heartbeat lists the partitions a worker holds, acquires or hands over', () => {
    const { worker } = workerOn(new Map());
    worker.runs.set(5, {});
    worker.runs.set(2, {});
    worker.busy.add(7);
    worker.busy.add(2);
    assert.deepEqual(JSON.parse(worker.heartbeat()), { id: 'w1', partitions: [2, 5, 7] });
  });

  test('a checkpoint that does not parse counts as none and keeps its revision', () => {
    const { worker, logs } = workerOn(new Map());
    assert.deepEqual(worker.checkpointOf(5, entry('{"seq":"x"}', 12)), { seq: 0, t: null, replaySeq: 1, revision: 12 });
    assert.deepEqual(logs, ['partition 5: checkpoint does not parse: taken as absent']);
    assert.deepEqual(worker.checkpointOf(5, entry('{"seq":3,"t":2,"replaySeq":1,"worker":"w2"}', 12)), { seq: 3, t: 2, replaySeq: 1, revision: 12 });
    assert.equal(worker.checkpointOf(5, entry('{}', 12, 'DEL')), null);
  });
});
