'use strict';
// The server's Prometheus metrics (prom-client), in a registry of its own. Labels stay of low
// cardinality: gateway kinds, engine names, reasons from fixed lists or the engine's own
// messages with the values in them masked (at most MAX_REASONS distinct ones), and gateway
// identifiers from the site file. Never a tag identifier.

const client = require('prom-client');

const MAX_REASONS = 40;

// A number that stands as a value (a word of its own: "got -1.5e3", "NaN"), not a digit inside
// a word or an option name ("--finnal_peak2mean", "RV-WREN-X").
const VALUE = /(?<![\w.-])-?(?:\d+(?:\.\d+)?(?:e[+-]?\d+)?|NaN|Infinity)(?![\w.])/g;
// What follows "for tag " in a message is the tag's identifier.
const TAG = /(for tag ).*$/s;

// A refusal message as a label value: values and tag identifiers masked with "#", bounded in
// length and in variety.
class Reasons {
  constructor() {
    this.known = new Set();
    this.seen = new Map();  // message -> label, for the messages seen most
  }

  label(message) {
    const cached = this.seen.get(message);
    if (cached !== undefined) return cached;
    let text = String(message).replace(TAG, '$1#').replace(VALUE, '#').slice(0, 60);
    if (!this.known.has(text)) {
      if (this.known.size >= MAX_REASONS) text = 'other';
      else this.known.add(text);
    }
    if (this.seen.size < 1000) this.seen.set(message, text);
    return text;
  }
}

const LATENCY_BUCKETS = [0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5];
// One estimation takes from a few microseconds (a refused report) to a few milliseconds.
const ESTIMATION_BUCKETS = [0.000005, 0.00001, 0.00002, 0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.05];

// Tallies of a labelled counter or gauge for the per-report paths: plain numbers that reach
// prom-client when the metrics are read (its collect hook), so that a report costs an addition
// instead of a label lookup. tallies(metric)(value, ...) is the tally of those label values
// (in the order of the metric's labelNames), with inc(n = 1) for a counter and set(v) for a
// gauge.
function tallies(metric) {
  const cache = new Map();
  const gauge = metric.type === 'gauge';
  const earlier = metric.collect;
  metric.collect = function collect() {
    for (const t of cache.values()) {
      if (gauge) {
        this.set(t.labels, t.n);
      } else {
        this.inc(t.labels, t.n - t.reported);
        t.reported = t.n;
      }
    }
    return earlier ? earlier.call(this) : undefined;
  };
  return (...values) => {
    const key = values.join('\u0000');
    let t = cache.get(key);
    if (t === undefined) {
      const labels = {};
      metric.labelNames.forEach((name, i) => { labels[name] = values[i]; });
      t = {
        labels, n: 0, reported: 0,
        inc(v = 1) { this.n += v; },
        set(v) { this.n = v; },
      };
      cache.set(key, t);
    }
    return t;
  };
}

