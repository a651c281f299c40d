'use strict';
// Takeovers from snapshots: a partition's state written to bytes and restored into a new run
// goes on as the run that was never stopped; then a real run on a three-node NATS cluster where
// the reports stream has dropped the partitions' first reports before the owner is killed, and
// the positions after the takeover must still be those of one process over the reports as sent.

const { describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const frame = require('../../server/frame');
const { names, streamLayout, partitionOf, reportId } = require('../../cluster/names');
const { addonPath, loadSimAddon } = require('../../tools/sim/lib/native');
const { NatsCluster, requireNatsServer, startNodeProcess, readStreams, health, waitUntil } = require('../support/nats-cluster');
const { needs } = require('../support/needs');
const { mixedFleetSite, mixedFleetReports, assertSamePositions } = require('../support/cluster-fleet');

const root = path.resolve(__dirname, '..', '..');
const noSim = !fs.existsSync(addonPath()) && `${addonPath()} is missing: build it with node scripts/build.js all`;
const need = requireNatsServer();

// A worker object that is not connected, with one partition, and a run of it fed by hand.
function offlineRun(site, snapshotMs) {
  const { Worker } = require('../../cluster/worker');
  const { PartitionRun } = require('../../cluster/partition');
  const { PartitionSnapshots } = require('../../cluster/snapshots');
  const worker = new Worker({ site, siteId: 'site', servers: [], partitions: 1, replicas: 1, id: 'w', http: null, snapshotMs });
  worker.layout = streamLayout(worker.n, 1, 1);
  worker.snapshots = new PartitionSnapshots(worker, null, { everyMs: snapshotMs });
  const run = new PartitionRun(worker, 0, { revision: 1 }, null);
  run.positions = [];
  run.publish = (pos, item) => run.positions.push({ seq: item.seq, pos });
  run.advance = () => {}; // nothing is acknowledged here: `done` is set by the test
  return { worker, run, PartitionRun };
}

// Feeds the reports `list` ({ seq, d }) through the run as read from the stream, each located
// before the next is read.
async function feed(run, list) {
  for (const { seq, d } of list) {
    run.acceptReport({ seq, last: true, d: { ...d }, m: null, acks: 0 });
    while (run.queue.length > 0) await new Promise(setImmediate);
  }
}

describe('a partition\'s snapshot', () => {
  needs(noSim).test('a run restored from a snapshot goes on bit for bit as the run never stopped, repeats and groups included', async () => {
    const { encode, decode, restore, siteFingerprint } = require('../../cluster/snapshots');
    const site = mixedFleetSite({ tags: 6, groups: 2, members: 3, duration: 10 });
    const { run } = offlineRun(site, 1500);
    const items = [];
    for (const r of mixedFleetReports(site, loadSimAddon())) {
      items.push({ seq: items.length + 1, d: { t: r.t, gateway: r.gateway, tag: r.tag, motion: r.motion, report: r.iq } });
      // Every twentieth report twice, as two bridges that both got it store it.
      if (items.length % 20 === 0) items.push({ ...items[items.length - 1], seq: items.length + 1 });
    }
    // Up to the third snapshot; the message after it is that message again.
    let fed = 0;
    for (let taken = 0; taken < 3; fed++) {
      await feed(run, [items[fed]]);
      if (run.snapshotWaiting) {
        taken++;
        if (taken < 3) run.snapshotWaiting = null;
      }
    }
    const state = run.snapshotWaiting;
    assert.equal(state.seq, fed);
    const rest = [{ ...items[fed - 1], seq: fed + 1 }, ...items.slice(fed).map((item) => ({ ...item, seq: item.seq + 1 }))];
    const meta = { site: siteFingerprint(site), partition: 0, partitions: 1, stream: run.stream, streamCreated: 'now' };
    const bytes = encode(state, meta);
    await feed(run, rest);
    const undisturbed = run.positions.filter((p) => p.seq > state.seq);

    const other = offlineRun(site, 1500);
    restore(other.run, decode(bytes, meta));
    assert.equal(other.run.startSeq, state.seq + 1);
    await feed(other.run, rest);
    assert.ok(undisturbed.length > 100 && undisturbed.some((p) => p.pos.source === 'group'), `${undisturbed.length} positions`);
    assert.deepEqual(other.run.positions, undisturbed);
    assert.deepEqual([...other.run.tracker.pipeline.located], [...run.tracker.pipeline.located]);
    const repeated = async (w) => Number(/^dfe_cluster_reports_total\{outcome="repeated"\} (\d+)/m.exec(await w.metrics.registry.metrics())?.[1] ?? 0);
    assert.ok(await repeated(other.worker) > 0, 'no repeat passed over after the restore');
  });

  needs(noSim).test('one of another site, partition, stream or version, or damaged, is refused with the reason and changes nothing', () => {
    const { encode, decode, restore, siteFingerprint, SnapshotRefused, capture } = require('../../cluster/snapshots');
    const site = mixedFleetSite({ tags: 2, groups: 0, duration: 2 });
    const { run } = offlineRun(site, 1000);
    const meta = { site: siteFingerprint(site), partition: 0, partitions: 1, stream: run.stream, streamCreated: 'c1' };
    const bytes = encode(capture(run, 7, 1000), meta);
    const moved = mixedFleetSite({ tags: 3, groups: 0, duration: 2 });
    const header = (b) => JSON.parse(b.subarray(12, 12 + b.readUInt32LE(8)).toString());
    const withHeader = (change) => {
      const h = { ...header(bytes), ...change };
      const head = Buffer.from(JSON.stringify(h));
      const length = Buffer.alloc(4);
      length.writeUInt32LE(head.length);
      return Buffer.concat([bytes.subarray(0, 8), length, head, bytes.subarray(12 + bytes.readUInt32LE(8))]);
    };
    const cases = [
      [bytes, { ...meta, site: siteFingerprint(moved) }, /^of another site/],
      [bytes, { ...meta, partition: 1 }, /^of partition 0, not 1$/],
      [bytes, { ...meta, streamCreated: 'c2' }, /^of streamCreated "c1", not "c2"$/],
      [withHeader({ writtenBy: 'dfe-locate 0.0.1' }), meta, /^written by dfe-locate 0\.0\.1, this is dfe-locate /],
      [withHeader({ format: 2 }), meta, /^of format 2, this worker reads 1$/],
      [bytes.subarray(0, bytes.length - 3), meta, /^damaged \(an engine snapshot is cut short\)$/],
      [Buffer.from('not a snapshot at all'), meta, /^not a partition snapshot$/],
    ];
    for (const [b, expect, reason] of cases) {
      assert.throws(() => decode(b, expect), (e) => e instanceof SnapshotRefused && reason.test(e.message), String(reason));
    }
    // Engine snapshots that the engines refuse: nothing of the run is replaced.
    const state = decode(bytes, meta);
    const [name, good] = [...state.engines][0];
    state.engines.set(name, Buffer.concat([good.subarray(0, 20), Buffer.alloc(good.length - 20, 7)]));
    const engines = run.tracker.pipeline.engines.map((e) => e.algo);
    assert.throws(() => restore(run, state), (e) => e instanceof SnapshotRefused && /^refused by engine "\w+": snapshot: /.test(e.message));
    assert.deepEqual(run.tracker.pipeline.engines.map((e) => e.algo), engines);
    assert.equal(run.startSeq, 1);
  });
});

const onCluster = needs(need.skip || noSim);

onCluster.describe('a takeover from the latest snapshot on a three-node cluster, the stream\'s first reports gone', { timeout: 180000 }, () => {
  const { test, before, after } = onCluster;
  const PARTITIONS = 4;
  const LEASE_MS = 3000;
  const SNAPSHOT_MS = 2000;
  let cluster;
  let dir;
  let site;
  let fleet;
  const procs = [];
  let nc;
  let purged;                   // the stream's first sequence after the purge
  let killedOwned;              // partitions of the killed worker
  let survivor;
  let positions;
  let expected;
  const refusals = [];          // what writes of other roles into the snapshot bucket got

  before(async () => {
    const { connect } = require('@nats-io/transport-node');
    const { jetstream, jetstreamManager } = require('@nats-io/jetstream');
    const { Objm } = require('@nats-io/obj');
    const { engineClock, locateInProcess } = require('../../cluster/pipeline');
    const { reportHeaders } = require('../../cluster/streams');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-cluster-snapshots-'));
    cluster = new NatsCluster(need.bin, 3);
    await cluster.start();
    site = mixedFleetSite({ tags: 12, groups: 2, members: 3, duration: 24, partitions: PARTITIONS });
    fleet = [...mixedFleetReports(site, loadSimAddon())];
    const siteFile = path.join(dir, 'site.json');
    fs.writeFileSync(siteFile, JSON.stringify(site.source));
    const clock = engineClock('auto');
    await cluster.waitReady({ timeoutMs: 60000 });
    const common = ['--site', siteFile, '--servers', cluster.urls().join(','), '--partitions', String(PARTITIONS), '--lease-ms', String(LEASE_MS),
      '--checkpoint-ms', '300', '--engine-clock', clock.mode, '--max-lead-ms', 'off', '--snapshot-ms', String(SNAPSHOT_MS)];
    for (const id of ['w1', 'w2']) {
      procs.push(await startNodeProcess(path.join(root, 'cluster/worker.js'), [...common, '--id', id], { env: cluster.env('worker') }));
    }
    const [w1, w2] = procs;
    survivor = w2;
    const until = (what, cond, ms) => waitUntil(what, cond, ms, async () =>
      `${JSON.stringify(await Promise.all(procs.map(health)))}\n${procs.map((p) => p.lines.map((l) => l.msg).join('\n').slice(-2000)).join('\n---\n')}`);
    const owned = async (list) => (await Promise.all(list.map(health))).map((h) => (h ? h.partitions.length : 0));
    await until('the workers to own every partition, each its share', async () => (await owned(procs)).every((k) => k === PARTITIONS / 2), 30000);

    // The reports as a bridge stores them, in the order of the fleet, a window at a time.
    nc = await connect(cluster.connectOptions('admin'));
    const js = jetstream(nc);
    const n = names('site');
    const send = async (list) => {
      for (let i = 0; i < list.length; i += 64) {
        await Promise.all(list.slice(i, i + 64).map((r) => js.publish(n.reports(partitionOf(keyOf(r.tag), PARTITIONS)),
          frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion }), { headers: reportHeaders(r.gateway, r.t), msgID: reportId(r.gateway, r.tag, r.t) })));
      }
    };
    const { partitionKeyOf } = require('../../cluster/pipeline');
    const keyOf = partitionKeyOf(site);
    const half = Math.floor(fleet.length * 0.6);
    await send(fleet.slice(0, half));
    const lastT = fleet[half - 1].t;

    // Every partition's snapshot within two intervals of the last report sent.
    const store = await new Objm(nc).open(n.snapshots);
    const stored = async () => Promise.all(Array.from({ length: PARTITIONS }, (_, p) => store.info(n.snapshotName(p))));
    await until('a recent snapshot of every partition', async () =>
      (await stored()).every((i) => i && Number(i.metadata.t) >= lastT - 2 * SNAPSHOT_MS), 60000);
    const seqs = (await stored()).map((i) => Number(i.metadata.seq));

    // The stream drops every report up to the oldest snapshot: each partition's first ones.
    const jsm = await jetstreamManager(nc);
    const stream = streamLayout(n, PARTITIONS, 1).reports[0].name;
    await jsm.streams.purge(stream, { seq: Math.min(...seqs) + 1 });
    purged = (await jsm.streams.info(stream)).state.first_seq;

    killedOwned = (await health(w1)).partitions;
    await w1.stop('SIGKILL');
    await send(fleet.slice(half));
    await until('the survivor to own every partition and catch up', async () => {
      const h = await health(w2);
      return h && h.partitions.length === PARTITIONS && h.replaying.length === 0 && h.lag === 0;
    }, 60000);
    const positionsStream = streamLayout(n, PARTITIONS, 1).positions[0].name;
    let count = -1;
    let since = Date.now();
    await until('the positions stream to stop growing', async () => {
      const now = (await jsm.streams.info(positionsStream)).state.messages;
      if (now !== count) [count, since] = [now, Date.now()];
      return Date.now() - since >= 2000;
    }, 60000);
    positions = await readStreams(nc, [positionsStream], { json: true });
    // Clients of the other roles try to write a snapshot's chunk and its metadata.
    for (const role of ['bridge', 'reader']) {
      const other = await connect(cluster.connectOptions(role));
      try {
        for (const subject of [`$O.${n.snapshots}.C.forged`, `$O.${n.snapshots}.M.cC4w`]) {
          refusals.push(await jetstream(other).publish(subject, 'x', { timeout: 2000 }).then(() => `${role}: stored`, (e) => `${role}: ${e.message}`));
        }
      } finally {
        await other.close();
      }
    }
    expected = await locateInProcess(clock, site, fleet, { partitions: PARTITIONS });
  });

  after(async () => {
    await nc?.close();
    await Promise.all(procs.map((p) => p.stop('SIGKILL', 2000)));
    await cluster?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the stream no longer holds the partitions\' first reports', () => {
    assert.ok(purged > 1, `the stream starts at ${purged}`);
    assert.ok(killedOwned.length > 0);
  });

  test('the new owner restored each partition it took over from its snapshot', () => {
    const lines = survivor.lines.map((l) => l.msg);
    for (const p of killedOwned) {
      assert.ok(lines.some((l) => new RegExp(`^partition ${p}: restored from the snapshot of stream sequence \\d+`).test(l)), `partition ${p}:\n${lines.join('\n')}`);
    }
  });

  test('no client of another role may write the snapshot bucket', () => {
    assert.equal(refusals.length, 4);
    for (const r of refusals) assert.match(r, /^(bridge|reader): .*permissions violation/i);
  });

  test('the positions stream holds exactly the positions of one process over the reports as sent, bit for bit', () => {
    assertSamePositions(positions, expected);
  });
});
