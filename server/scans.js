'use strict';
// Reference-beacon scans as a tag reports them: the reference beacons it hears, one JSON object
// {"ref": "dock-1", "rssi": -28.5} (dBm) or a list of them. The location server and the cluster's
// bridge read them with the same rules, and a cluster worker checks what it reads again.

const MAX_SCAN_BYTES = 65536;
const MAX_SCANS = 64; // entries per message; the rest are counted as malformed
const RSSI_MIN = -150;
const RSSI_MAX = 20;

// The scans of a parsed message `value` whose reference beacon is in the Set `references`:
// { scans: [{ ref, rssi }] in the order given, malformed, unknown } (counts of entries dropped).
function checkScans(value, references) {
  const list = Array.isArray(value) ? value : [value];
  const out = { scans: [], malformed: Math.max(0, list.length - MAX_SCANS), unknown: 0 };
  for (const s of list.slice(0, MAX_SCANS)) {
    const ok = s !== null && typeof s === 'object' && typeof s.ref === 'string' &&
               Number.isFinite(s.rssi) && s.rssi >= RSSI_MIN && s.rssi <= RSSI_MAX;
    if (!ok) out.malformed++;
    else if (!references.has(s.ref)) out.unknown++;
    else out.scans.push({ ref: s.ref, rssi: s.rssi });
  }
  return out;
}

// The same from a message's payload (Buffer or Uint8Array): an unreadable one (not JSON, or
// longer than MAX_SCAN_BYTES) counts as one malformed entry.
function readScans(payload, references) {
  let value;
  try {
    value = JSON.parse(payload.length > MAX_SCAN_BYTES ? '' : Buffer.from(payload.buffer, payload.byteOffset, payload.length).toString('utf8'));
  } catch {
    return { scans: [], malformed: 1, unknown: 0 };
  }
  return checkScans(value, references);
}

module.exports = { checkScans, readScans, MAX_SCANS, MAX_SCAN_BYTES };
