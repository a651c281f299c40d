'use strict';
// The cluster through the faults a real deployment meets besides a crash, in one run at real
// time: the NATS node leading the most streams hung (SIGSTOP) for 30 s, and meanwhile a worker
// paused for 65 s, past its lease and past the streams' duplicate window, then woken. Checked
// against what was sent: every report stored once (or counted as dropped), in the order sent,
// the positions those of a single-process replay of what was sent, none stored twice (a paused
// owner's stale publish past the window would be), none later than the stated ceiling.
//
// About three minutes, kept out of npm test: node --test tests/js/cluster-faults.js.

const assert = require('node:assert/strict');
const fs = require('node:fs');

const { addonPath } = require('../../tools/sim/lib/native');
const { requireNatsServer } = require('../support/nats-cluster');
const { needs } = require('../support/needs');
const { startRun, sendFleet, settle, stopRun, checkAccounted, checkSentOrder, checkReplay, lateness, droppedPartitions } = require('../support/cluster-run');

const need = requireNatsServer();
const onCluster = needs(need.skip || (!fs.existsSync(addonPath()) && `${addonPath()} is missing: build it with node scripts/build.js all`));

onCluster.describe('a cluster through a hung NATS node and a paused worker', { timeout: 400000 }, () => {
  const { test, before, after } = onCluster;  // skipped, counted, when the servers are missing
  // A hung NATS node is noticed by its peers only after their election timeout (4-9 s on the
  // 2.9 server), and the lease bucket then stays unwritable for 10 s and more: with the default
  // lease of 10 s a worker's leases can lapse (docs/SCALING.md, "Faults"), so this run uses the
  // lease advised there for sites that must ride out a hung node.
  const LEASE_MS = 20000;
  // The shortest duplicate window a worker accepts with this lease (the lease plus the longest
  // takeover measured): the paused worker sleeps past it.
  const WINDOW_MS = 60000;
  const HANG_MS = 30000;
  const PAUSE_MS = 65000;
  // docs/SCALING.md, "Faults": a report may wait for the election that replaces the hung node
  // as a leader of its stream (about 12 s here: 4-9 s of the servers' election timeout after
  // they stop hearing it), and the paused worker's partitions for its lease (20 s), then for
  // a takeover made while the cluster's meta leader may be being replaced too.
  const LATENESS_CEILING_MS = 35000;
  const KERNEL_DROPS_AT_MOST = 0.01;
  let run;
  let outcome;
  let owned;          // partitions the paused worker owned when it was paused
  let hung;           // the NATS node hung, and the streams it led

  // The node leading the most of the reports and positions streams.
  async function busiestLeader() {
    const { connect } = require('@nats-io/transport-node');
    const { jetstreamManager } = require('@nats-io/jetstream');
    const nc = await connect(run.cluster.connectOptions('admin'));
    try {
      const jsm = await jetstreamManager(nc);
      const leaders = await Promise.all([...run.layout.reports, ...run.layout.positions].map(async (x) => (await jsm.streams.info(x.name)).cluster.leader));
      const counts = run.cluster.nodes.map((n) => leaders.filter((l) => l === n.name).length);
      const i = counts.indexOf(Math.max(...counts));
      return { i, leads: counts[i] };
    } finally {
      await nc.close();
    }
  }

  before(async () => {
    run = await startRun(need.bin, { tags: 40, duration: 85, shards: 3, leaseMs: LEASE_MS, workers: ['w1', 'w2', 'w3'],
                                     workerArgs: ['--duplicate-window-ms', String(WINDOW_MS)], prefix: 'dfe-cluster-faults-' });
    const [w1] = run.workers;
    const { health } = require('../support/nats-cluster');
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    await sendFleet(run, { speed: 1, events: [
      { at: 0.05, run: async () => {
        hung = await busiestLeader();
        run.cluster.pause(hung.i);
        await wait(HANG_MS);
        run.cluster.resume(hung.i);
      } },
      { at: 0.1, run: async () => {
        owned = (await health(w1)).partitions;
        w1.proc.kill('SIGSTOP');
        await wait(PAUSE_MS);
        w1.proc.kill('SIGCONT');
      } },
    ] });
    outcome = await settle(run, run.workers);
  });

  after(() => stopRun(run));

  test('every report sent is stored once, or counted as dropped by the kernel or the bridge', () => {
    checkAccounted(run, outcome, { kernelShare: KERNEL_DROPS_AT_MOST });
  });

  test('each partition\'s reports are stored in the order they were sent', () => checkSentOrder(run, outcome));

  test('the positions streams hold each position of the sent stream\'s replay once, bit for bit: nothing stale stored', () => {
    checkReplay(outcome);
  });

  test('the paused worker dropped what it owned on waking; the others kept their leases through the hung node', () => {
    assert.ok(hung.leads > 0 && owned.length > 0, JSON.stringify({ hung, owned }));
    const dropped = droppedPartitions(run.workers[0]).map((msg) => Number(/partition (\d+)/.exec(msg)[1]));
    assert.deepEqual([...new Set(dropped)].sort((a, b) => a - b), [...owned].sort((a, b) => a - b));
    for (const w of run.workers.slice(1)) assert.deepEqual(droppedPartitions(w), []);
  });

  test('no position later than the stated ceiling', () => {
    const { worst, p99 } = lateness(run, outcome);
    assert.ok(worst <= LATENESS_CEILING_MS, `a position came ${worst.toFixed(0)} ms after its report (ceiling ${LATENESS_CEILING_MS} ms, p99 ${p99.toFixed(0)} ms)`);
  });
});
