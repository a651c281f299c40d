'use strict';
// One owned partition: reads its reports in stream order from a sequence the checkpoint names,
// replays up to the checkpoint with outputs suppressed, then publishes the positions of every
// later report and moves the checkpoint forward as their acknowledgements arrive.
//
// Order of work for one report: decode → estimate (on the worker pool, several at once) →
// locate (strictly in stream order) → publish its positions → once every earlier report is
// done too, it counts towards the checkpoint.

const frame = require('../server/frame');
const { partitionOf, positionId } = require('./names');
const { PartitionTracker } = require('./pipeline');
const { isScan, decodeScan } = require('./scans');
const { isBatch, decodeBatch, NewestReports } = require('./batch');
const { headerTime } = require('./streams');
const { ReorderBuffer } = require('./reorder');
const { sleep } = require('./http');
const { performance } = require('node:perf_hooks');

const MAX_QUEUED = 2048;      // reports read but not yet done per partition; reading pauses beyond
const RING = 64;              // (t, seq) samples kept for the replay start of the next owner
const READ_AHEAD = 64;        // messages a partition's reader asks for at once

// Reports read but not yet done across all of a worker's partitions: every reader pauses while
// the worker holds `limit` of them (a worker of 64 partitions would otherwise hold 64 times a
// partition's share while estimation or the positions stream lags), and goes on once it holds
// half as many.
class ReadBudget {
  constructor(limit) {
    this.limit = limit;
    this.held = 0;
    this.waiters = [];
  }

  get full() { return this.held >= this.limit; }

  take() { this.held++; }

  give(n = 1) {
    this.held -= n;
    if (this.held < this.limit / 2 && this.waiters.length > 0) this.wake();
  }

  // Resolves once there is room again (or wake() is called).
  room() { return new Promise((resolve) => this.waiters.push(resolve)); }

  wake() { for (const resolve of this.waiters.splice(0)) resolve(); }
}

// One report: { gateway, t, tag, motion, report } or { error }.
function decodeFrame(gateway, t, bytes) {
  const d = frame.decode(bytes, { withTime: true });
  if (d.error) return { error: d.error };
  return { gateway, t, tag: d.tag, motion: d.motion, report: d.report };
}

// A report message: { gateway, t, tag, motion, report } or { error }.
function decodeReport(m) {
  const gateway = m.headers?.get('Dfe-Gateway');
  const t = headerTime(m);
  if (!gateway || !Number.isFinite(t)) return { error: 'headers' };
  return decodeFrame(gateway, t, Buffer.from(m.data.buffer, m.data.byteOffset, m.data.length));
}

// The reports of a message in their order: one, or those of a batch (an unreadable rest of a
// batch is one malformed report more).
function decodeReports(m) {
  if (!isBatch(m)) return [decodeReport(m)];
  const { entries, broken } = decodeBatch(m.data);
  const reports = entries.map((e) => decodeFrame(e.gateway, e.t, e.bytes));
  if (broken) reports.push({ error: 'batch' });
  return reports;
}

class PartitionRun {
  // worker: the owning worker (js, estimator, clock, names, options, metrics);
  // lease: { revision, renewedAt } of the lease key (renewedAt: performance.now() when the
  // request that wrote it was sent); checkpoint: { seq, t, replaySeq, revision } or null.
  // takenAt: when the acquisition began (ms).
  constructor(worker, p, lease, checkpoint, takenAt = Date.now()) {
    this.w = worker;
    this.p = p;
    this.lease = { renewedAt: performance.now(), ...lease };
    this.checkpoint = checkpoint;
    this.suppressUpTo = checkpoint ? checkpoint.seq : 0;
    this.startSeq = checkpoint ? Math.max(1, checkpoint.replaySeq) : 1;
    // Locate results are counted for the reports whose positions this run publishes: those of a
    // replay were counted by the owner that published them.
    this.counting = false;
    this.tracker = new PartitionTracker(worker.clock, worker.site, {
      locate: (engine, rec, result) => { if (this.counting) worker.countLocate(engine, result); },
    });
    this.newest = new NewestReports();
    this.batched = [];        // with batchPositions: positions of the message being located
    this.latest = undefined;  // event time of the newest settled report of a message not settled yet
    this.queue = [];          // read, in stream order, until located
    this.unacked = [];        // located, in stream order, until their positions are acknowledged
    this.done = checkpoint ? { seq: checkpoint.seq, t: checkpoint.t } : { seq: 0, t: -Infinity };
    this.ring = checkpoint ? [{ t: -Infinity, seq: this.startSeq }] : [];
    this.lastSeq = this.startSeq - 1;
    this.pending = 0;         // lag: reports in the stream after the last one read
    this.active = true;
    this.opened = 0;
    this.reopening = false;
    this.paused = false;      // the reader waits for room (its own, or the worker's budget)
    this.roomWaiters = [];
    this.subject = worker.n.positions(p);
    this.stream = worker.layout.reportsStream(p); // the stream holding the partition's reports
    this.takenAt = takenAt;
    // With a reorder window, estimated reports wait there (still in `unacked`, holding one
    // acknowledgement of their own) until they are located.
    this.reorder = worker.o.reorderMs > 0 ? new ReorderBuffer(worker.o.reorderMs) : null;
    this.lastHeld = 0;
    this.flushTimer = null;
    this.liveEdge = 0;        // sequence of the first report read with nothing after it
    this.reads = 0;           // messages read by this run
    this.caughtUp = false;    // every report up to the live edge is done
  }

