'use strict';
// The server's recording of raw reports (stream.js format), written without ever holding the
// main thread: records gather in memory and go to the file by asynchronous writes of at most
// WRITE_SLICE_BYTES, one at a time. On a disk slower than the reports, at most
// MAX_PENDING_BYTES wait; beyond, records are left out and counted (the recording then misses
// them, the positions do not). close() waits for the last writes at most until its deadline;
// what is not written by then is left out and counted, and only the one slice being written
// is waited for (a write the system has begun cannot be called back).

const fs = require('node:fs');
const { encode } = require('./stream');

const MAX_PENDING_BYTES = 64 << 20;
const WRITE_AT_BYTES = 1 << 20;
const WRITE_SLICE_BYTES = 64 << 10;

class Recording {
  // file: opened for writing at once (an existing file is replaced); header: the stream
  // header's fields; onDropped(n): records left out.
  constructor(file, header, { onDropped = () => {} } = {}) {
    this.fd = fs.openSync(file, 'w');
    this.pending = [];
    this.pendingBytes = 0;
    this.writing = null;  // the write in progress (a promise), or null
    this.onDropped = onDropped;
    this.closed = false;
    this.abandoned = false;
    this.line({ stream: 'dfe-sim', version: 1, ...header });
  }

  line(obj) {
    const text = `${JSON.stringify(obj)}\n`;
    if (this.pendingBytes + text.length > MAX_PENDING_BYTES) {
      this.onDropped(1);
      return;
    }
    this.pending.push(text);
    this.pendingBytes += text.length;
    if (this.pendingBytes >= WRITE_AT_BYTES) this.flush();
  }

  write(rec) {
    if (!this.closed) this.line(encode(rec));
  }

  // Starts writing what waits, unless a write is in progress (it continues when that ends).
  flush() {
    if (this.writing !== null || this.pending.length === 0 || this.fd === null) return;
    const data = Buffer.from(this.pending.join(''));
    const records = this.pending.length;
    this.pending = [];
    this.pendingBytes = 0;
    this.writing = this.writeAll(data).then(
      () => { this.writing = null; this.flush(); },
      (e) => {
        this.writing = null;
        this.onDropped(e.unwritten ?? records);
      },
    );
  }

  // Writes what waits and closes the file, at most until `deadline` (ms, Date.now() clock);
  // resolves true when everything was written. A write still in progress then keeps the file
  // open (closing it under the write could hand its descriptor to another file).
  async close(deadline = Infinity) {
    this.closed = true;
    for (;;) {
      this.flush();
      if (this.writing === null) break;
      const left = deadline - Date.now();
      if (left <= 0) {
        // Late: what waits is left out, and the file closes after the slice being written.
        this.abandoned = true;
        this.onDropped(this.pending.length);
        this.pending = [];
        const fd = this.fd;
        this.fd = null;
        this.writing.finally(() => fs.close(fd, () => {}));
        return false;
      }
      let timer;
      await Promise.race([this.writing, new Promise((resolve) => { timer = setTimeout(resolve, left); })]);
      clearTimeout(timer);
    }
    fs.closeSync(this.fd);
    this.fd = null;
    return true;
  }

  // Writes all of `data` at the file's current position, a slice at a time; rejects (with
  // `unwritten`, the records not written) on a write error or once the recording is
  // abandoned.
  async writeAll(data) {
    let at = 0;
    while (at < data.length) {
      if (this.abandoned) throw Object.assign(new Error('abandoned'), { unwritten: countLines(data, at) });
      const n = await new Promise((resolve, reject) => fs.write(this.fd, data, at, Math.min(WRITE_SLICE_BYTES, data.length - at), null,
        (e, written) => (e ? reject(Object.assign(e, { unwritten: countLines(data, at) })) : resolve(written))));
      at += n;
    }
  }
}

// Lines (records) in data from byte `at` on.
function countLines(data, at) {
  let n = 0;
  for (let i = data.indexOf(10, at); i >= 0; i = data.indexOf(10, i + 1)) n++;
  return n;
}

module.exports = { Recording, MAX_PENDING_BYTES };
