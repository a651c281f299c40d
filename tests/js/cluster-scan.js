'use strict';
// Reference-beacon scans in the cluster: a three-node NATS cluster with JetStream and an MQTT
// listener on every node, two workers and a bridge on loopback, a small fleet passing by
// reference beacons. Gateways publish their frames and the tags their scans over MQTT (a list
// of the beacons heard per transmission, as the location server takes them); one worker is
// killed mid-run, so that its partitions, scans included, are rebuilt by replay. The positions
// stream must hold exactly the positions of one undisturbed process fed the stored reports and
// scans in stream order, and the scans must have moved positions. The bridge batches reports and
// the workers positions, so that a takeover also rebuilds from batches and publishes them again
// under their ids. cluster.test.js runs it after its other cluster runs, never beside them.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const frame = require('../../server/frame');
const { names, partitionOf } = require('../../cluster/names');
const { decodeReports } = require('../../cluster/partition');
const { isScan, decodeScan } = require('../../cluster/scans');
const { addonPath, loadSimAddon } = require('../../tools/sim/lib/native');
const { NatsCluster, requireNatsServer, readStream, health, waitUntil } = require('../support/nats-cluster');
const { needs } = require('../support/needs');
const { mixedFleetSite, mixedFleetReports, startWorkersAndBridge, assertSamePositions } = require('../support/cluster-fleet');

const need = requireNatsServer();
const haveSim = fs.existsSync(addonPath());
const skip = need.skip || (!haveSim && `${addonPath()} is missing: build it with node scripts/build.js all`);
const { test, describe, before, after } = needs(skip);

// Beacons on the paths of some tags (at waypoints, and beside a tag that stands still), loud
// enough that a tag passing within about a metre snaps to them.
const REFERENCES = [
  { id: 'dock-a', map: 'floor', position: [14, 10, 1.2], txRssi: -30 },
  { id: 'dock-b', map: 'floor', position: [4, 8, 1.2], txRssi: -30 },
  { id: 'dock-c', map: 'floor', position: [7, 13, 1.2], txRssi: -30 },
  { id: 'dock-d', map: 'floor', position: [18.5, 6, 1.2], txRssi: -30 },
];

// The fleet's records with each transmission's scans as one message { t, tag, scans }.
function withScanMessages(records) {
  const out = [];
  let last = null;
  for (const r of records) {
    if (r.ref === undefined) {
      last = null;
      out.push(r);
    } else if (last && last.tag === r.tag && last.t === r.t) {
      last.scans.push({ ref: r.ref, rssi: r.rssi });
    } else {
      last = { t: r.t, tag: r.tag, scans: [{ ref: r.ref, rssi: r.rssi }] };
      out.push(last);
    }
  }
  return out;
}

// A position's own fields that tell it from the others of a run (a group's position names the
// group, where its message id, in a message of its own, names the member whose report moved it).
const bodyKey = (b) => `${b.tag}|${b.t}|${b.gateway}|${b.source}`;
const byBody = (positions) => new Map([...positions.values()].map((b) => [bodyKey(b), b]));

async function metric(handle, name) {
  const text = await (await fetch(`http://127.0.0.1:${handle.info.http.port}/metrics`)).text();
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.slice(name.length + 1)) : 0;
}

