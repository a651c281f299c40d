'use strict';
// The pipeline from gateway reports to positions, shared by the location server and the site
// simulator (so that the simulator's figures describe what the server does).
//
// It builds the engine objects from a checked site (site.js) and registers zones, reference
// beacons, groups and settings with each. A raw report is estimated by an estimator engine of
// its gateway's array kind (engines built from the gateways of that kind only, so that the
// asynchronous dispatcher works for circular and planar arrays alike); a strength-only
// gateway's raw report is measured with calcRssi. The measurement goes into a locate request
// of the engine object the gateway feeds; group members are followed by locate_beacons_group;
// and with both kinds of gateway ("split" engines, the default) angle gateways feed one engine
// object, strength-only gateways another, and the combiner chooses between their positions.
// With "single" all gateways feed one engine object.
//
// Every request carries the record's event time (`timestamp`, ms since the epoch), so that a
// replay of a recording gives the same positions as the run it was recorded from; an add-on
// that does not read it uses its clock, which the caller may set per record (`clock`).

const { PLANAR_MODEL, KITE_MODEL } = require('./site');

// The estimation method by name for each array kind.
const PIPELINE = { circular: 'calcAoaCircle', planar: 'calcAoaPlane', kite: 'calcAoaKite' };
// The array kinds the worker pool can estimate (calcAoaAsync dispatches these two only).
const ASYNC_KINDS = ['circular', 'planar'];

// The engine's opt-in tracking options of a site's engine section (only those switched on, so
// that a site without them makes its engines exactly as before).
function trackingOptions(e) {
  const out = {};
  if (e.motionFilter) out.motionFilter = e.motionFilter;
  if (e.bearingCheck) out.bearingCheck = e.bearingCheck;
  if (e.floorVote) out.floorVote = e.floorVote;
  if (e.motionPerTransmission) out.motionPerTransmission = true;
  if (e.freshnessPeriods) out.freshnessPeriods = e.freshnessPeriods;
  return out;
}

function gatewayObject(g) {
  return {
    mac: g.id,
    mapId: g.map,
    x: g.position[0],
    y: g.position[1],
    z: g.position[2],
    elevation: g.elevation,
    azimuth: g.azimuth,
    rotation: g.rotation,
    type: g.type,
    modelName: g.modelName,
  };
}

// Zone vertices as the engine takes them: [x, y, z, gate, enterDistance, leaveDistance], the
// first vertex repeated at the end to close the polygon. A passage edge has both of its end
// vertices marked as gates and carries its distances on its first vertex.
function zonePoints(zone) {
  const pts = [...zone.points, zone.points[0]].map(([x, y]) => [x, y, 0, false, zone.enterDistance, zone.leaveDistance]);
  for (const p of zone.passages) {
    pts[p.edge][3] = true;
    pts[p.edge + 1][3] = true;
    pts[p.edge][4] = p.enterDistance;
    pts[p.edge][5] = p.leaveDistance;
  }
  return pts;
}

// Microseconds since `start` (a process.hrtime.bigint() value).
function microsSince(start) {
  return Number(process.hrtime.bigint() - start) / 1000;
}

const noop = () => {};

