'use strict';
// Snapshots of a partition's state, so that a takeover goes on from the latest one instead of
// replaying the partition's whole history (docs/SCALING.md, "Snapshots").
//
// The owner of a partition takes one every `everyMs` of event time, between two messages of its
// stream: the snapshot of every engine object of its pipeline, the engine|tag pairs the
// pipeline has located (a tag's first request sets its height), the repeat-check table, the
// newest event time of the reorder window (a snapshot is taken only while the window holds
// nothing) and the stream sequence of the last message it holds. It is stored once the positions of every
// message up to that sequence are acknowledged (with the checkpoint), in the site's object
// store bucket, one object per partition, which the next write replaces. A new owner restores
// it and reads the stream from the message after it; with none, or one it refuses, it replays
// as before, with a log line saying why.
//
// An object: the 8 bytes "DFEPSNAP", the header's length (4 bytes, little-endian), the header
// (JSON: format, the package version that wrote it, the site's fingerprint, the partition and
// partition count, the stream and when it was created, the sequence and event time, the
// located pairs, the repeat-check table, the reorder window's time and the byte length of each engine snapshot), then the
// engine snapshots one after the other. The object store checks each object's SHA-256 as it
// reads it; the engine snapshots carry their own checksums.

const { takeSnapshot } = require('../snapshot');
const { gatewayObject } = require('../server/pipeline');
// The site's fingerprint: all but its server section, which shapes no position.
const { siteFingerprint } = require('../server/state');
const { NewestReports } = require('./batch');
const { version: PACKAGE_VERSION } = require('../package.json');

const MAGIC = Buffer.from('DFEPSNAP');
const FORMAT = 1;
// Event time between two snapshots of a partition, when the worker is not told (ms).
const DEFAULT_SNAPSHOT_MS = 5000;
// The longest a new owner waits for the snapshot before it replays instead (ms).
const READ_TIMEOUT_MS = 15000;

// A snapshot that cannot be used: the reason, for the log line.
class SnapshotRefused extends Error {}

// The engine objects of a partition's pipeline by name ("combined" for the combiner).
function enginesOf(pipeline) {
  const out = pipeline.engines.map((e) => [e.name, e.algo]);
  if (pipeline.combiner) out.push(['combined', pipeline.combiner]);
  return out;
}

// The state of a partition run now, after the message at `seq` (event time `t`): { seq, t,
// located, newest, engines: [[name, Buffer]] }. Taken between two messages, so that the engines
// and the tables agree with each other and with the stream.
function capture(run, seq, t) {
  const pipeline = run.tracker.pipeline;
  return {
    seq, t,
    located: [...pipeline.located],
    newest: [...run.newestLocated.newest],
    // The newest event time the reorder window has taken (it holds nothing now).
    reorderNewest: Number.isFinite(run.reorder?.newest) ? run.reorder.newest : null,
    engines: enginesOf(pipeline).map(([name, object]) => [name, takeSnapshot(object)]),
  };
}

// The bytes of a captured state, with what a reader checks it against (`meta`: site, partition,
// partitions, stream, streamCreated).
function encode(state, meta) {
  const header = {
    format: FORMAT, writtenBy: `dfe-locate ${PACKAGE_VERSION}`, ...meta,
    seq: state.seq, t: state.t, located: state.located, newest: state.newest, reorderNewest: state.reorderNewest,
    engines: state.engines.map(([name, bytes]) => ({ name, bytes: bytes.length })),
  };
  const head = Buffer.from(JSON.stringify(header));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(head.length);
  return Buffer.concat([MAGIC, length, head, ...state.engines.map(([, bytes]) => bytes)]);
}

