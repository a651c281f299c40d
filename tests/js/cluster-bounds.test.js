'use strict';
// What a worker holds while the cluster does not answer: the positions publisher (on a fake
// connection and clock) and the budget of reports read across partitions.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');

const { PositionPublisher } = require('../../cluster/publisher');
const { ReadBudget } = require('../../cluster/partition');

// A connection that records what is published and lets the test answer it.
function fakeConnection() {
  const nc = {
    sent: [],
    subscribe(subject, { callback }) {
      nc.inbox = subject.slice(0, -2);
      nc.deliver = callback;
      return { unsubscribe() {} };
    },
    publish(subject, data, { reply, headers }) {
      nc.sent.push({ subject, data, reply, id: headers.get('Nats-Msg-Id') });
    },
    answer(sent, body, hasError = false) {
      nc.deliver(null, { subject: sent.reply, headers: { hasError }, data: Buffer.from(body) });
    },
  };
  return nc;
}

function setup(options = {}) {
  const nc = fakeConnection();
  const clock = { now: 0, up: true };
  const pub = new PositionPublisher(nc, {
    timeoutMs: 1000, maxInFlight: 8, minBackoffMs: 100, maxBackoffMs: 400,
    now: () => clock.now, connected: () => clock.up, ...options,
    timers: { set: () => null, clear() {}, soon: (fn) => { fn(); return null; } },
  });
  // Moves the clock on in steps, running the publisher's checks as its timer would.
  const run = (ms, each = () => {}) => {
    for (let end = clock.now + ms; clock.now < end;) {
      clock.now += 50;
      pub.check();
      each();
    }
  };
  return { nc, clock, pub, run };
}

const ACK = JSON.stringify({ stream: 'P', seq: 1 });

describe('positions publisher', () => {
  test('while the stream does not answer: at most maxInFlight on the wire, each sent again after a timeout, nothing sent while disconnected; all stored once it answers', () => {
    const { nc, clock, pub, run } = setup();
    const owner = { active: true };
    const done = new Map();
    for (let i = 0; i < 100; i++) pub.publish('pos.1', `p${i}`, `id-${i}`, owner, () => done.set(i, (done.get(i) || 0) + 1));
    assert.equal(nc.sent.length, 8);
    assert.equal(pub.size, 100);
    let most = 0;
    run(20000, () => { most = Math.max(most, pub.inFlight.size); });
    assert.equal(most, 8);
    // A place on the wire is used again only once its publish timed out.
    assert.ok(nc.sent.length <= 8 * (1 + 20000 / 1000), `${nc.sent.length} sent in 20 s`);
    assert.equal(pub.size, 100, 'nothing lost while unanswered');

    clock.up = false;
    const before = nc.sent.length;
    run(10000);
    assert.equal(nc.sent.length, before, 'sent while disconnected');
    assert.equal(pub.size, 100);

    clock.up = true;
    for (let guard = 0; done.size < 100 && guard < 1000; guard++) {
      run(500);
      for (const s of nc.sent.splice(0)) if (pub.inFlight.has(s.reply.split('.').pop())) nc.answer(s, ACK);
    }
    assert.equal(done.size, 100);
    assert.ok([...done.values()].every((n) => n === 1), 'a position reported stored twice');
    assert.equal(pub.size, 0);
  });

  test('a refused or late acknowledgement: sent again under the same message id, the stale answer ignored', () => {
    const { nc, pub, run } = setup();
    let stored = 0;
    pub.publish('pos.1', 'p', 'tag|1|g|engine', null, () => stored++);
    const cases = [
      ['no responders', '', true],
      ['an error', JSON.stringify({ error: { code: 503, description: 'no quorum' } }), false],
      ['not an acknowledgement', 'garbage', false],
    ];
    for (const [what, body, hasError] of cases) {
      const s = nc.sent.pop();
      nc.answer(s, body, hasError);
      assert.equal(stored, 0, what);
      run(1000);
      assert.equal(nc.sent.length, 1, `${what}: sent again after its backoff`);
      assert.equal(nc.sent[0].id, 'tag|1|g|engine');
    }
    const first = nc.sent.pop();
    run(1500); // times out: sent again under a new token
    const second = nc.sent.pop();
    assert.notEqual(second.reply, first.reply);
    nc.answer(first, ACK);
    assert.equal(stored, 0, 'an answer to a timed-out attempt counts');
    nc.answer(second, ACK);
    assert.equal(stored, 1);
  });

  test('positions of a partition that was lost are dropped, answered or not', () => {
    const { nc, pub, run } = setup();
    const lost = { active: true };
    let done = 0;
    for (let i = 0; i < 20; i++) pub.publish('pos.1', 'p', `id-${i}`, lost, () => done++);
    lost.active = false;
    run(3000);
    assert.equal(pub.size, 0);
    assert.equal(nc.sent.length, 8, 'only those on the wire before the loss were sent');
    assert.equal(done, 0);
  });
});

