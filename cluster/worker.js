#!/usr/bin/env node
'use strict';
// A positioning worker of the cluster: holds leases on some partitions of the site's reports,
// locates their tags and publishes the positions (docs/SCALING.md).
//
//   node cluster/worker.js --site SITE.json --servers nats://a:4222,nats://b:4222 [options]
//
// Every `leaseMs / 3` the worker renews its heartbeat and its leases, computes which partitions
// it should own among the live workers, acquires those that are free and hands over those it
// should no longer own. SIGTERM hands every partition over and exits.

const os = require('node:os');
const { performance } = require('node:perf_hooks');
const { connect } = require('@nats-io/transport-node');
const { jetstream, jetstreamManager } = require('@nats-io/jetstream');
const promClient = require('prom-client');
const { Reasons, tallies } = require('../server/metrics');

const { names, assignPartitions } = require('./names');
const { engineClock, Estimator, partitionKeyOf } = require('./pipeline');
const { ensureSite, LayoutError, DEFAULT_LIMITS } = require('./streams');
const { PartitionRun, ReadBudget } = require('./partition');
const { PositionPublisher } = require('./publisher');
const { leaseHolder, isHeartbeat, claimedPartitions, checkpointOf, PeerWatch } = require('./leases');
const { parse, integer, connectOptions, ServerHop, serviceCommand, serviceLogger, runMain, OptionError } = require('./options');
const { serveOps, closeServer, sleep } = require('./http');

const DEBUG = Boolean(process.env.DFE_DEBUG);
const FENCE = 0.8; // share of the lease after which an unrenewed partition is dropped
// Requests on the lease path (renewals, the heartbeat, the listing of workers, lease reads)
// time out after this share of the lease: a tick that waits for one still renews within it.
const LEASE_REQUEST = 0.25;
const RENEW_MS = 1000; // how often leases are renewed, at most every third of the lease
// Beyond the lease, the longest from a position's first publish to its publish again by the
// next owner in the fault runs (docs/SCALING.md, "Faults"): 31.7 s, when a NATS node hung and a
// worker's leases lapsed with it; rounded up. The positions stream drops the repeat only
// within its duplicate window, which must therefore outlast the lease and this.
const LONGEST_TAKEOVER_MS = 40000;
const HELD_REPORTS = 4096; // reports read and not yet done, over all partitions (ReadBudget)
// How far a report's event time may be ahead of the time the stream stored it (ms): the bridges
// bound gateways' clocks by their own, but another publisher of reports may write any time.
const MAX_LEAD_MS = 60000;

function withTimeout(promise, ms) {
  let timer;
  const expiry = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('timeout')), ms); });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

