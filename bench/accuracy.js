#!/usr/bin/env node
'use strict';
// Accuracy benchmark of the main job: the built-in site under the realistic radio, seeds 1-5
// (60 simulated seconds each), through the same simulator and engine as `npm start`.
// Prints, per tag and output, the position error pooled over the seeds (median, p90, max in
// metres, after each run's first fix), the share of fixes on the wrong floor and the first-fix
// time (mean and worst over the seeds); then the lag floor, the same runs with noiseless angle
// reports (the error of the engine's own filtering and smoothing alone); then the targets and
// whether each is met. The wrong-floor target is checked on the pooled primary fixes and on
// each tag that changes floors by itself, whose share the pooled figure would dilute.
//
// With --all it scores the benchmark's buildings instead (bench/sites/*.json, or the --sites
// files): every site on every seed with its own settings (the set's sites have none: the site
// defaults), one table per site by kind of tag (below, tagKind), each kind against its target.
//
//   node bench/accuracy.js [--seeds 1-5] [--site FILE] [--json FILE]
//   node bench/accuracy.js --all [--sites A.json,B.json] [--seeds 1-5] [--jobs N] [--json FILE]
//
// A benchmark, not a test: it reports figures and never fails on them.

const { parseArgs } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { checkSite, readSiteRaw, defaultSiteRaw } = require('../tools/sim/lib/site');
const { loadSimAddon } = require('../tools/sim/lib/native');
const { runLive } = require('../tools/sim/lib/run');

const TARGETS = {
  walker: { median: 0.3, p90: 0.8 },
  every: { median: 0.5, p90: 1.2 },
  wrongFloor: 0.02,
};

function seedList(text) {
  const m = /^(\d+)-(\d+)$/.exec(text);
  if (m) return Array.from({ length: Number(m[2]) - Number(m[1]) + 1 }, (_, i) => Number(m[1]) + i);
  return text.split(',').map(Number);
}

function quantile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))] : null;
}

// Runs the site once per seed and pools, per tag and output, the errors of the positions on
// the right map, the wrong-floor count, the first-fix times and the refusals. trueAngles:
// every angle report is replaced by its true direction (run.js), which leaves the error of the
// engine's own filtering and smoothing.
function pooledRuns(addon, seeds, siteFile, trueAngles) {
  const pooled = new Map(); // tag|output -> {errors, wrong, total, firstFix: [], noFix, refusals}
  const floorsOf = new Map(); // tag -> the maps its true positions were on
  let wall = 0;
  for (const seed of seeds) {
    const raw = siteFile ? readSiteRaw(siteFile) : defaultSiteRaw();
    raw.seed = seed;
    const site = checkSite(raw);
    const result = runLive(addon, site, {
      trueAngles,
      onOutput: (fix) => {
        if (!fix.valid || !fix.truth) return;
        if (!floorsOf.has(fix.tag)) floorsOf.set(fix.tag, new Set());
        floorsOf.get(fix.tag).add(fix.truth.map);
        const key = `${fix.tag}|${fix.source}`;
        if (!pooled.has(key)) pooled.set(key, { errors: [], wrong: 0, total: 0, firstFix: [] });
        const p = pooled.get(key);
        p.total += 1;
        if (fix.wrongMap) p.wrong += 1;
        else p.errors.push(fix.error);
      },
    });
    wall += result.summary.timing.wallSeconds;
    for (const [tag, outputs] of Object.entries(result.summary.tags)) {
      for (const [output, s] of Object.entries(outputs)) {
        const key = `${tag}|${output}`;
        if (!pooled.has(key)) pooled.set(key, { errors: [], wrong: 0, total: 0, firstFix: [], noFix: 0 });
        const p = pooled.get(key);
        if (s.firstFixS === null) p.noFix = (p.noFix || 0) + 1;
        else p.firstFix.push(s.firstFixS);
        p.refusals = { ...(p.refusals || {}) };
        for (const [m, n] of Object.entries(s.refusals || {})) p.refusals[m] = (p.refusals[m] || 0) + n;
      }
    }
  }
  const changesFloors = new Set([...floorsOf].filter(([, maps]) => maps.size > 1).map(([tag]) => tag));
  return { pooled, wall, changesFloors };
}

