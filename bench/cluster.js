#!/usr/bin/env node
'use strict';
// Cluster throughput and latency: a three-node NATS cluster on loopback, 1, 2 and 4 workers in
// turn, the same simulated fleet in the reports stream before the workers start. Throughput:
// reports per second while every worker still has a backlog (from the moment every partition
// is owned and the first 5 % are read until the first worker has read all of its partitions'
// reports), so that neither the start nor the tail where only the worker with the most reports
// still works counts; also the time until all are read. Latency: the p99 from report to
// acknowledged position (the workers' histograms) of a second copy of the first
// `--latency-duration` seconds published at `--rate`.
// Then the memory one partition's tracking state takes per 1,000 tags, each measurement in a
// process of its own.
//
//   node --expose-gc bench/cluster.js [--workers 1,2,4] [--tags 300] [--duration 60] [--rate 3000]
//                                     [--latency-duration 10] [--memory-tags 1000] [--memory-runs 3]
//                                     [--repeat N] (N runs of each worker count, the ratios' confidence)
//                                     [--stream-shards 1] [--batch 1]
//
// DFE_BENCH_PROF=DIR writes a CPU profile of every worker into DIR.
// Needs nats-server (Debian package nats-server) and build/addon_sim.node. Not a test: it
// prints figures and checks nothing.

const os = require('node:os');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { connect } = require('@nats-io/transport-node');
const { jetstream } = require('@nats-io/jetstream');

const root = path.resolve(__dirname, '..');
const frame = require('../server/frame');
const { fleetSite, fleetReports } = require('../tools/sim/lib/fleet');
const { loadSimAddon } = require('../tools/sim/lib/native');
const { engineClock, PartitionTracker, Estimator } = require('../cluster/pipeline');
const { names, partitionOf, reportId } = require('../cluster/names');
const { reportHeaders } = require('../cluster/streams');
const { ReportBatcher, batchHeaders, encodeBatch } = require('../cluster/batch');
const { NatsCluster, requireNatsServer, startNodeProcess } = require('../tests/support/nats-cluster');

const PARTITIONS = 64;
const nodeArgs = process.env.DFE_BENCH_PROF ? ['--cpu-prof', `--cpu-prof-dir=${process.env.DFE_BENCH_PROF}`] : [];

async function health(p) {
  const r = await fetch(`http://127.0.0.1:${p.info.http.port}/health`);
  return r.json();
}

// Cumulative bucket counts of the workers' report-to-position histograms, summed; with `since`
// (an earlier result) the counts since then, and the p99 as the upper bound of its bucket.
async function p99(workers, since) {
  const buckets = new Map();
  for (const w of workers) {
    const text = await (await fetch(`http://127.0.0.1:${w.info.http.port}/metrics`)).text();
    for (const m of text.matchAll(/^dfe_cluster_report_to_position_seconds_bucket\{le="([^"]+)"\} (\d+)/gm)) {
      buckets.set(m[1], (buckets.get(m[1]) || 0) + Number(m[2]));
    }
  }
  if (!since) return buckets;
  for (const [le, c] of since) buckets.set(le, buckets.get(le) - c);
  const total = buckets.get('+Inf') || 0;
  for (const [le, c] of buckets) if (c >= 0.99 * total) return le;
  return null;
}

// Reports each worker has read (every outcome).
async function readCounts(workers) {
  return Promise.all(workers.map(async (w) => {
    const text = await (await fetch(`http://127.0.0.1:${w.info.http.port}/metrics`)).text();
    let total = 0;
    for (const m of text.matchAll(/^dfe_cluster_reports_total\{[^}]*\} (\d+)/gm)) total += Number(m[1]);
    return total;
  }));
}

async function readCount(workers) {
  return (await readCounts(workers)).reduce((a, b) => a + b, 0);
}

async function until(cond, ms) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Batches are numbered across calls: a number used again would be dropped as a duplicate.
let benchBatches = 0;

