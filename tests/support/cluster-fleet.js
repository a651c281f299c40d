'use strict';
// A small mixed fleet for the cluster tests: circular-array gateways and strength-only
// gateways on one floor (so the pipeline runs an angle engine, a strength engine and the
// combiner), two zones, and groups of tags that move together. Reports come from the
// simulator's scenario in arrival order, every one as the raw report its gateway sends. Also
// the workers and bridge such a run starts, and its comparison of positions.

const assert = require('node:assert/strict');
const path = require('node:path');

const { checkSite } = require('../../tools/sim/lib/site');
const { buildRecords, materialise } = require('../../tools/sim/lib/scenario');
const { sampleAmplitude, NOMINAL_STEP_DEG } = require('../../tools/sim/lib/radio');
const { partitionOf } = require('../../cluster/names');
const { gatewayObject } = require('../../server/pipeline');
const { startNodeProcess, health, waitUntil } = require('./nats-cluster');

const ROOT = path.resolve(__dirname, '..', '..');

const WIDTH = 24;
const DEPTH = 16;

// Gateway identifiers that a topic level cannot carry as they are ("/" and "." must be
// percent-encoded on the way through NATS's MQTT listener).
const ANGLE_GATEWAYS = ['c1', 'c2', 'c3', 'c/4'];
const STRENGTH_GATEWAYS = ['r1', 'r.2', 'r3'];

// A checked site. Options: tags (plain tags), groups (groups of `members` tags following a
// leader), duration (s), reportRate (Hz), partitions (the groups are chosen so that their
// members' own identifiers fall on different partitions of this many), references (the site's
// reference beacons).
function mixedFleetSite({ tags = 24, groups = 4, members = 3, duration = 12, reportRate = 2, partitions = 64, seed = 3, references = [] } = {}) {
  const gateways = [
    ...ANGLE_GATEWAYS.map((id, i) => ({
      id, map: 'floor', type: 'AOA', modelName: 'AOA-C8', azimuth: 40 * i,
      position: [(i % 2 + 0.5) * WIDTH / 2, (Math.floor(i / 2) + 0.5) * DEPTH / 2, 3],
    })),
    ...STRENGTH_GATEWAYS.map((id, i) => ({
      id, map: 'floor', type: 'RSSI', modelName: 'RSSI-GW', position: [(i + 0.5) * WIDTH / 3, DEPTH / 2, 3],
    })),
  ];
  const fleet = [];
  const point = (k, j) => [2 + ((k * 7 + j * 5) % (WIDTH - 4)), 2 + ((k * 5 + j * 3) % (DEPTH - 4))];
  for (let k = 0; k < tags; k++) {
    const id = `tag-${String(k).padStart(3, '0')}`;
    fleet.push(k % 4 === 0
      ? { id, trajectory: { map: 'floor', at: point(k, 0) } }
      : { id, trajectory: { map: 'floor', loop: true, speed: 0.6 + 0.1 * (k % 5), waypoints: [point(k, 0), point(k, 1), point(k, 2)] } });
  }
  const groupList = [];
  for (let g = 0; groupList.length < groups; g++) {
    const ids = Array.from({ length: members }, (_, m) => `cart-${g}-${m}`);
    // Only groups whose members would be split by a hash of their own identifiers.
    if (new Set(ids.map((id) => partitionOf(id, partitions))).size < members) continue;
    const lead = { id: ids[0], trajectory: { map: 'floor', loop: true, speed: 0.7, waypoints: [point(g + 40, 0), point(g + 40, 1), point(g + 40, 2)] } };
    fleet.push(lead);
    for (let m = 1; m < members; m++) fleet.push({ id: ids[m], follow: { tag: ids[0], offset: [0.5 * m, 0] } });
    groupList.push({ id: `cart-${g}`, members: ids, relative: ids.map((_, m) => [0.5 * m, 0, 0]) });
  }
  return checkSite({
    name: 'mixed fleet', seed, duration, reportRate, tagHeight: 1.2,
    engine: { smoothLevel: 2 },
    maps: [{ id: 'floor', outline: [[0, 0], [WIDTH, 0], [WIDTH, DEPTH], [0, DEPTH]] }],
    gateways,
    zones: [
      { id: 'west', map: 'floor', points: [[0, 0], [WIDTH / 2, 0], [WIDTH / 2, DEPTH], [0, DEPTH]] },
      { id: 'east', map: 'floor', points: [[WIDTH / 2, 0], [WIDTH, 0], [WIDTH, DEPTH], [WIDTH / 2, DEPTH]] },
    ],
    groups: groupList,
    referenceBeacons: references,
    tags: fleet,
  });
}

