#!/usr/bin/env node
'use strict';
// The gateway bridge: takes gateway datagrams (UDP, or core NATS subjects that NATS's MQTT
// listener fills) and publishes each report to its partition's subject of the reports stream;
// with --mqtt also the reference-beacon scans tags report, to their tag's partition subject.
// It keeps no state beyond counters, so any number of bridges may run side by side. A message's
// id, which the stream deduplicates by, is a keyed digest of the report (gateway, tag, event
// time) under a key of this bridge's run that never leaves the process: a retry is stored once,
// and no other client, even one allowed to publish reports, can name a report before it comes.
// (A report two bridges both get is stored twice; the worker passes over the repeat.)
//
//   node cluster/bridge.js --site SITE.json [--udp 127.0.0.1:5600 --senders SENDERS.json]
//                          [--mqtt] [--servers nats://…] [--site-id ID] [--http ADDRESS:PORT]

const { createHmac, randomBytes } = require('node:crypto');
const fs = require('node:fs');
const { connect } = require('@nats-io/transport-node');
const { jetstream, jetstreamManager } = require('@nats-io/jetstream');
const promClient = require('prom-client');

const frame = require('../server/frame');
const { names, partitionOf, reportId } = require('./names');
const { readScans } = require('../server/scans');
const { scanMessage, scanId, validTag } = require('./scans');
const { partitionKeyOf } = require('./pipeline');
const { reportHeaders } = require('./streams');
const { ReportBatcher, batchHeaders, encodeBatch } = require('./batch');
const { parse, integer, endpoint, connectOptions, serviceCommand, serviceLogger, runMain, OptionError, ServerHop } = require('./options');
const { serveOps, closeServer, sleep } = require('./http');
const { OrderedPublisher } = require('./ordered');
const { UdpReceiver } = require('./udp-receiver');

// The step by which the event time of reports without one moves on when the clock has not:
// 1/1024 ms, a whole number of the smallest steps a double holds near the current epoch time.
const ARRIVAL_STEP_MS = 1 / 1024;

// Reports by outcome. published: stored; failed: not stored (publishing gave up, and the stream
// does not hold it); unconfirmed: publishing gave up and the stream could not be asked;
// dropped: the oldest datagrams of a full receive buffer; backlog: an MQTT report while the
// bridge held its most; clockSkew: stamped by a gateway clock too far from the bridge's.
const OUTCOMES = ['published', 'failed', 'unconfirmed', 'short', 'oversized', 'malformed', 'unknownSender', 'unknownGateway', 'backlog', 'dropped', 'clockSkew'];
// How far a gateway's own clock may be from the bridge's by default (ms), as the location server.
const MAX_CLOCK_SKEW_MS = 2000;
// Scans by outcome, one per entry of a message (a message that cannot be read counts once).
const SCAN_OUTCOMES = ['published', 'failed', 'unconfirmed', 'malformed', 'unknownReference', 'unknownTag', 'backlog'];

// Datagrams asked of the receiving thread at once.
const TAKE = 512;

