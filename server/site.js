'use strict';
// The site file: one format for the location server and the site simulator.
//
// The format is described by the JSON Schema next to this file (site.schema.json) and checked
// with ajv; what a schema cannot say (references between sections, reserved identifiers,
// passages, group membership) is checked here afterwards. checkSite(raw) returns a normalised
// copy (every optional field filled in, gateway kinds derived) or throws a SiteError whose
// message lists every problem found, one per line, each starting with the path of the field it
// concerns ("site.gateways[2].azimuth: expected a number, got "12"").

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const Ajv = require('ajv');

const schema = require('./site.schema.json');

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
const STRENGTH_TYPES = ['rssi', 'RSSI'];
const MAX_PROBLEMS = 50;
// Limits of a site file: its size, how deep its values nest (the format itself needs 7 levels)
// and how many values it holds at most (what the size allows), so that reading and checking
// one costs bounded time and memory whatever it holds.
const MAX_SITE_BYTES = 16 * 1024 * 1024;
const MAX_DEPTH = 32;
const MAX_VALUES = MAX_SITE_BYTES / 2;
// Unknown field names this long or longer get no "did you mean" (and are shortened in paths).
const MAX_NAME_SHOWN = 40;
// The largest magnitude of single precision, in which the engine keeps coordinates.
const FLOAT_MAX = 3.4028234663852886e38;

function gatewayKind(type, modelName) {
  if (STRENGTH_TYPES.includes(type)) return 'rssi';
  if (modelName === PLANAR_MODEL) return 'planar';
  if (modelName === KITE_MODEL) return 'kite';
  return 'circular';
}

// The simulator's radio: the defaults of each profile (docs/SIMULATOR.md gives the source of
// every realistic value). "realistic" is the default; "clean" is an ideal radio for tests.
// Level at 1 m and path-loss exponent per gateway kind (the engine's distance models).
const PATH_LOSS = {
  circular: { at1mDbm: -62, exponent: 2.0 },
  planar: { at1mDbm: -62, exponent: 2.0 },
  kite: { at1mDbm: -62, exponent: 2.0 },
  rssi: { at1mDbm: -56, exponent: 1.6 },
};
const RADIO_PROFILES = {
  realistic: {
    pathLoss: PATH_LOSS,
    shadowingDb: 3,
    fadingDb: 1.5,
    floorLossDb: 14,
    nlosExponent: 3,
    wallLoss: true,
    sensitivityDbm: -88,
    noiseFloorDbm: -100,
    carrier: { offsetKHz: 0, spreadKHz: 20, driftKHzPerS: 0.02, samplePeriodUs: 1, gatewayRemoves: true, residualKHz: 1.5 },
    multipath: { walls: true, floor: true, ceiling: true, backLobeDb: 15 },
    scatter: { kFactorDb: 7, kSpreadDb: 4, paths: 6 },
    phaseNoiseDeg: 2,
    elementErrors: { gainDb: 0.5, phaseDeg: 3 },
    steepCompression: true,
  },
  clean: {
    pathLoss: PATH_LOSS,
    shadowingDb: 0,
    fadingDb: 0,
    floorLossDb: 14,
    nlosExponent: 3,
    wallLoss: true,
    sensitivityDbm: -88,
    noiseFloorDbm: -200,
    carrier: { offsetKHz: 0, spreadKHz: 0, driftKHzPerS: 0, samplePeriodUs: 1, gatewayRemoves: false, residualKHz: 0 },
    multipath: false,
    scatter: false,
    phaseNoiseDeg: 0,
    elementErrors: false,
    steepCompression: true,
  },
};
const DEFAULT_RADIO = RADIO_PROFILES.realistic;

// What `true` turns on for the optional parts of the radio (the realistic values).
const RADIO_PARTS_ON = {
  multipath: RADIO_PROFILES.realistic.multipath,
  scatter: RADIO_PROFILES.realistic.scatter,
  elementErrors: RADIO_PROFILES.realistic.elementErrors,
};

// ---- schema validation --------------------------------------------------------------------

const ajv = new Ajv({ allErrors: true, useDefaults: true, verbose: true, strictNumbers: true, strict: false });

