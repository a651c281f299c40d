'use strict';
// Where each tag is at any simulated time, and what its motion sensor reads.
//
// A trajectory is a list of waypoints walked at a constant speed, with optional pauses; a leg
// between waypoints on two maps is a staircase: the tag climbs from one floor level to the
// other while it covers the leg, and counts as being on the map it is nearer to. A tag that
// follows another keeps a fixed offset from it on the same map.

class Trajectory {
  // spec: a checked trajectory (site.js); levels: map id -> floor level in metres.
  constructor(spec, levels) {
    this.speed = spec.speed;
    this.start = spec.start;
    this.loop = spec.loop && spec.waypoints.length > 1;
    this.levels = levels;
    this.points = spec.waypoints;
    this.legs = [];
    const pts = this.loop ? [...spec.waypoints, spec.waypoints[0]] : spec.waypoints;
    let t = this.start + pts[0].pause;
    this.firstLeave = t;
    for (let i = 0; i + 1 < pts.length; i++) {
      const a = pts[i];
      const b = pts[i + 1];
      const dz = levels.get(b.map) - levels.get(a.map);
      const length = Math.hypot(b.x - a.x, b.y - a.y, dz);
      const duration = length / this.speed;
      this.legs.push({ a, b, t0: t, t1: t + duration });
      t += duration + (i + 1 < pts.length - 1 || this.loop ? b.pause : 0);
    }
    // A looping tour repeats from the first leg; its period ends with the pause back at the
    // first waypoint.
    this.period = this.loop ? t - this.firstLeave : 0;
    if (this.loop && this.period <= 0) this.loop = false;
  }

  // State at time t (seconds): map, x, y, floor-relative offset dz of the staircase (metres
  // above the current map's floor, 0 except on stairs), moving flag.
  at(t) {
    if (this.legs.length === 0 || t < this.firstLeave) return this.still(this.points[0]);
    let u = t;
    if (this.loop && t >= this.firstLeave + this.period) {
      u = this.firstLeave + ((t - this.firstLeave) % this.period);
    }
    for (const leg of this.legs) {
      if (u < leg.t0) return this.still(leg.a);
      if (u < leg.t1) {
        const f = (u - leg.t0) / (leg.t1 - leg.t0);
        const la = this.levels.get(leg.a.map);
        const lb = this.levels.get(leg.b.map);
        const z = la + f * (lb - la);
        const map = f < 0.5 ? leg.a.map : leg.b.map;
        return {
          map,
          x: leg.a.x + f * (leg.b.x - leg.a.x),
          y: leg.a.y + f * (leg.b.y - leg.a.y),
          climb: z - this.levels.get(map),
          moving: true,
        };
      }
    }
    const last = this.legs[this.legs.length - 1];
    return this.still(this.loop ? this.points[0] : last.b);
  }

  still(p) { return { map: p.map, x: p.x, y: p.y, climb: 0, moving: false }; }
}

// Positions of every tag of a site over time.
class Motion {
  constructor(site) {
    this.levels = new Map(site.maps.map((m) => [m.id, m.level]));
    this.tags = new Map(site.tags.map((t) => [t.id, t]));
    this.paths = new Map();
    for (const tag of site.tags) {
      if (tag.trajectory) this.paths.set(tag.id, new Trajectory(tag.trajectory, this.levels));
    }
  }

  // True state of tag `id` at time t: { map, x, y, z (height above the map's floor), level
  // (absolute floor level of that map), moving }.
  state(id, t) {
    const tag = this.tags.get(id);
    let s;
    if (tag.follow) {
      const lead = this.paths.get(tag.follow.tag).at(t);
      s = { ...lead, x: lead.x + tag.follow.offset[0], y: lead.y + tag.follow.offset[1] };
    } else {
      s = this.paths.get(id).at(t);
    }
    return { map: s.map, x: s.x, y: s.y, z: tag.height + s.climb, level: this.levels.get(s.map), moving: s.moving };
  }
}

// Accelerometer readings of one tag, as the raw sensor bytes (signed counts in two's
// complement, 0-255), `scale` counts per g.
class MotionSensor {
  constructor(model, rng) {
    this.m = model;
    this.rng = rng;
    this.phase = rng.uniform(0, 2 * Math.PI);
  }

  read(t, moving) {
    const m = this.m;
    let x = 0;
    let y = 0;
    let z = m.scale;
    if (moving) {
      const w = 2 * Math.PI * m.stepHz * t + this.phase;
      z += m.walk * Math.sin(w);
      x += 0.5 * m.walk * Math.sin(w / 2);
      y += 0.3 * m.walk * Math.cos(w / 2);
    }
    const q = (v) => (Math.max(-128, Math.min(127, Math.round(v + this.rng.gauss(m.noise)))) & 0xff);
    return [q(x), q(y), q(z)];
  }
}

module.exports = { Trajectory, Motion, MotionSensor };
