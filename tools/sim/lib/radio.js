'use strict';
// The radio model: how strongly each gateway hears a tag, from which directions the signal
// arrives at its array, and the carrier of each tag.
//
// Level (dBm) = at1mDbm - 10 * exponent * log10(distance)          (line of sight)
//               - floorLossDb * floors crossed - the transmission loss of every inner wall
//               the direct path crosses below its top (materials.js)
//               + shadowing (spatially correlated, fixed per place and gateway)
//               + fading (independent per report).
// A direct path that crosses a wall or a floor is out of sight: from its first obstruction on
// (at least 1 m from the gateway) the level falls with nlosExponent instead of the
// line-of-sight exponent. A gateway hears a report when the level reaches sensitivityDbm.
//
// The paths into an angle gateway's array: the direct one, first-order reflections off the
// walls (outline and inner walls), the floor and the ceiling of the tag's map (image sources,
// Fresnel loss of each surface's material at its angle of incidence, materials.js), and diffuse
// scatter (weak paths from random directions whose total power is below the direct path's by
// a Rician K-factor that varies over the floor). docs/SIMULATOR.md gives the source of each
// default.

const { hash32, Rng } = require('./rng');
const { mirrorAcross, segmentCrossing } = require('./geometry');
const { reflectionAmplitude, transmissionLossDb, THICKNESS } = require('./materials');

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
    this.mapsById = new Map(site.maps.map((m) => [m.id, m]));
    // Reflecting wall segments per map: the outline's edges, then the inner walls (with their
    // top above the floor and their loss at normal incidence; incidence() scales it).
    this.walls = new Map(site.maps.map((m) => {
      const material = (m.materials && m.materials.outline) || 'concrete';
      const list = m.outline.map((a, i) => ({ a, b: m.outline[(i + 1) % m.outline.length], material, top: Infinity }));
      for (const w of m.walls || []) {
        list.push({ a: w.from, b: w.to, material: w.material, top: w.height ?? Infinity, inner: true,
          thickness: w.thickness ?? THICKNESS[w.material] });
      }
      return [m.id, list];
    }));
    this.lossCache = new Map();
    this.mapLevels = site.maps.map((m) => m.level);
    this.corners = new Map();
  }

  // Standard normal value fixed for a corner of the grid of field `field` of one gateway and
  // map.
  corner(gw, map, i, j, field = 'shadow') {
    const key = `${gw}|${map}|${i}|${j}`;
    const cacheKey = `${field}|${key}`;
    let v = this.corners.get(cacheKey);
    if (v === undefined) {
      v = new Rng(this.site.seed ^ hash32(key), field).gauss(1);
      this.corners.set(cacheKey, v);
    }
    return v;
  }

  // Spatially correlated shadowing (dB) of gateway `gw` at (x, y) on `map`: a standard normal
  // field interpolated between grid corners SHADOW_CELL apart, scaled to shadowingDb.
  shadowing(gw, map, x, y) {
    if (this.r.shadowingDb === 0) return 0;
    return this.r.shadowingDb * this.field(gw, map, x, y, 'shadow');
  }

  // A smooth standard normal field over the floor, fixed per gateway, map and name.
  field(gw, map, x, y, name) {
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
    const c = [this.corner(gw, map, i, j, name), this.corner(gw, map, i + 1, j, name),
               this.corner(gw, map, i, j + 1, name), this.corner(gw, map, i + 1, j + 1, name)];
    const norm = Math.sqrt(w.reduce((a, b) => a + b * b, 0));
    return (w[0] * c[0] + w[1] * c[1] + w[2] * c[2] + w[3] * c[3]) / norm;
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
    // The first obstruction, as a fraction of the way from the gateway: the nearest floor slab
    // crossed, or the nearest wall.
    let first = floors > 0 ? this.slabFraction(gl + gz, s.level + s.z) : Infinity;
    let wallsDb = 0;
    if (s.map === gateway.map && this.r.wallLoss) {
      const w = this.crossings(s.map, [gx, gy, gz], [s.x, s.y, s.z + s.level - gl]);
      wallsDb = w.lossDb;
      first = Math.min(first, w.first);
    }
    const clear = Math.min(distance, Math.max(1, first * distance));
    const level = pl.at1mDbm - 10 * pl.exponent * Math.log10(clear) - 10 * this.r.nlosExponent * Math.log10(distance / clear)
      - this.r.floorLossDb * floors - wallsDb + this.shadowing(gateway.id, s.map, s.x, s.y);
    return { level, distance, dx, dy, down, floors, wallsDb };
  }

  // Fraction of the way from a point at height `from` to one at `to` (heights above the site's
  // zero) at which it crosses the first floor slab between them (1 when none lies between, as
  // on a staircase that counts as the other floor already).
  slabFraction(from, to) {
    const slabs = this.mapLevels.filter((l) => l > Math.min(from, to) && l <= Math.max(from, to));
    if (slabs.length === 0) return 1;
    const nearest = slabs.reduce((a, l) => (Math.abs(l - from) < Math.abs(a - from) ? l : a), slabs[0]);
    return Math.abs(nearest - from) / Math.abs(to - from);
  }

  // The inner walls of `map` the straight path from p to q ([x, y, z], z above the floor)
  // crosses below their tops, except `skip`: their summed transmission loss (dB, each at its
  // angle of incidence) and the fraction of the way at which the first one stands.
  crossings(map, p, q, skip) {
    let lossDb = 0;
    let first = Infinity;
    const length = Math.hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]);
    for (const w of this.walls.get(map)) {
      if (!w.inner || w === skip) continue;
      const f = segmentCrossing(p, q, w.a, w.b);
      if (f === null || p[2] + f * (q[2] - p[2]) > w.top) continue;
      const wx = w.b[0] - w.a[0];
      const wy = w.b[1] - w.a[1];
      const across = Math.abs(((q[0] - p[0]) * wy - (q[1] - p[1]) * wx) / Math.hypot(wx, wy));
      lossDb += this.wallLossDb(w, length > 0 ? across / length : 1);
      first = Math.min(first, f);
    }
    return { lossDb, first };
  }

  // Transmission loss of wall `w` at an incidence of cosine `c`, cached in steps of 0.02.
  wallLossDb(w, c) {
    const step = Math.round(c * 50);
    const key = `${w.material}|${w.thickness}|${step}`;
    let v = this.lossCache.get(key);
    if (v === undefined) {
      v = transmissionLossDb(w.material, w.thickness, step / 50);
      this.lossCache.set(key, v);
    }
    return v;
  }

  // The paths by which the signal reaches an angle gateway's array, in the array's own frame:
  // the direct path first (relative amplitude 1), then the reflections and the scatter the
  // radio has on. A point above the array is seen as its mirror image below it (a planar array
  // cannot tell the two half-spaces apart), weakened by the array's front-to-back ratio; a tag
  // on another floor arrives by the direct path only. `rng` draws the scatter of this report.
  paths(gateway, s, link, rng) {
    const array = this.arrays.get(gateway.id);
    const z = array.z - Math.abs(link.down);
    const out = [{ ...this.direction(array, [s.x, s.y, z]), amplitude: 1 }];
    if (s.map !== gateway.map) return out;
    const mp = this.r.multipath;
    if (mp) for (const p of this.reflections(gateway, array, s, link, mp)) out.push(p);
    if (this.r.scatter && rng) for (const p of this.scatter(gateway, s, rng)) out.push(p);
    return out;
  }

  // First-order reflections as paths (see paths()).
  reflections(gateway, array, s, link, mp) {
    const out = [];
    const gl = this.levels.get(gateway.map);
    const map = this.mapsById.get(s.map);
    const tagZ = s.level + s.z - gl;  // the tag's height in the gateway's floor frame
    const n = this.r.pathLoss[gateway.kind].exponent;
    // `amplitude` is relative to the direct path without its wall losses: a wall reflection is
    // weakened by the walls on its own way, while the floor and ceiling bounces run above and
    // below the direct path and cross the walls it crosses.
    const direct = Math.pow(10, link.wallsDb / 20);
    const add = (x, y, zImage, length, amplitude) => {
      let zr = zImage;
      let a = amplitude * Math.pow(link.distance / length, n / 2);
      if (zr > array.z) {
        zr = 2 * array.z - zr;
        a *= Math.pow(10, -mp.backLobeDb / 20);
      }
      if (a > 1e-4) out.push({ ...this.direction(array, [x, y, zr]), amplitude: a });
    };
    if (mp.walls) {
      const g = [array.x, array.y];
      for (const w of this.walls.get(s.map)) {
        const img = mirrorAcross(s.x, s.y, w.a[0], w.a[1], w.b[0], w.b[1]);
        if (segmentCrossing(g, img, w.a, w.b) === null) continue;
        const horizontal = Math.hypot(img[0] - g[0], img[1] - g[1]);
        const length = Math.hypot(horizontal, link.down);
        if (length < 1e-6) continue;
        // The incidence angle from the wall's normal: the horizontal distance across the wall
        // over the path length.
        const wx = w.b[0] - w.a[0];
        const wy = w.b[1] - w.a[1];
        const across = Math.abs(((img[0] - g[0]) * wy - (img[1] - g[1]) * wx) / Math.hypot(wx, wy));
        // Where the path meets the wall, and its height there: above the wall's top it passes.
        const f = segmentCrossing(g, img, w.a, w.b);
        const hit = [g[0] + f * (img[0] - g[0]), g[1] + f * (img[1] - g[1]), array.z + f * (tagZ - array.z)];
        if (hit[2] > w.top) continue;
        let gamma = mp.reflectionLossDb !== undefined ? Math.pow(10, -mp.reflectionLossDb / 20)
          : reflectionAmplitude(w.material, across / length);
        if (this.r.wallLoss) {
          const blocked = this.crossings(s.map, [array.x, array.y, array.z], hit, w).lossDb
            + this.crossings(s.map, hit, [s.x, s.y, tagZ], w).lossDb;
          gamma *= direct * Math.pow(10, -blocked / 20);
        }
        add(img[0], img[1], tagZ, length, gamma);
      }
    }
    const horizontal = Math.hypot(s.x - array.x, s.y - array.y);
    const materials = map.materials || {};
    const surface = (height, material) => {
      // Mirror the tag in the horizontal plane at `height` (gateway floor frame).
      const zImage = 2 * height - tagZ;
      const length = Math.hypot(horizontal, array.z - zImage);
      add(s.x, s.y, zImage, length, reflectionAmplitude(material, Math.abs(array.z - zImage) / length));
    };
    const floorZ = s.level - gl;
    if (mp.floor) surface(floorZ, materials.floor || 'concrete');
    if (mp.ceiling && floorZ + map.ceiling > tagZ) surface(floorZ + map.ceiling, materials.ceiling || 'ceilingBoard');
    return out;
  }

  // Diffuse scatter of one report: `paths` paths from directions uniform over the array's
  // front half-space with Rayleigh amplitudes, their mean total power 10^(-K/10) of the
  // direct path's, K in dB varying smoothly over the floor around kFactorDb by kSpreadDb.
  scatter(gateway, s, rng) {
    const sc = this.r.scatter;
    const k = sc.kFactorDb + sc.kSpreadDb * this.field(gateway.id, s.map, s.x, s.y, 'kfactor');
    const each = Math.pow(10, -k / 10) / sc.paths;
    const out = [];
    for (let i = 0; i < sc.paths; i++) {
      const power = -each * Math.log(1 - rng.next());  // exponential: a Rayleigh amplitude
      const phi = Math.acos(rng.next()) * 180 / Math.PI;
      out.push({ theta: rng.uniform(0, 360), phi, amplitude: Math.sqrt(power) });
    }
    return out;
  }

  // Carrier offset (kHz) of one report of a tag whose own carrier is `tagCarrier` (carrier())
  // at `t` seconds, received with signal-to-noise ratio `snrDb`. Where the gateway removes the
  // offset, what remains is its estimation error over the packet's preamble and access address
  // (40 samples a microsecond apart; the Cramer-Rao bound of a single tone's frequency) and a
  // residual of the given spread (drift up to the tone, the gateway's own reference); else the
  // tag's whole offset.
  reportOffsetKHz(tagCarrier, t, snrDb, rng) {
    const c = this.r.carrier;
    if (!c.gatewayRemoves) return tagCarrier.offsetKHz + tagCarrier.driftKHzPerS * t;
    const n = 40;
    const snr = Math.pow(10, Math.min(snrDb, 60) / 10);
    const estimationHz = Math.sqrt(6 / ((2 * Math.PI) ** 2 * snr * 1e-12 * n * (n * n - 1)));
    const sd = Math.hypot(c.residualKHz, estimationHz / 1000);
    return sd > 0 ? rng.gauss(sd) : 0;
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
