'use strict';
// A cluster run as an operator would make one: three NATS nodes, workers and a bridge, the
// simulated fleet sent as timed UDP frames paced by event time while faults are injected; then
// what was sent (the sender's own record) against what the streams hold.

const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const frame = require('../../server/frame');
const { partitionOf, names, streamLayout, reportId } = require('../../cluster/names');
const { decodeReport } = require('../../cluster/partition');
const { loadSimAddon } = require('../../tools/sim/lib/native');
const { NatsCluster, startNodeProcess, readStreams, health, waitUntil } = require('./nats-cluster');

const root = path.resolve(__dirname, '..', '..');
const idOf = (r) => reportId(r.gateway, r.tag, r.t);

// Starts the cluster, the workers and the bridge for a fleet of `tags` over `duration` s.
// Each gateway sends from a socket of its own whose address and port the site names, so the
// bridge takes its senders from the site. Returns the run's context.
async function startRun(bin, { tags, duration, partitions = 64, shards, leaseMs, workers, workerArgs = [], prefix }) {
  const { fleetSite, fleetReports } = require('../../tools/sim/lib/fleet');
  const { engineClock } = require('../../cluster/pipeline');
  const run = { procs: [], sockets: [], partitions, shards, leaseMs };
  run.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  run.cluster = new NatsCluster(bin, 3);
  run.urls = await run.cluster.start();
  run.site = fleetSite({ tags, duration });
  run.clock = engineClock('auto');
  run.fleet = [...fleetReports(run.site, loadSimAddon())];
  await run.cluster.waitReady({ timeoutMs: 60000 });
  run.byGateway = new Map();
  const source = JSON.parse(JSON.stringify(run.site.source));
  for (const g of source.gateways) {
    const s = dgram.createSocket({ type: 'udp4', sendBufferSize: 4 << 20 });
    await new Promise((resolve) => s.bind(0, '127.0.0.1', resolve));
    Object.assign(g, { address: '127.0.0.1', port: s.address().port });
    run.byGateway.set(g.id, s);
    run.sockets.push(s);
  }
  const siteFile = path.join(run.dir, 'site.json');
  fs.writeFileSync(siteFile, JSON.stringify(source));
  const common = ['--site', siteFile, '--servers', run.urls.join(','), '--partitions', String(partitions)];
  for (const id of workers) {
    run.procs.push(await startNodeProcess(path.join(root, 'cluster/worker.js'), [...common, '--id', id, '--lease-ms', String(leaseMs),
      '--checkpoint-ms', '500', '--engine-clock', run.clock.mode, '--stream-shards', String(shards), ...workerArgs], { env: run.cluster.env('worker') }));
  }
  run.workers = run.procs.slice();
  // The frames carry the simulated fleet's event time, not the wall clock's.
  run.bridge = await startNodeProcess(path.join(root, 'cluster/bridge.js'), [...common, '--udp', '127.0.0.1:0', '--max-clock-skew-ms', 'off'],
    { env: run.cluster.env('bridge') });
  run.procs.push(run.bridge);
  run.until = (what, cond, ms) => waitUntil(what, cond, ms, async () => {
    const states = await Promise.all(run.procs.map(health));
    if (process.env.DFE_DEBUG) writeLogs(run);
    return `${JSON.stringify(states)}\n${run.procs.map((p) => logOf(p).slice(-1500)).join('\n---\n')}`;
  });
  const owned = async () => (await Promise.all(run.workers.map(health))).reduce((a, h) => a + (h ? h.partitions.length : 0), 0);
  await run.until('the workers to own every partition', async () => (await owned()) === partitions, 30000);
  run.layout = streamLayout(names('site'), partitions, shards);
  return run;
}