  // Whether the lease may have lapsed (the worker was paused, or could not renew): then nothing
  // of this partition may be published, and the worker drops it. The publisher asks before
  // every send.
  fenced() {
    if (!this.w.leaseLapsed(this.lease.renewedAt)) return false;
    if (this.active && !this.fencing) {
      this.fencing = true;
      this.w.lose(this, 'lease not renewed in time').catch((e) => this.w.log(`partition ${this.p}: ${e.message}`));
    }
    return true;
  }

  get replaying() { return this.lastSeq < this.suppressUpTo; }

  replayProgress() {
    if (!this.replaying) return 1;
    const span = this.suppressUpTo - this.startSeq + 1;
    return span > 0 ? Math.max(0, (this.lastSeq - this.startSeq + 1) / span) : 1;
  }

  async start() {
    await this.open(this.startSeq);
  }

  // Opens a reader at stream sequence `from`: a durable consumer of this lease alone (named
  // after the partition, the lease revision and a counter), replicated like the stream so that
  // it survives the loss of a NATS node, delivering without acknowledgements, in order. A gap in
  // its delivery sequence (a pull lost in a reconnection) reopens it after the last report read.
  async open(from) {
    const stream = this.stream;
    const name = `p${this.p}-${this.lease.revision}-${++this.opened}`;
    const config = {
      durable_name: name, filter_subject: this.w.n.reports(this.p), ack_policy: 'none',
      inactive_threshold: 300 * 1e9,
      ...(from > 1 ? { deliver_policy: 'by_start_sequence', opt_start_seq: from } : { deliver_policy: 'all' }),
    };
    await this.w.jsm.consumers.add(stream, config);
    this.consumerName = name;
    const consumer = await this.w.js.consumers.get(stream, name);
    // A batch holds many reports: asked for 256 at once, a worker of many partitions had so much
    // on its way in that the answers to its lease renewals waited behind it until the leases
    // lapsed. (A pull bounded in bytes instead stalled at the end of the stream on the 2.9 server.)
    this.messages = await consumer.consume({ max_messages: READ_AHEAD });
    this.deliveries = 0;
    this.lastRead = Date.now();
    this.reading = this.read();
  }

  // Stops the reader and deletes its consumer (best effort: an unused one expires by itself).
  async closeReader() {
    this.messages?.stop();
    await this.reading;
    const name = this.consumerName;
    this.consumerName = null;
    // Not awaited: while a NATS node is lost the delete can wait for an election, and an unused
    // consumer expires by itself.
    if (name) this.w.jsm.consumers.delete(this.stream, name).catch(() => {});
  }

  async reopen(why) {
    if (this.reopening || !this.active) return;
    this.reopening = true;
    try {
      this.w.log(`partition ${this.p}: ${why}; reading again from ${this.lastSeq + 1}`);
      await this.closeReader();
      this.messages = null;
      if (this.active) await this.open(this.lastSeq + 1);
    } catch (e) {
      this.w.log(`partition ${this.p}: cannot read again yet: ${e.message}`);
    } finally {
      this.reopening = false;
    }
  }

  // Reopens the reader when it has delivered nothing for `idleMs` while the stream holds later
  // reports of the partition.
  async watch(idleMs) {
    if (!this.active || this.reopening) return;
    if (!this.messages && this.reading) {
      await this.reopen('no reader');
      return;
    }
    if (!this.messages || this.paused || Date.now() - this.lastRead < idleMs) return;
    let last;
    try {
      last = await (this.w.watchJsm ?? this.w.jsm).streams.getMessage(this.stream, { last_by_subj: this.w.n.reports(this.p) });
    } catch (e) {
      if (process.env.DFE_DEBUG) this.w.log(`partition ${this.p}: watch: ${e.message}`);
      return; // nothing stored for the partition, or the stream is unreachable now
    }
    if (last && last.seq > this.lastSeq) await this.reopen(`reader idle at ${this.lastSeq} below ${last.seq}`);
  }

