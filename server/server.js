'use strict';
// The location server: gateway frames in (MQTT and UDP), positions out (MQTT, HTTP, a
// server-sent event stream, a live map), Prometheus metrics, health, and a recording of the
// raw reports that replays to the same positions.
//
// Reports go through the pipeline the site simulator runs (pipeline.js), via the ingest stage
// (ingest.js): bounded per-gateway queues, estimations on the worker pool, and locate requests
// in arrival order. A report's event time is the moment the server received it (ms since the
// epoch, never earlier than the report before); it is passed with every request and recorded.

const dgram = require('node:dgram');
const http = require('node:http');
const net = require('node:net');
const { EventEmitter } = require('node:events');
const pino = require('pino');

const frame = require('./frame');
const { Pipeline, publishedPosition } = require('./pipeline');
const { Ingest } = require('./ingest');
const { readScans } = require('./scans');
const { createMetrics } = require('./metrics');
const { Broker } = require('./mqtt');
const { StreamWriter } = require('./stream');
const { createHandler } = require('./http');

// Tags with a latest position kept at most (the oldest is forgotten beyond it).
const MAX_TAGS = 100000;

// The site without its server section (which may hold credentials), as a recording's header
// carries it.
function recordableSite(source) {
  const { server, ...rest } = source;
  void server;
  return rest;
}

function senderKey(address, port) {
  // An IPv4 sender seen through an IPv6 socket arrives as ::ffff:a.b.c.d.
  const a = address.startsWith('::ffff:') && net.isIPv4(address.slice(7)) ? address.slice(7) : address;
  return `${a}:${port}`;
}

// Runs `open(done)` (a listen or bind) and resolves when it calls back, or rejects with the
// first error the socket emits meanwhile.
function opened(socket, open) {
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    open(() => {
      socket.off('error', reject);
      resolve();
    });
  });
}

// The server section of a checked site, sections replaced by `overrides` (null: none), with
// every default in place.
function serverConfig(site, overrides = {}) {
  const s = { ...(site.server || {}) };
  for (const k of ['http', 'udp', 'mqtt']) {
    if (overrides[k] === null) delete s[k];
    else if (overrides[k] !== undefined) s[k] = { ...s[k], ...overrides[k] };
  }
  if (overrides.record !== undefined) s.record = overrides.record;
  return {
    http: { address: '127.0.0.1', port: 5680, cors: '*', ...s.http },
    udp: s.udp ? { address: '127.0.0.1', port: 5600, ...s.udp } : null,
    mqtt: s.mqtt ? { prefix: 'dfe', site: 'site', qos: 0, retain: true, reconnectMinMs: 500, reconnectMaxMs: 30000, ...s.mqtt } : null,
    workers: s.workers ?? 4,
    queuePerGateway: s.queuePerGateway ?? 256,
    silentAfterS: s.silentAfterS ?? 30,
    defaultRateHz: s.defaultRateHz ?? 0,
    record: s.record ?? null,
    logLevel: s.logLevel ?? 'info',
    positionIntervalMs: s.positionIntervalMs ?? 100,
  };
}

