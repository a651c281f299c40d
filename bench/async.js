'use strict';
// Throughput of calcAoaAsync on a pool of four threads against calcAoa on the main thread,
// for one engine and a clean report. Run with `node bench/async.js`; prints both figures, then
// the same for estimates that cost half as much on average (every other call goes to an
// installation that resolves to zeros without estimating), and the rate the main thread alone
// can settle promises at (every call to that installation): the ceiling of the ratio for
// cheaper estimates.
const { spawnSync } = require('node:child_process');
const os = require('node:os');

if (process.env.UV_THREADPOOL_SIZE !== '4') {
  // The pool size is read when the pool starts: run again with it set.
  const r = spawnSync(process.execPath, [__filename], {
    stdio: 'inherit', env: { ...process.env, UV_THREADPOOL_SIZE: '4' },
  });
  process.exit(r.status ?? 1);
}

const { Algorithm } = require('..');
const { circularReport, gateway } = require('../tests/js/report');

const fs = require('node:fs');

const engine = new Algorithm([gateway()], 1.2);
// An installation of two kinds at once: calcAoa resolves to zeros at once, estimating nothing.
const zeros = new Algorithm([gateway(''), gateway('RV-TERN-X', 'b')], 1.2);

// CPU seconds the main thread has used (Linux; null elsewhere).
function mainThreadCpu() {
  try {
    const f = fs.readFileSync(`/proc/self/task/${process.pid}/stat`, 'utf8');
    const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, clock ticks
  } catch {
    return null;
  }
}
const report = circularReport({ azimuth: 100, elevation: 30 });

// The engines the calls go to, in turn.
const circular = [engine];
const half = [engine, zeros];
const none = [zeros];

function syncRate(seconds, engines = circular) {
  const end = process.hrtime.bigint() + BigInt(seconds * 1e9);
  let n = 0;
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() < end) {
    for (let i = 0; i < 100; ++i) engines[i % engines.length].calcAoa(report);
    n += 100;
  }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

