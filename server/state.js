'use strict';
// The server's state file (serve --state FILE): what a restarted server needs to go on as if it
// had never stopped, given the same reports.
//
// Saved: every engine object's snapshot (the positioning engines and the combiner), the
// engine|tag pairs already located (a tag's first request sets its height), the latest
// positions (the listings, the retained topics and the tags' expiry follow them) and the
// newest event time (event times never go back). Rebuilt by rule, not saved: the estimator
// engines (they hold the site's settings only), the publishing throttle (a stop publishes
// every waiting position; after a start each tag's first position goes out at once), the
// gateways' last-seen times and silence (judged from the start, as on a cold start), the
// metrics (counters start at zero with the process) and the ingest queues (a stop locates
// what they hold; a save in between holds the reports located so far).
//
// The file: the 8 bytes "DFESTATE", the header's length (4 bytes, little-endian), the header
// (JSON: format version, the package version that wrote it, the site's fingerprint, when it
// was saved, the host's state and the byte length of each engine snapshot), the snapshots one
// after the other, and a SHA-256 of everything before it. It holds no part of the site's
// server section, where credentials live. It is written to a temporary file in the same
// folder, flushed to the disk and renamed over the old one, so that a crash leaves either
// file whole.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { takeSnapshot } = require('../snapshot');
const { Pipeline } = require('./pipeline');
const { LatestPositions } = require('./positions');
const schema = require('./site.schema.json');
const { version: PACKAGE_VERSION } = require('../package.json');

const MAGIC = Buffer.from('DFESTATE');
const FORMAT_VERSION = 1;
const DIGEST_BYTES = 32;
// How often a running server saves its state, when the site does not say.
const DEFAULT_EVERY_S = schema.definitions.server.properties.stateEveryS.default;

// A refused state file: the reason, for the log line.
class StateError extends Error {}

// JSON text with the keys of every object sorted, so that the same site gives the same text
// whatever the order of its file's keys.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// The fingerprint of a checked site: everything but its server section (inputs, outputs,
// credentials: nothing the engines hold), so that another site, or this one with a gateway
// moved or a setting changed, gives another (the engines built from a snapshot keep the
// snapshot's settings, so they must be the site's).
function siteFingerprint(site) {
  const { server, ...rest } = site.source;
  void server;
  return crypto.createHash('sha256').update(canonical(rest)).digest('hex');
}

// Everything a server would save now: { header, snapshots } (header without the lengths).
function capture(server) {
  const pipeline = server.pipeline;
  const names = pipeline.engines.map((e) => e.name);
  const snapshots = pipeline.engines.map((e) => takeSnapshot(e.algo));
  if (pipeline.combiner) {
    names.push('combined');
    snapshots.push(takeSnapshot(pipeline.combiner));
  }
  const header = {
    format: FORMAT_VERSION,
    writtenBy: `dfe-locate ${PACKAGE_VERSION}`,
    site: siteFingerprint(server.site),
    savedAt: new Date(server.now()).toISOString(),
    lastT: Number.isFinite(server.lastT) ? server.lastT : null,
    located: [...pipeline.located],
    positions: server.positions.dump(),
    engines: names.map((name, i) => ({ name, bytes: snapshots[i].length })),
  };
  return { header, snapshots };
}

// The pieces of the file, in order (the digest last).
function encode({ header, snapshots }) {
  const head = Buffer.from(JSON.stringify(header));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(head.length);
  const parts = [MAGIC, length, head, ...snapshots];
  const hash = crypto.createHash('sha256');
  for (const p of parts) hash.update(p);
  parts.push(hash.digest());
  return parts;
}

