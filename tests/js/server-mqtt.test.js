'use strict';
// The server over MQTT against a real Mosquitto broker on a loopback port: reports in on the
// gateway topics, positions out on the tag topics (JSON, event time, retained), credentials
// from the environment and never logged, malformed payloads and topics counted, and a broker
// restart survived.

const assert = require('node:assert/strict');
const mqtt = require('mqtt');

const { LocationServer, checkSite } = require('../../server');
const frame = require('../../server/frame');
const { sim, standingSite, simulatedFrames, capturingLogger, until, needCommand, startBroker } = require('./server-support');
const { needs } = require('../support/needs');

const missing = needCommand('mosquitto', 'mosquitto') || (sim ? null : 'needs the tools variant of the add-on (build/addon_sim.node)');
const { describe, test } = needs(missing);

function connect(url, options = {}) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 30000, ...options });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}

function publish(client, topic, payload) {
  return new Promise((resolve, reject) => client.publish(topic, payload, { qos: 0 }, (e) => (e ? reject(e) : resolve())));
}

async function metric(server, name) {
  const text = await server.metrics.registry.metrics();
  const line = text.split('\n').find((l) => l.startsWith(name));
  return line === undefined ? 0 : Number(line.slice(line.lastIndexOf(' ') + 1));
}

describe('location server over MQTT', () => {
  const { frames, truth } = simulatedFrames(standingSite());
  const password = 'pa55-word-never-logged';

  test('reports in, positions out, credentials from the environment, bad payloads counted', async (t) => {
    const broker = await startBroker({ users: { locator: password, gateway: 'gw-pass' } });
    t.after(() => broker.close());
    const log = capturingLogger('info');
    const site = checkSite(standingSite({ server: { http: { port: 0 }, mqtt: { url: broker.url, prefix: 'acme/rtls', site: 'hq' } } }));
    const server = new LocationServer(site, { logger: log.logger, env: { DFE_MQTT_USERNAME: 'locator', DFE_MQTT_PASSWORD: password } });
    t.after(() => server.stop());
    const bound = await server.start();
    assert.equal(bound.mqtt.connected, true);

    const gw = await connect(broker.url, { username: 'gateway', password: 'gw-pass' });
    t.after(() => gw.end(true));
    const positions = new Map();
    const listener = await connect(broker.url, { username: 'gateway', password: 'gw-pass' });
    t.after(() => listener.end(true));
    let status = null;
    listener.on('message', (topic, payload) => {
      if (topic === 'acme/rtls/hq/server/status') status = payload.toString();
      const m = /^acme\/rtls\/hq\/tag\/([^/]+)\/position$/.exec(topic);
      if (m) positions.set(decodeURIComponent(m[1]), JSON.parse(payload));
    });
    await new Promise((resolve) => listener.subscribe('acme/rtls/hq/#', { qos: 0 }, resolve));

    for (const f of frames) await publish(gw, `acme/rtls/hq/gateway/${f.gateway}/report`, f.frame);
    await publish(gw, 'acme/rtls/hq/gateway/g1/report', Buffer.from('not a frame'));
    await publish(gw, 'acme/rtls/hq/gateway/nobody/report', frames[0].frame);
    await publish(gw, 'acme/rtls/hq/gateway/%ZZ/report', frames[0].frame);
    await until(async () => (await metric(server, 'dfe_reports_dropped_total{reason="bad topic"')) === 1, 30000);
    await until(() => server.ingest.backlog === 0, 30000);
    assert.equal(await metric(server, 'dfe_reports_received_total{kind="circular",input="mqtt"}'), frames.length + 1);
    assert.equal(await metric(server, 'dfe_reports_dropped_total{reason="short",kind="circular"}'), 1);
    assert.equal(await metric(server, 'dfe_reports_dropped_total{reason="unknown gateway",kind="unknown"}'), 1);

    // The newest position of each tag (the first may come from one gateway's bearing alone,
    // the site defaults taking the first fix at once) within 0.5 m of the truth.
    const near = () => positions.size === 2 &&
      [...positions].every(([id, p]) => Math.hypot(p.x - truth.get(id).x, p.y - truth.get(id).y) < 0.5);
    await until(near, 30000, () => `positions near the truth for two tags, got ${JSON.stringify([...positions])}`);
    for (const [, p] of positions) {
      assert.ok(Math.abs(p.timestamp - Date.now()) < 60000);
      assert.equal(p.time, new Date(p.timestamp).toISOString());
      assert.equal(p.map, 'f1');
    }
    assert.equal(status, 'online');
    // Positions are retained: a late subscriber gets the latest of each tag at once.
    const late = await connect(broker.url, { username: 'gateway', password: 'gw-pass' });
    t.after(() => late.end(true));
    const retained = new Set();
    late.on('message', (topic, _p, packet) => { if (packet.retain && topic.endsWith('/position')) retained.add(topic); });
    await new Promise((resolve) => late.subscribe('acme/rtls/hq/tag/+/position', resolve));
    await until(() => retained.size === 2, 30000);

    await server.stop();
    await until(() => status === 'offline', 30000);
    assert.ok(!log.text().includes(password), 'the password was logged');
    assert.ok(!log.text().includes('locator'), 'the user name was logged');
    assert.ok(log.lines.some((l) => l.msg === 'connected to the broker' && l.broker === broker.url));
  });

  // The tags whose position the broker retains under `base`, read by a new subscriber: every
  // retained message comes before the answer to a message of its own that follows them.
  async function retainedTags(url, base) {
    const c = await connect(url);
    try {
      const tags = new Set();
      const marker = `${base}/marker/${Math.random()}`;
      const done = new Promise((resolve) => {
        c.on('message', (topic, payload, packet) => {
          if (topic === marker) resolve();
          const m = /\/tag\/([^/]+)\/position$/.exec(topic);
          if (m && packet.retain && payload.length > 0) tags.add(decodeURIComponent(m[1]));
        });
      });
      await new Promise((resolve) => c.subscribe([`${base}/tag/+/position`, marker], { qos: 0 }, resolve));
      await publish(c, marker, 'x');
      await done;
      return tags;
    } finally {
      c.end(true);
    }
  }

  test('the broker retains the positions of the tags the server keeps: earlier, evicted and expired ones are cleared', async (t) => {
    const broker = await startBroker();
    t.after(() => broker.close());
    const timeoutMs = 60000;
    const site = checkSite(standingSite({
      engine: { engines: 'single', maxTags: 5, tagTimeoutMs: timeoutMs },
      server: { http: { port: 0 }, mqtt: { url: broker.url }, positionIntervalMs: 0 },
    }));
    // Positions an earlier run left retained.
    const earlier = await connect(broker.url);
    for (const tag of ['gone-1', 'gone-2']) {
      await new Promise((resolve) => earlier.publish(`dfe/site/tag/${tag}/position`, '{"x":1}', { qos: 1, retain: true }, resolve));
    }
    earlier.end(true);
    assert.deepEqual(await retainedTags(broker.url, 'dfe/site'), new Set(['gone-1', 'gone-2']));
    // Event time advances by 25 ms a report, as from four gateways at 10 Hz.
    let clock = Date.parse('2026-06-01T00:00:00Z');
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger, now: () => clock });
    t.after(() => server.stop());
    const { http } = await server.start();
    const reports = frames.filter((f) => f.tag === 'a').slice(0, 24).map((f) => ({ gateway: f.gateway, report: new Uint8Array(frame.decode(f.frame).report) }));
    // Each tag's reports in turn (the engine keeps five tags too).
    const send = async (tags) => {
      for (const tag of tags) {
        for (const { gateway, report } of reports) {
          clock += 25;
          server.receive(gateway, frame.encode({ tag, report }), 'test');
        }
        await until(() => server.ingest.backlog === 0, 30000, 2);
      }
    };
    const listed = async () => new Set(Object.keys(await (await fetch(`http://127.0.0.1:${http.port}/api/positions`)).json()));
    const tags = Array.from({ length: 12 }, (_, i) => `t${i}`);
    await send(tags);
    // Five kept (the last updated), seven evicted and cleared.
    assert.deepEqual(await listed(), new Set(tags.slice(7)));
    assert.deepEqual(await retainedTags(broker.url, 'dfe/site'), new Set(tags.slice(7)));
    clock += timeoutMs + 1000;
    await send(['late']);
    assert.deepEqual(await listed(), new Set(['late']));
    assert.deepEqual(await retainedTags(broker.url, 'dfe/site'), new Set(['late']));
    assert.equal(await metric(server, 'dfe_tags_removed_total{reason="evicted"}'), 7);
    assert.equal(await metric(server, 'dfe_tags_removed_total{reason="expired"}'), 5);
  });

  test('a packet larger than maxPacketBytes closes the connection before its body is read; reports flow again', async (t) => {
    const broker = await startBroker();
    t.after(() => broker.close());
    const site = checkSite(standingSite({ server: { http: { port: 0 }, mqtt: { url: broker.url, maxPacketBytes: 4096, reconnectMinMs: 100 } } }));
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    await server.start();
    const gw = await connect(broker.url);
    t.after(() => gw.end(true));
    await publish(gw, 'dfe/site/gateway/g1/report', Buffer.alloc(1 << 20, 7));
    assert.ok(await until(async () => (await metric(server, 'dfe_mqtt_oversized_packets_total')) === 1, 30000));
    const received = () => metric(server, 'dfe_reports_received_total{kind="circular",input="mqtt"}');
    assert.ok(await until(async () => {
      if (server.broker.connected) await publish(gw, 'dfe/site/gateway/g1/report', frames[0].frame);
      return (await received()) > 0;
    }, 30000, 200), 'no report after the oversized packet');
    assert.equal(await metric(server, 'dfe_mqtt_oversized_packets_total'), 1);
    assert.ok(await metric(server, 'dfe_mqtt_reconnects_total') >= 1, 'the connection was kept');
  });

  test('reference-beacon scans reach the pipeline in arrival order; bad scans are counted', async (t) => {
    const broker = await startBroker();
    t.after(() => broker.close());
    const raw = standingSite({ tags: [['docked', 1.01, 1.0]] });
    raw.tags[0].height = 1.0;  // the reference beacon's height: a few centimetres from it
    const docked = simulatedFrames(raw);
    assert.ok(docked.all.some((r) => r.scan && r.scan.rssi > -30), 'no strong scans simulated');
    const server = new LocationServer(docked.site, { logger: capturingLogger('silent').logger, mqtt: { url: broker.url } });
    t.after(() => server.stop());
    await server.start();
    const heard = [];
    const scan = server.pipeline.scan.bind(server.pipeline);
    server.pipeline.scan = (rec) => { heard.push([rec.tag, rec.ref, rec.rssi]); scan(rec); };
    const gw = await connect(broker.url);
    t.after(() => gw.end(true));
    for (const r of docked.all) {
      if (r.scan) await publish(gw, `dfe/site/tag/${r.scan.tag}/scan`, JSON.stringify({ ref: r.scan.ref, rssi: r.scan.rssi }));
      else await publish(gw, `dfe/site/gateway/${r.gateway}/report`, r.frame);
    }
    await publish(gw, 'dfe/site/tag/docked/scan', '{"ref": "ref", "rssi": "loud"}');
    await publish(gw, 'dfe/site/tag/docked/scan', 'not json');
    await publish(gw, 'dfe/site/tag/docked/scan', JSON.stringify([{ ref: 'elsewhere', rssi: -20 }]));
    await until(async () => (await metric(server, 'dfe_reports_dropped_total{reason="unknown reference beacon",kind="scan"}')) === 1, 30000);
    assert.equal(await metric(server, 'dfe_reports_dropped_total{reason="malformed",kind="scan"}'), 2);
    assert.equal(await metric(server, 'dfe_reports_received_total{kind="scan",input="mqtt"}'), docked.all.filter((r) => r.scan).length);
    await until(() => server.ingest.backlog === 0, 30000);
    // Every valid scan reached the pipeline (which hands it to each engine object).
    assert.deepEqual(heard, docked.all.filter((r) => r.scan).map((r) => [r.scan.tag, r.scan.ref, r.scan.rssi]));
    const p = server.latest().docked;
    assert.ok(p && Math.hypot(p.x - 1, p.y - 1) < 0.5, JSON.stringify(p));
  });

  test('TLS: the broker\'s certificate is checked against the configured CA', async (t) => {
    const broker = await startBroker({ tls: true });
    t.after(() => broker.close());
    const make = (tls, logger = capturingLogger('silent').logger) => new LocationServer(checkSite(standingSite({ server: { http: { port: 0 }, mqtt: { url: broker.url, tls, reconnectMinMs: 100 } } })),
      { logger });
    const trusting = make({ ca: broker.ca });
    t.after(() => trusting.stop());
    assert.equal((await trusting.start()).mqtt.connected, true);
    // Without the CA the handshake fails on the certificate itself, every attempt.
    const log = capturingLogger('warn');
    const strict = make({}, log.logger);
    t.after(() => strict.stop());
    strict.start();
    const refusals = () => log.lines.filter((l) => l.msg === 'broker error');
    await until(() => refusals().length >= 2, 30000, () => `two refused handshakes, the log says ${log.text()}`);
    for (const l of refusals()) assert.match(l.err, /self[- ]signed certificate/, l.err);
    assert.equal(strict.broker.connected, false);
  });

  test('a broker restart is survived: the server reconnects and positions flow again', async (t) => {
    const broker = await startBroker();
    t.after(() => broker.close());
    const site = checkSite(standingSite({ server: { http: { port: 0 }, mqtt: { url: broker.url, reconnectMinMs: 100, reconnectMaxMs: 400 } } }));
    const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
    t.after(() => server.stop());
    await server.start();
    const half = Math.floor(frames.length / 2);

    await broker.stop();
    await until(() => !server.broker.connected, 30000);
    assert.equal((await server.health()).status, 'degraded');
    await broker.start();
    await until(() => server.broker.connected, 30000, 'a reconnection');
    assert.ok(await metric(server, 'dfe_mqtt_reconnects_total') >= 1);

    const gw = await connect(broker.url);
    t.after(() => gw.end(true));
    const got = new Set();
    gw.on('message', (topic) => got.add(topic));
    await new Promise((resolve) => gw.subscribe('dfe/site/tag/+/position', resolve));
    for (const f of frames.slice(0, half)) await publish(gw, `dfe/site/gateway/${f.gateway}/report`, f.frame);
    await until(() => got.size === 2, 30000, () => `positions of two tags after the restart, got ${[...got]}`);
  });
});
