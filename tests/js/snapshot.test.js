'use strict';
// Snapshots through the add-on: an engine restored in another process from the snapshot a
// first process took after request k gives, for every later request, what the first process
// (never stopped) gives; the combiner likewise; hostile snapshots are refused, nothing built.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Algorithm, AoaRssiCombiner } = require('../..');
const { takeSnapshot } = require('../../snapshot');

const gateways = [0, 1, 2, 3].map((k) => ({
  mac: `gw${k}`, mapId: 'm1', x: (k % 2) * 8, y: Math.floor(k / 2) * 8, z: 3.5,
  elevation: 0, azimuth: 30 * k, rotation: 0, type: k === 3 ? 'rssi' : 'aoa', modelName: '',
}));
const options = { log: null, tagTimeoutMs: 20000 };

// The requests of a seeded stream (the same in every process): five tags, event time, motion
// readings, now and then a late request.
function request(i) {
  let s = (i * 2654435761 + 12345) >>> 0;
  const next = () => ((s = (s * 1103515245 + 12345) >>> 0) / 4294967296);
  const g = Math.floor(next() * 4);
  return {
    sMac: `tag${Math.floor(next() * 5)}`, gMacs: [`gw${g}`],
    thetaPhiRssis: [{ theta: 360 * next(), phi: 10 + 50 * next(), rssi: g === 3 ? -50 - 20 * next() : 100 + 800 * next(), weight: 0.5 + next() / 2 }],
    m_Hz: 10, gSensors: next() < 0.5 ? [0, 0, 64] : [12, 30, 60],
    timestamp: 1.7e12 + 50 * i - (next() < 0.03 ? 400 : 0),
  };
}

function outcome(engine, i) {
  try {
    return engine.locate(request(i));
  } catch (e) {
    return { refused: e.message };
  }
}

function configure(engine) {
  engine.addZone('west', 'm1', [[0, 0, 0], [4, 0, 0, true, 1, 1], [4, 8, 0, true, 1, 1], [0, 8, 0], [0, 0, 0]]);
  engine.addStaticBeacon({ static_beacon_mac: 'ref', map_id: 'm1', static_x: 2, static_y: 2, static_z: 1, tx_rssi: -50 });
  engine.setSmoothLevel(3);
}

// A child process runs the first `cut` requests, writes its snapshot, and the outcomes of the
// requests after it as JSON.
function uninterruptedInChild(cut, total, file) {
  const script = `
    const fs = require('node:fs');
    const { Algorithm } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const { takeSnapshot } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'snapshot'))});
    const t = require(${JSON.stringify(__filename)});
    const engine = new Algorithm(t.gateways, 1.2, t.options);
    t.configure(engine);
    for (let i = 0; i < ${cut}; i++) t.outcome(engine, i);
    fs.writeFileSync(${JSON.stringify(file)}, takeSnapshot(engine));
    const after = [];
    for (let i = ${cut}; i < ${total}; i++) after.push(t.outcome(engine, i));
    process.stdout.write(JSON.stringify(after));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, DFE_SNAPSHOT_CHILD: '1' }, timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

module.exports = { gateways, options, configure, outcome };
if (process.env.DFE_SNAPSHOT_CHILD) return;

test('an engine restored in another process goes on as the one that was never stopped', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-snapshot-'));
  try {
    for (const cut of [1, 333, 1201]) {
      const file = path.join(dir, `cut-${cut}.snap`);
      const want = uninterruptedInChild(cut, cut + 600, file);
      const restored = new Algorithm(gateways, 1.2, { ...options, snapshot: fs.readFileSync(file) });
      const got = [];
      for (let i = cut; i < cut + 600; i++) got.push(outcome(restored, i));
      assert.deepEqual(JSON.parse(JSON.stringify(got)), want, `cut ${cut}`);
      assert.ok(want.filter((o) => Array.isArray(o)).length > 300, 'the stream reaches positions');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a combiner restored from its snapshot goes on as the one that was never stopped', () => {
  const step = (c, i) => c.locateCombiner(`tag${i % 3}`, { x: (i * 7) % 9, y: (i * 3) % 8, z: 1.2, rssi: 300, mapId: 'm1', zoneId: '', locate_type: i % 4 ? 'AOA' : 'RSSI', timestamp: 1.7e12 + 90 * i });
  const original = new AoaRssiCombiner(gateways, 1.2, options);
  for (let i = 0; i < 200; i++) step(original, i);
  const restored = new AoaRssiCombiner(gateways, 1.2, { ...options, snapshot: takeSnapshot(original) });
  for (let i = 200; i < 400; i++) assert.deepEqual(step(restored, i), step(original, i), `step ${i}`);
});

test('hostile snapshots are refused with a clear error and nothing is built', () => {
  const engine = new Algorithm(gateways, 1.2, options);
  configure(engine);
  for (let i = 0; i < 100; i++) outcome(engine, i);
  const good = takeSnapshot(engine);
  const flipped = Buffer.from(good);
  flipped[good.length >> 1] ^= 1;
  const cases = [
    ['truncated', good.subarray(0, good.length - 9), /^snapshot: truncated/],
    ['corrupted', flipped, /^snapshot: corrupted/],
    ['not a snapshot', Buffer.from('hello, world, this is not a snapshot'), /^snapshot: not a snapshot/],
    ['a combiner\'s', takeSnapshot(new AoaRssiCombiner(gateways, 1.2, options)), /^snapshot: not an Algorithm's/],
    ['other gateways', takeSnapshot(new Algorithm(gateways.slice(1), 1.2, options)), /^snapshot: taken with another configuration/],
  ];
  for (const [name, bytes, message] of cases) {
    assert.throws(() => new Algorithm(gateways, 1.2, { ...options, snapshot: bytes }),
      (e) => e instanceof TypeError && message.test(e.message) && e.code === 'DFE_SNAPSHOT', name);
  }
  assert.throws(() => new Algorithm(gateways, 1.2, { snapshot: 'bytes' }), { message: 'You need to pass a buffer' });
  assert.throws(() => takeSnapshot({}), TypeError);
  // The classes' named methods are as they were.
  assert.ok(!Object.getOwnPropertyNames(Algorithm.prototype).includes('snapshot'));
});
