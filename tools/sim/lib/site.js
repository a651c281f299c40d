'use strict';
// The site description: reading, checking and completing it with defaults.
//
// checkSite(raw) returns a normalised copy (every optional field filled in, gateway kinds
// derived) or throws a SiteError whose message lists every problem found, one per line, each
// starting with the path of the field it concerns ("site.gateways[2].azimuth: ...").

const fs = require('node:fs');
const path = require('node:path');

class SiteError extends Error {
  constructor(problems) {
    super(problems.join('\n'));
    this.name = 'SiteError';
    this.problems = problems;
  }
}

// Gateway kinds, by type and model name.
const PLANAR_MODEL = 'RV-TERN-X';
const KITE_MODEL = 'RV-WREN-X';
const ANGLE_TYPES = ['aoa', 'AOA'];
const STRENGTH_TYPES = ['rssi', 'RSSI'];

function gatewayKind(type, modelName) {
  if (STRENGTH_TYPES.includes(type)) return 'rssi';
  if (modelName === PLANAR_MODEL) return 'planar';
  if (modelName === KITE_MODEL) return 'kite';
  return 'circular';
}

const DEFAULT_RADIO = {
  pathLoss: {
    circular: { at1mDbm: -62, exponent: 2.0 },
    planar: { at1mDbm: -62, exponent: 2.0 },
    kite: { at1mDbm: -62, exponent: 2.0 },
    rssi: { at1mDbm: -56, exponent: 1.6 },
  },
  shadowingDb: 3,
  fadingDb: 1.5,
  floorLossDb: 20,
  sensitivityDbm: -88,
  noiseFloorDbm: -100,
  carrier: { offsetKHz: 0, spreadKHz: 2.5, driftKHzPerS: 0.02, samplePeriodUs: 1 },
  multipath: false,
};
const DEFAULT_MULTIPATH = { reflectionLossDb: 10 };
const DEFAULT_MOTION = { scale: 64, noise: 0.6, walk: 12, stepHz: 1.8 };

// ---- a small checker that records problems with the path of the field -------------------

class Checker {
  constructor() { this.problems = []; }

  fail(where, message) {
    if (this.problems.length < 50) this.problems.push(`${where}: ${message}`);
    return undefined;
  }

  // Reports fields of `obj` that are not in `known`, with a suggestion for near misses.
  keys(obj, where, known) {
    for (const k of Object.keys(obj)) {
      if (known.includes(k)) continue;
      const near = known.find((c) => editDistance(c.toLowerCase(), k.toLowerCase()) <= 2);
      this.fail(`${where}.${k}`, `unknown field${near ? ` (did you mean "${near}"?)` : ''}`);
    }
  }

  object(v, where, required = true) {
    if (v === undefined && !required) return undefined;
    if (v === undefined) return this.fail(where, 'is missing');
    if (v === null || typeof v !== 'object' || Array.isArray(v)) {
      return this.fail(where, `expected an object, got ${describe(v)}`);
    }
    return v;
  }

  array(v, where, { required = true, min = 0 } = {}) {
    if (v === undefined && !required) return [];
    if (v === undefined) return this.fail(where, 'is missing');
    if (!Array.isArray(v)) return this.fail(where, `expected an array, got ${describe(v)}`);
    if (v.length < min) return this.fail(where, `needs at least ${min} entr${min === 1 ? 'y' : 'ies'}`);
    return v;
  }

  number(v, where, { def, min, max, above, integer = false } = {}) {
    if (v === undefined && def !== undefined) return def;
    if (v === undefined) return this.fail(where, 'is missing');
    if (typeof v !== 'number' || !Number.isFinite(v)) {
      return this.fail(where, `expected a number, got ${describe(v)}`);
    }
    if (integer && !Number.isInteger(v)) return this.fail(where, `expected an integer, got ${v}`);
    if (min !== undefined && v < min) return this.fail(where, `must be at least ${min}, got ${v}`);
    if (above !== undefined && v <= above) return this.fail(where, `must be above ${above}, got ${v}`);
    if (max !== undefined && v > max) return this.fail(where, `must be at most ${max}, got ${v}`);
    return v;
  }

