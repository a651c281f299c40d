'use strict';
// The simulator's site format, motion model and stream format (the add-on only where a site
// holds a parameter string, which the engine's own parser checks).

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { checkSite, readSiteRaw, defaultSiteRaw, SiteError } = require('../../tools/sim/lib/site');
const { Motion } = require('../../tools/sim/lib/motion');
const { encode, decode, StreamWriter, openStream, toArrayBuffer } = require('../../tools/sim/lib/stream');
const { zonePoints } = require('../../tools/sim/lib/host');
const { smallSite } = require('./sim-fixtures');

const cli = path.join(__dirname, '..', '..', 'tools', 'sim', 'cli.js');

// Each case breaks a valid site in one place; the message must name that field.
const BAD_SITES = [
  ['site not an object', () => [], 'site: expected an object'],
  ['maps missing', (s) => { delete s.maps; }, 'site.maps: is missing'],
  ['$schema not a string', (s) => { s.$schema = 5; }, 'site.$schema: expected a string, got 5'],
  ['outline point of three numbers', (s) => { s.maps[0].outline[2] = [1, 2, 3]; }, 'site.maps[0].outline[2]: expected [x, y]'],
  ['map id reserved', (s) => { s.maps[0].id = 'empty'; }, 'site.maps[0].id: "empty" is reserved'],
  ['gateway azimuth a string', (s) => { s.gateways[0].azimuth = '12'; }, 'site.gateways[0].azimuth: expected a number, got "12"'],
  ['gateway on an unknown map', (s) => { s.gateways[1].map = 'f9'; }, 'site.gateways[1].map: no map with id "f9"'],
  ['gateway type unknown', (s) => { s.gateways[2].type = 'ble'; }, 'site.gateways[2].type: must be one of'],
  ['gateway position of two numbers', (s) => { s.gateways[0].position = [1, 2]; }, 'site.gateways[0].position: expected [x, y, z]'],
  ['duplicate gateway id', (s) => { s.gateways[1].id = 'g1'; }, 'site.gateways[1].id: duplicate gateway id "g1"'],
  ['misspelt field', (s) => { s.gateways[0].azimut = 3; }, 'site.gateways[0].azimut: unknown field (did you mean "azimuth"?)'],
  ['zone of two points', (s) => { s.zones[0].points = [[0, 0], [1, 1]]; }, 'site.zones[0].points: needs at least 3 entries'],
  ['zone id reserved', (s) => { s.zones[0].id = 'others'; }, 'site.zones[0].id: "others" is reserved'],
  ['passage edge out of range', (s) => { s.zones[0].passages = [{ edge: 6 }]; }, 'site.zones[0].passages[0].edge: must be at most 5'],
  ['passages one edge apart', (s) => { s.zones[0].passages = [{ edge: 1 }, { edge: 3 }]; }, 'site.zones[0].passages: passages on edges 1 and 3 would make edge 2 a passage too'],
  ['reference beacon without position', (s) => { delete s.referenceBeacons[0].position; }, 'site.referenceBeacons[0].position: is missing'],
  ['duplicate zone id', (s) => { s.zones.push({ ...s.zones[0] }); }, 'site.zones[1].id: duplicate zone id "west"'],
  ['a near miss in lower case', (s) => { s.gateways[3].modelname = 'x'; }, 'site.gateways[3].modelname: unknown field (did you mean "modelName"?)'],
  ['gateway address without port', (s) => { s.gateways[0].address = '10.0.0.1'; }, 'site.gateways[0]: give "address" and "port" together'],
  ['two gateways sending from one place', (s) => { Object.assign(s.gateways[0], { address: '10.0.0.1', port: 9 }); Object.assign(s.gateways[1], { address: '10.0.0.1', port: 9 }); }, 'site.gateways[1].port: gateway "g1" already sends from 10.0.0.1:9'],
  ['server setting misspelt', (s) => { s.server = { mqtt: { url: 'mqtt://127.0.0.1', qoss: 1 } }; }, 'site.server.mqtt.qoss: unknown field (did you mean "qos"?)'],
  ['broker address not a URL', (s) => { s.server = { mqtt: { url: '127.0.0.1:1883' } }; }, 'site.server.mqtt.url: must match'],
  ['tag with trajectory and follow', (s) => { s.tags[0].follow = { tag: 'tag1' }; }, 'site.tags[0]: needs either "trajectory" or "follow"'],
  ['waypoint not numbers', (s) => { s.tags[0].trajectory.waypoints[1] = ['a', 1]; }, 'site.tags[0].trajectory.waypoints[1]: expected [x, y]'],
  ['waypoint on an unknown map', (s) => { s.tags[0].trajectory.waypoints[1] = { map: 'x', x: 1, y: 1 }; }, 'site.tags[0].trajectory.waypoints[1].map: no map with id "x"'],
  ['speed zero', (s) => { s.tags[0].trajectory.speed = 0; }, 'site.tags[0].trajectory.speed: must be above 0'],
  ['follow of an unknown tag', (s) => { s.tags.push({ id: 't2', follow: { tag: 'nobody' } }); }, 'site.tags[1].follow.tag: no tag with id "nobody"'],
  ['group member unknown', (s) => { s.groups = [{ id: 'grp', members: ['tag1', 'tagX'] }]; }, 'site.groups[0].members[1]: no tag with id "tagX"'],
  ['group offsets of another length', (s) => { s.groups = [{ id: 'grp', members: ['tag1'], relative: [[0, 0, 0], [1, 0, 0]] }]; }, 'site.groups[0].relative: needs one [x, y, z] per member (1), got 2'],
  ['path-loss exponent zero', (s) => { s.radio = { pathLoss: { rssi: { exponent: 0 } } }; }, 'site.radio.pathLoss.rssi.exponent: must be above 0'],
  ['engine split mode unknown', (s) => { s.engine = { engines: 'both' }; }, 'site.engine.engines: must be one of "split", "single"'],
  ['planar source count unknown', (s) => { s.engine = { planarSourceCount: 'first' }; }, 'site.engine.planarSourceCount: must be one of "accumulated", "firstPass"'],
  ['start not a date', (s) => { s.start = 'yesterday'; }, 'site.start: expected an ISO date and time'],
  ['filter and params together', (s) => { s.engine = { params: '5', filter: { window: 3 } }; }, 'site.engine: give "params" or "filter", not both'],
  ['tag filter and params together', (s) => { Object.assign(s.tags[0], { params: '5', filter: { alpha: 0.5 } }); }, 'site.tags[0]: give "params" or "filter", not both'],
  ['filter alpha above 1', (s) => { s.engine = { filter: { alpha: 2 } }; }, 'site.engine.filter.alpha: must be at most 1'],
  ['freshness zero', (s) => { s.engine = { filter: { window: 3 }, freshness: 0 }; }, 'site.engine.freshness: must be above 0'],
  ['wall of an unknown material', (s) => { s.maps[0].walls = [{ from: [0, 5], to: [6, 5], material: 'cheese' }]; }, 'site.maps[0].walls[0].material: must be one of'],
  ['radio profile unknown', (s) => { s.radio = { profile: 'kind' }; }, 'site.radio.profile: must be one of "realistic", "clean"'],
  ['latency reversed', (s) => { s.latencyMs = [10, 2]; }, 'site.latencyMs: expected [min, max] with 0 <= min <= max'],
];

