#!/usr/bin/env node
'use strict';
// A worker against a half-dead cluster: a three-node NATS cluster on loopback, one worker, the
// test fleet published at `--rate` reports per second; after `--healthy` seconds `--kill` nodes
// are killed and the run goes on degraded for `--degraded` seconds. Prints the worker's resident
// set (and its peak), health and backlog every `--every` seconds. Not a test: figures only.
//
//   node bench/cluster-degraded.js [--kill 2] [--healthy 10] [--degraded 60] [--rate 2000]
//                                  [--lease-ms 3000] [--backlog REPORTS] [--verbose] (the worker's last log lines)
//
// Needs nats-server (Debian package nats-server) and build/addon_sim.node.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { connect } = require('@nats-io/transport-node');
const { jetstream } = require('@nats-io/jetstream');

const frame = require('../server/frame');
const { fleetSite, fleetReports } = require('../tools/sim/lib/fleet');
const { loadSimAddon } = require('../tools/sim/lib/native');
const { names, partitionOf, reportId } = require('../cluster/names');
const { ensureSite, reportHeaders } = require('../cluster/streams');
const { NatsCluster, requireNatsServer, startNodeProcess } = require('../tests/support/nats-cluster');

const root = path.resolve(__dirname, '..');
const PARTITIONS = 64;

// Resident set and its peak of a process (bytes), from /proc.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN) * 1024;
  return { rss: kib('VmRSS'), peak: kib('VmHWM') };
}

async function main() {
  const { values } = parseArgs({ options: {
    kill: { type: 'string', default: '2' }, healthy: { type: 'string', default: '10' },
    degraded: { type: 'string', default: '60' }, rate: { type: 'string', default: '2000' },
    every: { type: 'string', default: '5' }, tags: { type: 'string', default: '300' },
    'lease-ms': { type: 'string', default: '3000' }, verbose: { type: 'boolean', default: false },
    backlog: { type: 'string', default: '0' },
  } });
  const need = requireNatsServer();
  if (need.skip) {
    process.stderr.write(`${need.skip}\n`);
    process.exitCode = 2;
    return;
  }
  const site = fleetSite({ tags: Number(values.tags), duration: 20 });
  const reports = [...fleetReports(site, loadSimAddon())];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-degraded-'));
  const siteFile = path.join(dir, 'site.json');
  fs.writeFileSync(siteFile, JSON.stringify(site.source));
  const cluster = new NatsCluster(need.bin, 3, { sites: ['degraded'] });
  let worker = null;
  let nc = null;
  try {
    const urls = await cluster.start();
    await cluster.waitReady();
    const n = names('degraded');
    nc = await connect(cluster.connectOptions('admin', { maxReconnectAttempts: -1, reconnectTimeWait: 250 }));
    await ensureSite(nc, n, { replicas: 3, leaseMs: 3000 });
    const js = jetstream(nc);
    // A backlog the worker is still catching up on when the nodes go.
    const backlog = Math.min(reports.length, Number(values.backlog));
    for (let i = 0; i < backlog; i += 500) {
      await Promise.all(reports.slice(i, Math.min(backlog, i + 500)).map((r) => js.publish(n.reports(partitionOf(r.tag, PARTITIONS)),
        frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion }),
        { msgID: reportId(r.gateway, r.tag, r.t), headers: reportHeaders(r.gateway, r.t), timeout: 10000 })));
    }
    worker = await startNodeProcess(path.join(root, 'cluster/worker.js'), ['--site', siteFile, '--site-id', 'degraded',
      '--servers', urls.join(','), '--partitions', String(PARTITIONS), '--id', 'd0', '--lease-ms', values['lease-ms']], { env: cluster.env('worker') });
    const port = worker.info.http.port;
    const span = reports[reports.length - 1].t - reports[0].t + 1000;
    const rate = Number(values.rate);
    const started = Date.now();
    const end = started + (Number(values.healthy) + Number(values.degraded)) * 1000;
    let killed = false;
    let nextSample = started;
    let sent = 0;
    let failed = 0;
    let inFlight = 0;
    for (let i = backlog; Date.now() < end; i++) {
      const due = started + ((i - backlog) / rate) * 1000;
      if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      if (!killed && Date.now() - started >= Number(values.healthy) * 1000) {
        killed = true;
        for (let k = 0; k < Number(values.kill); k++) await cluster.kill(k);
        process.stdout.write(`${((Date.now() - started) / 1000).toFixed(0)} s: killed ${values.kill} of 3 nodes\n`);
      }
      if (Date.now() >= nextSample) {
        nextSample += Number(values.every) * 1000;
        const g = memoryOf(worker.proc.pid);
        const h = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(5000) }).then((r) => r.json(), () => null);
        const mib = (b) => (b / 1048576).toFixed(0);
        process.stdout.write(`${((Date.now() - started) / 1000).toFixed(0)} s: worker rss ${mib(g.rss)} MiB (peak ${mib(g.peak)}), ` +
          `${h ? `${h.status}, ${h.partitions.length} partitions, lag ${h.lag}` : 'no health'}; reports stored ${sent}, failed ${failed}\n`);
      }
      const r = reports[i % reports.length];
      const t = r.t + Math.floor(i / reports.length) * span;
      if (inFlight >= 2000) {
        failed++;
        continue;
      }
      inFlight++;
      js.publish(n.reports(partitionOf(r.tag, PARTITIONS)), frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion }),
        { msgID: reportId(r.gateway, r.tag, t), headers: reportHeaders(r.gateway, t), timeout: 2000 })
        .then(() => { sent++; }, () => { failed++; }).finally(() => { inFlight--; });
    }
  } catch (e) {
    if (worker) process.stderr.write(worker.stderr());
    throw e;
  } finally {
    if (worker && values.verbose) process.stderr.write(worker.stderr().split('\n').slice(-40).join('\n'));
    if (worker) await worker.stop('SIGKILL');
    await nc?.close().catch(() => {});
    await cluster.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exitCode = 1;
});