function main() {
  const { values } = parseArgs({ options: {
    seeds: { type: 'string', default: '1-5' }, site: { type: 'string' }, json: { type: 'string' },
    all: { type: 'boolean', default: false }, sites: { type: 'string' }, jobs: { type: 'string', default: '1' },
    'one-run': { type: 'string' },
  } });
  if (values['one-run']) return oneRun(values['one-run'], Number(values.seeds));
  if (values.all || values.sites) return buildingSet(values);
  const addon = loadSimAddon();
  const seeds = seedList(values.seeds);
  const { pooled, wall, changesFloors } = pooledRuns(addon, seeds, values.site, false);
  const floor = pooledRuns(addon, seeds, values.site, true);
  const order = ['aoa', 'rssi', 'engine', 'combined', 'group'];
  const tagOrder = (t) => { const s = checkSite(values.site ? readSiteRaw(values.site) : defaultSiteRaw()); return [...s.tags.map((x) => x.id), ...s.groups.map((g) => g.id)].indexOf(t); };
  const keys = [...pooled.keys()].sort((a, b) => {
    const [ta, oa] = a.split('|');
    const [tb, ob] = b.split('|');
    return tagOrder(ta) - tagOrder(tb) || order.indexOf(oa) - order.indexOf(ob);
  });
  const rowOf = (key, p) => {
    const [tag, output] = key.split('|');
    const e = p.errors.sort((a, b) => a - b);
    return {
      tag, output, fixes: p.total,
      median: quantile(e, 0.5), p90: quantile(e, 0.9), max: e.length ? e[e.length - 1] : null,
      wrongFloor: p.total ? p.wrong / p.total : null,
      firstFixMeanS: p.firstFix.length ? p.firstFix.reduce((a, b) => a + b, 0) / p.firstFix.length : null,
      firstFixWorstS: p.firstFix.length ? Math.max(...p.firstFix) : null,
      runsWithoutFix: p.noFix || 0,
      refusals: p.refusals || {},
    };
  };
  const rows = keys.map((key) => rowOf(key, pooled.get(key)));
  const floorRows = keys.filter((key) => floor.pooled.has(key)).map((key) => rowOf(key, floor.pooled.get(key)));
  const f = (v, d = 2) => (v === null || v === undefined ? '-' : v.toFixed(d));
  console.log(`Accuracy over seeds ${seeds.join(', ')} (${seeds.length} x 60 s simulated, ${wall.toFixed(1)} s of wall time)`);
  console.log('tag        output    fixes  median    p90    max  wrong floor  first fix mean/worst  no fix in');
  for (const r of rows) {
    const why = r.fixes === 0 ? `  (${Object.entries(r.refusals).map(([m, n]) => `${m}: ${n}`).join(', ') || 'no request'})` : '';
    console.log(`${r.tag.padEnd(10)} ${r.output.padEnd(8)} ${String(r.fixes).padStart(6)}  ${f(r.median).padStart(6)} ${f(r.p90).padStart(6)} ${f(r.max).padStart(6)}  ` +
      `${r.wrongFloor === null ? '          -' : `${(100 * r.wrongFloor).toFixed(1).padStart(9)} %`}  ` +
      `${`${f(r.firstFixMeanS, 1)} / ${f(r.firstFixWorstS, 1)} s`.padStart(20)}  ${String(r.runsWithoutFix).padStart(3)} runs${why}`);
  }
  // The targets, on each tag's primary output (the combiner's; groups their group output).
  const isPrimary = (r) => r.output === 'combined' || r.output === 'group' || r.output === 'engine';
  const primary = rows.filter(isPrimary);
  // The lag floor: the same runs with every angle report replaced by its true direction, on the
  // output of the engine object the angle gateways feed (the strength-only reports keep their
  // noise, so the combined output is no floor). What error remains is the engine's filtering
  // and output smoothing trailing a moving tag, which no layout or radio removes.
  const isAngleOutput = (r) => r.output === 'aoa' || r.output === 'engine' || r.output === 'group';
  console.log(`\nLag floor: the same runs with noiseless angle reports (each the true direction), ${floor.wall.toFixed(1)} s of wall time`);
  console.log('tag        output    fixes  median    p90    max  wrong floor');
  for (const r of floorRows.filter(isAngleOutput)) {
    console.log(`${r.tag.padEnd(10)} ${r.output.padEnd(8)} ${String(r.fixes).padStart(6)}  ${f(r.median).padStart(6)} ${f(r.p90).padStart(6)} ${f(r.max).padStart(6)}  ` +
      `${r.wrongFloor === null ? '          -' : `${(100 * r.wrongFloor).toFixed(1).padStart(9)} %`}`);
  }
  const verdict = [];
  const walker = primary.find((r) => r.tag === 'walker');
  if (walker) {
    verdict.push(`walker median ${f(walker.median)} m (target ${TARGETS.walker.median}), p90 ${f(walker.p90)} m (target ${TARGETS.walker.p90})`);
    const lag = floorRows.find((r) => r.tag === 'walker' && isAngleOutput(r) && r.output !== 'group');
    if (lag) {
      verdict.push(`walker lag floor: median ${f(lag.median)} m, p90 ${f(lag.p90)} m with noiseless reports; ` +
        `${f(Math.max(0, TARGETS.walker.median - lag.median))} m of the median target left for the radio and the estimators`);
    }
  }
  for (const r of primary) {
    const ok = r.median !== null && r.median <= TARGETS.every.median && r.p90 <= TARGETS.every.p90;
    verdict.push(`${r.tag} ${r.output}: median ${f(r.median)} / p90 ${f(r.p90)} m ${ok ? 'within' : 'outside'} ${TARGETS.every.median} / ${TARGETS.every.p90}`);
  }
  const allFixes = primary.reduce((a, r) => a + r.fixes, 0);
  const wrong = primary.reduce((a, r) => a + r.wrongFloor * r.fixes, 0);
  verdict.push(`wrong floor ${(100 * wrong / Math.max(1, allFixes)).toFixed(1)} % of primary fixes (target ${100 * TARGETS.wrongFloor} %)`);
  // A tag that changes floors, on its own: the tags that stay on one floor would hide its share.
  for (const r of primary.filter((x) => changesFloors.has(x.tag))) {
    const ok = r.wrongFloor !== null && r.wrongFloor <= TARGETS.wrongFloor;
    verdict.push(`${r.tag} (changes floors) wrong floor ${r.wrongFloor === null ? '-' : (100 * r.wrongFloor).toFixed(1)} % of its ${r.output} fixes ` +
      `${ok ? 'within' : 'outside'} ${100 * TARGETS.wrongFloor} %`);
  }
  console.log('\nTargets');
  for (const v of verdict) console.log(`  ${v}`);
  if (values.json) {
    fs.writeFileSync(values.json, `${JSON.stringify({ seeds, rows, lagFloor: floorRows, changesFloors: [...changesFloors] }, null, 2)}\n`);
  }
}

