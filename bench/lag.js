#!/usr/bin/env node
'use strict';
// Lag against speed: tags driven back and forth along a 40 m hall at 0.5-4 m/s, under a grid of
// angle gateways at 3.5 m, with noiseless angle reports (each the true direction), so that what
// remains is the engine's own filtering and smoothing. Prints per engine setting and speed the
// median along-track error (negative: behind the tag) and the median and p90 distance, pooled
// over the seeds; then the same under the realistic radio. Fixes within 2 m of the turning
// points are left out.
//
//   node bench/lag.js [--seeds 1-2] [--json FILE]
//
// A benchmark, not a test: it reports figures and never fails on them.

const { parseArgs } = require('node:util');
const fs = require('node:fs');
const { checkSite } = require('../tools/sim/lib/site');
const { loadSimAddon } = require('../tools/sim/lib/native');
const { runLive } = require('../tools/sim/lib/run');

const SPEEDS = [0.5, 1, 2, 3, 4];
const OFF = { motionFilter: false, bearingCheck: false, motionPerTransmission: false, freshnessPeriods: 0 };
// The settings compared: the engine's rate-tuned smoothing at the old site default (level 5),
// the built-in site's fixed filter, and the site format's defaults (no engine section: the
// motion filter).
const SETTINGS = [
  { name: 'level 5 (rate-tuned)', engine: { smoothLevel: 5, ...OFF } },
  { name: 'filter 3 / 0.5', engine: { filter: { window: 3, alpha: 0.5 }, freshness: 0.75, mapSwitchMode: 1, ...OFF } },
  { name: 'site defaults', engine: undefined },
];

function hall(engine, seed) {
  const gateways = [];
  for (let i = 0; i < 10; i++) {
    for (let j = 0; j < 3; j++) {
      gateways.push({ id: `c${i}-${j}`, map: 'hall', position: [2 + 4 * i, 2 + 4 * j, 3.5], rotation: (37 * (3 * i + j)) % 360,
                      type: 'AOA', modelName: 'AOA-C8' });
    }
  }
  const raw = {
    name: 'lag hall', seed, duration: 40,
    maps: [{ id: 'hall', outline: [[0, 0], [40, 0], [40, 12], [0, 12]], ceiling: 4 }],
    gateways,
    zones: [{ id: 'all', map: 'hall', points: [[0, 0], [40, 0], [40, 12], [0, 12]] }],
    tags: SPEEDS.map((speed) => ({
      id: `v${speed}`, motionSensor: true,
      trajectory: { map: 'hall', speed, loop: true, waypoints: [[3, 6], [37, 6]] },
    })),
  };
  if (engine) raw.engine = engine;
  return checkSite(raw);
}

function quantile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))] : null;
}

function measure(addon, engine, seeds, trueAngles) {
  const bySpeed = new Map(SPEEDS.map((s) => [s, { along: [], error: [] }]));
  for (const seed of seeds) {
    const site = hall(engine, seed);
    const previous = new Map();
    runLive(addon, site, {
      trueAngles,
      onOutput: (fix) => {
        if (!fix.valid || !fix.truth || fix.wrongMap || fix.source !== 'engine') return;
        // The direction of travel from the true positions of successive transmissions.
        const p = previous.get(fix.tag) || { x: fix.truth.x, direction: 0 };
        if (fix.truth.x !== p.x) p.direction = Math.sign(fix.truth.x - p.x);
        p.x = fix.truth.x;
        previous.set(fix.tag, p);
        const direction = p.direction;
        if (direction === 0 || fix.truth.x < 5 || fix.truth.x > 35) return;
        const speed = Number(fix.tag.slice(1));
        bySpeed.get(speed).along.push((fix.x - fix.truth.x) * direction);
        bySpeed.get(speed).error.push(fix.error);
      },
    });
  }
  return [...bySpeed].map(([speed, v]) => {
    const along = v.along.sort((a, b) => a - b), error = v.error.sort((a, b) => a - b);
    return { speed, fixes: along.length, along: quantile(along, 0.5), median: quantile(error, 0.5), p90: quantile(error, 0.9) };
  });
}

function seedList(text) {
  const m = /^(\d+)-(\d+)$/.exec(text);
  if (m) return Array.from({ length: Number(m[2]) - Number(m[1]) + 1 }, (_, i) => Number(m[1]) + i);
  return text.split(',').map(Number);
}

function main() {
  const { values } = parseArgs({ options: { seeds: { type: 'string', default: '1-2' }, json: { type: 'string' } } });
  const seeds = seedList(values.seeds);
  const addon = loadSimAddon();
  const out = [];
  for (const trueAngles of [true, false]) {
    console.log(trueAngles ? 'Noiseless angle reports: the lag of the filtering and smoothing' : 'Realistic radio');
    console.log(`${'setting'.padEnd(22)} ${'m/s'.padStart(4)} ${'fixes'.padStart(7)} ${'along'.padStart(7)} ${'median'.padStart(7)} ${'p90'.padStart(6)}`);
    for (const s of SETTINGS) {
      for (const r of measure(addon, s.engine, seeds, trueAngles)) {
        out.push({ setting: s.name, trueAngles, ...r });
        const f = (v) => (v === null ? '-' : v.toFixed(2));
        console.log(`${s.name.padEnd(22)} ${String(r.speed).padStart(4)} ${String(r.fixes).padStart(7)} ${f(r.along).padStart(7)} ${f(r.median).padStart(7)} ${f(r.p90).padStart(6)}`);
      }
    }
    console.log('');
  }
  if (values.json) fs.writeFileSync(values.json, `${JSON.stringify(out, null, 2)}\n`);
}

main();
