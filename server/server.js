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
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const { EventEmitter } = require('node:events');
const pino = require('pino');

const frame = require('./frame');
const { Pipeline, publishedPosition } = require('./pipeline');
const { Ingest } = require('./ingest');
const { readScans } = require('./scans');
const { createMetrics } = require('./metrics');
const { Broker } = require('./mqtt');
const { Recording } = require('./recording');
const { createHandler, SLOW_CLIENT_BYTES } = require('./http');
const { LatestPositions } = require('./positions');
const { Pacer } = require('./pacer');
const { udpDrops } = require('./udpdrops');
const { StateKeeper } = require('./state');
const { Access } = require('./access');
const siteSchema = require('./site.schema.json');

// HTTP connection timeouts (ms): the request head must arrive within server.http.headersTimeoutMs
// and the whole request within REQUEST_TIMEOUT_MS (or the head's time, if longer); a
// kept-alive connection idle for KEEP_ALIVE_TIMEOUT_MS is closed, and a connection on which
// nothing moves either way for server.http.idleTimeoutMs (a client that stopped reading) is
// destroyed. Expired limits are checked every CHECK_INTERVAL_MS.
const REQUEST_TIMEOUT_MS = 30000;
const KEEP_ALIVE_TIMEOUT_MS = 5000;
const CHECK_INTERVAL_MS = 1000;
// At stop, what the outputs may take at most after the drain (the broker's "offline" and
// disconnection, the recording's last writes, the HTTP connections).
const STOP_OUTPUTS_MS = 3000;
// At stop, what saving the state file may take at most (with --state).
const STOP_STATE_MS = 5000;
// How often the kernel's count of datagrams dropped at the UDP socket is read, and for how
// long after it last grew /health names it.
const UDP_DROPS_EVERY_MS = 5000;
const UDP_DROPS_SHOWN_MS = 60000;
// A request line longer than this in a head too large for the parser gets 414, not 431.
const MAX_REQUEST_LINE_BYTES = 8192;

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

// The defaults of the http section, as the site schema gives them (a checked site has them
// filled in; these stand for a section an override left out).
const HTTP_DEFAULTS = Object.fromEntries(Object.entries(siteSchema.definitions.server.properties.http.properties)
  .filter(([, field]) => field.default !== undefined).map(([name, field]) => [name, field.default]));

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
    http: { ...HTTP_DEFAULTS, ...s.http },
    udp: s.udp ? { address: '127.0.0.1', port: 5600, ...s.udp } : null,
    mqtt: s.mqtt ? { prefix: 'dfe', site: 'site', qos: 0, retain: true, reconnectMinMs: 500, reconnectMaxMs: 30000, maxPacketBytes: 65536, ...s.mqtt } : null,
    workers: s.workers ?? 4,
    queuePerGateway: s.queuePerGateway ?? 256,
    silentAfterS: s.silentAfterS ?? 30,
    defaultRateHz: s.defaultRateHz ?? 0,
    record: s.record ?? null,
    logLevel: s.logLevel ?? 'info',
    positionIntervalMs: s.positionIntervalMs ?? 100,
    maxClockSkewMs: s.maxClockSkewMs ?? 2000,
    stateEveryS: s.stateEveryS,
  };
}

// The status a request the HTTP parser refused gets: 408 when it came too slowly, 431 when
// its request line or head is too large, 400 otherwise.
function clientErrorStatus(err) {
  if (err.code === 'ERR_HTTP_REQUEST_TIMEOUT') return 408;
  if (err.code === 'HPE_HEADER_OVERFLOW') {
    // The head is too large: its request line (414) when that alone is too long.
    const packet = err.rawPacket;
    const eol = packet ? packet.indexOf('\n') : -1;
    return packet && (eol < 0 || eol > MAX_REQUEST_LINE_BYTES) ? 414 : 431;
  }
  return 400;
}