// The benchmark's buildings.

const SITES_DIR = path.join(__dirname, 'sites');
// Targets of the site defaults per kind of tag (median and p90 in metres); every kind keeps
// at most WRONG_FLOOR of its fixes on the wrong floor, and a standing tag is never stuck.
const KIND_TARGETS = {
  walking: { median: 0.5, p90: 1.0 },
  vehicle: { median: 1.0, p90: 2.0 },
  standing: { median: 0.3, p90: 0.8 },
  'floor changer': { median: 0.5, p90: 1.2 },
};
const KIND_ORDER = Object.keys(KIND_TARGETS);
const WRONG_FLOOR = 0.02;
const VEHICLE_SPEED = 2;  // m/s and more: a vehicle
// A standing tag is stuck in a run when every fix of STUCK_S in a row errs by more than
// STUCK_M (or lies on another floor): its output left it and did not come back.
const STUCK_M = 1;
const STUCK_S = 10;

// The kind of a tag, from its motion: standing (no waypoints), floor changer (a waypoint on
// another map), vehicle (VEHICLE_SPEED or faster), else walking. A follower is of the kind of
// the tag it follows.
function tagKind(tag, byId) {
  if (tag.follow) return tagKind(byId.get(tag.follow.tag), byId);
  const tr = tag.trajectory;
  if (!tr.waypoints) return 'standing';
  if (tr.waypoints.some((w) => !Array.isArray(w) && w.map !== undefined && w.map !== tr.map)) return 'floor changer';
  return (tr.speed ?? 1) >= VEHICLE_SPEED ? 'vehicle' : 'walking';
}

// The longest span (seconds) over which every fix of `fixes` ([t ms, bad]) is bad.
function longestBadSpan(fixes) {
  let longest = 0;
  let from = null;
  for (const [t, bad] of fixes) {
    if (!bad) { from = null; continue; }
    if (from === null) from = t;
    longest = Math.max(longest, (t - from) / 1000);
  }
  return longest;
}

