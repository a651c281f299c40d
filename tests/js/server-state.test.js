'use strict';
// The server's state file (serve --state): a server stopped half-way through a stream and
// started again from its state file publishes, for the rest of the stream, exactly what a
// server that was never stopped publishes; a state file of another site, of another version or
// damaged is refused with a log line and the server starts cold.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const { LocationServer, checkSite } = require('../../server');
const { decode } = require('../../server/state');
const { sim, simulatedFrames, capturingLogger, until } = require('./server-support');
const { mixedSite } = require('./sim-fixtures');
const { needs } = require('../support/needs');

const { describe, test, after } = needs(!sim && 'needs the tools variant of the add-on (build/addon_sim.node) for the simulated frames');
const addon = require('../..');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-'));

// The mixed floor (angle and strength-only gateways: two engines and the combiner; a group;
// reference beacons the tags scan) with a walking tag and one in a corner; every position
// published (no interval).
function stateSite(server = {}) {
  const raw = mixedSite({ duration: 6, radio: { profile: 'clean' } });
  raw.tags.push({ id: 'walker', trajectory: { map: 'f1', speed: 1.2, waypoints: [[2, 8], [10, 8], [10, 2]] } });
  // Far from the angle gateways, near a strength-only one: the combiner's history decides.
  raw.tags.push({ id: 'corner', motionSensor: false, trajectory: { map: 'f1', at: [11.5, 0.5] } });
  raw.server = { http: { port: 0 }, workers: 2, positionIntervalMs: 0, ...server };
  return raw;
}

const BASE_MS = Date.UTC(2025, 0, 1);

// Feeds frames and scans at their simulated times (the server's clock follows them).
async function feed(server, clock, items) {
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    clock.now = BASE_MS + it.t;
    if (it.scan) server.receiveScan(it.scan.tag, JSON.stringify({ ref: it.scan.ref, rssi: it.scan.rssi }));
    else server.receive(it.gateway, it.frame, 'test');
    if (i % 16 === 15) await new Promise((resolve) => setImmediate(resolve));
  }
  await until(() => server.ingest.backlog === 0, 30000, 5);
}

// A started server of `raw` (options: state file), stopped when test `t` ends; `published`
// collects its positions.
async function serve(t, raw, options = {}) {
  const clock = { now: BASE_MS };
  const log = capturingLogger('info');
  const server = new LocationServer(checkSite(raw), { addon, logger: log.logger, now: () => clock.now, mqtt: null, ...options });
  const published = [];
  server.on('position', (p) => published.push(p));
  t.after(() => server.stop());
  await server.start();
  return { server, clock, published, log };
}

// The state file's parts as documented: magic, header length, header, snapshots, SHA-256.
function rewriteHeader(bytes, change) {
  const length = bytes.readUInt32LE(8);
  const header = JSON.parse(bytes.subarray(12, 12 + length).toString());
  change(header);
  const head = Buffer.from(JSON.stringify(header));
  const size = Buffer.alloc(4);
  size.writeUInt32LE(head.length);
  const body = Buffer.concat([bytes.subarray(0, 8), size, head, bytes.subarray(12 + length, bytes.length - 32)]);
  return Buffer.concat([body, crypto.createHash('sha256').update(body).digest()]);
}

function rehash(bytes) {
  const body = bytes.subarray(0, bytes.length - 32);
  return Buffer.concat([body, crypto.createHash('sha256').update(body).digest()]);
}

