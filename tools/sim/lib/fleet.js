'use strict';
// A large simulated fleet for load and failover runs: one floor with circular-array gateways on
// a grid and many tags, a quarter of them standing, the others walking loops between random
// points. Records come from the simulator's scenario, reports materialised, in arrival order.

const { Rng } = require('./rng');
const { checkSite } = require('./site');
const { buildRecords, materialise } = require('./scenario');

// A checked site. Options: tags (count), duration (s), reportRate (Hz), seed, width and depth
// of the floor (m), gatewaysX, gatewaysY (grid of gateways), smoothLevel.
function fleetSite({ tags = 300, duration = 30, reportRate = 2, seed = 5, width = 30, depth = 20,
                     gatewaysX = 3, gatewaysY = 2, smoothLevel = 2 } = {}) {
  const rng = new Rng(seed, 'fleet');
  const gateways = [];
  for (let i = 0; i < gatewaysX; i++) {
    for (let j = 0; j < gatewaysY; j++) {
      gateways.push({
        id: `g${i}${j}`, map: 'floor', type: 'AOA', modelName: 'AOA-C8',
        position: [(i + 0.5) * width / gatewaysX, (j + 0.5) * depth / gatewaysY, 3],
        azimuth: Math.round(rng.uniform(0, 360)),
      });
    }
  }
  const point = () => [round(rng.uniform(1, width - 1)), round(rng.uniform(1, depth - 1))];
  const fleet = [];
  for (let k = 0; k < tags; k++) {
    const id = `tag-${String(k).padStart(4, '0')}`;
    const trajectory = k % 4 === 0
      ? { map: 'floor', at: point() }
      : { map: 'floor', loop: true, speed: round(rng.uniform(0.5, 1.3)), waypoints: [point(), point(), point()] };
    fleet.push({ id, trajectory });
  }
  return checkSite({
    name: 'fleet', seed, duration, reportRate, tagHeight: 1.2,
    engine: { smoothLevel },
    maps: [{ id: 'floor', outline: [[0, 0], [width, 0], [width, depth], [0, depth]] }],
    gateways,
    zones: [{ id: 'west', map: 'floor', points: [[0, 0], [width / 2, 0], [width / 2, depth], [0, depth]] }],
    tags: fleet,
  });
}

// The gateway reports of a live run of `site`, in arrival order:
// { t (ms since the epoch), gateway, tag, motion, iq (ArrayBuffer) }.
function* fleetReports(site, addon) {
  const kinds = new Map(site.gateways.map((g) => [g.id, g.kind]));
  for (const rec of buildRecords(site, addon)) {
    if (rec.gateway === undefined || !rec.iqSpec) continue;
    materialise(rec, addon, kinds.get(rec.gateway));
    yield { t: rec.t, gateway: rec.gateway, tag: rec.tag, motion: rec.motion, iq: rec.iq };
  }
}

// Where each tag of a run of `site` truly is: Map tag → [{ t, x, y }] in time order.
function fleetTruth(site, addon) {
  const truth = new Map();
  for (const rec of buildRecords(site, addon)) {
    if (!rec.truth) continue;
    if (!truth.has(rec.tag)) truth.set(rec.tag, []);
    truth.get(rec.tag).push({ t: rec.t, x: rec.truth.x, y: rec.truth.y });
  }
  return truth;
}

function round(v) { return Math.round(v * 100) / 100; }

module.exports = { fleetSite, fleetReports, fleetTruth };