test('site-format errors name the field', async (t) => {
  for (const [name, breakIt, message] of BAD_SITES) {
    await t.test(name, () => {
      let raw = smallSite();
      const replaced = breakIt(raw);
      if (replaced !== undefined) raw = replaced;
      assert.throws(() => checkSite(raw), (err) => {
        assert.ok(err instanceof SiteError, err.stack);
        assert.ok(err.message.split('\n').some((l) => l.startsWith(message)), `expected a line starting with\n  ${message}\ngot\n  ${err.message}`);
        return true;
      });
    });
  }
});

test('every problem of a file is listed, one per line', () => {
  const raw = smallSite();
  raw.gateways[0].azimuth = 'x';
  raw.tags[0].trajectory.speed = -1;
  assert.throws(() => checkSite(raw), (e) => {
    assert.deepStrictEqual(e.problems.map((p) => p.split(':')[0]), ['site.gateways[0].azimuth', 'site.tags[0].trajectory.speed']);
    assert.strictEqual(e.message, e.problems.join('\n'));
    return true;
  });
});

test('the built-in site and the small test site are valid', () => {
  const s = checkSite(defaultSiteRaw());
  const kinds = s.gateways.map((g) => g.kind).sort();
  assert.deepStrictEqual(kinds.filter((k) => k === 'circular').length, 34);
  assert.deepStrictEqual(kinds.filter((k) => k === 'planar').length, 1);
  assert.strictEqual(s.maps.length, 2);
  // Strength-only gateways on every floor; angle gateways mounted 3 to 4 m up.
  for (const m of s.maps) assert.ok(s.gateways.some((g) => g.kind === 'rssi' && g.map === m.id), m.id);
  for (const g of s.gateways.filter((x) => x.kind !== 'rssi')) assert.ok(g.position[2] >= 3 && g.position[2] <= 4, g.id);
  assert.ok(s.zones.some((z) => z.passages.length > 0));
  assert.doesNotThrow(() => checkSite(smallSite()));
});

test('the benchmark buildings are valid sites on the site defaults, each gateway on its own spot', () => {
  const dir = path.join(__dirname, '../../bench/sites');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json'));
  assert.ok(files.length >= 4, files.join(', '));
  for (const f of files) {
    const raw = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
    assert.strictEqual(raw.engine, undefined, f);
    const s = checkSite(raw);
    const spots = new Set(s.gateways.map((g) => `${g.map}|${g.position[0]}|${g.position[1]}`));
    assert.strictEqual(spots.size, s.gateways.length, f);
  }
});