// Sends the fleet paced by event time (`speed` times faster than wall time), running each event
// { at: share of the fleet's span, run() } when the fleet gets there. Resolves with what the
// events returned once all are done.
async function sendFleet(run, { speed, events }) {
  run.sentAt = new Map();
  const { fleet } = run;
  const t0 = fleet[0].t;
  const span = fleet[fleet.length - 1].t - t0;
  const wall0 = Date.now();
  run.timeline = [[0, wall0]];
  const todo = events.slice();
  const pending = [];
  for (const r of fleet) {
    const due = wall0 + (r.t - t0) / speed;
    if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
    while (todo.length && (r.t - t0) / span >= todo[0].at) {
      run.timeline.push([todo[0].at, Date.now()]);
      pending.push(todo.shift().run());
    }
    const bytes = frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion, time: r.t });
    run.sentAt.set(idOf(r), Date.now());
    run.byGateway.get(r.gateway).send(bytes, run.bridge.info.udp.port, '127.0.0.1');
  }
  for (const e of todo) pending.push(e.run());
  return Promise.all(pending);
}

// Waits until the workers `owners` own every partition between them with nothing to read, the bridge has
// nothing under way and the positions streams have stopped growing for a lease and a tick (a
// reader stalled by a lost node shows no lag until the worker sees it idle); then reads the
// bridge's counts and both kinds of stream, and replays what was sent and stored in one
// process. Returns the outcome.
async function settle(run, owners) {
  const { connect } = require('@nats-io/transport-node');
  const { jetstreamManager } = require('@nats-io/jetstream');
  const { locateInProcess } = require('../../cluster/pipeline');
  await run.until('the workers to catch up', async () => {
    const hs = await Promise.all(owners.map(health));
    return hs.every((h) => h && h.replaying.length === 0 && h.lag === 0) &&
      hs.reduce((a, h) => a + h.partitions.length, 0) === run.partitions;
  }, 90000);
  await run.until('the bridge to finish publishing', async () => (await health(run.bridge)).inFlight === 0, 40000);
  const nc = await connect(run.cluster.connectOptions('admin', { maxReconnectAttempts: -1 }));
  const streams = (kind) => run.layout[kind].map((x) => x.name);
  const outcome = {};
  try {
    const jsm = await jetstreamManager(nc, { timeout: 20000 });
    const quiet = run.leaseMs * (1 + 1 / 3) + 2000;
    let count = -1;
    let since = Date.now();
    await run.until('the positions stream to stop growing', async () => {
      let now = 0;
      for (const name of streams('positions')) now += (await jsm.streams.info(name)).state.messages;
      if (now !== count) [count, since] = [now, Date.now()];
      return Date.now() - since >= quiet;
    }, 120000);
    const b = await health(run.bridge);
    Object.assign(outcome, {
      bridge: b.reports,
      kernelDrops: b.udp.kernelDrops,
      reports: await readStreams(nc, streams('reports'), { raw: true }),
      positions: await readStreams(nc, streams('positions'), { json: true }),
    });
  } finally {
    await nc.close();
  }
  // The undisturbed run: one process locating the reports as they were sent (the sender's own
  // record, in its order), but for those the kernel or the bridge counted as dropped, found as
  // the reports sent and not stored (checkAccounted).
  // Stored reports are named by what they hold (their ids are the bridge's keyed digests).
  for (const r of outcome.reports) {
    const d = decodeReport(r.msg);
    r.key = d.error ? `unreadable ${r.seq}` : reportId(d.gateway, d.tag, d.t);
  }
  outcome.stored = new Set(outcome.reports.map((r) => r.key));
  outcome.expected = await locateInProcess(run.clock, run.site, run.fleet.filter((r) => outcome.stored.has(idOf(r))), { partitions: run.partitions });
  return outcome;
}

async function stopRun(run) {
  if (!run) return;
  if (process.env.DFE_DEBUG) writeLogs(run);
  for (const s of run.sockets) s.close();
  await Promise.all(run.procs.map((p) => p.stop('SIGKILL', 2000)));
  if (run.cluster) await run.cluster.stop();
  if (run.dir) fs.rmSync(run.dir, { recursive: true, force: true });
}

