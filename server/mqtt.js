'use strict';
// Reports in and positions out over MQTT (the `mqtt` client).
//
// Topics, under `<prefix>/<site>/` (server.mqtt.prefix, default "dfe", and server.mqtt.site,
// default "site"):
//   gateway/<gateway>/report   in: one frame (frame.js) from gateway <gateway> (its site id)
//   tag/<tag>/scan             in: reference beacons tag <tag> hears, JSON {"ref","rssi"} or a list
//   tag/<tag>/position         out: the tag's position, JSON, with its event time
//   server/status              out: "online" / "offline" (retained; "offline" is also the will)
// Identifiers are percent-encoded in topic levels where they hold "/", "+", "#", "%" or NUL,
// and only there: a level with any other escape names nothing (counted as a bad topic).
//
// The subscription uses QoS 0: a late report is worth less than the next one, and the server
// bounds what it keeps. Positions are published with the configured QoS (0 by default) and
// retained by default, so that a new subscriber gets every tag's latest position at once;
// while the broker is away they are dropped and counted, never queued without bound. The
// client reconnects with a backoff that doubles from reconnectMinMs to reconnectMaxMs.
// Credentials come from server.mqtt.username/password or the environment
// (DFE_MQTT_USERNAME, DFE_MQTT_PASSWORD); TLS files from server.mqtt.tls. None of them is
// ever logged: the log names the broker by its URL without user information.

const fs = require('node:fs');
const mqtt = require('mqtt');

