'use strict';
// The simulator end to end: scenarios through the tools variant of the add-on.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { checkSite } = require('../../tools/sim/lib/site');
const { loadSimAddon } = require('../../tools/sim/lib/native');
const { runLive, runReplay, runPlan } = require('../../tools/sim/lib/run');
const { buildRecords } = require('../../tools/sim/lib/scenario');
const { smallSite, noiselessSite, mixedSite } = require('./sim-fixtures');

const addon = loadSimAddon();
const cli = path.join(__dirname, '..', '..', 'tools', 'sim', 'cli.js');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'sim-run-'));

// The summary without what depends on the machine (times) or on how the run was started.
function comparable(summary) {
  const { timing, mode, stream, duration, engineLog, ...rest } = summary;
  void timing; void mode; void stream; void duration; void engineLog;
  return rest;
}

// Runs that also collect every position they return (in `positions`).
function collecting(opts) {
  const out = [];
  const onOutput = (o) => out.push({ t: o.t, source: o.source, tag: o.tag, x: o.x, y: o.y, map: o.map, zone: o.zone });
  return { out, opts: { ...opts, onOutput } };
}
function live(site, opts = {}) {
  const c = collecting(opts);
  return { ...runLive(addon, site, c.opts), positions: c.out };
}
function replay(file, opts = {}) {
  const c = collecting(opts);
  return { ...runReplay(addon, file, c.opts), positions: c.out };
}
const positions = (result) => result.positions;

test('the package root keeps its three classes; the tools variant adds only the simulation hooks', () => {
  assert.deepStrictEqual(Object.keys(require('../..')).sort(), ['Algorithm', 'AoaRssiCombiner', 'CalcFuncs']);
  assert.deepStrictEqual(Object.keys(addon).sort(), ['Algorithm', 'AoaRssiCombiner', 'CalcFuncs', 'simulation']);
  assert.deepStrictEqual(Object.keys(addon.simulation).sort(), ['arrayDirection', 'captureOutput', 'makeReport', 'setTime']);
});

test('array directions: the frame of the gateway\'s own array', () => {
  const near = (d, theta, phi) => assert.ok(Math.abs(d.theta - theta) < 1e-3 && Math.abs(d.phi - phi) < 1e-3, JSON.stringify(d));
  const g = { x: 1, y: 1, z: 3, elevation: 0, azimuth: 0, rotation: 0 };
  near(addon.simulation.arrayDirection(g, [3, 1, 1]), 0, 45);
  near(addon.simulation.arrayDirection(g, [1, 3, 1]), 90, 45);
  // A gateway turned by 30 degrees about its axis sees the same point 30 degrees earlier.
  near(addon.simulation.arrayDirection({ ...g, rotation: 30 }, [3, 1, 1]), 330, 45);
  near(addon.simulation.arrayDirection({ ...g, azimuth: 90 }, [1, 3, 1]), 0, 45);
  assert.throws(() => addon.simulation.arrayDirection(g, [1, 2]), /\[x, y, z\]/);
});

test('a clean single path reads within the estimators\' rounding, steep ones too', () => {
  const { sampleAmplitude } = require('../../tools/sim/lib/radio');
  const { angleBetween } = require('../../tools/sim/lib/geometry');
  const { RADIO_PROFILES } = require('../../tools/sim/lib/site');
  const algo = new addon.Algorithm([{ mac: 'g', mapId: 'm', x: 0, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0, type: 'AOA', modelName: 'AOA-C8' }], 1.2, {});
  // What the clean radio makes of one path: no noise, no offset; the array's own steep-angle
  // response as the realistic radio has it. Elevations where the circular estimator neither
  // halves (up to 7 degrees), rounds 51-58.6 up to 58, nor caps (from 73).
  for (const phi of [10, 30, 45, 60, 65, 70]) {
    for (const theta of [0, 95, 200, 333]) {
      const iq = addon.simulation.makeReport('circular', { amplitude: sampleAmplitude(-60), noise: sampleAmplitude(-200), phaseStepDeg: -22.5,
        seed: 1, paths: [{ theta, phi, amplitude: 1 }], steepCompression: RADIO_PROFILES.clean.steepCompression });
      const m = algo.calcAoaCircle(iq);
      assert.ok(angleBetween(m, { theta, phi }) <= 1.2, `${theta}/${phi}: read ${m.theta}/${m.phi}`);
    }
  }
});

test('captured engine output is returned and not printed', () => {
  const algo = new addon.Algorithm([], 1.2);
  addon.simulation.captureOutput(true);
  algo.addZone('z', 'm', [[0, 0, 0], [1, 0, 0], [1, 1, 0]]);
  algo.addZone('z', 'm', [[0, 0, 0], [1, 0, 0], [1, 1, 0]]);
  assert.strictEqual(addon.simulation.captureOutput(false), 'alreay have this zone\n');
  assert.strictEqual(addon.simulation.captureOutput(false), '');
});