class Bridge {
  // options: site (checked site), siteId, servers, partitions, http, udp ({address, port} or
  // null), senders (Map "address:port" → gateway id), mqtt (boolean), maxInFlight (reports
  // held at most: waiting or being published), maxHeldBytes (their bytes at most), retryMs and
  // attempts (how long and how often one message is sent at most), receiveBuffer (datagrams
  // the receiving thread holds at most), udpBufferBytes (the socket's receive buffer asked of
  // the kernel), clock (() => ms, the event time of datagrams without one), batch (reports per
  // message at most; 1: one report per message), batchMs (how long a batch waits for more),
  // maxClockSkewMs (a datagram stamped by its gateway further than this from `clock` is refused;
  // Infinity: any finite time is taken).
  constructor(options) {
    this.o = { maxInFlight: 65536, maxHeldBytes: 64 << 20, retryMs: 30000, attempts: 40, receiveBuffer: 65536,
               udpBufferBytes: 8 << 20, clock: Date.now, batch: 1, batchMs: 5, maxClockSkewMs: MAX_CLOCK_SKEW_MS, ...options };
    this.logger = this.o.logger ?? serviceLogger('bridge');
    this.n = names(this.o.siteId);
    this.keyOf = partitionKeyOf(this.o.site);
    this.gateways = new Set(this.o.site.gateways.map((g) => g.id));
    // Who sends UDP: --senders, else the "address" and "port" of the site's gateways, as for the
    // location server.
    this.senders = this.o.senders ?? new Map(this.o.site.gateways.filter((g) => g.address !== undefined)
      .map((g) => [`${g.address}:${g.port}`, g.id]));
    // Settles with the reason this bridge cannot run (serviceCommand exits with status 2).
    this.failed = new Promise((resolve) => { this.refuse = resolve; });
    this.references = new Set(this.o.site.referenceBeacons.map((r) => r.id));
    this.inFlight = 0;
    this.lastArrival = -Infinity;
    // The key of this run's message ids (messageId), kept in memory only.
    this.idKey = randomBytes(32);
    this.batches = 0; // batches are named by their number: a retry repeats its id
    this.batcher = this.o.batch > 1
      ? new ReportBatcher({ max: this.o.batch, lingerMs: this.o.batchMs, send: (p, entries) => this.publishBatch(p, entries) })
      : null;
    this.connected = false;
    this.registry = new promClient.Registry();
    const r = [this.registry];
    this.reports = new promClient.Counter({
      name: 'dfe_bridge_reports_total', help: 'Gateway reports by outcome', labelNames: ['outcome'], registers: r,
    });
    for (const o of OUTCOMES) this.reports.inc({ outcome: o }, 0);
    this.counts = Object.fromEntries(OUTCOMES.map((o) => [o, 0]));
    this.scans = new promClient.Counter({
      name: 'dfe_bridge_scans_total', help: 'Reference-beacon scans by outcome', labelNames: ['outcome'], registers: r,
    });
    for (const o of SCAN_OUTCOMES) this.scans.inc({ outcome: o }, 0);
    this.scanCounts = Object.fromEntries(SCAN_OUTCOMES.map((o) => [o, 0]));
    this.retries = new promClient.Counter({ name: 'dfe_bridge_publish_retries_total', help: 'Publishes sent again after a timeout or an error', registers: r });
    this.retryCount = 0;
    const bridge = this;
    this.kernelDrops = new promClient.Counter({
      name: 'dfe_bridge_udp_kernel_drops_total', help: 'Datagrams the kernel dropped for the UDP socket (its receive buffer was full)', registers: r,
      async collect() { await bridge.readKernelDrops(); },
    });
    this.kernelDropCount = 0;
    this.receiveBufferBytes = new promClient.Gauge({ name: 'dfe_bridge_udp_receive_buffer_bytes', help: 'The UDP socket\'s receive buffer, as the kernel reports it', registers: r });
    this.abort = new AbortController();
    this.pipeline = new OrderedPublisher({
      publish: (subject, payload, o) => this.js.publish(subject, payload, o).then((ack) => {
        this.hop?.ok();
        return ack;
      }, (e) => {
        this.hop?.failed(e);
        throw e;
      }),
      newestId: (subject) => this.newestId(subject),
      done: (entry, outcome) => entry.settled(outcome),
      retried: () => this.retried(),
      log: (text) => this.logger.warn(text),
      retryMs: this.o.retryMs, attempts: this.o.attempts, signal: this.abort.signal,
    });
  }

  // Reads the kernel's drops for the socket into the counter; resolves with the count.
  async readKernelDrops() {
    const now = await this.receiver?.kernelDrops();
    if (now === null || now === undefined) return this.kernelDropCount;
    if (now > this.kernelDropCount) this.kernelDrops.inc(now - this.kernelDropCount);
    this.kernelDropCount = Math.max(this.kernelDropCount, now);
    return this.kernelDropCount;
  }

  retried() {
    this.retryCount++;
    this.retries.inc();
  }

  // The message id of the newest message on `subject`, or null (a lookup that cannot be made
  // throws).
  async newestId(subject) {
    this.streamOf ??= new Map();
    let stream = this.streamOf.get(subject);
    if (!stream) this.streamOf.set(subject, stream = await this.jsm.streams.find(subject));
    const m = await this.jsm.streams.getMessage(stream, { last_by_subj: subject });
    return m?.header?.get('Nats-Msg-Id') ?? null;
  }

  // Room for more input: what the bridge holds is under its bounds.
  get room() {
    return Math.max(0, this.o.maxInFlight - this.inFlight) * (this.pipeline.heldBytes < this.o.maxHeldBytes ? 1 : 0);
  }

