'use strict';
// The bridge's input and publishing without a cluster: a stream that loses acknowledgements
// and refuses writes for a while must still get every partition's reports in the order they
// arrived, each once, and every report must be counted as what happened to it; the UDP input
// keeps reading while the main thread is blocked, and drops (and counts) the oldest when full.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const { spawn } = require('node:child_process');

const frame = require('../../server/frame');
const { Bridge } = require('../../cluster/bridge');
const { UdpReceiver } = require('../../cluster/udp-receiver');
const { udpDrops } = require('../../server/udpdrops');
const { fleetSite } = require('../../tools/sim/lib/fleet');
const { partitionOf } = require('../../cluster/names');
const { isBatch, decodeBatch } = require('../../cluster/batch');
const { waitUntil } = require('../support/nats-cluster');

const report = Buffer.alloc(1024, 3);
const T0 = 1735718400000;

// The event times of the reports of one message, single or batch.
function timesOf(payload, headers) {
  if (isBatch({ headers })) return decodeBatch(payload).entries.map((e) => e.t);
  return [Number(headers.get('Dfe-Time'))];
}

// A stream keeping messages by subject, dropping a repeated message id, whose behaviour for
// each publish call `fault(call number, attempt of this message)` chooses: 'ok', 'lost' (stored,
// but the acknowledgement never comes: the call times out), 'refused' (not stored: no leader).
function fakeStream(fault) {
  const bySubject = new Map();
  const ids = new Set();
  const attempts = new Map();
  let calls = 0;
  return {
    bySubject,
    js: {
      publish: async (subject, payload, o) => {
        attempts.set(o.msgID, (attempts.get(o.msgID) ?? 0) + 1);
        const f = fault(++calls, attempts.get(o.msgID));
        if (f === 'refused') throw new Error('503 no responders');
        if (!ids.has(o.msgID)) {
          ids.add(o.msgID);
          if (!bySubject.has(subject)) bySubject.set(subject, []);
          bySubject.get(subject).push({ id: o.msgID, times: timesOf(payload, o.headers) });
        }
        await new Promise((resolve) => setImmediate(resolve));
        if (f === 'lost') throw new Error('timeout');
      },
    },
    jsm: { streams: {
      find: async () => 'REPORTS',
      getMessage: async (stream, q) => {
        const list = bySubject.get(q.last_by_subj);
        return list ? { header: new Map([['Nats-Msg-Id', list[list.length - 1].id]]) } : null;
      },
    } },
  };
}

function bridgeOn(stream, options = {}) {
  const bridge = new Bridge({ site: fleetSite({ tags: 1, duration: 1 }), siteId: 'site', partitions: 8, maxClockSkewMs: Infinity, ...options });
  bridge.js = stream.js;
  bridge.jsm = stream.jsm;
  // Retries at once: the test is about order and accounting, not backoff.
  bridge.pipeline.o.minBackoffMs = 1;
  bridge.pipeline.o.maxBackoffMs = 2;
  return bridge;
}

test('through lost acknowledgements and refused writes, each partition stores its reports once, in arrival order', async () => {
  // Deterministic mixes of faults, none failing one message more often than it is sent: every
  // third acknowledgement lost, a burst of refusals (an election), a message's first attempts
  // lost then refused.
  const cases = [
    ['every third acknowledgement lost', (c) => (c % 3 === 0 ? 'lost' : 'ok')],
    ['an election: 40 calls refused', (c) => (c > 10 && c <= 50 ? 'refused' : 'ok')],
    ['lost, then refused, then stored', (c, a) => (c % 2 ? ['lost', 'refused', 'lost'][a - 1] ?? 'ok' : 'ok')],
  ];
  for (const [name, fault] of cases) {
    for (const batch of [1, 4]) {
      const stream = fakeStream(fault);
      const bridge = bridgeOn(stream, { batch, batchMs: 0 });
      const sent = new Map(); // subject → report numbers in arrival order
      for (let i = 0; i < 200; i++) {
        const tag = `tag-${i % 13}`;
        const t = T0 + i;
        bridge.onReport('g00', frame.encode({ tag, report, time: t }));
      }
      await waitUntil(`${name}: the publishes`, async () => bridge.inFlight === 0, 10000);
      assert.equal(bridge.counts.published, 200, `${name}, batch ${batch}`);
      assert.equal(bridge.counts.failed + bridge.counts.unconfirmed, 0, name);
      // What each subject holds, read back report by report, is what arrived for it, in order.
      for (let i = 0; i < 200; i++) {
        const subject = bridge.n.reports(partitionOf(`tag-${i % 13}`, 8));
        if (!sent.has(subject)) sent.set(subject, []);
        sent.get(subject).push(i);
      }
      for (const [subject, messages] of stream.bySubject) {
        const order = messages.flatMap((m) => m.times.map((t) => t - T0));
        assert.deepEqual(order, sent.get(subject), `${name}, batch ${batch}: ${subject}`);
      }
    }
  }
});

