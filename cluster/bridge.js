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
const dgram = require('node:dgram');
const events = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const { connect } = require('@nats-io/transport-node');
const { jetstream } = require('@nats-io/jetstream');
const promClient = require('prom-client');

const frame = require('../server/frame');
const { names, partitionOf, reportId } = require('./names');
const { readScans } = require('../server/scans');
const { scanMessage, scanId, validTag } = require('./scans');
const { partitionKeyOf } = require('./pipeline');
const { reportHeaders } = require('./streams');
const { ReportBatcher, batchHeaders, encodeBatch } = require('./batch');
const { parse, integer, endpoint, connectOptions, serviceCommand, serviceLogger, runMain, OptionError } = require('./options');
const { serveOps, closeServer, sleep } = require('./http');

// The step by which the event time of reports without one moves on when the clock has not:
// 1/1024 ms, a whole number of the smallest steps a double holds near the current epoch time.
const ARRIVAL_STEP_MS = 1 / 1024;

const OUTCOMES = ['published', 'failed', 'short', 'oversized', 'malformed', 'unknownSender', 'unknownGateway', 'backlog', 'clockSkew'];
// How far a gateway's own clock may be from the bridge's by default (ms), as the location server.
const MAX_CLOCK_SKEW_MS = 2000;
// Scans by outcome, one per entry of a message (a message that cannot be read counts once).
const SCAN_OUTCOMES = ['published', 'failed', 'malformed', 'unknownReference', 'unknownTag', 'backlog'];

function senderKey(address, port) {
  const a = address.startsWith('::ffff:') && net.isIPv4(address.slice(7)) ? address.slice(7) : address;
  return `${a}:${port}`;
}

