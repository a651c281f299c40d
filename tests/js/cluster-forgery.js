'use strict';
// The cluster against its own clients: a three-node NATS cluster with authentication and the
// roles' permissions (cluster/access.js), two workers, a bridge of single reports and a bridge
// of batches, fed over UDP. Before and while the fleet is sent, clients of the roles that may
// publish reports (bridge) or read positions (reader) forge what others send: the report ids of
// every report to come, as a bridge used to name them; the successors of every id stored so far
// (a batch's id once ended in its number); the position ids of every position to come; worker
// heartbeats and a lease; reports of real tags stamped far ahead; and, with a worker's
// credentials (which permissions cannot refuse), heartbeats of workers that do not exist. Every report sent must be
// stored and located, every position be that of one process over the reports sent, and no
// forgery must be stored but the reports (which the workers pass over). cluster.test.js runs it after its other cluster
// runs, never beside them.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createHash } = require('node:crypto');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const frame = require('../../server/frame');
const { names, partitionOf, positionId, reportId } = require('../../cluster/names');
const { decodeReports } = require('../../cluster/partition');
const { reportHeaders } = require('../../cluster/streams');
const { addonPath, loadSimAddon } = require('../../tools/sim/lib/native');
const { NatsCluster, requireNatsServer, startNodeProcess, readStream, health, waitUntil } = require('../support/nats-cluster');
const { assertSamePositions } = require('../support/cluster-fleet');

const root = path.resolve(__dirname, '..', '..');
const need = requireNatsServer();
const haveSim = fs.existsSync(addonPath());
const skip = need.skip || (!haveSim && `${addonPath()} is missing: build it with node scripts/build.js all`);
if (skip) process.stdout.write(`# cluster forgery run skipped: ${skip}\n`);

const digest = (bytes) => createHash('sha256').update(bytes).digest('base64url');
const reportKey = (gateway, t, bytes) => `${gateway}|${t}|${digest(bytes)}`;

