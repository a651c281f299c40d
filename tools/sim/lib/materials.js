'use strict';
// Reflection and transmission by building materials: the electrical properties of common
// materials as a function of frequency, the Fresnel reflection of a plane wave off a material
// half-space and the transmission through a wall of it (a slab).
//
// The properties follow the model of ITU-R P.2040-1 (Table 3): real relative permittivity
// a * f^b and conductivity c * f^d (S/m), f in GHz. The reflection and the transmission average
// the two polarisations' power coefficients, since a tag's orientation is unknown.

// [a, b, c, d] per material.
const PROPERTIES = {
  concrete: [5.31, 0, 0.0326, 0.8095],
  brick: [3.75, 0, 0.038, 0],
  plasterboard: [2.94, 0, 0.0116, 0.7076],
  wood: [1.99, 0, 0.0047, 1.0718],
  glass: [6.27, 0, 0.0043, 1.1925],
  ceilingBoard: [1.5, 0, 0.0005, 1.1634],
  chipboard: [2.58, 0, 0.0217, 0.78],
  floorboard: [3.66, 0, 0.0044, 1.3515],
  metal: [1, 0, 1e7, 0],
};

const BLE_GHZ = 2.44;

// Thickness (metres) of a wall of each material when the site gives none: an assumption, typical
// of inner walls (a plasterboard wall is two 12.5 mm boards, the air between them ignored; a
// metal wall a 2 mm sheet).
const THICKNESS = {
  concrete: 0.15, brick: 0.11, plasterboard: 0.025, wood: 0.04, glass: 0.01, ceilingBoard: 0.015,
  chipboard: 0.02, floorboard: 0.025, metal: 0.002,
};
// The most one wall takes off a direct path (dB): an assumption for what diffraction round the
// edges of a metal sheet, rack or door still carries; no material alone reaches it but metal.
const MAX_WALL_LOSS_DB = 40;

// Complex numbers as [re, im].
const mul = (a, b) => [a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]];
const div = (a, b) => {
  const d = b[0] * b[0] + b[1] * b[1];
  return [(a[0] * b[0] + a[1] * b[1]) / d, (a[1] * b[0] - a[0] * b[1]) / d];
};
const sqrtC = ([re, im]) => {
  const m = Math.hypot(re, im);
  const r = Math.sqrt((m + re) / 2);
  const i = Math.sqrt(Math.max(0, (m - re) / 2));
  return [r, im < 0 ? -i : i];
};
const abs2 = (a) => a[0] * a[0] + a[1] * a[1];

// Complex relative permittivity of a material at `ghz`.
function permittivity(material, ghz = BLE_GHZ) {
  const [a, b, c, d] = PROPERTIES[material];
  const real = a * ghz ** b;
  const sigma = c * ghz ** d;
  // sigma / (2 pi f eps0) with f in GHz: 17.98 sigma / f.
  return [real, -17.98 * sigma / ghz];
}

// Amplitude reflection coefficient (0-1) of `material` for a wave arriving at `cosIncidence`
// (cosine of the angle from the surface normal).
function reflectionAmplitude(material, cosIncidence, ghz = BLE_GHZ) {
  const c = Math.max(0, Math.min(1, cosIncidence));
  const s2 = 1 - c * c;
  const eta = permittivity(material, ghz);
  const root = sqrtC([eta[0] - s2, eta[1]]);
  const te = div([c - root[0], -root[1]], [c + root[0], root[1]]);
  const ec = mul(eta, [c, 0]);
  const tm = div([ec[0] - root[0], ec[1] - root[1]], [ec[0] + root[0], ec[1] + root[1]]);
  return Math.sqrt((abs2(te) + abs2(tm)) / 2);
}

// Transmission loss (dB, at least 0) of a wall of `material`, `thickness` metres thick, for a
// wave arriving at `cosIncidence` (cosine of the angle from the wall's normal): the single-slab
// model of ITU-R P.2040-1 (section 2.2.2): with q = 2 pi d / lambda * sqrt(eta - sin^2) and R the
// interface's Fresnel coefficient, T = (1 - R^2) e^(-jq) / (1 - R^2 e^(-j2q)). Capped at
// MAX_WALL_LOSS_DB.
function transmissionLossDb(material, thickness = THICKNESS[material], cosIncidence = 1, ghz = BLE_GHZ) {
  const c = Math.max(1e-3, Math.min(1, cosIncidence));
  const s2 = 1 - c * c;
  const eta = permittivity(material, ghz);
  const root = sqrtC([eta[0] - s2, eta[1]]);
  const k = (2 * Math.PI * thickness * ghz) / 0.299792458;  // 2 pi d / lambda
  const q = [k * root[0], k * root[1]];
  // e^(-j n q) for n = 1, 2 (q has a negative imaginary part in a lossy material: it decays).
  const expj = (n) => {
    const mag = Math.exp(n * q[1]);
    return [mag * Math.cos(n * q[0]), -mag * Math.sin(n * q[0])];
  };
  const te = div([c - root[0], -root[1]], [c + root[0], root[1]]);
  const ec = mul(eta, [c, 0]);
  const tm = div([ec[0] - root[0], ec[1] - root[1]], [ec[0] + root[0], ec[1] + root[1]]);
  const power = (r) => {
    const r2 = mul(r, r);
    const num = mul([1 - r2[0], -r2[1]], expj(1));
    const e2 = mul(r2, expj(2));
    return abs2(div(num, [1 - e2[0], -e2[1]]));
  };
  const t = (power(te) + power(tm)) / 2;
  if (!(t > 0)) return MAX_WALL_LOSS_DB;
  return Math.max(0, Math.min(MAX_WALL_LOSS_DB, -10 * Math.log10(t)));
}

module.exports = { PROPERTIES, THICKNESS, MAX_WALL_LOSS_DB, permittivity, reflectionAmplitude, transmissionLossDb, BLE_GHZ };