// Bursts of `burst` calls fired at once, each burst awaited as a whole.
async function burstRate(seconds, burst, engines = circular) {
  const start = process.hrtime.bigint();
  const end = start + BigInt(seconds * 1e9);
  let n = 0;
  while (process.hrtime.bigint() < end) {
    const calls = [];
    for (let i = 0; i < burst; ++i) calls.push(engines[i % engines.length].calcAoaAsync(report));
    await Promise.all(calls);
    n += burst;
  }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

// `inFlight` callers, each awaiting its estimate before asking for the next one.
async function asyncRate(seconds, inFlight, engines = circular) {
  const start = process.hrtime.bigint();
  const end = start + BigInt(seconds * 1e9);
  let n = 0;
  async function lane(k) {
    for (let i = k; process.hrtime.bigint() < end; ++i) {
      await engines[i % engines.length].calcAoaAsync(report);
      ++n;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, (_, k) => lane(k)));
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

// Nanoseconds each thread of this process has run and has waited, runnable, for a core
// (Linux; empty elsewhere).
function threadRunTimes() {
  const times = new Map();
  try {
    for (const t of fs.readdirSync('/proc/self/task')) {
      const [run, wait] = fs.readFileSync(`/proc/self/task/${t}/schedstat`, 'utf8').split(' ');
      times.set(t, { run: Number(run), wait: Number(wait) });
    }
  } catch {
    times.clear();
  }
  return times;
}

// The rate of `measure()`, the main thread's busy share meanwhile (null when unknown) and the
// pool threads' (the four other threads that ran most; null when unknown), with the share of
// the time they waited for a core although they had work (other processes had the cores).
async function withBusy(measure) {
  const cpu0 = mainThreadCpu();
  const run0 = threadRunTimes();
  const wall0 = process.hrtime.bigint();
  const rate = await measure();
  const wall = Number(process.hrtime.bigint() - wall0);
  const busy = cpu0 === null ? null : (mainThreadCpu() - cpu0) / (wall / 1e9);
  const run1 = threadRunTimes();
  const ran = [...run1].filter(([t]) => run0.has(t) && Number(t) !== process.pid)
    .map(([t, { run, wait }]) => ({ run: run - run0.get(t).run, wait: wait - run0.get(t).wait }))
    .sort((a, b) => b.run - a.run).slice(0, 4);
  const share = (key) => ran.reduce((sum, r) => sum + r[key], 0) / 4 / wall;
  const poolBusy = ran.length === 4 ? share('run') : null;
  const poolWait = ran.length === 4 ? share('wait') : null;
  return { rate, busy, poolBusy, poolWait };
}

(async () => {
  syncRate(0.3);
  await asyncRate(0.3, 64);  // warm up
  const sync = syncRate(2);
  const { rate: async, busy, poolBusy, poolWait } = await withBusy(() => burstRate(2, 1000));
  const awaited = await withBusy(() => asyncRate(2, 64));
  const lanes = awaited.rate;
  console.log(`cores: ${os.availableParallelism ? os.availableParallelism() : os.cpus().length}`);
  console.log(`calcAoa, main thread:        ${Math.round(sync)} estimates/s`);
  console.log(`calcAoaAsync, 4 pool threads: ${Math.round(async)} estimates/s ` +
              '(bursts of 1000 calls)');
  console.log(`ratio: ${(async / sync).toFixed(2)}`);
  if (busy !== null) {
    // The main thread's own work per estimate does not depend on how busy the machine's other
    // cores are; 1e6 / it is the most estimates per second this thread could settle.
    console.log(`main thread busy during the bursts: ${Math.round(100 * busy)} % ` +
                `(${(1e6 * busy / async).toFixed(2)} µs of main-thread time per estimate)`);
  }
  console.log(`calcAoaAsync, 64 callers each awaiting its result: ${Math.round(lanes)} ` +
              `estimates/s (ratio ${(lanes / sync).toFixed(2)})`);
  if (poolBusy !== null && awaited.poolBusy !== null) {
    // The ratio is at most 4 × the pool's busy share × (the main thread's time per estimate /
    // the pool threads'): on a machine whose cores differ in speed or are shared, the second
    // factor moves the ratio as much as the first. Time the pool threads wait for a core is
    // taken by other processes: a busy share below 100 % that this wait makes up is the
    // machine's load, not a pool thread without requests.
    console.log(`pool threads busy: ${Math.round(100 * poolBusy)} % during the bursts ` +
                `(${(4e6 * poolBusy / async).toFixed(2)} µs of pool-thread time per estimate, ` +
                `${(1e6 / sync).toFixed(2)} µs on the main thread), ` +
                `${Math.round(100 * awaited.poolBusy)} % with awaiting callers; ` +
                `waiting for a core: ${Math.round(100 * poolWait)} % and ` +
                `${Math.round(100 * awaited.poolWait)} %`);
  }

  const halfSync = syncRate(2, half);
  const halfBurst = await burstRate(2, 1000, half);
  const halfLanes = await asyncRate(2, 64, half);
  console.log(`every other call estimating nothing (${(1e6 / halfSync).toFixed(2)} µs per call on ` +
              `the main thread): ${Math.round(halfSync)} calls/s; calcAoaAsync bursts of 1000 ` +
              `×${(halfBurst / halfSync).toFixed(2)}, 64 awaiting callers ` +
              `×${(halfLanes / halfSync).toFixed(2)}`);
  const free = await withBusy(() => burstRate(2, 1000, none));
  const freeLanes = await asyncRate(2, 64, none);
  const perPromise = free.busy === null ? '' : `, ${(1e6 * free.busy / free.rate).toFixed(2)} µs ` +
    'of main-thread time per promise';
  console.log(`every call estimating nothing: calcAoaAsync bursts of 1000 ${Math.round(free.rate)} ` +
              `promises/s${perPromise}; 64 awaiting callers ${Math.round(freeLanes)} promises/s`);
})();