test('engine settings of the site reach every engine object as a deployment sets them', () => {
  const { Pipeline } = require('../../server/pipeline');
  const calls = [];
  const options = []; // constructor options of every engine object
  class Algorithm {
    constructor(list, height, o) { this.n = calls.length; options.push(o); }
    setSmoothLevel(v) { calls.push(['setSmoothLevel', v]); }
    setSmoothParams(v) { calls.push(['setSmoothParams', v]); }
    setParams(...a) { calls.push(['setParams', ...a]); }
    setSignalFilterParams(v) { calls.push(['setSignalFilterParams', v]); }
    setMapSwitchParams(v) { calls.push(['setMapSwitchParams', v]); }
    setBeaconParams(...a) { calls.push(['setBeaconParams', ...a]); }
    addZone() {}
    addStaticBeacon(b) { calls.push(['addStaticBeacon', b.static_beacon_mac]); }
    addBeaconsGroup(g) { calls.push(['addBeaconsGroup', g.group_mac]); }
  }
  const site = checkSite(smallSite({
    engine: { smoothLevel: 1, smoothParams: 1, filter: { window: 3, alpha: 0.3 }, signalFilterMode: 1, planarSourceCount: 'firstPass' },
    groups: [{ id: 'pair', members: ['tag1'] }],
    tags: [
      { id: 'tag1', height: 1.1, filter: { motionThreshold: 4 }, trajectory: { map: 'f1', at: [2, 2] } },
      { id: 'aa:bb', params: '9', trajectory: { map: 'f1', at: [3, 3] } },
    ],
  }));
  assert.strictEqual(site.engine.params, '3 0.3 50 0 8');
  new Pipeline({ Algorithm }, site);
  for (const wanted of [
    ['setSmoothLevel', 1], ['setSmoothParams', 1], ['setParams', '3 0.3 50 0 8'], ['setSignalFilterParams', 1],
    ['setBeaconParams', 'tag1', 1.1, '3 0.3 50 0 4'], ['setBeaconParams', 'aa:bb', 1.2, '9'],
    ['addStaticBeacon', 'ref'], ['addBeaconsGroup', 'pair'],
  ]) assert.ok(calls.some((c) => JSON.stringify(c) === JSON.stringify(wanted)), JSON.stringify(wanted));
  // The positioning engine and the estimator engines alike are built counting planar sources
  // as the site says.
  assert.ok(options.length >= 2);
  assert.deepStrictEqual(new Set(options.map((o) => o.planarSourceCount)), new Set(['firstPass']));
  // A freshness limit goes to every engine object's constructor options, and the parameter
  // string, when there is one, to setParams alone.
  for (const [engine, setParams, freshness] of [
    [{ filter: { window: 3 }, freshness: 1.25 }, [['setParams', '3 0.1 50 0 8']], 1.25],
    [{ freshness: 2 }, [], 2],
    [{ filter: { window: 3 } }, [['setParams', '3 0.1 50 0 8']], 0.75],  // the site default
  ]) {
    calls.length = 0;
    options.length = 0;
    new Pipeline({ Algorithm }, checkSite(smallSite({ engine })));
    assert.deepStrictEqual(calls.filter((c) => c[0] === 'setParams'), setParams);
    assert.deepStrictEqual(new Set(options.map((o) => o.freshness)), new Set([freshness]));
  }
  // The floor vote is on by the site defaults, and off or with settings where a site says so.
  for (const [floorVote, wanted] of [[undefined, true], [false, undefined], [{ margin: 5 }, { margin: 5 }]]) {
    options.length = 0;
    new Pipeline({ Algorithm }, checkSite(smallSite({ engine: floorVote === undefined ? {} : { floorVote } })));
    const positioning = options.filter((o) => o.floorVote !== undefined || wanted === undefined);
    assert.ok(positioning.length >= 1, JSON.stringify(floorVote));
    for (const o of positioning) assert.deepStrictEqual(o.floorVote, wanted, JSON.stringify(floorVote));
  }
  // Left at the site defaults, only map changes at once are set, and every engine object gets
  // the site defaults' tracking options.
  calls.length = 0;
  options.length = 0;
  new Pipeline({ Algorithm }, checkSite(smallSite()));
  assert.deepStrictEqual([...new Set(calls.map((c) => c[0]))].sort(), ['addStaticBeacon', 'setMapSwitchParams', 'setSmoothLevel']);
  assert.ok(calls.every((c) => c[0] !== 'setMapSwitchParams' || c[1] === 1));
  assert.deepStrictEqual(new Set(options.map((o) => o.planarSourceCount)), new Set(['accumulated']));
  for (const o of options) {
    assert.deepStrictEqual([o.motionFilter, o.bearingCheck, o.motionPerTransmission, o.freshnessPeriods, o.freshness],
      [true, true, true, 2.5, 0.75]);
  }
  // Switched off in the site, they reach no engine object.
  options.length = 0;
  new Pipeline({ Algorithm }, checkSite(smallSite({ engine: { motionFilter: false, bearingCheck: false, motionPerTransmission: false, freshnessPeriods: 0 } })));
  for (const o of options) assert.ok(!('motionFilter' in o || 'bearingCheck' in o || 'motionPerTransmission' in o || 'freshnessPeriods' in o));
});

test('radio profiles: realistic by default, clean on request, parts switched one by one', () => {
  const radio = (r) => checkSite(smallSite(r === undefined ? {} : { radio: r })).radio;
  const real = radio();
  assert.strictEqual(real.profile, 'realistic');
  assert.ok(real.multipath.walls && real.multipath.floor && real.multipath.ceiling);
  assert.ok(real.scatter && real.elementErrors && real.steepCompression && real.phaseNoiseDeg > 0);
  assert.strictEqual(real.carrier.gatewayRemoves, true);
  const clean = radio({ profile: 'clean' });
  // The steep-angle compression is the array's, not the radio's: the clean radio keeps it.
  assert.deepStrictEqual([clean.multipath, clean.scatter, clean.elementErrors, clean.steepCompression, clean.phaseNoiseDeg, clean.shadowingDb],
    [false, false, false, true, 0, 0]);
  const some = radio({ profile: 'clean', multipath: { floor: true }, scatter: true });
  assert.strictEqual(some.multipath.floor, true);
  assert.strictEqual(some.multipath.backLobeDb, real.multipath.backLobeDb);
  assert.deepStrictEqual(some.scatter, real.scatter);
  assert.strictEqual(radio({ multipath: false }).multipath, false);
});

