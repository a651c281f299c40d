'use strict';
// Seeded pseudo-random numbers for the simulator: one generator per purpose, each derived from
// the site seed and a name, so adding a tag or a gateway does not shift the noise of the others.

// 32-bit string hash (FNV-1a), used to derive stream seeds from names.
function hash32(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

// sfc32: a small, fast generator with a 128-bit state; good enough for noise and jitter.
class Rng {
  // seed: any integer; name: an optional stream name mixed into the seed.
  constructor(seed, name = '') {
    let a = (Number(seed) >>> 0) ^ 0x9e3779b9;
    let b = hash32(String(name)) ^ 0x243f6a88;
    let c = (Math.imul(Number(seed) >>> 0, 0x85ebca6b) ^ hash32(`#${name}`)) >>> 0;
    let d = 1;
    this.s = [a >>> 0, b >>> 0, c >>> 0, d];
    for (let i = 0; i < 16; i++) this.uint32();
    this.spare = null;
  }

  // Uniform integer in [0, 2^32).
  uint32() {
    let [a, b, c, d] = this.s;
    const t = (((a + b) >>> 0) + d) >>> 0;
    d = (d + 1) >>> 0;
    a = b ^ (b >>> 9);
    b = (c + (c << 3)) >>> 0;
    c = ((c << 21) | (c >>> 11)) >>> 0;
    c = (c + t) >>> 0;
    this.s = [a >>> 0, b, c, d];
    return t;
  }

  // Uniform in [0, 1).
  next() { return this.uint32() / 4294967296; }

  // Uniform in [lo, hi).
  uniform(lo, hi) { return lo + (hi - lo) * this.next(); }

  // Standard normal deviate (Marsaglia's polar method), times sd.
  gauss(sd = 1) {
    if (this.spare !== null) {
      const v = this.spare;
      this.spare = null;
      return v * sd;
    }
    let u, v, s;
    do {
      u = 2 * this.next() - 1;
      v = 2 * this.next() - 1;
      s = u * u + v * v;
    } while (s >= 1 || s === 0);
    const f = Math.sqrt(-2 * Math.log(s) / s);
    this.spare = v * f;
    return u * f * sd;
  }

  // A child generator for a named sub-stream.
  fork(name) { return new Rng(this.uint32(), name); }
}

module.exports = { Rng, hash32 };
