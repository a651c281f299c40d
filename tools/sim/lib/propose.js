'use strict';
// Layout proposal: where to mount N gateways of each kind so that the expected position error
// over the walkable area is small.
//
// The expected error of a point comes from a geometric model of what the engine does, fast
// enough to try thousands of layouts (the simulation-based heat map, plan.js, checks the
// result):
// - An angle gateway sees a point on its own floor when the level reaches the sensitivity, the
//   line from the array to the point crosses no inner wall, and the point lies below the
//   estimators' elevation cap. Its fix errs by the angle errors projected on the floor: across
//   the bearing by r * sigmaTheta, along it by h * sigmaPhi / cos^2(phi) (r horizontal distance,
//   h height above the tag), with sigma growing towards steep angles where the estimators
//   lose accuracy.
// - The engine follows the nearest angle gateway; its output smoothing slows down once that
//   gateway is more than LAG_DISTANCE away horizontally, which a moving tag sees as lag
//   (LAG_ERROR per metre beyond). Several gateways in view average their errors.
// - A strength-only gateway places a tag near itself; the error grows with the distance to the
//   nearest one it hears well (above the first-fix level), and a point without such a gateway
//   on its floor has no strength fix.
// A point without any fix counts as NO_FIX metres. The objective is the p90 of the errors over
// every grid point of every map (then the mean, to break ties).

const { pointInPolygon, bounds, segmentCrossing, distanceToSegment } = require('./geometry');

const SIGMA_DEG = 2.5;          // angle error near the array normal (degrees, 1 sigma)
const PHI_CAP_DEG = { circular: 70, planar: 60, kite: 60 };
const LAG_DISTANCE = 4.4;       // metres: beyond, the output smoothing slows down
const LAG_ERROR = 0.25;         // metres of error per metre beyond LAG_DISTANCE
const RSSI_FIRST_FIX_DBM = -80; // the strength evidence a first strength-only fix needs
const RSSI_BASE = 0.8;          // metres: strength-only error next to a gateway
const RSSI_SLOPE = 0.35;        // metres of error per metre from the nearest gateway
const NO_FIX = 10;              // metres counted for a point without a fix
const DEG = Math.PI / 180;

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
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

class ErrorModel {
  constructor(site, step) {
    this.site = site;
    this.maps = new Map(site.maps.map((m) => [m.id, m]));
    this.points = gridPoints(site, step);
    this.walls = new Map(site.maps.map((m) => [m.id, m.walls || []]));
  }

  level(g, p) {
    const pl = this.site.radio.pathLoss[g.kind];
    const h = g.position[2] - this.site.tagHeight;
    const d = Math.max(0.05, Math.hypot(p.x - g.position[0], p.y - g.position[1], h));
    return pl.at1mDbm - 10 * pl.exponent * Math.log10(d);
  }

  blocked(g, p) {
    for (const w of this.walls.get(p.map)) {
      if (segmentCrossing([g.position[0], g.position[1]], [p.x, p.y], w.from, w.to) !== null) return true;
    }
    return false;
  }

  // Expected error of one angle gateway's fix at p, or null when it does not see p.
  angleError(g, p) {
    if (g.map !== p.map) return null;
    if (this.level(g, p) < this.site.radio.sensitivityDbm) return null;
    const h = Math.max(0.3, g.position[2] - this.site.tagHeight);
    const r = Math.hypot(p.x - g.position[0], p.y - g.position[1]);
    const phi = Math.atan2(r, h);
    if (phi / DEG > PHI_CAP_DEG[g.kind]) return null;
    if (this.blocked(g, p)) return null;
    const sigma = SIGMA_DEG * DEG * (1 + 2 * Math.pow(Math.sin(phi), 4));
    const across = r * sigma;
    const along = (h * sigma) / Math.pow(Math.cos(phi), 2);
    return { error: Math.hypot(across, along), r };
  }

  // Expected error of the angle output at p for the angle gateways `gws`.
  angleAt(gws, p) {
    let inv = 0;
    let nearest = Infinity;
    for (const g of gws) {
      const e = this.angleError(g, p);
      if (!e) continue;
      inv += 1 / (e.error * e.error);
      nearest = Math.min(nearest, e.r);
    }
    if (inv === 0) return NO_FIX;
    return 1 / Math.sqrt(inv) + LAG_ERROR * Math.max(0, nearest - LAG_DISTANCE);
  }

  // Expected error of the strength-only output at p for the strength-only gateways `gws`.
  rssiAt(gws, p) {
    let best = Infinity;
    for (const g of gws) {
      if (g.map !== p.map || this.level(g, p) < RSSI_FIRST_FIX_DBM) continue;
      best = Math.min(best, Math.hypot(p.x - g.position[0], p.y - g.position[1]));
    }
    return best === Infinity ? NO_FIX : RSSI_BASE + RSSI_SLOPE * best;
  }

  // Errors at every grid point for a layout, for the output `output` ("aoa" or "rssi").
  errors(gws, output) {
    const mine = gws.filter((g) => (output === 'rssi' ? g.kind === 'rssi' : g.kind !== 'rssi'));
    return this.points.map((p) => (output === 'rssi' ? this.rssiAt(mine, p) : this.angleAt(mine, p)));
  }

  // {p90, median, mean, covered} of a layout for one output.
  score(gws, output) {
    const e = this.errors(gws, output);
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
  for (const output of ['aoa', 'rssi']) {
    const kinds = Object.keys(counts).filter((k) => (output === 'rssi') === (k === 'rssi'));
    const todo = kinds.flatMap((k) => Array.from({ length: counts[k] }, (_, i) => ({ kind: k, i })));
    const mine = [];
    for (const { kind, i } of todo) {
      let best = null;
      for (const c of candidates) {
        if (taken(c, [...layout, ...mine])) continue;
        const g = make(kind, c, i);
        const s = model.score([...mine, g], output);
        if (!best || better(s, best.s)) best = { g, s };
      }
      mine.push(best.g);
    }
    let current = model.score(mine, output);
    for (let round = 0; round < rounds; round++) {
      let moved = false;
      for (let k = 0; k < mine.length; k++) {
        for (const c of candidates) {
          if (taken(c, [...layout, ...mine], mine[k])) continue;
          const trial = mine.slice();
          trial[k] = { ...mine[k], map: c.map, position: c.position.slice() };
          const s = model.score(trial, output);
          if (better(s, current)) {
            mine[k] = trial[k];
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

module.exports = { PlanError, propose, ErrorModel, candidatePoints, gridPoints, siteGateways, NO_FIX };
