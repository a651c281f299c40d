'use strict';
// A one-line progress bar on standard error, shown only when it is a terminal; otherwise
// every method does nothing, so piped or captured output stays free of it.

class Progress {
  constructor(label, total, stream = process.stderr) {
    this.label = label;
    this.total = total;
    this.done = 0;
    this.stream = stream;
    this.active = Boolean(stream.isTTY);
    this.last = 0;
  }

  tick(n = 1) {
    this.done += n;
    if (!this.active) return;
    const now = Date.now();
    if (now - this.last < 100 && this.done < this.total) return;
    this.last = now;
    const width = 30;
    const f = this.total > 0 ? Math.min(1, this.done / this.total) : 0;
    const full = Math.round(f * width);
    const bar = `${'#'.repeat(full)}${'.'.repeat(width - full)}`;
    const count = this.total > 0 ? `${(100 * f).toFixed(0).padStart(3)} %` : `${this.done} records`;
    this.stream.write(`\r${this.label} [${bar}] ${count}`);
  }

  finish() {
    if (!this.active) return;
    this.stream.write('\r\x1b[2K');
  }
}

module.exports = { Progress };