// "uniqueIds": the entries of an array are objects whose "id" is unique; the value names the
// kind of identifier for the message.
ajv.addKeyword({
  keyword: 'uniqueIds',
  type: 'array',
  schemaType: 'string',
  errors: true,
  validate: function uniqueIds(kind, data, _parent, cxt) {
    const seen = new Set();
    const errors = [];
    data.forEach((entry, i) => {
      const id = entry !== null && typeof entry === 'object' ? entry.id : undefined;
      if (typeof id !== 'string') return;
      if (seen.has(id)) {
        errors.push({ instancePath: `${cxt.instancePath}/${i}/id`, keyword: 'uniqueIds', params: { kind }, message: `duplicate ${kind} id "${id}"` });
      }
      seen.add(id);
    });
    uniqueIds.errors = errors;
    return errors.length === 0;
  },
});

const validate = ajv.compile(schema);

function shortened(text) {
  return text.length > MAX_NAME_SHOWN ? `${text.slice(0, MAX_NAME_SHOWN - 3)}...` : text;
}

// One step of a field path: ".name", "[3]" or "[\"odd name\"]", a long name shortened.
function pathStep(part) {
  if (typeof part === 'number' || /^\d+$/.test(part)) return `[${part}]`;
  const shown = shortened(part);
  return /^[A-Za-z_$][\w$]*$/.test(part) ? `.${shown}` : `[${JSON.stringify(shown)}]`;
}

// "site.gateways[2].azimuth" from the JSON pointer "/gateways/2/azimuth".
function fieldPath(pointer) {
  let out = 'site';
  if (pointer === '') return out;
  for (const raw of pointer.slice(1).split('/')) out += pathStep(raw.replace(/~1/g, '/').replace(/~0/g, '~'));
  return out;
}

function valueAt(root, pointer) {
  let v = root;
  if (pointer === '') return v;
  for (const raw of pointer.slice(1).split('/')) {
    if (v === null || typeof v !== 'object') return undefined;
    v = v[raw.replace(/~1/g, '/').replace(/~0/g, '~')];
  }
  return v;
}

function describe(v) {
  if (v === undefined) return 'nothing';
  if (v === null) return 'null';
  if (Array.isArray(v)) return `an array of ${v.length}`;
  if (typeof v === 'string') return JSON.stringify(v.length > 40 ? `${v.slice(0, 37)}...` : v);
  if (typeof v === 'object') return 'an object';
  return String(v);
}

// Whether `a` turns into `b` with at most two insertions, deletions or substitutions. Called
// for short names only, so the table stays small.
function nearName(a, b) {
  if (Math.abs(a.length - b.length) > 2) return false;
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length] <= 2;
}

const TYPE_WORDS = {
  number: 'a number', integer: 'an integer', string: 'a string', object: 'an object', array: 'an array',
  boolean: 'true or false', null: 'null',
};

const POINT_SCHEMA = /^#\/definitions\/point([23])\//;

function precisionNote(limit) {
  return Math.abs(limit) === FLOAT_MAX ? ' (the engine keeps single precision)' : '';
}

// One ajv error as [path, message], or null for errors that only repeat another one.
function problemOf(e, raw) {
  if (e.keyword === 'if') return null;
  const point = POINT_SCHEMA.exec(e.schemaPath);
  if (point && e.keyword !== 'minimum' && e.keyword !== 'maximum') {
    // Every fault of a point (its length, one of its numbers) is one problem of the point.
    const pointer = e.schemaPath.endsWith('/items/type') ? e.instancePath.replace(/\/\d+$/, '') : e.instancePath;
    const size = point[1] === '2' ? 'x, y' : 'x, y, z';
    return [fieldPath(pointer), `expected [${size}] (numbers), got ${describe(valueAt(raw, pointer))}`];
  }
  const at = fieldPath(e.instancePath);
  const got = describe(e.data);
  switch (e.keyword) {
    case 'required': {
      const field = `${at}.${e.params.missingProperty}`;
      return [field, 'is missing'];
    }
    case 'additionalProperties': {
      const k = e.params.additionalProperty;
      const known = Object.keys((e.parentSchema && e.parentSchema.properties) || {});
      const near = k.length < MAX_NAME_SHOWN && known.find((c) => nearName(c.toLowerCase(), k.toLowerCase()));
      return [at + pathStep(k), `unknown field${near ? ` (did you mean "${near}"?)` : ''}`];
    }
    case 'type': {
      const types = [].concat(e.params.type);
      return [at, `expected ${types.map((t) => TYPE_WORDS[t] || t).join(' or ')}, got ${got}`];
    }
    case 'enum':
      return [at, `must be one of ${e.params.allowedValues.map((s) => JSON.stringify(s)).join(', ')}, got ${JSON.stringify(e.data)}`];
    case 'minimum': return [at, `must be at least ${e.params.limit}${precisionNote(e.params.limit)}, got ${got}`];
    case 'maximum': return [at, `must be at most ${e.params.limit}${precisionNote(e.params.limit)}, got ${got}`];
    case 'exclusiveMinimum': return [at, `must be above ${e.params.limit}, got ${got}`];
    case 'exclusiveMaximum': return [at, `must be below ${e.params.limit}, got ${got}`];
    case 'minItems': {
      const n = e.params.limit;
      return [at, `needs at least ${n} entr${n === 1 ? 'y' : 'ies'}`];
    }
    case 'maxItems': return [at, `takes at most ${e.params.limit} entries, got ${got}`];
    case 'minLength': return [at, 'must not be empty'];
    case 'pattern': return [at, `must match ${e.params.pattern}, got ${got}`];
    case 'uniqueIds': return [at, e.message];
    default: return [at, e.message];
  }
}

