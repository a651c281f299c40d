'use strict';
// Site files the engine could not run with, or that would take long to check: each is refused
// by the site check with the path of the field, in bounded time; what the check passes at the
// edge of each range the engine takes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addon = require('../..');
const { checkSite, readSiteRaw, SiteError, MAX_SITE_BYTES, MAX_DEPTH } = require('../../server/site');
const { Pipeline } = require('../../server/pipeline');
const { smallSite } = require('./sim-fixtures');

const FLOAT_MAX = 3.4028234663852886e38;

function refusal(raw) {
  try {
    checkSite(raw);
  } catch (e) {
    assert.ok(e instanceof SiteError, e.stack);
    return e.problems;
  }
  return [];
}

function withGroup(s) {
  s.groups = [{ id: 'pair', members: ['tag1'], relative: [[0, 0, 0]] }];
  s.engine = { jump: { mode: 1 } };
  return s;
}

// Each case sets one value on the raw site and on the checked one (same place in both):
// a value at the edge of the engine's range, which both take, and one beyond it, which the
// check refuses at `field` and the engine refuses when it gets it all the same.
const EDGES = [
  ['gateway coordinate', (s, v) => { s.gateways[0].position[0] = v; }, -FLOAT_MAX, -1e39, 'site.gateways[0].position[0]: must be at least -3.4028234663852886e+38'],
  ['zone vertex', (s, v) => { s.zones[0].points[1][1] = v; }, FLOAT_MAX, 1e308, 'site.zones[0].points[1][1]: must be at most 3.4028234663852886e+38'],
  ['zone distance', (s, v) => { s.zones[0].enterDistance = v; }, FLOAT_MAX, 1e39, 'site.zones[0].enterDistance: must be at most'],
  ['reference beacon height', (s, v) => { s.referenceBeacons[0].position[2] = v; }, FLOAT_MAX, 1e39, 'site.referenceBeacons[0].position[2]: must be at most'],
  ['group offset', (s, v) => { s.groups[0].relative[0][1] = v; }, FLOAT_MAX, 1e39, 'site.groups[0].relative[0][1]: must be at most'],
  ['tag height', (s, v) => { s.tags[0].height = v; }, FLOAT_MAX, 1e39, 'site.tags[0].height: must be at most'],
  ['jump threshold', (s, v) => { s.engine.jump.threshold = v; }, FLOAT_MAX, 1e39, 'site.engine.jump.threshold: must be at most'],
  ['engine parameter string', (s, v) => { s.engine.params = v; }, '1 1 1 0 0', '0 1',
    'site.engine.params: filterWindow (value 1 of the parameter string) must be a whole number of at least 1, got "0"'],
  ['engine parameter string, hexadecimal', (s, v) => { s.engine.params = v; }, '2147483647 1e-300', '0x10 0.5',
    'site.engine.params: filterWindow (value 1 of the parameter string) must be a whole number of at least 1, got "0x10"'],
  ['engine parameter string, not numbers', (s, v) => { s.engine.params = v; }, '--window 3', '3 x',
    'site.engine.params: expected numbers separated by spaces (window, alpha, motion history, unused, motion threshold), got "3 x" (stod)'],
  ['tag parameter string', (s, v) => { s.tags[0].params = v; }, '3 1 1 0 1e308', '3 0.2 0',
    'site.tags[0].params: gsensorHistorySize (value 3 of the parameter string) must be a whole number of at least 1, got "0"'],
];

test('the check refuses, naming the field, what the engine refuses, and passes what it takes', async (t) => {
  for (const [name, set, inside, beyond, message] of EDGES) {
    await t.test(name, () => {
      const accepted = withGroup(smallSite());
      set(accepted, inside);
      assert.deepEqual(refusal(accepted), []);
      assert.doesNotThrow(() => new Pipeline(addon, checkSite(accepted)));

      const refused = withGroup(smallSite());
      set(refused, beyond);
      const problems = refusal(refused);
      assert.equal(problems.length, 1, problems.join('\n'));
      assert.ok(problems[0].startsWith(message), problems[0]);
      // Passed on regardless, the value stops the engine.
      const site = checkSite(withGroup(smallSite()));
      set(site, beyond);
      assert.throws(() => new Pipeline(addon, site), TypeError);
    });
  }
});

