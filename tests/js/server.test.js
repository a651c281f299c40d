'use strict';
// The location server (server/): positions from simulated gateway frames over UDP and through
// its ingest, the HTTP interface (positions with age, GeoJSON, events, metrics, health, HEAD,
// CORS, bad request targets), bounded queues, malformed frames, recording and exact replay,
// and the command line.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const { LocationServer, checkSite, replay } = require('../../server');
const { IN_FLIGHT_PER_ENGINE } = require('../../server/ingest');
const support = require('./server-support');
const { needs } = require('../support/needs');
const { sim, standingSite, simulatedFrames, capturingLogger, until, sleep } = support;

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'dfe-locate.js');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-server-'));

// Feeds frames into a server in order, yielding to the event loop now and then so that
// estimations finish while frames keep arriving.
async function feed(server, frames) {
  for (let i = 0; i < frames.length; i++) {
    server.receive(frames[i].gateway, frames[i].frame, 'test');
    if (i % 16 === 15) await new Promise((resolve) => setImmediate(resolve));
  }
  await until(() => server.ingest.backlog === 0, 30000, 5);
}

// Reads a server-sent event stream as it arrives: text() so far, type, ended, close().
async function listen(url) {
  const abort = new AbortController();
  const res = await fetch(url, { signal: abort.signal });
  const reader = res.body.getReader();
  let text = '';
  const ended = (async () => {
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) return;
      text += Buffer.from(value).toString();
    }
  })();
  return { type: res.headers.get('content-type'), text: () => text, ended, close: () => { abort.abort(); return ended; } };
}

async function metric(base, line) {
  const text = await (await fetch(`${base}/metrics`)).text();
  const found = text.split('\n').find((l) => l.startsWith(line));
  return found === undefined ? undefined : Number(found.slice(found.lastIndexOf(' ') + 1));
}

// One raw HTTP exchange: the status code of the answer to `head`.
function rawStatus(port, head) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(head));
    let got = '';
    s.on('data', (b) => { got += b; });
    s.on('end', () => resolve(Number(got.split(' ')[1])));
    s.on('error', reject);
    s.setTimeout(30000, () => { s.destroy(); reject(new Error(`no answer to ${JSON.stringify(head)}`)); });
  });
}

const { describe, test } = needs(!sim && 'needs the tools variant of the add-on (build/addon_sim.node) for the simulated frames');

