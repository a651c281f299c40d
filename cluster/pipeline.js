'use strict';
// The positioning work of one worker, on the server's pipeline (server/pipeline.js): estimation
// of reports (stateless, shared by all the worker's partitions, on Node's worker pool) and
// tracking (one pipeline per partition, fed in stream order with each report's event time), so
// that a partition's state can be dropped and rebuilt on its own.

const fs = require('node:fs');
const path = require('node:path');
const { Pipeline, publishedPosition } = require('../server/pipeline');

const CLOCK_MODES = ['auto', 'event', 'manual', 'wall'];
// The tools variant of the add-on (with a manual engine clock), where it is built.
const TOOLS_ADDON = path.join(process.env.DFE_BUILD_DIR || path.join(__dirname, '..', 'build'), 'addon_sim.node');

// Whether `locate` takes the request's event time (`timestamp`, ms since the epoch). An add-on
// that reads the property converts it, so a mistyped value is refused; one that does not
// ignores it.
function supportsEventTime(addon) {
  const gw = { mac: 'g', mapId: 'm', x: 0, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0,
               type: 'aoa', modelName: '' };
  const probe = new addon.Algorithm([gw], 1.2);
  const request = { sMac: 'probe', gMacs: ['g'], m_Hz: 0, timestamp: 'not a time',
                    thetaPhiRssis: [{ theta: 0, phi: 0, rssi: 100, weight: 1 }] };
  try {
    probe.locate(request);
  } catch (e) {
    return /number was expected/i.test(e.message);
  }
  return false;
}

// Chooses the add-on and how it learns each report's event time (the pipeline always puts it
// in the request as `timestamp`):
//   event  - the package add-on reads `timestamp`;
//   manual - the tools variant of the add-on, its manual engine clock set before each report;
//   wall   - the package add-on on its own clock (a replay then only approximates the original);
//   auto   - event where supported, else manual where the tools variant is built, else wall.
// Returns { mode, addon, clock } (clock: the pipeline's per-record hook, or undefined).
function engineClock(mode = 'auto') {
  if (!CLOCK_MODES.includes(mode)) throw new RangeError(`engine clock "${mode}": use ${CLOCK_MODES.join(', ')}`);
  let chosen = mode;
  let addon = null;
  if (mode !== 'manual') addon = require('..');
  if (mode === 'auto') {
    if (supportsEventTime(addon)) chosen = 'event';
    else if (fs.existsSync(TOOLS_ADDON)) chosen = 'manual';
    else chosen = 'wall';
  }
  if (chosen === 'event' && !supportsEventTime(addon)) {
    throw new Error('this build of the add-on takes no event time in locate requests: use --engine-clock manual or wall');
  }
  if (chosen !== 'manual') return { mode: chosen, addon, clock: undefined };
  const tools = require(TOOLS_ADDON);
  return { mode: chosen, addon: tools, clock: (t) => tools.simulation.setTime(t) };
}

// Estimations queued at once per estimator engine, as the server does: the add-on hands a pool
// thread several queued reports at once, so the main thread's cost of a work item is shared.
const IN_FLIGHT_PER_ENGINE = 32;

// Angle estimation of raw reports for every gateway kind of the site: circular and planar
// reports on the worker pool (`concurrency` estimator engines per kind, each with up to
// IN_FLIGHT_PER_ENGINE reports queued), the third kind and strength-only gateways on this thread.
class Estimator {
  constructor(clock, site, { concurrency = 4 } = {}) {
    this.concurrency = concurrency;
    this.refusal = null;
    this.pipeline = new Pipeline(clock.addon, site, {
      estimators: concurrency,
      observer: { estimate: (gw, rec, r) => { this.refusal = r.error ?? null; } },
    });
    const slots = concurrency * IN_FLIGHT_PER_ENGINE;
    this.free = Array.from({ length: slots }, (_, i) => slots - 1 - i);
    this.waiting = [];            // resolvers of estimations waiting for a slot, from waitingHead on
    this.waitingHead = 0;
  }

  // The measurement of one report ({ theta, phi, rssi, weight }), or { error } when refused:
  // a promise, or the value itself for a report measured on this thread.
  estimate(gatewayId, report) {
    const gw = this.pipeline.gateways.get(gatewayId);
    if (!gw) return { error: 'unknown gateway' };
    const rec = { iq: report };
    if (!Pipeline.pooled(gw.kind)) {
      const m = this.pipeline.estimate(gw, rec);
      return m || { error: this.refusal || 'refused' };
    }
    if (this.free.length > 0) return this.run(this.free.pop(), gw, rec);
    return new Promise((resolve) => this.waiting.push(resolve)).then((slot) => this.run(slot, gw, rec));
  }

