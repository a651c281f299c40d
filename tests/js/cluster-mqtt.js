'use strict';
// The cluster with gateways reporting over MQTT straight into NATS's own MQTT listener, on a
// site with angle and strength-only gateways (so the combiner runs) and groups of tags: a
// three-node NATS cluster with JetStream and an MQTT listener on every node, two workers and a
// bridge on loopback. Gateways publish the frames of the location server's MQTT input, half of
// them with QoS 0 and half with QoS 1, spread over the three nodes; one gateway sends a batch
// at once, as after a lost uplink; one stamps its frames with its own coarse clock; one worker
// is killed mid-run. Every report must be stored once, on its group's partition for a group's
// member, and the positions stream must hold exactly the combined and group positions of one
// undisturbed process over the same reports. cluster.test.js runs it after its own cluster run,
// never beside it: two cluster runs at once, beside the rest of the suite, pushed the failover
// run past its latency bound.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const frame = require('../../server/frame');
const { names, partitionOf } = require('../../cluster/names');
const { decodeReport } = require('../../cluster/partition');
const { addonPath, loadSimAddon } = require('../../tools/sim/lib/native');
const { NatsCluster, requireNatsServer, readStream, health, waitUntil } = require('../support/nats-cluster');
const { needs } = require('../support/needs');
const { mixedFleetSite, mixedFleetReports, startWorkersAndBridge, assertSamePositions } = require('../support/cluster-fleet');

const need = requireNatsServer();
const haveSim = fs.existsSync(addonPath());
const skip = need.skip || (!haveSim && `${addonPath()} is missing: build it with node scripts/build.js all`);
const { test, describe, before, after } = needs(skip);

