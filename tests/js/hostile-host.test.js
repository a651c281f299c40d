'use strict';
// The location server (the reference host) under hostile network input, in this process:
// HTTP request targets that are no URL, and a flood of reports each naming a new tag. The
// server must answer, keep serving and keep its memory bounded (tags within maxTags).
const assert = require('node:assert/strict');
const net = require('node:net');
const v8 = require('node:v8');
const vm = require('node:vm');

const { LocationServer, checkSite } = require('../../server');
const frame = require('../../server/frame');
const support = require('./server-support');
const lib = require('./hostile/lib');
const { needs } = require('../support/needs');

// One raw HTTP/1.1 request; resolves with the status code (0 when the connection closed
// without an answer).
function rawRequest(port, target) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let reply = '';
    socket.setTimeout(5000, () => socket.destroy(new Error(`no answer to ${target}`)));
    socket.on('data', (b) => { reply += b; });
    socket.on('error', reject);
    socket.on('close', () => {
      const m = /^HTTP\/1\.1 (\d{3})/.exec(reply);
      resolve(m ? Number(m[1]) : 0);
    });
    socket.end(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
  });
}

v8.setFlagsFromString('--expose-gc');
const { test } = needs(!support.sim && 'needs the tools variant of the add-on for the site fixture');

// The sum of every series of a counter.
async function counted(server, name) {
  const text = await server.metrics.registry.metrics();
  return text.split('\n').filter((l) => l.startsWith(`${name}{`) || l.startsWith(`${name} `))
    .reduce((sum, l) => sum + Number(l.slice(l.lastIndexOf(' ') + 1)), 0);
}

// The process's resident memory after collecting garbage (the engine's tags live outside the
// JavaScript heap, so the heap alone would not show them).
const collect = vm.runInNewContext('gc');
function residentBytes() {
  collect();
  collect();
  return process.memoryUsage().rss;
}

test('a flood of reports naming a new tag each keeps the server within maxTags, and targets that are no URL get 400', async (t) => {
  // One valid report replayed with a new tag identifier each time grew the host's memory by
  // about 3 KB a report, kept forever; a target such as "//" ended the process.
  const maxTags = 40;
  const site = checkSite(support.standingSite({ engine: { maxTags, engines: 'single' } }));
  const server = new LocationServer(site, { logger: support.capturingLogger('silent').logger });
  t.after(() => server.stop());
  const { http } = await server.start();
  const gateway = site.gateways[0].id;
  const report = lib.toneReport();
  let sent = 0;
  // `between(i)` after each report; `paced`: the queue drained after every 16 reports, so that
  // the memory held for queued reports stays the same however busy the machine is.
  const flood = async (count, { between = () => {}, paced = false } = {}) => {
    for (let i = 0; i < count; i++) {
      server.receive(gateway, frame.encode({ tag: `flood-${sent++}`, report }), 'test');
      if (i % 16 === 15) {
        if (paced) await support.until(() => server.ingest.backlog === 0, 20000, 1);
        else await new Promise((resolve) => setImmediate(resolve));
      }
      await between(i);
    }
    await support.until(() => server.ingest.backlog === 0, 20000, 5);
  };
  await flood(2000, { between: async (i) => {
    if (i % 500 !== 0) return;
    for (const target of ['//', 'http://[::1', '//%', '//a b', '//[', 'http://']) {
      assert.equal(await rawRequest(http.port, target), 400, target);
    }
  } });
  // Every report sent is accounted for: dropped at the queue (counted by reason), or taken by
  // the engine as a new tag, which it still holds or has evicted or expired.
  const account = async () => {
    const health = server.health();
    const tags = Object.values(health.engineTags);
    assert.equal(tags.length, 1, JSON.stringify(health.engineTags));
    const [{ tags: held, evicted, expired }] = tags;
    assert.ok(held <= maxTags, JSON.stringify(health.engineTags));
    const dropped = await counted(server, 'dfe_reports_dropped_total');
    assert.equal(await counted(server, 'dfe_reports_received_total'), sent);
    assert.equal(dropped + held + evicted + expired, sent,
      `${sent} sent: ${dropped} dropped, ${held} held, ${evicted} evicted, ${expired} expired`);
    assert.ok(held + evicted + expired > 0, 'no report reached the engine');
  };
  await account();
  // Memory measured from outside the server: the resident size settles once the allocator has
  // warmed up, and then stays put however many more tags come (stored, even 300 bytes a report
  // of each 16,000 below would add 4.8 MB, in both floods alike). The allocator still settles
  // now and then by a few megabytes on a loaded machine, in one flood or the other: the
  // smaller growth of two equal floods is what a leak cannot keep low.
  await flood(10000, { paced: true });
  const start = residentBytes();
  await flood(16000, { paced: true });
  const middle = residentBytes();
  await flood(16000, { paced: true });
  const grown = Math.min(middle - start, residentBytes() - middle);
  assert.ok(grown < 4e6, `resident memory grew by ${(grown / 1e6).toFixed(1)} MB over each of two floods of 16,000 new tags`);
  await account();
  assert.ok(server.positions.size <= maxTags);
  assert.ok(server.pipeline.located.size <= maxTags * server.pipeline.engines.length);
  assert.equal(await rawRequest(http.port, '/api/site'), 200);
});