// The gateway reports of a live run of `site` in arrival order, { t, gateway, tag, motion, iq }:
// angle gateways' IQ reports as the simulator makes them, and strength-only gateways' levels as
// the raw report such a gateway sends: one tone on the nominal frequency whose amplitude reads
// the level (the generator's array gain, measured once on a clean report, taken off). With
// `scans`, the reference-beacon scans { t, tag, ref, rssi } too, in their place.
function* mixedFleetReports(site, addon, { scans = false } = {}) {
  const kinds = new Map(site.gateways.map((g) => [g.id, g.kind]));
  const tone = (dbm, noise, seed) => addon.simulation.makeReport('circular', {
    amplitude: sampleAmplitude(dbm), noise, phaseStepDeg: NOMINAL_STEP_DEG, seed, paths: [{ theta: 0, phi: 0, amplitude: 1 }],
  });
  const rssiGateway = site.gateways.find((g) => g.kind === 'rssi');
  const meter = new addon.Algorithm([gatewayObject(rssiGateway)], site.tagHeight);
  const gain = meter.calcRssi(tone(-60, 0, 1)) + 60;
  const noise = sampleAmplitude(site.radio.noiseFloorDbm);
  let seed = 1;
  for (const rec of buildRecords(site, addon)) {
    if (scans && rec.ref !== undefined) yield { t: rec.t, tag: rec.tag, ref: rec.ref, rssi: rec.rssi };
    if (rec.gateway === undefined) continue;
    if (kinds.get(rec.gateway) === 'rssi') rec.iq = tone(rec.rssi - gain, noise, seed++);
    else materialise(rec, addon, kinds.get(rec.gateway));
    yield { t: rec.t, gateway: rec.gateway, tag: rec.tag, motion: rec.motion, iq: rec.iq };
  }
}

// Starts the workers `ids` and one bridge reading NATS's MQTT subjects, each pushed to `procs`
// as it starts (for the caller to stop), and waits until the workers own every partition, each
// its share (which stays put while no worker comes or goes).
// Returns { workers, bridge, until }: `until` is waitUntil reporting every process's health and
// log on a timeout. workerArgs and bridgeArgs: more options of each. cluster: the NatsCluster,
// whose credentials of each role the processes get.
async function startWorkersAndBridge(procs, { cluster, siteFile, partitions, leaseMs, clockMode, ids = ['w1', 'w2'], workerArgs = [], bridgeArgs = [] }) {
  const common = ['--site', siteFile, '--servers', cluster.urls().join(','), '--partitions', String(partitions)];
  const workers = [];
  for (const id of ids) {
    workers.push(await startNodeProcess(path.join(ROOT, 'cluster/worker.js'),
      [...common, '--id', id, '--lease-ms', String(leaseMs), '--checkpoint-ms', '500', '--engine-clock', clockMode, ...workerArgs],
      { env: cluster.env('worker') }));
    procs.push(workers[workers.length - 1]);
  }
  const bridge = await startNodeProcess(path.join(ROOT, 'cluster/bridge.js'), [...common, '--mqtt', ...bridgeArgs], { env: cluster.env('bridge') });
  procs.push(bridge);
  const until = (what, cond, ms) => waitUntil(what, cond, ms, async () =>
    `${JSON.stringify(await Promise.all(procs.map(health)))}\n${procs.map((p) => p.stderr().slice(-1500)).join('\n---\n')}`);
  const shared = async () => {
    const owned = (await Promise.all(workers.map(health))).map((h) => (h ? h.partitions.length : 0));
    return owned.reduce((a, b) => a + b, 0) === partitions && owned.every((k) => Math.abs(k - partitions / ids.length) < 1);
  };
  await until('the workers to own every partition, each its share', shared, 30000);
  return { workers, bridge, until };
}

// Asserts that the positions read from the stream ([{ id, body }]) are exactly the `expected`
// ones (a Map id → position): none twice, none missing or extra, each bit for bit.
function assertSamePositions(positions, expected) {
  const ids = positions.map((p) => p.id);
  assert.equal(new Set(ids).size, ids.length, 'a position is duplicated');
  const stored = new Set(ids);
  const missing = [...expected.keys()].filter((id) => !stored.has(id));
  assert.equal(missing.length, 0, `${missing.length} missing, for example ${missing.slice(0, 3)}`);
  assert.equal(positions.length, expected.size);
  for (const p of positions) assert.deepEqual(p.body, expected.get(p.id), p.id);
}

module.exports = { mixedFleetSite, mixedFleetReports, startWorkersAndBridge, assertSamePositions };
