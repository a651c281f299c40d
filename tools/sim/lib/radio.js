'use strict';
// The radio model: how strongly each gateway hears a tag, from which directions the signal
// arrives at its array, and the carrier of each tag.
//
// Level (dBm) = at1mDbm - 10 * exponent * log10(distance) - floorLossDb * floors crossed
//               + shadowing (spatially correlated, fixed per place and gateway)
//               + fading (independent per report).
// A gateway hears a report when the level reaches sensitivityDbm. The optional one-bounce
// multipath adds the reflection off the nearest wall of the map outline (image source).

const { hash32, Rng } = require('./rng');
const { mirrorAcross, segmentCrossing } = require('./geometry');

const NOMINAL_STEP_DEG = -22.5;  // phase step per sample of a tag on its nominal frequency
const SHADOW_CELL = 3;         // metres: correlation length of the shadowing

class Radio {
  // direction(gateway, [x, y, z]): the array-frame direction {theta, phi} under which a gateway
  // ({x, y, z, elevation, azimuth, rotation}) sees a point, both in the frame of the gateway's
  // floor (the add-on's simulation.arrayDirection).
  constructor(site, direction) {
    this.site = site;
    this.direction = direction;
    this.arrays = new Map(site.gateways.map((g) => [g.id, {
      x: g.position[0], y: g.position[1], z: g.position[2], elevation: g.elevation, azimuth: g.azimuth, rotation: g.rotation,
    }]));
    this.r = site.radio;
    this.levels = new Map(site.maps.map((m) => [m.id, m.level]));
    this.outlines = new Map(site.maps.map((m) => [m.id, m.outline]));
    this.mapLevels = site.maps.map((m) => m.level);
    this.corners = new Map();
  }

  // Standard normal value fixed for a corner of the shadowing grid of one gateway and map.
  corner(gw, map, i, j) {
    const key = `${gw}|${map}|${i}|${j}`;
    let v = this.corners.get(key);
    if (v === undefined) {
      v = new Rng(this.site.seed ^ hash32(key), 'shadow').gauss(1);
      this.corners.set(key, v);
    }
    return v;
  }

  // Spatially correlated shadowing (dB) of gateway `gw` at (x, y) on `map`: a standard normal
  // field interpolated between grid corners SHADOW_CELL apart, scaled to shadowingDb.
  shadowing(gw, map, x, y) {
    if (this.r.shadowingDb === 0) return 0;
    const u = x / SHADOW_CELL;
    const v = y / SHADOW_CELL;
    const i = Math.floor(u);
    const j = Math.floor(v);
    const fu = u - i;
    const fv = v - j;
    // Smoothstep weights keep the field continuous; the normalisation keeps its variance 1.
    const su = fu * fu * (3 - 2 * fu);
    const sv = fv * fv * (3 - 2 * fv);
    const w = [(1 - su) * (1 - sv), su * (1 - sv), (1 - su) * sv, su * sv];
    const c = [this.corner(gw, map, i, j), this.corner(gw, map, i + 1, j),
               this.corner(gw, map, i, j + 1), this.corner(gw, map, i + 1, j + 1)];
    const norm = Math.sqrt(w.reduce((a, b) => a + b * b, 0));
    return (this.r.shadowingDb * (w[0] * c[0] + w[1] * c[1] + w[2] * c[2] + w[3] * c[3])) / norm;
  }

  // Number of floor slabs between two floor levels.
  floorsBetween(a, b) {
    const lo = Math.min(a, b);
    const hi = Math.max(a, b);
    return this.mapLevels.filter((l) => l > lo && l <= hi).length;
  }

  // Mean level (dBm, without fading) at which `gateway` hears a tag in true state `s`
  // (motion.js), with the geometry used for the directions.
  link(gateway, s) {
    const gl = this.levels.get(gateway.map);
    const [gx, gy, gz] = gateway.position;
    const dx = s.x - gx;
    const dy = s.y - gy;
    const down = gl + gz - (s.level + s.z);
    const distance = Math.max(0.05, Math.hypot(dx, dy, down));
    const pl = this.r.pathLoss[gateway.kind];
    const floors = this.floorsBetween(gl, s.level);
    const level = pl.at1mDbm - 10 * pl.exponent * Math.log10(distance)
      - this.r.floorLossDb * floors + this.shadowing(gateway.id, s.map, s.x, s.y);
    return { level, distance, dx, dy, down, floors };
  }

  // The paths by which the signal reaches an angle gateway's array, in the array's own frame:
  // the direct path first (relative amplitude 1), then the wall reflection when multipath is
  // on and the tag is on the gateway's map. A tag above the array (another floor) is seen as
  // its mirror image below it, since a planar array cannot tell the two half-spaces apart.
  paths(gateway, s, link) {
    const array = this.arrays.get(gateway.id);
    const z = array.z - Math.abs(link.down);
    const out = [{ ...this.direction(array, [s.x, s.y, z]), amplitude: 1 }];
    if (!this.r.multipath || s.map !== gateway.map) return out;
    const outline = this.outlines.get(s.map);
    const g = [array.x, array.y];
    let best = null;
    for (let i = 0; i < outline.length; i++) {
      const a = outline[i];
      const b = outline[(i + 1) % outline.length];
      const img = mirrorAcross(s.x, s.y, a[0], a[1], b[0], b[1]);
      if (segmentCrossing(g, img, a, b) === null) continue;
      const length = Math.hypot(img[0] - g[0], img[1] - g[1], link.down);
      if (!best || length < best.length) best = { img, length };
    }
    if (!best) return out;
    const n = this.r.pathLoss[gateway.kind].exponent;
    const relDb = -this.r.multipath.reflectionLossDb - 10 * n * Math.log10(best.length / link.distance);
    out.push({ ...this.direction(array, [best.img[0], best.img[1], z]), amplitude: Math.pow(10, relDb / 20) });
    return out;
  }

  // Carrier of one tag: offset (kHz) at time 0 and its drift (kHz per second).
  carrier(tagId) {
    const rng = new Rng(this.site.seed, `carrier|${tagId}`);
    const c = this.r.carrier;
    return { offsetKHz: c.offsetKHz + rng.gauss(c.spreadKHz), driftKHzPerS: rng.gauss(c.driftKHzPerS) };
  }

  // Phase step per sample (degrees) of a tag whose carrier is off by `offsetKHz`.
  phaseStepDeg(offsetKHz) {
    return NOMINAL_STEP_DEG - 360 * offsetKHz * 1e3 * this.r.carrier.samplePeriodUs * 1e-6;
  }
}

// Linear sample amplitude whose strength, as the angle estimators measure it over the two
// halves of a report, corresponds to `dbm` (amplitude A has level 20 log10(A) - 120).
function sampleAmplitude(dbm) {
  return Math.pow(10, (dbm + 120) / 20) / Math.SQRT2;
}

module.exports = { Radio, sampleAmplitude, NOMINAL_STEP_DEG };