// ---- checks beyond the schema -------------------------------------------------------------

class Problems {
  constructor() { this.list = []; }

  fail(where, message) {
    if (this.list.length < MAX_PROBLEMS) this.list.push(`${where}: ${message}`);
  }

  reference(v, where, known, kind) {
    if (!known.has(v)) this.fail(where, `no ${kind} with id "${v}"`);
  }

  reserved(v, where, word, kind) {
    if (v === word) this.fail(where, `"${v}" is reserved by the engine (it means no ${kind}); choose another id`);
  }
}

function checkReferences(p, s, simulated) {
  const mapIds = new Set(s.maps.map((m) => m.id));
  const tagIds = new Set(s.tags.map((t) => t.id));
  s.maps.forEach((m, i) => p.reserved(m.id, `site.maps[${i}].id`, 'empty', 'map'));
  const senders = new Map();
  s.gateways.forEach((g, i) => {
    const at = `site.gateways[${i}]`;
    p.reference(g.map, `${at}.map`, mapIds, 'map');
    if ((g.address === undefined) !== (g.port === undefined)) p.fail(at, 'give "address" and "port" together (where the gateway sends from)');
    if (g.address !== undefined && net.isIP(g.address) === 0) p.fail(`${at}.address`, `expected an IP address, got ${describe(g.address)}`);
    if (g.address !== undefined && g.port !== undefined) {
      const key = `${g.address}:${g.port}`;
      if (senders.has(key)) p.fail(`${at}.port`, `gateway "${senders.get(key)}" already sends from ${key}`);
      senders.set(key, g.id);
    }
  });
  s.zones.forEach((z, i) => {
    const at = `site.zones[${i}]`;
    p.reserved(z.id, `${at}.id`, 'others', 'zone');
    p.reference(z.map, `${at}.map`, mapIds, 'map');
    const n = z.points.length;
    const edges = new Set();
    z.passages.forEach((q, j) => {
      if (q.edge > n - 1) p.fail(`${at}.passages[${j}].edge`, `must be at most ${n - 1}, got ${q.edge}`);
      else if (edges.has(q.edge)) p.fail(`${at}.passages[${j}].edge`, `edge ${q.edge} is listed twice`);
      edges.add(q.edge);
    });
    // The engine marks passage edges through their two end vertices, so two passages one edge
    // apart would turn the edge between them into a passage as well. (The closing vertex is
    // listed twice, so the edges next to the first vertex do not meet that way.)
    for (const e of edges) {
      if (e + 2 < n && edges.has(e + 2) && !edges.has(e + 1)) {
        p.fail(`${at}.passages`, `passages on edges ${e} and ${e + 2} would make edge ${e + 1} a passage too; list it as well or move a passage`);
      }
    }
  });
  s.referenceBeacons.forEach((r, i) => p.reference(r.map, `site.referenceBeacons[${i}].map`, mapIds, 'map'));
  ((s.planner && s.planner.candidates) || []).forEach((c, i) => p.reference(c.map, `site.planner.candidates[${i}].map`, mapIds, 'map'));
  const leaders = new Map();
  s.tags.forEach((t, i) => {
    const at = `site.tags[${i}]`;
    // The server takes tags by id (height, rate, filter) and ignores how they move.
    if (!simulated && t.trajectory === undefined && t.follow === undefined) return;
    if ((t.trajectory === undefined) === (t.follow === undefined)) {
      p.fail(at, 'needs either "trajectory" or "follow"');
      return;
    }
    if (t.trajectory) {
      const tr = t.trajectory;
      p.reference(tr.map, `${at}.trajectory.map`, mapIds, 'map');
      if (tr.at !== undefined && tr.waypoints !== undefined) p.fail(`${at}.trajectory`, 'give either "at" (standing still) or "waypoints", not both');
      else if (tr.at === undefined && tr.waypoints === undefined) p.fail(`${at}.trajectory.waypoints`, 'is missing (or give "at" for a tag standing still)');
      (tr.waypoints || []).forEach((w, j) => {
        if (!Array.isArray(w) && w.map !== undefined) p.reference(w.map, `${at}.trajectory.waypoints[${j}].map`, mapIds, 'map');
      });
    } else {
      p.reference(t.follow.tag, `${at}.follow.tag`, tagIds, 'tag');
      if (t.follow.tag === t.id) p.fail(`${at}.follow.tag`, 'a tag cannot follow itself');
      else leaders.set(t.id, { leader: t.follow.tag, i });
    }
  });
  for (const { leader, i } of leaders.values()) {
    if (leaders.has(leader)) p.fail(`site.tags[${i}].follow.tag`, `"${leader}" follows another tag itself; follow a tag with a trajectory`);
  }
  const grouped = new Map();
  s.groups.forEach((g, i) => {
    const at = `site.groups[${i}]`;
    g.members.forEach((m, j) => {
      p.reference(m, `${at}.members[${j}]`, tagIds, 'tag');
      if (grouped.has(m)) p.fail(`${at}.members[${j}]`, `tag "${m}" is already a member of group "${grouped.get(m)}"`);
      else grouped.set(m, g.id);
    });
    if (g.relative !== undefined && g.relative.length !== g.members.length) {
      p.fail(`${at}.relative`, `needs one [x, y, z] per member (${g.members.length}), got ${g.relative.length}`);
    }
  });
  if (s.engine.filter && s.engine.params !== '') p.fail('site.engine', 'give "params" or "filter", not both');
  s.tags.forEach((t, i) => {
    if (t.filter && t.params !== undefined) p.fail(`site.tags[${i}]`, 'give "params" or "filter", not both');
  });
  paramsProblem(p, 'site.engine.params', s.engine.params);
  s.tags.forEach((t, i) => paramsProblem(p, `site.tags[${i}].params`, t.params));
  if (Number.isNaN(Date.parse(s.start))) p.fail('site.start', `expected an ISO date and time, got ${JSON.stringify(s.start)}`);
  const [lo, hi] = s.latencyMs;
  if (lo < 0 || hi < lo) p.fail('site.latencyMs', `expected [min, max] with 0 <= min <= max, got [${s.latencyMs}]`);
}