describe('a cluster fed over NATS\'s MQTT listener, with the combiner and groups', { timeout: 180000 }, () => {
  const PARTITIONS = 64;
  const LEASE_MS = 4000;        // no NATS node is lost here: a short lease keeps the takeover short
  const SPEED = 2;              // event time runs this much faster than wall time
  const BATCH = { gateway: 'c1', from: 0.4, to: 0.7 }; // held back over this share of the run, then sent at once
  // This gateway puts its own event time in its frames: it sends its reports in batches of
  // 100 ms, each stamped with the batch's end (a tag's second report in one batch a millisecond
  // later: one gateway's reports of one tag at one time would share a message id). Reports of
  // two members of a group then often share one, and a tag's reports through it run ahead of
  // those through the other gateways.
  const TICKING = { gateway: 'c3', tickMs: 100, last: new Map() };
  let cluster;
  let dir;
  let site;
  const procs = [];
  const gateways = [];          // { id, client, qos }
  let sent;                     // gateway id → reports published over MQTT
  let batched = 0;
  let outcome;
  let expected;

  before(async () => {
    const mqtt = require('mqtt');
    const { engineClock, locateInProcess } = require('../../cluster/pipeline');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-cluster-mqtt-'));
    cluster = new NatsCluster(need.bin, 3, { mqtt: true });
    await cluster.start();
    site = mixedFleetSite({ tags: 24, groups: 4, members: 3, duration: 16, partitions: PARTITIONS });
    const siteFile = path.join(dir, 'site.json');
    fs.writeFileSync(siteFile, JSON.stringify(site.source));
    const clock = engineClock('auto');
    const fleet = [...mixedFleetReports(site, loadSimAddon())];
    await cluster.waitReady({ timeoutMs: 60000 });

    const { workers: [w1, w2], bridge, until } = await startWorkersAndBridge(procs,
      { cluster, siteFile, partitions: PARTITIONS, leaseMs: LEASE_MS, clockMode: clock.mode });

    // One MQTT client per gateway, on the three nodes in turn. The listener answers once its
    // own JetStream streams are placed, which may take a few reconnections.
    const n = names('site');
    sent = new Map(site.gateways.map((g) => [g.id, 0]));
    for (const [i, g] of site.gateways.entries()) {
      const { user: username, pass: password } = cluster.credentials('gateway');
      const client = mqtt.connect(cluster.nodes[i % 3].mqttUrl, { clientId: `gw-${i}`, clean: true, reconnectPeriod: 250, connectTimeout: 5000, username, password });
      const gateway = { id: g.id, client, qos: i % 2, topic: n.gatewayTopic(g.id), error: null };
      client.on('error', (e) => { gateway.error = e.message; });
      gateways.push(gateway);
    }
    await waitUntil('the gateways to connect', async () => gateways.every((g) => g.client.connected), 30000,
      async () => JSON.stringify(gateways.map((g) => [g.id, g.client.connected, g.error])));

    // The fleet paced by event time; one worker killed; one gateway's reports held back for a
    // while and then sent together.
    const publish = (g, r) => new Promise((resolve, reject) => {
      let time;
      if (g.id === TICKING.gateway) {
        time = Math.max(Math.ceil(Date.now() / TICKING.tickMs) * TICKING.tickMs, (TICKING.last.get(r.tag) ?? -Infinity) + 1);
        TICKING.last.set(r.tag, time);
      }
      const bytes = frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion, time });
      g.client.publish(g.topic, bytes, { qos: g.qos }, (err) => (err ? reject(err) : resolve()));
      sent.set(g.id, sent.get(g.id) + 1);
    });
    const byId = new Map(gateways.map((g) => [g.id, g]));
    const t0 = fleet[0].t;
    const span = fleet[fleet.length - 1].t - t0;
    const wall0 = Date.now();
    const held = [];
    const writes = [];
    let killed = null;
    for (const r of fleet) {
      const share = (r.t - t0) / span;
      const due = wall0 + (r.t - t0) / SPEED;
      if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      if (!killed && share >= 0.3) killed = w2.stop('SIGKILL');
      if (held.length && share >= BATCH.to) {
        batched = held.length;
        for (const h of held.splice(0)) writes.push(publish(byId.get(BATCH.gateway), h));
      }
      if (r.gateway === BATCH.gateway && share >= BATCH.from && share < BATCH.to) held.push(r);
      else writes.push(publish(byId.get(r.gateway), r));
    }
    await Promise.all(writes);
    await killed;
    const total = [...sent.values()].reduce((a, b) => a + b, 0);
    const landed = (b) => b.published + b.failed + b.unknownGateway + b.malformed + b.short + b.oversized + b.backlog;
    await until('the bridge to publish every report', async () => {
      const h = await health(bridge);
      return h && h.inFlight === 0 && landed(h.reports) >= total;
    }, 30000);
    await until('the last worker to catch up', async () => {
      const h = await health(w1);
      return h && h.partitions.length === PARTITIONS && h.replaying.length === 0 && h.lag === 0;
    }, 60000);

    const { connect } = require('@nats-io/transport-node');
    const nc = await connect(cluster.connectOptions('admin'));
    try {
      outcome = {
        bridge: (await health(bridge)).reports,
        reports: await readStream(nc, n.reportsStream, { raw: true }),
        positions: await readStream(nc, n.positionsStream, { json: true }),
      };
    } finally {
      await nc.close();
    }
    // The undisturbed run: one pipeline (no partitions) over the reports the stream holds.
    const stored = outcome.reports.map((r) => ({ ...decodeReport(r.msg), subject: r.subject }));
    outcome.stored = stored;
    expected = await locateInProcess(clock, site, stored.map((d) => ({ ...d, iq: d.report })), { partitions: 1 });
  });

  after(async () => {
    await Promise.all(gateways.map((g) => new Promise((resolve) => g.client.end(true, {}, resolve))));
    await Promise.all(procs.map((p) => p.stop('SIGKILL', 2000)));
    if (cluster) await cluster.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('every report a gateway published over MQTT is stored once, the held-back batch too', () => {
    const { published, ...dropped } = outcome.bridge;
    const total = [...sent.values()].reduce((a, c) => a + c, 0);
    assert.deepEqual(dropped, Object.fromEntries(Object.keys(dropped).map((k) => [k, 0])));
    assert.equal(published, total);
    assert.equal(outcome.reports.length, total);
    assert.equal(new Set(outcome.reports.map((r) => r.id)).size, total);
    // Per gateway, so that the identifiers a topic level cannot carry as they are ("c/4",
    // "r.2") and both QoS levels are seen arriving.
    const stored = new Map();
    for (const d of outcome.stored) stored.set(d.gateway, (stored.get(d.gateway) ?? 0) + 1);
    assert.deepEqual(Object.fromEntries(stored), Object.fromEntries(sent));
    assert.ok(batched > 20, `the batch held ${batched} reports`);
  });

  test('reports are stored on the partition of their group, or of their tag', () => {
    const groupOf = new Map(site.groups.flatMap((g) => g.members.map((m) => [m, g.id])));
    const n = names('site');
    for (const d of outcome.stored) {
      assert.equal(d.subject, n.reports(partitionOf(groupOf.get(d.tag) ?? d.tag, PARTITIONS)), d.tag);
    }
    for (const g of site.groups) {
      assert.equal(new Set(outcome.stored.filter((d) => g.members.includes(d.tag)).map((d) => d.subject)).size, 1, g.id);
    }
  });

  test('the positions stream holds each combined and group position of one undisturbed process, bit for bit', () => {
    assertSamePositions(outcome.positions, expected);
    // Every tag and every group is in the comparison, with the outputs of this kind of site.
    const count = (source, tag) => outcome.positions.filter((p) => p.body.source === source && p.body.tag === tag).length;
    for (const g of site.groups) assert.ok(count('group', g.id) > 10, `group ${g.id}: ${count('group', g.id)} positions`);
    for (const t of site.tags) assert.ok(count('combined', t.id) > 10, `tag ${t.id}: ${count('combined', t.id)} positions`);
    assert.deepEqual(new Set(outcome.positions.map((p) => p.body.source)), new Set(['combined', 'group']));
    // Group positions moved by two members' reports of one gateway at one event time (the
    // ticking gateway's) are both there.
    const groupKeys = outcome.positions.filter((p) => p.body.source === 'group').map((p) => `${p.body.tag}|${p.body.t}|${p.body.gateway}`);
    const shared = groupKeys.length - new Set(groupKeys).size;
    assert.ok(shared >= 10, `${shared} group positions share their event time and gateway with another`);
  });
});
