'use strict';
// `plan --propose`: a proposed layout of the gateways, its figures against the site's own
// layout, and heat maps of both (propose.js has the model); then both layouts through the full
// simulation, the model's figures beside the simulated ones.

const fs = require('node:fs');
const path = require('node:path');
const { propose, candidatePoints, siteGateways, ErrorModel, quantile, NO_FIX } = require('./propose');
const { runPlan } = require('./run');
const { checkSite } = require('./site');
const { planPicture } = require('./svg');

const OUTPUTS = { aoa: 'angle gateways', rssi: 'strength-only gateways' };

// counts: {all: n} (n of each kind the site has) or {kind: n}. Options: height and grid of the
// candidate points (the site's planner section, else 3.5 m and 1.5 m), step of the grid the
// error is taken over (1 m).
function runProposal(site, counts, { height, grid, step } = {}) {
  const planner = site.planner || {};
  const wanted = {};
  if (counts.all !== undefined) for (const g of site.gateways) wanted[g.kind] = counts.all;
  else Object.assign(wanted, counts);
  const candidates = planner.candidates && planner.candidates.length
    ? planner.candidates.map((c) => ({ map: c.map, position: c.position }))
    : candidatePoints(site, { height: height ?? planner.height ?? 3.5, grid: grid ?? planner.grid ?? 1.5, margin: planner.margin ?? 0.5 });
  const started = process.hrtime.bigint();
  const { layout, model } = propose(site, wanted, candidates, { step: step ?? 1 });
  const raw = structuredClone(site.source);
  raw.gateways = siteGateways(site, layout);
  const proposed = checkSite(raw);
  const outputs = Object.keys(OUTPUTS).filter((o) => site.gateways.some((g) => (o === 'rssi') === (g.kind === 'rssi'))
    || proposed.gateways.some((g) => (o === 'rssi') === (g.kind === 'rssi')));
  const figures = {};
  for (const o of outputs) figures[o] = { before: model.score(site.gateways, o), after: model.score(proposed.gateways, o) };
  return {
    site, proposed, raw, wanted, candidates: candidates.length, model, outputs, figures,
    wallSeconds: Number(process.hrtime.bigint() - started) / 1e9,
  };
}