class Pipeline {
  // addon: { Algorithm, AoaRssiCombiner } (the package or its tools variant); site: a checked
  // site. Options:
  //   observer  hooks, each optional: report(gw), skipped(reason), estimate(gw, rec, {micros,
  //             error | result}), locate(engineName, rec, {micros, error?}) (also for the
  //             combiner's refusals, as "combined"), output(out, group)
  //   log       the engines' log option: a function receiving each line the engine writes,
  //             null for nowhere; absent: standard output
  //   clock     called with each record's time before it is processed
  //   estimators  estimator engines per circular and planar kind (estimations at once)
  //   resume   state to go on from (a restarted server's, state.js): { snapshots: Map of
  //            engine name ("combined" for the combiner) -> snapshot, located: engine|tag
  //            pairs }; engines built from a snapshot hold the site's settings already. A
  //            snapshot missing or refused throws the add-on's TypeError (code DFE_SNAPSHOT).
  constructor(addon, site, { observer = {}, log, clock, estimators = 1, resume = null } = {}) {
    this.addon = addon;
    this.site = site;
    this.observer = {
      report: observer.report || noop,
      skipped: observer.skipped || noop,
      estimate: observer.estimate || noop,
      locate: observer.locate || noop,
      output: observer.output || noop,
    };
    this.clock = clock || noop;
    // Every engine object (the combiner too) takes the log and the tag lifetime, so that
    // identifiers a network makes up cannot grow their memory without bound; the Algorithm
    // objects also the way the planar estimator counts sources and the freshness limit (the
    // combiner ignores both).
    const freshness = site.engine.freshness ?? undefined;
    this.engineOptions = { ...(log !== undefined ? { log } : {}), tagTimeoutMs: site.engine.tagTimeoutMs ?? 3600000,
                           maxTags: site.engine.maxTags ?? 100000,
                           planarSourceCount: site.engine.planarSourceCount ?? 'accumulated',
                           ...(freshness !== undefined ? { freshness } : {}),
                           ...trackingOptions(site.engine) };
    this.gateways = new Map(site.gateways.map((g) => [g.id, g]));
    this.tags = new Map(site.tags.map((t) => [t.id, t]));
    this.groupOf = new Map();
    for (const g of site.groups) for (const m of g.members) this.groupOf.set(m, g);
    this.resume = resume;
    this.located = new Set(resume ? resume.located : []); // engine|tag pairs that have had a request

    const angle = site.gateways.filter((g) => g.kind !== 'rssi');
    const strength = site.gateways.filter((g) => g.kind === 'rssi');
    const split = site.engine.engines === 'split' && angle.length > 0 && strength.length > 0;
    this.engines = [];
    if (split) {
      this.engines.push({ name: 'aoa', algo: this.algorithm(angle, 'aoa'), gateways: angle });
      this.engines.push({ name: 'rssi', algo: this.algorithm(strength, 'rssi'), gateways: strength });
      this.combiner = this.construct(addon.AoaRssiCombiner, site.gateways, 'combined');
    } else {
      this.engines.push({ name: 'engine', algo: this.algorithm(site.gateways, 'engine'), gateways: site.gateways });
      this.combiner = null;
    }
    this.engineOf = new Map();
    for (const e of this.engines) {
      for (const g of e.gateways) this.engineOf.set(g.id, e);
      if (!resume) this.configure(e.algo);
    }
    if (this.combiner && !resume) {
      for (const z of site.zones) this.combiner.addZone(z.id, z.map, zonePoints(z));
    }
    // The output a tag's position is read from: the combiner's when there is one.
    this.primary = this.combiner ? 'combined' : this.engines[0].name;

    // Estimator engines per array kind, each built from the gateways of its kind.
    this.estimators = new Map();
    for (const kind of Object.keys(PIPELINE)) {
      const members = angle.filter((g) => g.kind === kind);
      if (members.length === 0) continue;
      const n = ASYNC_KINDS.includes(kind) ? Math.max(1, estimators) : 1;
      const list = [];
      for (let i = 0; i < n; i++) {
        const algo = this.algorithm(members);
        if (site.engine.signalFilterMode !== 0) algo.setSignalFilterParams(site.engine.signalFilterMode);
        list.push(algo);
      }
      this.estimators.set(kind, list);
    }
  }

  // An engine object of `Class` for `gateways`; one that goes on from `this.resume` when it
  // is given a name (the estimator engines are not resumed: they hold settings only).
  construct(Class, gateways, name) {
    const list = gateways.map(gatewayObject);
    if (!this.resume || name === undefined) return new Class(list, this.site.tagHeight, this.engineOptions);
    const snapshot = this.resume.snapshots.get(name);
    if (snapshot === undefined) throw Object.assign(new TypeError(`snapshot: none for engine "${name}"`), { code: 'DFE_SNAPSHOT' });
    return new Class(list, this.site.tagHeight, { ...this.engineOptions, snapshot });
  }

  algorithm(gateways, name) {
    return this.construct(this.addon.Algorithm, gateways, name);
  }