// A parameter string as the engine reads it: the engine's own parser, on an engine object of
// no gateways made for it (the add-on is loaded only for a site that has such a string).
let paramsChecker = null;
function paramsProblem(p, where, text) {
  if (text === undefined || text === '') return;
  if (!paramsChecker) {
    const { Algorithm } = require('..');
    paramsChecker = new Algorithm([], 1, { log: null });
  }
  try {
    paramsChecker.setParams(text);
  } catch (e) {
    if (e.message === 'stoi' || e.message === 'stod') {
      p.fail(where, `expected numbers separated by spaces (window, alpha, motion history, unused, motion threshold), got ${describe(text)} (${e.message})`);
    } else {
      p.fail(where, e.message);
    }
  }
}

// The first place where `raw` nests deeper than MAX_DEPTH, or a problem when it holds more
// than MAX_VALUES values; null when neither. Walked without recursion, so that no nesting
// exhausts the stack, and never beyond the limits.
function shapeProblem(raw) {
  const stack = [{ value: raw, depth: 0, step: null, parent: null }];
  for (let seen = 0; stack.length; seen++) {
    if (seen >= MAX_VALUES) return `site: holds more than ${MAX_VALUES} values`;
    const entry = stack.pop();
    const { value } = entry;
    if (value === null || typeof value !== 'object') continue;
    if (entry.depth >= MAX_DEPTH) {
      let where = '';
      for (let e = entry; e.parent; e = e.parent) where = pathStep(e.step) + where;
      return `site${where}: nested deeper than ${MAX_DEPTH} levels`;
    }
    const keys = Array.isArray(value) ? null : Object.keys(value);
    const count = keys ? keys.length : value.length;
    if (seen + stack.length + count > MAX_VALUES) return `site: holds more than ${MAX_VALUES} values`;
    for (let i = 0; i < count; i++) {
      const k = keys ? keys[i] : i;
      stack.push({ value: value[k], depth: entry.depth + 1, step: k, parent: entry });
    }
  }
  return null;
}