describe('a cluster applying reference-beacon scans in their place, through a takeover', { timeout: 180000 }, () => {
  const PARTITIONS = 16;
  const LEASE_MS = 4000;
  const SPEED = 2;              // event time runs this much faster than wall time
  let cluster;
  let dir;
  let site;
  const procs = [];
  const clients = [];
  let nc;                       // the test's own connection
  let sentScans = 0;            // valid scan entries published
  let outcome;
  let expected;
  let unscanned;
  let killedAt;                 // wall time of the kill (the bridge stamps the frames with its clock)
  let killedOwned;              // partitions the killed worker owned
  let fleet;                    // what the gateways and tags send, in order

  before(async () => {
    const mqtt = require('mqtt');
    const { connect, headers } = require('@nats-io/transport-node');
    const { jetstream } = require('@nats-io/jetstream');
    const { engineClock, locateInProcess } = require('../../cluster/pipeline');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-cluster-scan-'));
    cluster = new NatsCluster(need.bin, 3, { mqtt: true });
    await cluster.start();
    site = mixedFleetSite({ tags: 24, groups: 4, members: 3, duration: 16, partitions: PARTITIONS, references: REFERENCES });
    const siteFile = path.join(dir, 'site.json');
    fs.writeFileSync(siteFile, JSON.stringify(site.source));
    const clock = engineClock('auto');
    fleet = withScanMessages([...mixedFleetReports(site, loadSimAddon(), { scans: true })]);
    await cluster.waitReady({ timeoutMs: 60000 });

    const { workers: [w1, w2], bridge, until } = await startWorkersAndBridge(procs,
      { cluster, siteFile, partitions: PARTITIONS, leaseMs: LEASE_MS, clockMode: clock.mode,
        workerArgs: ['--batch-positions'], bridgeArgs: ['--batch', '16', '--batch-ms', '20'] });

    // Gateways on the three nodes in turn; the tags' scans through one more client, with QoS 1
    // so that every one is counted.
    const n = names('site');
    const client = (url, id) => {
      const { user: username, pass: password } = cluster.credentials('gateway');
      const c = mqtt.connect(url, { clientId: id, clean: true, reconnectPeriod: 250, connectTimeout: 5000, username, password });
      c.on('error', () => {});
      clients.push(c);
      return c;
    };
    const gateways = new Map(site.gateways.map((g, i) => [g.id, { client: client(cluster.nodes[i % 3].mqttUrl, `gw-${i}`), topic: n.gatewayTopic(g.id) }]));
    const tags = client(cluster.nodes[1].mqttUrl, 'tags');
    await waitUntil('the MQTT clients to connect', async () => clients.every((c) => c.connected), 30000);
    const send = (c, topic, payload, qos) => new Promise((resolve, reject) => c.publish(topic, payload, { qos }, (e) => (e ? reject(e) : resolve())));
    const sendScan = (tag, payload) => send(tags, n.scanTopic(tag), payload, 1);

    // Bad scans, counted by the bridge and never stored; and one bad scan message put on a
    // partition's subject by another publisher, which the workers count and pass over.
    await Promise.all([
      sendScan('tag-001', 'not json'),
      sendScan('tag-001', '{"ref": "dock-a", "rssi": "loud"}'),
      sendScan('tag-001', JSON.stringify([{ ref: 'nowhere', rssi: -20 }, { ref: 'dock-a', rssi: 21 }])),
      send(tags, 'dfe/site/tag/%ZZ/scan', JSON.stringify({ ref: 'dock-a', rssi: -20 }), 1),
    ]);
    nc = await connect(cluster.connectOptions('admin'));
    const h = headers();
    h.set('Dfe-Kind', 'scan');
    h.set('Dfe-Time', String(fleet[0].t));
    await jetstream(nc).publish(n.reports(partitionOf('tag-001', PARTITIONS)), '{"tag": "tag-001", "scans": "loud"}', { headers: h, msgID: 'bad-scan' });

    const t0 = fleet[0].t;
    const span = fleet[fleet.length - 1].t - t0;
    killedOwned = new Set((await health(w2)).partitions);
    assert.ok(killedOwned.size > 0);
    const wall0 = Date.now();
    const writes = [];
    let killed = null;
    for (const r of fleet) {
      const due = wall0 + (r.t - t0) / SPEED;
      if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      if (!killed && (r.t - t0) / span >= 0.4) {
        killed = w2.stop('SIGKILL');
        killedAt = Date.now();
      }
      if (r.scans) {
        // A tag that repeats a strong scan at once: two alike messages, mostly within one
        // millisecond, both kept.
        const repeats = r.scans.some((s) => s.rssi > -30) ? 2 : 1;
        for (let k = 0; k < repeats; k++) writes.push(sendScan(r.tag, JSON.stringify(r.scans.length === 1 ? r.scans[0] : r.scans)));
        sentScans += repeats * r.scans.length;
      } else {
        const g = gateways.get(r.gateway);
        writes.push(send(g.client, g.topic, frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion }), 0));
      }
    }
    await Promise.all(writes);
    await killed;
    const reports = fleet.filter((r) => !r.scans).length;
    const settled = (c) => Object.values(c).reduce((a, b) => a + b, 0);
    await until('the bridge to publish every report and scan', async () => {
      const b = await health(bridge);
      return b && b.inFlight === 0 && settled(b.reports) >= reports && settled(b.scans) >= sentScans + 5;
    }, 30000);
    await until('the last worker to catch up', async () => {
      const w = await health(w1);
      return w && w.partitions.length === PARTITIONS && w.replaying.length === 0 && w.lag === 0;
    }, 60000);
    outcome = {
      bridge: await health(bridge),
      malformedRead: await metric(w1, 'dfe_cluster_scans_total{outcome="malformed"}'),
      reports: await readStream(nc, n.reportsStream, { raw: true }),
      positions: await readStream(nc, n.positionsStream, { json: true }),
    };
    // The undisturbed run: one process over what the stream holds, in its order; and the same
    // without the scans, to show that they count.
    const references = new Set(REFERENCES.map((r) => r.id));
    outcome.stored = outcome.reports.flatMap((r) => (isScan(r.msg) ? [decodeScan(r.msg, references)] : decodeReports(r.msg))
      .map((d) => ({ ...d, subject: r.subject })));
    const good = outcome.stored.filter((d) => !d.error).map((d) => (d.scans ? d : { ...d, iq: d.report }));
    expected = byBody(await locateInProcess(clock, site, good, { partitions: 1 }));
    unscanned = byBody(await locateInProcess(clock, site, good.filter((d) => !d.scans), { partitions: 1 }));
    // Each message of the positions stream holds the positions of one report message.
    outcome.positionMessages = outcome.positions;
    outcome.positions = outcome.positionMessages.flatMap((m) => m.body.map((body) => ({ id: bodyKey(body), body })));
  });

  after(async () => {
    await nc?.close();
    await Promise.all(clients.map((c) => new Promise((resolve) => c.end(true, {}, resolve))));
    await Promise.all(procs.map((p) => p.stop('SIGKILL', 2000)));
    if (cluster) await cluster.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('valid scans are stored once each on their tag\'s partition, bad ones counted at the bridge', () => {
    assert.deepEqual(outcome.bridge.scans, { published: sentScans, failed: 0, unconfirmed: 0, malformed: 3, unknownReference: 1, unknownTag: 1, backlog: 0 });
    // Every report the gateways sent is stored, as many of each gateway and tag as were sent.
    const sent = fleet.filter((r) => !r.scans);
    const b = outcome.bridge.reports;
    assert.deepEqual(b, { ...Object.fromEntries(Object.keys(b).map((k) => [k, 0])), published: sent.length });
    const tally = (list) => list.reduce((m, r) => m.set(`${r.gateway}|${r.tag}`, (m.get(`${r.gateway}|${r.tag}`) ?? 0) + 1), new Map());
    assert.deepEqual(tally(outcome.stored.filter((d) => !d.scans && !d.error)), tally(sent));
    const scans = outcome.stored.filter((d) => d.scans);
    assert.equal(scans.reduce((a, d) => a + d.scans.length, 0), sentScans);
    const groupOf = new Map(site.groups.flatMap((g) => g.members.map((m) => [m, g.id])));
    const n = names('site');
    for (const d of outcome.stored) {
      if (!d.error) assert.equal(d.subject, n.reports(partitionOf(groupOf.get(d.tag) ?? d.tag, PARTITIONS)), d.tag);
    }
    // Reports went in batches, most of them with others.
    const reports = outcome.stored.filter((d) => !d.scans && !d.error).length;
    const messages = outcome.reports.filter((r) => !isScan(r.msg)).length;
    assert.ok(messages < reports / 2, `${reports} reports in ${messages} messages`);
    // The message put on the stream by hand, and only it, is unreadable; a worker counted it.
    assert.equal(outcome.stored.filter((d) => d.error).length, 1);
    assert.ok(outcome.malformedRead >= 1, `${outcome.malformedRead} malformed scans read`);
  });

  test('the positions stream holds each position of one undisturbed process, bit for bit, and the scans moved some', () => {
    const ids = outcome.positionMessages.map((m) => m.id);
    assert.equal(new Set(ids).size, ids.length, 'a message of positions is stored twice');
    assert.ok(outcome.positionMessages.every((m) => Array.isArray(m.body) && m.body.length > 0));
    assertSamePositions(outcome.positions, expected);
    // Positions snapped to a beacon, and later ones that the snap moved, also of tags the
    // killed worker held, from reports that came after it was gone (the survivor's state
    // rebuilt by replay, scans included).
    const moved = outcome.positions.filter((p) => {
      const q = unscanned.get(p.id);
      return !q || q.x !== p.body.x || q.y !== p.body.y;
    });
    const snapped = outcome.positions.filter((p) => REFERENCES.some((r) => p.body.x === r.position[0] && p.body.y === r.position[1]));
    assert.ok(snapped.length >= 3, `${snapped.length} positions at a reference beacon`);
    assert.ok(moved.length >= 100, `${moved.length} positions moved by scans`);
    const groupOf = new Map(site.groups.flatMap((g) => g.members.map((m) => [m, g.id])));
    const takenOver = moved.filter((p) => p.body.t > killedAt && killedOwned.has(partitionOf(groupOf.get(p.body.tag) ?? p.body.tag, PARTITIONS)));
    assert.ok(takenOver.length >= 20, `${takenOver.length} positions moved by scans in partitions taken over`);
  });
});
