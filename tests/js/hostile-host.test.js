'use strict';
// The location server (the reference host) under hostile network input, in this process:
// HTTP request targets that are no URL, and a flood of reports each naming a new tag. The
// server must answer, keep serving and keep its memory bounded (tags within maxTags).
const assert = require('node:assert/strict');
const net = require('node:net');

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
    socket.end(`GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
  });
}

const { test } = needs(!support.sim && 'needs the tools variant of the add-on for the site fixture');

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
  const flood = 2000;
  for (let i = 0; i < flood; i++) {
    server.receive(gateway, frame.encode({ tag: `flood-${i}`, report }), 'test');
    if (i % 16 === 15) await new Promise((resolve) => setImmediate(resolve));
    if (i % 500 === 0) {
      for (const target of ['//', 'http://[::1', '//%', '//a b', '//[', 'http://']) {
        assert.equal(await rawRequest(http.port, target), 400, target);
      }
    }
  }
  await support.until(() => server.ingest.backlog === 0, 20000, 5);
  const health = server.health();
  const tags = Object.values(health.engineTags);
  assert.ok(tags.length > 0);
  for (const t of tags) {
    assert.ok(t.tags <= maxTags, JSON.stringify(health.engineTags));
    assert.ok(t.tags + t.evicted + t.expired > flood / 2, JSON.stringify(health.engineTags));
  }
  assert.ok(server.positions.size <= maxTags);
  assert.ok(server.pipeline.located.size <= maxTags * server.pipeline.engines.length);
  assert.equal(await rawRequest(http.port, '/api/site'), 200);
});