  run(slot, gw, rec) {
    let estimation;
    try {
      estimation = this.pipeline.estimateOn(slot % this.concurrency, gw, rec);
    } catch (e) {
      estimation = Promise.reject(e);
    }
    return estimation.then((m) => {
      this.release(slot);
      return pick(m);
    }, (e) => {
      this.release(slot);
      return { error: e.message };
    });
  }

  release(slot) {
    if (this.waitingHead === this.waiting.length) {
      this.free.push(slot);
      return;
    }
    const next = this.waiting[this.waitingHead];
    this.waiting[this.waitingHead++] = undefined;
    if (this.waitingHead > 1024 && this.waitingHead * 2 > this.waiting.length) {
      this.waiting = this.waiting.slice(this.waitingHead);
      this.waitingHead = 0;
    }
    next(slot);
  }
}

function pick(m) {
  return { theta: m.theta, phi: m.phi, rssi: m.rssi, weight: m.weight };
}

// The tracking state of one partition. locate(engine, rec, result): called with every locate
// request's result, as the server's observer is (its metrics count refusals by engine object).
class PartitionTracker {
  constructor(clock, site, { locate } = {}) {
    this.outputs = [];
    this.pipeline = new Pipeline(clock.addon, site, {
      clock: clock.clock,
      observer: { output: (out, group, rec) => this.outputs.push([out, rec]), locate },
    });
    this.rates = new Map(site.tags.map((t) => [t.id, t.reportRate]));
  }

  // Locates one report's measurement; returns the positions to publish (the server's position
  // record with `t`, the report's event time): the primary output and group outputs.
  locate({ t, gateway, tag, motion }, m) {
    const gw = this.pipeline.gateways.get(gateway);
    if (!gw) return [];
    this.outputs.length = 0;
    const rec = { t, gateway, tag, hz: this.rates.get(tag) ?? 0 };
    if (motion) rec.motion = motion;
    this.pipeline.clock(t);
    this.pipeline.apply(gw, rec, m);
    const out = [];
    for (const [o, r] of this.outputs) {
      const pos = publishedPosition(this.pipeline, o, r);
      if (pos) {
        pos.t = r.t; // a fresh object: `t` goes last, as the position message has it
        out.push(pos);
      }
    }
    return out;
  }

  // Applies one scan message's entries ({ t, tag, scans: [{ ref, rssi }] }) in order, as the
  // server applies a tag's scans.
  scan({ t, tag, scans }) {
    this.pipeline.clock(t);
    for (const { ref, rssi } of scans) this.pipeline.scan({ tag, ref, rssi });
  }
}

// The partition key of a tag: its group's identifier for a member of a group, else its own.
function partitionKeyOf(site) {
  const groupOf = new Map();
  for (const g of site.groups) for (const m of g.members) groupOf.set(m, g.id);
  return (tag) => groupOf.get(tag) ?? tag;
}

// Locates reports in one process, partition by partition as the workers do, and returns every
// position by message id. `reports` in stream order: { t, gateway, tag, motion, iq }, and scans
// { t, tag, scans } among them. Options:
// partitions, concurrency, from (ms: reports before it are skipped, for a late start).
async function locateInProcess(clock, site, reports, { partitions = 64, concurrency = 4, from = -Infinity, reorderMs = 0 } = {}) {
  const { partitionOf, positionId } = require('./names');
  const { ReorderBuffer } = require('./reorder');
  const key = partitionKeyOf(site);
  const estimator = new Estimator(clock, site, { concurrency });
  const trackers = new Map();
  const windows = new Map();
  const positions = new Map();
  const locate = (p, items) => {
    for (const [r, m] of items) {
      for (const pos of trackers.get(p).locate(r, m)) positions.set(positionId(r.tag, pos.t, pos.gateway, pos.source), pos);
    }
  };
  for (const r of reports) {
    if (r.t < from) continue;
    const p = partitionOf(key(r.tag), partitions);
    if (!trackers.has(p)) {
      trackers.set(p, new PartitionTracker(clock, site));
      windows.set(p, new ReorderBuffer(reorderMs));
    }
    if (r.scans) {
      locate(p, windows.get(p).flush());
      trackers.get(p).scan(r);
      continue;
    }
    const m = await estimator.estimate(r.gateway, r.iq);
    if (m.error) continue;
    locate(p, reorderMs > 0 ? windows.get(p).push([r, m], r.t) : [[r, m]]);
  }
  for (const [p, w] of windows) locate(p, w.flush());
  return positions;
}

module.exports = { engineClock, supportsEventTime, Estimator, PartitionTracker, CLOCK_MODES };
module.exports.partitionKeyOf = partitionKeyOf;
module.exports.locateInProcess = locateInProcess;
