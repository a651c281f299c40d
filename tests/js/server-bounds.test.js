'use strict';
// The location server against hostile HTTP clients and failed starts: listings and the first
// dump of the event stream written in paced steps that wait for the client (each stored tag
// once, names of Object.prototype included), connections capped and counted, sockets of
// refused requests destroyed, 405/414/431, live only once started, and a start that fails
// half-way closing what it opened.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Writable } = require('node:stream');

const { LocationServer, checkSite } = require('../../server');
const { LatestPositions } = require('../../server/positions');
const { Pacer } = require('../../server/pacer');
const { needs } = require('../support/needs');
const { streamEntries, HIGH_WATER_BYTES, CHUNK_ENTRIES } = require('../../server/http');
const frame = require('../../server/frame');
const support = require('./server-support');

const { standingSite, capturingLogger, until, freePort } = support;
const bin = path.join(__dirname, '..', '..', 'bin', 'dfe-locate.js');
const quiet = () => capturingLogger('silent').logger;
const turns = async (n) => {
  for (let i = 0; i < n; i++) await new Promise((resolve) => setImmediate(resolve));
};

// A store of positions for tags `ids`, each at (i, 2i) with event time 1000 + i.
function storeOf(ids, options = {}) {
  const store = new LatestPositions({ maxTags: 1e6, ...options });
  ids.forEach((tag, i) => put(store, tag, i, 1000 + i));
  return store;
}

function put(store, tag, x, t) {
  const p = { tag, source: 'engine', map: 'f1', zone: 'west', x, y: 2 * x, z: null, timestamp: t, time: new Date(t).toISOString(), gateway: 'g1' };
  store.set(p, JSON.stringify(p), t);
}

// A response that takes `takes` bytes, then nothing until read() is called; text(): what it
// took.
function stalledClient(takes = 0) {
  const chunks = [];
  const waiting = [];
  let reading = false;
  let taken = 0;
  const res = new Writable({
    highWaterMark: 16 * 1024,
    write(chunk, _enc, done) {
      chunks.push(chunk);
      taken += chunk.length;
      if (reading || taken <= takes) done();
      else waiting.push(done);
    },
  });
  res.read = () => {
    reading = true;
    for (const done of waiting.splice(0)) done();
  };
  res.text = () => Buffer.concat(chunks).toString();
  return res;
}

const listing = { open: '{', separator: ',', close: '}', item: (e, now) => `${JSON.stringify(e.tag)}:{"x":${e.position.x},"ageMs":${now - e.position.timestamp}}` };