// Publishes the reports as a bridge would: one message each, or with `batch` > 1 batches of a
// partition's reports (those that come within 5 ms, as a bridge's --batch-ms, at most `batch`).
async function publishAll(js, n, reports, { ratePerSecond = Infinity, window = 2000, batch = 1 } = {}) {
  const started = Date.now();
  let inFlight = 0;
  let room = null;
  let failed = null;
  const send = (subject, payload, opts) => {
    const once = () => js.publish(subject, payload, { ...opts, timeout: 10000 });
    // A stream just created may still be electing its leader: the same id again is harmless.
    inFlight++;
    once().catch(() => once()).catch(() => once()).catch((e) => { failed = e; }).finally(() => {
      inFlight--;
      if (room) {
        room();
        room = null;
      }
    });
  };
  const batcher = new ReportBatcher({ max: batch, lingerMs: 5, send: (p, entries) => send(n.reports(p), encodeBatch(entries),
    { msgID: `batch|bench|${++benchBatches}`, headers: batchHeaders() }) });
  for (let i = 0; i < reports.length; i++) {
    const r = reports[i];
    if (ratePerSecond !== Infinity) {
      const due = started + (i / ratePerSecond) * 1000;
      if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
    }
    while (inFlight >= window) await new Promise((resolve) => { room = resolve; });
    if (failed) throw failed;
    const bytes = frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion });
    const p = partitionOf(r.tag, PARTITIONS);
    if (batch > 1) batcher.add(p, { gateway: r.gateway, t: r.t, bytes });
    else send(n.reports(p), bytes, { msgID: reportId(r.gateway, r.tag, r.t), headers: reportHeaders(r.gateway, r.t) });
  }
  batcher.flushAll();
  while (inFlight > 0) await new Promise((resolve) => { room = resolve; });
  if (failed) throw failed;
}

// The NATS node leading each of `streams`, counted by node ("n0:2 n1:1 n2:1").
async function streamLeaders(jsm, streams) {
  const count = new Map();
  for (const name of streams) {
    const leader = (await jsm.streams.info(name)).cluster?.leader ?? '?';
    count.set(leader, (count.get(leader) ?? 0) + 1);
  }
  return [...count].sort().map(([k, v]) => `${k}:${v}`).join(' ');
}

// Throughput: the fleet is in the stream before the workers start; reports per second while
// every worker has a backlog, sampled every 50 ms. Latency: a second copy of the fleet's first
// `latencyReports` reports (shifted in time) published at `rate` reports per second while the
// workers run.
// CPU time (seconds, user and system) a process has used so far; 0 where /proc cannot tell.
function cpuSeconds(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100; // clock ticks (USER_HZ, 100 on Linux)
  } catch {
    return 0;
  }
}

// The site of one run: a repetition's own, since the buckets (leases, checkpoints) outlive the
// streams deleted after each run.
const benchSite = (count, repetition) => (repetition ? `bench-${count}-${repetition}` : `bench-${count}`);