  // Asks the receiving thread for more datagrams once this turn of the event loop is over.
  wantMore() {
    if (!this.receiver || this.asking) return;
    this.asking = setImmediate(() => {
      this.asking = null;
      const n = Math.min(TAKE, this.room);
      if (n > 0) this.receiver.ask(n);
    });
  }

  count(outcome, n = 1) {
    this.counts[outcome] += n;
    this.reports.inc({ outcome }, n);
  }

  countScans(outcome, n = 1) {
    if (n === 0) return;
    this.scanCounts[outcome] += n;
    this.scans.inc({ outcome }, n);
  }

  async start() {
    this.web = await serveOps(this.o.http, () => ({
      ok: this.connected,
      body: { status: this.connected ? 'ok' : 'degraded', reports: this.counts, scans: this.scanCounts, inFlight: this.inFlight,
              publishRetries: this.retryCount, udp: this.receiver ? { receiveBufferBytes: this.receiver.bound?.receiveBufferBytes, kernelDrops: this.kernelDropCount } : undefined },
    }), this.registry);
    this.nc = await this.connectWithBackoff();
    if (!this.nc) return this.addresses();
    this.js = jetstream(this.nc);
    this.hop = new ServerHop(this.nc, { log: (t) => this.logger.warn(t) });
    this.jsm = await jetstreamManager(this.nc, { timeout: 2000, checkAPI: false });
    this.watchStatus();
    if (this.o.mqtt) {
      this.sub = this.nc.subscribe(this.n.gatewayReports, { queue: 'dfe-bridge', callback: (err, m) => {
        if (err) return;
        const gateway = this.n.gatewayOfSubject(m.subject);
        if (gateway === null) this.count('unknownGateway');
        else if (this.room === 0) this.count('backlog');
        else this.onReport(gateway, Buffer.from(m.data));
      } });
      this.scanSub = this.nc.subscribe(this.n.tagScans, { queue: 'dfe-bridge', callback: (err, m) => {
        if (!err) this.onScan(this.n.tagOfSubject(m.subject), m.data);
      } });
    }
    if (this.o.udp && this.senders.size === 0) {
      this.refuse(new Error('--udp: no gateway of the site gives the "address" and "port" it sends from; give them, or --senders FILE'));
    } else if (this.o.udp) {
      await this.listenUdp();
    }
    return this.addresses();
  }

  addresses() {
    const h = this.web.address();
    const out = { http: { address: h.address, port: h.port } };
    if (this.receiver?.bound) out.udp = { address: this.receiver.bound.address, port: this.receiver.bound.port };
    return out;
  }

  async connectWithBackoff() {
    for (let wait = 100; !this.abort.signal.aborted; wait = Math.min(wait * 2, 5000)) {
      try {
        const nc = await connect(connectOptions(this.o.servers, 'dfe-bridge', 'bridge'));
        this.connected = true;
        return nc;
      } catch (e) {
        this.logger.warn(`cannot reach the cluster (${e.message}); retrying`);
        await sleep(wait, this.abort.signal);
      }
    }
    return null;
  }

  async watchStatus() {
    for await (const s of this.nc.status()) {
      if (s.type === 'disconnect') this.connected = false;
      else if (s.type === 'reconnect') this.connected = true;
    }
  }

  // The UDP input, received on a thread of its own (cluster/udp-receiver.js).
  async listenUdp() {
    const { address, port } = this.o.udp;
    this.receiver = new UdpReceiver({
      address, port, bufferBytes: this.o.udpBufferBytes, capacity: this.o.receiveBuffer,
      onDatagrams: (datagrams, dropped) => {
        if (dropped > 0) this.count('dropped', dropped);
        for (const d of datagrams) {
          const gw = this.senders.get(d.sender);
          if (gw === undefined) this.count('unknownSender');
          else this.onReport(gw, d.bytes);
        }
        this.wantMore();
      },
      onError: (e) => this.logger.error(`UDP socket: ${e.message}`),
    });
    const bound = await this.receiver.start();
    this.receiveBufferBytes.set(bound.receiveBufferBytes);
    // The kernel's drops, read twice a second for /health (the metric reads them itself).
    this.dropWatch = setInterval(() => { this.readKernelDrops(); }, 500);
    this.dropWatch.unref();
    // Linux grants at most net.core.rmem_max (and reports twice what it grants).
    if (bound.receiveBufferBytes < this.o.udpBufferBytes) {
      this.logger.warn(`the UDP receive buffer is ${bound.receiveBufferBytes} bytes, not the ${this.o.udpBufferBytes} asked for ` +
        '(raise net.core.rmem_max)');
    }
    this.wantMore();
  }