describe('listings in paced steps', () => {
  const ids = [...Array.from({ length: 3000 }, (_, i) => `t${i}`), '__proto__', 'valueOf', 'constructor', 'a"b\\c'];

  test('a listing waits while the client does not read, then holds every stored tag exactly once', async () => {
    const server = { positions: storeOf(ids), pacer: new Pacer(), now: () => 10000, internalError: (e) => { throw e; } };
    const res = stalledClient();
    streamEntries(server, res, listing);
    await turns(50);
    // Parked on the client: at most the high-water mark and one step's worth more buffered.
    assert.equal(server.pacer.waiting, 0);
    assert.ok(!res.writableEnded);
    assert.ok(res.writableLength <= HIGH_WATER_BYTES + CHUNK_ENTRIES * 64, `${res.writableLength} bytes buffered`);
    res.read();
    await new Promise((resolve) => res.on('finish', resolve));
    const parsed = JSON.parse(res.text());
    assert.deepEqual(Object.keys(parsed).sort(), [...ids].sort());
    ids.forEach((tag, i) => assert.deepEqual({ ...parsed[tag] }, { x: i, ageMs: 10000 - (1000 + i) }, tag));
  });

  test('a tag changed, added or removed during a listing: newest value, never twice, never a late one', async () => {
    const store = storeOf(ids);
    const server = { positions: store, pacer: new Pacer(), now: () => 10000, internalError: (e) => { throw e; } };
    const res = stalledClient(20000);
    streamEntries(server, res, listing);
    await turns(50);
    const passed = Object.keys(JSON.parse(`${res.text()}}`));
    assert.ok(passed.length > 0 && passed.length < ids.length, `${passed.length} listed before the client stalled`);
    const before = passed[0];
    const after = 'valueOf';
    assert.ok(!passed.includes(after));
    put(store, before, -1, 5000);      // updated after it was listed: listed once, old value
    put(store, after, -2, 5000);       // updated before it is listed: the newest value
    store.remove('t2999', 'evicted');  // removed before it is listed: left out
    store.remove(passed[1], 'evicted');
    put(store, passed[1], -3, 5000);   // came back after it was listed: not again
    put(store, 'late', -4, 5000);      // added after the listing began: left out
    res.read();
    await new Promise((resolve) => res.on('finish', resolve));
    const text = res.text();
    const parsed = JSON.parse(text);
    const keys = [...text.matchAll(/"((?:[^"\\]|\\.)*)":\{"x"/g)].map((m) => JSON.parse(`"${m[1]}"`));
    assert.equal(new Set(keys).size, keys.length, 'a tag listed twice');
    assert.deepEqual(new Set(keys), new Set(ids.filter((t) => t !== 't2999')));
    assert.equal(parsed[before].x, 0);
    assert.equal(parsed[after].x, -2);
  });

  test('the pacer gives the event loop back between steps however many tasks wait', async () => {
    const pacer = new Pacer({ budgetMs: 2 });
    let steps = 0;
    const busy = () => {
      const end = Date.now() + 1;
      while (Date.now() < end) { /* a step of 1 ms */ }
      steps++;
      return steps < 400;
    };
    for (let i = 0; i < 20; i++) pacer.add({ step: busy });
    const seen = await new Promise((resolve) => setTimeout(() => resolve(steps), 0));
    assert.ok(seen < 50, `a timer waited for ${seen} steps`);
    await until(() => pacer.waiting === 0, 10000, 5);
  });
});

describe('the latest positions follow the engine objects\' tag rules', () => {
  test('expiry by event time and eviction beyond maxTags, each heard once with its reason', () => {
    const removed = [];
    const store = storeOf(['a', 'b', 'c'], { maxTags: 3, timeoutMs: 100, onRemove: (tag, reason) => removed.push([tag, reason]) });
    put(store, 'a', 9, 1050);                    // a is now the most recent
    put(store, 'd', 9, 1060);                    // beyond 3 tags: b (least recently updated) goes
    assert.deepEqual(removed, [['b', 'evicted']]);
    assert.equal(store.expire(1101), 0);         // c seen at 1002: 99 ms ago
    assert.equal(store.expire(1102), 1);
    assert.deepEqual(removed, [['b', 'evicted'], ['c', 'expired']]);
    assert.deepEqual([...store.entries.keys()], ['a', 'd']);
    assert.equal(store.get('valueOf'), undefined);
  });
});

// One raw HTTP exchange: { status, head, socket } once the server ended the connection. With
// `end` false the client never ends its side, as a slow or hostile client may not.
function raw(port, text, { end = true } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1', allowHalfOpen: !end }, () => (end ? s.end(text) : s.write(text)));
    let got = '';
    s.on('data', (b) => { got += b; });
    const done = () => resolve({ status: Number(got.split(' ')[1]), head: got.split('\r\n\r\n')[0], socket: s });
    s.on('end', done);
    s.on('close', done);
    s.on('error', reject);
    s.setTimeout(20000, () => { s.destroy(); reject(new Error(`no answer to ${text.slice(0, 40)}`)); });
  });
}