function workerMetrics(worker) {
  const registry = new promClient.Registry();
  const r = [registry];
  const runs = () => [...worker.runs.values()];
  return {
    registry,
    owned: new promClient.Gauge({ name: 'dfe_cluster_partitions_owned', help: 'Partitions this worker owns', registers: r,
      collect() { this.set(worker.runs.size); } }),
    replay: new promClient.Gauge({ name: 'dfe_cluster_replay_progress', help: 'Replay progress of the partitions being rebuilt (0-1; 1 when none)', registers: r,
      collect() {
        const replaying = runs().filter((x) => x.replaying);
        this.set(replaying.length ? replaying.reduce((a, x) => a + x.replayProgress(), 0) / replaying.length : 1);
      } }),
    unowned: new promClient.Gauge({ name: 'dfe_cluster_partitions_unowned', help: 'Partitions this worker should own among the live workers and does not yet', registers: r,
      collect() { this.set(worker.unowned().count); } }),
    unownedAge: new promClient.Gauge({ name: 'dfe_cluster_partitions_unowned_seconds', help: 'How long the oldest of them has been waiting for this worker (0 when none)', registers: r,
      collect() { this.set(worker.unowned().ageSeconds); } }),
    lag: new promClient.Gauge({ name: 'dfe_cluster_lag_messages', help: 'Reports in owned partitions not yet read', registers: r,
      collect() { this.set(runs().reduce((a, x) => a + x.pending, 0)); } }),
    reports: new promClient.Counter({ name: 'dfe_cluster_reports_total', help: 'Reports read, by outcome', labelNames: ['outcome'], registers: r }),
    scans: new promClient.Counter({ name: 'dfe_cluster_scans_total', help: 'Reference-beacon scans read, by outcome (one per entry)', labelNames: ['outcome'], registers: r }),
    published: new promClient.Counter({ name: 'dfe_cluster_positions_published_total', help: 'Positions acknowledged by the positions stream', registers: r }),
    takeovers: new promClient.Counter({ name: 'dfe_cluster_takeovers_total', help: 'Partitions acquired', registers: r }),
    catchUp: new promClient.Histogram({ name: 'dfe_cluster_catch_up_seconds', help: 'From taking a partition over to reading its live edge (the replay and the catch-up)', registers: r,
      buckets: [0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 20, 30, 45, 60, 120] }),
    // As the server's: one engine object's results and refusals (a request older than the tag's
    // newest, a combiner result older than the newest it took: docs/SCALING.md).
    locateResults: new promClient.Counter({ name: 'dfe_locate_results_total', help: 'Positions returned by locate, by engine object', labelNames: ['engine'], registers: r }),
    locateRefused: new promClient.Counter({ name: 'dfe_locate_refused_total', help: 'Locate requests refused, by reason and engine object', labelNames: ['reason', 'engine'], registers: r }),
    latency: new promClient.Histogram({ name: 'dfe_cluster_report_to_position_seconds', help: 'From a report entering the stream to its position being acknowledged', registers: r,
      buckets: [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30] }),
  };
}

class Worker {
  // options: site (checked), siteId, servers, partitions, replicas, http, id, leaseMs, replayMs
  // (Infinity: the whole partition), checkpointMs, estimators, clockMode, limits,
  // batchPositions (the positions of one report message in one message), maxLeadMs (how far a
  // report's event time may be ahead of the time the stream stored it; Infinity: any).
  constructor(options) {
    this.o = { leaseMs: 10000, replayMs: Infinity, checkpointMs: 1000, estimators: 4, clockMode: 'auto', maxLeadMs: MAX_LEAD_MS, reorderMs: 0,
               batchPositions: false, ...options };
    this.id = this.o.id;
    this.logger = (this.o.logger ?? serviceLogger('worker')).child({ worker: this.id });
    this.site = this.o.site;
    this.n = names(this.o.siteId);
    this.clock = engineClock(this.o.clockMode);
    this.estimator = new Estimator(this.clock, this.site, { concurrency: this.o.estimators });
    this.runs = new Map();          // partition → PartitionRun
    this.budget = new ReadBudget(HELD_REPORTS);
    this.busy = new Set();          // partitions being acquired or released
    this.failedStarts = new Map();  // partition → { since, ended } of acquisitions that could not read
    this.due = new Map();           // partition → when it was first found to be this worker's (ms), while not owned
    this.jobs = new Set();          // acquisitions and hand-overs under way
    this.connected = false;
    this.stopping = false;
    this.abort = new AbortController();
    this.metrics = workerMetrics(this);
    // The report counter by outcome, one child each (a labelled increment looks the labels up).
    this.counts = Object.fromEntries(['located', 'replayed', 'refused', 'malformed', 'repeated', 'wrongPartition', 'ahead', 'failed']
      .map((o) => [o, this.metrics.reports.labels(o)]));
    this.reasons = new Reasons();
    this.located = tallies(this.metrics.locateResults);
    this.refusedBy = tallies(this.metrics.locateRefused);
    this.scanCounts = Object.fromEntries(['applied', 'replayed', 'malformed', 'wrongPartition', 'failed'].map((o) => [o, this.metrics.scans.labels(o)]));
    this.keyOf = partitionKeyOf(this.site); // the partition key of a tag
    this.references = new Set(this.site.referenceBeacons.map((r) => r.id));
    this.lastCheckpoint = 0;
    this.ticks = 0;
    this.lastListed = new Map(); // worker → when last listed live
    this.claims = new Map();     // worker → the partitions its heartbeat says it holds (or null)
    this.unclaimed = new Map();  // partition → { since, last }: its lease names a worker that does not list it
    this.peerWatch = new PeerWatch({ graceMs: Math.max(3 * this.o.leaseMs, this.o.leaseMs + 10000), partitions: this.o.partitions,
                                     log: (t) => this.log(t) });
    // Settles with the error that makes this worker unable to run at all (serviceCommand exits).
    this.failed = new Promise((resolve) => { this.refuse = resolve; });
  }