test('a message given up on counts as stored, failed or unconfirmed by what the stream holds', async () => {
  const cases = [
    // [fault, newest-message lookup, outcome]
    ['stored, every acknowledgement lost', () => 'lost', null, 'published'],
    ['never stored', () => 'refused', null, 'failed'],
    ['never stored, lookup failing', () => 'refused', async () => { throw new Error('timeout'); }, 'unconfirmed'],
  ];
  for (const [name, fault, lookup, outcome] of cases) {
    const stream = fakeStream(fault);
    if (lookup) stream.jsm.streams.getMessage = lookup;
    let calls = 0;
    const publish = stream.js.publish;
    stream.js.publish = (...a) => { calls++; return publish(...a); };
    const bridge = bridgeOn(stream, { attempts: 5 });
    for (let i = 0; i < 3; i++) bridge.onReport('g00', frame.encode({ tag: 'tag-1', report, time: T0 + i }));
    await waitUntil(name, async () => bridge.inFlight === 0, 10000);
    assert.equal(bridge.counts[outcome], 3, `${name}: ${JSON.stringify(bridge.counts)}`);
    assert.equal(calls, 15, `${name}: each message sent at most 5 times`);
    assert.equal(bridge.retryCount, 12, name);
    assert.match(await bridge.registry.metrics(), /^dfe_bridge_publish_retries_total 12$/m);
  }
});

// Sends `count` datagrams of `size` bytes to 127.0.0.1:port from another process, 5 at a time
// every millisecond or so (a gateway fleet's pace, not a flood the reader cannot follow).
function sendFromChild(port, count, size = 1024) {
  const code = `const s=require('dgram').createSocket('udp4');const b=Buffer.alloc(${size},1);let i=0;` +
    `(function go(){for(let k=0;k<5&&i<${count};k++,i++)s.send(b,${port},'127.0.0.1');` +
    `if(i<${count})setTimeout(go,1);else setTimeout(()=>s.close(),200);})();`;
  const child = spawn(process.execPath, ['-e', code], { stdio: 'ignore' });
  return new Promise((resolve) => child.once('exit', resolve));
}

// Blocks this thread's event loop for ms.
function block(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

test('the UDP input reads on while the main thread is blocked, and a full buffer drops its oldest, counted', async () => {
  const got = [];
  let dropped = 0;
  const receiver = new UdpReceiver({ address: '127.0.0.1', port: 0, bufferBytes: 1 << 18, capacity: 1500,
    onDatagrams: (d, n) => { got.push(...d); dropped += n; } });
  const bound = await receiver.start();
  try {
    // 1,200 datagrams while the main thread is blocked: several times what the socket's buffer
    // holds, all kept by the thread.
    const sent = sendFromChild(bound.port, 1200);
    block(2500);
    await sent;
    receiver.ask(5000);
    await waitUntil('the datagrams', async () => got.length >= 1200, 5000);
    assert.equal(got.length, 1200);
    assert.equal(dropped, 0);
    assert.equal(await receiver.kernelDrops(), 0);
    assert.match(got[0].sender, /^127\.0\.0\.1:\d+$/);
    // Nothing asked for: past 1,500 held the oldest go.
    receiver.ask(0);
    got.length = 0;
    await sendFromChild(bound.port, 2000);
    await new Promise((resolve) => setTimeout(resolve, 200));
    receiver.ask(5000);
    await waitUntil('the rest', async () => got.length + dropped >= 2000, 5000);
    assert.deepEqual([got.length, dropped], [1500, 500]);
  } finally {
    await receiver.stop();
  }
});

test('the kernel\'s drops of a socket that is not read are read back exactly', async () => {
  // A socket on this (blocked) thread, with the smallest buffer: what it did not get, the
  // kernel dropped, and says so.
  const s = dgram.createSocket({ type: 'udp4', recvBufferSize: 4096 });
  await new Promise((resolve) => s.bind(0, '127.0.0.1', resolve));
  let received = 0;
  s.on('message', () => { received++; });
  try {
    const sent = sendFromChild(s.address().port, 300, 512);
    block(2000);
    await sent;
    await new Promise((resolve) => setTimeout(resolve, 100));
    const drops = await udpDrops('127.0.0.1', s.address().port);
    assert.ok(drops > 0, `${received} received`);
    assert.equal(received + drops, 300);
  } finally {
    s.close();
  }
});
