'use strict';
// The host: what a Node.js service around the add-on does with a stream of gateway data.
//
// It builds the engine objects from the site, registers zones, reference beacons and groups,
// and then, record by record, sets the engine clock to the record's time, estimates angles
// with the pipeline of the reporting gateway's kind, forwards the measurement in a locate
// request, reads group positions back and merges angle and strength positions with the
// combiner. With both kinds of gateway ("split" engines, the default) angle gateways feed one
// engine object and strength-only gateways another, and the combiner chooses between them;
// with "single" all gateways feed one engine object.

const { pointInPolygon } = require('./geometry');
const { PLANAR_MODEL, KITE_MODEL } = require('./site');

// The pipeline by name for each array kind (used when the installation mixes kinds, where
// the dispatcher calcAoa answers zeros by design).
const PIPELINE = { circular: 'calcAoaCircle', planar: 'calcAoaPlane', kite: 'calcAoaKite' };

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

// Zone of a true position: the first zone of the site on that map that contains it.
function trueZone(site, map, x, y) {
  for (const z of site.zones) if (z.map === map && pointInPolygon(x, y, z.points)) return z.id;
  return 'others';
}

// Microseconds since `start` (a process.hrtime.bigint() value).
function microsSince(start) {
  return Number(process.hrtime.bigint() - start) / 1000;
}

class Host {
  // addon: the loaded add-on variant with the simulation hooks; site: a checked site;
  // sink: receives estimates, locate results and outputs (stats.js).
  constructor(addon, site, sink) {
    this.addon = addon;
    this.site = site;
    this.sink = sink;
    this.gateways = new Map(site.gateways.map((g) => [g.id, g]));
    this.tags = new Map(site.tags.map((t) => [t.id, t]));
    this.groupOf = new Map();
    for (const g of site.groups) for (const m of g.members) this.groupOf.set(m, g);
    this.truth = new Map();   // tag -> latest true state {map, x, y, z, zone}
    this.clock = -Infinity;   // the engine clock never runs backwards
    this.located = new Set(); // engine|tag pairs that have had a request

    const angle = site.gateways.filter((g) => g.kind !== 'rssi');
    const strength = site.gateways.filter((g) => g.kind === 'rssi');
    const split = site.engine.engines === 'split' && angle.length > 0 && strength.length > 0;
    const { Algorithm, AoaRssiCombiner } = addon;
    this.engines = [];
    if (split) {
      this.engines.push({ name: 'aoa', algo: new Algorithm(angle.map(gatewayObject), site.tagHeight), gateways: angle });
      this.engines.push({ name: 'rssi', algo: new Algorithm(strength.map(gatewayObject), site.tagHeight), gateways: strength });
      this.combiner = new AoaRssiCombiner(site.gateways.map(gatewayObject), site.tagHeight);
    } else {
      this.engines.push({ name: 'engine', algo: new Algorithm(site.gateways.map(gatewayObject), site.tagHeight), gateways: site.gateways });
      this.combiner = null;
    }
    this.engineOf = new Map();
    for (const e of this.engines) {
      // calcAoa dispatches only installations whose array kinds, counted over every gateway by
      // model name as the engine does (strength-only gateways count as the default kind), are
      // all circular or all planar.
      let flags = 0;
      for (const g of e.gateways) flags |= g.modelName === PLANAR_MODEL ? 2 : g.modelName === KITE_MODEL ? 4 : 1;
      e.useDispatcher = flags === 1 || flags === 2;
      for (const g of e.gateways) this.engineOf.set(g.id, e);
      this.configure(e.algo);
    }
    if (this.combiner) {
      for (const z of site.zones) this.combiner.addZone(z.id, z.map, zonePoints(z));
    }
  }