test('reflections: Fresnel losses per material and the image sources of walls, floor and ceiling', () => {
  const { reflectionAmplitude } = require('../../tools/sim/lib/materials');
  const db = (m, c) => 20 * Math.log10(reflectionAmplitude(m, c));
  assert.ok(Math.abs(db('metal', 1)) < 0.01);
  // Concrete at normal incidence: |(sqrt(eps) - 1) / (sqrt(eps) + 1)| of its permittivity.
  assert.ok(Math.abs(db('concrete', 1) - -8.0) < 0.3, db('concrete', 1));
  assert.ok(db('ceilingBoard', 1) < db('plasterboard', 1) && db('plasterboard', 1) < db('concrete', 1));
  assert.ok(db('concrete', 0.05) > db('concrete', 0.7), 'grazing waves reflect more');

  const { Radio } = require('../../tools/sim/lib/radio');
  const site = checkSite(smallSite({
    radio: { profile: 'clean', multipath: { walls: true, floor: true, ceiling: true } },
    maps: [{ id: 'f1', outline: [[0, 0], [12, 0], [12, 10], [0, 10]], ceiling: 3.5, walls: [{ from: [6, 0], to: [6, 10], material: 'metal' }] }],
  }));
  // A direction stub: the point itself (array frame = floor frame, relative to the array).
  const radio = new Radio(site, (a, p) => ({ theta: p[0] - a.x, phi: p[1] - a.y, z: p[2] }));
  const gw = site.gateways[0]; // at (3, 3, 3)
  const s = { map: 'f1', level: 0, x: 4, y: 3, z: 1.2 };
  const paths = radio.paths(gw, s, radio.link(gw, s));
  assert.strictEqual(paths[0].amplitude, 1);
  const at = (dx, dy, z) => paths.find((p) => Math.abs(p.theta - dx) < 1e-9 && Math.abs(p.phi - dy) < 1e-9 && Math.abs(p.z - z) < 1e-9);
  assert.ok(at(-7, 0, 1.2), 'outline wall x = 0: image at x = -4');
  const metal = at(5, 0, 1.2);
  assert.ok(metal, 'metal inner wall x = 6: image at x = 8');
  assert.ok(at(1, 0, -1.2), 'floor: image 1.2 m below it');
  // Ceiling at 3.5: the image at 5.8 is above the array, seen mirrored to 0.2 and weakened.
  const ceiling = at(1, 0, 0.2);
  assert.ok(ceiling && ceiling.amplitude < 0.1 * metal.amplitude, JSON.stringify(paths));
  assert.ok(metal.amplitude > at(-7, 0, 1.2).amplitude, 'metal reflects more than the concrete outline');
  // A rack row 1.5 m high: the path meets its line 1.92 m up and passes over it.
  const low = checkSite({ ...site.source, maps: [{ ...site.source.maps[0], walls: [{ from: [6, 0], to: [6, 10], material: 'metal', height: 1.5 }] }] });
  const over = new Radio(low, (a, p) => ({ theta: p[0] - a.x, phi: p[1] - a.y, z: p[2] }));
  const lowPaths = over.paths(low.gateways[0], s, over.link(low.gateways[0], s));
  assert.ok(!lowPaths.some((p) => Math.abs(p.theta - 5) < 1e-9 && Math.abs(p.z - 1.2) < 1e-9), JSON.stringify(lowPaths));
});

test('walls: slab transmission by material, out of sight beyond the first wall or floor, tops that let paths over', () => {
  const { transmissionLossDb, permittivity, MAX_WALL_LOSS_DB } = require('../../tools/sim/lib/materials');
  // Glass is nearly lossless: a slab half a wavelength thick (in the glass) lets everything
  // through; a quarter wavelength gives |T|^2 = 4 eps / (1 + eps)^2 at normal incidence.
  const eps = permittivity('glass')[0];
  const lambda = 0.299792458 / 2.44;
  assert.ok(transmissionLossDb('glass', lambda / (2 * Math.sqrt(eps))) < 0.3);
  const quarter = -10 * Math.log10((4 * eps) / (1 + eps) ** 2);
  assert.ok(Math.abs(transmissionLossDb('glass', lambda / (4 * Math.sqrt(eps))) - quarter) < 0.3, quarter);
  // A thick lossy wall: each further 10 cm of concrete takes 8.686 k0 |Im sqrt(eta)| x 0.1 dB.
  const [re, im] = permittivity('concrete');
  const imRoot = Math.sqrt((Math.hypot(re, im) - re) / 2);
  const perDecimetre = 8.686 * ((2 * Math.PI) / lambda) * imRoot * 0.1;
  assert.ok(Math.abs(transmissionLossDb('concrete', 0.4) - transmissionLossDb('concrete', 0.3) - perDecimetre) < 0.3, perDecimetre);
  assert.strictEqual(transmissionLossDb('metal'), MAX_WALL_LOSS_DB);

  const { Radio } = require('../../tools/sim/lib/radio');
  const wall = (extra) => ({ from: [6, 0], to: [6, 10], material: 'concrete', thickness: 0.2, ...extra });
  const levelAt = (walls, radio = {}) => {
    const site = checkSite(smallSite({ radio: { profile: 'clean', ...radio }, maps: [{ id: 'f1', outline: [[0, 0], [12, 0], [12, 10], [0, 10]], ceiling: 4, walls }] }));
    const r = new Radio(site, () => ({ theta: 0, phi: 0 }));
    return r.link(site.gateways[0], { map: 'f1', level: 0, x: 9, y: 3, z: 1.2 }).level;  // gateway at (3, 3, 3)
  };
  const d = Math.hypot(6, 1.8);
  const open = -62 - 20 * Math.log10(d);
  assert.ok(Math.abs(levelAt([]) - open) < 1e-9);
  // Through the wall at half the way: line of sight to it, exponent 3 beyond, the slab's loss at
  // its incidence (cosine 6 / d from the wall's normal).
  const beyond = -62 - 20 * Math.log10(d / 2) - 30 * Math.log10(2) - transmissionLossDb('concrete', 0.2, 6 / d);
  assert.ok(Math.abs(levelAt([wall()]) - beyond) < 0.1, `${levelAt([wall()])} ${beyond}`);
  // The path crosses the wall 2.1 m up: a 2 m wall lets it over, a 2.5 m one does not.
  assert.ok(Math.abs(levelAt([wall({ height: 2 })]) - open) < 1e-9);
  assert.ok(Math.abs(levelAt([wall({ height: 2.5 })]) - beyond) < 0.1);
  assert.ok(Math.abs(levelAt([wall()], { wallLoss: false }) - open) < 1e-9);
  assert.ok(Math.abs(levelAt([wall()], { nlosExponent: 2 }) - (open - transmissionLossDb('concrete', 0.2, 6 / d))) < 0.1);
  // One floor: 14 dB (ITU-R P.1238 at 2.4 GHz), out of sight from the slab on.
  const two = checkSite(smallSite({ radio: { profile: 'clean' }, maps: [
    { id: 'f1', level: 0, outline: [[0, 0], [12, 0], [12, 10], [0, 10]] }, { id: 'f2', level: 4, outline: [[0, 0], [12, 0], [12, 10], [0, 10]] }] }));
  const r2 = new Radio(two, () => ({ theta: 0, phi: 0 }));
  const up = r2.link(two.gateways[0], { map: 'f2', level: 4, x: 3, y: 3, z: 1.2 });  // 2.2 m above the array, the slab 1 m up
  assert.ok(Math.abs(up.level - (-62 - 30 * Math.log10(2.2) - 14)) < 1e-9, up.level);
});