class LocationServer extends EventEmitter {
  // site: a checked site (site.js). Options:
  //   addon    the add-on ({ Algorithm, AoaRssiCombiner }; default the package's)
  //   logger   a pino logger (default: pino on standard output at the site's level)
  //   record   file to record raw reports to (overrides server.record)
  //   clock    called with each report's event time before it is located (an add-on without
  //            event time reads its clock instead: tests set the tools variant's clock here)
  //   now      the wall clock, ms since the epoch (default Date.now)
  //   http, udp, mqtt  replace the site's sections (for example ports chosen by a test)
  //   env      where credentials are read from (default process.env)
  constructor(site, options = {}) {
    super();
    this.site = site;
    const cfg = serverConfig(site, options);
    this.cfg = cfg;
    this.env = options.env || process.env;
    this.now = options.now || Date.now;
    this.logger = options.logger || pino({ level: cfg.logLevel, base: { service: 'dfe-locate' }, redact: ['password', 'username', '*.password', '*.username'] });
    this.metrics = createMetrics();
    const engineLog = this.logger.child({ source: 'engine' });
    const addon = options.addon || require('..');
    this.pipeline = new Pipeline(addon, site, {
      estimators: cfg.workers,
      clock: options.clock,
      log: (line) => engineLog.info(line),
      observer: {
        estimate: (gw, rec, e) => this.onEstimate(gw, e),
        locate: (name, rec, e) => {
          if (e.error !== undefined) this.metrics.locateRefused.inc({ engine: name, reason: this.metrics.reason(e.error) });
          else this.metrics.located(name).inc();
        },
        output: (out, group, rec) => this.onOutput(out, rec),
      },
    });
    this.ingest = new Ingest(this.pipeline, {
      workers: cfg.workers,
      queuePerGateway: cfg.queuePerGateway,
      metrics: this.metrics,
      onApply: (entry) => this.locate(entry),
      onError: (e) => this.internalError(e),
    });
    this.senders = new Map();
    for (const g of site.gateways) if (g.address !== undefined) this.senders.set(senderKey(g.address, g.port), g);
    this.lastSeen = new Map(site.gateways.map((g) => [g.id, 0]));
    for (const g of site.gateways) this.metrics.lastSeen(g.id, g.kind).set(0);
    this.tagRates = new Map(site.tags.map((t) => [t.id, t.reportRate]));
    this.references = new Set(site.referenceBeacons.map((r) => r.id));
    this.positions = new Map();  // tag -> latest position (insertion order: oldest update first)
    this.outbox = new Map();     // tag -> latest position waiting for its publication slot
    this.sentAt = new Map();     // tag -> when its last position was published (ms)
    this.eventClients = new Set();
    this.lastT = -Infinity;
    this.startedAt = this.now();
    this.state = 'new';
    this.current = null;
    this.eventTime = null;       // whether the add-on returns the event time (seen on a result)
    this.writer = null;
    this.broker = null;
    this.web = null;
    this.socket = null;
  }

  // Opens the inputs and outputs; resolves with the bound addresses.
  async start() {
    if (this.state !== 'new') throw new Error('the server was started already');
    this.state = 'starting';
    const cfg = this.cfg;
    if (cfg.record) {
      this.writer = new StreamWriter(cfg.record, { site: recordableSite(this.site.source), recordedBy: 'dfe-locate serve' });
      this.flushTimer = setInterval(() => this.writer && this.writer.flush(), 1000);
      this.flushTimer.unref();
    }
    const bound = {};
    this.web = http.createServer(createHandler(this));
    this.web.on('clientError', (err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      else socket.destroy();
    });
    await opened(this.web, (done) => this.web.listen(cfg.http.port, cfg.http.address, done));
    const h = this.web.address();
    bound.http = { address: h.address, port: h.port };
    if (cfg.udp) {
      // A large receive buffer rides out bursts (the system may grant less).
      this.socket = dgram.createSocket({ type: net.isIPv6(cfg.udp.address) ? 'udp6' : 'udp4', recvBufferSize: 1 << 22 });
      this.socket.on('message', (msg, rinfo) => this.onDatagram(msg, rinfo));
      this.socket.on('error', (e) => this.logger.error({ err: e.message }, 'UDP socket error'));
      await opened(this.socket, (done) => this.socket.bind(cfg.udp.port, cfg.udp.address, done));
      const u = this.socket.address();
      bound.udp = { address: u.address, port: u.port };
    }
    if (cfg.mqtt) {
      this.broker = new Broker(cfg.mqtt, {
        logger: this.logger,
        metrics: this.metrics,
        env: this.env,
        onReport: (gateway, payload) => this.receive(gateway, payload, 'mqtt'),
        onScan: (tag, payload) => this.receiveScan(tag, payload),
        onBadTopic: () => this.metrics.reportsDropped.inc({ reason: 'bad topic', kind: 'unknown' }),
      });
      await this.broker.start();
      bound.mqtt = { connected: this.broker.connected };
      if (this.state !== 'starting') return bound;  // stopped while waiting for the broker
    }
    this.heartbeat = setInterval(() => this.beat(), 15000);
    this.heartbeat.unref();
    if (cfg.positionIntervalMs > 0) {
      this.outboxTimer = setInterval(() => this.flushOutbox(false), Math.max(5, cfg.positionIntervalMs / 4));
      this.outboxTimer.unref();
    }
    this.state = 'running';
    this.logger.info({ ...bound, gateways: this.site.gateways.length, engines: this.pipeline.engines.map((e) => e.name) }, 'listening');
    return bound;
  }