function createMetrics({ defaults = true } = {}) {
  const registry = new client.Registry();
  const reasons = new Reasons();
  const m = {
    registry,
    reason: (message) => reasons.label(message),
    reportsReceived: new client.Counter({
      name: 'dfe_reports_received_total', help: 'Reports received from gateways, by gateway kind and input', labelNames: ['kind', 'input'], registers: [registry],
    }),
    reportsDropped: new client.Counter({
      name: 'dfe_reports_dropped_total', help: 'Reports dropped before estimation (malformed frames, unknown gateways, full queues), by reason and gateway kind', labelNames: ['reason', 'kind'], registers: [registry],
    }),
    reportsEstimated: new client.Counter({
      name: 'dfe_reports_estimated_total', help: 'Reports the estimators accepted, by gateway kind', labelNames: ['kind'], registers: [registry],
    }),
    reportsRefused: new client.Counter({
      name: 'dfe_reports_refused_total', help: 'Reports the estimators refused, by reason and gateway kind', labelNames: ['reason', 'kind'], registers: [registry],
    }),
    locateResults: new client.Counter({
      name: 'dfe_locate_results_total', help: 'Positions returned by locate, by engine object', labelNames: ['engine'], registers: [registry],
    }),
    locateRefused: new client.Counter({
      name: 'dfe_locate_refused_total', help: 'Locate requests refused, by reason and engine object', labelNames: ['reason', 'engine'], registers: [registry],
    }),
    positionsPublished: new client.Counter({
      name: 'dfe_positions_published_total', help: 'Positions published, by output (MQTT, events)', labelNames: ['output'], registers: [registry],
    }),
    positionsDropped: new client.Counter({
      name: 'dfe_positions_dropped_total', help: 'Positions not published, by reason', labelNames: ['reason'], registers: [registry],
    }),
    estimationSeconds: new client.Histogram({
      name: 'dfe_estimation_seconds', help: 'Time of one estimation, by gateway kind', labelNames: ['kind'], buckets: ESTIMATION_BUCKETS, registers: [registry],
    }),
    reportToPositionSeconds: new client.Histogram({
      name: 'dfe_report_to_position_seconds', help: 'Time from the arrival of a report to its position', buckets: LATENCY_BUCKETS, registers: [registry],
    }),
    queueDepth: new client.Gauge({
      name: 'dfe_queue_depth', help: 'Reports waiting for an estimator, by gateway kind', labelNames: ['kind'], registers: [registry],
    }),
    inFlight: new client.Gauge({
      name: 'dfe_estimations_in_flight', help: 'Estimations running on the worker pool', registers: [registry],
    }),
    reorderDepth: new client.Gauge({
      name: 'dfe_reorder_depth', help: 'Reports estimated or queued, waiting for an earlier report before they are located (reports are located in arrival order)', registers: [registry],
    }),
    gatewayLastSeen: new client.Gauge({
      name: 'dfe_gateway_last_seen_timestamp_seconds', help: 'When a gateway was last heard (Unix time, seconds; 0 = not since start)', labelNames: ['gateway', 'kind'], registers: [registry],
    }),
    tagsTracked: new client.Gauge({
      name: 'dfe_tags_tracked', help: 'Tags with a latest position', registers: [registry],
    }),
    brokerConnected: new client.Gauge({
      name: 'dfe_mqtt_connected', help: '1 while connected to the MQTT broker', registers: [registry],
    }),
    brokerReconnects: new client.Counter({
      name: 'dfe_mqtt_reconnects_total', help: 'Reconnection attempts to the MQTT broker', registers: [registry],
    }),
    tagsRemoved: new client.Counter({
      name: 'dfe_tags_removed_total', help: 'Tags removed from the latest positions (their retained MQTT topic cleared), by reason: expired (unseen for the tag timeout), evicted (beyond maxTags)', labelNames: ['reason'], registers: [registry],
    }),
    httpRefused: new client.Counter({
      name: 'dfe_http_connections_refused_total', help: 'HTTP connections refused at the connection cap (server.http.maxConnections)', registers: [registry],
    }),
    udpKernelDrops: new client.Counter({
      name: 'dfe_udp_kernel_drops_total', help: 'Datagrams the kernel dropped at the UDP socket (its receive buffer full), read every 5 s (Linux)', registers: [registry],
    }),
    recordingDropped: new client.Counter({
      name: 'dfe_recording_dropped_total', help: 'Records left out of the recording (more than 64 MB waiting for a slow disk, or a write that failed)', registers: [registry],
    }),
    mqttOversized: new client.Counter({
      name: 'dfe_mqtt_oversized_packets_total', help: 'MQTT packets from the broker larger than server.mqtt.maxPacketBytes (the connection is closed before their body is read)', registers: [registry],
    }),
    eventClients: new client.Gauge({
      name: 'dfe_event_stream_clients', help: 'Clients of the server-sent event stream', registers: [registry],
    }),
  };
  // Tallies for the per-report paths (label values in the order of each metric's labelNames).
  m.received = tallies(m.reportsReceived);          // (kind, input)
  m.estimated = tallies(m.reportsEstimated);        // (kind)
  m.refused = tallies(m.reportsRefused);            // (reason, kind)
  m.located = tallies(m.locateResults);             // (engine)
  m.published = tallies(m.positionsPublished);      // (output)
  m.queued = tallies(m.queueDepth);                 // (kind)
  m.lastSeen = tallies(m.gatewayLastSeen);          // (gateway, kind)
  m.inFlightNow = tallies(m.inFlight)();
  m.reorderNow = tallies(m.reorderDepth)();
  m.tagsNow = tallies(m.tagsTracked)();
  // Histograms by kind, as prom-client children.
  const estimation = new Map();
  m.estimation = (kind) => {
    let c = estimation.get(kind);
    if (c === undefined) {
      c = m.estimationSeconds.labels(kind);
      estimation.set(kind, c);
    }
    return c;
  };
  // prom-client's process and Node.js metrics under their usual names (process_cpu_seconds_total,
  // nodejs_eventloop_lag_seconds, ...), which stock dashboards look for.
  if (defaults) client.collectDefaultMetrics({ register: registry });
  return m;
}

module.exports = { createMetrics, Reasons, MAX_REASONS, tallies };
