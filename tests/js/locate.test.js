'use strict';
// Positioning from JavaScript: locate, getNearestGateway and setBeaconHeight, with their
// argument checks and conversions, and a tag located end to end from bearings generated
// from known positions.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm } = require('../..');
// The measurement a gateway reports for a tag at (x, y): exact bearing, free-space amplitude.
const { measurement, tagHeight } = require('./located');

const gateway = (mac, x, y, over = {}) => ({
  mac, mapId: 'm1', x, y, z: 4, elevation: 0, azimuth: 0, rotation: 0, type: 'aoa',
  modelName: '', ...over,
});
const gateways = [gateway('g1', 0, 0), gateway('g2', 10, 0), gateway('g3', 0, 10),
  gateway('g4', 10, 10)];

const packageFor = (sMac, g, x, y, extra = {}) => ({
  sMac, gMacs: [g.mac], thetaPhiRssis: [measurement(g, x, y)], m_Hz: 10, ...extra,
});

// Feeds `rounds` rounds of reports from every gateway; returns the successful results.
function track(engine, sMac, x, y, rounds, extra = {}) {
  const results = [];
  for (let r = 0; r < rounds; r++) {
    for (const g of gateways) {
      try {
        results.push(engine.locate(packageFor(sMac, g, x, y, extra)));
      } catch (e) {
        assert.ok(e instanceof TypeError);
        assert.equal(e.message, 'dst floor rssi too low');
      }
    }
  }
  return results;
}

test('a tag heard by four angle gateways is located at its position', () => {
  const engine = new Algorithm(gateways, tagHeight);
  const results = track(engine, 'tag-1', 3.5, 6.25, 20);
  assert.ok(results.length > 50, `${results.length} results`);
  const [last] = results.at(-1);
  assert.equal(results.at(-1).length, 1);
  assert.deepEqual(Object.keys(last),
    ['x', 'y', 'z', 'rssi', 'mapId', 'zoneId', 'locate_type', 'mac', 'timestamp']);
  assert.ok(Math.abs(last.x - 3.5) < 1e-3, `x ${last.x}`);
  assert.ok(Math.abs(last.y - 6.25) < 1e-3, `y ${last.y}`);
  assert.equal(last.z, tagHeight);
  assert.equal(last.mapId, 'm1');
  assert.equal(last.zoneId, 'others');
  assert.equal(last.locate_type, 'AOA');
  assert.equal(last.mac, 'tag-1');
  assert.equal(typeof last.rssi, 'number');
});

test('the first four strong reports of a new tag fail, the fifth is located', () => {
  const engine = new Algorithm([gateways[0]], tagHeight);
  for (let i = 0; i < 4; i++) {
    assert.throws(() => engine.locate(packageFor('tag', gateways[0], 1, 2)),
      { name: 'TypeError', message: 'dst floor rssi too low' });
  }
  const [l] = engine.locate(packageFor('tag', gateways[0], 1, 2));
  assert.ok(Math.abs(l.x - 1) < 1e-3 && Math.abs(l.y - 2) < 1e-3);
});

test('a zone registered from JavaScript is reported once the tag is in it', () => {
  const engine = new Algorithm(gateways, tagHeight);
  engine.addZone('room', 'm1', [[2, 2, 0], [8, 2, 0], [8, 8, 0, false, null], [2, 8, 0], [2, 2, 0]]);
  const results = track(engine, 'tag', 5, 4, 10);
  assert.equal(results.at(-1)[0].zoneId, 'room');
});

// gSensors conversions, observed through the motion state. A tag reports from one place
// (more than 90 still-looking readings turn it still), then gateways it has not heard before
// report bearings towards another place: their first reports always count, so the solution
// moves at once, and the output follows fully or, for a still tag, barely. Tags whose
// readings convert to the same values must produce the same positions.
const newcomers = [gateway('n1', 5, -3), gateway('n2', 13, 5), gateway('n3', 5, 13)];

function motionRun(gSensors) {
  const engine = new Algorithm([...gateways, ...newcomers], tagHeight);
  const extra = gSensors === undefined ? {} : { gSensors };
  const positions = track(engine, 'tag', 3, 3, 30, extra).map((r) => [r[0].x, r[0].y]);
  for (const g of newcomers) {
    const [l] = engine.locate(packageFor('tag', g, 6, 5, extra));
    positions.push([l.x, l.y]);
  }
  return positions;
}