// The state `bytes` hold, checked against `expect` (the meta of encode): { seq, t, located,
// newest, engines: Map name → Buffer }. Throws a SnapshotRefused saying what does not fit.
function decode(bytes, expect) {
  const fixed = MAGIC.length + 4;
  if (bytes.length < fixed || !Buffer.from(bytes.buffer, bytes.byteOffset, MAGIC.length).equals(MAGIC)) {
    throw new SnapshotRefused('not a partition snapshot');
  }
  const buf = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  const headLength = buf.readUInt32LE(MAGIC.length);
  if (headLength > buf.length - fixed) throw new SnapshotRefused('damaged (its header is cut short)');
  let h;
  try {
    h = JSON.parse(buf.subarray(fixed, fixed + headLength).toString('utf8'));
  } catch {
    throw new SnapshotRefused('damaged (its header is not JSON)');
  }
  if (h === null || typeof h !== 'object') throw new SnapshotRefused('damaged (its header is not an object)');
  if (h.format !== FORMAT) throw new SnapshotRefused(`of format ${h.format}, this worker reads ${FORMAT}`);
  if (h.writtenBy !== `dfe-locate ${PACKAGE_VERSION}`) throw new SnapshotRefused(`written by ${h.writtenBy}, this is dfe-locate ${PACKAGE_VERSION}`);
  if (h.site !== expect.site) throw new SnapshotRefused('of another site (its gateways, zones, tags or engine settings differ)');
  for (const key of ['partition', 'partitions', 'stream', 'streamCreated']) {
    if (h[key] !== expect[key]) throw new SnapshotRefused(`of ${key} ${JSON.stringify(h[key])}, not ${JSON.stringify(expect[key])}`);
  }
  if (!Number.isSafeInteger(h.seq) || h.seq < 1 || !Number.isFinite(h.t)) throw new SnapshotRefused('damaged (no stream sequence)');
  if (h.reorderNewest !== null && !Number.isFinite(h.reorderNewest)) throw new SnapshotRefused('damaged (no reorder window time)');
  if (!Array.isArray(h.located) || !h.located.every((k) => typeof k === 'string')) throw new SnapshotRefused('damaged (no located pairs)');
  if (!Array.isArray(h.newest) || !h.newest.every((e) => Array.isArray(e) && e.length === 2 && typeof e[0] === 'string' && Number.isFinite(e[1]))) {
    throw new SnapshotRefused('damaged (no repeat-check table)');
  }
  const engines = new Map();
  let at = fixed + headLength;
  for (const e of Array.isArray(h.engines) ? h.engines : []) {
    if (typeof e?.name !== 'string' || !Number.isSafeInteger(e.bytes) || e.bytes < 0 || e.bytes > buf.length - at) {
      throw new SnapshotRefused('damaged (an engine snapshot is cut short)');
    }
    engines.set(e.name, buf.subarray(at, at + e.bytes));
    at += e.bytes;
  }
  if (at !== buf.length) throw new SnapshotRefused('damaged (bytes beyond the engine snapshots)');
  return { seq: h.seq, t: h.t, located: h.located, newest: h.newest, reorderNewest: h.reorderNewest, engines };
}

// Puts a decoded state into a partition run that has read nothing yet: its pipeline's engine
// objects are built anew from their snapshots (all of them before any is replaced, so that a
// refusal leaves the run as it was), its tables filled, and it reads on after the snapshot's
// message. Throws a SnapshotRefused when the snapshot does not fit the pipeline.
function restore(run, state) {
  const pipeline = run.tracker.pipeline;
  const { addon, site } = pipeline;
  const names = enginesOf(pipeline).map(([name]) => name);
  if (names.length !== state.engines.size || !names.every((name) => state.engines.has(name))) {
    throw new SnapshotRefused(`of engines ${[...state.engines.keys()].join(', ')}, not ${names.join(', ')}`);
  }
  const build = (Class, gateways, name) => {
    try {
      return new Class(gateways.map(gatewayObject), site.tagHeight, { ...pipeline.engineOptions, snapshot: state.engines.get(name) });
    } catch (e) {
      if (e.code === 'DFE_SNAPSHOT') throw new SnapshotRefused(`refused by engine "${name}": ${e.message}`);
      throw e;
    }
  };
  const algos = pipeline.engines.map((e) => build(addon.Algorithm, e.gateways, e.name));
  const combiner = pipeline.combiner ? build(addon.AoaRssiCombiner, site.gateways, 'combined') : null;
  pipeline.engines.forEach((e, i) => { e.algo = algos[i]; });
  pipeline.combiner = combiner;
  pipeline.located = new Set(state.located);
  for (const table of ['newest', 'newestLocated']) {
    run[table] = new NewestReports(run[table].limit);
    run[table].newest = new Map(state.newest);
  }
  if (run.reorder && state.reorderNewest !== null) run.reorder.newest = state.reorderNewest;
  run.restoredFrom(state.seq, state.t);
}