// One run of one site on one seed, the primary output's fixes per tag (errors, wrong floor,
// longest span off by more than STUCK_M), as JSON on standard output: what --all pools.
function oneRun(file, seed) {
  const addon = loadSimAddon();
  const raw = readSiteRaw(file);
  raw.seed = seed;
  const site = checkSite(raw);
  const tags = new Map();
  const result = runLive(addon, site, {
    onOutput: (fix) => {
      if (!fix.valid || !fix.truth) return;
      if (!tags.has(fix.tag)) tags.set(fix.tag, {});
      const bySource = tags.get(fix.tag);
      const t = (bySource[fix.source] ||= { errors: [], wrong: 0, total: 0, spans: [] });
      t.total += 1;
      if (fix.wrongMap) t.wrong += 1;
      else t.errors.push(Math.round(fix.error * 1000) / 1000);
      t.spans.push([fix.t, fix.wrongMap || fix.error > STUCK_M]);
    },
  });
  const { primary } = result;
  const out = { site: file, seed, wallSeconds: result.summary.timing.wallSeconds, tags: {}, kinds: {} };
  for (const [kind, k] of Object.entries(result.summary.kinds)) {
    if (kind === 'rssi') continue;
    out.kinds[kind] = { reports: k.reports, estimates: k.estimates, angleError: k.angleError, thetaError: k.thetaError };
  }
  for (const tag of site.tags) {
    const t = (tags.get(tag.id) || {})[primary] || { errors: [], wrong: 0, total: 0, spans: [] };
    const firstFixS = ((result.summary.tags[tag.id] || {})[primary] || {}).firstFixS ?? null;
    out.tags[tag.id] = { errors: t.errors, wrong: t.wrong, total: t.total, badSpanS: longestBadSpan(t.spans), firstFixS };
  }
  process.stdout.write(JSON.stringify(out));
}

// Runs `jobs` child processes at a time, one per site and seed.
function runAll(files, seeds, jobs) {
  const work = files.flatMap((file) => seeds.map((seed) => ({ file, seed })));
  const results = [];
  let next = 0;
  const worker = () => {
    if (next >= work.length) return Promise.resolve();
    const { file, seed } = work[next++];
    return new Promise((resolve, reject) => {
      execFile(process.execPath, [__filename, '--one-run', file, '--seeds', String(seed)], { maxBuffer: 1 << 28 }, (err, stdout, stderr) => {
        if (err) reject(new Error(`${path.basename(file)} seed ${seed}: ${stderr || err.message}`));
        else resolve(JSON.parse(stdout));
      });
    }).then((r) => { results.push(r); return worker(); });
  };
  return Promise.all(Array.from({ length: Math.max(1, jobs) }, worker)).then(() => results);
}

// Pools the runs per site and kind of tag: errors, wrong-floor share, first fixes, stuck runs.
function poolByKind(file, runs) {
  const byId = new Map(readSiteRaw(file).tags.map((t) => [t.id, t]));
  const kinds = new Map();
  for (const run of runs) {
    for (const [id, t] of Object.entries(run.tags)) {
      const kind = tagKind(byId.get(id), byId);
      if (!kinds.has(kind)) kinds.set(kind, { kind, tags: new Set(), errors: [], wrong: 0, total: 0, firstFix: [], noFix: 0, stuck: 0, runs: 0 });
      const k = kinds.get(kind);
      k.tags.add(id);
      k.runs += 1;
      for (const e of t.errors) k.errors.push(e);
      k.wrong += t.wrong;
      k.total += t.total;
      if (t.firstFixS === null) k.noFix += 1;
      else k.firstFix.push(t.firstFixS);
      if (kind === 'standing' && (t.total === 0 || t.badSpanS >= STUCK_S)) k.stuck += 1;
    }
  }
  return [...kinds.values()].sort((a, b) => KIND_ORDER.indexOf(a.kind) - KIND_ORDER.indexOf(b.kind)).map((k) => {
    const e = k.errors.sort((a, b) => a - b);
    const row = {
      kind: k.kind, tags: k.tags.size, fixes: k.total, median: quantile(e, 0.5), p90: quantile(e, 0.9),
      max: e.length ? e[e.length - 1] : null, wrongFloor: k.total ? k.wrong / k.total : null,
      firstFixMeanS: k.firstFix.length ? k.firstFix.reduce((a, b) => a + b, 0) / k.firstFix.length : null,
      runsWithoutFix: k.noFix, stuckRuns: k.kind === 'standing' ? k.stuck : null, runs: k.runs,
    };
    const target = KIND_TARGETS[k.kind];
    row.met = row.median !== null && row.median <= target.median && row.p90 <= target.p90
      && row.wrongFloor <= WRONG_FLOOR && !row.stuckRuns && !row.runsWithoutFix;
    return row;
  });
}