test('counts beyond the engine\'s array limits are refused by the check', () => {
  const many = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  const gateways = smallSite({ gateways: many(10001, (i) => ({ id: `g${i}`, map: 'f1', position: [1, 1, 3], type: 'aoa' })) });
  assert.deepEqual(refusal(gateways), ['site.gateways: takes at most 10000 entries, got an array of 10001']);
  // The engine's own refusal, for comparison: a stack trace with no field path.
  const site = checkSite(smallSite());
  site.gateways = checkSite(smallSite({ gateways: gateways.gateways.slice(0, 10000) })).gateways;
  site.gateways.push({ ...site.gateways[0], id: 'one too many' });
  assert.throws(() => new Pipeline(addon, site), { message: 'gateways: 10001 entries, at most 10000' });

  const zone = smallSite();
  zone.zones[0].points = many(100001, (i) => [i % 7, i % 5]);
  assert.deepEqual(refusal(zone), ['site.zones[0].points: takes at most 100000 entries, got an array of 100001']);
  const group = smallSite({ groups: [{ id: 'big', members: many(10001, () => 'tag1') }] });
  assert.ok(refusal(group)[0].startsWith('site.groups[0].members: takes at most 10000 entries'));
});

test('deep nesting, long names and many unknown fields are refused in bounded time', () => {
  let deep = 1;
  for (let i = 0; i < 100000; i++) deep = [deep];
  const nested = refusal(smallSite({ name: deep }));
  assert.deepEqual(nested, [`site.name${'[0]'.repeat(MAX_DEPTH - 1)}: nested deeper than ${MAX_DEPTH} levels`]);
  assert.deepEqual(refusal(smallSite({ name: JSON.parse(`${'{"a":'.repeat(MAX_DEPTH)}1${'}'.repeat(MAX_DEPTH)}`) })).length, 1);

  // An unknown name of a million characters: no edit distance over it, a short path.
  const long = smallSite();
  long.gateways[0][`azimuth${'x'.repeat(1e6)}`] = 1;
  assert.deepEqual(refusal(long), [`site.gateways[0].azimuthxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...: unknown field`]);
  // A short near miss still gets its suggestion.
  const near = smallSite();
  near.gateways[0].azimuthh = 1;
  assert.deepEqual(refusal(near), ['site.gateways[0].azimuthh: unknown field (did you mean "azimuth"?)']);

  // 100,000 unknown names of 100 characters: at most 50 problems are worked out.
  const wide = smallSite();
  for (let i = 0; i < 100000; i++) wide.gateways[0][`${i}`.padEnd(100, 'q')] = 1;
  assert.equal(refusal(wide).length, 50);

  const values = smallSite({ name: new Array(MAX_SITE_BYTES / 2 + 1) });
  assert.deepEqual(refusal(values), [`site: holds more than ${MAX_SITE_BYTES / 2} values`]);
});

test('a site file larger than the limit is refused before it is parsed', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-site-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'big.json');
  const text = JSON.stringify(smallSite());
  fs.writeFileSync(file, text);
  fs.truncateSync(file, MAX_SITE_BYTES + 1); // the rest reads as zero bytes
  assert.throws(() => readSiteRaw(file), { name: 'SiteError', message: `${file}: larger than ${MAX_SITE_BYTES} bytes, the most a site file may hold` });
  fs.writeFileSync(file, text.padEnd(MAX_SITE_BYTES, ' '));
  assert.deepEqual(readSiteRaw(file), smallSite());
});
