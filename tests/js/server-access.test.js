'use strict';
// Who may read the location server over HTTP: bearer tokens and their scopes, the Host check,
// CORS, loopback without a token only when the site says so, HTTPS, and no secret in what the
// server shows or keeps.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const { LocationServer, checkSite, tokenEntry } = require('../../server');
const support = require('./server-support');
const { needs } = require('../support/needs');

const { sim, standingSite, simulatedFrames, capturingLogger, until, selfSigned } = support;
const { describe, test } = needs(!sim && 'needs the tools variant of the add-on (build/addon_sim.node) for the simulated frames');

// One request: { status, headers, body } (the client library sends the Host header it is told).
function ask(port, target, { headers = {}, tls = null, method = 'GET' } = {}) {
  const lib = tls ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request({ host: '127.0.0.1', port, path: target, method, headers, ca: tls?.ca, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`no answer to ${target}`)));
    req.end();
  });
}

const bearer = (token) => ({ authorization: `Bearer ${token}` });

describe('HTTP access', () => {
  const { frames } = simulatedFrames(standingSite({ duration: 1 }));

  test('tokens and scopes, the Host check and CORS; a wrong token says nothing of what exists; no secret shown or kept', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-access-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const reader = tokenEntry('desk', 'read');
    const admin = tokenEntry('ops', 'admin').token;  // given through the environment only
    const password = 'broker-secret-word';
    const site = checkSite(standingSite({
      server: {
        http: { loopbackWithoutToken: false, tokens: [reader.entry], hosts: ['locate.example'], cors: 'https://ops.example' },
        mqtt: { url: 'mqtt://127.0.0.1:1', password, reconnectMinMs: 100 },
      },
    }));
    const log = capturingLogger('debug');
    const record = path.join(dir, 'raw.jsonl');
    const server = new LocationServer(site, { logger: log.logger, record, env: { DFE_HTTP_ADMIN_TOKEN: admin } });
    t.after(() => server.stop());
    const { http: { port } } = await server.start();
    for (const f of frames) server.receive(f.gateway, f.frame, 'test');
    await until(() => server.positions.get('a') && server.ingest.backlog === 0, 20000, 'a position of tag a');

    const refused = { status: 401, body: '{"error":"a valid bearer token is needed"}\n' };
    const cases = [
      // target, headers, expected status (and body)
      ['/api/positions', {}, refused],
      ['/api/positions/a', {}, refused],
      ['/api/positions/a', bearer('x'.repeat(43)), refused],
      ['/api/positions/no-such-tag', bearer('x'.repeat(43)), refused],
      ['/api/positions/a', bearer(reader.token.slice(0, -1)), refused],
      ['/api/positions/a', bearer(`${reader.token}x`), refused],
      ['/api/positions/a', { authorization: `Basic ${Buffer.from(`desk:${reader.token}`).toString('base64')}` }, refused],
      ['/api/positions/a', { authorization: reader.token }, refused],
      ['/no-such-path', {}, refused],
      ['/metrics', {}, refused],
      ['/health', {}, refused],
      ['/events', {}, refused],
      ['/api/positions/a', bearer(reader.token), { status: 200 }],
      ['/api/positions/a', { authorization: `bearer  ${reader.token}` }, { status: 200 }],
      ['/api/positions/no-such-tag', bearer(reader.token), { status: 404 }],
      ['/api/site', bearer(admin), { status: 200 }],
      ['/', {}, { status: 200 }],
      ['/health/live', {}, { status: 200 }],
      // Not connected to the broker (nothing listens on port 1): not ready.
      ['/health/ready', {}, { status: 503 }],
      // Host names: loopback ones, the bound address, the listed one; any other gets 421
      // whatever token it carries.
      ['/api/site', { ...bearer(reader.token), host: `localhost:${port}` }, { status: 200 }],
      ['/api/site', { ...bearer(reader.token), host: `[::1]:${port}` }, { status: 200 }],
      ['/api/site', { ...bearer(reader.token), host: 'LOCATE.example' }, { status: 200 }],
      ['/api/site', { ...bearer(reader.token), host: `rebound.attacker.example:${port}` }, { status: 421 }],
      ['/health/live', { host: 'locate.example.attacker.example' }, { status: 421 }],
      ['/', { host: 'localhost.attacker.example' }, { status: 421 }],
    ];
    for (const [target, headers, want] of cases) {
      const r = await ask(port, target, { headers });
      const what = `${target} ${JSON.stringify(headers)}`;
      assert.equal(r.status, want.status, what);
      if (want.body !== undefined) assert.equal(r.body, want.body, what);
      if (r.status === 401) assert.match(r.headers['www-authenticate'], /^Bearer realm=/, what);
    }

    // CORS: only the listed origin, and only it, is told it may read.
    const listed = await ask(port, '/api/site', { headers: { ...bearer(reader.token), origin: 'https://ops.example' } });
    assert.equal(listed.headers['access-control-allow-origin'], 'https://ops.example');
    const other = await ask(port, '/api/site', { headers: { ...bearer(reader.token), origin: 'https://evil.example' } });
    assert.equal(other.headers['access-control-allow-origin'], undefined);
    const preflight = await ask(port, '/api/site', { method: 'OPTIONS', headers: { origin: 'https://evil.example', 'access-control-request-method': 'GET' } });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers['access-control-allow-origin'], undefined);
    assert.equal(preflight.headers['access-control-allow-headers'], undefined);

    // No secret in the metrics, the health, the log or the recording.
    const metrics = (await ask(port, '/metrics', { headers: bearer(reader.token) })).body;
    const health = (await ask(port, '/health', { headers: bearer(admin) })).body;
    assert.match(metrics, /dfe_reports_received_total/);
    await server.stop();
    const shown = { metrics, health, log: log.text(), recording: fs.readFileSync(record, 'utf8') };
    assert.ok(shown.recording.length > 1000, 'the recording holds the reports');
    for (const [where, text] of Object.entries(shown)) {
      for (const secret of [reader.token, admin, password, reader.entry.hash.slice(7)]) assert.ok(!text.includes(secret), `${where} shows a secret`);
    }
  });

  test('loopback without a token only when the site says so; HTTPS from files; a short token from the environment is refused', async (t) => {
    const cases = [
      // site's http section, options, [target, headers, status]...
      [{}, {}, [['/api/site', {}, 401], ['/health/live', {}, 200]]],
      [{ loopbackWithoutToken: true }, {}, [['/api/site', {}, 200], ['/api/site', bearer('wrong'.repeat(9)), 401]]],
    ];
    for (const [section, options, requests] of cases) {
      const server = new LocationServer(checkSite(standingSite({ server: { http: { loopbackWithoutToken: false, ...section } } })), { logger: capturingLogger('silent').logger, ...options });
      const { http: { port } } = await server.start();
      try {
        for (const [target, headers, status] of requests) assert.equal((await ask(port, target, { headers })).status, status, `${JSON.stringify(section)} ${target}`);
      } finally {
        await server.stop();
      }
    }

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-access-tls-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const { cert, key } = selfSigned(dir);
    // The command's token and entry, as an operator pastes the entry into the site file.
    const made = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'bin', 'dfe-locate.js'), 'token', '--id', 'desk'], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const [token, entryLine] = made.stdout.trim().split('\n');
    const reader = { token, entry: JSON.parse(entryLine) };
    assert.equal(reader.entry.scope, 'read');
    assert.ok(!entryLine.includes(token));
    const site = checkSite(standingSite({ server: { http: { loopbackWithoutToken: false, tokens: [reader.entry], tls: { cert, key } } } }));
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    const { http: { port } } = await server.start();
    const tls = { ca: fs.readFileSync(cert) };
    assert.equal((await ask(port, '/api/site', { tls, headers: bearer(reader.token) })).status, 200);
    assert.equal((await ask(port, '/api/site', { tls })).status, 401);
    await assert.rejects(ask(port, '/health/live'), 'plain HTTP gets no answer from the HTTPS endpoint');

    const refusals = [
      [{ tls: { cert, key: path.join(dir, 'missing.pem') } }, {}, /ENOENT/],
      [{}, { env: { DFE_HTTP_READ_TOKEN: 'short' } }, /DFE_HTTP_READ_TOKEN must be at least 32 characters/],
    ];
    for (const [section, options, message] of refusals) {
      const s = new LocationServer(checkSite(standingSite({ server: { http: section } })), { logger: capturingLogger('silent').logger, ...options });
      await assert.rejects(s.start(), message);
      assert.equal(s.state, 'failed');
    }
  });
});
