'use strict';
// `plan --propose`: a proposed layout of the gateways, its figures against the site's own
// layout, and heat maps of both (propose.js has the model).

const fs = require('node:fs');
const path = require('node:path');
const { propose, candidatePoints, siteGateways, NO_FIX } = require('./propose');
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
  lines.push('');
  for (const g of result.proposed.gateways) lines.push(`  ${g.id.padEnd(4)} ${g.kind.padEnd(9)} ${g.map.padEnd(8)} [${g.position.join(', ')}]`);
  const report = { wanted: result.wanted, candidates: result.candidates, figures: result.figures, gateways: result.raw.gateways };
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

module.exports = { runProposal, writeProposalOutputs };