test('a noiseless scenario positions within a small bound', () => {
  const raw = noiselessSite({
    duration: 8,
    tags: [
      { id: 'still', trajectory: { map: 'f1', at: [5.2, 4.6] } },
      { id: 'walk', trajectory: { map: 'f1', speed: 0.5, start: 3, waypoints: [[4.5, 4.2], [7.5, 4.2]] } },
    ],
  });
  const r = live(checkSite(raw));
  const s = r.summary.tags;
  for (const id of ['still', 'walk']) {
    assert.ok(s[id] && s[id].engine, `no fixes for ${id}: ${JSON.stringify(r.summary.engines)}`);
    assert.ok(s[id].engine.firstFixS < 1.5, `${id}: first fix after ${s[id].engine.firstFixS} s`);
    assert.strictEqual(s[id].engine.wrongMap, 0);
  }
  // Standing still, once the filters have settled (two seconds in), within 0.25 m.
  const still = r.stats.errorsSince('still|engine', r.site.start + 2000);
  assert.ok(still.length > 50);
  assert.ok(Math.max(...still) < 0.25, `still: ${Math.max(...still)}`);
  // Walking at 0.5 m/s the smoothing lags a little behind.
  assert.ok(s.walk.engine.error.median < 0.5, JSON.stringify(s.walk.engine.error));
  // Noiseless reports are all estimated, their azimuths within the 1-degree grid. (The
  // estimator's own corrections of phi for real arrays make phi differ on an ideal one.)
  assert.deepStrictEqual(r.summary.kinds.circular.refusals, {});
  assert.ok(r.summary.kinds.circular.thetaError.p90 < 1, JSON.stringify(r.summary.kinds.circular.thetaError));
});

test('true angles: each angle report becomes its true direction, through turned and tilted arrays', () => {
  // The realistic radio decides which gateways hear a report; the directions are exact, so a
  // standing tag is placed where it stands (the accuracy benchmark's lag floor rests on it).
  const raw = smallSite({ duration: 5, tags: [{ id: 'still', trajectory: { map: 'f1', at: [5.2, 4.6] } }] });
  const r = runLive(addon, checkSite(raw), { trueAngles: true });
  assert.strictEqual(r.summary.kinds.circular.reports > 0 && r.summary.kinds.circular.estimates, 0);
  const errors = r.stats.errorsSince('still|engine', r.site.start + 2000);
  assert.ok(errors.length > 50 && errors.every((e) => e < 0.02), JSON.stringify(r.summary.tags.still));
});

const KINDS = [['circular', 'AOA-C8'], ['kite', 'RV-WREN-X'], ['planar', 'RV-TERN-X']];
for (const [kind, modelName] of KINDS) {
  test(`a noiseless ${kind}-array installation positions a standing tag`, () => {
    const raw = noiselessSite({ duration: 6, tags: [{ id: 'still', trajectory: { map: 'f1', at: [5.2, 4.6] } }] });
    for (const g of raw.gateways) g.modelName = modelName;
    const r = live(checkSite(raw));
    const k = r.summary.kinds[kind];
    assert.deepStrictEqual(k.refusals, {});
    assert.strictEqual(k.estimates, k.reports);
    assert.ok(k.thetaError.p90 < 1, JSON.stringify(k.thetaError));
    const errors = r.stats.errorsSince('still|engine', r.site.start + 2000);
    assert.ok(errors.length > 50 && errors.every((e) => e < 0.25), JSON.stringify(r.summary.tags.still));
  });
}

test('one engine object for planar and strength-only gateways: the planar pipeline by name', () => {
  // The strength-only gateway counts as the default kind, so calcAoa would answer zeros here.
  const raw = noiselessSite({ duration: 4, engine: { engines: 'single' }, tags: [{ id: 'still', trajectory: { map: 'f1', at: [5.2, 4.6] } }] });
  for (const g of raw.gateways) g.modelName = 'RV-TERN-X';
  raw.gateways.push({ id: 'r1', map: 'f1', position: [6, 9, 2.5], type: 'RSSI', modelName: 'RSSI-GW' });
  const r = live(checkSite(raw));
  assert.deepStrictEqual(Object.keys(r.summary.engines), ['engine']);
  assert.ok(r.summary.kinds.planar.estimates > 0 && r.summary.kinds.planar.thetaError.p90 < 1, JSON.stringify(r.summary.kinds.planar));
});

