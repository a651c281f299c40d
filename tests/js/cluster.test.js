'use strict';
// The cluster mode: names and codecs, then a real run: a three-node NATS cluster with JetStream,
// three workers and a bridge on loopback, a simulated fleet sent over UDP faster than real
// time, one worker killed, one NATS node killed and started again, one worker stopped with
// SIGTERM; the streams must hold every report sent (or count it dropped), in the order sent,
// and exactly the positions of a single-process replay of what was sent.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const frame = require('../../server/frame');
const { partitionOf, assignPartitions, names, streamLayout, positionId, reportId } = require('../../cluster/names');
const { decodeReport } = require('../../cluster/partition');
const { addonPath, loadSimAddon } = require('../../tools/sim/lib/native');
const { requireNatsServer, waitUntil } = require('../support/nats-cluster');
const { needs } = require('../support/needs');

const root = path.resolve(__dirname, '..', '..');
const report = Buffer.alloc(1024, 3);
const noSim = !fs.existsSync(addonPath()) && `${addonPath()} is missing: build it with node scripts/build.js all`;

describe('cluster names and report messages', () => {
  test('a timed datagram carries its event time; the host still refuses it', () => {
    const bytes = frame.encode({ tag: 'tag-1', report, motion: [1, 2, 3], time: 1735718400123.5 });
    const d = frame.decode(bytes, { withTime: true });
    assert.equal(d.time, 1735718400123.5);
    assert.deepEqual(d.motion, [1, 2, 3]);
    assert.deepEqual(Buffer.from(d.report), report);
    assert.deepEqual(frame.decode(bytes), { error: 'malformed' });
    const nan = Buffer.from(bytes);
    nan.writeDoubleLE(NaN, 5 + 5 + 6);
    assert.deepEqual(frame.decode(nan, { withTime: true }), { error: 'malformed' });
  });

  test('report messages without their headers or with a bad datagram are malformed', () => {
    const good = frame.encode({ tag: 'tag-1', report });
    const hdr = (g, t) => ({ get: (k) => ({ 'Dfe-Gateway': g, 'Dfe-Time': t })[k] });
    const cases = [
      [undefined, good, 'headers'],
      [hdr('g1', 'soon'), good, 'headers'],
      [hdr('', '1'), good, 'headers'],
      [hdr('g1', '1'), good.subarray(0, 40), 'short'],
      [hdr('g1', '1'), Buffer.concat([good, Buffer.alloc(3)]), 'oversized'],
    ];
    for (const [headers, data, error] of cases) {
      assert.deepEqual(decodeReport({ headers, data: new Uint8Array(data) }), { error });
    }
    const d = decodeReport({ headers: hdr('g1', '17.25'), data: new Uint8Array(good) });
    assert.deepEqual([d.gateway, d.t, d.tag], ['g1', 17.25, 'tag-1']);
  });

  test('partitions are shared evenly, alike from any list order, and move little on a join or a leave', () => {
    const P = 64;
    // Moves a stateless balanced rule cannot avoid: as the room of every worker changes, a few
    // partitions pass between workers that stay. Over 1,000 such name sets, at most 8 per join
    // or leave (about 2.5 on average) besides those of the worker that came or went.
    const MOST_EXTRA_MOVES = 8;
    const pools = [['w1', 'w2', 'w3', 'w4', 'w5', 'w6', 'w7'],
      ...Array.from({ length: 20 }, (_, k) => Array.from({ length: 7 }, (_, i) => `node-${k}-${1000 + 37 * i}`))];
    const counts = (owners) => owners.reduce((m, w) => m.set(w, (m.get(w) ?? 0) + 1), new Map());
    let joins = 0;
    let extraOnJoins = 0;
    for (const pool of pools) {
      for (let n = 1; n <= 6; n++) {
        const before = pool.slice(0, n);
        const after = pool.slice(0, n + 1);
        const joiner = pool[n];
        const owners = assignPartitions(P, after);
        const label = `${after.join(',')}`;
        const held = counts(owners);
        assert.deepEqual([...held.keys()].sort(), [...after].sort(), label);
        for (const [w, c] of held) assert.ok(c === Math.floor(P / (n + 1)) || c === Math.ceil(P / (n + 1)), `${label}: ${w} owns ${c}`);
        assert.deepEqual(assignPartitions(P, [...after].reverse()), owners, label);
        assert.deepEqual(assignPartitions(P, [joiner, ...after, pool[0]]), owners, label);

        // A join: the new worker takes its share; few partitions pass between the others.
        const was = assignPartitions(P, before);
        const betweenOld = owners.filter((w, p) => w !== joiner && w !== was[p]).length;
        assert.ok(betweenOld <= MOST_EXTRA_MOVES, `${label}: ${betweenOld} moved between old workers`);
        joins++;
        extraOnJoins += betweenOld;

        // A leave, of each worker in turn: the others keep what they had but a few.
        for (const gone of after) {
          const left = assignPartitions(P, after.filter((w) => w !== gone));
          const lost = owners.filter((w, p) => w !== gone && left[p] !== w).length;
          assert.ok(lost <= MOST_EXTRA_MOVES, `${label} without ${gone}: the others lost ${lost}`);
        }
      }
    }
    assert.ok(extraOnJoins / joins <= 4, `${(extraOnJoins / joins).toFixed(2)} moved between old workers per join`);
    assert.deepEqual(assignPartitions(4, []), [null, null, null, null]);
    assert.equal(counts(assignPartitions(3, ['a', 'b', 'c', 'd', 'e'])).size, 3);
  });

  test('a worker or bridge with a bad option stops at start naming it', () => {
    const { spawnSync } = require('node:child_process');
    const cases = [
      ['worker.js', ['--site', 's.json', '--lease-ms', 'soon'], /--lease-ms soon: an integer/],
      ['worker.js', ['--partitions', '4'], /--site FILE is required/],
      ['worker.js', ['--site', 's.json', '--site-id', 'a.b'], /--site-id a\.b/],
      ['worker.js', ['--site', 's.json', '--lease-ms', '20000', '--duplicate-window-ms', '45000'], /--duplicate-window-ms 45000: at least the lease plus the longest takeover measured \(20000 \+ 40000 ms\)/],
      ['bridge.js', ['--site', 's.json', '--udp', '127.0.0.1:5600', '--publish-attempts', '0'], /--publish-attempts 0: an integer/],
      ['bridge.js', ['--site', 's.json', '--mqtt', '--http', 'localhost'], /--http localhost: ADDRESS:PORT/],
    ];
    for (const [script, args, message] of cases) {
      const r = spawnSync(process.execPath, [path.join(root, 'cluster', script), ...args], { encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 2, `${script} ${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, message);
    }
  });

  test('gateway identifiers travel through topic levels of NATS\'s MQTT listener', () => {
    const n = names('site');
    const subjectOf = (topic) => topic.replace(/\//g, '.'); // what NATS makes of a topic without empty levels
    for (const id of ['g1', 'c/4', 'r.2', 'a b', '50%+#', 'ü-1', 'x*>']) {
      const topic = n.gatewayTopic(id);
      assert.match(topic, /^dfe\/site\/gateway\/[^/.\s+#]+\/report$/, id);
      assert.equal(n.gatewayOfSubject(subjectOf(topic)), id);
    }
    const cases = [
      ['dfe.site.gateway./.report', null],     // an empty level
      ['dfe.site.gateway.g%2.report', null],   // a bad percent-encoding
      ['dfe.site.gateway.r//2.report', 'r.2'], // a server that maps "." to "//"
    ];
    for (const [subject, id] of cases) assert.equal(n.gatewayOfSubject(subject), id, subject);
  });

  test('reports without an event time that arrive together keep message ids of their own', async () => {
    const { Bridge } = require('../../cluster/bridge');
    const { fleetSite } = require('../../tools/sim/lib/fleet');
    const bridge = new Bridge({ site: fleetSite({ tags: 1, duration: 1 }), siteId: 'site', partitions: 64, clock: () => 5000 });
    const ids = [];
    const times = [];
    bridge.js = { publish: async (subject, payload, o) => { ids.push(o.msgID); times.push(Number(o.headers.get('Dfe-Time'))); } };
    for (let i = 0; i < 3; i++) bridge.onReport('g00', frame.encode({ tag: 'tag-1', report }));
    bridge.onReport('g00', frame.encode({ tag: 'tag-1', report, time: 4000 }));
    while (bridge.inFlight > 0) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(new Set(ids).size, 4);
    assert.equal(times[0], 5000);
    assert.ok(times[1] > times[0] && times[2] > times[1], times.join(' '));
    assert.equal(times[3], 4000);
    assert.equal(bridge.counts.published, 4);
  });

  test('many publishes waiting to try again (a reports stream electing its leader) raise no warning and are all stored', async () => {
    const { Bridge } = require('../../cluster/bridge');
    const { fleetSite } = require('../../tools/sim/lib/fleet');
    const bridge = new Bridge({ site: fleetSite({ tags: 1, duration: 1 }), siteId: 'site', partitions: 64, clock: () => 1000 });
    const warnings = [];
    const onWarning = (w) => warnings.push(`${w.name}: ${w.message}`);
    process.on('warning', onWarning);
    const refusedUntil = Date.now() + 400;
    bridge.js = { publish: async () => { if (Date.now() < refusedUntil) throw new Error('503 no responders'); } };
    try {
      for (let i = 0; i < 50; i++) bridge.onReport('g00', frame.encode({ tag: 'tag-1', report, time: 1000 + i }));
      await waitUntil('the retries', async () => bridge.inFlight === 0, 5000);
      await new Promise((resolve) => setImmediate(resolve)); // warnings are emitted on the next tick
    } finally {
      process.off('warning', onWarning);
    }
    assert.deepEqual(warnings, []);
    assert.equal(bridge.counts.published, 50);
  });

  needs(noSim).test('a report older than the newest result the combiner took for its tag loses only its combined output', () => {
    // As when a tag's angle and strength reports come through gateways or bridges whose clocks
    // differ: the angle engine takes the report, the combiner refuses it; nothing throws.
    const { Pipeline } = require('../../server/pipeline');
    const { mixedFleetSite, mixedFleetReports } = require('../support/cluster-fleet');
    const site = mixedFleetSite({ tags: 1, groups: 0, duration: 3 });
    const seen = [];
    const pipeline = new Pipeline(require('../..'), site, { observer: {
      locate: (name, rec, e) => { if (e.error) seen.push([name, e.error]); },
      output: (out) => seen.push([out.source]),
    } });
    let angle = null;
    let strengthT = -Infinity;
    for (const r of mixedFleetReports(site, loadSimAddon())) {
      const gw = pipeline.gateways.get(r.gateway);
      const m = pipeline.estimate(gw, { iq: r.iq });
      if (!m) continue;
      const from = seen.length;
      pipeline.apply(gw, r, m);
      const outputs = seen.slice(from).map((o) => o[0]);
      if (gw.kind === 'rssi' && outputs.includes('combined')) strengthT = r.t;
      else if (gw.kind !== 'rssi' && outputs.includes('aoa')) angle = { gw, r, m };
      if (angle && strengthT > angle.r.t + 1) break;
    }
    assert.ok(angle && strengthT > angle.r.t + 1, 'no angle result followed by a later combined one');
    seen.length = 0;
    pipeline.apply(angle.gw, { ...angle.r, t: strengthT - 0.5 }, angle.m);
    assert.deepEqual(seen.map((o) => o[0]), ['aoa', 'combined']);
    assert.match(seen[1][1], /^locateCombiner: timestamp .* is older than .*, the newest accepted for tag tag-000$/);
  });

  needs(noSim).test('with a reorder window, reports that arrive a little after later ones are placed as if in order, not refused', async () => {
    const { Worker } = require('../../cluster/worker');
    const { PartitionRun } = require('../../cluster/partition');
    const { locateInProcess, engineClock } = require('../../cluster/pipeline');
    const { fleetSite, fleetReports } = require('../../tools/sim/lib/fleet');
    const site = fleetSite({ tags: 2, duration: 8 });
    const inOrder = [...fleetReports(site, loadSimAddon())];
    // Every tenth report arrives after the next report of its tag (one transmission heard by
    // two gateways, or the next one), less than the window later.
    const late = inOrder.slice();
    let swapped = 0;
    for (let i = 0; i < late.length; i += 10) {
      const j = late.findIndex((r, k) => k > i && r.tag === late[i].tag);
      if (j < 0 || late[j].t - late[i].t >= 150 || late[j].t === late[i].t) continue;
      const [r] = late.splice(i, 1);
      late.splice(j, 0, r);
      swapped++;
    }
    assert.ok(swapped >= 10, `${swapped} reports made late`);
    const through = async (reorderMs) => {
      const worker = new Worker({ site, siteId: 'site', servers: [], partitions: 1, replicas: 1, id: 'w', http: null, reorderMs });
      worker.layout = streamLayout(worker.n, 1, 1);
      const run = new PartitionRun(worker, 0, { revision: 1 }, null);
      const got = new Map();
      run.publish = (pos) => got.set(positionId(pos.tag, pos.t, pos.gateway, pos.source), pos);
      let seq = 0;
      for (const r of late) {
        run.acceptReport({ seq: ++seq, last: true, d: { gateway: r.gateway, t: r.t, tag: r.tag, motion: r.motion, report: r.iq }, m: null, acks: 0 });
        await new Promise((resolve) => setImmediate(resolve));
      }
      await waitUntil('the estimations', async () => run.queue.length === 0, 10000);
      if (run.reorder) run.locateHeld(run.reorder.flush());
      // Requests refused as older than their tag's newest (the fleet's weak signals are refused
      // for other reasons alike in every order).
      const older = [...(await worker.metrics.registry.metrics()).matchAll(/^dfe_locate_refused_total\{reason="[^"]*older than[^"]*"[^}]*\} (\d+)/gm)];
      return { got, refused: older.reduce((a, m) => a + Number(m[1]), 0) };
    };
    const clock = engineClock('auto');
    const reference = await locateInProcess(clock, site, inOrder, { partitions: 1 });
    const held = await through(200);
    assert.equal(held.refused, 0);
    assert.deepEqual([...held.got.keys()].sort(), [...reference.keys()].sort());
    for (const [id, pos] of held.got) assert.deepEqual(pos, reference.get(id), id);
    assert.deepEqual(await locateInProcess(clock, site, late, { partitions: 1, reorderMs: 200 }), reference);
    // Without the window the late ones are refused.
    const plain = await through(0);
    assert.ok(plain.refused >= swapped / 2, `${plain.refused} refused of ${swapped} late`);
  });

  needs(noSim).test('a worker counts the locate refusals of the reports it publishes by engine object, as the server does', async () => {
    // The report of the test above, through a worker's partition: once replayed (counted by the
    // owner that published it), once published.
    const { Worker } = require('../../cluster/worker');
    const { PartitionRun } = require('../../cluster/partition');
    const { mixedFleetSite, mixedFleetReports } = require('../support/cluster-fleet');
    const site = mixedFleetSite({ tags: 1, groups: 0, duration: 3 });
    const worker = new Worker({ site, siteId: 'site', servers: [], partitions: 1, replicas: 1, id: 'w', http: null });
    worker.layout = streamLayout(worker.n, 1, 1);
    const sources = [];
    const run = new PartitionRun(worker, 0, { revision: 1 }, null);
    run.publish = (pos) => sources.push(pos.source);
    let seq = 0;
    let angle = null;
    let strengthT = -Infinity;
    for (const r of mixedFleetReports(site, loadSimAddon())) {
      const m = await worker.estimator.estimate(r.gateway, r.iq);
      if (m.error) continue;
      const from = sources.length;
      for (const pos of run.locateOne({ seq: ++seq, d: r, m }) ?? []) run.publish(pos);
      const kind = site.gateways.find((g) => g.id === r.gateway).kind;
      if (kind === 'rssi' && sources.slice(from).includes('combined')) strengthT = r.t;
      else if (kind !== 'rssi' && sources.length > from) angle = { r, m };
      if (angle && strengthT > angle.r.t + 1) break;
    }
    assert.ok(angle && strengthT > angle.r.t + 1, 'no angle result followed by a later combined one');
    const refusals = async () => Object.fromEntries([...(await worker.metrics.registry.metrics())
      .matchAll(/^dfe_locate_refused_total\{reason="([^"]*)",engine="([^"]*)"\} (\d+)/gm)].map((x) => [`${x[2]}: ${x[1]}`, Number(x[3])]));
    const before = await refusals(); // the fleet's own (too weak a signal for a floor), by engine
    const older = 'combined: locateCombiner: timestamp # is older than #, the newest acce'; // as the server cuts it
    assert.equal(before[older], undefined);
    run.suppressUpTo = seq + 1;
    run.locateOne({ seq: ++seq, d: { ...angle.r, t: strengthT - 0.5 }, m: angle.m });
    assert.deepEqual(await refusals(), before);
    run.locateOne({ seq: ++seq, d: { ...angle.r, t: strengthT - 0.25 }, m: angle.m });
    assert.deepEqual(await refusals(), { ...before, [older]: 1 });
    assert.match(await worker.metrics.registry.metrics(), /^dfe_locate_results_total\{engine="aoa"\} [1-9]/m);
  });

  test('subjects, message ids and partitions', () => {
    const n = names('plant-2');
    assert.equal(n.reports(7), 'dfe.plant-2.reports.7');
    assert.equal(n.reportsStream, 'DFE_PLANT_2_REPORTS');
    assert.equal(n.gatewayOfSubject('dfe.plant-2.gateway.gw-9.report'), 'gw-9');
    assert.throws(() => names('a.b'), /site identifier/);
    assert.notEqual(reportId('g1', 't', 5), reportId('g2', 't', 5));
    assert.notEqual(positionId('t', 5, 'g1', 'engine'), positionId('t', 5, 'g1', 'group'));
    const spread = new Set(Array.from({ length: 500 }, (_, i) => partitionOf(`tag-${i}`, 64)));
    assert.equal(spread.size, 64);
  });
});

const need = requireNatsServer();
const onCluster = needs(need.skip || noSim);

onCluster.describe('a cluster run with failures', { timeout: 240000 }, () => {
  const { test, before, after } = onCluster;  // skipped, counted, when the servers are missing
  const { startRun, sendFleet, settle, stopRun, checkAccounted, checkSentOrder, checkReplay, lateness, droppedPartitions } = require('../support/cluster-run');
  // The worker's default lease: longer than the surviving NATS nodes take to elect new leaders
  // for the lease bucket after a node is lost (several seconds), so that renewals outlast it.
  const LEASE_MS = 10000;
  // The latest a position may come after its report was sent, through a worker's loss and a
  // NATS node's (docs/SCALING.md, "Faults"): the lease and a tick to notice, then the takeover.
  const LATENESS_CEILING_MS = 20000;
  // Loopback drops datagrams only when the bridge's receiving thread cannot keep up for longer
  // than the socket's buffer lasts (about 0.7 s of this fleet), which a loaded machine can
  // make happen; the kernel counts each, and the run must still carry the fleet.
  const KERNEL_DROPS_AT_MOST = 0.01;
  // Where the positions are against where the simulator put the tags (at the transmission the
  // report came from): this fleet's accuracy with this engine, walking tags and smoothing
  // included, was a median of 1.7 m and 90 % within 4.1 m; with room for the sample's spread.
  // A position wrong alike in the workers and the replay (a swapped axis, a stuck tag, a
  // wrong gateway pose) fails here.
  const TRUTH_MEDIAN_M = 2.5;
  const TRUTH_P90_M = 6;
  const SPEED = 2;              // event time runs this much faster than wall time
  // The reports and positions in three streams of each kind, one led by each NATS node at best:
  // the run over NATS's MQTT listener below keeps the single pair of streams.
  const SHARDS = 3;
  let run;
  let outcome;
  let leadersAtStart;           // { reports, positions }: the NATS node leading each stream
  let w1Exit;

  // The leader of each stream of the layout, by kind.
  async function streamLeaders(urls, layout) {
    const { connect } = require('@nats-io/transport-node');
    const { jetstreamManager } = require('@nats-io/jetstream');
    const nc = await connect(run.cluster.connectOptions('admin', { servers: urls }));
    try {
      const jsm = await jetstreamManager(nc);
      const of = (kind) => Promise.all(layout[kind].map(async (x) => (await jsm.streams.info(x.name)).cluster.leader));
      return { reports: await of('reports'), positions: await of('positions') };
    } finally {
      await nc.close();
    }
  }

  before(async () => {
    run = await startRun(need.bin, { tags: 120, duration: 24, shards: SHARDS, leaseMs: LEASE_MS, workers: ['w1', 'w2', 'w3'], prefix: 'dfe-cluster-' });
    leadersAtStart = await streamLeaders(run.urls, run.layout);
    // A worker killed, a NATS node killed (and started again later), a worker stopped.
    const [w1, w2, w3] = run.workers;
    await sendFleet(run, { speed: SPEED, events: [
      { at: 0.25, run: () => w2.stop('SIGKILL') },
      { at: 0.5, run: () => run.cluster.kill(2) },
      { at: 0.7, run: () => w1.stop('SIGTERM') },
      { at: 0.85, run: () => run.cluster.restart(2) },
    ] });
    w1Exit = await w1.exited;
    outcome = await settle(run, [w3]);
  });

  after(() => stopRun(run));

  test('every report sent is stored once, or counted as dropped by the kernel or the bridge', () => {
    checkAccounted(run, outcome, { kernelShare: KERNEL_DROPS_AT_MOST });
  });

  test('each partition\'s reports are stored in the order they were sent', () => checkSentOrder(run, outcome));

  test('the first worker spread the leaders of each kind of stream over the three NATS nodes', () => {
    for (const kind of ['reports', 'positions']) assert.equal(new Set(leadersAtStart[kind]).size, 3, `${kind}: ${leadersAtStart[kind]}`);
  });

  test('the worker stopped with SIGTERM exits cleanly; the survivor keeps its leases through the NATS node\'s loss', () => {
    assert.deepEqual(w1Exit, { code: 0, signal: null });
    assert.deepEqual(droppedPartitions(run.workers[2]), []);
  });

  test('the positions stream holds each position of the sent stream\'s replay once, bit for bit', () => checkReplay(outcome));

  test('positions are where the simulator put the tags', () => {
    const { fleetTruth } = require('../../tools/sim/lib/fleet');
    const truth = fleetTruth(run.site, loadSimAddon());
    const errors = [];
    for (const p of outcome.positions.filter((x, i) => i % 10 === 0)) {
      let at = null;
      for (const s of truth.get(p.body.tag)) if (s.t <= p.body.t) at = s;
      if (at) errors.push(Math.hypot(p.body.x - at.x, p.body.y - at.y));
    }
    errors.sort((a, b) => a - b);
    const q = (f) => errors[Math.floor(f * (errors.length - 1))];
    assert.ok(errors.length > 200, `${errors.length} positions sampled`);
    assert.ok(q(0.5) <= TRUTH_MEDIAN_M && q(0.9) <= TRUTH_P90_M,
      `median ${q(0.5).toFixed(2)} m, 90 % ${q(0.9).toFixed(2)} m from the truth over ${errors.length} positions`);
  });

  test('every tag keeps getting positions, none later than the stated ceiling', () => {
    const { delays, worst, p99 } = lateness(run, outcome);
    const late = delays.filter((d) => d > LATENESS_CEILING_MS).length;
    assert.ok(worst <= LATENESS_CEILING_MS, `a position came ${worst.toFixed(0)} ms after its report (ceiling ${LATENESS_CEILING_MS} ms; ` +
      `${late} of ${delays.length} late, p99 ${p99.toFixed(0)} ms)`);
    assert.equal(new Set(outcome.positions.map((p) => p.body.tag)).size, new Set(run.fleet.map((r) => r.tag)).size);
  });
});

// The run over NATS's MQTT listener with the combiner and groups, and the one with
// reference-beacon scans, in this process after the one above so that no two overlap.
require('./cluster-mqtt');
require('./cluster-scan');
require('./cluster-forgery');