// The angle estimates of one site's runs per array kind: reports, the share refused, and the
// means over the runs of each run's median and p90 angle and azimuth error.
function angleRows(runs) {
  const kinds = [...new Set(runs.flatMap((r) => Object.keys(r.kinds)))];
  const mean = (v) => (v.length ? v.reduce((a, b) => a + b, 0) / v.length : null);
  return kinds.map((kind) => {
    const mine = runs.map((r) => r.kinds[kind]).filter((k) => k && k.angleError);
    const reports = mine.reduce((a, k) => a + k.reports, 0);
    return {
      kind, reports, refused: reports ? 1 - mine.reduce((a, k) => a + k.estimates, 0) / reports : 0,
      median: mean(mine.map((k) => k.angleError.median)), p90: mean(mine.map((k) => k.angleError.p90)),
      thetaMedian: mean(mine.map((k) => k.thetaError.median)), thetaP90: mean(mine.map((k) => k.thetaError.p90)),
    };
  });
}

function buildingSet(values) {
  const files = values.sites
    ? values.sites.split(',').map((f) => path.resolve(f))
    : fs.readdirSync(SITES_DIR).filter((f) => f.endsWith('.json')).sort().map((f) => path.join(SITES_DIR, f));
  const seeds = seedList(values.seeds);
  const started = Date.now();
  return runAll(files, seeds, Number(values.jobs)).then((runs) => {
    const f = (v, d = 2) => (v === null || v === undefined ? '-' : v.toFixed(d));
    const cpu = runs.reduce((a, r) => a + r.wallSeconds, 0);
    console.log(`Benchmark buildings over seeds ${seeds.join(', ')}: ${files.length} sites, ${runs.length} runs, ` +
      `${((Date.now() - started) / 1000).toFixed(0)} s of wall time (${cpu.toFixed(0)} s simulating)`);
    console.log(`Primary output (combined, else the one engine object's), errors in metres; targets per kind: ` +
      `${KIND_ORDER.map((k) => `${k} ${KIND_TARGETS[k].median} / ${KIND_TARGETS[k].p90}`).join(', ')}; ` +
      `wrong floor at most ${100 * WRONG_FLOOR} %; standing tags never stuck (${STUCK_S} s in a row more than ${STUCK_M} m off)`);
    const report = [];
    for (const file of files) {
      const site = checkSite(readSiteRaw(file));
      const rows = poolByKind(file, runs.filter((r) => r.site === file));
      report.push({ site: path.basename(file, '.json'), name: site.name, rows });
      console.log(`\n${path.basename(file, '.json')}: ${site.name}, ${site.gateways.length} gateways, ${site.tags.length} tags`);
      console.log('kind           tags   fixes  median    p90    max  wrong floor  first fix  stuck  target');
      const angles = angleRows(runs.filter((r) => r.site === file));
      report[report.length - 1].angles = angles;
      for (const r of rows) {
        console.log(`${r.kind.padEnd(13)} ${String(r.tags).padStart(5)} ${String(r.fixes).padStart(7)}  ${f(r.median).padStart(6)} ${f(r.p90).padStart(6)} ${f(r.max).padStart(6)}  ` +
          `${r.wrongFloor === null ? '          -' : `${(100 * r.wrongFloor).toFixed(1).padStart(9)} %`}  ${`${f(r.firstFixMeanS, 1)} s`.padStart(9)}  ` +
          `${r.stuckRuns === null ? '    -' : `${r.stuckRuns}/${r.runs}`.padStart(5)}  ${r.met ? 'met' : 'missed'}` +
          `${r.runsWithoutFix ? ` (no fix in ${r.runsWithoutFix} runs)` : ''}`);
      }
    }
    console.log('\nAngle estimates per site and array kind (degrees, array frame; medians and p90s are means over the seeds)');
    console.log('site        kind      reports  refused  error median    p90  azimuth median    p90');
    for (const r of report) {
      for (const a of r.angles) {
        console.log(`${r.site.padEnd(10)}  ${a.kind.padEnd(8)} ${String(a.reports).padStart(8)}  ${`${(100 * a.refused).toFixed(0)} %`.padStart(7)}  ` +
          `${f(a.median, 1).padStart(12)} ${f(a.p90, 1).padStart(6)}  ${f(a.thetaMedian, 1).padStart(14)} ${f(a.thetaP90, 1).padStart(6)}`);
      }
    }
    if (values.json) fs.writeFileSync(values.json, `${JSON.stringify({ seeds, sites: report }, null, 2)}\n`);
  });
}

const done = main();
if (done && done.catch) done.catch((e) => { console.error(e.message); process.exitCode = 1; });