describe('HTTP connections', () => {
  test('connections beyond the cap are refused and counted; a refused request\'s socket is destroyed', async (t) => {
    const site = checkSite(standingSite({ server: { http: { port: 0, maxConnections: 3 } } }));
    const server = new LocationServer(site, { logger: quiet() });
    t.after(() => server.stop());
    const { http } = await server.start();
    const idle = [];
    for (let i = 0; i < 3; i++) idle.push(await new Promise((resolve) => { const s = net.connect(http.port, '127.0.0.1', () => resolve(s)); }));
    await until(() => new Promise((resolve) => server.web.getConnections((e, n) => resolve(n === 3))));
    const refused = await raw(http.port, 'GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    assert.ok(Number.isNaN(refused.status), 'the fourth connection got an answer');
    for (const s of idle) s.destroy();
    await until(() => new Promise((resolve) => server.web.getConnections((e, n) => resolve(n === 0))));
    const text = await server.metrics.registry.getSingleMetricAsString('dfe_http_connections_refused_total');
    assert.match(text, /dfe_http_connections_refused_total 1$/m);

    // The parser refuses the request; the client keeps its side open: the server's is gone.
    const bad = await raw(http.port, 'NOT HTTP\r\n\r\n', { end: false });
    assert.equal(bad.status, 400);
    assert.ok(await until(() => new Promise((resolve) => server.web.getConnections((e, n) => resolve(n === 0)))), 'the refused socket was kept');
    bad.socket.destroy();
  });

  test('a head that does not arrive in time gets 408 and its socket destroyed', async (t) => {
    const site = checkSite(standingSite({ server: { http: { port: 0, headersTimeoutMs: 300 } } }));
    const server = new LocationServer(site, { logger: quiet() });
    t.after(() => server.stop());
    const { http } = await server.start();
    // Half a head, and the client never ends its side.
    const slow = await raw(http.port, 'GET /api/positions HTTP/1.1\r\nHost: 127.0.0.1\r\n', { end: false });
    assert.equal(slow.status, 408);
    assert.ok(await until(() => new Promise((resolve) => server.web.getConnections((e, n) => resolve(n === 0)))), 'the timed-out socket was kept');
    slow.socket.destroy();
  });

  test('CONNECT gets 405 with Allow; a long target 414; a large head 431', async (t) => {
    const server = new LocationServer(checkSite(standingSite()), { logger: quiet() });
    t.after(() => server.stop());
    const { http } = await server.start();
    const cases = [
      ['CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n', 405],
      [`GET /api/positions/${'x'.repeat(9000)} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`, 414],
      [`GET /api/positions/${'x'.repeat(20000)} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`, 414],
      [`GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${'y'.repeat(20000)}\r\nConnection: close\r\n\r\n`, 431],
      ['GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n', 200],
    ];
    for (const [text, status] of cases) {
      const r = await raw(http.port, text);
      assert.equal(r.status, status, text.slice(0, 30));
      if (status === 405) assert.match(r.head, /\r\nAllow: GET, HEAD, OPTIONS\r\n/i);
    }
  });
});

describe('starting', () => {
  test('a start that fails at any step closes what it opened and says why', async (t) => {
    const taken = dgram.createSocket('udp4');
    await new Promise((resolve) => taken.bind(0, '127.0.0.1', resolve));
    t.after(() => taken.close());
    const cases = [
      ['a UDP port in use', { udp: { address: '127.0.0.1', port: taken.address().port } }, /EADDRINUSE/],
      ['a UDP address not of this machine', { udp: { address: '192.0.2.1', port: 0 } }, /EADDRNOTAVAIL/],
      ['a missing TLS file', { udp: { address: '127.0.0.1', port: 0 }, mqtt: { url: 'mqtts://127.0.0.1:1', tls: { ca: '/nonexistent/ca.pem' } } }, /ENOENT/],
    ];
    for (const [what, section, reason] of cases) {
      const port = await freePort();
      const server = new LocationServer(checkSite(standingSite({ server: { http: { port }, ...section } })), { logger: quiet() });
      await assert.rejects(server.start(), reason, what);
      assert.equal(server.state, 'failed', what);
      const refused = await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(false); });
        s.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
      });
      assert.ok(refused, `${what}: HTTP still listens`);
      await server.stop();
    }
  });

  test('the command exits 1 with the reason when it cannot start', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-bounds-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const taken = dgram.createSocket('udp4');
    await new Promise((resolve) => taken.bind(0, '127.0.0.1', resolve));
    t.after(() => taken.close());
    const file = path.join(dir, 'site.json');
    fs.writeFileSync(file, JSON.stringify(standingSite({ server: { http: { port: 0 }, udp: { address: '127.0.0.1', port: taken.address().port } } })));
    const proc = spawn(process.execPath, [bin, 'serve', '--site', file, '--log-level', 'silent'], { stdio: ['ignore', 'ignore', 'pipe'] });
    t.after(() => { if (proc.exitCode === null) proc.kill('SIGKILL'); });
    let err = '';
    proc.stderr.on('data', (b) => { err += b; });
    assert.equal(await new Promise((resolve) => proc.once('exit', resolve)), 1);
    assert.match(err, /^dfe-locate serve: cannot start: .*EADDRINUSE/);
  });

  test('the server takes tags listed by id and rate, which the simulator refuses', async (t) => {
    const raw = standingSite({ server: { http: { port: 0 } } });
    raw.tags = [{ id: 'trolley', reportRate: 5 }, { id: 'pallet', reportRate: 1, height: 0.3 }];
    assert.throws(() => checkSite(raw), /site\.tags\[0\]: needs either "trajectory" or "follow"/);
    const site = checkSite(raw, { simulated: false });
    assert.deepEqual(site.tags.map((tag) => [tag.id, tag.reportRate, tag.height]), [['trolley', 5, 1.2], ['pallet', 1, 0.3]]);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-bounds-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'site.json');
    fs.writeFileSync(file, JSON.stringify(raw));
    const proc = spawn(process.execPath, [bin, 'serve', '--site', file, '--log-level', 'silent', '--exit-after', '0.2'], { stdio: ['ignore', 'ignore', 'pipe'] });
    t.after(() => { if (proc.exitCode === null) proc.kill('SIGKILL'); });
    let err = '';
    proc.stderr.on('data', (b) => { err += b; });
    assert.equal(await new Promise((resolve) => proc.once('exit', resolve)), 0, err);
  });

  test('/health/live says live only once the server has started', async (t) => {
    // A broker that takes the connection and never answers keeps the start waiting.
    const silent = net.createServer(() => {});
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    t.after(() => silent.close());
    const port = await freePort();
    const site = checkSite(standingSite({ server: { http: { port }, mqtt: { url: `mqtt://127.0.0.1:${silent.address().port}` } } }));
    const server = new LocationServer(site, { logger: quiet() });
    const started = server.start();
    const live = () => fetch(`http://127.0.0.1:${port}/health/live`).then(async (r) => [r.status, (await r.json()).status], () => null);
    assert.deepEqual(await until(live, 5000), [503, 'starting']);
    await server.stop();
    await started;
    assert.equal(server.state, 'stopped');
  });
});