// Every report sent is stored once, or counted as dropped by the kernel (at most
// `kernelShare` of the fleet) or by the bridge (none).
function checkAccounted(run, outcome, { kernelShare }) {
  const b = outcome.bridge;
  const ids = outcome.reports.map((r) => r.key);
  assert.equal(new Set(ids).size, ids.length, 'a report is stored twice');
  const sent = new Set(run.fleet.map(idOf));
  assert.deepEqual(ids.filter((id) => !sent.has(id)), [], 'stored and never sent');
  const missing = run.fleet.length - ids.length;
  const bridgeDrops = b.dropped + b.failed + b.backlog + b.unconfirmed;
  assert.equal(missing, outcome.kernelDrops + bridgeDrops,
    `${missing} of ${run.fleet.length} sent are not stored; the kernel counted ${outcome.kernelDrops}, the bridge ${JSON.stringify(b)}`);
  assert.equal(b.published, ids.length);
  assert.equal(bridgeDrops + b.unknownSender + b.malformed, 0, JSON.stringify(b));
  assert.ok(outcome.kernelDrops <= kernelShare * run.fleet.length, `the kernel dropped ${outcome.kernelDrops} of ${run.fleet.length}`);
}

// Each partition's reports are stored in the order they were sent.
function checkSentOrder(run, outcome) {
  const order = (list, subjectOf, id) => list.reduce((m, x) => {
    const subject = subjectOf(x);
    if (!m.has(subject)) m.set(subject, []);
    m.get(subject).push(id(x));
    return m;
  }, new Map());
  const n = names('site');
  const sent = order(run.fleet.filter((r) => outcome.stored.has(idOf(r))), (r) => n.reports(partitionOf(r.tag, run.partitions)), idOf);
  const stored = order(outcome.reports, (r) => r.subject, (r) => r.key);
  for (const [subject, ids] of sent) assert.deepEqual(stored.get(subject), ids, subject);
}

// The positions streams hold each position of the replay of what was sent once, bit for bit.
function checkReplay(outcome) {
  const ids = outcome.positions.map((p) => p.id);
  const seen = new Set();
  const twice = ids.filter((id) => seen.size === seen.add(id).size);
  if (process.env.DFE_DEBUG && twice.length) {
    const copies = outcome.positions.filter((p) => twice.includes(p.id)).map((p) => ({ id: p.id, seq: p.seq, subject: p.subject, time: p.time }));
    fs.writeFileSync('/tmp/dfe-cluster-debug-twice.json', JSON.stringify(copies, null, 1));
  }
  assert.deepEqual(twice.slice(0, 5), [], `${twice.length} positions stored twice`);
  const missing = [...outcome.expected.keys()].filter((id) => !seen.has(id));
  assert.equal(missing.length, 0, `${missing.length} missing, for example ${missing.slice(0, 3)}`);
  assert.equal(outcome.positions.length, outcome.expected.size);
  for (const p of outcome.positions) assert.deepEqual(p.body, outcome.expected.get(p.id), p.id);
}

// How late each position came after its report was sent (ms), sorted; printed as a comment.
function lateness(run, outcome) {
  const delays = outcome.positions.map((p) => p.time - run.sentAt.get(reportId(p.body.gateway, p.body.tag, p.body.t))).sort((a, b) => a - b);
  const worst = delays[delays.length - 1];
  const p99 = delays[Math.floor(0.99 * (delays.length - 1))];
  process.stdout.write(`# latest position ${worst.toFixed(0)} ms after its report, p99 ${p99.toFixed(0)} ms\n`);
  return { delays, worst, p99 };
}

// What a process logged (its pino lines' messages) and wrote on standard error.
function logOf(proc) {
  return `${proc.lines.map((l) => `${l.time} ${l.msg}`).join('\n')}\n${proc.stderr()}`;
}

function writeLogs(run) {
  fs.writeFileSync('/tmp/dfe-cluster-debug.log', run.procs.map(logOf).join('\n---\n'));
}

// The messages of `proc`'s log telling of partitions it dropped.
function droppedPartitions(proc) {
  return proc.lines.map((l) => l.msg).filter((msg) => /^partition \d+: dropped \(/.test(msg));
}

module.exports = { startRun, sendFleet, settle, stopRun, checkAccounted, checkSentOrder, checkReplay, lateness, droppedPartitions, idOf };