  string(v, where, { def, oneOf, nonEmpty = true } = {}) {
    if (v === undefined && def !== undefined) return def;
    if (v === undefined) return this.fail(where, 'is missing');
    if (typeof v !== 'string') return this.fail(where, `expected a string, got ${describe(v)}`);
    if (nonEmpty && v.length === 0) return this.fail(where, 'must not be empty');
    if (oneOf && !oneOf.includes(v)) {
      return this.fail(where, `must be one of ${oneOf.map((s) => JSON.stringify(s)).join(', ')}, got ${JSON.stringify(v)}`);
    }
    return v;
  }

  boolean(v, where, def) {
    if (v === undefined) return def;
    if (typeof v !== 'boolean') return this.fail(where, `expected true or false, got ${describe(v)}`);
    return v;
  }

  // [x, y] or [x, y, z] of finite numbers.
  point(v, where, size) {
    if (!Array.isArray(v) || v.length !== size || !v.every((c) => typeof c === 'number' && Number.isFinite(c))) {
      return this.fail(where, `expected [${size === 2 ? 'x, y' : 'x, y, z'}] (numbers), got ${describe(v)}`);
    }
    return v.slice();
  }

  polygon(v, where, min = 3) {
    const list = this.array(v, where, { min });
    if (!list) return undefined;
    const out = [];
    list.forEach((p, i) => out.push(this.point(p, `${where}[${i}]`, 2)));
    return out.every(Boolean) ? out : undefined;
  }

  // A unique, non-empty identifier.
  id(v, where, seen, kind, reserved = []) {
    const s = this.string(v, where);
    if (s === undefined) return undefined;
    if (reserved.includes(s)) return this.fail(where, `"${s}" is reserved by the engine (it means no ${kind}); choose another id`);
    if (seen.has(s)) return this.fail(where, `duplicate ${kind} id "${s}"`);
    seen.add(s);
    return s;
  }

  reference(v, where, known, kind) {
    const s = this.string(v, where);
    if (s === undefined) return undefined;
    if (!known.has(s)) return this.fail(where, `no ${kind} with id "${s}"`);
    return s;
  }
}

function describe(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return `an array of ${v.length}`;
  if (typeof v === 'string') return JSON.stringify(v.length > 40 ? `${v.slice(0, 37)}...` : v);
  if (typeof v === 'object') return 'an object';
  return String(v);
}

function editDistance(a, b) {
  const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array(b.length).fill(0)]);
  for (let j = 1; j <= b.length; j++) d[0][j] = j;
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
  }
  return d[a.length][b.length];
}

// ---- sections -----------------------------------------------------------------------------

function checkEngine(c, raw, where) {
  const e = c.object(raw, where, false) || {};
  c.keys(e, where, ['smoothLevel', 'params', 'gsensor', 'jump', 'mapSwitchMode', 'signalFilterMode', 'engines']);
  const out = {
    smoothLevel: c.number(e.smoothLevel, `${where}.smoothLevel`, { def: 5, min: 1, max: 10, integer: true }),
    params: c.string(e.params, `${where}.params`, { def: '', nonEmpty: false }),
    mapSwitchMode: c.number(e.mapSwitchMode, `${where}.mapSwitchMode`, { def: 0, integer: true }),
    signalFilterMode: c.number(e.signalFilterMode, `${where}.signalFilterMode`, { def: 0, integer: true }),
    engines: c.string(e.engines, `${where}.engines`, { def: 'split', oneOf: ['split', 'single'] }),
    gsensor: null,
    jump: null,
  };
  if (e.gsensor !== undefined) {
    const g = c.object(e.gsensor, `${where}.gsensor`);
    if (g) {
      c.keys(g, `${where}.gsensor`, ['mode', 'scale', 'staticFactor', 'movingFactor']);
      out.gsensor = {
        mode: c.number(g.mode, `${where}.gsensor.mode`, { integer: true }),
        scale: c.number(g.scale, `${where}.gsensor.scale`, { def: 0.125 }),
        staticFactor: c.number(g.staticFactor, `${where}.gsensor.staticFactor`, { def: 9 }),
        movingFactor: c.number(g.movingFactor, `${where}.gsensor.movingFactor`, { def: 1.5 }),
      };
    }
  }
  if (e.jump !== undefined) {
    const j = c.object(e.jump, `${where}.jump`);
    if (j) {
      c.keys(j, `${where}.jump`, ['mode', 'threshold']);
      out.jump = {
        mode: c.number(j.mode, `${where}.jump.mode`, { integer: true }),
        threshold: c.number(j.threshold, `${where}.jump.threshold`, { def: 1000000, above: 0 }),
      };
    }
  }
  return out;
}