// ---- normalisation ------------------------------------------------------------------------

function normaliseTrajectory(tr) {
  const out = { speed: tr.speed, loop: tr.loop, start: tr.start, waypoints: [] };
  if (tr.at !== undefined) {
    out.waypoints.push({ map: tr.map, x: tr.at[0], y: tr.at[1], pause: 0 });
    return out;
  }
  let current = tr.map;
  for (const w of tr.waypoints) {
    if (Array.isArray(w)) {
      out.waypoints.push({ map: current, x: w[0], y: w[1], pause: 0 });
    } else {
      if (w.map !== undefined) current = w.map;
      out.waypoints.push({ map: current, x: w.x, y: w.y, pause: w.pause });
    }
  }
  return out;
}

function normaliseMotion(m) {
  if (m === false || m === null) return null;
  const defaults = { scale: 64, noise: 0.6, walk: 12, stepHz: 1.8 };
  if (m === undefined || m === true) return defaults;
  return { ...defaults, ...m };
}

// The radio with every field filled in from its profile. An optional part given as an object
// takes its missing fields from the profile, or from the realistic values when the profile has
// the part off; `true` turns it on with those values, `false` off.
function normaliseRadio(r) {
  const base = RADIO_PROFILES[r.profile];
  const pathLoss = {};
  for (const kind of Object.keys(base.pathLoss)) {
    pathLoss[kind] = { ...base.pathLoss[kind], ...((r.pathLoss || {})[kind] || {}) };
  }
  const part = (name) => {
    const v = r[name];
    if (v === undefined) return base[name] ? { ...base[name] } : false;
    if (v === false) return false;
    const defaults = base[name] || RADIO_PARTS_ON[name];
    return v === true ? { ...defaults } : { ...defaults, ...v };
  };
  const out = { ...base, ...r, pathLoss, carrier: { ...base.carrier, ...r.carrier } };
  for (const name of Object.keys(RADIO_PARTS_ON)) out[name] = part(name);
  return out;
}

// The setParams string of a filter section: the given fields over the engine's defaults
// (window, alpha, motion history, an unused word, motion threshold).
const FILTER_DEFAULTS = { window: 5, alpha: 0.1, motionHistory: 50, motionThreshold: 8 };
function filterParams(f) {
  const v = { ...FILTER_DEFAULTS, ...f };
  return `${v.window} ${v.alpha} ${v.motionHistory} 0 ${v.motionThreshold}`;
}

// Ceiling height of each map: as given, else up to the next floor above, else 3 m.
function ceilingOf(m, maps) {
  if (m.ceiling !== undefined) return m.ceiling;
  const above = maps.map((o) => o.level).filter((l) => l > m.level);
  return above.length ? Math.min(...above) - m.level : 3;
}