  // One datagram of gateway `gateway`.
  onReport(gateway, bytes) {
    if (!this.gateways.has(gateway)) return this.count('unknownGateway');
    const d = frame.decode(bytes, { withTime: true });
    if (d.error) return this.count(d.error);
    // A gateway's clock far from this one's (or a forged time) would move the engine's time
    // for every tag of the partition.
    if (d.time !== undefined && !(Math.abs(d.time - this.o.clock()) <= this.o.maxClockSkewMs)) return this.count('clockSkew');
    const t = d.time ?? this.arrival();
    const p = partitionOf(this.keyOf(d.tag), this.o.partitions);
    this.inFlight++;
    if (this.batcher) return this.batcher.add(p, { gateway, t, bytes });
    this.enqueue(p, this.n.reports(p), bytes, this.messageId(reportId(gateway, d.tag, t)), reportHeaders(gateway, t), 1, (outcome) => this.count(outcome));
    return undefined;
  }

  // One message of `count` reports or scans for partition p's pipeline; settled(outcome) once
  // it is stored or given up on.
  enqueue(p, subject, payload, msgID, headers, count, settled) {
    this.pipeline.push(p, { subject, payload, msgID, headers, count, settled: (outcome) => {
      this.inFlight -= count;
      settled(outcome);
      this.wantMore();
    } });
  }

  // One batch of reports of partition p, in their arrival order.
  publishBatch(p, entries) {
    const id = this.messageId(`batch|${++this.batches}`);
    this.enqueue(p, this.n.reports(p), encodeBatch(entries), id, batchHeaders(), entries.length, (outcome) => this.count(outcome, entries.length));
  }

  // One scan message of tag `tag` (null: its topic level named none): the entries that pass the
  // location server's checks go, stamped with the arrival time, to the tag's partition.
  onScan(tag, bytes) {
    if (!validTag(tag)) {
      this.countScans('unknownTag');
      return;
    }
    const { scans, malformed, unknown } = readScans(bytes, this.references);
    this.countScans('malformed', malformed);
    this.countScans('unknownReference', unknown);
    if (scans.length === 0) return;
    if (this.room === 0) {
      this.countScans('backlog', scans.length);
      return;
    }
    const t = this.arrival();
    const { body, headers } = scanMessage(tag, t, scans);
    const p = partitionOf(this.keyOf(tag), this.o.partitions);
    // The tag's reports that came before go first.
    this.batcher?.flush(p);
    this.inFlight++;
    this.enqueue(p, this.n.reports(p), body, this.messageId(scanId(t, body)), headers, 1, (outcome) => this.countScans(outcome, scans.length));
  }

  // The event time of a report that carries none: the clock at arrival, strictly later than the
  // one before, so that reports of one tag from one gateway arriving together (a gateway sending
  // its queue after a reconnection) keep message ids of their own and are stored, and their
  // positions too, each once.
  arrival() {
    this.lastArrival = Math.max(this.o.clock(), this.lastArrival + ARRIVAL_STEP_MS);
    return this.lastArrival;
  }

  // The message id of what `name` names (a report, batch or scan): HMAC-SHA-256 under this run's
  // key, 128 bits of it. Whoever lacks the key cannot tell the id of a message to come from the
  // ids it has seen, so it cannot have a message dropped as the duplicate of one it sent first.
  messageId(name) {
    return createHmac('sha256', this.idKey).update(name).digest('base64url').slice(0, 22);
  }

  // Stops receiving, waits (at most graceMs) for the publishes under way, closes.
  async stop({ graceMs = 10000 } = {}) {
    clearInterval(this.dropWatch);
    await this.receiver?.stop();
    this.sub?.unsubscribe();
    this.scanSub?.unsubscribe();
    this.batcher?.flushAll();
    const deadline = Date.now() + graceMs;
    while (this.inFlight > 0 && Date.now() < deadline) await sleep(20);
    this.abort.abort();
    if (this.nc) await this.nc.drain().catch(() => {});
    await closeServer(this.web);
  }
}