const sameReadings = [
  ['one element is that value and two zeros', [64], [64, 0, 0]],
  ['elements after the third are ignored', [0, 0, 64, 99, -7], [0, 0, 64]],
  ['only the low 16 bits are kept', [65536 + 64, 0, 65536 * 3], [64, 0, 0]],
  ['a reading that is no array is none', 'abc', undefined],
];

for (const [name, a, b] of sameReadings) {
  test(`gSensors: ${name}`, () => {
    assert.deepEqual(motionRun(a), motionRun(b));
  });
}

test('gSensors: a still reading holds the output, no reading lets it follow', () => {
  const moved = (positions) => {
    const [x0, y0] = positions.at(-newcomers.length - 1);
    const [x1, y1] = positions.at(-1);
    return Math.hypot(x1 - x0, y1 - y0);
  };
  const free = moved(motionRun(undefined));
  const still = moved(motionRun([0, 0, 64]));
  assert.ok(free > 0.01, `free tag moved ${free}`);
  assert.ok(still < free / 100, `still tag moved ${still}, free ${free}`);
});

const refused = [
  ['no argument', [], 'Wrong number of arguments'],
  ['null', [null], 'You need to pass a package'],
  ['a number', [5], 'You need to pass a package'],
  ['a string', ['tag'], 'You need to pass a package'],
  ['an array (an object without sMac)', [[]], 'A string was expected'],
  ['a numeric sMac', [{ ...packageFor('t', gateways[0], 1, 1), sMac: 7 }], 'A string was expected'],
  ['a non-string gateway', [{ ...packageFor('t', gateways[0], 1, 1), gMacs: [2] }], 'A string was expected'],
  ['gMacs that are no array', [{ ...packageFor('t', gateways[0], 1, 1), gMacs: 'g1' }], 'An array was expected'],
  ['a measurement without weight',
    [{ ...packageFor('t', gateways[0], 1, 1), thetaPhiRssis: [{ theta: 1, phi: 2, rssi: 3 }] }],
    'A number was expected'],
  ['a missing rate', [{ sMac: 't', gMacs: ['g1'], thetaPhiRssis: [measurement(gateways[0], 1, 1)] }],
    'A number was expected'],
  ['a non-number motion value', [{ ...packageFor('t', gateways[0], 1, 1), gSensors: ['1'] }],
    'A number was expected'],
];

for (const [name, args, message] of refused) {
  test(`locate refuses ${name}`, () => {
    const engine = new Algorithm(gateways, tagHeight);
    assert.throws(() => engine.locate(...args), { name: 'TypeError', message });
  });
}

test('locate refuses empty gMacs or thetaPhiRssis cleanly and changes nothing', () => {
  const engine = new Algorithm([gateways[0]], tagHeight);
  for (const bad of [{ gMacs: [] }, { thetaPhiRssis: [] }]) {
    assert.throws(() => engine.locate({ ...packageFor('tag', gateways[0], 1, 2), ...bad }),
      (e) => e instanceof TypeError && /at least one gateway/.test(e.message));
  }
  // The tag was not created by them: it still needs five strong reports for its first fix.
  for (let i = 0; i < 4; i++) assert.throws(() => engine.locate(packageFor('tag', gateways[0], 1, 2)));
  assert.equal(engine.locate(packageFor('tag', gateways[0], 1, 2)).length, 1);
});

test('locate passes engine failures on as TypeErrors and stays usable', () => {
  const engine = new Algorithm([gateways[0]], tagHeight);
  engine.setBeaconParams('bad', 1, 'x');
  assert.throws(() => engine.locate(packageFor('bad', gateways[0], 1, 2)), { name: 'TypeError', message: 'stoi' });
  engine.setMapSwitchParams(1);
  assert.equal(engine.locate(packageFor('good', gateways[0], 1, 2)).length, 1);
});

test('parameter strings the tags cannot run with are refused, naming the value, and change nothing', () => {
  // A window of 0 or less was accepted, then every later request of the tags failed.
  const engine = new Algorithm(gateways, tagHeight);
  const window = 'filterWindow (value 1 of the parameter string) must be a whole number of at least 1, got ';
  for (const [text, message] of [['-1 0.5', `${window}"-1"`], ['0 0', `${window}"0"`], ['0x10 0.5', `${window}"0x10"`],
    ['5 1.5', 'alpha (value 2 of the parameter string) must be a number above 0 and at most 1, got "1.5"']]) {
    assert.throws(() => engine.setParams(text), { name: 'TypeError', message });
    assert.throws(() => engine.setBeaconParams('tag-1', tagHeight, text), { name: 'TypeError', message });
  }
  const [last] = track(engine, 'tag-1', 3.5, 6.25, 20).at(-1);
  assert.ok(Math.abs(last.x - 3.5) < 1e-3 && Math.abs(last.y - 6.25) < 1e-3, `${last.x}, ${last.y}`);
});