test('pictures: a 60 x 30 m floor on a screen, a marker per tag, walls by material, labels apart', () => {
  const { mapPicture } = require('../../tools/sim/lib/svg');
  const tags = Array.from({ length: 8 }, (_, i) => ({ id: `t${i}`, trajectory: { map: 'f1', at: [5 + 6 * i, 10] } }));
  tags.push({ id: 'mover', trajectory: { map: 'f1', speed: 1, waypoints: [[2, 2], [50, 2]] } });
  const site = checkSite(smallSite({
    maps: [{ id: 'f1', outline: [[0, 0], [60, 0], [60, 30], [0, 30]], materials: { outline: 'metal' },
      walls: [{ from: [10, 5], to: [10, 25], material: 'glass' }, { from: [20, 5], to: [40, 5], material: 'metal', height: 6 }] }],
    // A dense row: labels must find room.
    gateways: Array.from({ length: 12 }, (_, i) => ({ id: `gateway-${i}`, map: 'f1', position: [20 + 1.2 * i, 15, 7], type: 'AOA' })),
    zones: [{ id: 'yard', map: 'f1', points: [[0, 0], [60, 0], [60, 30], [0, 30]] }],
    referenceBeacons: [],
    tags,
  }));
  const fixes = tags.flatMap((t, i) => [0, 1, 2].map((k) => ({ tag: t.id, source: 'engine', valid: true, map: 'f1', x: 5 + 6 * i + k * 0.1, y: 10.2,
    error: 0.2 * k, wrongMap: false, truth: { map: 'f1', x: t.id === 'mover' ? 2 + k : 5 + 6 * i, y: t.id === 'mover' ? 2 : 10 } })));
  const svg = mapPicture(site.maps[0], site, fixes, 'engine', null);
  const [, w, h] = /<svg[^>]* width="(\d+)" height="(\d+)"/.exec(svg).map(Number);
  assert.ok(w <= 1700 && h <= 1000, `${w} x ${h}`);
  // Nine tags: nine different colour and shape pairs, each tag's markers outlined in its colour.
  const markers = [...svg.matchAll(/<(circle|rect|polygon)[^>]*fill="#[0-9a-f]{6}" stroke="(#[0-9a-f]{6})" stroke-width="1.6"/g)];
  const pairs = new Set(markers.map((m) => `${m[1]}|${m[2]}`));
  assert.ok(pairs.size >= 9, [...pairs].join(' '));
  for (const id of ['t0', 't7', 'mover']) assert.match(svg, new RegExp(`>${id}<`));
  // The legend names the wall materials present, the zone fill and the standing-tag cross.
  for (const text of ['>metal<', '>glass<', 'zone (name inside)', 'where a standing tag really is']) assert.ok(svg.includes(text), text);
  assert.ok(!svg.includes('>concrete<'));
  // Gateway labels do not overlap one another (11 px text, about 6 px a character).
  const labels = [...svg.matchAll(/<text x="([\d.]+)" y="([\d.]+)" class="label">(gateway-\d+)<\/text>/g)]
    .map((m) => [Number(m[1]), Number(m[2]) - 11, Number(m[1]) + m[3].length * 6.1, Number(m[2])]);
  assert.strictEqual(labels.length, 12);
  for (let i = 0; i < labels.length; i++) {
    for (let j = i + 1; j < labels.length; j++) {
      const [a, b] = [labels[i], labels[j]];
      assert.ok(a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1], `labels ${i} and ${j} overlap`);
    }
  }
});