// A topic level holding an identifier.
function encodeLevel(id) {
  return id.replace(/[%/+#\0]/g, (c) => `%${c.charCodeAt(0).toString(16).padStart(2, '0').toUpperCase()}`);
}

// The identifier of a topic level, or null when the level is not the one encodeLevel gives
// for it: only "%", "/", "+", "#" and NUL are escaped, in upper-case hexadecimal, so that
// "%67w-1" or "gw%2D1" never name gateway "gw-1".
function decodeLevel(level) {
  let id;
  try {
    id = decodeURIComponent(level);
  } catch {
    return null;
  }
  return encodeLevel(id) === level ? id : null;
}

// The identifier in the one topic level between `prefix` and `suffix`, or null.
function levelBetween(topic, prefix, suffix) {
  if (!topic.startsWith(prefix) || !topic.endsWith(suffix)) return null;
  const level = topic.slice(prefix.length, topic.length - suffix.length);
  return level !== '' && !level.includes('/') ? decodeLevel(level) : null;
}

// Watches the bytes a broker sends for the size of each MQTT packet: a type byte, the
// remaining length in one to four bytes of seven bits, then that many bytes. Returns
// watch(chunk), which returns the size of the first packet announced larger than `maxBytes`
// (as soon as its length is known, before its body arrives), or 0 while every packet fits.
function packetSizeWatch(maxBytes) {
  let state = 'type';
  let length = 0;
  let shift = 0;
  let remaining = 0;
  return (chunk) => {
    let i = 0;
    while (i < chunk.length) {
      if (state === 'type') {
        i++;
        state = 'length';
        length = 0;
        shift = 0;
      } else if (state === 'length') {
        const b = chunk[i++];
        length += (b & 0x7f) * 2 ** shift;
        shift += 7;
        if ((b & 0x80) !== 0 && shift < 28) continue;
        const size = 1 + shift / 7 + length;
        if (size > maxBytes) return size;
        remaining = length;
        state = remaining > 0 ? 'body' : 'type';
      } else {
        const n = Math.min(remaining, chunk.length - i);
        i += n;
        remaining -= n;
        if (remaining === 0) state = 'type';
      }
    }
    return 0;
  };
}

// Calls start(done) and resolves once done is called (true) or after `ms` (false).
function within(ms, start) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    start(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Refusals of a connection for its credentials (MQTT 3.1.1: 4 bad user name or password, 5
// not authorised; MQTT 5: 134, 135).
const CREDENTIALS_REFUSED = new Set([4, 5, 134, 135]);

// The broker URL as it may be logged: no user information, no query.
function safeUrl(url) {
  try {
    const u = new URL(url);
    return `${u.protocol}//${u.host}${u.pathname === '/' ? '' : u.pathname}`;
  } catch {
    return '(unparsable URL)';
  }
}

function topics(cfg) {
  const base = `${cfg.prefix}/${encodeLevel(cfg.site)}`;
  return {
    reports: `${base}/gateway/+/report`,
    reportPrefix: `${base}/gateway/`,
    scans: `${base}/tag/+/scan`,
    tagPrefix: `${base}/tag/`,
    position: (tag) => `${base}/tag/${encodeLevel(tag)}/position`,
    positions: `${base}/tag/+/position`,
    sweep: (clientId) => `${base}/server/sweep/${encodeLevel(clientId)}`,
    status: `${base}/server/status`,
  };
}

// Connection options from the configuration and the environment.
function clientOptions(cfg, env) {
  const opts = {
    clientId: cfg.clientId || `dfe-locate-${process.pid}-${Math.floor(Math.random() * 1e9).toString(36)}`,
    clean: true,
    reconnectPeriod: cfg.reconnectMinMs,
    connectTimeout: 10000,
    queueQoSZero: false,
    resubscribe: true,
    // Refused credentials are tried again with the same backoff (they may be fixed at the
    // broker meanwhile).
    reconnectOnConnackError: true,
  };
  const username = env.DFE_MQTT_USERNAME ?? cfg.username;
  const password = env.DFE_MQTT_PASSWORD ?? cfg.password;
  if (username !== undefined) opts.username = username;
  if (password !== undefined) opts.password = password;
  if (cfg.tls) {
    if (cfg.tls.ca) opts.ca = fs.readFileSync(cfg.tls.ca);
    if (cfg.tls.cert) opts.cert = fs.readFileSync(cfg.tls.cert);
    if (cfg.tls.key) opts.key = fs.readFileSync(cfg.tls.key);
    opts.rejectUnauthorized = cfg.tls.rejectUnauthorized !== false;
  }
  return opts;
}

class Broker {
  // cfg: server.mqtt (checked, defaults filled); onReport(gatewayId, payload Buffer);
  // onBadTopic(topic) for messages on report topics that name no gateway level.
  // holds(tag): whether the server keeps a position for the tag (the sweep clears the others).
  constructor(cfg, { logger, metrics, onReport, onScan, onBadTopic, holds = () => true, env = process.env }) {
    this.cfg = cfg;
    this.logger = logger;
    this.metrics = metrics;
    this.onReport = onReport;
    this.onScan = onScan;
    this.onBadTopic = onBadTopic;
    this.holds = holds;
    this.topics = topics(cfg);
    this.options = clientOptions(cfg, env);
    this.options.will = { topic: this.topics.status, payload: Buffer.from('offline'), qos: 1, retain: true };
    this.backoff = cfg.reconnectMinMs;
    this.client = null;
    this.everConnected = false;
    this.sweeping = null;  // the sweep of retained positions in progress
    this.refused = null;  // the broker's last refusal of the credentials, until a connection
  }

  // Connects; resolves at the first connection or after `waitMs` (the client keeps trying).
  start({ waitMs = 5000 } = {}) {
    const url = safeUrl(this.cfg.url);
    this.client = mqtt.connect(this.cfg.url, this.options);
    const c = this.client;
    // Each connection's bytes are watched: a packet larger than maxPacketBytes ends the
    // connection before its body is read (the client reconnects), so that no message makes
    // the server's memory grow. The first connection's stream exists already.
    const guard = (stream) => {
      const watch = packetSizeWatch(this.cfg.maxPacketBytes);
      const onData = (chunk) => {
        const size = watch(chunk);
        if (size === 0) return;
        stream.off('data', onData);
        this.metrics.mqttOversized.inc();
        this.logger.warn({ broker: url, bytes: size, maxPacketBytes: this.cfg.maxPacketBytes }, 'packet larger than maxPacketBytes, reconnecting');
        stream.destroy();
      };
      stream.on('data', onData);
      return stream;
    };
    guard(c.stream);
    const build = c.streamBuilder;
    c.streamBuilder = (client) => guard(build(client));
    c.on('connect', () => {
      this.everConnected = true;
      this.refused = null;
      this.backoff = this.cfg.reconnectMinMs;
      c.options.reconnectPeriod = this.backoff;
      this.metrics.brokerConnected.set(1);
      this.logger.info({ broker: url }, 'connected to the broker');
      c.subscribe([this.topics.reports, this.topics.scans], { qos: 0 }, (err) => {
        if (err) this.logger.error({ broker: url, err: err.message }, 'subscription refused');
      });
      c.publish(this.topics.status, 'online', { qos: 1, retain: true });
      if (this.cfg.retain) this.sweepRetained();
    });
    c.on('close', () => {
      this.metrics.brokerConnected.set(0);
    });
    c.on('offline', () => {
      this.logger.warn({ broker: url, retryMs: this.backoff }, 'broker unreachable, reconnecting');
    });
    c.on('reconnect', () => {
      this.metrics.brokerReconnects.inc();
      // Doubles the wait before the next attempt, up to the maximum; a connection resets it.
      this.backoff = Math.min(this.cfg.reconnectMaxMs, this.backoff * 2);
      c.options.reconnectPeriod = this.backoff;
    });
    c.on('error', (err) => {
      if (CREDENTIALS_REFUSED.has(err.code)) this.refused = err.message;
      this.logger.warn({ broker: url, err: err.message, retryMs: this.backoff }, 'broker error');
    });
    c.on('message', (topic, payload, packet) => this.message(topic, payload, packet));
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, waitMs);
      timer.unref();
      this.releaseStart = () => {
        clearTimeout(timer);
        resolve();
      };
      c.once('connect', this.releaseStart);
    });
  }

  // At each connection, clears the retained positions of the tags the server does not hold
  // (left by an earlier run, or removed while the broker was away): it subscribes to the
  // position topics, takes the retained messages the broker sends for them at once, and
  // unsubscribes when a message of its own, sent after the subscription, comes back.
  sweepRetained() {
    const c = this.client;
    const marker = this.topics.sweep(this.options.clientId);
    const filters = [this.topics.positions, marker];
    this.sweeping = { marker, filters, cleared: 0 };
    c.subscribe(filters, { qos: 0 }, (err) => {
      if (err) this.sweeping = null;
      else c.publish(marker, '', { qos: 0 });
    });
  }

  // Whether a message was on a position topic or the sweep's own (taken by the sweep, or late).
  swept(topic, payload, packet) {
    const sweep = this.sweeping;
    // The server's own topics may still come until the broker has taken the unsubscription.
    if (sweep === null) return topic.startsWith(this.topics.sweep('')) || levelBetween(topic, this.topics.tagPrefix, '/position') !== null;
    if (topic === sweep.marker) {
      this.sweeping = null;
      this.client.unsubscribe(sweep.filters);
      if (sweep.cleared > 0) this.logger.info({ cleared: sweep.cleared }, 'retained positions of tags not held cleared');
      return true;
    }
    const tag = levelBetween(topic, this.topics.tagPrefix, '/position');
    if (tag === null) return false;
    // Retained ones only (the server's live positions come back too, not retained).
    if (packet && packet.retain && payload.length > 0 && !this.holds(tag)) {
      this.clearPosition(tag);
      sweep.cleared++;
    }
    return true;
  }

  message(topic, payload, packet) {
    if (this.swept(topic, payload, packet)) return;
    const gateway = levelBetween(topic, this.topics.reportPrefix, '/report');
    if (gateway !== null) {
      this.onReport(gateway, payload);
      return;
    }
    const tag = levelBetween(topic, this.topics.tagPrefix, '/scan');
    if (tag !== null) {
      this.onScan(tag, payload);
      return;
    }
    this.onBadTopic(topic);
  }

  get connected() {
    return Boolean(this.client && this.client.connected);
  }

  // Publishes a tag's position (its JSON text).
  publishPosition(tag, json) {
    if (!this.connected) {
      this.metrics.positionsDropped.inc({ reason: 'broker offline' });
      return;
    }
    this.client.publish(this.topics.position(tag), json, { qos: this.cfg.qos, retain: this.cfg.retain });
    this.metrics.published('mqtt').inc();
  }

  // Clears a tag's retained position (an empty retained message), for a tag the server no
  // longer keeps. While the broker is away nothing is sent: the sweep at the next connection
  // clears it.
  clearPosition(tag) {
    if (!this.cfg.retain || !this.connected) return;
    this.client.publish(this.topics.position(tag), '', { qos: this.cfg.qos, retain: true });
  }

  // Stops receiving reports (the connection stays for the last positions).
  // (at most `waitMs` waiting for the broker's acknowledgement; reports that still come are
  // not taken once the server stops).
  async unsubscribe({ waitMs = 1000 } = {}) {
    if (!this.connected) return;
    await within(waitMs, (done) => this.client.unsubscribe([this.topics.reports, this.topics.scans], done));
  }

  // Publishes "offline" and disconnects, waiting for the broker at most `graceMs` in all (half
  // for the "offline" acknowledgement, half for the orderly end); then the connection is
  // dropped.
  async stop({ graceMs = 2000 } = {}) {
    if (!this.client) return;
    if (this.releaseStart) this.releaseStart();  // a start still waiting for the broker ends
    const c = this.client;
    if (c.connected) await within(graceMs / 2, (done) => c.publish(this.topics.status, 'offline', { qos: 1, retain: true }, done));
    const ended = await within(graceMs / 2, (done) => c.end(false, {}, done));
    if (!ended) await within(graceMs / 2, (done) => c.end(true, {}, done));
    this.metrics.brokerConnected.set(0);
  }
}

module.exports = { Broker, encodeLevel, decodeLevel, safeUrl, topics, clientOptions, packetSizeWatch };