const withSim = needs(!support.sim && 'needs the tools variant of the add-on for the site fixture');
withSim.describe('every stored tag over HTTP and the event stream', () => {
  const { test } = withSim;  // skipped, counted, without the simulator add-on
  test('tags named like Object.prototype members are listed like any other and looked up as their own', async (t) => {
    const site = checkSite(standingSite({ engine: { engines: 'single' } }));
    // Event time advances by 25 ms a report, as from four gateways at 10 Hz.
    let clock = Date.parse('2026-06-01T00:00:00Z');
    const server = new LocationServer(site, { logger: quiet(), now: () => clock });
    t.after(() => server.stop());
    const { http } = await server.start();
    const base = `http://127.0.0.1:${http.port}`;
    const located = new Set();
    server.on('position', (p) => located.add(p.tag));
    // The first simulated reports of a standing tag, sent again under each tag's name in turn.
    const reports = support.simulatedFrames(standingSite({ duration: 1, tags: [['a', 4.5, 4.2]] })).frames.slice(0, 24)
      .map((f) => ({ gateway: f.gateway, report: new Uint8Array(frame.decode(f.frame).report) }));
    const tags = ['__proto__', 'constructor', 'hasOwnProperty', ...Array.from({ length: 200 }, (_, i) => `t${i}`)];
    for (const tag of tags) {
      for (const { gateway, report } of reports) {
        clock += 25;
        server.receive(gateway, frame.encode({ tag, report }), 'test');
      }
      await turns(1);
    }
    await until(() => server.ingest.backlog === 0, 20000, 5);
    assert.ok(located.has('__proto__') && located.size > tags.length / 2, `${located.size} tags located`);

    const listed = await (await fetch(`${base}/api/positions`)).json();
    assert.deepEqual(new Set(Object.keys(listed)), located);
    const features = (await (await fetch(`${base}/api/geojson`)).json()).features.map((f) => f.id);
    assert.equal(features.length, located.size);
    assert.deepEqual(new Set(features), located);
    assert.equal((await fetch(`${base}/api/positions/__proto__`).then((r) => r.json())).tag, '__proto__');
    for (const name of ['valueOf', 'toString', '__defineGetter__']) assert.equal((await fetch(`${base}/api/positions/${name}`)).status, 404, name);

    const abort = new AbortController();
    const events = await fetch(`${base}/events`, { signal: abort.signal });
    const reader = events.body.getReader();
    const dumped = new Set();
    let text = '';
    while (dumped.size < located.size) {
      const { value, done } = await reader.read();
      if (done) break;
      text += Buffer.from(value).toString();
      const cut = text.lastIndexOf('\n\n');
      for (const m of text.slice(0, cut).matchAll(/^data: (.*)$/gm)) dumped.add(JSON.parse(m[1]).tag);
      text = text.slice(cut + 2);
    }
    abort.abort();
    assert.deepEqual(dumped, located);
  });
});