describe('the server\'s state file', () => {
  // The simulator gives strength-only gateways levels, not frames: each of them sends the frames
  // of an angle gateway instead (their strength is what it measures of them).
  const strengthOf = { g1: 'r1', g2: 'r2', g3: 'r3' };
  const all = (sim ? simulatedFrames(stateSite()).all : [])
    .flatMap((f) => (strengthOf[f.gateway] ? [f, { ...f, gateway: strengthOf[f.gateway] }] : [f]));
  const half = Math.floor(all.length / 2);
  const dir = tmp();
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The state the first test saved half-way, damaged in turn by the refusal tests.
  const saved = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-')), 'saved.state');
  after(() => fs.rmSync(path.dirname(saved), { recursive: true, force: true }));

  test('a server restarted from its state file goes on exactly as one never stopped', async (t) => {
    const never = await serve(t, stateSite());
    await feed(never.server, never.clock, all.slice(0, half));
    const before = never.published.length;
    await feed(never.server, never.clock, all.slice(half));
    await never.server.stop();
    const expected = never.published.slice(before);
    assert.ok(expected.length > 100, `${expected.length} positions after the restart point`);
    assert.ok(expected.some((p) => p.source === 'group'), 'group positions too');

    // Stopped half-way (its site has credentials, which the file must not hold) ...
    const state = path.join(dir, 'server.state');
    const first = await serve(t, stateSite({ mqtt: { url: 'mqtt://127.0.0.1:1', username: 'site-user', password: 'secret-word' } }), { state });
    assert.ok(first.log.lines.some((l) => l.msg === 'no state file yet; starting cold'));
    await feed(first.server, first.clock, all.slice(0, half));
    await first.server.stop();
    assert.ok(first.log.lines.some((l) => l.msg === 'state saved'), JSON.stringify(first.log.lines));
    const bytes = fs.readFileSync(state);
    assert.ok(!bytes.includes('secret-word') && !bytes.includes('site-user'), 'credentials in the state file');
    assert.deepEqual(fs.readdirSync(dir), ['server.state'], 'no temporary file left');
    fs.copyFileSync(state, saved);

    // ... and started again from the file.
    const second = await serve(t, stateSite(), { state });
    const resumed = second.log.lines.find((l) => l.msg === 'resumed from the state file');
    assert.ok(resumed, JSON.stringify(second.log.lines));
    assert.deepEqual(second.server.positions.dump(), first.server.positions.dump());
    await feed(second.server, second.clock, all.slice(half));
    await second.server.stop();
    assert.deepEqual(second.published, expected);
    assert.deepEqual(second.server.positions.dump(), never.server.positions.dump());

    // A cold start from the same point gives other positions: the state is what makes them equal.
    const cold = await serve(t, stateSite());
    await feed(cold.server, cold.clock, all.slice(half));
    await cold.server.stop();
    assert.notDeepEqual(cold.published, expected);
  });

  const refusals = [
    ['another site (a gateway moved)', (b) => b, (raw) => { raw.gateways[0].position = [3, 3.5, 3]; }, /another site/],
    ['another version', (b) => rewriteHeader(b, (h) => { h.writtenBy = 'dfe-locate 0.0.1'; }), null, /written by dfe-locate 0\.0\.1, this is dfe-locate /],
    ['another format version', (b) => rewriteHeader(b, (h) => { h.format = 2; }), null, /format version 2/],
    ['a flipped byte', (b) => { const c = Buffer.from(b); c[c.length >> 1] ^= 0x10; return c; }, null, /checksum/],
    ['cut short', (b) => b.subarray(0, b.length >> 1), null, /checksum/],
    ['not a state file', () => Buffer.from('{"tags": {}}\n'), null, /not a state file/],
    ['an engine snapshot damaged under a good checksum', (b) => { const c = Buffer.from(b); c[c.length - 40] ^= 0x10; return rehash(c); }, null, /^snapshot: /],
    ['a snapshot of one engine given for another', (b) => rewriteHeader(b, (h) => { [h.engines[0].name, h.engines[1].name] = [h.engines[1].name, h.engines[0].name]; }), null, /^snapshot: /],
    ['an engine entry that is no object', (b) => rewriteHeader(b, (h) => { h.engines[0] = null; }), null, /an engine without a name/],
    ['positions that are not a dump', (b) => rewriteHeader(b, (h) => { h.positions.recency.pop(); }), null, /positions: not a dump/],
  ];
  for (const [name, damage, changeSite, reason] of refusals) {
    test(`a state file of ${name} is refused and the server starts cold`, async (t) => {
      const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-')), 'server.state');
      t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
      const bytes = damage(fs.readFileSync(saved));
      fs.writeFileSync(file, bytes);
      const raw = stateSite();
      if (changeSite) changeSite(raw);
      const { server, log } = await serve(t, raw, { state: file });
      const line = log.lines.find((l) => l.msg === 'state file refused; starting cold');
      assert.ok(line, JSON.stringify(log.lines));
      assert.match(line.reason.replace(/^the state file is /, ''), reason);
      assert.equal(line.level, 40);
      assert.equal(server.positions.size, 0);
      for (const e of server.pipeline.engines) assert.equal(e.algo.tagStats().tags, 0, e.name);
      assert.equal(server.pipeline.located.size, 0);
      // The refused file is kept beside; the server saves its own.
      assert.equal(line.keptAs, `${file}.refused`);
      assert.ok(fs.readFileSync(`${file}.refused`).equals(bytes));
      assert.ok(!fs.readFileSync(file).equals(bytes));
    });
  }

  test('a start removes the temporary files a killed save left, not one being written', async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const [left, writing, other] = ['.server.state.1.dead.tmp', '.server.state.2.live.tmp', '.other.state.1.dead.tmp'];
    for (const name of [left, writing, other]) fs.writeFileSync(path.join(folder, name), 'partial');
    const hourAgo = new Date(Date.now() - 3600e3);
    for (const name of [left, other]) fs.utimesSync(path.join(folder, name), hourAgo, hourAgo);
    await serve(t, stateSite(), { state: path.join(folder, 'server.state') });
    assert.deepEqual(fs.readdirSync(folder).sort(), [writing, other, 'server.state'].sort());
  });

  test('event times go on from the last one saved, also when the clock reads earlier', async (t) => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-')), 'server.state');
    t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
    fs.copyFileSync(saved, file);
    const { server, clock, published } = await serve(t, stateSite(), { state: file });
    const last = BASE_MS + Math.max(...all.slice(0, half).map((f) => f.t));
    const next = all.slice(half).find((f) => !f.scan);
    clock.now = BASE_MS;  // a clock set back
    server.receive(next.gateway, next.frame, 'test');
    await until(() => server.ingest.backlog === 0, 30000, 5);
    assert.ok(published.length > 0);
    for (const p of published) assert.equal(p.timestamp, last);
  });

  test('a stop while the start waits for the broker saves once and leaves no timer', async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const raw = stateSite({ stateEveryS: 0.01, mqtt: { url: 'mqtt://127.0.0.1:1' } });
    const log = capturingLogger('info');
    const server = new LocationServer(checkSite(raw), { addon, logger: log.logger, state: path.join(folder, 'server.state') });
    const started = server.start();
    await server.stop();
    await started;
    assert.equal(server.stateKeeper.timer, null);
    assert.equal(log.lines.filter((l) => l.msg === 'state saved').length, 1);
    assert.deepEqual(fs.readdirSync(folder), ['server.state']);
  });

  test('a state file that cannot be written fails the start', async (t) => {
    const server = new LocationServer(checkSite(stateSite()), { addon, logger: capturingLogger('silent').logger, mqtt: null, state: path.join(dir, 'missing', 'server.state') });
    t.after(() => server.stop());
    await assert.rejects(server.start(), /^Error: cannot write the state file .*missing.server\.state: ENOENT/);
    assert.equal(server.state, 'failed');
  });

  test('a running server saves its state every stateEveryS, and the file resumes', async (t) => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-')), 'server.state');
    t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
    const { server, clock } = await serve(t, stateSite({ stateEveryS: 0.05 }), { state: file });
    await feed(server, clock, all.slice(0, 200));
    const tags = server.positions.size;
    assert.ok(tags > 0);
    // A save after the last report (one may have come between them too).
    const holdsAll = () => {
      try {
        return decode(fs.readFileSync(file), server.site).header.positions.entries.length === tags;
      } catch {
        return false;
      }
    };
    await until(holdsAll, 10000, 'a periodic save holding every tag');
    const again = await serve(t, stateSite(), { state: file });
    assert.ok(again.log.lines.some((l) => l.msg === 'resumed from the state file'), JSON.stringify(again.log.lines));
    assert.equal(again.server.positions.size, tags);
  });

  test('the command line: --state saves at SIGTERM and the next start resumes from it', async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-state-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const siteFile = path.join(folder, 'site.json');
    fs.writeFileSync(siteFile, JSON.stringify(stateSite()));
    const state = path.join(folder, 'site.state');
    const bin = path.join(__dirname, '..', '..', 'bin', 'dfe-locate.js');
    const run = async () => {
      const proc = spawn(process.execPath, [bin, 'serve', '--site', siteFile, '--state', state], { stdio: ['ignore', 'pipe', 'inherit'] });
      t.after(() => { if (proc.exitCode === null) proc.kill('SIGKILL'); });
      const lines = [];
      const exited = new Promise((resolve) => proc.once('exit', resolve));
      readline.createInterface({ input: proc.stdout }).on('line', (l) => { if (l.startsWith('{')) lines.push(JSON.parse(l)); });
      await until(() => lines.some((l) => l.msg === 'listening'), 30000, 'the "listening" line');
      proc.kill('SIGTERM');
      assert.equal(await exited, 0);
      return lines.map((l) => l.msg);
    };
    const first = await run();
    assert.ok(first.includes('no state file yet; starting cold') && first.includes('state saved'), first.join(' | '));
    const second = await run();
    assert.ok(second.includes('resumed from the state file') && second.includes('state saved'), second.join(' | '));
  });
});