  // One locate request's result, in the server's metrics.
  countLocate(engine, result) {
    if (result.error !== undefined) this.refusedBy(this.reasons.label(result.error), engine).inc();
    else this.located(engine).inc();
  }

  log(text) { this.logger.info(text); }

  debug(text) { this.logger.debug(text); }

  health() {
    const runs = [...this.runs.values()];
    const body = {
      status: this.connected ? 'ok' : 'degraded', id: this.id, engineClock: this.clock.mode,
      partitions: runs.map((r) => r.p).sort((a, b) => a - b),
      replaying: runs.filter((r) => r.replaying).map((r) => ({ partition: r.p, progress: r.replayProgress() })),
      lag: runs.reduce((a, r) => a + r.pending + r.queue.length + r.unacked.length, 0),
    };
    if (DEBUG) body.debug = { held: this.budget.held, waiting: this.budget.waiters.length, paused: runs.filter((r) => r.paused).map((r) => r.p), publisher: this.publisher?.size };
    return { ok: this.connected, body };
  }

  async start() {
    this.web = await serveOps(this.o.http, () => this.health(), this.metrics.registry);
    this.running = this.run();
    const h = this.web.address();
    return { http: { address: h.address, port: h.port } };
  }

  async closeConnections() {
    await Promise.all([this.nc?.close(), this.control?.close()].map((c) => c?.catch(() => {})));
    this.nc = null;
    this.control = null;
  }

  // Connects (retrying with backoff), prepares the site's streams, then ticks until stopped.
  async run() {
    for (let wait = 100; !this.stopping; wait = Math.min(wait * 2, 5000)) {
      try {
        this.nc = await connect(connectOptions(this.o.servers, `dfe-worker-${this.id}`, 'worker'));
        // Leases, heartbeats and the listing of workers on a connection of their own: on the
        // one that carries the reports, their answers waited behind everything the readers had
        // asked for, and a busy worker's leases lapsed.
        this.control = await connect(connectOptions(this.o.servers, `dfe-worker-${this.id}-leases`, 'worker'));
        this.js = jetstream(this.nc);
        const requestMs = Math.round(this.o.leaseMs * LEASE_REQUEST);
        const s = await ensureSite(this.nc, this.n, { replicas: this.o.replicas, leaseMs: this.o.leaseMs, limits: this.o.limits,
                                                      partitions: this.o.partitions, shards: this.o.shards,
                                                      leaseConnection: jetstream(this.control, { timeout: requestMs }) });
        this.layout = s.layout;
        this.leases = s.leases;
        this.jsm = s.jsm;
        this.controlJsm = await jetstreamManager(this.control, { timeout: requestMs, checkAPI: false });
        // The idle-reader watch asks the stream for a partition's newest message: beside the
        // ticks, with a timeout of its own (it waited the manager's 20 s inside the tick, and
        // every lease lapsed while a NATS node was lost).
        this.watchJsm = await jetstreamManager(this.nc, { timeout: requestMs, checkAPI: false });
        this.progress = s.progress;
        this.controlHop = new ServerHop(this.control, { log: (t) => this.log(`leases: ${t}`) });
        const dataHop = new ServerHop(this.nc, { log: (t) => this.log(`readers and positions: ${t}`) });
        this.publisher = new PositionPublisher(this.nc, { refused: (e) => dataHop.failed(e), stored: () => dataHop.ok(), connected: () => this.connected, log: (t) => { if (process.env.DFE_DEBUG) this.log(t); } });
        break;
      } catch (e) {
        if (e instanceof LayoutError) {
          // The site's streams are laid out otherwise: no retry helps; the process stops.
          await this.closeConnections();
          this.refuse(e);
          return;
        }
        this.log(`cannot reach the cluster (${e.message}); retrying`);
        await this.closeConnections();
        await sleep(wait, this.abort.signal);
      }
    }
    if (this.stopping) return;
    this.connected = true;
    this.watchStatus();
    this.nc.subscribe(this.n.workersChanged, { callback: (err, m) => { if (!err && m.string() !== this.id) this.wake(); } });
    this.renewing = this.renewLoop();
    while (!this.stopping) {
      const started = Date.now();
      try {
        await this.tick();
      } catch (e) {
        this.log(`tick: ${e.message}`);
      }
      // Ticks keep their period however long one took (a request waiting for its timeout while
      // a NATS node is lost), so that detection stays within a lease and a tick; a worker that
      // hands partitions over wakes the others at once.
      const wait = Math.max(0, started + this.o.leaseMs / 3 - Date.now());
      await new Promise((resolve) => {
        this.wake = resolve;
        sleep(wait, this.abort.signal).then(resolve);
      });
      this.wake = () => {};
    }
  }

