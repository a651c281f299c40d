'use strict';
// Holds reports for a window of event time before they are located, so that one arriving a
// little after a later report (gateways stamping their own clocks, several bridges) is put in
// its place instead of being refused by the engine as older than its tag's newest. A report
// leaves once a report `windowMs` of event time later has arrived, or by flush(); those that
// leave together leave in event-time order (ties in arrival order).

class ReorderBuffer {
  constructor(windowMs) {
    this.windowMs = windowMs;
    this.held = [];     // [t, n, item], by t then n
    this.newest = -Infinity;
    this.n = 0;
  }

  get size() { return this.held.length; }

  // Takes `item` of event time t; returns the items now due, in order.
  push(item, t) {
    const entry = [t, this.n++, item];
    let at = this.held.length;
    while (at > 0 && this.held[at - 1][0] > t) at--;
    this.held.splice(at, 0, entry);
    if (t > this.newest) this.newest = t;
    return this.release(this.newest - this.windowMs);
  }

  // The items of event time up to `upTo`, in order.
  release(upTo) {
    let k = 0;
    while (k < this.held.length && this.held[k][0] <= upTo) k++;
    return this.held.splice(0, k).map((e) => e[2]);
  }

  flush() { return this.release(Infinity); }
}

module.exports = { ReorderBuffer };