// The simulation's check of both layouts: standing tags on a grid as `plan` runs them (plan.js),
// each transmitting for CHECK_SECONDS, the grid coarse enough for about CHECK_POINTS points; the
// model's figures for a standing tag on the same grid beside them. The output compared: the
// angle gateways' (the simulation's primary output, which the combiner takes from them where
// they see a tag), else the strength-only gateways'.
const CHECK_POINTS = 120;
const CHECK_SECONDS = 2;
function simulatedCheck(addon, result, { step = 1 } = {}) {
  const area = result.site.maps.reduce((a, m) => a + polygonArea(m.outline), 0);
  const simStep = Math.max(step, Math.ceil(Math.sqrt(area / CHECK_POINTS) * 2) / 2);
  const model = new ErrorModel(result.site, simStep);
  const output = result.outputs.includes('aoa') ? 'aoa' : 'rssi';
  const started = process.hrtime.bigint();
  const rows = {};
  for (const [which, site] of [['before', result.site], ['after', result.proposed]]) {
    const run = runPlan(addon, site, { step: simStep, seconds: CHECK_SECONDS });
    const simulated = run.cells.map((c) => (c.error === null ? NO_FIX : c.error)).sort((a, b) => a - b);
    const predicted = model.score(site.gateways, output, { standing: true });
    rows[which] = { predictedP90: predicted.p90, predictedMedian: predicted.median,
      simulatedP90: quantile(simulated, 0.9), simulatedMedian: quantile(simulated, 0.5),
      covered: simulated.filter((v) => v < NO_FIX).length / simulated.length, output: run.primary };
  }
  return { step: simStep, seconds: CHECK_SECONDS, points: model.points.length, compared: output, rows,
    wallSeconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

function polygonArea(points) {
  let a = 0;
  for (let i = 0; i < points.length; i++) {
    const [x1, y1] = points[i];
    const [x2, y2] = points[(i + 1) % points.length];
    a += x1 * y2 - x2 * y1;
  }
  return Math.abs(a) / 2;
}

const fmt = (v) => (v >= NO_FIX ? 'no fix' : `${v.toFixed(2)} m`);
const pct = (v) => `${(100 * v).toFixed(0)} %`;

function writeProposalOutputs(outDir, result) {
  fs.mkdirSync(outDir, { recursive: true });
  const files = { pictures: [] };
  files.site = path.join(outDir, 'proposal-site.json');
  fs.writeFileSync(files.site, `${JSON.stringify(result.raw, null, 2)}\n`);
  const lines = [`Proposed layout: ${Object.entries(result.wanted).map(([k, n]) => `${n} ${k}`).join(', ')} ` +
    `on ${result.candidates} candidate points (model of the expected error, 1 m grid)`];
  lines.push('output  layout      median     p90  covered  beyond 3 m');
  for (const o of result.outputs) {
    for (const which of ['before', 'after']) {
      const f = result.figures[o][which];
      lines.push(`${o.padEnd(6)}  ${(which === 'before' ? 'site' : 'proposed').padEnd(8)}  ${fmt(f.median).padStart(8)}  ${fmt(f.p90).padStart(6)}  ${pct(f.covered).padStart(7)}  ${pct(f.beyond3m).padStart(10)}`);
    }
  }
  lines.push(`(model: a moving tag, with the lag where the output smoothing slows down; ${result.wallSeconds.toFixed(1)} s)`);
  if (result.check) {
    const c = result.check;
    lines.push('');
    lines.push(`Through the simulation: standing tags every ${c.step} m (${c.points} points, ${c.seconds} s each, ` +
      `${c.wallSeconds.toFixed(1)} s), the model's ${c.compared} figures for a standing tag beside`);
    lines.push('layout      predicted median  p90   simulated median  p90   covered');
    for (const which of ['before', 'after']) {
      const r = c.rows[which];
      lines.push(`${(which === 'before' ? 'site' : 'proposed').padEnd(8)}  ${fmt(r.predictedMedian).padStart(16)} ${fmt(r.predictedP90).padStart(7)}  ` +
        `${fmt(r.simulatedMedian).padStart(16)} ${fmt(r.simulatedP90).padStart(7)}  ${pct(r.covered).padStart(7)}`);
    }
  } else if (result.checkSkipped) {
    lines.push(`(not checked through the simulation: ${result.checkSkipped})`);
  }
  lines.push('');
  for (const g of result.proposed.gateways) lines.push(`  ${g.id.padEnd(4)} ${g.kind.padEnd(9)} ${g.map.padEnd(8)} [${g.position.join(', ')}]`);
  const report = { wanted: result.wanted, candidates: result.candidates, figures: result.figures, gateways: result.raw.gateways,
    check: result.check || null };
  files.report = path.join(outDir, 'proposal.json');
  fs.writeFileSync(files.report, `${JSON.stringify(report, null, 2)}\n`);
  for (const [which, site] of [['before', result.site], ['after', result.proposed]]) {
    for (const o of result.outputs) {
      const errors = result.model.errors(site.gateways, o);
      for (const m of site.maps) {
        const cells = result.model.points.map((p, i) => ({ ...p, error: errors[i] >= NO_FIX ? null : errors[i] })).filter((c) => c.map === m.id);
        const f = result.figures[o][which];
        const note = [`${which === 'before' ? 'the site\'s layout' : 'proposed layout'}, ${OUTPUTS[o]}`,
          `model, whole site: median ${fmt(f.median)}, p90 ${fmt(f.p90)}`];
        const file = path.join(outDir, `propose-${o}-${which}-${m.id.replace(/[^A-Za-z0-9._-]/g, '_')}.svg`);
        const shown = { ...site, gateways: site.gateways.filter((g) => (o === 'rssi') === (g.kind === 'rssi')) };
        fs.writeFileSync(file, planPicture(m, shown, cells, 1, note));
        files.pictures.push(file);
      }
    }
  }
  return { files, text: lines.join('\n') };
}

module.exports = { runProposal, simulatedCheck, writeProposalOutputs };