function checkRadio(c, raw, where) {
  const r = c.object(raw, where, false) || {};
  c.keys(r, where, ['pathLoss', 'shadowingDb', 'fadingDb', 'floorLossDb', 'sensitivityDbm', 'noiseFloorDbm', 'carrier', 'multipath']);
  const d = DEFAULT_RADIO;
  const out = {
    pathLoss: {},
    shadowingDb: c.number(r.shadowingDb, `${where}.shadowingDb`, { def: d.shadowingDb, min: 0, max: 30 }),
    fadingDb: c.number(r.fadingDb, `${where}.fadingDb`, { def: d.fadingDb, min: 0, max: 30 }),
    floorLossDb: c.number(r.floorLossDb, `${where}.floorLossDb`, { def: d.floorLossDb, min: 0 }),
    sensitivityDbm: c.number(r.sensitivityDbm, `${where}.sensitivityDbm`, { def: d.sensitivityDbm, min: -130, max: 0 }),
    noiseFloorDbm: c.number(r.noiseFloorDbm, `${where}.noiseFloorDbm`, { def: d.noiseFloorDbm, min: -200, max: 0 }),
    carrier: null,
    multipath: false,
  };
  const pl = c.object(r.pathLoss, `${where}.pathLoss`, false) || {};
  c.keys(pl, `${where}.pathLoss`, Object.keys(d.pathLoss));
  for (const kind of Object.keys(d.pathLoss)) {
    const at = `${where}.pathLoss.${kind}`;
    const k = c.object(pl[kind], at, false) || {};
    c.keys(k, at, ['at1mDbm', 'exponent']);
    out.pathLoss[kind] = {
      at1mDbm: c.number(k.at1mDbm, `${at}.at1mDbm`, { def: d.pathLoss[kind].at1mDbm, min: -150, max: 30 }),
      exponent: c.number(k.exponent, `${at}.exponent`, { def: d.pathLoss[kind].exponent, above: 0, max: 10 }),
    };
  }
  const cr = c.object(r.carrier, `${where}.carrier`, false) || {};
  c.keys(cr, `${where}.carrier`, Object.keys(d.carrier));
  out.carrier = {
    offsetKHz: c.number(cr.offsetKHz, `${where}.carrier.offsetKHz`, { def: d.carrier.offsetKHz }),
    spreadKHz: c.number(cr.spreadKHz, `${where}.carrier.spreadKHz`, { def: d.carrier.spreadKHz, min: 0 }),
    driftKHzPerS: c.number(cr.driftKHzPerS, `${where}.carrier.driftKHzPerS`, { def: d.carrier.driftKHzPerS, min: 0 }),
    samplePeriodUs: c.number(cr.samplePeriodUs, `${where}.carrier.samplePeriodUs`, { def: d.carrier.samplePeriodUs, above: 0, max: 100 }),
  };
  if (r.multipath !== undefined && r.multipath !== false) {
    const m = r.multipath === true ? {} : c.object(r.multipath, `${where}.multipath`);
    if (m) {
      c.keys(m, `${where}.multipath`, ['reflectionLossDb']);
      out.multipath = {
        reflectionLossDb: c.number(m.reflectionLossDb, `${where}.multipath.reflectionLossDb`, { def: DEFAULT_MULTIPATH.reflectionLossDb, min: 0 }),
      };
    }
  }
  return out;
}

