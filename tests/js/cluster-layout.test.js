'use strict';
// How a site's reports and positions are spread over streams (one pair, or several shards):
// every partition in exactly one stream of each kind, and a site's existing streams kept in
// the layout they were created with, whatever a worker is started with (one NATS server).

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { names, streamLayout } = require('../../cluster/names');
const { NatsCluster, requireNatsServer, startNodeProcess } = require('../support/nats-cluster');
const { needs } = require('../support/needs');

const root = path.resolve(__dirname, '..', '..');

describe('stream layout', () => {
  test('each partition is in exactly one stream of each kind, shard p mod shards', () => {
    const n = names('plant-2');
    for (const [partitions, shards] of [[64, 1], [64, 4], [64, 6], [7, 3], [5, 5]]) {
      const layout = streamLayout(n, partitions, shards);
      for (const kind of ['reports', 'positions']) {
        assert.equal(layout[kind].length, shards);
        const held = layout[kind].flatMap((s) => s.subjects);
        if (shards === 1) {
          assert.deepEqual(layout[kind], [{ name: n[`${kind}Stream`], subjects: [n[`${kind}All`]] }]);
          continue;
        }
        assert.deepEqual([...held].sort(), Array.from({ length: partitions }, (_, p) => n[kind](p)).sort(), `${partitions}/${shards}`);
      }
      for (let p = 0; p < partitions; p++) {
        const shard = shards === 1 ? '' : `_${p % shards}`;
        assert.equal(layout.reportsStream(p), `DFE_PLANT_2_REPORTS${shard}`);
        assert.equal(layout.positionsStream(p), `DFE_PLANT_2_POSITIONS${shard}`);
      }
    }
    for (const bad of [0, 65, 1.5, NaN]) assert.throws(() => streamLayout(n, 64, bad), /stream shards/);
  });
});

const need = requireNatsServer();
const onServer = needs(need.skip);
onServer.describe('a site keeps the layout of its streams', { timeout: 120000 }, () => {
  const { test, before, after } = onServer;  // skipped, counted, when the servers are missing
  let cluster;
  let nc;
  let jsm;
  let dir;
  let siteFile;
  const { ensureSite, LayoutError } = require('../../cluster/streams');
  const prepare = (siteId, o = {}) => ensureSite(nc, names(siteId), { replicas: 1, leaseMs: 3000, ...o });
  const streamsOf = async (siteId) => {
    const n = names(siteId);
    const out = [];
    for await (const s of jsm.streams.list(`dfe.${siteId}.>`)) out.push(s.config.name);
    return out.filter((s) => s.startsWith(n.reportsStream) || s.startsWith(n.positionsStream)).sort();
  };

  before(async () => {
    const { connect } = require('@nats-io/transport-node');
    const { jetstreamManager } = require('@nats-io/jetstream');
    cluster = new NatsCluster(need.bin, 1, { sites: ['sharded'] });
    const urls = await cluster.start();
    await cluster.waitReady();
    nc = await connect(cluster.connectOptions('admin', { servers: urls }));
    jsm = await jetstreamManager(nc);
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-layout-'));
    siteFile = path.join(dir, 'site.json');
    const { fleetSite } = require('../../tools/sim/lib/fleet');
    fs.writeFileSync(siteFile, JSON.stringify(fleetSite({ tags: 2, duration: 1 }).source));
  });

  after(async () => {
    await nc?.close();
    await cluster?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a new site gets the shards asked for; a report lands in the stream of its partition', async () => {
    const { layout } = await prepare('sharded', { shards: 4 });
    assert.equal(layout.shards, 4);
    assert.deepEqual(await streamsOf('sharded'), [0, 1, 2, 3].map((k) => `DFE_SHARDED_POSITIONS_${k}`)
      .concat([0, 1, 2, 3].map((k) => `DFE_SHARDED_REPORTS_${k}`)));
    const { jetstream } = require('@nats-io/jetstream');
    const ack = await jetstream(nc).publish(names('sharded').reports(6), 'r');
    assert.equal(ack.stream, layout.reportsStream(6));
    assert.equal(ack.stream, 'DFE_SHARDED_REPORTS_2');
    // Later workers that are not told find the site's layout.
    assert.equal((await prepare('sharded')).layout.shards, 4);
    assert.equal((await prepare('sharded', { shards: 4 })).layout.shards, 4);
  });

  test('a site is never split over two layouts: a worker asking for another is refused, naming what to give', async () => {
    assert.equal((await prepare('single')).layout.shards, 1);
    assert.deepEqual(await streamsOf('single'), ['DFE_SINGLE_POSITIONS', 'DFE_SINGLE_REPORTS']);
    const cases = [
      ['single', { shards: 4 }, /keeps its reports and positions in 1 stream\(s\) of each kind \(--stream-shards 1\); this worker was started with --stream-shards 4/],
      ['sharded', { shards: 1 }, /in 4 stream\(s\) of each kind \(--stream-shards 4\); this worker was started with --stream-shards 1/],
      ['sharded', { shards: 2 }, /--stream-shards 4\)/],
      ['sharded', { partitions: 32 }, /not a layout of 32 partitions/],
    ];
    for (const [site, o, message] of cases) {
      await assert.rejects(prepare(site, o), (e) => e instanceof LayoutError && message.test(e.message), `${site} ${JSON.stringify(o)}`);
    }
    assert.deepEqual(await streamsOf('single'), ['DFE_SINGLE_POSITIONS', 'DFE_SINGLE_REPORTS']);
    assert.equal((await streamsOf('sharded')).length, 8);
  });

  test('workers started together in two layouts on a new site: one layout is created, the other refused', async () => {
    const results = await Promise.allSettled([prepare('race', { shards: 1 }), prepare('race', { shards: 3 })]);
    const ok = results.filter((r) => r.status === 'fulfilled');
    assert.equal(ok.length, 1, JSON.stringify(results.map((r) => r.reason?.message)));
    const refused = results.find((r) => r.status === 'rejected').reason;
    assert.ok(refused instanceof LayoutError, refused.message);
    assert.equal((await streamsOf('race')).length, 2 * ok[0].value.layout.shards);
  });

  test('a worker process on a site of another layout exits with status 1 and says why', async () => {
    const worker = await startNodeProcess(path.join(root, 'cluster/worker.js'), ['--site', siteFile, '--site-id', 'sharded',
      '--servers', cluster.urls()[0], '--replicas', '1', '--stream-shards', '1'], { env: cluster.env('worker') });
    const exit = await worker.exited;
    assert.equal(exit.code, 1, worker.stderr());
    assert.match(worker.stderr(), /worker: site "sharded" keeps its reports and positions in 4 stream\(s\)/);
  });
});
