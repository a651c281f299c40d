'use strict';
// The frame a gateway sends, as a UDP datagram or as the payload of an MQTT message: a short
// header naming the tag, an optional motion-sensor reading, then the IQ report exactly as the
// gateway captured it.
//
//   offset    size  field
//   0         2     magic, the ASCII bytes "IQ" (0x49 0x51)
//   2         1     version, 1
//   3         1     flags: bit 0 set = a motion reading follows the tag identifier;
//                   bit 1 set = an event time follows (only where the reader accepts it);
//                   the other bits are 0
//   4         1     L, length of the tag identifier in bytes, 1-64
//   5         L     tag identifier, UTF-8 (for example "c3:00:00:0a:1b:2c")
//   5+L       6     motion reading, only when flag bit 0 is set: x, y, z as int16 little-endian
//   then      8     event time, only when flag bit 1 is set: milliseconds since the Unix epoch
//                   as a float64 little-endian (the cluster bridge and the server read it)
//   then      N     the IQ report, N = 1024 or 1026 bytes (1026 carries the strength byte that
//                   "RV-WREN-X" gateways need)
//
// So a frame is 1030 to 1101 bytes long. Everything else is refused with one of the reasons
// below; the server counts the reasons and drops such frames.

const MAGIC0 = 0x49;
const MAGIC1 = 0x51;
const VERSION = 1;
const FLAG_MOTION = 0x01;
const FLAG_TIME = 0x02;
const TIME_BYTES = 8;
const HEADER_BYTES = 5;
const MAX_TAG_BYTES = 64;
const MOTION_BYTES = 6;
const REPORT_BYTES = 1024;
const REPORT_WITH_STRENGTH_BYTES = 1026;
const MIN_DATAGRAM = HEADER_BYTES + 1 + REPORT_BYTES;
const MAX_DATAGRAM = HEADER_BYTES + MAX_TAG_BYTES + MOTION_BYTES + REPORT_WITH_STRENGTH_BYTES;

const utf8 = new TextDecoder('utf-8', { fatal: true });

// Builds a datagram. `report` is a Buffer/Uint8Array of 1024 or 1026 bytes; `motion` is
// [x, y, z] or undefined; `time` the event time in ms since the epoch, or undefined.
function encode({ tag, report, motion, time }) {
  const id = Buffer.from(String(tag), 'utf8');
  if (id.length < 1 || id.length > MAX_TAG_BYTES) throw new RangeError('tag identifier length');
  if (report.length !== REPORT_BYTES && report.length !== REPORT_WITH_STRENGTH_BYTES) {
    throw new RangeError('report length');
  }
  const timed = time !== undefined;
  if (timed && !Number.isFinite(time)) throw new RangeError('event time');
  const motionBytes = motion ? MOTION_BYTES : 0;
  const timeBytes = timed ? TIME_BYTES : 0;
  const out = Buffer.alloc(HEADER_BYTES + id.length + motionBytes + timeBytes + report.length);
  out[0] = MAGIC0;
  out[1] = MAGIC1;
  out[2] = VERSION;
  out[3] = (motion ? FLAG_MOTION : 0) | (timed ? FLAG_TIME : 0);
  out[4] = id.length;
  id.copy(out, HEADER_BYTES);
  let at = HEADER_BYTES + id.length;
  if (motion) {
    for (let k = 0; k < 3; k++) out.writeInt16LE(motion[k], at + 2 * k);
    at += MOTION_BYTES;
  }
  if (timed) {
    out.writeDoubleLE(time, at);
    at += TIME_BYTES;
  }
  out.set(report, at);
  return out;
}

// Reads a datagram. Returns { tag, motion, report } (report: a copy of the report bytes in an
// ArrayBuffer of their own: an MQTT payload may be a view into a larger network read, which a
// queued report would otherwise keep alive), or { error } with error one of "short",
// "oversized", "malformed". With `withTime` a datagram may carry an event time (flag bit 1),
// returned as `time` (a finite number, or "malformed"); without it such a datagram is malformed.
function decode(msg, { withTime = false } = {}) {
  const allowed = withTime ? FLAG_MOTION | FLAG_TIME : FLAG_MOTION;
  if (msg.length < MIN_DATAGRAM) return { error: 'short' };
  if (msg.length > MAX_DATAGRAM + (withTime ? TIME_BYTES : 0)) return { error: 'oversized' };
  if (msg[0] !== MAGIC0 || msg[1] !== MAGIC1 || msg[2] !== VERSION) return { error: 'malformed' };
  const flags = msg[3];
  if ((flags & ~allowed) !== 0) return { error: 'malformed' };
  const idLength = msg[4];
  if (idLength < 1 || idLength > MAX_TAG_BYTES) return { error: 'malformed' };
  let at = HEADER_BYTES + idLength;
  let motion;
  if (flags & FLAG_MOTION) {
    if (msg.length < at + MOTION_BYTES) return { error: 'short' };
    motion = [msg.readInt16LE(at), msg.readInt16LE(at + 2), msg.readInt16LE(at + 4)];
    at += MOTION_BYTES;
  }
  let time;
  if (flags & FLAG_TIME) {
    if (msg.length < at + TIME_BYTES) return { error: 'short' };
    time = msg.readDoubleLE(at);
    if (!Number.isFinite(time)) return { error: 'malformed' };
    at += TIME_BYTES;
  }
  const n = msg.length - at;
  if (n < REPORT_BYTES) return { error: 'short' };
  if (n > REPORT_WITH_STRENGTH_BYTES) return { error: 'oversized' };
  if (n !== REPORT_BYTES && n !== REPORT_WITH_STRENGTH_BYTES) return { error: 'malformed' };
  let tag;
  try {
    tag = utf8.decode(msg.subarray(HEADER_BYTES, HEADER_BYTES + idLength));
  } catch {
    return { error: 'malformed' };
  }
  const report = new ArrayBuffer(n);
  new Uint8Array(report).set(msg.subarray(at));
  return time === undefined ? { tag, motion, report } : { tag, motion, time, report };
}

module.exports = {
  encode, decode, MIN_DATAGRAM, MAX_DATAGRAM, MAX_TAG_BYTES, REPORT_BYTES,
  REPORT_WITH_STRENGTH_BYTES,
};
