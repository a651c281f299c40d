'use strict';
// Layout proposal: where to mount N gateways of each kind so that the expected position error
// over the walkable area is small.
//
// The expected error of a point comes from a model of what the radio and the engine do, fast
// enough to try hundreds of thousands of layouts (the proposal is then checked through the
// full simulation, proposal.js):
// - An angle gateway takes part at a point of its own floor when the radio's mean level there
//   (radio.js: distance, walls and their materials, floors) reaches both the gateway's
//   sensitivity and the angle estimators' strength floor (ESTIMATOR_FLOOR_DBM) less one
//   deviation of the shadowing (where it helps, reports get through). A bearing steeper than
//   the tracks take (MAX_PHI_DEG) is clamped to it: the fix falls short by r - h tan(65 deg).
//   Walls count through that level.
// - Each such bearing carries the measured angle errors (ANGLE_ERROR_DEG, per kind: what the
//   realistic radio leaves per place, reflections off the walls of the room included), larger
//   where the first-order reflections the radio model adds are strong (metal racks and walls:
//   REFLECTION_GAIN times their summed relative amplitude), and tells the floor position across
//   the bearing to r * sigmaTheta and along it to h * sigmaPhi / cos^2(phi) (r horizontal
//   distance, h height above the tag). The bearings of every gateway in view combine as
//   independent measurements (their information matrices add); the point's expected error is
//   the median of the resulting two-dimensional spread.
// - A moving tag lags where the engine slows its output smoothing down: by the steepness g of
//   the nearest angle gateway (horizontal distance over its height above the tag) the smoothing
//   runs at min(1, max(0.1, 1 - 0.9 (g - 1.2) / 1.3)) of its rate, full up to 1.2 times the
//   height; the lag grows as its inverse (LAG_AT_FULL_RATE metres at the full rate).
// - A strength-only gateway places a tag near itself; the error grows with the distance to the
//   nearest one it hears well (above the first-fix level), and a point without such a gateway
//   on its floor has no strength fix.
// A point without any fix counts as NO_FIX metres. The objective is the p90 of the errors of a
// moving tag over every grid point of every map (then the mean, to break ties); the figures a
// standing tag would get (no lag) are what the simulation checks.

const { pointInPolygon, bounds, distanceToSegment } = require('./geometry');
const { Radio } = require('./radio');

// Angle errors per place a bearing keeps after the engine's filtering, degrees (1 sigma):
// across (azimuth) and along (elevation). Measured: on the built-in site under the realistic
// radio a circular array's estimates err by 3.4 deg (azimuth; planar 1.1) and 7 deg
// (direction; planar 4.8) in the median per report; these values make the model's p90 for a
// standing tag meet the simulated one on the built-in, quick-start and benchmark sites
// (docs/SIMULATOR.md).
const ANGLE_ERROR_DEG = {
  circular: { theta: 2.5, phi: 4.5 },
  planar: { theta: 1.5, phi: 4.5 },
  kite: { theta: 2.5, phi: 4.5 },
};
const REFLECTION_GAIN = 1.5;       // angle errors grow by this times the reflections' amplitude
const MAX_PHI_DEG = 65;            // the engine's tracks clamp steeper bearings to this
const ESTIMATOR_FLOOR_DBM = -83;   // weakest report the angle estimators accept (amplitude 50)
const SMOOTHING_FULL_RATIO = 1.2;  // smoothing at the full rate up to 1.2 x the height
const LAG_AT_FULL_RATE = 0.15;     // metres a walking tag trails at the full smoothing rate
const MEDIAN_OF_RMS = 0.83;        // median radius of a 2-D Gaussian over its RMS radius
const RSSI_FIRST_FIX_DBM = -80;    // the strength evidence a first strength-only fix needs
const RSSI_BASE = 0.8;             // metres: strength-only error next to a gateway
const RSSI_SLOPE = 0.35;           // metres of error per metre from the nearest gateway
const NO_FIX = 10;                 // metres counted for a point without a fix
const DEG = Math.PI / 180;

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

