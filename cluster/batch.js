'use strict';
// Several reports of one partition in one message of the reports stream. Every message the
// streams store costs the NATS servers about as much whatever its size (its replication, its
// delivery to a reader): a bridge started with --batch N puts up to N reports of a partition
// that arrive together in one message, and a worker started with --batch-positions publishes
// the positions of one such message as one message too.
//
//   headers  Dfe-Kind: reports
//   payload  one entry after the other, each:
//     2      G, length of the gateway identifier in bytes (uint16 little-endian), at least 1
//     G      gateway identifier, UTF-8
//     8      event time, milliseconds since the epoch (float64 little-endian, finite)
//     2      F, length of the frame in bytes (uint16 little-endian)
//     F      the gateway frame (server/frame.js) as the gateway sent it
//
// A message without `Dfe-Kind` holds one report (its gateway and time in headers: streams.js).

const { headers } = require('@nats-io/transport-node');
const { KIND_HEADER: KIND } = require('./streams');

const BATCH_KIND = 'reports';
const MAX_FIELD = 0xffff;

const utf8 = new TextDecoder('utf-8', { fatal: true });

function isBatch(m) {
  return m.headers?.get(KIND) === BATCH_KIND;
}

function batchHeaders() {
  const h = headers();
  h.set(KIND, BATCH_KIND);
  return h;
}

// The payload of entries [{ gateway, t, bytes }].
function encodeBatch(entries) {
  const ids = entries.map((e) => Buffer.from(String(e.gateway), 'utf8'));
  let size = 0;
  entries.forEach((e, i) => {
    if (ids[i].length < 1 || ids[i].length > MAX_FIELD) throw new RangeError('gateway identifier length');
    if (!Number.isFinite(e.t)) throw new RangeError('event time');
    if (e.bytes.length > MAX_FIELD) throw new RangeError('frame length');
    size += 2 + ids[i].length + 8 + 2 + e.bytes.length;
  });
  const out = Buffer.allocUnsafe(size);
  let at = 0;
  entries.forEach((e, i) => {
    at = out.writeUInt16LE(ids[i].length, at);
    at += ids[i].copy(out, at);
    at = out.writeDoubleLE(e.t, at);
    at = out.writeUInt16LE(e.bytes.length, at);
    at += Buffer.from(e.bytes.buffer, e.bytes.byteOffset, e.bytes.length).copy(out, at);
  });
  return out;
}

// The entries of a payload: { entries: [{ gateway, t, bytes }], broken }. Reading stops at the
// first entry that does not fit what is left or whose fields are not what they must be; broken
// tells whether there was such a rest (it cannot tell how many reports it held). The frames are
// views of `data`, not copies.
function decodeBatch(data) {
  const buf = Buffer.from(data.buffer, data.byteOffset, data.length);
  const entries = [];
  let at = 0;
  while (at < buf.length) {
    if (buf.length - at < 2) return { entries, broken: true };
    const g = buf.readUInt16LE(at);
    if (g === 0 || buf.length - at < 2 + g + 8 + 2) return { entries, broken: true };
    let gateway;
    try {
      gateway = utf8.decode(buf.subarray(at + 2, at + 2 + g));
    } catch {
      return { entries, broken: true };
    }
    const t = buf.readDoubleLE(at + 2 + g);
    const f = buf.readUInt16LE(at + 2 + g + 8);
    const start = at + 2 + g + 8 + 2;
    if (!Number.isFinite(t) || buf.length - start < f) return { entries, broken: true };
    entries.push({ gateway, t, bytes: buf.subarray(start, start + f) });
    at = start + f;
  }
  return { entries, broken: entries.length === 0 };
}

// Gathers the reports of each partition into batches: a partition's batch goes out (send(p,
// entries)) when it holds `max` reports or `maxBytes` of payload, `lingerMs` after its first
// report came, or on flush(). Partitions are batched apart, so a batch never mixes the order of
// two partitions' reports and each keeps its own in arrival order.
class ReportBatcher {
  constructor({ max, lingerMs, maxBytes = 512 * 1024, send, timers = { set: setTimeout, clear: clearTimeout } }) {
    this.max = max;
    this.lingerMs = lingerMs;
    this.maxBytes = maxBytes;
    this.send = send;
    this.timers = timers;
    this.open = new Map(); // partition → { entries, bytes, timer }
  }

  // Reports waiting in batches not sent yet.
  get size() {
    let n = 0;
    for (const b of this.open.values()) n += b.entries.length;
    return n;
  }

  add(p, entry) {
    let b = this.open.get(p);
    if (!b) {
      b = { entries: [], bytes: 0, timer: null };
      this.open.set(p, b);
      b.timer = this.timers.set(() => this.flush(p), this.lingerMs);
    }
    b.entries.push(entry);
    b.bytes += entry.bytes.length + 32;
    if (b.entries.length >= this.max || b.bytes >= this.maxBytes) this.flush(p);
  }

  flush(p) {
    const b = this.open.get(p);
    if (!b) return;
    this.open.delete(p);
    this.timers.clear(b.timer);
    this.send(p, b.entries);
  }

  flushAll() {
    for (const p of [...this.open.keys()]) this.flush(p);
  }
}

// The newest event time of each (gateway, tag) pair a partition has located, to pass over a
// report the stream holds twice: a report with the time of the newest one from its gateway and
// tag is that report again (two bridges both got it, inside different batches, where the
// stream's deduplication by message id cannot see it). Reports older than the newest are left
// to the engine, which refuses them. At most `limit` pairs are kept, the earliest-seen dropped
// first; the state follows the stream alone, so a replay rebuilds it.
class NewestReports {
  constructor(limit = 65536) {
    this.limit = limit;
    this.newest = new Map();
  }

  // Whether the report is a repeat; records it otherwise.
  repeated(gateway, tag, t) {
    const key = `${gateway}\u0000${tag}`;
    const last = this.newest.get(key);
    if (last === t) return true;
    if (last === undefined) {
      if (this.newest.size >= this.limit) this.newest.delete(this.newest.keys().next().value);
      this.newest.set(key, t);
    } else if (t > last) {
      this.newest.set(key, t);
    }
    return false;
  }
}

module.exports = { isBatch, batchHeaders, encodeBatch, decodeBatch, ReportBatcher, NewestReports };