  wake() {}

  // Tells the other workers that partitions were handed over, so that they tick now: at once
  // when stopping, else once for the hand-overs of the next 50 ms.
  announce({ now = false } = {}) {
    const send = () => {
      this.announcing = null;
      try {
        this.nc.publish(this.n.workersChanged, this.id);
      } catch (e) {
        this.debug(`announce: ${e.message}`);
      }
    };
    if (now) send();
    else this.announcing ??= setTimeout(send, 50);
  }

  async watchStatus() {
    for await (const s of this.nc.status()) {
      if (s.type === 'disconnect') this.connected = false;
      else if (s.type === 'reconnect') {
        this.connected = true;
        this.publisher.resume();
      }
    }
  }

  value() { return JSON.stringify({ worker: this.id, since: Date.now() }); }

  // This worker's heartbeat: its identifier and the partitions it holds, or is acquiring or
  // handing over.
  heartbeat() {
    return JSON.stringify({ id: this.id, partitions: [...new Set([...this.runs.keys(), ...this.busy])].sort((a, b) => a - b) });
  }

  async tick() {
    const step = async (what, fn) => {
      try {
        return await fn();
      } catch (e) {
        this.log(`${what}: ${e.message}`);
        return undefined;
      }
    };
    // At once, not one after the other: while a NATS node is lost one request may wait for its
    // timeout, and the renewals must not wait behind it (the leases would lapse).
    const t0 = Date.now();
    const [, listed] = await Promise.all([
      step('heartbeat', () => this.leases.put(this.n.workerKey(this.id), this.heartbeat())),
      step('live workers', () => withTimeout(this.liveWorkers(), this.o.leaseMs * LEASE_REQUEST)),
    ]);
    const t3 = Date.now();
    const seen = listed ? [...listed].sort().join(',') : '?';
    if (seen !== this.seen) this.debug(`live workers now ${seen}`);
    this.seen = seen;
    // The first tick only announces this worker: acquiring before the heartbeats of workers
    // started at the same time are visible would take every partition and hand most back.
    if (listed === undefined || this.ticks++ === 0) return;
    const workers = await this.peerWatch.counted(this.id, listed, (p) => this.holderOf(p));
    // Acquisitions and hand-overs run beside the ticks: a slow one must not delay renewals.
    const owners = assignPartitions(this.o.partitions, workers);
    for (let p = 0; p < this.o.partitions; p++) {
      const mine = owners[p] === this.id;
      if (mine && !this.runs.has(p)) {
        if (!this.due.has(p)) this.due.set(p, Date.now());
      } else {
        this.due.delete(p);
      }
      if (this.busy.has(p) || this.stopping) continue;
      if (mine && !this.runs.has(p)) this.track(this.acquire(p));
      else if (!mine && this.runs.has(p)) this.track(this.release(p));
    }
    // Checkpoints and the idle-reader watch go beside the ticks, each at most once at a time:
    // the data plane's requests must never hold up the renewals.
    if (Date.now() - this.lastCheckpoint >= this.o.checkpointMs && !this.checkpointing) {
      this.lastCheckpoint = Date.now();
      this.checkpointing = Promise.all([...this.runs.values()].map((r) => this.checkpoint(r)))
        .finally(() => { this.checkpointing = null; });
    }
    if (!this.watching) {
      this.watching = Promise.all([...this.runs.values()].map((r) => step(`partition ${r.p}: watch`, () => r.watch(this.o.leaseMs))))
        .finally(() => { this.watching = null; });
    }
    if (t3 - t0 > 500) this.debug(`slow tick ${t3 - t0} ms in the lease requests`);
  }