function normalise(s) {
  const e = s.engine;
  const site = {
    name: s.name,
    seed: s.seed,
    duration: s.duration,
    start: Date.parse(s.start),
    reportRate: s.reportRate,
    tagHeight: s.tagHeight,
    latencyMs: s.latencyMs.slice(),
    engine: {
      smoothLevel: e.smoothLevel,
      smoothParams: e.smoothParams,
      params: e.filter ? filterParams(e.filter) : e.params,
      freshness: e.freshness ?? null,
      mapSwitchMode: e.mapSwitchMode,
      signalFilterMode: e.signalFilterMode,
      engines: e.engines,
      tagTimeoutMs: e.tagTimeoutMs,
      maxTags: e.maxTags,
      planarSourceCount: e.planarSourceCount,
      gsensor: e.gsensor ? { ...e.gsensor } : null,
      jump: e.jump ? { ...e.jump } : null,
      motionFilter: e.motionFilter ?? false,
      bearingCheck: e.bearingCheck ?? false,
      floorVote: e.floorVote ?? false,
      motionPerTransmission: e.motionPerTransmission ?? false,
      freshnessPeriods: e.freshnessPeriods ?? 0,
    },
    radio: normaliseRadio(s.radio),
    maps: s.maps.map((m) => ({
      id: m.id, name: m.name ?? m.id, level: m.level, outline: m.outline, ceiling: ceilingOf(m, s.maps),
      materials: { ...m.materials },
      walls: m.walls.map((w) => ({ from: w.from, to: w.to, material: w.material,
        ...(w.height !== undefined ? { height: w.height } : {}), ...(w.thickness !== undefined ? { thickness: w.thickness } : {}) })),
    })),
    gateways: s.gateways.map((g) => {
      const gw = {
        id: g.id, map: g.map, position: g.position, elevation: g.elevation, azimuth: g.azimuth,
        rotation: g.rotation, type: g.type, modelName: g.modelName,
      };
      if (g.address !== undefined) {
        gw.address = g.address;
        gw.port = g.port;
      }
      gw.kind = gatewayKind(gw.type, gw.modelName);
      return gw;
    }),
    zones: s.zones.map((z) => ({
      id: z.id, map: z.map, points: z.points, enterDistance: z.enterDistance, leaveDistance: z.leaveDistance,
      passages: z.passages.map((q) => ({ edge: q.edge, enterDistance: q.enterDistance, leaveDistance: q.leaveDistance })),
    })),
    referenceBeacons: s.referenceBeacons.map((r) => ({ id: r.id, map: r.map, position: r.position, txRssi: r.txRssi })),
    groups: s.groups.map((g) => ({ id: g.id, members: g.members, relative: g.relative ?? g.members.map(() => [0, 0, 0]) })),
    tags: s.tags.map((t) => ({
      id: t.id,
      height: t.height ?? s.tagHeight,
      reportRate: t.reportRate ?? s.reportRate,
      params: t.filter ? filterParams({ ...e.filter, ...t.filter }) : t.params ?? null,
      motionSensor: normaliseMotion(t.motionSensor),
      trajectory: t.trajectory ? normaliseTrajectory(t.trajectory) : null,
      follow: t.follow ? { tag: t.follow.tag, offset: t.follow.offset } : null,
    })),
    server: s.server,
    planner: s.planner ?? null,
  };
  return site;
}

// Checks a parsed site object; returns the normalised site or throws SiteError.
// Options: simulated (default true): tags must say how they move (a trajectory or a tag they
// follow); false for the server, which takes tags by id and ignores their movement.
function checkSite(raw, { simulated = true } = {}) {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) {
    throw new SiteError([`site: expected an object, got ${describe(raw)}`]);
  }
  const shape = shapeProblem(raw);
  if (shape) throw new SiteError([shape]);
  const s = structuredClone(raw);
  if (!validate(s)) {
    const seen = new Set();
    const problems = [];
    for (const e of validate.errors) {
      if (problems.length >= MAX_PROBLEMS) break;
      const p = problemOf(e, raw);
      if (!p || seen.has(p[0])) continue;
      seen.add(p[0]);
      if (problems.length < MAX_PROBLEMS) problems.push(`${p[0]}: ${p[1]}`);
    }
    throw new SiteError(problems);
  }
  const p = new Problems();
  checkReferences(p, s, simulated);
  if (p.list.length) throw new SiteError(p.list);
  const site = normalise(s);
  // The file as given, for recordings (their header carries the site) and for planning.
  Object.defineProperty(site, 'source', { value: structuredClone(raw), enumerable: false });
  return site;
}

// The file's text, read up to MAX_SITE_BYTES (a longer file, or an endless one such as a
// device, is refused once it passes the limit).
function readBounded(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const chunks = [];
    let total = 0;
    for (;;) {
      const chunk = Buffer.allocUnsafe(Math.min(1 << 20, MAX_SITE_BYTES + 1 - total));
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) break;
      chunks.push(chunk.subarray(0, n));
      total += n;
      if (total > MAX_SITE_BYTES) return null;
    }
    return Buffer.concat(chunks, total).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// Reads a site file as JSON. Read and parse errors name the file and, where JSON tells it,
// the place.
function readSiteRaw(file) {
  let text;
  try {
    text = readBounded(file);
  } catch (e) {
    throw new SiteError([`${file}: cannot be read (${e.code || e.message})`]);
  }
  if (text === null) throw new SiteError([`${file}: larger than ${MAX_SITE_BYTES} bytes, the most a site file may hold`]);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new SiteError([`${file}: not valid JSON (${e.message})`]);
  }
}

// Reads and checks a site file (options: those of checkSite).
function loadSite(file, options) {
  return checkSite(readSiteRaw(file), options);
}

const SCHEMA_FILE = path.join(__dirname, 'site.schema.json');

module.exports = {
  SiteError, checkSite, loadSite, readSiteRaw, gatewayKind, MAX_SITE_BYTES, MAX_DEPTH, DEFAULT_RADIO, RADIO_PROFILES, filterParams, PLANAR_MODEL, KITE_MODEL, SCHEMA_FILE,
};