  // Settings, zones, reference beacons and groups, as a host registers them at start.
  configure(algo) {
    const s = this.site;
    const e = s.engine;
    algo.setSmoothLevel(e.smoothLevel);
    if (e.smoothParams !== 0) algo.setSmoothParams(e.smoothParams);
    if (e.params !== '') algo.setParams(e.params);
    if (e.gsensor) algo.setGsensorParams(e.gsensor.mode, e.gsensor.scale, e.gsensor.staticFactor, e.gsensor.movingFactor);
    if (e.jump) algo.setJumpParams(e.jump.mode, e.jump.threshold);
    if (e.mapSwitchMode !== 0) algo.setMapSwitchParams(e.mapSwitchMode);
    if (e.signalFilterMode !== 0) algo.setSignalFilterParams(e.signalFilterMode);
    for (const t of s.tags) {
      // Per-tag settings are keyed without colons; tags with colons get their height after
      // their first request instead (see afterFirstRequest).
      // A tag's own parameter string is stored under its key without colons, as the engine
      // looks it up.
      if (t.params !== null && t.params !== undefined) algo.setBeaconParams(t.id, t.height, t.params);
      else if (t.height !== s.tagHeight && !t.id.includes(':')) algo.setBeaconParams(t.id, t.height, '');
    }
    for (const z of s.zones) algo.addZone(z.id, z.map, zonePoints(z));
    for (const r of s.referenceBeacons) {
      algo.addStaticBeacon({
        static_beacon_mac: r.id,
        map_id: r.map,
        static_x: r.position[0],
        static_y: r.position[1],
        static_z: r.position[2],
        tx_rssi: r.txRssi,
      });
    }
    for (const g of s.groups) {
      algo.addBeaconsGroup({
        group_mac: g.id,
        beacon_macs: g.members,
        relative_x: g.relative.map((r) => r[0]),
        relative_y: g.relative.map((r) => r[1]),
        relative_z: g.relative.map((r) => r[2]),
      });
    }
  }

  // One record of a stream (stream.js describes the kinds), processed at once: the path of
  // the simulator and of replays. Truth records are the caller's.
  process(rec) {
    this.clock(rec.t);
    if (rec.ref !== undefined) {
      this.scan(rec);
      return;
    }
    const gw = this.gateways.get(rec.gateway);
    if (!gw) {
      this.observer.skipped(`unknown gateway ${rec.gateway}`);
      return;
    }
    this.observer.report(gw);
    const measurement = rec.iq !== undefined ? this.estimate(gw, rec) : {
      theta: rec.theta, phi: rec.phi, rssi: rec.rssi, weight: rec.weight,
    };
    if (measurement) this.apply(gw, rec, measurement);
  }

  // A reference-beacon scan: tag `rec.tag` heard `rec.ref` at `rec.rssi` dBm.
  scan(rec) {
    for (const e of this.engines) e.algo.updateStaticBeaconScanRes(rec.tag, rec.ref, rec.rssi);
  }

  // The measurement of one raw report on this thread, or null when it is refused.
  estimate(gw, rec) {
    const start = process.hrtime.bigint();
    let m;
    try {
      m = gw.kind === 'rssi' ? this.measureStrength(rec.iq) : this.estimators.get(gw.kind)[0][PIPELINE[gw.kind]](rec.iq);
    } catch (err) {
      this.observer.estimate(gw, rec, { micros: microsSince(start), error: err.message });
      return null;
    }
    this.observer.estimate(gw, rec, { micros: microsSince(start), result: m });
    return { theta: m.theta, phi: m.phi, rssi: m.rssi, weight: m.weight };
  }

  // A strength-only gateway's report as a measurement: its level in dBm.
  measureStrength(iq) {
    return { theta: 0, phi: 0, rssi: this.engineOf.values().next().value.algo.calcRssi(iq), weight: 1 };
  }

  // Whether raw reports of this kind are estimated on the worker pool (estimateOn).
  static pooled(kind) {
    return ASYNC_KINDS.includes(kind);
  }

