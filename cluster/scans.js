'use strict';
// Reference-beacon scans on the reports stream. A scan message shares its tag's partition
// subject with the tag's reports, so that a worker applies it in its place among them, in the
// live run and in every replay alike; the header `Dfe-Kind: scan` sets it apart (reports carry
// no such header).
//
//   headers  Dfe-Kind: scan, Dfe-Time: the bridge's arrival time (ms since the epoch)
//   payload  JSON {"tag": "<tag>", "scans": [{"ref": "<reference beacon>", "rssi": -28.5}, …]}

const { createHash } = require('node:crypto');
const { headers } = require('@nats-io/transport-node');
const { checkScans, MAX_SCAN_BYTES } = require('../server/scans');
const { headerTime, KIND_HEADER: KIND } = require('./streams');

const MAX_TAG_BYTES = 64; // as in a gateway frame

function isScan(m) {
  return m.headers?.get(KIND) === 'scan';
}

function validTag(tag) {
  return typeof tag === 'string' && tag.length > 0 && Buffer.byteLength(tag, 'utf8') <= MAX_TAG_BYTES;
}

// The message of the checked scans of one tag: { body (bytes), headers }.
function scanMessage(tag, t, scans) {
  const h = headers();
  h.set(KIND, 'scan');
  h.set('Dfe-Time', String(t));
  return { body: Buffer.from(JSON.stringify({ tag, scans }), 'utf8'), headers: h };
}

// The message id of a scan message: its event time and a digest of its body (the tag and its
// scans), so that a bridge's retry is stored once, and so is the same scan of one tag stamped
// at the same time by two bridges, while two different ones are both kept.
function scanId(t, body) {
  return `scan|${t}|${createHash('sha256').update(body).digest('base64url')}`;
}

// A scan message read from the stream, checked again (the stream takes whatever is published
// on its subjects): { t, tag, scans, malformed } with the entries to apply and the count of those
// that are not, or { error, malformed } when nothing of it can be applied.
function decodeScan(m, references) {
  const t = headerTime(m);
  let body = null;
  try {
    if (Number.isFinite(t) && m.data.length <= MAX_SCAN_BYTES) body = JSON.parse(Buffer.from(m.data.buffer, m.data.byteOffset, m.data.length).toString('utf8'));
  } catch {
    body = null;
  }
  if (body === null || typeof body !== 'object' || !validTag(body.tag) || !Array.isArray(body.scans)) return { error: 'malformed', malformed: 1 };
  const { scans, malformed, unknown } = checkScans(body.scans, references);
  if (scans.length === 0) return { error: 'malformed', malformed: Math.max(1, malformed + unknown) };
  return { t, tag: body.tag, scans, malformed: malformed + unknown };
}

module.exports = { isScan, validTag, scanMessage, scanId, decodeScan };