  // Settings, zones, reference beacons and groups, as a host registers them at start.
  configure(algo) {
    const s = this.site;
    const e = s.engine;
    algo.setSmoothLevel(e.smoothLevel);
    if (e.params !== '') algo.setParams(e.params);
    if (e.gsensor) algo.setGsensorParams(e.gsensor.mode, e.gsensor.scale, e.gsensor.staticFactor, e.gsensor.movingFactor);
    if (e.jump) algo.setJumpParams(e.jump.mode, e.jump.threshold);
    if (e.mapSwitchMode !== 0) algo.setMapSwitchParams(e.mapSwitchMode);
    if (e.signalFilterMode !== 0) algo.setSignalFilterParams(e.signalFilterMode);
    for (const t of s.tags) {
      // Per-tag settings are keyed without colons; tags with colons get their height after
      // their first request instead (see locate).
      if (t.height !== s.tagHeight && !t.id.includes(':')) algo.setBeaconParams(t.id, t.height, '');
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

  setClock(t) {
    if (t < this.clock) {
      this.sink.outOfOrder();
      return;
    }
    this.clock = t;
    this.addon.simulation.setTime(t);
  }

  // One record of the stream (stream.js describes the kinds).
  process(rec) {
    this.setClock(rec.t);
    if (rec.truth) {
      const s = rec.truth;
      this.truth.set(rec.tag, { ...s, zone: trueZone(this.site, s.map, s.x, s.y) });
      this.sink.transmission(rec.tag, rec.t);
      return;
    }
    if (rec.ref !== undefined) {
      for (const e of this.engines) e.algo.updateStaticBeaconScanRes(rec.tag, rec.ref, rec.rssi);
      return;
    }
    const gw = this.gateways.get(rec.gateway);
    if (!gw) {
      this.sink.skipped(`unknown gateway ${rec.gateway}`);
      return;
    }
    this.sink.report(gw);
    if (rec.iq !== undefined && gw.kind === 'rssi') {
      this.sink.skipped(`raw report from strength-only gateway ${gw.id}`);
      return;
    }
    const engine = this.engineOf.get(gw.id);
    const measurement = rec.iq !== undefined ? this.estimate(engine, gw, rec) : {
      theta: rec.theta, phi: rec.phi, rssi: rec.rssi, weight: rec.weight,
    };
    if (!measurement) return;
    this.locate(engine, gw, rec, measurement);
  }

  // Angle estimate of one raw report, or null when the pipeline refuses it.
  estimate(engine, gw, rec) {
    const method = engine.useDispatcher ? 'calcAoa' : PIPELINE[gw.kind];
    const buffer = rec.iq;
    const start = process.hrtime.bigint();
    let m;
    try {
      m = engine.algo[method](buffer);
    } catch (err) {
      this.sink.estimate(gw, rec, { micros: microsSince(start), error: err.message });
      return null;
    }
    this.sink.estimate(gw, rec, { micros: microsSince(start), result: m });
    return { theta: m.theta, phi: m.phi, rssi: m.rssi, weight: m.weight };
  }

  locate(engine, gw, rec, m) {
    const request = { sMac: rec.tag, gMacs: [gw.id], thetaPhiRssis: [m], m_Hz: rec.hz ?? 0 };
    if (Array.isArray(rec.motion)) request.gSensors = rec.motion;
    const start = process.hrtime.bigint();
    let result;
    try {
      result = engine.algo.locate(request);
    } catch (err) {
      this.sink.locate(engine.name, rec, { micros: microsSince(start), error: err.message });
      this.afterFirstRequest(engine, rec.tag);
      return;
    }
    this.sink.locate(engine.name, rec, { micros: microsSince(start) });
    this.afterFirstRequest(engine, rec.tag);
    const loc = result[0];
    this.output(engine.name, rec.tag, rec.t, loc);

    if (this.combiner) {
      // The engine marks every result "AOA"; the host knows which kind of gateway fed it and
      // passes that type on, so that the combiner can score it against gateways of that type.
      const combined = this.combiner.locateCombiner(rec.tag, { ...loc, locate_type: gw.type });
      this.output('combined', rec.tag, rec.t, combined);
    }
    const group = this.groupOf.get(rec.tag);
    if (group && engine === this.engines[0]) {
      const g = engine.algo.locate_beacons_group(rec.tag);
      this.output('group', g.mac, rec.t, g, group);
    }
  }

  afterFirstRequest(engine, tagId) {
    const key = `${engine.name}|${tagId}`;
    if (this.located.has(key)) return;
    this.located.add(key);
    const tag = this.tags.get(tagId);
    if (tag && tag.id.includes(':') && tag.height !== this.site.tagHeight) engine.algo.setBeaconHeight(tag.id, tag.height);
  }

  output(source, id, t, loc, group) {
    const out = { t, source, tag: id, x: loc.x, y: loc.y, map: loc.mapId, zone: loc.zoneId };
    this.sink.output(out, group ? this.groupTruth(group) : this.truth.get(id));
  }

  // True position of a group: the mean of its members' true positions (the engine likewise
  // averages the members' results and ignores their offsets).
  groupTruth(group) {
    const states = group.members.map((m) => this.truth.get(m)).filter(Boolean);
    if (states.length === 0) return undefined;
    const x = states.reduce((a, s) => a + s.x, 0) / states.length;
    const y = states.reduce((a, s) => a + s.y, 0) / states.length;
    const map = states[0].map;
    return { map, x, y, z: states[0].z, zone: trueZone(this.site, map, x, y) };
  }
}

module.exports = { Host, zonePoints, trueZone, gatewayObject, PIPELINE };