async function run(cluster, siteFile, reports, count, rate, latencyReports, shards, batch, repetition = 0) {
  const urls = cluster.urls();
  const siteId = benchSite(count, repetition);
  const n = names(siteId);
  const nc = await connect(cluster.connectOptions('admin', { noAsyncTraces: true }));
  const js = jetstream(nc);
  const workers = [];
  let jsm = null;
  let streams = [];
  let leaders = null;
  try {
    // Create the streams with a first worker's settings, then preload.
    const { ensureSite } = require('../cluster/streams');
    let layout;
    ({ jsm, layout } = await ensureSite(nc, n, { replicas: 3, leaseMs: 3000, partitions: PARTITIONS, shards }));
    streams = [...layout.reports, ...layout.positions].map((s) => s.name);
    leaders = await streamLeaders(jsm, streams);
    await publishAll(js, n, reports, { batch });
    const perPartition = new Array(PARTITIONS).fill(0);
    for (const r of reports) perPartition[partitionOf(r.tag, PARTITIONS)]++;
    const started = Date.now();
    workers.push(...await Promise.all(Array.from({ length: count }, (_, i) => startNodeProcess(path.join(root, 'cluster/worker.js'), [
      '--site', siteFile, '--site-id', siteId, '--servers', urls.join(','), '--partitions', String(PARTITIONS),
      '--id', `b${i}`, '--lease-ms', '3000', '--stream-shards', String(shards),
      ...(batch > 1 ? ['--batch-positions'] : [])], { nodeArgs, env: cluster.env('worker') }))));
    let owners;
    await until(async () => {
      owners = await Promise.all(workers.map(health));
      return owners.reduce((a, h) => a + h.partitions.length, 0) === PARTITIONS;
    }, 60000);
    const owned = Date.now();
    const shares = owners.map((h) => h.partitions.reduce((a, p) => a + perPartition[p], 0));
    // Samples of (time, reads per worker) until every report is read.
    const samples = [];
    await until(async () => {
      const counts = await readCounts(workers);
      samples.push({ at: Date.now(), counts, total: counts.reduce((a, b) => a + b, 0),
                     nats: cluster.nodes.reduce((a, node) => a + cpuSeconds(node.proc.pid), 0),
                     workers: workers.reduce((a, w) => a + cpuSeconds(w.proc.pid), 0) });
      return samples[samples.length - 1].total >= reports.length;
    }, 600000);
    const done = Date.now();
    const first = samples.find((x) => x.total >= 0.05 * reports.length) ?? samples[0];
    const busyEnd = samples.find((x) => x.counts.some((c, i) => c >= shares[i])) ?? samples[samples.length - 1];
    const steady = busyEnd.at > first.at ? (busyEnd.total - first.total) / ((busyEnd.at - first.at) / 1000) : NaN;
    // CPU time per report read over the same span: the three NATS servers together, the workers.
    const perReport = (k) => Math.round(((busyEnd[k] - first[k]) / (busyEnd.total - first.total)) * 1e6);
    const shift = reports[reports.length - 1].t - reports[0].t + 1000;
    const later = reports.slice(0, latencyReports).map((r) => ({ ...r, t: r.t + shift }));
    // The positions of the last reports read may still await their acknowledgements: their
    // latencies (from the preload) must not count in the latency phase.
    await until(async () => (await Promise.all(workers.map(health))).every((h) => h.lag === 0), 60000);
    const before = await p99(workers);
    await publishAll(js, n, later, { ratePerSecond: rate, batch });
    await until(async () => (await readCount(workers)) >= reports.length + later.length, 600000);
    return { workers: count, shards, batch, leaders, natsMicros: perReport('nats'), workerMicros: perReport('workers'), reportsPerSecond: Math.round(steady), steadySeconds: (busyEnd.at - first.at) / 1000,
             allPerSecond: Math.round(reports.length / ((done - owned) / 1000)), shares,
             startSeconds: (owned - started) / 1000, catchUpSeconds: (done - owned) / 1000, p99: await p99(workers, before) };
  } catch (e) {
    for (const w of workers) process.stderr.write(w.stderr());
    throw e;
  } finally {
    // DFE_DEBUG=1: every worker's own log too (each step of a takeover, readers reopened).
    if (process.env.DFE_DEBUG) for (const w of workers) process.stderr.write(w.stderr().slice(-20000));
    await Promise.all(workers.map((w) => w.stop('SIGTERM')));
    // The next run's streams need the room on disk.
    if (jsm) {
      for (const name of streams) await jsm.streams.delete(name).catch(() => {});
    }
    await nc.close();
  }
}

