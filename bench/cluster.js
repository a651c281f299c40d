#!/usr/bin/env node
'use strict';
// Cluster throughput and latency: a three-node NATS cluster on loopback, 1, 2 and 4 workers in
// turn, the same simulated fleet published into the reports stream as fast as it is
// acknowledged; reports per second until every worker has caught up, and the p99 from report
// to acknowledged position (from the workers' histograms). Then the memory one partition's
// tracking state takes per 1,000 tags (in this process).
//
//   node --expose-gc bench/cluster.js [--workers 1,2,4] [--tags 300] [--duration 20] [--rate 3000]
//                                     [--memory-tags 1000]
//
// Needs nats-server (Debian package nats-server) and build/addon_sim.node. Not a test: it
// prints figures and checks nothing.

const os = require('node:os');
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

// Reports the workers have read (every outcome).
async function readCount(workers) {
  let total = 0;
  for (const w of workers) {
    const text = await (await fetch(`http://127.0.0.1:${w.info.http.port}/metrics`)).text();
    for (const m of text.matchAll(/^dfe_cluster_reports_total\{[^}]*\} (\d+)/gm)) total += Number(m[1]);
  }
  return total;
}

async function until(cond, ms) {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function publishAll(js, n, reports, { ratePerSecond = Infinity } = {}) {
  const started = Date.now();
  let inFlight = [];
  for (let i = 0; i < reports.length; i++) {
    const r = reports[i];
    if (ratePerSecond !== Infinity) {
      const due = started + (i / ratePerSecond) * 1000;
      if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
    }
    const bytes = frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion });
    const send = () => js.publish(n.reports(partitionOf(r.tag, PARTITIONS)), bytes,
      { msgID: reportId(r.gateway, r.tag, r.t), headers: reportHeaders(r.gateway, r.t), timeout: 10000 });
    // A stream just created may still be electing its leader: the same id again is harmless.
    inFlight.push(send().catch(() => send()).catch(() => send()));
    if (inFlight.length >= 1000) {
      await Promise.all(inFlight);
      inFlight = [];
    }
  }
  await Promise.all(inFlight);
}

// Throughput: the fleet is in the stream before the workers start; reports per second from the
// moment every partition is owned until every worker has caught up. Latency: a second copy of
// the fleet (shifted in time) published at `rate` reports per second while the workers run.
async function run(urls, siteFile, reports, count, rate) {
  const siteId = `bench-${count}`;
  const n = names(siteId);
  const nc = await connect({ servers: urls });
  const js = jetstream(nc);
  const workers = [];
  try {
    // Create the streams with a first worker's settings, then preload.
    const { ensureSite } = require('../cluster/streams');
    await ensureSite(nc, n, { replicas: 3, leaseMs: 3000 });
    await publishAll(js, n, reports);
    const started = Date.now();
    workers.push(...await Promise.all(Array.from({ length: count }, (_, i) => startNodeProcess(path.join(root, 'cluster/worker.js'), [
      '--site', siteFile, '--site-id', siteId, '--servers', urls.join(','), '--partitions', String(PARTITIONS),
      '--id', `b${i}`, '--lease-ms', '3000'], { nodeArgs }))));
    await until(async () => (await Promise.all(workers.map(health))).reduce((a, h) => a + h.partitions.length, 0) === PARTITIONS, 60000);
    const owned = Date.now();
    await until(async () => (await readCount(workers)) >= reports.length, 600000);
    const done = Date.now();
    const shift = reports[reports.length - 1].t - reports[0].t + 1000;
    const later = reports.map((r) => ({ ...r, t: r.t + shift }));
    const before = await p99(workers);
    await publishAll(js, n, later, { ratePerSecond: rate });
    await until(async () => (await readCount(workers)) >= 2 * reports.length, 600000);
    return { workers: count, reportsPerSecond: Math.round(reports.length / ((done - owned) / 1000)),
             startSeconds: (owned - started) / 1000, catchUpSeconds: (done - owned) / 1000, p99: await p99(workers, before) };
  } catch (e) {
    for (const w of workers) process.stderr.write(w.stderr());
    throw e;
  } finally {
    await Promise.all(workers.map((w) => w.stop('SIGTERM')));
    await nc.close();
  }
}

// RSS growth from tracking `tags` tags for 10 s of event time in one partition's engines.
async function memoryPerPartition(tags) {
  const clock = engineClock('auto');
  const site = fleetSite({ tags, duration: 10 });
  const reports = [...fleetReports(site, loadSimAddon())];
  const estimator = new Estimator(clock, site);
  const measured = [];
  for (const r of reports) {
    const m = await estimator.estimate(r.gateway, r.iq);
    if (!m.error) measured.push([r, m]);
  }
  global.gc?.();
  const before = process.memoryUsage().rss;
  const tracker = new PartitionTracker(clock, site);
  for (const [r, m] of measured) tracker.locate(r, m);
  global.gc?.();
  const after = process.memoryUsage().rss;
  return { tags, reports: measured.length, bytes: after - before, tracker };
}

async function main() {
  const { values } = parseArgs({ options: {
    workers: { type: 'string', default: '1,2,4' }, tags: { type: 'string', default: '300' },
    duration: { type: 'string', default: '20' }, 'memory-tags': { type: 'string', default: '1000' },
    rate: { type: 'string', default: '3000' },
  } });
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
  const cluster = new NatsCluster(need.bin, 3);
  const rows = [];
  try {
    const urls = await cluster.start();
    await cluster.waitReady();
    for (const count of counts) rows.push(await run(urls, siteFile, reports, count, Number(values.rate)));
  } finally {
    await cluster.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const mem = await memoryPerPartition(Number(values['memory-tags']));
  const base = rows[0]?.reportsPerSecond;
  process.stdout.write(`cores: ${os.availableParallelism()}, engine clock: ${clock.mode}, reports: ${reports.length} (${values.tags} tags, ${values.duration} s)\n`);
  for (const r of rows) {
    process.stdout.write(`${r.workers} worker(s): ${r.reportsPerSecond} reports/s (x${(r.reportsPerSecond / base).toFixed(2)}), ` +
      `partitions owned after ${r.startSeconds} s, caught up in ${r.catchUpSeconds} s; ` +
      `p99 report to position at ${values.rate} reports/s <= ${r.p99} s\n`);
  }
  process.stdout.write(`memory of one partition: ${(mem.bytes / 1048576).toFixed(1)} MiB for ${mem.tags} tags (${mem.reports} reports located)\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exitCode = 1;
});