  async read() {
    try {
      for await (const m of this.messages) {
        if (!this.active) break;
        this.accept(m);
        // A reader that waits for room delivers nothing meanwhile: not a reader lost (watch).
        this.paused = true;
        if (this.queue.length + this.unacked.length >= MAX_QUEUED) await this.room();
        while (this.active && this.w.budget.full) await this.w.budget.room();
        this.paused = false;
        this.lastRead = Date.now();
      }
    } catch (e) {
      if (this.active) this.w.log(`partition ${this.p}: reading stopped: ${e.message}`);
    }
  }

  room() {
    return new Promise((resolve) => this.roomWaiters.push(resolve));
  }

  accept(m) {
    const seq = m.seq;
    this.lastRead = Date.now();
    if (seq <= this.lastSeq) return; // delivered again after a reopen
    const info = m.info;
    const delivery = info?.deliverySequence;
    if (delivery !== undefined && this.deliveries !== 0 && delivery !== this.deliveries + 1) {
      this.reopen(`delivery ${delivery} after ${this.deliveries}`).catch((e) => this.w.log(`partition ${this.p}: ${e.message}`));
      return;
    }
    if (delivery !== undefined) this.deliveries = delivery;
    if (this.deliveries === 1 && this.opened > 1) this.w.debug(`partition ${this.p}: reader ${this.opened} starts at ${seq} after ${this.lastSeq}`);
    this.lastSeq = seq;
    this.pending = info?.pending ?? 0;
    const first = this.reads++ === 0;
    if (this.liveEdge === 0 && info && this.pending === 0) {
      this.liveEdge = seq;
      // A partition that held nothing to read at the takeover (its first message read was
      // stored after it) is caught up from that message's arrival on; any other from the
      // acquisition.
      const stored = info.timestampNanos !== undefined ? Number(info.timestampNanos) / 1e6 : -Infinity;
      if (first && stored > this.takenAt) this.takenAt = stored;
      this.w.debug(`partition ${this.p}: live edge read ${Math.round(Date.now() - this.takenAt)} ms after the takeover`);
    }
    if (isScan(m)) {
      this.acceptScan(seq, m);
      return;
    }
    const reports = decodeReports(m);
    reports.forEach((d, i) => this.acceptReport({ seq, last: i === reports.length - 1, streamNanos: info?.timestampNanos, d, m: null, acks: 0 }));
  }

  // One report of a message; `last` tells whether it ends its message (the checkpoint moves only
  // over whole messages).
  acceptReport(item) {
    this.queue.push(item);
    this.w.budget.take();
    const { d } = item;
    let passed = null;
    if (d.error) passed = 'malformed';
    else if (!this.holdsTag(d.tag)) passed = 'wrongPartition';
    else if (item.streamNanos !== undefined && d.t > Number(item.streamNanos) / 1e6 + this.w.o.maxLeadMs) passed = 'ahead';
    else if (this.newest.repeated(d.gateway, d.tag, d.t)) passed = 'repeated';
    if (passed) {
      this.countOnce(item.seq, this.w.counts[passed]);
      item.m = { error: 'counted' };
      this.locateReady();
      return;
    }
    const r = this.w.estimator.estimate(item.d.gateway, item.d.report);
    // The estimation holds the bytes it needs: the item keeps only what locating needs.
    item.d.report = null;
    if (typeof r.then !== 'function') {
      item.m = r;
      this.locateReady();
      return;
    }
    r.then((e) => {
      item.m = e;
      this.locateReady();
    });
  }

  // A reference-beacon scan: it needs no estimation, and waits in the queue only for the
  // reports before it. Entries that cannot be applied are counted here, once per reading.
  acceptScan(seq, m) {
    let d = decodeScan(m, this.w.references);
    if (d.malformed > 0) this.countOnce(seq, this.w.scanCounts.malformed, d.malformed);
    if (!d.error && !this.holdsTag(d.tag)) {
      this.countOnce(seq, this.w.scanCounts.wrongPartition, d.scans.length);
      d = { error: 'wrongPartition' };
    }
    this.queue.push({ seq, last: true, d, m: { scan: true }, acks: 0 });
    this.w.budget.take();
    this.locateReady();
  }

  // Whether a tag's reports belong on this partition (another publisher may put any on its
  // subject).
  holdsTag(tag) {
    return partitionOf(this.w.keyOf(tag), this.w.o.partitions) === this.p;
  }