test('the same seed gives the same report; another seed another one', () => {
  const site = checkSite(smallSite({ duration: 4 }));
  const a = live(site);
  const b = live(site);
  assert.deepStrictEqual(comparable(a.summary), comparable(b.summary));
  assert.deepStrictEqual(positions(a), positions(b));
  const c = live(checkSite(smallSite({ duration: 4, seed: 99 })));
  assert.notDeepStrictEqual(positions(a), positions(c));
});

test('a recorded stream replays to the same positions as the live run', () => {
  const dir = tmp();
  const file = path.join(dir, 'stream.jsonl');
  const site = checkSite(mixedSite({ duration: 4, radio: { multipath: true } }));
  const recorded = live(site, { record: file });
  const replayed = replay(file);
  assert.ok(recorded.positions.length > 100);
  assert.deepStrictEqual(positions(replayed), positions(recorded));
  assert.deepStrictEqual(comparable(replayed.summary), comparable(recorded.summary));
  // Every kind of record was in it.
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.strictEqual(lines[0].stream, 'dfe-sim');
  for (const has of [(l) => l.iq, (l) => l.rssi !== undefined && l.gateway, (l) => l.ref, (l) => l.truth, (l) => l.motion]) {
    assert.ok(lines.some(has), has.toString());
  }
  // A recording without a header (as from real gateways) replays the same with the site given.
  const bare = path.join(dir, 'bare.jsonl');
  fs.writeFileSync(bare, `${lines.slice(1).map((l) => JSON.stringify(l)).join('\n')}\n`);
  assert.throws(() => replay(bare), /carries no site; give one with --site/);
  assert.deepStrictEqual(positions(replay(bare, { site })), positions(recorded));
});

test('a hand-written stream: measurements, an unknown gateway and a late record', () => {
  const dir = tmp();
  const file = path.join(dir, 'hand.jsonl');
  // A site for recordings needs no tags: those of the stream are reported all the same.
  const site = { ...smallSite(), tags: [] };
  const t0 = Date.parse('2025-01-01T08:00:00Z');
  const lines = [{ stream: 'dfe-sim', version: 1, site }];
  // A tag midway between g1 and g2, as both measure it (g2 is turned by 40 degrees), heard
  // ten times a second.
  for (let i = 0; i < 40; i++) {
    const t = t0 + i * 100;
    lines.push({ t, tag: 'tag1', truth: { map: 'f1', x: 6, y: 3, z: 1.2 } });
    lines.push({ t: t + 1, gateway: 'g1', tag: 'tag1', theta: 0, phi: 59, rssi: 400, weight: 1, hz: 10 });
    lines.push({ t: t + 2, gateway: 'g2', tag: 'tag1', theta: 140, phi: 59, rssi: 400, weight: 1, hz: 10 });
  }
  lines.push({ t: t0 + 4000, gateway: 'nobody', tag: 'tag1', theta: 0, phi: 10, rssi: 400, weight: 1 });
  lines.push({ t: t0 + 100, gateway: 'g1', tag: 'tag1', theta: 0, phi: 59, rssi: 400, weight: 1 });
  fs.writeFileSync(file, `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`);
  const r = replay(file);
  assert.deepStrictEqual(r.summary.records.skipped, { 'unknown gateway nobody': 1 });
  assert.strictEqual(r.summary.records.outOfOrder, 1);
  assert.strictEqual(r.summary.records.truths, 40);
  const fix = r.summary.tags.tag1.engine;
  assert.ok(fix.fixes > 50, JSON.stringify(fix));
  assert.ok(fix.error.median < 0.3, JSON.stringify(fix));
  // A bad line stops the replay with its line number.
  fs.appendFileSync(file, '{"t": 1, "gateway": "g1", "tag": "tag1", "theta": "north"}\n');
  assert.throws(() => replay(file), new RegExp(`hand.jsonl:${lines.length + 1}: theta: expected a number`));
});

test('strength-only gateways feed a second engine object and the combiner', () => {
  const r = live(checkSite(mixedSite({ duration: 5 })));
  assert.deepStrictEqual(Object.keys(r.summary.engines).sort(), ['aoa', 'rssi']);
  const t = r.summary.tags.tag1;
  for (const source of ['aoa', 'rssi', 'combined']) assert.ok(t[source] && t[source].fixes > 0, `${source}: ${JSON.stringify(t)}`);
  assert.ok(r.summary.kinds.rssi.reports > 0);
  assert.ok(r.summary.tags.pair.group.fixes > 0);
  // The group position is the mean of its members' positions: near the pair's middle.
  assert.ok(r.summary.tags.pair.group.error.median < 1.5, JSON.stringify(r.summary.tags.pair.group));
  // The docked tag hears its reference beacon strongly enough for the engine to snap to it.
  assert.ok(Object.keys(r.summary.engineLog.kinds).some((k) => k.startsWith('---- moving to static beacon')), JSON.stringify(r.summary.engineLog));
});