const STATUS_TEXT = { 400: 'Bad Request', 405: 'Method Not Allowed', 408: 'Request Timeout', 414: 'URI Too Long', 431: 'Request Header Fields Too Large' };

// Answers on a raw socket and destroys it once the answer is written (or at once when it
// cannot be), so that no half-closed connection keeps its descriptor.
function answerAndDestroy(socket, status, extraHeaders = '') {
  if (!socket.writable) {
    socket.destroy();
    return;
  }
  socket.end(`HTTP/1.1 ${status} ${STATUS_TEXT[status]}\r\n${extraHeaders}Connection: close\r\nContent-Length: 0\r\n\r\n`, () => socket.destroy());
  setTimeout(() => socket.destroy(), 1000).unref();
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
  //   state    the state file (state.js): resumed from at start when it is this site's, saved
  //            every server.stateEveryS and at stop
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
    const pipelineOptions = {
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
    };
    this.stateKeeper = options.state ? new StateKeeper(this, options.state, { everyS: cfg.stateEveryS, logger: this.logger }) : null;
    this.pipeline = this.stateKeeper?.resumePipeline(addon, site, pipelineOptions) || new Pipeline(addon, site, pipelineOptions);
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
    // The latest position of each tag; a tag leaves as the engine objects forget tags (unseen
    // for the tag timeout, or beyond maxTags), and its retained MQTT topic is cleared.
    this.positions = new LatestPositions({
      maxTags: this.pipeline.engineOptions.maxTags,
      timeoutMs: this.pipeline.engineOptions.tagTimeoutMs,
      onRemove: (tag, reason) => this.forget(tag, reason),
    });
    this.pacer = new Pacer();
    this.outbox = new Map();     // tag -> JSON text of its latest position, waiting for its slot
    this.sentAt = new Map();     // tag -> when its last position was published (ms)
    this.eventClients = new Set();
    this.lastT = -Infinity;
    this.stateKeeper?.restoreHost();
    this.metrics.tagsNow.set(this.positions.size);
    this.startedAt = this.now();
    this.state = 'new';
    this.current = null;
    this.eventTime = null;       // whether the add-on returns the event time (seen on a result)
    this.writer = null;
    this.udp = { kernelDrops: null, grewAt: null, reported: 0 };
    this.broker = null;
    this.web = null;
    this.socket = null;
  }

  // Opens the inputs and outputs; resolves with the bound addresses. A start that fails at
  // any step closes what it opened and rejects with the reason (state "failed").
  async start() {
    if (this.state !== 'new') throw new Error('the server was started already');
    this.state = 'starting';
    try {
      const bound = await this.open();
      if (this.state !== 'starting') return bound;  // stopped while waiting for the broker
      this.state = 'running';
      this.logger.info({ ...bound, gateways: this.site.gateways.length, engines: this.pipeline.engines.map((e) => e.name) }, 'listening');
      return bound;
    } catch (e) {
      this.state = 'failed';
      await this.closeAll().catch((err) => this.internalError(err));
      throw e;
    }
  }

  async open() {
    const cfg = this.cfg;
    if (cfg.record) {
      this.writer = new Recording(cfg.record, { site: recordableSite(this.site.source), recordedBy: 'dfe-locate serve' }, {
        onDropped: (n) => this.metrics.recordingDropped.inc(n),
      });
      this.flushTimer = setInterval(() => this.writer && this.writer.flush(), 1000);
      this.flushTimer.unref();
    }
    const bound = {};
    this.access = new Access(cfg.http, this.env);
    if (this.access.tokens.length === 0 && !cfg.http.loopbackWithoutToken) {
      this.logger.warn('no HTTP token is configured: every request but the map page and the probes gets 401');
    }
    this.web = this.httpServer();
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
      this.udpDropsTimer = setInterval(() => this.readUdpDrops(), UDP_DROPS_EVERY_MS);
      this.udpDropsTimer.unref();
    }
    if (cfg.mqtt) {
      this.broker = new Broker(cfg.mqtt, {
        logger: this.logger,
        metrics: this.metrics,
        env: this.env,
        onReport: (gateway, payload) => this.receive(gateway, payload, 'mqtt'),
        onScan: (tag, payload) => this.receiveScan(tag, payload),
        onBadTopic: () => this.metrics.reportsDropped.inc({ reason: 'bad topic', kind: 'unknown' }),
        holds: (tag) => this.positions.get(tag) !== undefined,
      });
      await this.broker.start();
      bound.mqtt = { connected: this.broker.connected };
    }
    this.heartbeat = setInterval(() => this.beat(), 15000);
    this.heartbeat.unref();
    if (this.stateKeeper) await this.stateKeeper.start();
    if (cfg.positionIntervalMs > 0) {
      this.outboxTimer = setInterval(() => this.flushOutbox(false), Math.max(5, cfg.positionIntervalMs / 4));
      this.outboxTimer.unref();
    }
    return bound;
  }

  // The HTTP server: connections capped (those refused are counted), timeouts as above, a
  // request the parser refuses answered and its socket destroyed (never left half-closed).
  // With http.tls, HTTPS with the certificate and key read from their files.
  httpServer() {
    const h = this.cfg.http;
    const options = {
      headersTimeout: h.headersTimeoutMs,
      requestTimeout: Math.max(REQUEST_TIMEOUT_MS, h.headersTimeoutMs),
      keepAliveTimeout: KEEP_ALIVE_TIMEOUT_MS,
      connectionsCheckingInterval: Math.min(CHECK_INTERVAL_MS, h.headersTimeoutMs),
    };
    const web = h.tls
      ? https.createServer({ ...options, cert: fs.readFileSync(h.tls.cert), key: fs.readFileSync(h.tls.key) }, createHandler(this))
      : http.createServer(options, createHandler(this));
    web.maxConnections = h.maxConnections;
    web.setTimeout(h.idleTimeoutMs, (socket) => socket.destroy());
    web.on('drop', () => this.metrics.httpRefused.inc());
    web.on('clientError', (err, socket) => answerAndDestroy(socket, clientErrorStatus(err)));
    web.on('connect', (req, socket) => answerAndDestroy(socket, 405, 'Allow: GET, HEAD, OPTIONS\r\n'));
    return web;
  }

  // Stops receiving, lets queued and running estimations finish (at most `graceMs`), writes
  // the last positions, saves the state file (with --state), closes every output. Every wait is
  // bounded: it ends within graceMs + STOP_STATE_MS + STOP_OUTPUTS_MS whatever the broker, the
  // clients or the disk do.
  async stop({ graceMs = 5000 } = {}) {
    if (this.state === 'stopping' || this.state === 'stopped') return;
    if (this.state === 'new' || this.state === 'failed') {
      this.state = 'stopped';
      return;
    }
    this.state = 'stopping';
    const deadline = Date.now() + graceMs;
    clearInterval(this.heartbeat);
    clearInterval(this.outboxTimer);
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      socket.close();
    }
    if (this.broker) await this.broker.unsubscribe({ waitMs: Math.min(1000, graceMs) });
    while (this.ingest.backlog > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
    this.ingest.discardQueued();
    while (this.ingest.inFlight > 0 && Date.now() < deadline + 1000) await new Promise((resolve) => setTimeout(resolve, 5));
    this.flushOutbox(true);
    if (this.stateKeeper) await this.stateKeeper.stop(STOP_STATE_MS);
    await this.closeAll();
    this.state = 'stopped';
    this.logger.info({ positions: this.positions.size }, 'stopped');
  }

  // Closes whatever is open: the broker connection, the recording, the event streams, the
  // HTTP server and the UDP socket.
  async closeAll() {
    clearInterval(this.heartbeat);
    clearInterval(this.udpDropsTimer);
    clearInterval(this.outboxTimer);
    this.stateKeeper?.cancel();
    this.pacer.clear();
    const end = Date.now() + STOP_OUTPUTS_MS;
    if (this.broker) await this.broker.stop({ graceMs: STOP_OUTPUTS_MS / 2 });
    if (this.writer) {
      clearInterval(this.flushTimer);
      const writer = this.writer;
      this.writer = null;
      if (!(await writer.close(end))) this.logger.warn({ file: this.cfg.record }, 'the recording\'s last writes did not end in time');
    }
    for (const res of this.eventClients) res.end();
    this.eventClients.clear();
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      await new Promise((resolve) => {
        try {
          socket.close(resolve);
        } catch {
          resolve();  // never bound
        }
      });
    }
    if (this.web) {
      const web = this.web;
      web.closeAllConnections?.();
      if (web.listening) await new Promise((resolve) => web.close(resolve));
    }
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
      const d = frame.decode(payload, { withTime: true });
      if (d.error) {
        this.metrics.reportsDropped.inc({ reason: d.error, kind: gw.kind });
        return;
      }
      // A frame stamped by the gateway's clock is taken within maxClockSkewMs of the server's.
      if (d.time !== undefined && Math.abs(d.time - now) > this.cfg.maxClockSkewMs) {
        this.metrics.reportsDropped.inc({ reason: 'clock skew', kind: gw.kind });
        return;
      }
      if (gw.kind === 'kite' && d.report.byteLength < frame.REPORT_WITH_STRENGTH_BYTES) {
        this.metrics.reportsDropped.inc({ reason: 'short', kind: gw.kind });
        return;
      }
      const t = Math.max(d.time ?? now, this.lastT);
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
    this.expire(entry.rec.t);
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
    const json = JSON.stringify(position);
    this.positions.set(position, json, rec.t);
    this.metrics.tagsNow.set(this.positions.size);
    if (this.current) this.metrics.reportToPositionSeconds.observe(Number(process.hrtime.bigint() - this.current.arrived) / 1e9);
    this.publish(position, json);
    this.emit('position', position);
  }

  // A tag left the latest positions (expired or evicted): nothing of it waits for publication,
  // and its retained topic is cleared.
  forget(tag, reason) {
    this.sentAt.delete(tag);
    this.outbox.delete(tag);
    this.metrics.tagsRemoved.inc({ reason });
    if (this.broker) this.broker.clearPosition(tag);
  }

  // Publishes a position (its JSON text `json`) on MQTT and the event stream, at most one per
  // tag and positionIntervalMs: a position within the interval waits (replacing an earlier
  // waiting one) and goes out when the interval ends, so the latest position always goes out.
  publish(position, json) {
    const interval = this.cfg.positionIntervalMs;
    if (interval > 0) {
      const now = Date.now();
      const last = this.sentAt.get(position.tag);
      if (last !== undefined && now - last < interval) {
        this.outbox.set(position.tag, json);
        return;
      }
      this.sentAt.set(position.tag, now);
      this.outbox.delete(position.tag);
    }
    if (this.broker) this.broker.publishPosition(position.tag, json);
    this.broadcast(json);
  }

  // Publishes the waiting positions whose interval has ended (all of them with `all`).
  flushOutbox(all) {
    const now = Date.now();
    for (const [tag, json] of this.outbox) {
      if (!all && now - this.sentAt.get(tag) < this.cfg.positionIntervalMs) continue;
      this.outbox.delete(tag);
      this.sentAt.set(tag, now);
      if (this.broker) this.broker.publishPosition(tag, json);
      this.broadcast(json);
    }
  }

  // Sends a position (JSON text) to every event-stream client; a client that does not keep up
  // (more than SLOW_CLIENT_BYTES waiting) is disconnected, so that no client makes the
  // server's memory grow.
  broadcast(json) {
    if (this.eventClients.size === 0) return;
    const text = `event: position\ndata: ${json}\n\n`;
    for (const res of this.eventClients) {
      if (res.writableLength > SLOW_CLIENT_BYTES) {
        this.metrics.positionsDropped.inc({ reason: 'slow event client' });
        res.destroy();
        continue;
      }
      res.write(text);
    }
    this.metrics.published('events').inc(this.eventClients.size);
  }

  beat() {
    for (const res of this.eventClients) if (res.writableLength < SLOW_CLIENT_BYTES) res.write(': keep-alive\n\n');
    this.expire(this.now());
  }

  // Removes the tags unseen for the tag timeout at event time `t`.
  expire(t) {
    if (this.positions.expire(t) > 0) this.metrics.tagsNow.set(this.positions.size);
  }

  // The latest positions with their age in milliseconds, by tag (an object without
  // prototype, so that any tag identifier is an own key).
  latest() {
    const now = this.now();
    const out = Object.create(null);
    for (const { tag, position } of this.positions.entries.values()) out[tag] = { ...position, ageMs: Math.max(0, now - position.timestamp) };
    return out;
  }

  // Gateways not heard for silentAfterS (once the server has run that long).
  silentGateways() {
    const now = this.now();
    const limit = this.cfg.silentAfterS * 1000;
    if (now - this.startedAt < limit) return [];
    return this.site.gateways.filter((g) => now - this.lastSeen.get(g.id) >= limit).map((g) => g.id);
  }

  gatewayStates(silent) {
    const now = this.now();
    return this.site.gateways.map((g) => {
      const seen = this.lastSeen.get(g.id);
      return { id: g.id, kind: g.kind, heardAgoS: seen > 0 ? Math.round((now - seen) / 100) / 10 : null, silent: silent.has(g.id) };
    });
  }

  // Reads the kernel's count of datagrams dropped at the UDP socket; resolves with it (null
  // where the system does not tell).
  async readUdpDrops() {
    if (!this.socket) return this.udp.kernelDrops;
    const { address, port } = this.socket.address();
    const drops = await udpDrops(address, port);
    if (drops === null) return null;
    if (this.udp.kernelDrops !== null && drops > this.udp.kernelDrops) this.udp.grewAt = this.now();
    if (drops > this.udp.reported) {
      this.metrics.udpKernelDrops.inc(drops - this.udp.reported);
      this.udp.reported = drops;
    }
    this.udp.kernelDrops = drops;
    return drops;
  }

  // Whether the server serves: started, its engines built, connected to the broker (when it
  // has one). A silent gateway or dropped reports do not make it unready (see health()).
  readiness() {
    const problems = [];
    if (this.state !== 'running') problems.push(`the server is ${this.state}`);
    if (this.pipeline.engines.length === 0) problems.push('no positioning engine is built');
    if (this.broker && !this.broker.connected) problems.push('not connected to the MQTT broker');
    return problems.length ? { status: 'not ready', problems } : { status: 'ready' };
  }

  health() {
    const silent = this.silentGateways();
    const problems = [];
    if (silent.length) problems.push(`silent gateways: ${silent.join(', ')}`);
    if (this.udp.grewAt !== null && this.now() - this.udp.grewAt < UDP_DROPS_SHOWN_MS) {
      problems.push(`the kernel dropped UDP datagrams (receive buffer full): ${this.udp.kernelDrops} since start`);
    }
    if (this.broker && !this.broker.connected) problems.push('not connected to the MQTT broker');
    if (this.broker && this.broker.refused) problems.push(`the MQTT broker refuses the credentials (${this.broker.refused}); trying again`);
    let status = problems.length ? 'degraded' : 'ok';
    if (this.state !== 'running') status = this.state;
    return {
      status,
      problems,
      silentGateways: silent,
      // Every gateway: seconds since it was last heard (null: not since start), and whether
      // that makes it silent.
      gateways: this.gatewayStates(new Set(silent)),
      broker: this.broker ? { connected: this.broker.connected, refused: this.broker.refused } : null,
      udp: this.cfg.udp ? { kernelDrops: this.udp.kernelDrops } : null,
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