// The temporary files of `file`'s saves: .NAME.PID.RANDOM.tmp in its folder.
const temporaryName = (file) => `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
const isTemporaryOf = (file, name) => name.startsWith(`.${path.basename(file)}.`) && name.endsWith('.tmp');

// Removes the temporary files a save cut short left (a process killed while writing), those
// older than LEFTOVER_MS (a younger one may be another save's, still being written).
const LEFTOVER_MS = 60000;
function removeLeftovers(file) {
  const dir = path.dirname(path.resolve(file));
  let names = [];
  try {
    names = fs.readdirSync(dir).filter((name) => isTemporaryOf(file, name));
  } catch {
    return;  // the save that follows names the problem
  }
  for (const name of names) {
    try {
      const at = path.join(dir, name);
      if (Date.now() - fs.statSync(at).mtimeMs > LEFTOVER_MS) fs.rmSync(at);
    } catch {
      // gone already, or not ours to remove
    }
  }
}

// Writes the pieces to `file` atomically; resolves once the file is in place.
async function writeAtomically(file, parts) {
  const dir = path.dirname(path.resolve(file));
  const temporary = path.join(dir, temporaryName(file));
  const handle = await fs.promises.open(temporary, 'w', 0o600);
  try {
    await handle.writeFile(parts);
    await handle.sync();
  } finally {
    await handle.close();
  }
  await fs.promises.rename(temporary, file);
  // The rename itself reaches the disk with the folder's entry.
  const folder = await fs.promises.open(dir, 'r');
  try {
    await folder.sync();
  } finally {
    await folder.close();
  }
}

// The state a file holds for `site`: { header, snapshots: Map name -> Buffer }; throws a
// StateError naming what is wrong with it (a missing file throws the system's ENOENT error).
function decode(bytes, site) {
  const fixed = MAGIC.length + 4;
  if (bytes.length < fixed + DIGEST_BYTES || !bytes.subarray(0, MAGIC.length).equals(MAGIC)) {
    throw new StateError('not a state file of this server');
  }
  const body = bytes.subarray(0, bytes.length - DIGEST_BYTES);
  const digest = crypto.createHash('sha256').update(body).digest();
  if (!digest.equals(bytes.subarray(bytes.length - DIGEST_BYTES))) throw new StateError('damaged (its checksum does not match)');
  const headLength = body.readUInt32LE(MAGIC.length);
  if (headLength > body.length - fixed) throw new StateError('damaged (its header is cut short)');
  let header;
  try {
    header = JSON.parse(body.subarray(fixed, fixed + headLength).toString('utf8'));
  } catch {
    throw new StateError('damaged (its header is not JSON)');
  }
  if (header === null || typeof header !== 'object') throw new StateError('damaged (its header is not an object)');
  if (header.format !== FORMAT_VERSION) throw new StateError(`of format version ${header.format}, this server reads ${FORMAT_VERSION}`);
  if (header.writtenBy !== `dfe-locate ${PACKAGE_VERSION}`) throw new StateError(`written by ${header.writtenBy}, this is dfe-locate ${PACKAGE_VERSION}`);
  if (header.site !== siteFingerprint(site)) throw new StateError('of another site (its gateways, zones, tags or engine settings differ)');
  const snapshots = new Map();
  let at = fixed + headLength;
  for (const e of Array.isArray(header.engines) ? header.engines : []) {
    if (e === null || typeof e !== 'object' || typeof e.name !== 'string') throw new StateError('damaged (an engine without a name)');
    if (!Number.isSafeInteger(e.bytes) || e.bytes < 0 || e.bytes > body.length - at) throw new StateError('damaged (an engine snapshot is cut short)');
    snapshots.set(e.name, body.subarray(at, at + e.bytes));
    at += e.bytes;
  }
  if (at !== body.length) throw new StateError('damaged (bytes beyond the engine snapshots)');
  return { header, snapshots };
}

// What a pipeline resumes from (Pipeline's `resume` option): the engines' snapshots by name and
// the engine|tag pairs located.
function resumeOf(state) {
  const located = state.header.located;
  if (!Array.isArray(located) || !located.every((k) => typeof k === 'string')) throw new StateError('damaged (no located tags)');
  return { snapshots: state.snapshots, located };
}

// Saves the state of a server to its state file now and every `everyS` seconds while it runs;
// stop() saves a last time. A save runs at most once at a time: the engines' snapshots are taken
// at once (between two reports, so they agree with each other), the file is written in the
// background.
class StateKeeper {
  constructor(server, file, { everyS = DEFAULT_EVERY_S, logger }) {
    this.server = server;
    this.file = file;
    this.everyS = everyS;
    this.logger = logger;
    this.writing = null;
    this.timer = null;
    this.resumed = null;
    this.closed = false;
  }

  // Reads the file: the state to resume from, or null (a cold start), with a log line saying
  // which and why.
  load() {
    let bytes;
    try {
      bytes = fs.readFileSync(this.file);
    } catch (e) {
      if (e.code === 'ENOENT') this.logger.info({ file: this.file }, 'no state file yet; starting cold');
      else this.logger.warn({ file: this.file, reason: e.message }, 'state file unreadable; starting cold');
      return null;
    }
    try {
      return decode(bytes, this.server.site);
    } catch (e) {
      if (!(e instanceof StateError)) throw e;
      this.refuse(`the state file is ${e.message}`);
      return null;
    }
  }

  // A refused file is kept beside, as FILE.refused (the saves would replace it otherwise: a
  // server started with another site's file must not destroy that site's state).
  refuse(reason) {
    const kept = `${this.file}.refused`;
    let keptAs = kept;
    try {
      fs.renameSync(this.file, kept);
    } catch (e) {
      keptAs = `not kept (${e.message})`;
    }
    this.logger.warn({ file: this.file, reason, keptAs }, 'state file refused; starting cold');
  }

  // The pipeline the saved state gives (the Pipeline options `options` with `resume`), or null
  // for a cold start: no file, or one refused (with a log line saying why).
  resumePipeline(addon, site, options) {
    const state = this.load();
    if (state === null) return null;
    try {
      const pipeline = new Pipeline(addon, site, { ...options, resume: resumeOf(state) });
      const engines = pipeline.engines.length + (pipeline.combiner ? 1 : 0);
      if (engines !== state.snapshots.size) throw new StateError('damaged (engines this site does not have)');
      if (pipeline.located.size > pipeline.engineOptions.maxTags * pipeline.engines.length) throw new StateError('damaged (more located tags than the engines keep)');
      // The positions are checked before anything is kept, so that nothing is half restored.
      new LatestPositions({ maxTags: pipeline.engineOptions.maxTags }).load(state.header.positions);
      this.resumed = state;
      return pipeline;
    } catch (e) {
      if (!(e instanceof StateError) && !(e instanceof TypeError) && !(e instanceof SyntaxError)) throw e;
      this.refuse(e instanceof StateError ? `the state file is ${e.message}` : e.message);
      return null;
    }
  }

  // The host's part of a resumed state, into the server built with resumePipeline's pipeline.
  restoreHost() {
    if (!this.resumed) return;
    const { header } = this.resumed;
    this.resumed = null;
    this.server.positions.load(header.positions);
    if (Number.isFinite(header.lastT)) this.server.lastT = header.lastT;
    this.logger.info({ file: this.file, savedAt: header.savedAt, tags: this.server.positions.size }, 'resumed from the state file');
  }

  // At start: saves once (so that a path that cannot be written fails the start, not the first
  // save minutes later), then every everyS seconds.
  async start() {
    if (this.closed) return;  // stopped while the start waited for the broker
    removeLeftovers(this.file);
    const error = await this.write();
    if (error) throw new Error(`cannot write the state file ${this.file}: ${error.message}`);
    this.startTimer();
  }

  startTimer() {
    if (this.closed || !(this.everyS > 0)) return;
    this.timer = setInterval(() => this.save(), this.everyS * 1000);
    this.timer.unref();
  }

  // Saves now, unless a save is still being written; resolves with whether this one was
  // written (failures are logged, never thrown).
  save() {
    if (this.writing) return Promise.resolve(false);
    return this.write().then((error) => {
      if (error) this.logger.error({ file: this.file, reason: error.message }, 'cannot save the state');
      return !error;
    });
  }

  // Writes the state now; resolves with the error that stopped it, or null.
  write() {
    let parts;
    try {
      parts = encode(capture(this.server));
    } catch (e) {
      return Promise.resolve(e);
    }
    this.writing = writeAtomically(this.file, parts).then(() => null, (e) => e).finally(() => { this.writing = null; });
    return this.writing;
  }

  cancel() {
    this.closed = true;
    clearInterval(this.timer);
  }

  // At stop: waits for a save in progress, then saves the state the stop left, for at most
  // `ms` in all (a disk that does not answer leaves the previous file in place).
  async stop(ms) {
    this.cancel();
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), ms); });
    const saved = (async () => {
      if (this.writing) await this.writing;
      return this.save();
    })();
    const r = await Promise.race([saved, late]);
    clearTimeout(timer);
    if (r === 'late') this.logger.warn({ file: this.file }, 'the state file was not written in time; the previous one stays');
    else if (r) this.logger.info({ file: this.file, tags: this.server.positions.size }, 'state saved');
  }
}

module.exports = { StateKeeper, StateError, siteFingerprint, resumeOf, decode, DEFAULT_EVERY_S };