  // Starts the estimation of a raw report of a circular or planar gateway on the worker pool
  // with estimator engine `slot` of its kind; resolves with the estimate ({ theta, phi, rssi,
  // weight }, the measurement).
  estimateOn(slot, gw, rec) {
    return this.estimators.get(gw.kind)[slot].calcAoaAsync(rec.iq);
  }

  // The measurement of a report goes into a locate request of its gateway's engine object,
  // and the position into the combiner and the tag's group.
  apply(gw, rec, m) {
    const engine = this.engineOf.get(gw.id);
    const request = { sMac: rec.tag, gMacs: [gw.id], thetaPhiRssis: [m], m_Hz: rec.hz ?? 0, timestamp: rec.t };
    if (Array.isArray(rec.motion)) request.gSensors = rec.motion;
    const start = process.hrtime.bigint();
    let result;
    try {
      result = engine.algo.locate(request);
    } catch (err) {
      this.observer.locate(engine.name, rec, { micros: microsSince(start), error: err.message });
      this.afterFirstRequest(engine, rec.tag);
      return;
    }
    this.observer.locate(engine.name, rec, { micros: microsSince(start) });
    this.afterFirstRequest(engine, rec.tag);
    const loc = result[0];
    this.output(engine.name, rec.tag, rec, loc);

    if (this.combiner) {
      // The engine marks every result "AOA"; the pipeline knows which kind of gateway fed it
      // and passes that type on, so that the combiner can score it against gateways of that
      // type.
      const combineStart = process.hrtime.bigint();
      try {
        const combined = this.combiner.locateCombiner(rec.tag, { ...loc, locate_type: gw.type, timestamp: rec.t });
        this.output('combined', rec.tag, rec, combined);
      } catch (err) {
        // Refused, as a result older than the newest the combiner took for the tag: a tag's
        // angle and strength reports may carry event times of gateway clocks that differ. It
        // is counted and dropped like a refused locate request.
        this.observer.locate('combined', rec, { micros: microsSince(combineStart), error: err.message });
      }
    }
    const group = this.groupOf.get(rec.tag);
    if (group && engine === this.engines[0]) {
      const g = engine.algo.locate_beacons_group(rec.tag);
      this.output('group', g.mac, rec, g, group);
    }
  }

  afterFirstRequest(engine, tagId) {
    const key = `${engine.name}|${tagId}`;
    if (this.located.has(key)) return;
    this.located.add(key);
    // As many pairs as the engines keep tags: the oldest goes first (a tag the engine dropped
    // and makes anew then gets its height again).
    if (this.located.size > this.engineOptions.maxTags * this.engines.length) {
      this.located.delete(this.located.values().next().value);
    }
    const tag = this.tags.get(tagId);
    if (tag && tag.id.includes(':') && tag.height !== this.site.tagHeight) engine.algo.setBeaconHeight(tag.id, tag.height);
  }

  output(source, id, rec, loc, group) {
    const out = { t: rec.t, source, tag: id, x: loc.x, y: loc.y, map: loc.mapId, zone: loc.zoneId };
    if (loc.z !== undefined) out.z = loc.z;
    if (loc.timestamp !== undefined) out.timestamp = loc.timestamp;
    this.observer.output(out, group, rec);
  }
}

// The position the server publishes for an output of the pipeline, or null for outputs it
// does not publish: only the tag's primary output (the combiner's, else the one engine
// object's) and group positions, and only finite ones.
function publishedPosition(pipeline, out, rec) {
  if (out.source !== pipeline.primary && out.source !== 'group') return null;
  if (!Number.isFinite(out.x) || !Number.isFinite(out.y)) return null;
  const timestamp = out.timestamp ?? rec.t;
  return {
    tag: out.tag,
    source: out.source,
    map: out.map,
    zone: out.zone,
    x: out.x,
    y: out.y,
    z: Number.isFinite(out.z) ? out.z : null,
    timestamp,
    time: new Date(timestamp).toISOString(),
    gateway: rec.gateway,
  };
}

module.exports = { Pipeline, publishedPosition, zonePoints, gatewayObject, PIPELINE, PLANAR_MODEL, KITE_MODEL };
