'use strict';
// The broker access rules of docs/SERVER.md, as printed, on a real Mosquitto: the server works
// under them (reports in, positions out, its status, the sweep of retained positions), a
// gateway publishes its own reports only and cannot forge a position, a reader reads.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const mqtt = require('mqtt');

const { LocationServer, checkSite } = require('../../server');
const { sim, standingSite, simulatedFrames, capturingLogger, until, needCommand, startBroker } = require('./server-support');
const { needs } = require('../support/needs');

const missing = needCommand('mosquitto', 'mosquitto') || (sim ? null : 'needs the tools variant of the add-on (build/addon_sim.node)');
const { test } = needs(missing);

// The rules file of docs/SERVER.md: the text block that follows the sentence naming it.
function documentedRules() {
  const doc = fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'SERVER.md'), 'utf8');
  const at = doc.indexOf('`/etc/mosquitto/dfe-locate.acl` for prefix `dfe` and site `warehouse`');
  assert.ok(at >= 0, 'docs/SERVER.md names the rules file');
  const m = /```text\n([\s\S]*?)```/.exec(doc.slice(at));
  return m[1];
}

function connect(url, options) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 30000, ...options });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}

const publish = (client, topic, payload, options = {}) => new Promise((resolve, reject) => client.publish(topic, payload, { qos: 1, ...options }, (e) => (e ? reject(e) : resolve())));

async function received(server) {
  const text = await server.metrics.registry.metrics();
  return text.split('\n').filter((l) => l.startsWith('dfe_reports_received_total{')).reduce((n, l) => n + Number(l.slice(l.lastIndexOf(' ') + 1)), 0);
}

test('the documented broker rules: each gateway its own reports only, positions from the server only', { timeout: 60000 }, async (t) => {
  const { frames } = simulatedFrames(standingSite({ duration: 1 }));
  const users = { locator: 'locator-pw', viewer: 'viewer-pw', g1: 'g1-pw', g2: 'g2-pw', g3: 'g3-pw', g4: 'g4-pw' };
  const broker = await startBroker({ users, acl: documentedRules() });
  t.after(() => broker.close());
  const as = async (user) => {
    const c = await connect(broker.url, { username: user, password: users[user] });
    t.after(() => c.end(true));
    return c;
  };
  const topic = (rest) => `dfe/warehouse/${rest}`;

  // A position an earlier run left retained: the server clears it at connection, which needs
  // it to read its own position topics and its sweep topic.
  const earlier = await as('locator');
  await publish(earlier, topic('tag/gone/position'), '{"x":1}', { retain: true });

  const log = capturingLogger('info');
  const site = checkSite(standingSite({ server: { mqtt: { url: broker.url, prefix: 'dfe', site: 'warehouse' } } }));
  const server = new LocationServer(site, { logger: log.logger, env: { DFE_MQTT_USERNAME: 'locator', DFE_MQTT_PASSWORD: users.locator } });
  t.after(() => server.stop());
  await server.start();
  await until(() => log.lines.some((l) => l.msg === 'retained positions of tags not held cleared' && l.cleared === 1), 10000, 'the sweep of retained positions');

  // Gateway g1 sends g4's reports on g4's topic and forges a retained position, then sends its
  // own; the broker handles one client's messages in order, so once the server has every one
  // of g1's own, anything forged that got through would have come first.
  const clients = { g1: await as('g1'), g2: await as('g2'), g3: await as('g3') };
  for (const f of frames.filter((x) => x.gateway === 'g4')) await publish(clients.g1, topic('gateway/g4/report'), f.frame, { qos: 0 });
  await publish(clients.g1, topic('tag/forged/position'), '{"tag":"forged","x":0,"y":0}', { retain: true });
  const own = frames.filter((f) => f.gateway !== 'g4');
  for (const f of own) await publish(clients[f.gateway], topic(`gateway/${f.gateway}/report`), f.frame, { qos: 0 });
  await until(async () => (await received(server)) >= own.length && server.ingest.backlog === 0, 20000, 'the gateways\' own reports');
  assert.equal(await received(server), own.length, 'only the gateways\' own reports reached the server');
  assert.equal(server.lastSeen.get('g4'), 0, 'g4 was never heard: its topic is not g1\'s to publish on');

  // A reader gets the retained positions the server published (every tag at once), its status,
  // and neither the forged nor the cleared one.
  const viewer = await as('viewer');
  const seen = new Map();
  viewer.on('message', (name, payload) => seen.set(name, payload.toString()));
  await new Promise((resolve, reject) => viewer.subscribe([topic('tag/+/position'), topic('server/status')], { qos: 1 }, (e) => (e ? reject(e) : resolve())));
  await until(() => seen.has(topic('tag/a/position')) && seen.has(topic('tag/b/position')) && seen.has(topic('server/status')), 10000, () => `the retained positions: ${[...seen.keys()]}`);
  assert.equal(seen.get(topic('server/status')), 'online');
  assert.equal(JSON.parse(seen.get(topic('tag/a/position'))).tag, 'a');
  assert.deepEqual([...seen.keys()].filter((k) => /forged|gone/.test(k)), []);
});