  // Partitions this worker should own and does not yet: { count, ageSeconds } (the oldest's).
  unowned() {
    let oldest = Infinity;
    let count = 0;
    for (const [p, since] of this.due) {
      if (this.runs.has(p)) continue;
      count++;
      oldest = Math.min(oldest, since);
    }
    return { count, ageSeconds: count ? (Date.now() - oldest) / 1000 : 0 };
  }

  track(job) {
    this.jobs.add(job);
    job.catch((e) => this.log(e.message)).finally(() => this.jobs.delete(job));
  }

  // Identifiers of the workers with a live heartbeat. Read from the bucket's stream state rather
  // than by listing keys, which needs a consumer of its own. A worker that stopped deleted its
  // heartbeat: the delete marker it left lasts a lease, but the worker is gone at once (else
  // the partitions it handed over would wait that long).
  // A heartbeat that does not parse as the worker's own counts as absent.
  async liveWorkers() {
    const prefix = `$KV.${this.n.leases}.worker.`;
    const info = await this.controlJsm.streams.info(`KV_${this.n.leases}`, { subjects_filter: `${prefix}*` });
    const ids = Object.keys(info.state.subjects || {}).map((s) => s.slice(prefix.length));
    const bad = [];
    const live = await Promise.all(ids.map(async (id) => {
      if (id === this.id) return id;
      const entry = await this.leases.get(this.n.workerKey(id)).catch(() => undefined);
      if (entry === undefined) return id; // unreadable now: counted as live
      if (!entry || entry.operation !== 'PUT') return null;
      if (isHeartbeat(entry, id)) {
        this.claims.set(id, claimedPartitions(entry));
        return id;
      }
      bad.push(id);
      return null;
    }));
    const unparsed = bad.sort().join(',');
    if (unparsed !== this.unparsed && unparsed) this.log(`heartbeats that do not parse, taken as absent: ${bad.map((id) => `worker.${id}`).join(', ')}`);
    this.unparsed = unparsed;
    const now = Date.now();
    this.listingSince ??= now;
    const out = live.filter((id) => id !== null);
    for (const id of out) this.lastListed.set(id, now);
    for (const [id, at] of this.lastListed) if (now - at > 2 * this.o.leaseMs) this.lastListed.delete(id);
    for (const id of this.claims.keys()) if (!out.includes(id)) this.claims.delete(id);
    return out;
  }

  // How long worker `id` has not been listed live, as far as this worker has looked.
  unlistedFor(id) {
    if (this.listingSince === undefined) return 0;
    return Date.now() - (this.lastListed.get(id) ?? this.listingSince);
  }

  // The worker holding partition p's lease, null when none does (throws when unreadable).
  async holderOf(p) {
    const entry = await this.leases.get(this.n.leaseKey(p));
    return entry && entry.operation === 'PUT' ? leaseHolder(entry) : null;
  }