function checkTrajectory(c, raw, where, maps) {
  const t = c.object(raw, where);
  if (!t) return undefined;
  c.keys(t, where, ['map', 'at', 'waypoints', 'speed', 'loop', 'start']);
  const map = c.reference(t.map, `${where}.map`, maps, 'map');
  const out = {
    speed: c.number(t.speed, `${where}.speed`, { def: 1.0, above: 0, max: 50 }),
    loop: c.boolean(t.loop, `${where}.loop`, false),
    start: c.number(t.start, `${where}.start`, { def: 0, min: 0 }),
    waypoints: [],
  };
  if (t.at !== undefined && t.waypoints !== undefined) {
    c.fail(where, 'give either "at" (standing still) or "waypoints", not both');
    return undefined;
  }
  if (t.at !== undefined) {
    const p = c.point(t.at, `${where}.at`, 2);
    if (p) out.waypoints.push({ map, x: p[0], y: p[1], pause: 0 });
    return map && p ? out : undefined;
  }
  const list = c.array(t.waypoints, `${where}.waypoints`, { min: 1 });
  if (!list) return undefined;
  let current = map;
  let ok = Boolean(map);
  list.forEach((w, i) => {
    const at = `${where}.waypoints[${i}]`;
    if (Array.isArray(w)) {
      const p = c.point(w, at, 2);
      if (p) out.waypoints.push({ map: current, x: p[0], y: p[1], pause: 0 });
      else ok = false;
      return;
    }
    const o = c.object(w, at);
    if (!o) { ok = false; return; }
    c.keys(o, at, ['x', 'y', 'map', 'pause']);
    if (o.map !== undefined) current = c.reference(o.map, `${at}.map`, maps, 'map') || current;
    const x = c.number(o.x, `${at}.x`);
    const y = c.number(o.y, `${at}.y`);
    const pause = c.number(o.pause, `${at}.pause`, { def: 0, min: 0 });
    if (x === undefined || y === undefined || pause === undefined) ok = false;
    else out.waypoints.push({ map: current, x, y, pause });
  });
  return ok ? out : undefined;
}

function checkMotionSensor(c, raw, where) {
  if (raw === false || raw === null) return null;
  if (raw === undefined || raw === true) return { ...DEFAULT_MOTION };
  const m = c.object(raw, where);
  if (!m) return null;
  c.keys(m, where, Object.keys(DEFAULT_MOTION));
  return {
    scale: c.number(m.scale, `${where}.scale`, { def: DEFAULT_MOTION.scale, above: 0, max: 127 }),
    noise: c.number(m.noise, `${where}.noise`, { def: DEFAULT_MOTION.noise, min: 0, max: 50 }),
    walk: c.number(m.walk, `${where}.walk`, { def: DEFAULT_MOTION.walk, min: 0, max: 60 }),
    stepHz: c.number(m.stepHz, `${where}.stepHz`, { def: DEFAULT_MOTION.stepHz, above: 0, max: 10 }),
  };
}

