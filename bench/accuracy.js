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
//   node bench/accuracy.js [--seeds 1-5] [--site FILE] [--json FILE]
//
// A benchmark, not a test: it reports figures and never fails on them.

const { parseArgs } = require('node:util');
const fs = require('node:fs');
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
  const { values } = parseArgs({ options: { seeds: { type: 'string', default: '1-5' }, site: { type: 'string' }, json: { type: 'string' } } });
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

main();