  // Partition p's lease: { revision } when this worker holds it; { revision, stale } when its
  // value does not parse or names a worker that has not been live for a lease (to be taken over
  // by compare-and-set); null when another worker holds it or it is absent (throws when the
  // bucket cannot be read).
  async leaseState(p) {
    const entry = await this.leases.get(this.n.leaseKey(p));
    if (!entry || entry.operation !== 'PUT') return null;
    const holder = leaseHolder(entry);
    if (holder === this.id) return { revision: entry.revision };
    if (holder === null) return { revision: entry.revision, stale: 'its value does not parse' };
    if (this.unlistedFor(holder) >= this.o.leaseMs) return { revision: entry.revision, stale: `worker ${holder} has had no heartbeat for a lease` };
    // A live worker's heartbeat lists what it holds: a lease in its name that it has not listed
    // for a lease is no lease of its (its heartbeats trail its acquisitions by a tick at most).
    const claimed = this.claims.get(holder);
    if (!claimed || claimed.has(p)) {
      this.unclaimed.delete(p);
      return null;
    }
    // Seen so since the first of the checks of the last lease, each a tick apart.
    const now = Date.now();
    const seen = this.unclaimed.get(p);
    const since = seen && now - seen.last < this.o.leaseMs ? seen.since : now;
    this.unclaimed.set(p, { since, last: now });
    if (now - since >= this.o.leaseMs) return { revision: entry.revision, stale: `worker ${holder} does not list it as its own` };
    return null;
  }

  // Renews every lease about once a second (at most every third of the lease), each partition's
  // renewal waiting for its previous one: while a NATS node is lost the lease bucket's new leader
  // can take several seconds to be elected, and a renewal must land as soon as it is, not a
  // third of a lease later, before the key's TTL has run out.
  async renewLoop() {
    const every = Math.min(RENEW_MS, this.o.leaseMs / 3);
    while (!this.stopping) {
      const started = Date.now();
      this.renewAll();
      await sleep(Math.max(0, started + every - Date.now()), this.abort.signal);
    }
  }

  renewAll() {
    return Promise.all([...this.runs.values()].map((run) => {
      run.renewal ??= this.renew(run).catch((e) => this.log(`partition ${run.p}: renewal: ${e.message}`))
        .finally(() => { run.renewal = null; });
      return run.renewal;
    }));
  }

  async renew(run) {
    // The lease runs from the renewal's sending at the latest, on this process's own clock.
    const sent = performance.now();
    try {
      run.lease.revision = await this.leases.update(this.n.leaseKey(run.p), this.value(), run.lease.revision);
      run.lease.renewedAt = sent;
      this.controlHop.ok();
    } catch (e) {
      this.controlHop.failed(e);
      if (/wrong last sequence/i.test(e.message)) {
        // A renewal that timed out here may still have been stored: then the key is ours.
        const revision = await this.ownRevision(run.p).catch(() => undefined);
        if (revision === null) return this.lose(run, 'lease taken over or expired');
        if (revision !== undefined) {
          run.lease.revision = revision;
          run.lease.renewedAt = sent;
        }
      }
      if (run.fenced()) return this.lose(run, 'lease not renewed in time');
    }
    return undefined;
  }

  // Whether a lease renewed (or acquired) at `renewedAt` (performance.now()) may have lapsed:
  // past this, nothing of its partition is published.
  leaseLapsed(renewedAt) {
    return performance.now() - renewedAt >= FENCE * this.o.leaseMs;
  }

  // The revision of partition p's lease key when this worker holds it, else null (throws when
  // the bucket cannot be read).
  async ownRevision(p) {
    const entry = await this.leases.get(this.n.leaseKey(p));
    return entry && entry.operation === 'PUT' && leaseHolder(entry) === this.id ? entry.revision : null;
  }

  // The checkpoint of partition p from its entry; one that does not parse counts as none (the
  // partition is read and published from its first report) but keeps its revision, which the
  // next write replaces.
  checkpointOf(p, entry) {
    if (!entry || entry.operation !== 'PUT') return null;
    const c = checkpointOf(entry);
    if (c) return { ...c, revision: entry.revision };
    this.log(`partition ${p}: checkpoint does not parse: taken as absent`);
    return { seq: 0, t: null, replaySeq: 1, revision: entry.revision };
  }

  async checkpoint(run) {
    try {
      if (!(await run.saveCheckpoint())) await this.lose(run, 'checkpoint written by another worker');
    } catch (e) {
      this.log(`partition ${run.p}: checkpoint: ${e.message}`);
    }
  }