  // Counts what a message at `seq` holds that is passed over, unless a replay meets it again:
  // the owner that read it first counted it.
  countOnce(seq, counter, n = 1) {
    if (seq > this.suppressUpTo) counter.inc(n);
  }

  // Locates the estimated reports at the head of the queue, in order, and publishes their
  // positions; applies the scans among them in their place.
  locateReady() {
    while (this.active && this.queue.length > 0 && this.queue[0].m !== null) {
      const item = this.queue.shift();
      if (item.m.scan) {
        // The reports before it are located first, whatever their time.
        if (this.reorder) this.locateHeld(this.reorder.flush());
        if (!item.d.error) this.applyScan(item);
      } else if (!item.m.error && this.reorder) {
        item.acks++;
        this.unacked.push(item);
        this.lastHeld = Date.now();
        this.locateHeld(this.reorder.push(item, item.d.t));
        this.scheduleFlush();
        continue;
      } else if (!item.m.error) {
        this.locateItem(item);
      } else if (item.m.error !== 'counted') {
        this.countOnce(item.seq, this.w.counts.refused);
      }
      if (item.last && this.batched.length > 0) this.publishBatch(item);
      item.m = null;
      this.unacked.push(item);
    }
    this.advance();
  }

  // Locates one estimated report and publishes its positions.
  locateItem(item) {
    const positions = this.locateOne(item);
    const suppressed = item.seq <= this.suppressUpTo;
    if (positions) (suppressed ? this.w.counts.replayed : this.w.counts.located).inc();
    if (positions && !suppressed) {
      if (this.w.o.batchPositions) for (const pos of positions) this.batched.push(pos);
      else for (const pos of positions) this.publish(pos, item);
    }
  }

  // Locates reports that leave the reorder window; each then waits for its positions only.
  locateHeld(items) {
    for (const item of items) {
      if (!this.active) return;
      this.locateItem(item);
      item.m = null;
      item.acks--;
    }
  }

  // A partition whose reports stop coming locates what it holds once nothing has come for the
  // window's length of wall time.
  scheduleFlush() {
    if (this.flushTimer) return;
    const wait = Math.max(1, this.lastHeld + this.w.o.reorderMs - Date.now());
    this.flushTimer = setTimeout(() => {
      this.flushTimer = null;
      if (!this.active || this.reorder.size === 0) return;
      if (Date.now() - this.lastHeld < this.w.o.reorderMs) return this.scheduleFlush();
      this.locateHeld(this.reorder.flush());
      this.advance();
      return undefined;
    }, wait);
    this.flushTimer.unref?.();
  }

  // The positions of one estimated report, or null (counted as failed) when the pipeline
  // throws: nothing a report carries should get there, and a report that does must not stop the
  // partition, since every later owner would meet it again in its replay.
  locateOne(item) {
    this.counting = item.seq > this.suppressUpTo;
    try {
      return this.tracker.locate(item.d, item.m);
    } catch (e) {
      this.w.counts.failed.inc();
      this.w.log(`partition ${this.p}: report ${item.seq} not located: ${e.message}`);
      return null;
    }
  }

  applyScan(item) {
    try {
      this.tracker.scan(item.d);
      (item.seq <= this.suppressUpTo ? this.w.scanCounts.replayed : this.w.scanCounts.applied).inc(item.d.scans.length);
    } catch (e) {
      this.w.scanCounts.failed.inc(item.d.scans.length);
      this.w.log(`partition ${this.p}: scan ${item.seq} not applied: ${e.message}`);
    }
  }

  // Moves `done` over the settled reports at the head of `unacked`, message by message.
  advance() {
    let n = 0;
    while (this.unacked.length > 0 && this.unacked[0].acks === 0) {
      const item = this.unacked.shift();
      n++;
      if (!item.d.error) this.latest = item.d.t;
      if (!item.last) continue;
      this.done = { seq: item.seq, t: this.latest ?? this.done.t };
      if (this.latest !== undefined) this.sample(this.latest, item.seq);
      this.latest = undefined;
    }
    if (n > 0) this.w.budget.give(n);
    if (!this.caughtUp && this.liveEdge > 0 && this.done.seq >= this.liveEdge) this.caughtUpNow();
    if (this.queue.length + this.unacked.length < MAX_QUEUED / 2) {
      for (const resolve of this.roomWaiters.splice(0)) resolve();
    }
  }