class Bridge {
  // options: site (checked site), siteId, servers, partitions, http, udp ({address, port} or
  // null), senders (Map "address:port" → gateway id), mqtt (boolean), maxInFlight, retryMs,
  // clock (() => ms, the event time of datagrams without one), batch (reports per message at
  // most; 1: one report per message), batchMs (how long a batch waits for more),
  // maxClockSkewMs (a datagram stamped by its gateway further than this from `clock` is refused;
  // Infinity: any finite time is taken).
  constructor(options) {
    this.o = { maxInFlight: 65536, retryMs: 30000, clock: Date.now, batch: 1, batchMs: 5, maxClockSkewMs: MAX_CLOCK_SKEW_MS, ...options };
    this.logger = this.o.logger ?? serviceLogger('bridge');
    this.n = names(this.o.siteId);
    this.keyOf = partitionKeyOf(this.o.site);
    this.gateways = new Set(this.o.site.gateways.map((g) => g.id));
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
    this.reports = new promClient.Counter({
      name: 'dfe_bridge_reports_total', help: 'Gateway reports by outcome', labelNames: ['outcome'],
      registers: [this.registry],
    });
    for (const o of OUTCOMES) this.reports.inc({ outcome: o }, 0);
    this.counts = Object.fromEntries(OUTCOMES.map((o) => [o, 0]));
    this.scans = new promClient.Counter({
      name: 'dfe_bridge_scans_total', help: 'Reference-beacon scans by outcome', labelNames: ['outcome'],
      registers: [this.registry],
    });
    for (const o of SCAN_OUTCOMES) this.scans.inc({ outcome: o }, 0);
    this.scanCounts = Object.fromEntries(SCAN_OUTCOMES.map((o) => [o, 0]));
    this.abort = new AbortController();
    // Every publish that waits to try again listens for the stop while it sleeps: as many as
    // there are publishes under way, which the reports stream's election after a lost NATS node
    // makes thousands (Node warned of a leak beyond 10). More than that bound would be one.
    events.setMaxListeners(this.o.maxInFlight + 16, this.abort.signal);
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
      body: { status: this.connected ? 'ok' : 'degraded', reports: this.counts, scans: this.scanCounts, inFlight: this.inFlight },
    }), this.registry);
    this.nc = await this.connectWithBackoff();
    if (!this.nc) return this.addresses();
    this.js = jetstream(this.nc);
    this.watchStatus();
    if (this.o.mqtt) {
      this.sub = this.nc.subscribe(this.n.gatewayReports, { queue: 'dfe-bridge', callback: (err, m) => {
        if (err) return;
        const gateway = this.n.gatewayOfSubject(m.subject);
        if (gateway === null) this.count('unknownGateway');
        else this.onReport(gateway, Buffer.from(m.data));
      } });
      this.scanSub = this.nc.subscribe(this.n.tagScans, { queue: 'dfe-bridge', callback: (err, m) => {
        if (!err) this.onScan(this.n.tagOfSubject(m.subject), m.data);
      } });
    }
    if (this.o.udp) await this.listenUdp();
    return this.addresses();
  }

  addresses() {
    const h = this.web.address();
    const out = { http: { address: h.address, port: h.port } };
    if (this.socket) {
      const u = this.socket.address();
      out.udp = { address: u.address, port: u.port };
    }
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

  async listenUdp() {
    const { address, port } = this.o.udp;
    this.socket = dgram.createSocket({ type: net.isIPv6(address) ? 'udp6' : 'udp4', recvBufferSize: 8 << 20 });
    this.socket.on('message', (msg, rinfo) => {
      const gw = this.o.senders.get(senderKey(rinfo.address, rinfo.port));
      if (gw === undefined) this.count('unknownSender');
      else this.onReport(gw, msg);
    });
    this.socket.on('error', (e) => this.logger.error(`UDP socket: ${e.message}`));
    await new Promise((resolve, reject) => {
      this.socket.once('error', reject);
      this.socket.bind(port, address, () => { this.socket.off('error', reject); resolve(); });
    });
  }

  // One datagram of gateway `gateway`.
  onReport(gateway, bytes) {
    if (!this.gateways.has(gateway)) return this.count('unknownGateway');
    const d = frame.decode(bytes, { withTime: true });
    if (d.error) return this.count(d.error);
    // A gateway's clock far from this one's (or a forged time) would move the engine's time
    // for every tag of the partition.
    if (d.time !== undefined && !(Math.abs(d.time - this.o.clock()) <= this.o.maxClockSkewMs)) return this.count('clockSkew');
    if (this.inFlight >= this.o.maxInFlight) return this.count('backlog');
    const t = d.time ?? this.arrival();
    const p = partitionOf(this.keyOf(d.tag), this.o.partitions);
    this.inFlight++;
    if (this.batcher) return this.batcher.add(p, { gateway, t, bytes });
    this.publish(this.n.reports(p), bytes, this.messageId(reportId(gateway, d.tag, t)), reportHeaders(gateway, t))
      .then((ok) => this.count(ok ? 'published' : 'failed'))
      .finally(() => { this.inFlight--; });
  }

  // One batch of reports of partition p, in their arrival order.
  publishBatch(p, entries) {
    const id = this.messageId(`batch|${++this.batches}`);
    this.publish(this.n.reports(p), encodeBatch(entries), id, batchHeaders())
      .then((ok) => this.count(ok ? 'published' : 'failed', entries.length))
      .finally(() => { this.inFlight -= entries.length; });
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
    if (this.inFlight >= this.o.maxInFlight) {
      this.countScans('backlog', scans.length);
      return;
    }
    const t = this.arrival();
    const { body, headers } = scanMessage(tag, t, scans);
    const p = partitionOf(this.keyOf(tag), this.o.partitions);
    // The tag's reports that came before go first.
    this.batcher?.flush(p);
    this.inFlight++;
    this.publish(this.n.reports(p), body, this.messageId(scanId(t, body)), headers)
      .then((ok) => this.countScans(ok ? 'published' : 'failed', scans.length))
      .finally(() => { this.inFlight--; });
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

  // Publishes with the same message id until acknowledged, for at most retryMs.
  async publish(subject, payload, msgID, headers) {
    const deadline = Date.now() + this.o.retryMs;
    for (let wait = 100; Date.now() < deadline; wait = Math.min(wait * 2, 1000)) {
      try {
        await this.js.publish(subject, payload, { msgID, headers, timeout: 5000 });
        return true;
      } catch (e) {
        if (this.abort.signal.aborted) return false;
        if (process.env.DFE_DEBUG) {
          this.retried = (this.retried ?? 0) + 1;
          if (!(Date.now() - this.lastRetryLog < 1000)) {
            this.lastRetryLog = Date.now();
            this.logger.warn(`${this.retried} publishes retried so far (${e.message})`);
          }
        }
        await sleep(wait, this.abort.signal);
      }
    }
    return false;
  }

  // Stops receiving, waits (at most graceMs) for the publishes under way, closes.
  async stop({ graceMs = 10000 } = {}) {
    if (this.socket) await new Promise((resolve) => this.socket.close(resolve));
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
  --udp ADDRESS:PORT   receive gateway datagrams over UDP (needs --senders)
  --senders FILE       JSON object: "address:port" of each gateway's source -> gateway id
  --mqtt               read the gateway and tag scan subjects that NATS's MQTT listener fills
  --servers LIST       NATS servers, comma separated (nats://127.0.0.1:4222)
  --site-id ID         site identifier in subjects (site)
  --partitions N       partitions (64; as the workers)
  --max-in-flight N    reports awaiting acknowledgement before reports are dropped (65536)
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
    'max-in-flight': { type: 'string', default: '65536' },
    batch: { type: 'string', default: '1' }, 'batch-ms': { type: 'string', default: '5' },
    'max-clock-skew-ms': { type: 'string', default: String(MAX_CLOCK_SKEW_MS) },
  }, (v) => {
    if (!v.udp && !v.mqtt) throw new OptionError('give --udp ADDRESS:PORT, --mqtt or both');
    if (v.udp && !v.senders) throw new OptionError('--udp needs --senders FILE');
    let senders = new Map();
    if (v.senders) {
      try {
        senders = new Map(Object.entries(JSON.parse(fs.readFileSync(v.senders, 'utf8'))));
      } catch (e) {
        throw new OptionError(`--senders ${v.senders}: ${e.message}`);
      }
    }
    return { udp: v.udp ? endpoint(v.udp, 'udp') : null, senders, mqtt: v.mqtt,
             maxInFlight: integer(v['max-in-flight'], 'max-in-flight', 1, 1 << 20),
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