describe('location server', () => {
  const { frames, truth } = simulatedFrames(standingSite());

  test('locates simulated tags near their true places and serves them over HTTP', async (t) => {
    let now = Date.now();
    const { logger } = capturingLogger('warn');
    const site = checkSite(standingSite({ server: { http: { port: 0 }, workers: 2, silentAfterS: 5 } }));
    const server = new LocationServer(site, { logger, now: () => now });
    t.after(() => server.stop());
    const { http } = await server.start();
    const base = `http://127.0.0.1:${http.port}`;

    // The event stream: the positions arrive as "position" events.
    const events = await listen(`${base}/events`);
    assert.equal(events.type, 'text/event-stream; charset=utf-8');

    await feed(server, frames.filter((f) => f.gateway !== 'g4'));
    now += 1500;
    const positions = await (await fetch(`${base}/api/positions`)).json();
    assert.deepEqual(Object.keys(positions).sort(), ['a', 'b']);
    for (const [id, p] of Object.entries(positions)) {
      const miss = Math.hypot(p.x - truth.get(id).x, p.y - truth.get(id).y);
      assert.ok(miss < 0.5, `${id} at (${p.x}, ${p.y}), ${miss.toFixed(2)} m from the truth`);
      assert.equal(p.map, 'f1');
      assert.ok(p.ageMs >= 1500 && p.ageMs < 5000, `age ${p.ageMs}`);
      assert.equal(p.time, new Date(p.timestamp).toISOString());
    }
    const one = await fetch(`${base}/api/positions/${encodeURIComponent('a')}`);
    assert.equal((await one.json()).tag, 'a');
    assert.equal((await fetch(`${base}/api/positions/nobody`)).status, 404);

    const geo = await (await fetch(`${base}/api/geojson/f1`)).json();
    assert.equal(geo.type, 'FeatureCollection');
    assert.deepEqual(geo.features.map((f) => f.id).sort(), ['a', 'b']);
    assert.deepEqual(geo.features.find((f) => f.id === 'a').geometry.coordinates, [positions.a.x, positions.a.y]);
    assert.equal((await fetch(`${base}/api/geojson/f9`)).status, 404);

    await until(() => /event: position\ndata: \{"tag":"a"/.test(events.text()), 30000);
    await events.close();

    // Health: g4 never reported; once the server has run longer than silentAfterS it is named.
    assert.equal((await fetch(`${base}/health`)).status, 200);
    now += 4000;
    for (const id of ['g1', 'g2', 'g3']) server.receive(id, frames.find((f) => f.gateway === id).frame, 'test');
    await until(() => server.ingest.backlog === 0, 30000, 5);
    const health = await fetch(`${base}/health`);
    assert.equal(health.status, 503);
    const h = await health.json();
    assert.equal(h.status, 'degraded');
    assert.deepEqual(h.silentGateways, ['g4']);
    assert.match(h.problems[0], /silent gateways: g4/);
    // Every gateway's state: g1-g3 heard just now (by the server's clock), g4 never.
    assert.deepEqual(h.gateways, ['g1', 'g2', 'g3', 'g4'].map((id) => ({ id, kind: 'circular', heardAgoS: id === 'g4' ? null : 0, silent: id === 'g4' })));
    // A silent gateway makes the server degraded, not unready nor dead.
    assert.equal((await fetch(`${base}/health/live`)).status, 200);
    const ready = await fetch(`${base}/health/ready`);
    assert.deepEqual([ready.status, await ready.json()], [200, { status: 'ready' }]);

    // Metrics: counters by gateway kind, the latency histograms, per-gateway last seen.
    const n = frames.filter((f) => f.gateway !== 'g4').length + 3;
    assert.equal(await metric(base, 'dfe_reports_received_total{kind="circular",input="test"}'), n);
    assert.equal(await metric(base, 'dfe_reports_estimated_total{kind="circular"}'), n);
    assert.ok(await metric(base, 'dfe_locate_results_total{engine="engine"}') > 0);
    assert.equal(await metric(base, 'dfe_report_to_position_seconds_count'), await metric(base, 'dfe_locate_results_total{engine="engine"}'));
    assert.ok(await metric(base, 'dfe_estimation_seconds_count{kind="circular"}') === n);
    assert.equal(await metric(base, 'dfe_gateway_last_seen_timestamp_seconds{gateway="g4",kind="circular"}'), 0);
    assert.ok(await metric(base, 'dfe_gateway_last_seen_timestamp_seconds{gateway="g1",kind="circular"}') > 1e9);
    const text = await (await fetch(`${base}/metrics`)).text();
    assert.ok(!/tag="|"a"|"b"/.test(text.replace(/^#.*$/gm, '')), 'a tag identifier in a metric label');
    // Estimations take microseconds: the buckets start at 5 us. The process metrics keep
    // prom-client's standard names, which stock dashboards look for.
    assert.match(text, /^dfe_estimation_seconds_bucket\{le="0\.000005",kind="circular"\} \d+$/m);
    assert.match(text, /^process_cpu_seconds_total \d/m);
    assert.match(text, /^nodejs_eventloop_lag_seconds \d/m);
    assert.doesNotMatch(text, /^dfe_(process|nodejs)_/m);
  });

  test('positions go out at most once per tag and interval, and the latest always goes out', async (t) => {
    const site = checkSite(standingSite({ server: { http: { port: 0 }, positionIntervalMs: 60000 } }));
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    const { http } = await server.start();
    const stream = await listen(`http://127.0.0.1:${http.port}/events`);
    let located = 0;
    server.on('position', () => located++);
    await until(() => server.eventClients.size === 1, 30000);
    await feed(server, frames);
    const latest = server.latest();
    await server.stop();
    await stream.ended;
    const events = stream.text().split('\n').filter((l) => l.startsWith('data: ')).map((l) => JSON.parse(l.slice(6)));
    assert.ok(located > 20, `${located} positions`);
    // The first of each tag at once, the latest of each when the server stops.
    assert.equal(events.length, 4, JSON.stringify(events.map((e) => e.tag)));
    for (const tag of ['a', 'b']) {
      const mine = events.filter((e) => e.tag === tag);
      assert.deepEqual({ ...mine[mine.length - 1], ageMs: latest[tag].ageMs }, latest[tag]);
    }
  });

  test('HTTP: HEAD, CORS, methods, and request targets that are not paths', async (t) => {
    const site = checkSite(standingSite({ server: { http: { cors: ['http://example.test'] } } }));
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    const { http } = await server.start();
    const base = `http://127.0.0.1:${http.port}`;
    assert.equal(http.address, '127.0.0.1');

    const get = await fetch(`${base}/api/positions`, { headers: { origin: 'http://example.test' } });
    assert.equal(get.headers.get('access-control-allow-origin'), 'http://example.test');
    const other = await fetch(`${base}/api/positions`, { headers: { origin: 'http://other.test' } });
    assert.equal(other.headers.get('access-control-allow-origin'), null);
    const head = await fetch(`${base}/api/site`, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.ok(Number(head.headers.get('content-length')) > 10);
    assert.equal((await head.arrayBuffer()).byteLength, 0);
    assert.equal((await fetch(`${base}/`, { method: 'HEAD' })).headers.get('content-type'), 'text/html; charset=utf-8');
    const pre = await fetch(`${base}/api/positions`, {
      method: 'OPTIONS', headers: { origin: 'http://example.test', 'access-control-request-method': 'GET', 'access-control-request-headers': 'x-client' },
    });
    assert.equal(pre.status, 204);
    assert.match(pre.headers.get('access-control-allow-methods'), /GET/);
    assert.equal(pre.headers.get('access-control-allow-headers'), 'x-client');
    const post = await fetch(`${base}/api/positions`, { method: 'POST', body: '{}' });
    assert.equal(post.status, 405);
    assert.equal(post.headers.get('allow'), 'GET, HEAD, OPTIONS');

    for (const target of ['//', 'http://[::1', '//evil.example/health', '/api/positions/%E0%A4%A', 'x']) {
      assert.equal(await rawStatus(http.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`), 400, target);
    }
    assert.equal(await rawStatus(http.port, 'GET /api/site HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'), 200);
  });

  test('a full queue drops its oldest reports; bad frames and unknown gateways are counted by kind', async (t) => {
    const site = checkSite(standingSite({ server: { http: { port: 0 }, workers: 1, queuePerGateway: 2 } }));
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    const { http } = await server.start();
    const base = `http://127.0.0.1:${http.port}`;
    // With one estimator engine, IN_FLIGHT_PER_ENGINE estimations run, two reports wait, and
    // the other 20 push the oldest out.
    const running = IN_FLIGHT_PER_ENGINE;
    const burst = frames.filter((f) => f.gateway === 'g1').slice(0, running + 22);
    assert.equal(burst.length, running + 22);
    for (const f of burst) server.receive('g1', f.frame, 'test');
    assert.equal(server.ingest.backlog, running + 2);
    const good = burst[0].frame;
    server.receive('g2', good.subarray(0, 600), 'test');
    server.receive('g2', Buffer.concat([good, Buffer.alloc(3000)]), 'test');
    server.receive('g3', Buffer.concat([Buffer.from('XX'), good.subarray(2)]), 'test');
    server.receive('nobody', good, 'test');
    await until(() => server.ingest.backlog === 0, 30000, 5);
    const dropped = (reason, kind) => metric(base, `dfe_reports_dropped_total{reason="${reason}",kind="${kind}"}`);
    assert.equal(await dropped('queue full', 'circular'), 20);
    assert.equal(await dropped('short', 'circular'), 1);
    assert.equal(await dropped('oversized', 'circular'), 1);
    assert.equal(await dropped('malformed', 'circular'), 1);
    assert.equal(await dropped('unknown gateway', 'unknown'), 1);
    assert.equal(await metric(base, 'dfe_reports_estimated_total{kind="circular"}'), running + 2);
  });

  test('UDP: a gateway fleet on loopback in the existing datagram format', async (t) => {
    const sockets = await Promise.all([0, 1, 2, 3, 4].map(() => new Promise((resolve) => {
      const s = dgram.createSocket('udp4');
      s.bind(0, '127.0.0.1', () => resolve(s));
    })));
    t.after(() => { for (const s of sockets) s.close(); });
    const raw = standingSite({ server: { http: { port: 0 }, udp: { address: '127.0.0.1', port: 0 } } });
    raw.gateways.forEach((g, i) => Object.assign(g, { address: '127.0.0.1', port: sockets[i].address().port }));
    const server = new LocationServer(checkSite(raw), { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    const { udp, http } = await server.start();
    const index = new Map(raw.gateways.map((g, i) => [g.id, i]));
    for (const [i, f] of frames.entries()) {
      await new Promise((resolve) => sockets[index.get(f.gateway)].send(f.frame, udp.port, '127.0.0.1', resolve));
      if (i % 8 === 7) await sleep(1);
    }
    await new Promise((resolve) => sockets[4].send(frames[0].frame, udp.port, '127.0.0.1', resolve));
    const base = `http://127.0.0.1:${http.port}`;
    await until(async () => (await metric(base, 'dfe_reports_dropped_total{reason="unknown sender",kind="unknown"}')) === 1, 30000);
    await until(async () => (await metric(base, 'dfe_reports_received_total{kind="circular",input="udp"}')) === frames.length, 30000);
    await until(() => server.ingest.backlog === 0, 30000);
    const positions = await (await fetch(`${base}/api/positions`)).json();
    for (const id of ['a', 'b']) assert.ok(Math.hypot(positions[id].x - truth.get(id).x, positions[id].y - truth.get(id).y) < 0.5, JSON.stringify(positions[id]));
  });

  test('a recording of the raw reports replays to the positions the server published', async (t) => {
    const dir = tmp();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const walking = simulatedFrames({ ...standingSite({ duration: 3 }), tags: [
      { id: 'w', trajectory: { map: 'f1', speed: 1, waypoints: [[4, 4], [8, 4], [8, 6]] } },
      { id: 's', trajectory: { map: 'f1', at: [6, 5] } },
    ] });
    // The public add-on locates by each request's event time, so the replay needs no clock.
    const addon = require('../..');
    const probe = new LocationServer(walking.site, { logger: capturingLogger('silent').logger, addon });
    t.after(() => probe.stop());
    await probe.start();
    await feed(probe, walking.frames.slice(0, 60));
    assert.equal(probe.eventTime, true, 'the add-on returns the event time of each request');
    await probe.stop();

    const file = path.join(dir, 'recording.jsonl');
    const raw = { ...walking.site.source, server: { http: { port: 0 }, workers: 3, mqtt: { url: 'mqtt://127.0.0.1:1', password: 'secret-word' } } };
    const server = new LocationServer(checkSite(raw), { logger: capturingLogger('silent').logger, addon, record: file, mqtt: null });
    t.after(() => server.stop());
    await server.start();
    const published = [];
    server.on('position', (p) => published.push(p));
    await feed(server, walking.frames);
    await server.stop();
    assert.ok(published.length > 100, `${published.length} positions`);

    const header = JSON.parse(fs.readFileSync(file, 'utf8').split('\n')[0]);
    assert.equal(header.stream, 'dfe-sim');
    assert.equal(header.site.server, undefined, 'the server section (credentials) must not be recorded');
    const again = replay(file, { addon });
    assert.equal(again.counts.records, walking.frames.length);
    assert.deepEqual(again.positions, published);
  });

  test('engine lines go to the structured log through the engine\'s log sink', () => {
    const log = capturingLogger('info');
    const site = checkSite(standingSite());
    const server = new LocationServer(site, { logger: log.logger });
    const [zone] = site.zones;
    server.pipeline.engines[0].algo.addZone(zone.id, zone.map, [[0, 0, 0], [1, 0, 0], [1, 1, 0]]);
    assert.ok(log.lines.some((l) => l.source === 'engine' && l.msg === 'alreay have this zone'), JSON.stringify(log.lines));
  });

  test('the command line: a bad site file is refused with the field; SIGTERM stops cleanly', async (t) => {
    const dir = tmp();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const siteFile = path.join(dir, 'site.json');
    // Every position goes out on the event stream (no interval), to compare with the replay.
    const raw = standingSite({ server: { http: { port: 0 }, udp: { port: 0 }, positionIntervalMs: 0 } });
    raw.gateways[1].modelname = 'AOA-C8';
    fs.writeFileSync(siteFile, JSON.stringify(raw));
    const bad = spawn(process.execPath, [bin, 'serve', '--site', siteFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    bad.stderr.on('data', (b) => { err += b; });
    assert.equal(await new Promise((resolve) => bad.once('exit', resolve)), 1);
    assert.match(err, /site\.gateways\[1\]\.modelname: unknown field \(did you mean "modelName"\?\)/);

    delete raw.gateways[1].modelname;
    const sender = dgram.createSocket('udp4');
    await new Promise((resolve) => sender.bind(0, '127.0.0.1', resolve));
    t.after(() => sender.close());
    Object.assign(raw.gateways[0], { address: '127.0.0.1', port: sender.address().port });
    fs.writeFileSync(siteFile, JSON.stringify(raw));
    const recording = path.join(dir, 'raw.jsonl');
    const proc = spawn(process.execPath, [bin, 'serve', '--site', siteFile, '--record', recording], { stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => { if (proc.exitCode === null) proc.kill('SIGKILL'); });
    const lines = [];
    readline.createInterface({ input: proc.stdout }).on('line', (l) => { if (l.startsWith('{')) lines.push(JSON.parse(l)); });
    const listening = await until(() => lines.find((l) => l.msg === 'listening'), 30000, 'the "listening" line');
    const events = await listen(`http://127.0.0.1:${listening.http.port}/events`);
    await until(() => events.text().startsWith('retry:'), 30000, 'the event stream to open');
    const g1 = frames.filter((f) => f.gateway === 'g1').slice(0, 30);
    for (const f of g1) await new Promise((resolve) => sender.send(f.frame, listening.udp.port, '127.0.0.1', resolve));
    // Stopped only once every datagram is in: unread ones would go with the socket.
    const received = () => metric(`http://127.0.0.1:${listening.http.port}`, 'dfe_reports_received_total{kind="circular",input="udp"}');
    await until(async () => (await received()) === g1.length, 30000, async () => `every datagram, ${await received()} of ${g1.length} received`);
    proc.kill('SIGTERM');
    assert.equal(await new Promise((resolve) => proc.once('exit', resolve)), 0);
    assert.equal(lines[lines.length - 1].msg, 'stopped');
    await events.ended;
    const published = events.text().split('\n\n').filter((e) => e.startsWith('event: position\n'))
      .map((e) => JSON.parse(e.slice(e.indexOf('data: ') + 6)));
    // The recording holds every report and replays from the command line.
    const replayed = spawn(process.execPath, [bin, 'replay', recording, '--out', path.join(dir, 'positions.jsonl')], { stdio: 'ignore' });
    assert.equal(await new Promise((resolve) => replayed.once('exit', resolve)), 0);
    assert.equal(fs.readFileSync(recording, 'utf8').trim().split('\n').length, 1 + g1.length);
    const positions = fs.readFileSync(path.join(dir, 'positions.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    // The replay gives exactly the positions the serving process published, in their order.
    assert.ok(published.length > 0, 'the server published no position');
    assert.deepEqual(positions, published);
  });
});