describe('an authenticated cluster against clients forging what others send', { skip, timeout: 180000 }, () => {
  const PARTITIONS = 8;
  const LEASE_MS = 4000;
  const SPEED = 2;
  let cluster;
  let dir;
  const procs = [];
  const sockets = [];
  const attackers = [];
  const forged = { reports: 0, ahead: 0, refused: [], stored: [] }; // refused: [what, error message]
  let sent;                     // reportKey → count, of every datagram sent
  let outcome;
  let expected;
  let beating = null;

  before(async () => {
    const { connect } = require('@nats-io/transport-node');
    const { jetstream } = require('@nats-io/jetstream');
    const { fleetSite, fleetReports } = require('../../tools/sim/lib/fleet');
    const { engineClock, locateInProcess } = require('../../cluster/pipeline');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-cluster-forgery-'));
    cluster = new NatsCluster(need.bin, 3);
    const urls = await cluster.start();
    const site = fleetSite({ tags: 16, duration: 8 });
    const siteFile = path.join(dir, 'site.json');
    fs.writeFileSync(siteFile, JSON.stringify(site.source));
    const clock = engineClock('auto');
    const fleet = [...fleetReports(site, loadSimAddon())];
    await cluster.waitReady({ timeoutMs: 60000 });
    const n = names('site');

    // Half of the gateways send to the bridge of single reports, half to the batching one. The
    // frames carry the simulated fleet's event time, not the wall clock's.
    const bySocket = new Map();
    const senders = [{}, {}];
    for (const [i, g] of site.gateways.entries()) {
      const s = dgram.createSocket('udp4');
      await new Promise((resolve) => s.bind(0, '127.0.0.1', resolve));
      senders[i % 2][`127.0.0.1:${s.address().port}`] = g.id;
      bySocket.set(g.id, { socket: s, bridge: i % 2 });
      sockets.push(s);
    }
    const common = ['--site', siteFile, '--servers', urls.join(','), '--partitions', String(PARTITIONS)];
    for (const id of ['w1', 'w2']) {
      procs.push(await startNodeProcess(path.join(root, 'cluster/worker.js'), [...common, '--id', id, '--lease-ms', String(LEASE_MS),
        '--checkpoint-ms', '500', '--engine-clock', clock.mode, '--batch-positions'], { env: cluster.env('worker') }));
    }
    const bridges = [];
    for (const [k, more] of [[0, []], [1, ['--batch', '8', '--batch-ms', '20']]]) {
      const file = path.join(dir, `senders-${k}.json`);
      fs.writeFileSync(file, JSON.stringify(senders[k]));
      bridges.push(await startNodeProcess(path.join(root, 'cluster/bridge.js'), [...common, '--udp', '127.0.0.1:0', '--senders', file,
        '--max-clock-skew-ms', 'off', ...more],
        { env: cluster.env('bridge') }));
    }
    procs.push(...bridges);
    const until = (what, cond, ms) => waitUntil(what, cond, ms, async () =>
      `${JSON.stringify(await Promise.all(procs.map(health)))}\n${procs.map((p) => p.stderr().slice(-1500)).join('\n---\n')}`);
    const owned = async () => (await Promise.all(procs.slice(0, 2).map(health))).reduce((a, h) => a + (h ? h.partitions.length : 0), 0);
    await until('the workers to own every partition', async () => (await owned()) === PARTITIONS, 30000);

    // The forgers: a client of each role that may publish reports or read positions, and a
    // view of everything stored (as if the streams' headers leaked).
    const asBridge = await connect(cluster.connectOptions('bridge'));
    const asReader = await connect(cluster.connectOptions('reader'));
    const admin = await connect(cluster.connectOptions('admin'));
    attackers.push(asBridge, asReader, admin);
    const partitionOfTag = (tag) => partitionOf(tag, PARTITIONS);
    const junk = (id, gateway, t) => jetstream(asBridge).publish(n.reports(partitionOfTag('tag-000')), new Uint8Array(0),
      { msgID: id, headers: reportHeaders(gateway, t), timeout: 5000 });
    const refused = async (what, attempt) => {
      try {
        await attempt();
        forged.stored.push(what);
      } catch (e) {
        forged.refused.push([what, e.message]);
      }
    };
    // Every report to come, under the id a bridge gave it before (each gateway's event times
    // known in advance: the strongest such forger), on the tag's own partition.
    await Promise.all(fleet.map(async (r) => {
      const h = reportHeaders(r.gateway, r.t);
      const ack = await jetstream(asBridge).publish(n.reports(partitionOfTag(r.tag)), new Uint8Array(0), { msgID: reportId(r.gateway, r.tag, r.t), headers: h, timeout: 5000 });
      if (!ack.duplicate) forged.reports++;
    }));
    // Positions ahead of the workers, by partition and report message (--batch-positions) and
    // by report; heartbeats of workers that do not exist; a lease taken and renewed.
    const fake = JSON.stringify([{ tag: 'tag-000', x: 99, y: 99 }]);
    for (const [role, nc] of [['bridge', asBridge], ['reader', asReader]]) {
      const js = jetstream(nc);
      for (let p = 0; p < PARTITIONS; p++) {
        await refused(`${role}: position ${p}|1`, () => js.publish(n.positions(p), fake, { msgID: `${p}|1`, timeout: 2000 }));
      }
      const r = fleet[fleet.length - 1];
      await refused(`${role}: position of a report`, () => js.publish(n.positions(partitionOfTag(r.tag)), fake,
        { msgID: positionId(r.tag, r.t, r.gateway, 'engine'), timeout: 2000 }));
      for (let k = 0; k < 6; k++) {
        await refused(`${role}: heartbeat`, () => js.publish(`$KV.${n.leases}.${n.workerKey(`fake-${k}`)}`, JSON.stringify({ id: `fake-${k}` }), { timeout: 2000 }));
      }
      await refused(`${role}: lease`, () => js.publish(`$KV.${n.leases}.${n.leaseKey(0)}`, JSON.stringify({ worker: 'evil', since: 0 }), { timeout: 2000 }));
      await refused(`${role}: checkpoint`, () => js.publish(`$KV.${n.progress}.${n.progressKey(0)}`, JSON.stringify({ seq: 1e9, t: 0, replaySeq: 1e9 }), { timeout: 2000 }));
    }
    await refused('reader: report', () => jetstream(asReader).publish(n.reports(0), new Uint8Array(0), { msgID: 'r', timeout: 2000 }));
    await refused('reader: purge', () => asReader.request(`$JS.API.STREAM.PURGE.${n.positionsStream}`, '', { timeout: 2000 }));

    // With a worker's credentials, heartbeats of six workers that do not exist, renewed every
    // second from before the fleet to the end: the workers hand them most partitions, then
    // leave them out once their grace is over.
    const { Kvm } = require('@nats-io/kv');
    const asWorker = await connect(cluster.connectOptions('worker'));
    attackers.push(asWorker);
    const fakes = await new Kvm(asWorker).open(n.leases);
    const beat = () => Promise.all(Array.from({ length: 6 }, (_, k) => fakes.put(n.workerKey(`fake-${k}`), JSON.stringify({ id: `fake-${k}` }))));
    await beat();
    const beatsFrom = Date.now();
    beating = setInterval(() => { beat().catch(() => {}); }, 1000);

    // The fleet, paced by event time; a third of the way through, every id stored so far is
    // sent again with the next 100 numbers of any id that ends in one.
    sent = new Map();
    const t0 = fleet[0].t;
    const span = fleet[fleet.length - 1].t - t0;
    const wall0 = Date.now();
    let replayed = null;
    for (const r of fleet) {
      const due = wall0 + (r.t - t0) / SPEED;
      if (due > Date.now() + 2) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      if (!replayed && (r.t - t0) / span >= 0.33) {
        replayed = readStream(admin, n.reportsStream).then((stored) => Promise.all(stored.flatMap((m) => {
          const numbered = /^(.*\|)(\d+)$/.exec(m.id);
          const ids = numbered ? Array.from({ length: 100 }, (_, k) => `${numbered[1]}${Number(numbered[2]) + k + 1}`) : [m.id];
          return ids.map((id) => junk(id, 'g00', t0).then((ack) => { if (!ack.duplicate) forged.reports++; }));
        })));
        // Reports of the tags to come, stamped 1e10 ms ahead: located, they would move the
        // engine's time for each tag past every real report of it.
        for (const f of fleet.slice(0, 20)) {
          const bytes = frame.encode({ tag: f.tag, report: Buffer.from(f.iq), motion: f.motion });
          await jetstream(asBridge).publish(n.reports(partitionOfTag(f.tag)), bytes, { headers: reportHeaders(f.gateway, Date.now() + 1e10 + forged.ahead), timeout: 5000 });
          forged.ahead++;
        }
      }
      const bytes = frame.encode({ tag: r.tag, report: Buffer.from(r.iq), motion: r.motion, time: r.t });
      const key = reportKey(r.gateway, r.t, bytes);
      sent.set(key, (sent.get(key) ?? 0) + 1);
      const { socket, bridge } = bySocket.get(r.gateway);
      socket.send(bytes, bridges[bridge].info.udp.port, '127.0.0.1');
    }
    await replayed;
    await until('the bridges to publish every report', async () => {
      const hs = await Promise.all(bridges.map(health));
      return hs.every((h) => h && h.inFlight === 0) && hs.reduce((a, h) => a + h.reports.published + h.reports.failed, 0) >= fleet.length;
    }, 30000);
    const [w1, w2] = procs;
    await until('the workers to locate every report', async () => {
      const hs = await Promise.all([w1, w2].map(health));
      return hs.every((h) => h && h.replaying.length === 0 && h.lag === 0) && hs.reduce((a, h) => a + h.partitions.length, 0) === PARTITIONS;
    }, 60000);
    const retakenMs = Date.now() - beatsFrom;
    const leases = await new Kvm(admin).open(n.leases);
    const keys = [];
    for await (const k of await leases.keys()) keys.push(k);
    const holders = [];
    for (let p = 0; p < PARTITIONS; p++) holders.push((await leases.get(n.leaseKey(p)))?.json().worker);
    // A worker that passed over none has no such line.
    const ahead = async (w) => Number(/^dfe_cluster_reports_total\{outcome="ahead"\} (\d+)/m.exec(await (await fetch(`http://127.0.0.1:${w.info.http.port}/metrics`)).text())?.[1] ?? 0);
    outcome = {
      retakenMs,
      ahead: (await ahead(w1)) + (await ahead(w2)),
      bridges: await Promise.all(bridges.map(health)),
      keys: keys.sort(),
      holders,
      reports: await readStream(admin, n.reportsStream, { raw: true }),
      positions: await readStream(asReader, n.positionsStream, { json: true }),
    };
    outcome.stored = outcome.reports.flatMap((m) => decodeReports(m.msg).map((d) => ({ ...d, m,
      key: d.error ? null : reportKey(d.gateway, d.t, frame.encode({ tag: d.tag, report: Buffer.from(d.report), motion: d.motion, time: d.t })) })));
    // One process over the reports sent, in the order the stream holds them (the order two
    // bridges put them in).
    const real = outcome.stored.filter((d) => sent.has(d.key)).map((d) => ({ ...d, iq: d.report }));
    expected = await locateInProcess(clock, site, real, { partitions: PARTITIONS });
  });

  after(async () => {
    clearInterval(beating);
    for (const s of sockets) s.close();
    await Promise.all(attackers.map((nc) => nc.close().catch(() => {})));
    await Promise.all(procs.map((p) => p.stop('SIGKILL', 2000)));
    if (cluster) await cluster.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('every report sent is stored once and none of them is dropped as the duplicate of a forged one', () => {
    const published = outcome.bridges.reduce((a, h) => a + h.reports.published, 0);
    assert.equal(outcome.bridges.reduce((a, h) => a + h.reports.failed + h.reports.backlog, 0), 0);
    const stored = new Map();
    for (const d of outcome.stored) if (sent.has(d.key)) stored.set(d.key, (stored.get(d.key) ?? 0) + 1);
    assert.deepEqual(stored, sent);
    assert.equal(published, [...sent.values()].reduce((a, b) => a + b, 0));
    // The forged reports are stored beside them, each as one unreadable message (those that
    // repeat a stored id are dropped as its duplicates).
    assert.equal(outcome.stored.filter((d) => d.error).length, forged.reports);
    assert.ok(forged.reports > 1000, `${forged.reports} forged`);
    // Those stamped far ahead too; the workers passed over each once.
    assert.equal(outcome.stored.filter((d) => !d.error && !sent.has(d.key)).length, forged.ahead);
    assert.equal(outcome.ahead, forged.ahead);
    assert.ok(outcome.bridges[1].reports.published > outcome.reports.filter((m) => m.msg.headers?.get('Dfe-Kind') === 'reports').length,
      'the second bridge sent batches');
  });

  test('the positions are those of one process over the reports sent, none forged', () => {
    const flat = outcome.positions.flatMap((m) => m.body.map((body) => ({ id: positionId(body.tag, body.t, body.gateway, body.source), body })));
    assertSamePositions(flat, expected);
    assert.ok(expected.size > 250, `${expected.size} positions`);
  });

  test('no client of another role may write positions, heartbeats, leases or checkpoints', () => {
    assert.deepEqual(forged.stored, []);
    assert.equal(forged.refused.length, 2 * (PARTITIONS + 1 + 6 + 2) + 2);
    for (const [what, message] of forged.refused) assert.match(message, /permissions violation/i, what);
    assert.deepEqual(outcome.keys, [...Array.from({ length: PARTITIONS }, (_, p) => `lease.${p}`), 'worker.w1', 'worker.w2',
      ...Array.from({ length: 6 }, (_, k) => `worker.fake-${k}`)].sort());
    assert.ok(outcome.holders.every((w) => w === 'w1' || w === 'w2'), outcome.holders.join(' '));
  });

  test('heartbeats of workers that do not exist leave no partition unowned once their grace is over', (t) => {
    t.diagnostic(`every partition owned again ${outcome.retakenMs} ms after the first fake heartbeat`);
    // The fakes were still heartbeating when the workers owned every partition (above); each
    // worker left every fake out.
    for (const w of procs.slice(0, 2)) {
      const log = JSON.stringify(w.lines);
      for (let k = 0; k < 6; k++) {
        assert.match(log, new RegExp(`worker fake-${k} has held none of its partitions in \\d+ s since it was listed: left out of the assignment`),
          `${w.info.id}: fake-${k} (every partition owned ${outcome.retakenMs} ms after the first fake heartbeat)`);
      }
    }
  });

  test('no credential is in what the processes print or serve', async () => {
    const secrets = Object.values(cluster.users).map((u) => u.password);
    for (const p of procs) {
      const served = [await (await fetch(`http://127.0.0.1:${p.info.http.port}/metrics`)).text(), JSON.stringify(await health(p))];
      for (const text of [p.stderr(), JSON.stringify(p.lines), ...served]) {
        for (const s of secrets) assert.ok(!text.includes(s), 'a password is shown');
      }
    }
  });
});