const HELP = `Usage: PROG --site FILE [options]
  --udp ADDRESS:PORT   receive gateway datagrams over UDP, from the "address" and "port" of
                       the site's gateways (or --senders)
  --senders FILE       JSON object: "address:port" of each gateway's source -> gateway id,
                       instead of the site's addresses
  --udp-buffer BYTES   the UDP socket's receive buffer asked of the kernel (8388608)
  --receive-buffer N   datagrams held between the socket and publishing; when full the
                       oldest is dropped and counted (65536)
  --max-held-bytes N   bytes of reports waiting or being published, at most (67108864)
  --publish-attempts N times one message is sent at most (40), within 30 s
  --mqtt               read the gateway and tag scan subjects that NATS's MQTT listener fills
  --servers LIST       NATS servers, comma separated (nats://127.0.0.1:4222)
  --site-id ID         site identifier in subjects (site)
  --partitions N       partitions (64; as the workers)
  --max-in-flight N    reports waiting or being published, at most (65536); beyond, the
                       bridge takes no more input
  --batch N            reports of a partition per message, at most (1: one each)
  --batch-ms MS        how long a batch waits for more reports (5)
  --max-clock-skew-ms MS|off  how far a gateway's own time in its datagrams may be from the
                       bridge's clock before they are refused (2000; off: any time)
  --http ADDRESS:PORT  /health and /metrics (127.0.0.1:0)
  --log-level LEVEL    fatal, error, warn, info (default), debug, trace or silent
  -h, --help           this text
Log lines (pino, JSON) go to standard output. SIGTERM, SIGINT or SIGHUP stop it (exit status
0). Exit status 1: a site file that does not check; 2: a wrong invocation. See
docs/SCALING.md.`;

function options(argv) {
  return parse(argv, {
    udp: { type: 'string' }, senders: { type: 'string' }, mqtt: { type: 'boolean', default: false },
    'max-in-flight': { type: 'string', default: '65536' }, 'max-held-bytes': { type: 'string', default: String(64 << 20) },
    'udp-buffer': { type: 'string', default: String(8 << 20) }, 'receive-buffer': { type: 'string', default: '65536' },
    'publish-attempts': { type: 'string', default: '40' },
    batch: { type: 'string', default: '1' }, 'batch-ms': { type: 'string', default: '5' },
    'max-clock-skew-ms': { type: 'string', default: String(MAX_CLOCK_SKEW_MS) },
  }, (v) => {
    if (!v.udp && !v.mqtt) throw new OptionError('give --udp ADDRESS:PORT, --mqtt or both');
    let senders = null;
    if (v.senders) {
      try {
        senders = new Map(Object.entries(JSON.parse(fs.readFileSync(v.senders, 'utf8'))));
      } catch (e) {
        throw new OptionError(`--senders ${v.senders}: ${e.message}`);
      }
    }
    return { udp: v.udp ? endpoint(v.udp, 'udp') : null, senders, mqtt: v.mqtt,
             maxInFlight: integer(v['max-in-flight'], 'max-in-flight', 1, 1 << 20),
             maxHeldBytes: integer(v['max-held-bytes'], 'max-held-bytes', 1 << 16, 2 ** 32),
             udpBufferBytes: integer(v['udp-buffer'], 'udp-buffer', 1 << 16, 1 << 30),
             receiveBuffer: integer(v['receive-buffer'], 'receive-buffer', 1, 1 << 22),
             attempts: integer(v['publish-attempts'], 'publish-attempts', 1, 1000),
             batch: integer(v.batch, 'batch', 1, 32), batchMs: integer(v['batch-ms'], 'batch-ms', 0, 1000),
             maxClockSkewMs: v['max-clock-skew-ms'] === 'off' ? Infinity : integer(v['max-clock-skew-ms'], 'max-clock-skew-ms', 0, 86400000) };
  });
}

const run = serviceCommand('bridge', {
  options, help: HELP, create: (o) => new Bridge(o),
  listening: (bound) => bound, stopped: (b) => ({ reports: b.counts }),
});

module.exports = { Bridge, run };

if (require.main === module) runMain('bridge', run);