  async acquire(p) {
    this.busy.add(p);
    const a0 = Date.now();
    const asked = performance.now();
    try {
      let revision;
      try {
        revision = await this.leases.create(this.n.leaseKey(p), this.value());
      } catch (e) {
        if (Date.now() - a0 > 1000) this.debug(`partition ${p}: create failed after ${Date.now() - a0} ms: ${e.message}`);
        // Held by another worker, unreachable, an earlier create of ours that timed out here, or
        // a value no worker wrote.
        const state = await this.leaseState(p).catch(() => null);
        if (state === null) return;
        revision = state.revision;
        if (state.stale) {
          this.log(`partition ${p}: lease taken as absent (${state.stale})`);
          revision = await this.leases.update(this.n.leaseKey(p), this.value(), state.revision).catch(() => null);
          if (revision === null) return;
        }
      }
      const a1 = Date.now();
      const entry = await this.progress.get(this.n.progressKey(p));
      const a2 = Date.now();
      const checkpoint = this.checkpointOf(p, entry);
      // A takeover whose reader could not be created (a request timing out while a NATS node
      // is lost) is tried again on a later tick: its catch-up counts from the first attempt.
      const failed = this.failedStarts.get(p);
      const since = failed && a0 - failed.ended <= this.o.leaseMs ? failed.since : a0;
      const run = new PartitionRun(this, p, { revision, renewedAt: asked }, checkpoint, since);
      this.runs.set(p, run);
      this.metrics.takeovers.inc();
      try {
        await run.start();
        this.failedStarts.delete(p);
        this.debug(`partition ${p}: acquired: create ${a1 - a0} ms, progress ${a2 - a1} ms, open ${Date.now() - a2} ms`);
      } catch (e) {
        this.log(`partition ${p}: cannot start reading: ${e.message}`);
        this.failedStarts.set(p, { since: run.takenAt, ended: Date.now() });
        await this.release(p);
      }
    } finally {
      this.busy.delete(p);
    }
  }

  // Hands a partition over: drain, checkpoint, delete the lease.
  async release(p) {
    const run = this.runs.get(p);
    if (!run) return;
    this.busy.add(p);
    try {
      const r0 = Date.now();
      await run.stop({ drain: true });
      const r1 = Date.now();
      this.runs.delete(p);
      // No renewal after this one: the delete names the revision it leaves.
      await run.renewal;
      await this.leases.delete(this.n.leaseKey(p), { previousSeq: run.lease.revision }).catch(() => {});
      this.debug(`partition ${p}: released: drain and checkpoint ${r1 - r0} ms, lease deleted ${Date.now() - r1} ms`);
      if (!this.stopping) this.announce();
    } finally {
      this.busy.delete(p);
    }
  }

  async lose(run, why) {
    if (this.runs.get(run.p) !== run) return;
    this.log(`partition ${run.p}: dropped (${why})`);
    this.runs.delete(run.p);
    await run.stop({ drain: false });
  }

  // Hands every partition over and disconnects (SIGTERM).
  async stop() {
    if (this.stopping) return;
    this.stopping = true;
    this.debug('stopping');
    this.abort.abort();
    await this.running;
    // Not the watch nor a round of checkpoints under way: each partition's release stops its
    // reader and writes its checkpoint itself.
    await Promise.all([...this.jobs]);
    this.debug(`stopping: jobs done, releasing ${this.runs.size}`);
    if (this.nc) {
      await Promise.all([...this.runs.keys()].map((p) => this.release(p)));
      this.debug('stopping: released');
      await this.leases?.delete(this.n.workerKey(this.id)).catch(() => {});
      this.debug('stopping: heartbeat deleted');
      this.announce({ now: true });
      this.publisher?.close();
      await this.nc.drain().catch(() => {});
      await this.control?.drain().catch(() => {});
    }
    await closeServer(this.web);
  }
}

