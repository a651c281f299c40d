'use strict';
// Every speed and memory figure of the engine beside its target, in one run:
//   node bench/all.js        (or `npm run bench`)
// The estimator and locate figures come from dfe_bench on one pinned core, the first planar
// estimate from a fresh dfe_bench process (it pays for the table build), the async figures from
// bench/async.js. Needs `node scripts/build.js all`. DFE_BUILD_DIR selects the build folder,
// DFE_BENCH_CORE the core the single-core figures run on.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.DFE_BUILD_DIR || path.join(root, 'build');
const benchBinary = path.join(buildDir, 'dfe_bench');
if (!fs.existsSync(benchBinary)) {
  console.error(`${benchBinary} is missing: run 'node scripts/build.js all' first`);
  process.exit(1);
}
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const core = process.env.DFE_BENCH_CORE || String(Math.min(2, cores - 1));
const haveTaskset = spawnSync('sh', ['-c', 'command -v taskset']).status === 0;

// Runs dfe_bench on the pinned core; its JSON benchmarks by name.
function dfeBench(filter, extra = []) {
  const args = [`--benchmark_filter=${filter}`, '--benchmark_format=json', ...extra];
  const cmd = haveTaskset ? 'taskset' : benchBinary;
  const r = spawnSync(cmd, haveTaskset ? ['-c', core, benchBinary, ...args] : args,
    { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`dfe_bench ${filter} failed: ${r.stderr}`);
  const byName = {};
  for (const b of JSON.parse(r.stdout).benchmarks) {
    if (b.aggregate_name && b.aggregate_name !== 'median') continue;
    byName[b.run_name || b.name] = b;
  }
  return byName;
}

function micros(b) {
  const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
  return b.real_time * scale;
}

const rows = [];
function row(figure, value, unit, target, better) {
  const met = value === null ? 'n/a' : (better === 'lower' ? value <= target : value >= target)
    ? 'yes' : 'no';
  rows.push([figure, value === null ? 'n/a' : `${value.toFixed(value < 10 ? 2 : 1)} ${unit}`,
    `${better === 'lower' ? '<=' : '>='} ${target} ${unit}`, met]);
}

const repetitions = ['--benchmark_repetitions=5', '--benchmark_report_aggregates_only=true'];
const est = dfeBench('^(BM_CalcAoaCircle|BM_CalcAoaKite|CalcAoaPlane/0|BM_locate/gateways:(8|40)/timestamp:0)$',
  repetitions);
const find = (prefix) => Object.values(est).find((b) => (b.run_name || b.name).startsWith(prefix));
row('circular estimate', micros(find('BM_CalcAoaCircle')), 'us', 10, 'lower');
row('planar estimate', micros(find('CalcAoaPlane/0')), 'us', 80, 'lower');
row('third kind estimate', micros(find('BM_CalcAoaKite')), 'us', 10, 'lower');
row('locate, 8 gateways', micros(find('BM_locate/gateways:8/')), 'us', 2, 'lower');
row('locate, 40 gateways', micros(find('BM_locate/gateways:40/')), 'us', 10, 'lower');

// A process of its own: the first planar engine builds the shared table.
const first = Object.values(dfeBench('^FirstPlanarEngine'))[0];
row('first planar estimate, new process', micros(first) / 1e3, 'ms', 50, 'lower');
row('planar steering data', first.table_MB, 'MB', 64, 'lower');
row('planar process peak RSS', first.peak_rss_MB, 'MB', 64, 'lower');

// Snapshots of 10,000 tags, each heard by 4 angle gateways with full histories.
const snap = dfeBench('^BM_Snapshot(Write|Restore)$');
const snapFind = (prefix) => Object.values(snap).find((b) => (b.run_name || b.name).startsWith(prefix));
const write = snapFind('BM_SnapshotWrite');
row('snapshot of 10,000 tags, write', micros(write) / 1e3, 'ms', 20, 'lower');
row('snapshot of 10,000 tags, restore', micros(snapFind('BM_SnapshotRestore')) / 1e3, 'ms', 20, 'lower');
row('snapshot bytes per tag (4 gateways)', write.bytes_per_tag / 1024, 'KB', 2, 'lower');

const asyncRun = spawnSync(process.execPath, [path.join(__dirname, 'async.js')],
  { encoding: 'utf8' });
const asyncOut = asyncRun.stdout || '';
const burst = /^ratio: ([0-9.]+)/m.exec(asyncOut);
const awaited = /awaiting its result: .*\(ratio ([0-9.]+)\)/m.exec(asyncOut);
row('calcAoaAsync bursts of 1000, 4 threads / 1', burst ? Number(burst[1]) : null, 'x', 3.5,
  'higher');
row('calcAoaAsync awaited callers, 4 threads / 1', awaited ? Number(awaited[1]) : null, 'x',
  3.5, 'higher');

console.log(`cores: ${cores}; single-core figures on core ${haveTaskset ? core : '(not pinned)'}`);
const widths = [0, 1, 2, 3].map((i) =>
  Math.max(...[['figure', 'measured', 'target', 'met'], ...rows].map((r) => r[i].length)));
for (const r of [['figure', 'measured', 'target', 'met'], ...rows])
  console.log(r.map((c, i) => c.padEnd(widths[i])).join('  '));
if (!burst || !awaited) console.log(`bench/async.js said:\n${asyncOut}${asyncRun.stderr || ''}`);