test('getNearestGateway returns the nearest gateway of the location\'s map', () => {
  const engine = new Algorithm([...gateways, gateway('other', 1, 1, { mapId: 'm2' })], tagHeight);
  const at = (x, y, mapId = 'm1') => ({ x, y, z: 1, rssi: -60, mapId, zoneId: 'others' });
  assert.equal(engine.getNearestGateway(at(1, 1)), 'g1');
  assert.equal(engine.getNearestGateway(at(9, 8)), 'g4');
  assert.equal(engine.getNearestGateway(at(1, 1, 'm2')), 'other');
  assert.equal(engine.getNearestGateway(at(1, 1, 'nowhere')), '');
  assert.equal(engine.getNearestGateway(at(5, 5), 'extra'), 'g1');  // ties: the first
  assert.throws(() => engine.getNearestGateway(), { name: 'TypeError', message: 'Wrong number of arguments' });
  assert.throws(() => engine.getNearestGateway({ x: 1, y: 1, z: 1, rssi: 0, mapId: 'm1' }),
    { name: 'TypeError', message: 'A string was expected' });
  assert.throws(() => engine.getNearestGateway({ ...at(1, 1), x: '1' }),
    { name: 'TypeError', message: 'A number was expected' });
});

test('setBeaconHeight checks its arguments and accepts unknown tags', () => {
  const engine = new Algorithm(gateways, tagHeight);
  assert.equal(engine.setBeaconHeight('nobody', 1.5), null);
  assert.equal(engine.setBeaconHeight('nobody', 1.5, 'extra'), null);
  assert.throws(() => engine.setBeaconHeight('tag'), { name: 'TypeError', message: 'Wrong number of arguments' });
  assert.throws(() => engine.setBeaconHeight(5, 1), { name: 'TypeError', message: 'A string was expected' });
  assert.throws(() => engine.setBeaconHeight('tag', '1'), { name: 'TypeError', message: 'A number was expected' });
});

test('setBeaconHeight changes the height reported for a known tag', () => {
  const engine = new Algorithm(gateways, tagHeight);
  track(engine, 'tag', 4, 4, 10);
  engine.setBeaconHeight('tag', 0.5);
  const results = track(engine, 'tag', 4, 4, 1);
  assert.equal(results.at(-1)[0].z, 0.5);
});

// The methods registered so far follow the order of the class's method table.
const methodTable = ['locate', 'calcAoa', 'calcAoaCircle', 'calcAoaPlane', 'calcAoaKite',
  'calcAoaWithLog', 'calcAoaAsync', 'setParams', 'addZone', 'initCalibrator', 'c_addSample',
  'c_clearSamples', 'c_compute', 'setBeaconParams', 'setSmoothLevel', 'calcRssi', 'setAntennaPos',
  'addBeaconsGroup', 'locate_beacons_group', 'addStaticBeacon', 'updateStaticBeaconScanRes',
  'setBeaconHeight', 'getNearestGateway', 'setGsensorParams', 'setJumpParams', 'setSmoothParams',
  'setSignalFilterParams', 'setMapSwitchParams', 'tagStats'];

test('Algorithm methods are registered in table order', () => {
  const names = Object.getOwnPropertyNames(Algorithm.prototype).filter((n) => n !== 'constructor');
  for (const n of ['locate', 'addZone', 'setBeaconHeight', 'getNearestGateway']) assert.ok(names.includes(n), n);
  const positions = names.map((n) => methodTable.indexOf(n));
  assert.ok(positions.every((p) => p >= 0), `unknown methods in ${names}`);
  assert.deepEqual([...positions].sort((a, b) => a - b), positions);
});