  // The takeover is over: what the stream held when the live edge was read is located and
  // its positions stored (the replay, reading the rest, and working off what piled up).
  caughtUpNow() {
    this.caughtUp = true;
    const ms = Math.round(Date.now() - this.takenAt);
    this.w.metrics.catchUp.observe(ms / 1000);
    this.w.log(`partition ${this.p}: caught up ${ms} ms after the takeover`);
  }

  sample(t, seq) {
    const step = this.w.o.replayMs === Infinity ? Infinity : this.w.o.replayMs / 8;
    const last = this.ring[this.ring.length - 1];
    if (last && (step === Infinity || t - last.t < step)) return;
    this.ring.push({ t, seq });
    if (this.ring.length > RING) this.ring.shift();
  }

  // Sequence at which the next owner starts reading: the first sample at least `replayMs` of
  // event time before the checkpoint (all of the partition when the replay is unlimited).
  replaySeq() {
    if (this.w.o.replayMs === Infinity || this.ring.length === 0) return this.ring[0]?.seq ?? 1;
    const from = this.done.t - this.w.o.replayMs;
    let seq = this.ring[0].seq;
    for (const s of this.ring) if (s.t <= from) seq = s.seq;
    return seq;
  }

  // Publishes one position of `item`, which is settled once all of its positions are stored.
  publish(pos, item) {
    this.store(JSON.stringify(pos), positionId(item.d.tag, pos.t, pos.gateway, pos.source), 1, item);
  }

  // Publishes the positions of the reports of one message, as one message named by the
  // partition and the message's sequence: whoever locates that message publishes the same.
  publishBatch(item) {
    const positions = this.batched;
    this.batched = [];
    this.store(JSON.stringify(positions), `${this.p}|${item.seq}`, positions.length, item);
  }

  // One message of `count` positions, which `item` waits for.
  store(data, id, count, item) {
    item.acks++;
    this.w.publisher.publish(this.subject, data, id, this, () => {
      this.w.metrics.published.inc(count);
      if (item.streamNanos !== undefined) {
        const seconds = Math.max(0, Date.now() - Number(item.streamNanos) / 1e6) / 1000;
        for (let i = 0; i < count; i++) this.w.metrics.latency.observe(seconds);
      }
      if (--item.acks === 0) this.advance();
    });
  }

  // Writes the checkpoint with compare-and-set; false when another worker wrote it meanwhile.
  async saveCheckpoint() {
    if (this.done.seq === 0 || (this.checkpoint && this.checkpoint.seq === this.done.seq)) return true;
    const value = JSON.stringify({ seq: this.done.seq, t: this.done.t, replaySeq: this.replaySeq(), worker: this.w.id });
    const key = this.w.n.progressKey(this.p);
    const kv = this.w.progress;
    const write = () => (this.checkpoint?.revision ? kv.update(key, value, this.checkpoint.revision) : kv.create(key, value));
    let revision;
    try {
      revision = await write();
    } catch (e) {
      if (!/wrong last sequence|key exists/i.test(e.message)) throw e;
      // A write that timed out here may still have been stored: then the key is ours.
      const entry = await kv.get(key);
      let mine = false;
      try { mine = entry && entry.operation === 'PUT' && entry.json().worker === this.w.id; } catch { mine = false; }
      if (!mine) return false;
      this.checkpoint = { ...this.checkpoint, revision: entry.revision };
      revision = await write();
    }
    this.checkpoint = { seq: this.done.seq, t: this.done.t, revision };
    return true;
  }

  // Ends the run. With `drain`, reads no more, lets what was read finish (at most graceMs) and
  // writes the checkpoint; without, drops everything (the lease is lost: another worker owns
  // the partition, or soon will).
  async stop({ drain, graceMs = 10000 }) {
    this.messages?.stop();
    while (this.reopening) await sleep(10);
    this.messages?.stop();
    if (drain && this.reorder) {
      this.locateHeld(this.reorder.flush());
      this.advance();
    }
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (drain) {
      const deadline = Date.now() + graceMs;
      while ((this.queue.length > 0 || this.unacked.length > 0) && Date.now() < deadline) await sleep(10);
    }
    this.active = false;
    // What is still held is dropped: late estimations and acknowledgements find nothing.
    this.w.budget.give(this.queue.length + this.unacked.length);
    this.queue = [];
    this.unacked = [];
    for (const resolve of this.roomWaiters.splice(0)) resolve();
    this.w.budget.wake();
    await this.closeReader();
    if (!drain) return false;
    try {
      return await this.saveCheckpoint();
    } catch (e) {
      this.w.log(`partition ${this.p}: checkpoint not written: ${e.message}`);
      return false;
    }
  }
}

module.exports = { PartitionRun, ReadBudget, decodeReport, decodeReports };