// Checks a parsed site object; returns the normalised site or throws SiteError.
function checkSite(raw) {
  const c = new Checker();
  const where = 'site';
  if (!c.object(raw, where)) throw new SiteError(c.problems);
  c.keys(raw, where, ['name', 'seed', 'duration', 'start', 'reportRate', 'tagHeight', 'latencyMs', 'engine',
                      'maps', 'gateways', 'zones', 'referenceBeacons', 'groups', 'tags', 'radio']);
  const site = {
    name: c.string(raw.name, `${where}.name`, { def: 'site' }),
    seed: c.number(raw.seed, `${where}.seed`, { def: 1, integer: true, min: 0, max: 4294967295 }),
    duration: c.number(raw.duration, `${where}.duration`, { def: 60, above: 0, max: 86400 }),
    start: null,
    reportRate: c.number(raw.reportRate, `${where}.reportRate`, { def: 10, above: 0, max: 100 }),
    tagHeight: c.number(raw.tagHeight, `${where}.tagHeight`, { def: 1.2, min: 0 }),
    latencyMs: [2, 15],
    engine: checkEngine(c, raw.engine, `${where}.engine`),
    radio: checkRadio(c, raw.radio, `${where}.radio`),
    maps: [],
    gateways: [],
    zones: [],
    referenceBeacons: [],
    groups: [],
    tags: [],
  };
  const start = c.string(raw.start, `${where}.start`, { def: '2025-01-01T08:00:00Z' });
  if (start !== undefined) {
    const ms = Date.parse(start);
    if (Number.isNaN(ms)) c.fail(`${where}.start`, `expected an ISO date and time, got ${JSON.stringify(start)}`);
    site.start = ms;
  }
  if (raw.latencyMs !== undefined) {
    const l = c.point(raw.latencyMs, `${where}.latencyMs`, 2);
    if (l && (l[0] < 0 || l[1] < l[0])) c.fail(`${where}.latencyMs`, `expected [min, max] with 0 <= min <= max, got [${l}]`);
    else if (l) site.latencyMs = l;
  }

  // maps
  const mapIds = new Set();
  (c.array(raw.maps, `${where}.maps`, { min: 1 }) || []).forEach((m, i) => {
    const at = `${where}.maps[${i}]`;
    if (!c.object(m, at)) return;
    c.keys(m, at, ['id', 'name', 'level', 'outline']);
    const id = c.id(m.id, `${at}.id`, mapIds, 'map', ['empty']);
    const outline = c.polygon(m.outline, `${at}.outline`);
    const map = {
      id,
      name: c.string(m.name, `${at}.name`, { def: id || '' , nonEmpty: false }),
      level: c.number(m.level, `${at}.level`, { def: 0 }),
      outline,
    };
    if (id !== undefined && outline) site.maps.push(map);
  });

  // gateways
  const gwIds = new Set();
  (c.array(raw.gateways, `${where}.gateways`, { min: 1 }) || []).forEach((g, i) => {
    const at = `${where}.gateways[${i}]`;
    if (!c.object(g, at)) return;
    c.keys(g, at, ['id', 'map', 'position', 'elevation', 'azimuth', 'rotation', 'type', 'modelName']);
    const gw = {
      id: c.id(g.id, `${at}.id`, gwIds, 'gateway'),
      map: c.reference(g.map, `${at}.map`, mapIds, 'map'),
      position: c.point(g.position, `${at}.position`, 3),
      elevation: c.number(g.elevation, `${at}.elevation`, { def: 0, min: -90, max: 90 }),
      azimuth: c.number(g.azimuth, `${at}.azimuth`, { def: 0, min: -360, max: 360 }),
      rotation: c.number(g.rotation, `${at}.rotation`, { def: 0, min: -360, max: 360 }),
      type: c.string(g.type, `${at}.type`, { oneOf: [...ANGLE_TYPES, ...STRENGTH_TYPES] }),
      modelName: c.string(g.modelName, `${at}.modelName`, { def: '', nonEmpty: false }),
    };
    if (Object.values(gw).some((v) => v === undefined)) return;
    gw.kind = gatewayKind(gw.type, gw.modelName);
    site.gateways.push(gw);
  });

  // zones
  const zoneIds = new Set();
  (c.array(raw.zones, `${where}.zones`, { required: false }) || []).forEach((z, i) => {
    const at = `${where}.zones[${i}]`;
    if (!c.object(z, at)) return;
    c.keys(z, at, ['id', 'map', 'points', 'passages', 'enterDistance', 'leaveDistance']);
    const zone = {
      id: c.id(z.id, `${at}.id`, zoneIds, 'zone', ['others']),
      map: c.reference(z.map, `${at}.map`, mapIds, 'map'),
      points: c.polygon(z.points, `${at}.points`),
      enterDistance: c.number(z.enterDistance, `${at}.enterDistance`, { def: 0, min: 0 }),
      leaveDistance: c.number(z.leaveDistance, `${at}.leaveDistance`, { def: 0, min: 0 }),
      passages: [],
    };
    if (Object.values(zone).some((v) => v === undefined)) return;
    const n = zone.points.length;
    const edges = new Set();
    let ok = true;
    (c.array(z.passages, `${at}.passages`, { required: false }) || []).forEach((p, j) => {
      const pat = `${at}.passages[${j}]`;
      if (!c.object(p, pat)) { ok = false; return; }
      c.keys(p, pat, ['edge', 'enterDistance', 'leaveDistance']);
      const edge = c.number(p.edge, `${pat}.edge`, { integer: true, min: 0, max: n - 1 });
      const passage = {
        edge,
        enterDistance: c.number(p.enterDistance, `${pat}.enterDistance`, { def: 1, min: 0 }),
        leaveDistance: c.number(p.leaveDistance, `${pat}.leaveDistance`, { def: 1, min: 0 }),
      };
      if (Object.values(passage).some((v) => v === undefined)) { ok = false; return; }
      if (edges.has(edge)) { c.fail(`${pat}.edge`, `edge ${edge} is listed twice`); ok = false; return; }
      edges.add(edge);
      zone.passages.push(passage);
    });
    if (!ok) return;
    // The engine marks passage edges through their two end vertices, so two passages one edge
    // apart would turn the edge between them into a passage as well. (The closing vertex is
    // listed twice, so the edges next to the first vertex do not meet that way.)
    for (const e of edges) {
      if (e + 2 < n && edges.has(e + 2) && !edges.has(e + 1)) {
        c.fail(`${at}.passages`, `passages on edges ${e} and ${e + 2} would make edge ${e + 1} a passage too; list it as well or move a passage`);
      }
    }
    site.zones.push(zone);
  });

  // reference beacons
  const refIds = new Set();
  (c.array(raw.referenceBeacons, `${where}.referenceBeacons`, { required: false }) || []).forEach((r, i) => {
    const at = `${where}.referenceBeacons[${i}]`;
    if (!c.object(r, at)) return;
    c.keys(r, at, ['id', 'map', 'position', 'txRssi']);
    const ref = {
      id: c.id(r.id, `${at}.id`, refIds, 'reference beacon'),
      map: c.reference(r.map, `${at}.map`, mapIds, 'map'),
      position: c.point(r.position, `${at}.position`, 3),
      txRssi: c.number(r.txRssi, `${at}.txRssi`, { def: -59, min: -120, max: 20 }),
    };
    if (!Object.values(ref).some((v) => v === undefined)) site.referenceBeacons.push(ref);
  });

  // tags (ids first, so that "follow" may name a later tag)
  const tagIds = new Set();
  const rawTags = c.array(raw.tags, `${where}.tags`, { required: false }) || [];
  const tagIdList = rawTags.map((t, i) => {
    const at = `${where}.tags[${i}]`;
    if (!c.object(t, at)) return undefined;
    return c.id(t.id, `${at}.id`, tagIds, 'tag');
  });
  const followers = new Map();
  rawTags.forEach((t, i) => {
    const at = `${where}.tags[${i}]`;
    if (t === null || typeof t !== 'object' || Array.isArray(t) || tagIdList[i] === undefined) return;
    c.keys(t, at, ['id', 'height', 'reportRate', 'motionSensor', 'trajectory', 'follow']);
    const tag = {
      id: tagIdList[i],
      height: c.number(t.height, `${at}.height`, { def: site.tagHeight ?? 1.2, min: 0 }),
      reportRate: c.number(t.reportRate, `${at}.reportRate`, { def: site.reportRate ?? 10, above: 0, max: 100 }),
      motionSensor: checkMotionSensor(c, t.motionSensor, `${at}.motionSensor`),
      trajectory: null,
      follow: null,
    };
    if ((t.trajectory === undefined) === (t.follow === undefined)) {
      c.fail(at, 'needs either "trajectory" or "follow"');
      return;
    }
    if (t.trajectory !== undefined) {
      tag.trajectory = checkTrajectory(c, t.trajectory, `${at}.trajectory`, mapIds);
      if (!tag.trajectory) return;
    } else {
      const f = c.object(t.follow, `${at}.follow`);
      if (!f) return;
      c.keys(f, `${at}.follow`, ['tag', 'offset']);
      const leader = c.reference(f.tag, `${at}.follow.tag`, tagIds, 'tag');
      const offset = f.offset === undefined ? [0, 0] : c.point(f.offset, `${at}.follow.offset`, 2);
      if (!leader || !offset) return;
      if (leader === tag.id) { c.fail(`${at}.follow.tag`, 'a tag cannot follow itself'); return; }
      tag.follow = { tag: leader, offset };
      followers.set(tag.id, leader);
    }
    site.tags.push(tag);
  });
  for (const [id, leader] of followers) {
    if (followers.has(leader)) {
      const i = rawTags.findIndex((t) => t && t.id === id);
      c.fail(`${where}.tags[${i}].follow.tag`, `"${leader}" follows another tag itself; follow a tag with a trajectory`);
    }
  }

  // groups
  const groupIds = new Set();
  const grouped = new Map();
  (c.array(raw.groups, `${where}.groups`, { required: false }) || []).forEach((g, i) => {
    const at = `${where}.groups[${i}]`;
    if (!c.object(g, at)) return;
    c.keys(g, at, ['id', 'members', 'relative']);
    const id = c.id(g.id, `${at}.id`, groupIds, 'group');
    const members = c.array(g.members, `${at}.members`, { min: 1 });
    if (!members || id === undefined) return;
    const list = members.map((m, j) => c.reference(m, `${at}.members[${j}]`, tagIds, 'tag'));
    list.forEach((m, j) => {
      if (m === undefined) return;
      if (grouped.has(m)) c.fail(`${at}.members[${j}]`, `tag "${m}" is already a member of group "${grouped.get(m)}"`);
      else grouped.set(m, id);
    });
    let relative = list.map(() => [0, 0, 0]);
    if (g.relative !== undefined) {
      const r = c.array(g.relative, `${at}.relative`);
      if (r && r.length !== list.length) c.fail(`${at}.relative`, `needs one [x, y, z] per member (${list.length}), got ${r.length}`);
      else if (r) relative = r.map((p, j) => c.point(p, `${at}.relative[${j}]`, 3));
    }
    if (list.every(Boolean) && relative.every(Boolean)) site.groups.push({ id, members: list, relative });
  });

  if (c.problems.length) throw new SiteError(c.problems);
  // The file as given, for recordings (their header carries the site) and for planning.
  Object.defineProperty(site, 'source', { value: structuredClone(raw), enumerable: false });
  return site;
}

// Reads a site file as JSON. Read and parse errors name the file and, where JSON tells it,
// the place.
function readSiteRaw(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new SiteError([`${file}: cannot be read (${e.code || e.message})`]);
  }
  let raw;
  try {
    raw = JSON.parse(text);
  } catch (e) {
    throw new SiteError([`${file}: not valid JSON (${e.message})`]);
  }
  return raw;
}

// Reads and checks a site file.
function loadSite(file) {
  return checkSite(readSiteRaw(file));
}

// The built-in site, as raw JSON (checked like any other).
function defaultSiteRaw() {
  return JSON.parse(fs.readFileSync(path.join(__dirname, 'default-site.json'), 'utf8'));
}

module.exports = { SiteError, checkSite, loadSite, readSiteRaw, defaultSiteRaw, gatewayKind, DEFAULT_RADIO, PLANAR_MODEL, KITE_MODEL };