// The snapshots of one worker's partitions, in the site's bucket `store` (an object store).
class PartitionSnapshots {
  // worker: the owning worker (n, site, o.partitions, layout, jsm, log); store: the bucket;
  // everyMs: event time between two snapshots of a partition.
  constructor(worker, store, { everyMs = DEFAULT_SNAPSHOT_MS } = {}) {
    this.w = worker;
    this.store = store;
    this.everyMs = everyMs;
    this.fingerprint = siteFingerprint(worker.site);
    this.created = new Map(); // stream name → when it was created (the stream info's)
  }

  async streamCreated(stream) {
    if (!this.created.has(stream)) this.created.set(stream, (await this.w.jsm.streams.info(stream)).created);
    return this.created.get(stream);
  }

  meta(run, streamCreated) {
    return { site: this.fingerprint, partition: run.p, partitions: this.w.o.partitions, stream: run.stream, streamCreated };
  }

  // After the run has located reports: when everything it has taken from its queue is located
  // (none held in its reorder window) up to the end of a message, and `everyMs` of event time
  // have passed since its last snapshot, takes one. It waits in the run until stored.
  located(run) {
    const item = run.lastTaken;
    if (!item?.last || run.reorder?.size > 0) return;
    const { seq } = item;
    const t = item.d.t;
    if (!Number.isFinite(t) || run.snapshotWaiting?.seq === seq) return;
    run.snapshotAt ??= t;
    if (t - run.snapshotAt < this.everyMs) return;
    run.snapshotAt = t;
    run.snapshotWaiting = capture(run, seq, t);
  }

  // Stores the run's waiting snapshot once the positions of every message up to it are
  // acknowledged, while the run holds its lease. Resolves with whether one was stored; throws
  // what the bucket answers.
  async save(run) {
    const state = run.snapshotWaiting;
    // Not while the worker stops: its hand-overs must not wait behind a large write.
    if (!state || run.done.seq < state.seq || this.w.stopping || run.fenced()) return false;
    const bytes = encode(state, this.meta(run, await this.streamCreated(run.stream)));
    if (run.fenced()) return false;
    await this.store.putBlob({ name: this.w.n.snapshotName(run.p), metadata: { seq: String(state.seq), t: String(state.t) } }, bytes);
    if (run.snapshotWaiting === state) run.snapshotWaiting = null;
    run.snapshotStored = state.seq;
    return true;
  }

  // Restores the latest snapshot of partition `run.p` into the run, when there is one it can
  // use; else leaves the run to replay, with a log line saying why. Never throws.
  async restoreInto(run) {
    const why = await this.tryRestore(run).catch((e) => (e instanceof SnapshotRefused ? `the snapshot is ${e.message}` : `the snapshot could not be read: ${e.message}`));
    if (why === null) return true;
    this.w.log(`partition ${run.p}: ${why}; replaying from stream sequence ${run.startSeq}`);
    return false;
  }

  // null once restored; else why not.
  async tryRestore(run) {
    let timer;
    const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('no answer in time')), READ_TIMEOUT_MS); });
    let bytes;
    let info;
    try {
      [bytes, info] = await Promise.race([
        Promise.all([this.store.getBlob(this.w.n.snapshotName(run.p)), this.w.jsm.streams.info(run.stream)]), late]);
    } finally {
      clearTimeout(timer);
    }
    if (bytes === null) return 'no snapshot stored';
    const state = decode(bytes, this.meta(run, info.created));
    restore(run, state);
    this.w.log(`partition ${run.p}: restored from the snapshot of stream sequence ${state.seq}; reading from ${state.seq + 1}`);
    // The stream may have dropped reports of the partition after the snapshot (or only other
    // partitions' of a quiet one): the snapshot is still the nearest state there is.
    if (info.state.first_seq > state.seq + 1) {
      this.w.log(`partition ${run.p}: the stream now starts at ${info.state.first_seq}: reports of the partition after the snapshot may be gone`);
    }
    return null;
  }
}

module.exports = { PartitionSnapshots, SnapshotRefused, capture, encode, decode, restore, siteFingerprint, DEFAULT_SNAPSHOT_MS };
