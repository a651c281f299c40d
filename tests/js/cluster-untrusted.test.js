'use strict';
// What the cluster takes from others: gateway clocks at the bridge, and at the worker whatever
// another publisher put on a partition's subject (event times, reports of other partitions,
// messages it cannot read), counted once however often a takeover replays them.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const frame = require('../../server/frame');
const { partitionOf, streamLayout } = require('../../cluster/names');
const { headerTime } = require('../../cluster/streams');
const { scanMessage } = require('../../cluster/scans');
const { fleetSite } = require('../../tools/sim/lib/fleet');
const { addonPath } = require('../../tools/sim/lib/native');

const report = Buffer.alloc(1024, 3);

async function counter(registry, name) {
  const metric = (await registry.getMetricsAsJSON()).find((m) => m.name === name);
  return Object.fromEntries(metric.values.filter((v) => v.value !== 0).map((v) => [v.labels.outcome, v.value]));
}

test('the bridge takes a gateway\'s own time only within its clock skew of the bridge\'s clock, and counts what it refuses', async () => {
  const { Bridge } = require('../../cluster/bridge');
  const NOW = 1_800_000_000_000;
  const cases = [
    // [offset of the frame's time from the bridge's clock (ms; undefined: untimed), skew option, outcome]
    [undefined, undefined, 'published'],
    [0, undefined, 'published'],
    [2000, undefined, 'published'],
    [-2000, undefined, 'published'],
    [2000.5, undefined, 'clockSkew'],
    [-2001, undefined, 'clockSkew'],
    [1e10, undefined, 'clockSkew'],
    [-NOW, undefined, 'clockSkew'],
    [600, 500, 'clockSkew'],
    [400, 500, 'published'],
    [1e10, Infinity, 'published'],
  ];
  for (const [offset, maxClockSkewMs, outcome] of cases) {
    const bridge = new Bridge({ site: fleetSite({ tags: 1, duration: 1 }), siteId: 'site', partitions: 64, clock: () => NOW,
                                ...(maxClockSkewMs === undefined ? {} : { maxClockSkewMs }) });
    const times = [];
    bridge.js = { publish: async (subject, payload, o) => { times.push(Number(o.headers.get('Dfe-Time'))); } };
    bridge.onReport('g00', frame.encode({ tag: 'tag-1', report, time: offset === undefined ? undefined : NOW + offset }));
    while (bridge.inFlight > 0) await new Promise((resolve) => setImmediate(resolve));
    const label = `${offset} within ${maxClockSkewMs}`;
    assert.equal(bridge.counts[outcome], 1, label);
    assert.equal(Object.values(bridge.counts).reduce((a, b) => a + b, 0), 1, label);
    assert.equal((await counter(bridge.registry, 'dfe_bridge_reports_total'))[outcome], 1, label);
    assert.deepEqual(times, outcome === 'published' ? [NOW + (offset ?? 0)] : [], label);
  }
});

test('a message\'s event time is a decimal number, nothing else Number() would read', () => {
  const cases = [
    ['1735718400123.5', 1735718400123.5], ['16', 16], ['016', 16], ['-5', -5], ['1e3', 1000], ['1.5E-3', 0.0015],
    ['0x10', NaN], ['0b11', NaN], ['0o7', NaN], ['', NaN], [' 16', NaN], ['16 ', NaN], ['+16', NaN], ['.5', NaN],
    ['5.', NaN], ['Infinity', NaN], ['-Infinity', NaN], ['NaN', NaN], ['1e400', NaN], ['1_000', NaN], [undefined, NaN],
  ];
  for (const [text, t] of cases) {
    const m = { headers: { get: (k) => (k === 'Dfe-Time' ? text : undefined) } };
    assert.ok(Object.is(headerTime(m), t), `${text} → ${headerTime(m)}`);
  }
});

describe('a worker passing over what it cannot locate', { skip: !fs.existsSync(addonPath()) && `${addonPath()} is missing: build it with node scripts/build.js all` }, () => {
  const P = 8;
  const site = fleetSite({ tags: 4, duration: 1 });
  const here = 3;
  const names = Array.from({ length: 100 }, (_, i) => `tag-${i}`);
  const own = names.find((t) => partitionOf(t, P) === here);
  const other = names.find((t) => partitionOf(t, P) !== here);
  const headers = (h) => ({ get: (k) => h[k] });
  const reportMessage = (seq, tag, time = '1000') => ({ seq, headers: headers({ 'Dfe-Gateway': 'g00', 'Dfe-Time': time }),
                                                        data: new Uint8Array(frame.encode({ tag, report })) });
  const scan = (seq, tag) => {
    const { body, headers: h } = scanMessage(tag, 1000, [{ ref: 'dock', rssi: -20 }]);
    return { seq, headers: h, data: new Uint8Array(body) };
  };
  // What the partition's stream holds: messages a worker cannot read, reports and a scan of
  // tags of other partitions, a report stamped further ahead of the time the stream stored it
  // than a worker takes, and two reports it locates.
  const stream = [
    { seq: 1, headers: headers({}), data: new Uint8Array(0) },
    reportMessage(2, other),
    reportMessage(3, own, '0x10'),
    scan(4, other),
    reportMessage(5, other),
    { seq: 6, headers: headers({ 'Dfe-Gateway': 'g00', 'Dfe-Time': '1000' }), data: new Uint8Array(10) },
    reportMessage(7, own),
    { ...reportMessage(8, own, '100000'), info: { timestampNanos: 39999 * 1e6 } },
    { ...reportMessage(9, own, '100000'), info: { timestampNanos: 40000 * 1e6 } },
  ];

  // Reads the stream as the owner of partition `here` from a checkpoint (or none), counting
  // what it asks the estimator for.
  async function readAs(worker, checkpoint) {
    const { PartitionRun } = require('../../cluster/partition');
    const estimated = [];
    worker.estimator = { estimate: (gateway) => { estimated.push(gateway); return { error: 'refused' }; } };
    const run = new PartitionRun(worker, here, { revision: 1 }, checkpoint);
    for (const m of stream) run.accept(m);
    return estimated;
  }

  test('reports and scans of other partitions, and reports stamped too far ahead, are counted and skipped, what cannot be read counted, each once over takeovers', async () => {
    const { Worker } = require('../../cluster/worker');
    const worker = new Worker({ site, siteId: 'site', servers: [], partitions: P, replicas: 1, id: 'w', http: null });
    worker.layout = streamLayout(worker.n, P, 1);
    worker.references = new Set(['dock']);
    // The first owner reads everything; the next replays up to its checkpoint at 5, reads on.
    assert.deepEqual(await readAs(worker, null), ['g00', 'g00']);
    const first = await counter(worker.metrics.registry, 'dfe_cluster_reports_total');
    assert.deepEqual(first, { malformed: 3, wrongPartition: 2, ahead: 1, refused: 2 });
    assert.deepEqual(await counter(worker.metrics.registry, 'dfe_cluster_scans_total'), { wrongPartition: 1 });
    assert.deepEqual(await readAs(worker, { seq: 5, t: 1000, replaySeq: 1, revision: 1 }), ['g00', 'g00']);
    assert.deepEqual(await counter(worker.metrics.registry, 'dfe_cluster_reports_total'), { ...first, malformed: 4, ahead: 2, refused: 4 });
    assert.deepEqual(await counter(worker.metrics.registry, 'dfe_cluster_scans_total'), { wrongPartition: 1 });
  });
});