test('check warns of zones that meet without a passage, and the picture marks the edge', () => {
  const { heldEdges } = require('../../server/zones');
  const { mapPicture } = require('../../tools/sim/lib/svg');
  // Two rooms side by side sharing x = 6 from y = 0 to 10; a wall stands on y 0-4 of it.
  const two = (westPassage, eastPassage, walls = []) => checkSite(smallSite({
    maps: [{ id: 'f1', outline: [[0, 0], [12, 0], [12, 10], [0, 10]], walls }],
    zones: [
      { id: 'west', map: 'f1', points: [[0, 0], [6, 0], [6, 10], [0, 10]], passages: westPassage ? [{ edge: 1 }] : [] },
      { id: 'east', map: 'f1', points: [[6, 10], [6, 0], [12, 0], [12, 10]], passages: eastPassage ? [{ edge: 0 }] : [] },
    ],
  }));
  const stretches = (site) => heldEdges(site).map((h) => [h.from, h.to, h.without]);
  assert.deepStrictEqual(stretches(two(false, false)), [[[6, 0], [6, 10], ['west', 'east']]]);
  assert.deepStrictEqual(stretches(two(true, false)), [[[6, 0], [6, 10], ['east']]]);
  assert.deepStrictEqual(stretches(two(true, true)), []);
  assert.deepStrictEqual(stretches(two(false, false, [{ from: [6, 0], to: [6, 4] }])), [[[6, 4], [6, 10], ['west', 'east']]]);
  assert.deepStrictEqual(stretches(two(false, false, [{ from: [6, 0], to: [6, 10] }])), []);
  // Zones on two maps, or only touching at a corner, share nothing.
  assert.deepStrictEqual(heldEdges(checkSite(smallSite({ zones: [
    { id: 'a', map: 'f1', points: [[0, 0], [6, 0], [6, 5], [0, 5]] }, { id: 'b', map: 'f1', points: [[6, 5], [12, 5], [12, 10], [6, 10]] }] }))), []);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'held-'));
  const file = path.join(dir, 'site.json');
  fs.writeFileSync(file, JSON.stringify(two(true, false).source));
  const r = spawnSync(process.execPath, [cli, 'check', '--site', file], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /\nwarning: zones "west" and "east" share the edge \(6, 0\)-\(6, 10\) on map "f1", and zone "east" has no passage there: the engine holds a tag at it like a wall/);
  const svg = mapPicture(two(false, false).maps[0], two(false, false), [], 'engine', null);
  assert.match(svg, /<line x1="[\d.]+" y1="[\d.]+" x2="[\d.]+" y2="[\d.]+" class="held">/);
  assert.match(svg, /zones meet, no passage: holds tags/);
  assert.doesNotMatch(mapPicture(two(true, true).maps[0], two(true, true), [], 'engine', null), /class="held"/);
});

test('a file that is not JSON is refused with its name', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-site-'));
  const file = path.join(dir, 'bad.json');
  fs.writeFileSync(file, '{ "maps": [ }');
  assert.throws(() => readSiteRaw(file), (e) => e instanceof SiteError && e.message.startsWith(`${file}: not valid JSON`));
  // The command line prints the problem and exits with status 1.
  const r = spawnSync(process.execPath, [cli, 'check', '--site', file], { encoding: 'utf8' });
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /not valid JSON/);
  fs.writeFileSync(file, JSON.stringify({ ...smallSite(), duration: 'long' }));
  const r2 = spawnSync(process.execPath, [cli, 'check', '--site', file], { encoding: 'utf8' });
  assert.strictEqual(r2.status, 1);
  assert.match(r2.stderr, /^site\.duration: expected a number, got "long"/);
});