describe('the edges of the inputs', () => {
  test('a topic level names an identifier only in the form the server writes it', () => {
    const { decodeLevel, encodeLevel } = require('../../server/mqtt');
    const cases = [
      ['gw-1', 'gw-1'], ['%67w-1', null], ['gw%2D1', null], ['gw%2d1', null], ['a%2Fb', 'a/b'], ['a%2fb', null],
      ['%25', '%'], ['%2B%23', '+#'], ['%00', '\0'], ['%ZZ', null], ['caf%C3%A9', null], ['café', 'café'],
    ];
    for (const [level, id] of cases) {
      assert.equal(decodeLevel(level), id, level);
      if (id !== null) assert.equal(encodeLevel(id), level, level);
    }
  });

  test('the size of each MQTT packet is known from its first bytes, however they are split', () => {
    const { packetSizeWatch } = require('../../server/mqtt');
    // A PUBLISH of 200 bytes in all, then one announcing 2^21 + 3 bytes (remaining length in three bytes).
    const small = Buffer.concat([Buffer.from([0x30, 0xc5, 0x01]), Buffer.alloc(197)]);
    const large = Buffer.from([0x30, 0x80, 0x80, 0x80, 0x01]);
    for (const split of [1, 2, 7, 64, 1000]) {
      const watch = packetSizeWatch(4096);
      const bytes = Buffer.concat([small, small, large]);
      let found = 0;
      for (let i = 0; i < bytes.length && found === 0; i += split) found = watch(bytes.subarray(i, i + split));
      assert.equal(found, 1 + 4 + 2 ** 21, `split ${split}`);
    }
    assert.equal(packetSizeWatch(200)(Buffer.concat([small, small])), 0);
  });

  test('the kernel\'s drops are read from the line of the socket\'s address and port', () => {
    const { dropsIn } = require('../../server/udpdrops');
    const text = [
      '   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops',
      ' 2184: 0100007F:8178 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 85819 2 000000008aca03c4 5',
      ' 3164: 0100007F:15E0 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 94421 2 0000000038658953 723443',
      ' 3165: 00000000:15E0 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 94422 2 0000000038658954 7',
    ].join('\n');
    assert.equal(dropsIn(text, '127.0.0.1', 5600), 723443);
    assert.equal(dropsIn(text, '0.0.0.0', 5600), 7);
    assert.equal(dropsIn(text, '127.0.0.1', 5601), null);
  });

  test('frames stamped by the gateway\'s clock are taken within the skew bound, others counted', { skip: support.sim ? false : 'needs the tools variant of the add-on for the site fixture' }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-bounds-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const clock = Date.parse('2026-06-01T00:00:00Z');
    const record = path.join(dir, 'raw.jsonl');
    const server = new LocationServer(checkSite(standingSite({ server: { http: { port: 0 }, maxClockSkewMs: 2000 } })), { logger: quiet(), now: () => clock, record });
    t.after(() => server.stop());
    await server.start();
    const f = support.simulatedFrames(standingSite({ duration: 1 })).frames[0];
    const report = new Uint8Array(frame.decode(f.frame).report);
    for (const dt of [-2500, -1500, 0, 1500, 2500, 1e10]) server.receive(f.gateway, frame.encode({ tag: 'a', report, time: clock + dt }), 'test');
    await until(() => server.ingest.backlog === 0, 10000, 5);
    await server.stop();
    const text = await server.metrics.registry.getSingleMetricAsString('dfe_reports_dropped_total');
    assert.match(text, /reason="clock skew",kind="circular"} 3$/m);
    // Taken at the gateway's time, never earlier than the report before.
    const times = fs.readFileSync(record, 'utf8').trim().split('\n').slice(1).map((l) => JSON.parse(l).t - clock);
    assert.deepEqual(times, [-1500, 0, 1500]);
  });

  test('datagrams the kernel drops at the UDP socket are counted and named in /health', async (t) => {
    if (!fs.existsSync('/proc/net/udp')) return t.skip('the kernel lists no UDP drops here (Linux only)');
    const server = new LocationServer(checkSite(standingSite({ server: { http: { port: 0 }, udp: { address: '127.0.0.1', port: 0 } } })), { logger: quiet() });
    t.after(() => server.stop());
    const { udp } = await server.start();
    assert.equal(await server.readUdpDrops(), 0);
    // A sender of its own floods the socket while this thread, which reads it, is busy.
    const sender = spawn(process.execPath, ['-e', `
      const s = require('node:dgram').createSocket('udp4');
      const b = Buffer.alloc(1100);
      let n = 0;
      const burst = () => { for (let i = 0; i < 500; i++) s.send(b, ${udp.port}, '127.0.0.1'); if (++n < 80) setImmediate(burst); else setTimeout(() => process.exit(0), 200); };
      process.stdin.once('data', burst);`], { stdio: ['pipe', 'ignore', 'inherit'] });
    t.after(() => sender.kill('SIGKILL'));
    const exited = new Promise((resolve) => sender.once('exit', resolve));
    sender.stdin.end('go\n');
    const end = Date.now() + 3000;
    while (Date.now() < end) { /* busy: the socket is not read */ }
    await exited;
    const drops = await server.readUdpDrops();
    assert.ok(drops > 0, `${drops} drops`);
    assert.match(await server.metrics.registry.getSingleMetricAsString('dfe_udp_kernel_drops_total'), new RegExp(`dfe_udp_kernel_drops_total ${drops}$`, 'm'));
    const health = server.health();
    assert.equal(health.udp.kernelDrops, drops);
    assert.ok(health.problems.some((p) => p.includes('the kernel dropped UDP datagrams')), JSON.stringify(health.problems));
    return undefined;
  });
});