test('a worker paused past its lease publishes nothing of its partitions on waking, and drops them', async () => {
  // The partition's lease was last renewed (on the worker's own monotonic clock) longer ago
  // than the fence: its positions are held back right before sending, whatever is queued.
  const { performance } = require('node:perf_hooks');
  const { Worker } = require('../../cluster/worker');
  const { PartitionRun } = require('../../cluster/partition');
  const { fleetSite } = require('../../tools/sim/lib/fleet');
  const { streamLayout } = require('../../cluster/names');
  const worker = new Worker({ site: fleetSite({ tags: 1, duration: 1 }), siteId: 'site', servers: [], partitions: 2, replicas: 1, id: 'w', http: null, leaseMs: 10000 });
  worker.layout = streamLayout(worker.n, 2, 1);
  const { nc, pub, run } = setup();
  worker.publisher = pub;
  const fresh = new PartitionRun(worker, 0, { revision: 1 }, null);
  const paused = new PartitionRun(worker, 1, { revision: 1, renewedAt: performance.now() - 8500 }, null);
  for (const r of [fresh, paused]) worker.runs.set(r.p, r);
  for (const r of [fresh, paused]) {
    for (let i = 0; i < 3; i++) r.store('{}', `${r.p}|${i}`, 1, { acks: 0 });
  }
  run(100);
  assert.deepEqual(nc.sent.map((x) => x.id), ['0|0', '0|1', '0|2']);
  await new Promise(setImmediate);
  assert.deepEqual([...worker.runs.keys()], [0], 'the lapsed partition is dropped');
  assert.equal(paused.active, false);
  // Renewed 7.5 s ago of a 10 s lease: still inside the fence.
  fresh.lease.renewedAt = performance.now() - 7500;
  fresh.store('{}', '0|3', 1, { acks: 0 });
  run(100);
  assert.equal(nc.sent.length, 4);
});

test('the read budget: reading waits at the limit and goes on at half of it', async () => {
  const budget = new ReadBudget(4);
  for (let i = 0; i < 4; i++) budget.take();
  assert.ok(budget.full);
  let resumed = false;
  const waiting = budget.room().then(() => { resumed = true; });
  budget.give(1);
  await new Promise(setImmediate);
  assert.equal(resumed, false, 'resumed above half the limit');
  budget.give(2);
  await waiting;
  assert.equal(budget.full, false);
  const woken = budget.room();
  budget.wake(); // a partition stopping wakes its reader whatever the count
  await woken;
});

test('a connection whose server keeps refusing JetStream moves to another, once per spell, and not for other errors', () => {
  const { ServerHop } = require('../../cluster/options');
  const cases = [
    // [what, [ms, error message or null for an answered request], moves expected]
    ['a spell of refusals', [[0, 'jetstream is not enabled'], [800, '503'], [1600, 'no responders']], 1],
    ['answered in between', [[0, 'jetstream is not enabled'], [1000, null], [1600, 'jetstream is not enabled']], 0],
    ['timeouts are not refusals', [[0, 'timeout'], [2000, 'timeout'], [4000, 'timeout']], 0],
    ['a long spell: again after its wait', [[0, '503'], [1500, '503'], [2000, '503'], [3100, '503'], [3600, '503']], 2],
  ];
  for (const [what, events, moves] of cases) {
    let clock = 0;
    let reconnects = 0;
    const hop = new ServerHop({ reconnect: async () => { reconnects++; } }, { now: () => clock });
    for (const [at, message] of events) {
      clock = at;
      if (message === null) hop.ok();
      else hop.failed(new Error(message));
    }
    assert.equal(reconnects, moves, what);
  }
});