const HELP = `Usage: PROG --site FILE [options]
  --servers LIST        NATS servers, comma separated (nats://127.0.0.1:4222)
  --site-id ID          site identifier in subjects, streams and buckets (site)
  --partitions N        partitions (64)            --replicas N   stream replicas (3)
  --id ID               worker identifier (host name and process id)
  --http ADDRESS:PORT   /health and /metrics (127.0.0.1:0)
  --lease-ms MS         lease time (10000)         --checkpoint-ms MS  (1000)
  --replay-ms MS|all    event time replayed on takeover (all: the whole partition)
  --stream-shards N|auto  streams of each kind a new site's reports and positions are
                        spread over (auto: the site's own layout, 1 for a new site)
  --duplicate-window-ms MS  how long the streams of a new site drop a repeated message id
                        (120000); at least --lease-ms + ${LONGEST_TAKEOVER_MS}
  --estimators N        estimations at once (4)
  --engine-clock MODE   auto, event, manual or wall (auto)
  --batch-positions     publish the positions of one report message as one message, a JSON
                        array (for bridges with --batch)
  --reorder-ms MS       hold each report this long in event time before locating it, so
                        that one arriving a little late is placed, not refused (0: none)
  --max-lead-ms MS|off  a report stamped further ahead of the time the stream stored it is
                        passed over and counted (60000; off: none)
  --log-level LEVEL     fatal, error, warn, info (default), debug, trace or silent
  -h, --help            this text
Log lines (pino, JSON) go to standard output. SIGTERM, SIGINT or SIGHUP hand the partitions
over and stop it (exit status 0). Exit status 1: a site file that does not check, or a site
this worker cannot run; 2: a wrong invocation. See docs/SCALING.md.`;

function options(argv) {
  return parse(argv, {
    id: { type: 'string', default: `${os.hostname()}-${process.pid}` },
    'lease-ms': { type: 'string', default: '10000' },
    'replay-ms': { type: 'string', default: 'all' },
    'checkpoint-ms': { type: 'string', default: '1000' },
    estimators: { type: 'string', default: '4' },
    'stream-shards': { type: 'string', default: 'auto' },
    'engine-clock': { type: 'string', default: 'auto' },
    'batch-positions': { type: 'boolean', default: false },
    'duplicate-window-ms': { type: 'string', default: String(DEFAULT_LIMITS.duplicateWindowMs) },
    'max-lead-ms': { type: 'string', default: String(MAX_LEAD_MS) },
    'reorder-ms': { type: 'string', default: '0' },
  }, (v, common) => {
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(v.id)) throw new OptionError(`--id ${v.id}: use 1-64 letters, digits, - or _`);
    const leaseMs = integer(v['lease-ms'], 'lease-ms', 500, 600000);
    const duplicateWindowMs = integer(v['duplicate-window-ms'], 'duplicate-window-ms', 1000, 86400000);
    if (duplicateWindowMs < leaseMs + LONGEST_TAKEOVER_MS) {
      throw new OptionError(`--duplicate-window-ms ${duplicateWindowMs}: at least the lease plus the longest takeover measured ` +
        `(${leaseMs} + ${LONGEST_TAKEOVER_MS} ms) is required, else a takeover can store positions twice`);
    }
    const reorderMs = integer(v['reorder-ms'], 'reorder-ms', 0, 10000);
    if (reorderMs > 0 && v['batch-positions']) throw new OptionError('--reorder-ms and --batch-positions: give one of them');
    return {
      id: v.id,
      leaseMs,
      reorderMs,
      limits: { duplicateWindowMs },
      replayMs: v['replay-ms'] === 'all' ? Infinity : integer(v['replay-ms'], 'replay-ms', 0, 86400000),
      checkpointMs: integer(v['checkpoint-ms'], 'checkpoint-ms', 50, 600000),
      estimators: integer(v.estimators, 'estimators', 1, 256),
      shards: v['stream-shards'] === 'auto' ? 'auto' : integer(v['stream-shards'], 'stream-shards', 1, common.partitions),
      clockMode: v['engine-clock'],
      batchPositions: v['batch-positions'],
      maxLeadMs: v['max-lead-ms'] === 'off' ? Infinity : integer(v['max-lead-ms'], 'max-lead-ms', 0, 86400000),
    };
  });
}

const run = serviceCommand('worker', {
  options, help: HELP, create: (o) => new Worker(o),
  listening: (bound, w) => ({ id: w.id, engineClock: w.clock.mode, ...bound }), stopped: (w) => ({ id: w.id }),
});

module.exports = { Worker, run };

if (require.main === module) runMain('worker', run);