test('a report stamped far ahead ages out no other tag, and the time the gateways reach does', () => {
  const engine = new Algorithm(gateways, tagHeight, { tagTimeoutMs: 60000, maxLeadMs: 1000 });
  const at = (sMac, gateway, timestamp) => {
    try {
      engine.locate(packageFor(sMac, gateway, 3, 3, { timestamp }));
    } catch (e) {
      assert.equal(e.message, 'dst floor rssi too low');
    }
  };
  at('a', gateways[0], 1.7e12);
  at('b', gateways[1], 1.7e12 + 5);
  at('x', gateways[2], 9.2e12);  // a gateway whose clock is wrong
  at('x', gateways[2], 9.2e12);
  assert.deepEqual(engine.tagStats(), { tags: 3, expired: 0, evicted: 0 });
  at('c', gateways[0], 1.7e12 + 70000);
  assert.deepEqual(engine.tagStats(), { tags: 1, expired: 3, evicted: 0 });
});

test('tags unseen for tagTimeoutMs or beyond maxTags are dropped and counted', () => {
  const engine = new Algorithm(gateways, tagHeight, { tagTimeoutMs: 1000, maxTags: 3 });
  const at = (sMac, timestamp) => {
    try {
      engine.locate(packageFor(sMac, gateways[0], 3, 3, { timestamp }));
    } catch (e) {
      assert.equal(e.message, 'dst floor rssi too low');
    }
  };
  for (const [i, sMac] of ['a', 'b', 'c', 'd'].entries()) at(sMac, 1.7e12 + i);
  assert.deepEqual(engine.tagStats(), { tags: 3, expired: 0, evicted: 1 });
  at('d', 1.7e12 + 1003);  // a second after b and c were last seen
  assert.deepEqual(engine.tagStats(), { tags: 1, expired: 2, evicted: 1 });
  assert.deepEqual(new Algorithm(gateways, tagHeight).tagStats(), { tags: 0, expired: 0, evicted: 0 });
  for (const [options, message] of [
    [{ maxTags: 0 }, /maxTags/], [{ maxTags: 2.5 }, /maxTags/], [{ maxTags: '5' }, /number/],
    [{ maxTags: 2 ** 32 }, /maxTags/], [{ tagTimeoutMs: 0 }, /tagTimeoutMs/], [{ tagTimeoutMs: Infinity }, /tagTimeoutMs/],
    [{ maxLeadMs: -1 }, /maxLeadMs/], [{ maxLeadMs: NaN }, /maxLeadMs/], [{ maxLeadMs: 1e13 }, /maxLeadMs/],
    [{ maxLeadMs: '5' }, /number/],
  ]) {
    assert.throws(() => new Algorithm(gateways, tagHeight, options), { name: 'TypeError', message }, String(options));
  }
  assert.equal(new Algorithm(gateways, tagHeight, undefined).tagStats().tags, 0);
  for (const ignored of [{}, null, 5, 'text']) assert.equal(new Algorithm(gateways, tagHeight, ignored).tagStats().tags, 0);
});

test('the freshness option lets a silent gateway stop counting; setParams ignores a second argument', () => {
  const pair = [gateway('g1', 0, 0), gateway('g2', 10, 0)];
  // The tag at (1, 1) heard by both gateways, then at (6, 1) by g2 alone for 3 s: the last
  // position, or null while it is refused.
  const lastPosition = (options) => {
    const engine = new Algorithm(pair, tagHeight, options);
    engine.setParams('3 0.5', 'no freshness here');
    let t = 1_700_000_000_000;
    let last = null;
    const hear = (g, x, y) => {
      t += 50;
      try {
        [last] = engine.locate(packageFor('tag', g, x, y, { timestamp: t }));
      } catch (e) {
        assert.equal(e.message, 'dst floor rssi too low');
      }
    };
    for (let k = 0; k < 20; k++) for (const g of pair) hear(g, 1, 1);
    for (let k = 0; k < 60; k++) hear(pair[1], 6, 1);
    return last;
  };
  const limited = lastPosition({ freshness: 1 });
  assert.ok(Math.abs(limited.x - 6) < 0.05 && Math.abs(limited.y - 1) < 0.05, JSON.stringify(limited));
  // Without the limit g1's old bearing still pulls the position away.
  assert.ok(Math.abs(lastPosition({}).x - 6) > 1);
  for (const bad of [0, -1, 3600.5, NaN, Infinity, '1', null]) {
    assert.throws(() => new Algorithm(pair, tagHeight, { freshness: bad }),
      { name: 'TypeError', message: 'freshness must be a number of seconds above 0 and at most 3600' }, String(bad));
  }
});