test('a simulation needs a tag', () => {
  assert.throws(() => runLive(addon, checkSite({ ...smallSite(), tags: [] })), /site\.tags: a simulation needs at least one tag/);
});

test('the command line: files in the output folder, nothing on standard error off a terminal', () => {
  const dir = tmp();
  const siteFile = path.join(dir, 'site.json');
  fs.writeFileSync(siteFile, JSON.stringify(smallSite({ duration: 3 })));
  const out = path.join(dir, 'out');
  const r = spawnSync(process.execPath, [cli, '--site', siteFile, '--out', out, '--record', path.join(dir, 's.jsonl')], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stderr, '');
  assert.match(r.stdout, /Position error per tag/);
  assert.match(r.stdout, /Picture: +.*map-f1\.svg/);
  const report = JSON.parse(fs.readFileSync(path.join(out, 'report.json'), 'utf8'));
  assert.ok(report.tags.tag1.engine.fixes > 0);
  const lines = fs.readFileSync(path.join(out, 'positions.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.strictEqual(lines.filter((l) => l.source === 'engine').length, report.tags.tag1.engine.fixes);
  assert.ok(lines.every((l) => l.truth && typeof l.error === 'number'));
  const svg = fs.readFileSync(path.join(out, 'map-f1.svg'), 'utf8');
  assert.match(svg, /^<\?xml[^]*<svg[^]*<\/svg>\s*$/);
  assert.match(svg, /class="passage"/);
  assert.match(svg, /<polyline/);
  // The recording replays from the command line.
  const out2 = path.join(dir, 'out2');
  const r2 = spawnSync(process.execPath, [cli, 'replay', path.join(dir, 's.jsonl'), '--out', out2], { encoding: 'utf8' });
  assert.strictEqual(r2.status, 0, r2.stderr);
  const again = JSON.parse(fs.readFileSync(path.join(out2, 'report.json'), 'utf8'));
  assert.deepStrictEqual(comparable(again), comparable(report));
});

test('a proposal is checked through the simulation: predicted and simulated figures of both layouts', () => {
  const out = tmp();
  const r = spawnSync(process.execPath, [cli, 'plan', '--site', path.join(__dirname, '../../examples/quickstart/site.json'), '--propose', '4', '--out', out], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /Through the simulation: standing tags every 1 m \(80 points, 2 s each/);
  assert.match(r.stdout, /\nsite +\d+\.\d\d m +\d+\.\d\d m +\d+\.\d\d m +\d+\.\d\d m +\d+ %\nproposed +\d/);
  const report = JSON.parse(fs.readFileSync(path.join(out, 'proposal.json'), 'utf8'));
  for (const which of ['before', 'after']) {
    const row = report.check.rows[which];
    for (const k of ['predictedP90', 'simulatedP90', 'predictedMedian', 'simulatedMedian', 'covered']) assert.ok(Number.isFinite(row[k]), `${which}.${k}`);
  }
});

test('planning: expected error over a grid of test points', () => {
  const site = checkSite(noiselessSite());
  const r = runPlan(addon, site, { step: 2, seconds: 3 });
  const m = r.summary.maps.f1;
  assert.strictEqual(m.points, 30);
  assert.ok(m.covered > 0.8, JSON.stringify(m));
  assert.ok(m.medianError < 0.5, JSON.stringify(m));
  // Inside the square of gateways the error is small.
  const inner = r.summary.cells.filter((c) => c.x > 3 && c.x < 9 && c.y > 3 && c.y < 7);
  assert.ok(inner.length >= 2 && inner.every((c) => c.error !== null && c.error < 0.5), JSON.stringify(inner));
});

test('the records of a live run: seeded, in time order, one per gateway in range', () => {
  const site = checkSite(smallSite());
  const a = [...buildRecords(site, addon)];
  const b = [...buildRecords(site, addon)];
  assert.deepStrictEqual(a, b);
  for (let i = 1; i < a.length; i++) assert.ok(a[i].t >= a[i - 1].t);
  const other = [...buildRecords(checkSite(smallSite({ seed: 12 })), addon)];
  assert.notDeepStrictEqual(a.map((r) => r.t), other.map((r) => r.t));
  const truths = a.filter((r) => r.truth);
  assert.ok(Math.abs(truths.length - 60) <= 3, `${truths.length} transmissions in 6 s at 10 Hz`);
  const reports = a.filter((r) => r.gateway);
  assert.ok(reports.length > 3 * truths.length);
  for (const r of reports) {
    assert.ok(r.iqSpec.paths[0].phi > 0 && r.iqSpec.paths[0].phi < 90);
    assert.strictEqual(r.dir[0], Math.round(r.iqSpec.paths[0].theta * 1e4) / 1e4);
  }
});