// What one partition's tracking state takes, measured in this process (started for this alone),
// garbage collected (twice, with a pause for the sweeper) before and after. With `tags` > 0:
// the reports of `tags` tags over 10 s at 2 Hz are estimated first and their bytes dropped, then
// `runs` trackers, kept alive together, locate all of them. With `tags` 0: `runs` empty trackers
// (the fixed cost of a partition: its engine objects). Returns bytes per tracker: the JavaScript
// heap, memory outside it that the engine reports (external), and the resident set, which alone
// sees the engine's own allocations.
async function memoryChild(tags, asked) {
  // Enough partitions for 3,000 tags at least: fewer move the resident set less than its noise.
  const runs = tags > 0 ? Math.max(asked, Math.ceil(3000 / tags)) : asked;
  const clock = engineClock('auto');
  const site = fleetSite({ tags: Math.max(1, tags), duration: 10 });
  const measured = [];
  if (tags > 0) {
    const estimator = new Estimator(clock, site);
    for (const r of fleetReports(site, loadSimAddon())) {
      const m = await estimator.estimate(r.gateway, r.iq);
      if (!m.error) measured.push([{ t: r.t, gateway: r.gateway, tag: r.tag, motion: r.motion }, m]);
    }
  }
  const settle = async () => {
    for (let i = 0; i < 2; i++) {
      global.gc();
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const u = process.memoryUsage();
    return { heap: u.heapUsed, external: u.external, rss: u.rss };
  };
  const before = await settle();
  const trackers = Array.from({ length: runs }, () => new PartitionTracker(clock, site));
  if (tags > 0) for (const tracker of trackers) for (const [r, m] of measured) tracker.locate(r, m);
  const after = await settle();
  return { tags, reports: measured.length, runs: trackers.length,
           heap: (after.heap - before.heap) / runs, external: (after.external - before.external) / runs, rss: (after.rss - before.rss) / runs };
}

function memoryPerPartition(tags, runs) {
  const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--memory-child', String(tags), '--memory-runs', String(runs)],
    { encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error(`memory measurement failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// The mean of `xs` and the half width of its 95 % confidence interval (Student's t).
function meanAndHalfWidth(xs) {
  const n = xs.length;
  const mean = xs.reduce((a, b) => a + b, 0) / n;
  if (n < 2) return [mean, NaN];
  const sd = Math.sqrt(xs.reduce((a, x) => a + (x - mean) ** 2, 0) / (n - 1));
  const t = [12.71, 4.30, 3.18, 2.78, 2.57, 2.45, 2.36, 2.31, 2.26][n - 2] ?? 1.96;
  return [mean, (t * sd) / Math.sqrt(n)];
}

async function main() {
  const { values } = parseArgs({ options: {
    workers: { type: 'string', default: '1,2,4' }, tags: { type: 'string', default: '300' },
    duration: { type: 'string', default: '60' }, 'memory-tags': { type: 'string', default: '1000' },
    rate: { type: 'string', default: '3000' }, 'latency-duration': { type: 'string', default: '10' },
    'memory-runs': { type: 'string', default: '3' }, 'stream-shards': { type: 'string', default: '1' },
    batch: { type: 'string', default: '1' }, repeat: { type: 'string', default: '1' },
    'memory-child': { type: 'string' }, // internal: one memory measurement (memoryChild)
  } });
  if (values['memory-child']) {
    process.stdout.write(`${JSON.stringify(await memoryChild(Number(values['memory-child']), Number(values['memory-runs'])))}\n`);
    return;
  }
  const need = requireNatsServer();
  if (need.skip) {
    process.stderr.write(`${need.skip}\n`);
    process.exitCode = 2;
    return;
  }
  const counts = values.workers.split(',').map(Number);
  const clock = engineClock('auto');
  const site = fleetSite({ tags: Number(values.tags), duration: Number(values.duration) });
  const reports = [...fleetReports(site, loadSimAddon())];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-bench-'));
  const siteFile = path.join(dir, 'site.json');
  fs.writeFileSync(siteFile, JSON.stringify(site.source));
  const repeat = Number(values.repeat);
  const cluster = new NatsCluster(need.bin, 3, { sites: counts.flatMap((c) => Array.from({ length: repeat }, (_, k) => benchSite(c, k))) });
  const rows = [];
  try {
    await cluster.start();
    await cluster.waitReady();
    const latencyEnd = reports[0].t + Number(values['latency-duration']) * 1000;
    const latencyReports = reports.filter((r) => r.t < latencyEnd).length;
    // Repetitions run every worker count in turn, so that the machine's load drifts alike over
    // each: a ratio is taken within one repetition.
    for (let k = 0; k < repeat; k++) {
      for (const count of counts) {
        rows.push({ repetition: k, ...await run(cluster, siteFile, reports, count, Number(values.rate), latencyReports, Number(values['stream-shards']), Number(values.batch), k) });
        process.stderr.write(`${JSON.stringify({ ...rows[rows.length - 1], load: os.loadavg().map((x) => +x.toFixed(1)) })}\n`);
      }
    }
  } finally {
    await cluster.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // The tracking state of one partition, without its fixed cost (measured apart, over 200 empty
  // partitions, which are too small each to measure one by one). --memory-tags 0: not measured.
  const memoryTags = Number(values['memory-tags']);
  const mem = memoryTags > 0 ? memoryPerPartition(memoryTags, Number(values['memory-runs'])) : null;
  const empty = mem ? memoryPerPartition(0, 200) : null;
  if (mem) for (const k of ['heap', 'external', 'rss']) mem[k] -= empty[k];
  const load = os.loadavg().map((x) => x.toFixed(1)).join(', ');
  const baseOf = (r) => rows.find((x) => x.repetition === r.repetition)?.reportsPerSecond;
  process.stdout.write(`cores: ${os.availableParallelism()}, load average at the end: ${load}, engine clock: ${clock.mode}, ` +
    `reports: ${reports.length} (${values.tags} tags, ${values.duration} s)\n`);
  for (const r of rows) {
    process.stdout.write(`${r.workers} worker(s): ${r.reportsPerSecond} reports/s (x${(r.reportsPerSecond / baseOf(r)).toFixed(2)}) ` +
      `over ${r.steadySeconds} s with every worker busy ` +
      `(reports per worker ${r.shares.join('/')}; ${r.shards} stream(s) of each kind, leaders ${r.leaders}; ` +
      `${r.batch > 1 ? `batches of up to ${r.batch} reports, positions batched; ` : ''}` +
      `CPU per report: NATS ${r.natsMicros} µs, workers ${r.workerMicros} µs); ` +
      `all read ${r.catchUpSeconds} s after every partition was owned (${r.allPerSecond} reports/s, owned after ${r.startSeconds} s); ` +
      `p99 report to position at ${values.rate} reports/s <= ${r.p99} s\n`);
  }
  if (repeat > 1) {
    for (const count of counts.slice(1)) {
      const ratios = rows.filter((r) => r.workers === count).map((r) => r.reportsPerSecond / baseOf(r));
      const nats = rows.filter((r) => r.workers === count).map((r) => r.natsMicros);
      const [m, half] = meanAndHalfWidth(ratios);
      const [nm, nhalf] = meanAndHalfWidth(nats);
      process.stdout.write(`${count} workers against ${counts[0]}: x${m.toFixed(2)} ± ${half.toFixed(2)} (95 % confidence, ` +
        `${ratios.length} runs: ${ratios.map((x) => x.toFixed(2)).join(', ')}); NATS CPU per report ${nm.toFixed(0)} ± ${nhalf.toFixed(0)} µs\n`);
    }
  }
  if (!mem) return;
  const mib = (b) => (b / 1048576).toFixed(1);
  const per1000 = (b) => mib((b * 1000) / mem.tags);
  process.stdout.write(`memory of one partition: ${per1000(mem.rss)} MiB resident per 1,000 tags (JavaScript heap ` +
    `${per1000(mem.heap)} MiB, external ${per1000(mem.external)} MiB; ${mem.runs} partitions of ${mem.tags} tags, ` +
    `${mem.reports} reports each, in a process of their own), plus ${(empty.rss / 1024).toFixed(0)} KiB resident ` +
    `(heap ${(empty.heap / 1024).toFixed(0)} KiB) for each partition's engine objects\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exitCode = 1;
});