test('trajectories: walking speed, pauses, loops, stairs and followers', () => {
  const raw = smallSite({
    maps: [
      { id: 'a', level: 0, outline: [[0, 0], [10, 0], [10, 10], [0, 10]] },
      { id: 'b', level: 3, outline: [[0, 0], [10, 0], [10, 10], [0, 10]] },
    ],
    gateways: [{ id: 'g', map: 'a', position: [1, 1, 3], type: 'AOA' }],
    zones: [],
    referenceBeacons: [],
    tags: [
      { id: 'w', trajectory: { map: 'a', speed: 1, loop: true, waypoints: [[0, 0], { x: 4, y: 0, pause: 2 }] } },
      { id: 's', trajectory: { map: 'a', speed: 1, waypoints: [[0, 0], { map: 'b', x: 4, y: 0 }] } },
      { id: 'f', follow: { tag: 'w', offset: [0.5, 1] } },
      { id: 'still', trajectory: { map: 'b', at: [2, 3] } },
    ],
  });
  const m = new Motion(checkSite(raw));
  const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} != ${b}`);
  near(m.state('w', 2).x, 2);
  assert.strictEqual(m.state('w', 2).moving, true);
  near(m.state('w', 5).x, 4); // pausing
  assert.strictEqual(m.state('w', 5).moving, false);
  near(m.state('w', 7).x, 3); // on the way back
  near(m.state('w', 10 + 2).x, 2); // one loop takes 10 s
  near(m.state('f', 2).x, 2.5);
  near(m.state('f', 2).y, 1);
  // Stairs: 4 m across and 3 m up take 5 s; the map changes half-way.
  assert.strictEqual(m.state('s', 2).map, 'a');
  assert.strictEqual(m.state('s', 3).map, 'b');
  near(m.state('s', 2).z, 1.2 + 1.2);
  near(m.state('s', 3).z, 1.2 + 1.8 - 3);
  assert.strictEqual(m.state('s', 9).map, 'b');
  assert.deepStrictEqual({ ...m.state('still', 4) }, { map: 'b', x: 2, y: 3, z: 1.2, level: 3, moving: false });
});

test('zone vertices: closed polygon, passage edges marked on both ends', () => {
  const [zone] = checkSite(smallSite()).zones;
  const pts = zonePoints(zone);
  assert.strictEqual(pts.length, zone.points.length + 1);
  assert.deepStrictEqual(pts[pts.length - 1].slice(0, 2), pts[0].slice(0, 2));
  assert.deepStrictEqual(pts.map((p) => p[3]), [false, false, true, true, false, false, false]);
  assert.deepStrictEqual(pts[2].slice(4), [1, 1]);
});

test('stream records survive writing and reading', () => {
  const bytes = new Uint8Array(1026).map((_, i) => (i * 37) & 0xff);
  const records = [
    { t: 1735718400000.125, tag: 't', truth: { map: 'f1', x: 1.5, y: 2.25, z: 1.2 } },
    { t: 1735718400001.5, tag: 't', ref: 'r', rssi: -28.5 },
    { t: 1735718400002.75, gateway: 'g', tag: 't', iq: toArrayBuffer(bytes), motion: [1, 255, 64], hz: 10, dir: [12.5, 40.25] },
    { t: 1735718400003, gateway: 'h', tag: 't', theta: 0, phi: 0, rssi: -71, weight: 1 },
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-stream-'));
  const file = path.join(dir, 's.jsonl');
  const w = new StreamWriter(file, { site: { name: 'x' } });
  for (const r of records) w.write(r);
  w.close();
  const s = openStream(file);
  assert.deepStrictEqual(s.header, { stream: 'dfe-sim', version: 1, site: { name: 'x' } });
  const back = [...s.records];
  assert.strictEqual(back.length, records.length);
  assert.deepStrictEqual(new Uint8Array(back[2].iq), bytes);
  assert.deepStrictEqual(back.map(encode), records.map(encode));
});

test('bad stream lines name the line and the field', () => {
  const cases = [
    [{ gateway: 'g', tag: 't', theta: 1, phi: 1, rssi: 1, weight: 1 }, 't: expected a time'],
    [{ t: 1, gateway: 'g', tag: 't', iq: 'AAAA' }, 'iq: a report has at least 1024 bytes, got 3'],
    [{ t: 1, gateway: 'g', tag: 't', iq: '#$%' }, 'iq: expected the report bytes in base64'],
    [{ t: 1, gateway: 'g', tag: 't', theta: 1, phi: 1, rssi: 1 }, 'weight: expected a number'],
    [{ t: 1, tag: 't', ref: 'r' }, 'rssi: expected a level in dBm'],
    [{ t: 1, gateway: 'g', tag: 't', theta: 1, phi: 1, rssi: 1, weight: 1, motion: [1, 2] }, 'motion: expected three integers'],
  ];
  for (const [obj, message] of cases) {
    assert.throws(() => decode(obj, 'f:3'), (e) => e.message === `f:3: ${message}` || e.message.startsWith(`f:3: ${message}`));
  }
});

test('the planner proposes a layout that covers the floor better than a poor one', () => {
  const { propose, ErrorModel, candidatePoints } = require('../../tools/sim/lib/propose');
  const site = checkSite(smallSite({
    maps: [{ id: 'f1', outline: [[0, 0], [12, 0], [12, 10], [0, 10]], walls: [{ from: [6, 0], to: [6, 4] }, { from: [6, 6], to: [6, 10] }] }],
    // All four gateways bunched in one corner, low: the poor layout.
    gateways: [0, 1, 2, 3].map((i) => ({ id: `g${i}`, map: 'f1', position: [1 + i * 0.5, 1, 2.2], type: 'AOA' })),
  }));
  const model = new ErrorModel(site, 1);
  const candidates = candidatePoints(site, { height: 3.5, grid: 2 });
  const { layout } = propose(site, { circular: 4 }, candidates, { step: 1 });
  assert.strictEqual(layout.length, 4);
  const before = model.score(site.gateways, 'aoa');
  const after = model.score(layout, 'aoa');
  assert.ok(after.p90 < before.p90 && after.covered > before.covered, JSON.stringify({ before, after }));
  // Both rooms get a gateway of their own (the wall blocks the view across).
  assert.ok(layout.some((g) => g.position[0] < 6) && layout.some((g) => g.position[0] > 6));
  assert.deepStrictEqual(propose(site, { circular: 4 }, candidates, { step: 1 }).layout, layout);
});

test('the planner\'s model: full-rate smoothing within 1.2 x the height, clamped steep bearings, walls, metal', () => {
  const { ErrorModel, NO_FIX } = require('../../tools/sim/lib/propose');
  const floor = (walls = [], radio = {}) => checkSite(smallSite({ radio: { profile: 'clean', ...radio },
    maps: [{ id: 'f1', outline: [[0, 0], [30, 0], [30, 10], [0, 10]], walls }] }));
  const at = (site, height, x, y, options) => {
    const model = new ErrorModel(site, 1);
    const i = model.points.findIndex((p) => p.x === x && p.y === y);
    return model.errors([{ kind: 'circular', map: 'f1', position: [5.5, 5.5, height] }], 'aoa', options)[i];
  };
  const open = floor();
  // The lag of a moving tag: none beyond the full-rate one within 1.2 x (height - tag height)
  // horizontally, more farther out; mounted higher, the full rate reaches farther.
  const lag = (h, x) => at(open, h, x, 5.5) - at(open, h, x, 5.5, { standing: true });
  assert.ok(Math.abs(lag(3.5, 7.5) - lag(3.5, 5.5)) < 1e-9 && lag(3.5, 9.5) > lag(3.5, 7.5) + 0.05);  // 2.76 m
  assert.ok(Math.abs(lag(5, 9.5) - lag(5, 5.5)) < 1e-9);  // 4.56 m
  // Beyond 65 degrees the engine clamps the bearing: a fix that falls short by r - h tan 65.
  const far = at(open, 3.5, 15.5, 5.5, { standing: true });
  assert.ok(far < NO_FIX && far >= 0.83 * (10 - 2.3 * Math.tan((65 * Math.PI) / 180)), far);
  // A metal wall at x = 10 hides what lies behind it (40 dB); plasterboard does not.
  const wall = (material) => [{ from: [10, 0], to: [10, 10], material }];
  assert.strictEqual(at(floor(wall('metal')), 3.5, 12.5, 5.5), NO_FIX);
  assert.ok(at(floor(wall('plasterboard')), 3.5, 12.5, 5.5) < NO_FIX);
  assert.ok(at(floor(wall('metal'), { wallLoss: false }), 3.5, 12.5, 5.5) < NO_FIX);
  // A metal reflector next to the point makes its bearing err more than a plasterboard one.
  const side = (material) => floor([{ from: [0, 7], to: [30, 7], material }], { multipath: true });
  assert.ok(at(side('metal'), 3.5, 8.5, 6.5, { standing: true }) > 1.2 * at(side('plasterboard'), 3.5, 8.5, 6.5, { standing: true }));
});

test('the planner never puts two gateways on one spot of a floor', () => {
  const { propose, candidatePoints } = require('../../tools/sim/lib/propose');
  // The quick-start room: a second array next to the first halves the modelled error, which
  // once put three of four arrays on one point; strength-only gateways took the angle spots.
  const site = checkSite(JSON.parse(fs.readFileSync(path.join(__dirname, '../../examples/quickstart/site.json'), 'utf8')));
  const candidates = candidatePoints(site, { height: 3.5, grid: 1.5 });
  // The same points once more at another height: still one spot each.
  const stacked = [...candidates, ...candidates.map((c) => ({ map: c.map, position: [c.position[0], c.position[1], 2.8] }))];
  const coarse = candidatePoints(site, { height: 3.5, grid: 3 });
  for (const [counts, list] of [[{ circular: 4 }, candidates], [{ circular: 3 }, candidates], [{ circular: 5 }, coarse], [{ circular: 1, rssi: 1 }, candidates],
    [{ circular: 6, rssi: 3 }, candidates], [{ circular: 5, rssi: 2 }, stacked]]) {
    const { layout } = propose(site, counts, list, { step: 1 });
    const spots = new Set(layout.map((g) => `${g.map}|${g.position[0]}|${g.position[1]}`));
    assert.strictEqual(spots.size, layout.length, JSON.stringify(layout.map((g) => [g.kind, g.position])));
  }
  // No candidate on or next to an inner wall's line (it would see both sides).
  const walled = checkSite({ ...site.source, maps: [{ ...site.source.maps[0], walls: [{ from: [3.5, 0], to: [3.5, 8] }] }] });
  assert.ok(candidatePoints(walled, { height: 3.5, grid: 1.5 }).every((c) => Math.abs(c.position[0] - 3.5) >= 0.3));
  assert.ok(candidates.some((c) => c.position[0] === 3.5));
  // More gateways than spots: refused with the count, from the command line too.
  assert.throws(() => propose(site, { circular: 3 }, candidates.slice(0, 2), { step: 1 }), /3 gateways need as many mounting points, and only 2/);
  const r = spawnSync(process.execPath, [cli, 'plan', '--site', path.join(__dirname, '../../examples/quickstart/site.json'), '--propose', '40', '--grid', '3', '--out', fs.mkdtempSync(path.join(os.tmpdir(), 'propose-'))], { encoding: 'utf8' });
  assert.strictEqual(r.status, 1, r.stderr);
  assert.strictEqual(r.stderr, '40 gateways need as many mounting points, and only 12 candidate points are apart\n');
});

test('the command line: --name=value, unknown options and --propose counts', () => {
  const { parseArgs } = require('../../tools/sim/cli');
  const o = parseArgs(['plan', '--step=0.5', '--map', 'a', '--map=b', '--propose', 'circular=3,rssi=2']);
  assert.deepStrictEqual([o.command, o.step, o.maps, o.propose], ['plan', 0.5, ['a', 'b'], { circular: 3, rssi: 2 }]);
  assert.strictEqual(parseArgs(['-h']).command, 'help');
  for (const [args, message] of [
    [['--bogus'], /Unknown option '--bogus'/],
    [['--seed', '1.5'], /--seed needs an integer/],
    [['plan', '--propose', 'tables=2'], /--propose needs N or KIND=N/],
    [['plan', '--propose', '2', '--check', 'maybe'], /--check takes sim or none, got "maybe"/],
    [['plan', '--check', 'none'], /--check belongs to plan --propose/],
    [['run', '--propose', '2'], /--propose belongs to the plan command/],
    [['replay'], /replay needs the stream file/],
  ]) assert.throws(() => parseArgs(args), message, args.join(' '));
  const r = spawnSync(process.execPath, [cli, 'plan', '--propose=circular=2', '--grid=3', '--check=none', '--out', fs.mkdtempSync(path.join(os.tmpdir(), 'propose-'))], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.match(r.stdout, /aoa {5}proposed/);
  assert.doesNotMatch(r.stdout, /Through the simulation/);
});

test('a table row without a fix says why', () => {
  const { Stats, formatSummary } = require('../../tools/sim/lib/stats');
  const stats = new Stats(checkSite(smallSite()));
  stats.transmission('tag1', 1000);
  stats.locate('rssi', { tag: 'tag1', t: 1000 }, { micros: 1, error: 'dst floor rssi too low' });
  stats.locate('aoa', { tag: 'tag1', t: 1000 }, { micros: 1, error: 'rssi too low' });
  const s = stats.summary({ timing: {} });
  assert.strictEqual(s.tags.tag1.rssi.noFix, 'no gateway heard it strongly enough for a first fix');
  assert.strictEqual(s.tags.tag1.aoa.noFix, 'every request refused ("rssi too low")');
  const text = formatSummary({ ...s, timing: { estimateMicros: {}, locateMicros: {} } });
  assert.match(text, /tag1 +rssi .*no fix: no gateway heard it strongly enough for a first fix; 1 \(dst floor rssi too low: 1\)/);
});