  // Stops receiving, lets queued and running estimations finish (at most `graceMs`), writes
  // the last positions, closes every output.
  async stop({ graceMs = 5000 } = {}) {
    if (this.state === 'stopping' || this.state === 'stopped') return;
    this.state = 'stopping';
    clearInterval(this.heartbeat);
    clearInterval(this.outboxTimer);
    if (this.socket) await new Promise((resolve) => this.socket.close(resolve));
    if (this.broker) await this.broker.unsubscribe();
    const deadline = Date.now() + graceMs;
    while (this.ingest.backlog > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
    this.ingest.discardQueued();
    while (this.ingest.inFlight > 0 && Date.now() < deadline + 1000) await new Promise((resolve) => setTimeout(resolve, 5));
    this.flushOutbox(true);
    if (this.broker) await this.broker.stop();
    if (this.writer) {
      clearInterval(this.flushTimer);
      this.writer.close();
      this.writer = null;
    }
    for (const res of this.eventClients) res.end();
    this.eventClients.clear();
    if (this.web) {
      this.web.closeAllConnections?.();
      await new Promise((resolve) => this.web.close(resolve));
    }
    this.state = 'stopped';
    this.logger.info({ positions: this.positions.size }, 'stopped');
  }

  internalError(e) {
    this.logger.error({ err: e && e.stack ? e.stack : String(e) }, 'internal error');
  }

  onDatagram(msg, rinfo) {
    const gw = this.senders.get(senderKey(rinfo.address, rinfo.port));
    if (!gw) {
      this.metrics.reportsDropped.inc({ reason: 'unknown sender', kind: 'unknown' });
      return;
    }
    this.receive(gw.id, msg, 'udp');
  }

  // One frame from gateway `gatewayId` (its site id).
  receive(gatewayId, payload, input) {
    try {
      if (this.state !== 'running' && this.state !== 'starting') return;
      const gw = this.pipeline.gateways.get(gatewayId);
      if (!gw) {
        this.metrics.reportsDropped.inc({ reason: 'unknown gateway', kind: 'unknown' });
        return;
      }
      this.metrics.received(gw.kind, input).inc();
      const now = this.now();
      this.lastSeen.set(gw.id, now);
      this.metrics.lastSeen(gw.id, gw.kind).set(now / 1000);
      const d = frame.decode(payload);
      if (d.error) {
        this.metrics.reportsDropped.inc({ reason: d.error, kind: gw.kind });
        return;
      }
      if (gw.kind === 'kite' && d.report.byteLength < frame.REPORT_WITH_STRENGTH_BYTES) {
        this.metrics.reportsDropped.inc({ reason: 'short', kind: gw.kind });
        return;
      }
      const t = Math.max(now, this.lastT);
      this.lastT = t;
      const rec = { t, gateway: gw.id, tag: d.tag, iq: d.report, hz: this.tagRates.get(d.tag) ?? this.cfg.defaultRateHz };
      if (d.motion) rec.motion = d.motion;
      this.ingest.accept(gw, rec);
    } catch (e) {
      // Nothing a frame carries should get here; log it and keep serving.
      this.internalError(e);
    }
  }

  // Reference-beacon scans of tag `tag`: a JSON object { "ref", "rssi" } (dBm) or an array of
  // them, as a tag reports the reference beacons it hears.
  receiveScan(tag, payload) {
    try {
      if (this.state !== 'running' && this.state !== 'starting') return;
      const { scans, malformed, unknown } = readScans(payload, this.references);
      if (malformed > 0) this.metrics.reportsDropped.inc({ reason: 'malformed', kind: 'scan' }, malformed);
      if (unknown > 0) this.metrics.reportsDropped.inc({ reason: 'unknown reference beacon', kind: 'scan' }, unknown);
      const now = this.now();
      for (const s of scans) {
        this.metrics.received('scan', 'mqtt').inc();
        const t = Math.max(now, this.lastT);
        this.lastT = t;
        this.ingest.acceptScan({ t, tag, ref: s.ref, rssi: s.rssi });
      }
    } catch (e) {
      this.internalError(e);
    }
  }

  onEstimate(gw, e) {
    this.metrics.estimation(gw.kind).observe(e.micros / 1e6);
    if (e.error !== undefined) this.metrics.refused(this.metrics.reason(e.error), gw.kind).inc();
    else this.metrics.estimated(gw.kind).inc();
  }

  // The locate step of one report, in arrival order.
  locate(entry) {
    if (this.writer) this.writer.write(entry.rec);
    if (entry.gw === null) {
      this.pipeline.clock(entry.rec.t);
      this.pipeline.scan(entry.rec);
      return;
    }
    if (!entry.m) return;
    this.current = entry;
    try {
      this.pipeline.clock(entry.rec.t);
      this.pipeline.apply(entry.gw, entry.rec, entry.m);
    } finally {
      this.current = null;
    }
  }

  onOutput(out, rec) {
    const position = publishedPosition(this.pipeline, out, rec);
    if (position === null) {
      if (out.source === this.pipeline.primary || out.source === 'group') this.metrics.positionsDropped.inc({ reason: 'not finite' });
      return;
    }
    if (this.eventTime === null) this.eventTime = out.timestamp !== undefined;
    this.positions.delete(out.tag);
    this.positions.set(out.tag, position);
    if (this.positions.size > (this.site.engine.maxTags ?? MAX_TAGS)) {
      const oldest = this.positions.keys().next().value;
      this.positions.delete(oldest);
      this.sentAt.delete(oldest);
      this.outbox.delete(oldest);
    }
    this.metrics.tagsNow.set(this.positions.size);
    if (this.current) this.metrics.reportToPositionSeconds.observe(Number(process.hrtime.bigint() - this.current.arrived) / 1e9);
    this.publish(position);
    this.emit('position', position);
  }

  // Publishes a position on MQTT and the event stream, at most one per tag and
  // positionIntervalMs: a position within the interval waits (replacing an earlier waiting
  // one) and goes out when the interval ends, so the latest position always goes out.
  publish(position) {
    const interval = this.cfg.positionIntervalMs;
    if (interval > 0) {
      const now = Date.now();
      const last = this.sentAt.get(position.tag);
      if (last !== undefined && now - last < interval) {
        this.outbox.set(position.tag, position);
        return;
      }
      this.sentAt.set(position.tag, now);
      this.outbox.delete(position.tag);
    }
    if (this.broker) this.broker.publishPosition(position.tag, position);
    this.broadcast(position);
  }

  // Publishes the waiting positions whose interval has ended (all of them with `all`).
  flushOutbox(all) {
    const now = Date.now();
    for (const [tag, position] of this.outbox) {
      if (!all && now - this.sentAt.get(tag) < this.cfg.positionIntervalMs) continue;
      this.outbox.delete(tag);
      this.sentAt.set(tag, now);
      if (this.broker) this.broker.publishPosition(tag, position);
      this.broadcast(position);
    }
  }

  // Sends a position to every event-stream client; a client that does not keep up (more than
  // a megabyte waiting) is disconnected, so that no client makes the server's memory grow.
  broadcast(position) {
    if (this.eventClients.size === 0) return;
    const text = `event: position\ndata: ${JSON.stringify(position)}\n\n`;
    for (const res of this.eventClients) {
      if (res.writableLength > 1 << 20) {
        this.metrics.positionsDropped.inc({ reason: 'slow event client' });
        res.destroy();
        continue;
      }
      res.write(text);
    }
    this.metrics.published('events').inc(this.eventClients.size);
  }

  beat() {
    for (const res of this.eventClients) if (res.writableLength < 1 << 20) res.write(': keep-alive\n\n');
  }

  // The latest positions with their age in milliseconds.
  latest() {
    const now = this.now();
    const out = {};
    for (const [tag, p] of this.positions) out[tag] = { ...p, ageMs: Math.max(0, now - p.timestamp) };
    return out;
  }

  // Gateways not heard for silentAfterS (once the server has run that long).
  silentGateways() {
    const now = this.now();
    const limit = this.cfg.silentAfterS * 1000;
    if (now - this.startedAt < limit) return [];
    return this.site.gateways.filter((g) => now - this.lastSeen.get(g.id) >= limit).map((g) => g.id);
  }

  health() {
    const silent = this.silentGateways();
    const problems = [];
    if (silent.length) problems.push(`silent gateways: ${silent.join(', ')}`);
    if (this.broker && !this.broker.connected) problems.push('not connected to the MQTT broker');
    let status = problems.length ? 'degraded' : 'ok';
    if (this.state !== 'running') status = this.state;
    return {
      status,
      problems,
      silentGateways: silent,
      broker: this.broker ? { connected: this.broker.connected } : null,
      eventTime: this.eventTime,
      backlog: this.ingest.backlog,
      tags: this.positions.size,
      // Per positioning engine: the tags it keeps, and those it dropped for age and for the cap.
      engineTags: Object.fromEntries(this.pipeline.engines.map((e) => [e.name, e.algo.tagStats()])),
      uptimeS: Math.round((this.now() - this.startedAt) / 1000),
    };
  }
}

module.exports = { LocationServer, serverConfig, recordableSite, senderKey };