// The k-th smallest value of `values` (a scratch array it reorders).
function select(values, k) {
  let lo = 0;
  let hi = values.length - 1;
  while (lo < hi) {
    const pivot = values[(lo + hi) >> 1];
    let i = lo;
    let j = hi;
    while (i <= j) {
      while (values[i] < pivot) i++;
      while (values[j] > pivot) j--;
      if (i <= j) {
        const t = values[i];
        values[i] = values[j];
        values[j] = t;
        i++;
        j--;
      }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else return values[k];
  }
  return values[k];
}

// Grid points over the walkable area of each map (inside its outline), `step` apart.
function gridPoints(site, step) {
  const points = [];
  for (const m of site.maps) {
    const [x0, y0, x1, y1] = bounds(m.outline);
    for (let y = y0 + step / 2; y < y1; y += step) {
      for (let x = x0 + step / 2; x < x1; x += step) {
        if (pointInPolygon(x, y, m.outline)) points.push({ map: m.id, x: round(x), y: round(y) });
      }
    }
  }
  return points;
}

// Candidate mounting points: the site's own list when it has one, else a grid at the mounting
// height over every map, `margin` inside its outline and at least WALL_CLEARANCE from every
// inner wall (an array on a wall's line would see both sides of it).
const WALL_CLEARANCE = 0.3;
function candidatePoints(site, { height, grid, margin = 0.5 }) {
  const out = [];
  for (const m of site.maps) {
    const [x0, y0, x1, y1] = bounds(m.outline);
    const clear = (x, y) => (m.walls || []).every((w) => distanceToSegment(x, y, w.from[0], w.from[1], w.to[0], w.to[1]) >= WALL_CLEARANCE);
    for (let y = y0 + margin; y <= y1 - margin + 1e-9; y += grid) {
      for (let x = x0 + margin; x <= x1 - margin + 1e-9; x += grid) {
        if (pointInPolygon(x, y, m.outline) && clear(x, y)) out.push({ map: m.id, position: [round(x), round(y), height] });
      }
    }
  }
  return out;
}

function round(v) { return Math.round(v * 1000) / 1000; }

// What one gateway contributes at every grid point: for angle gateways the information matrix
// of its bearing (xx, xy, yy; zero where it does not take part) and its steepness (horizontal
// distance over height, Infinity where it does not take part); for strength-only gateways the
// horizontal distance where it is heard above the first-fix level (else Infinity).
class Column {
  constructor(n) {
    this.xx = new Float64Array(n);
    this.xy = new Float64Array(n);
    this.yy = new Float64Array(n);
    this.reach = new Float64Array(n).fill(Infinity);
  }
}

class ErrorModel {
  constructor(site, step) {
    this.site = site;
    this.points = gridPoints(site, step);
    this.levels = new Map(site.maps.map((m) => [m.id, m.level]));
    // Only the levels and the reflections' amplitudes are read: the direction is a stub.
    this.radio = new Radio({ ...site, gateways: [] }, () => ({ theta: 0, phi: 0 }));
    this.columns = new Map();
    this.scratch = new Float64Array(this.points.length);
  }

  // The radio's mean level (no shadowing) at which gateway `g` hears a tag at point p, with the
  // link's geometry.
  link(g, p) {
    const state = { map: p.map, x: p.x, y: p.y, z: this.site.tagHeight, level: this.levels.get(p.map) };
    const saved = this.radio.r.shadowingDb;
    this.radio.r.shadowingDb = 0;
    try {
      return { link: this.radio.link(g, state), state };
    } finally {
      this.radio.r.shadowingDb = saved;
    }
  }

  // Summed amplitude of the first-order wall reflections at p relative to the direct path.
  reflections(g, p, link, state) {
    const mp = this.site.radio.multipath;
    if (!mp || !mp.walls) return 0;
    const array = { x: g.position[0], y: g.position[1], z: g.position[2], elevation: 0, azimuth: 0, rotation: 0 };
    let sum = 0;
    for (const path of this.radio.reflections(g, array, state, link, { ...mp, floor: false, ceiling: false })) sum += path.amplitude;
    return sum;
  }

  column(g) {
    const key = `${g.kind}|${g.map}|${g.position.join(',')}`;
    let c = this.columns.get(key);
    if (c) return c;
    c = new Column(this.points.length);
    const r = this.site.radio;
    const h = Math.max(0.3, g.position[2] - this.site.tagHeight);
    this.points.forEach((p, i) => {
      if (g.map !== p.map) return;
      const dx = p.x - g.position[0];
      const dy = p.y - g.position[1];
      const dist = Math.hypot(dx, dy);
      const { link, state } = this.link(g, p);
      if (g.kind === 'rssi') {
        if (link.level >= RSSI_FIRST_FIX_DBM) c.reach[i] = dist;
        return;
      }
      if (link.level < Math.max(r.sensitivityDbm, ESTIMATOR_FLOOR_DBM - r.shadowingDb)) return;
      const phi = Math.min(Math.atan2(dist, h), MAX_PHI_DEG * DEG);
      const short = Math.max(0, dist - h * Math.tan(MAX_PHI_DEG * DEG));
      const sigma = ANGLE_ERROR_DEG[g.kind];
      const grow = 1 + REFLECTION_GAIN * this.reflections(g, p, link, state);
      const across = Math.max(0.02, dist * sigma.theta * DEG * grow);
      const along = Math.max(0.02, Math.hypot((h * sigma.phi * DEG * grow) / Math.pow(Math.cos(phi), 2), short));
      // Information of the bearing: across the bearing 1/across^2, along it 1/along^2.
      const ux = dist > 1e-6 ? dx / dist : 1;
      const uy = dist > 1e-6 ? dy / dist : 0;
      const a = 1 / (along * along);
      const b = 1 / (across * across);
      c.xx[i] = a * ux * ux + b * uy * uy;
      c.xy[i] = (a - b) * ux * uy;
      c.yy[i] = a * uy * uy + b * ux * ux;
      c.reach[i] = dist / h;
    });
    this.columns.set(key, c);
    return c;
  }

  // Sums of the columns of gateways `gws` (information and the steepest reach per point).
  sums(gws) {
    const n = this.points.length;
    const s = { xx: new Float64Array(n), xy: new Float64Array(n), yy: new Float64Array(n), reach: new Float64Array(n).fill(Infinity) };
    for (const g of gws) this.add(s, this.column(g), 1);
    return s;
  }

  add(s, c, sign) {
    for (let i = 0; i < s.xx.length; i++) {
      s.xx[i] += sign * c.xx[i];
      s.xy[i] += sign * c.xy[i];
      s.yy[i] += sign * c.yy[i];
      if (sign > 0 && c.reach[i] < s.reach[i]) s.reach[i] = c.reach[i];
    }
  }

  // Error at a point from its summed information (xx, xy, yy) and the steepest gateway's reach
  // (a moving tag's with the lag).
  static angleError(xx, xy, yy, reach, moving) {
    const det = xx * yy - xy * xy;
    if (!(reach < Infinity) || !(det > 0)) return NO_FIX;
    const e = MEDIAN_OF_RMS * Math.sqrt((xx + yy) / det);
    if (!moving) return Math.min(NO_FIX, e);
    const w = Math.min(1, Math.max(0.1, 1 - (0.9 * (reach - SMOOTHING_FULL_RATIO)) / 1.3));
    return Math.min(NO_FIX, e + LAG_AT_FULL_RATE / w);
  }

  static rssiError(reach) {
    return reach < Infinity ? RSSI_BASE + RSSI_SLOPE * reach : NO_FIX;
  }

  // Errors at every grid point for a layout, for the output `output` ("aoa" or "rssi"); a
  // moving tag's (with the lag) unless `standing`.
  errors(gws, output, { standing = false } = {}) {
    const mine = gws.filter((g) => (output === 'rssi' ? g.kind === 'rssi' : g.kind !== 'rssi'));
    return Array.from(this.fill(this.sums(mine), output, !standing, null, new Float64Array(this.points.length)));
  }

  // Errors into `out` from sums `s` plus column `extra` (or none).
  fill(s, output, moving, extra, out) {
    for (let i = 0; i < out.length; i++) {
      const reach = extra && extra.reach[i] < s.reach[i] ? extra.reach[i] : s.reach[i];
      if (output === 'rssi') out[i] = ErrorModel.rssiError(reach);
      else if (extra) out[i] = ErrorModel.angleError(s.xx[i] + extra.xx[i], s.xy[i] + extra.xy[i], s.yy[i] + extra.yy[i], reach, moving);
      else out[i] = ErrorModel.angleError(s.xx[i], s.xy[i], s.yy[i], reach, moving);
    }
    return out;
  }

  // {p90, mean} of errors `e` (reordered).
  static objective(e) {
    let sum = 0;
    for (let i = 0; i < e.length; i++) sum += e[i];
    return { p90: select(e, Math.max(0, Math.ceil(0.9 * e.length) - 1)), mean: sum / e.length };
  }

  // {p90, median, mean, covered, beyond3m} of a layout for one output.
  score(gws, output, options) {
    const e = this.errors(gws, output, options);
    const sorted = [...e].sort((a, b) => a - b);
    return {
      p90: quantile(sorted, 0.9),
      median: quantile(sorted, 0.5),
      mean: e.reduce((a, b) => a + b, 0) / e.length,
      covered: e.filter((v) => v < NO_FIX).length / e.length,
      beyond3m: e.filter((v) => v > 3).length / e.length,
    };
  }
}

const better = (a, b) => a.p90 < b.p90 - 1e-9 || (Math.abs(a.p90 - b.p90) <= 1e-9 && a.mean < b.mean - 1e-9);

// Two mounting points closer than this on one floor count as one point: no two gateways share
// one, whatever their kinds or heights.
const SAME_SPOT = 0.1;

// A proposal that cannot be made (more gateways than mounting points).
class PlanError extends Error {}

// Places `counts` ({kind: n}) gateways on `candidates`: greedy, one at a time at the free
// candidate that improves the score most, then local improvement (move one gateway to another
// free candidate while that lowers the score) for at most `rounds` passes. The kinds of one
// output are placed together: angle kinds against the angle output, strength-only against its
// own, on the points the angle gateways left free.
function propose(site, counts, candidates, { step = 1, rounds = 4 } = {}) {
  const model = new ErrorModel(site, step);
  const layout = [];
  const make = (kind, c, i) => ({
    id: `${kind[0]}${i + 1}`, kind, map: c.map, position: c.position.slice(), elevation: 0, azimuth: 0, rotation: 0,
  });
  // Whether candidate c lies on the spot of a gateway of `placed` other than `except`.
  const taken = (c, placed, except) => placed.some((g) => g !== except && g.map === c.map
    && Math.hypot(g.position[0] - c.position[0], g.position[1] - c.position[1]) < SAME_SPOT);
  const wanted = Object.values(counts).reduce((a, b) => a + b, 0);
  const apart = [];
  for (const c of candidates) if (!taken(c, apart)) apart.push(c);
  const spots = apart.length;
  if (wanted > spots) {
    throw new PlanError(`${wanted} gateways need as many mounting points, and only ${spots} candidate points are apart`);
  }
  const n = model.points.length;
  const scratch = new Float64Array(n);
  const trialScore = (sums, output, column) => ErrorModel.objective(model.fill(sums, output, true, column, scratch));
  for (const output of ['aoa', 'rssi']) {
    const kinds = Object.keys(counts).filter((k) => (output === 'rssi') === (k === 'rssi'));
    const todo = kinds.flatMap((k) => Array.from({ length: counts[k] }, (_, i) => ({ kind: k, i })));
    const mine = [];
    // Greedy: the free candidate that lowers the objective most, one gateway at a time.
    for (const { kind, i } of todo) {
      const sums = model.sums(mine);
      let best = null;
      for (const c of candidates) {
        if (taken(c, [...layout, ...mine])) continue;
        const g = make(kind, c, i);
        const s = trialScore(sums, output, model.column(g));
        if (!best || better(s, best.s)) best = { g, s };
      }
      mine.push(best.g);
    }
    // Moves: each gateway in turn to the free candidate that lowers the objective, while one does.
    let current = ErrorModel.objective(model.fill(model.sums(mine), output, true, null, scratch));
    for (let round = 0; round < rounds; round++) {
      let moved = false;
      for (let k = 0; k < mine.length; k++) {
        const others = model.sums(mine.filter((_, j) => j !== k));
        for (const c of candidates) {
          if (taken(c, [...layout, ...mine], mine[k])) continue;
          const g = { ...mine[k], map: c.map, position: c.position.slice() };
          const s = trialScore(others, output, model.column(g));
          if (better(s, current)) {
            mine[k] = g;
            current = s;
            moved = true;
          }
        }
      }
      if (!moved) break;
    }
    layout.push(...mine);
  }
  return { layout, model };
}

// The gateways of a proposal as site entries (the site's types and model names per kind).
function siteGateways(site, layout) {
  const example = new Map(site.gateways.map((g) => [g.kind, g]));
  return layout.map((g) => {
    const e = example.get(g.kind) || {};
    return {
      id: g.id, map: g.map, position: g.position, type: e.type || (g.kind === 'rssi' ? 'RSSI' : 'AOA'),
      modelName: e.modelName ?? '',
    };
  });
}

module.exports = { PlanError, propose, quantile, ErrorModel, candidatePoints, gridPoints, siteGateways, NO_FIX };
