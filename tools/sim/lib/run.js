'use strict';
// Runs of the simulator: a live scenario, the replay of a recorded stream, and planning; and
// the files each run writes.

const fs = require('node:fs');
const path = require('node:path');
const { Host } = require('./host');
const { Stats, formatSummary } = require('./stats');
const { buildRecords, materialise, transmissions } = require('./scenario');
const { StreamWriter } = require('./stream');
const { openRecording } = require('../../../server/replay');
const { SiteError } = require('./site');
const { Progress } = require('./progress');
const { mapPicture, planPicture } = require('./svg');
const { planningSite, cellErrors } = require('./plan');

// The output drawn and planned with: the combiner's when there is one.
function primarySource(host) {
  return host.combiner ? 'combined' : host.engines[0].name;
}

// Diagnostic lines the engine wrote while it ran, counted by their text with numbers masked.
function logSummary(text) {
  const lines = text.split('\n').filter((l) => l.trim() !== '');
  const kinds = {};
  for (const l of lines) {
    const key = l.replace(/-?\d+(\.\d+)?(e[-+]?\d+)?/gi, '#').slice(0, 60);
    kinds[key] = (kinds[key] || 0) + 1;
  }
  const top = Object.entries(kinds).sort((a, b) => b[1] - a[1]).slice(0, 12);
  return { lines: lines.length, kinds: Object.fromEntries(top) };
}

// The JSON-lines form of one position (positions.jsonl).
function positionLine(o) {
  return {
    t: o.t, source: o.source, tag: o.tag, x: o.x, y: o.y, map: o.map, zone: o.zone,
    truth: o.truth ? { map: o.truth.map, x: o.truth.x, y: o.truth.y, zone: o.truth.zone } : null,
    error: o.error === null ? null : round(o.error),
  };
}

// An angle report turned into the measurement of its true direction (array frame), at the
// strength it was sent with: what the engine does with reports free of every radio and
// estimator error (the error that remains is the engine's own filtering and smoothing).
function trueMeasurement(rec) {
  Object.assign(rec, { theta: rec.dir[0], phi: rec.dir[1], rssi: rec.iqSpec.amplitude, weight: 1 });
  delete rec.iqSpec;
  return rec;
}

// Feeds records through a host, capturing the engine's diagnostic output. Options: onRecord
// (each record before the host sees it), positions (file for every position, JSON lines),
// onOutput (each position), progress, trueAngles (angle reports become the measurements of
// their true directions).
function drive(addon, site, records, { onRecord, positions, onOutput, progress, trueAngles = false }) {
  const writer = positions ? new StreamWriter(positions, null) : null;
  const stats = new Stats(site, {
    onOutput: (writer || onOutput) && ((fix) => {
      if (writer) writer.line(positionLine(fix));
      if (onOutput) onOutput(fix);
    }),
  });
  // Engine lines reach the log sink where the add-on has one, else they are captured from
  // standard output; either way they are counted, not printed.
  addon.simulation.captureOutput(true);
  const sunk = [];
  let log = '';
  const started = process.hrtime.bigint();
  let host;
  try {
    host = new Host(addon, site, stats, { log: (line) => { if (sunk.length < 100000) sunk.push(line); } });
    for (const rec of records) {
      if (rec.iqSpec) {
        if (trueAngles) trueMeasurement(rec);
        else materialise(rec, addon, host.gateways.get(rec.gateway).kind);
      }
      if (onRecord) onRecord(rec);
      host.process(rec);
      if (progress && rec.truth) progress.tick();
    }
  } finally {
    log = addon.simulation.captureOutput(false) + sunk.map((l) => `${l}\n`).join('');
    if (progress) progress.finish();
    if (writer) writer.close();
  }
  const wallSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { stats, host, log: logSummary(log), wallSeconds };
}

// A live scenario. Options: record (stream file to write), positions, onOutput, progress,
// trueAngles (every angle gateway delivers the true direction of each report it hears instead
// of its IQ samples: the floor the engine's own filtering and smoothing leave).
function runLive(addon, site, { record, positions, onOutput, progress = false, trueAngles = false } = {}) {
  if (site.tags.length === 0) throw new SiteError(['site.tags: a simulation needs at least one tag']);
  const writer = record ? new StreamWriter(record, { site: site.source }) : null;
  const bar = progress ? new Progress('simulating', transmissions(site).length) : null;
  try {
    const r = drive(addon, site, buildRecords(site, addon), {
      onRecord: writer && ((rec) => writer.write(rec)), positions, onOutput, progress: bar, trueAngles,
    });
    const summary = r.stats.summary({
      head: { mode: 'live', duration: site.duration },
      body: { engineLog: r.log },
      timing: { wallSeconds: round(r.wallSeconds), simulatedSeconds: site.duration },
    });
    return { ...r, summary, site, primary: primarySource(r.host) };
  } finally {
    if (writer) writer.close();
  }
}

// Replays a recorded stream. The site comes from the stream's header unless one is given.
// Options: site, positions, onOutput, progress.
function runReplay(addon, file, { site, positions, onOutput, progress = false } = {}) {
  const { stream, site: theSite } = openRecording(file, site);
  const bar = progress ? new Progress('replaying', 0) : null;
  let first = null;
  let last = null;
  const timed = (function* () {
    for (const rec of stream.records) {
      if (first === null) first = rec.t;
      last = rec.t;
      yield rec;
    }
  })();
  const r = drive(addon, theSite, timed, { positions, onOutput, progress: bar });
  const duration = first === null ? 0 : round((last - first) / 1000);
  const summary = r.stats.summary({
    head: { mode: 'replay', stream: path.basename(file), duration },
    body: { engineLog: r.log },
    timing: { wallSeconds: round(r.wallSeconds), simulatedSeconds: duration },
  });
  return { ...r, summary, site: theSite, primary: primarySource(r.host) };
}

// Planning over a grid. Options: step (m), seconds, maps (ids; all when empty).
function runPlan(addon, site, { step = 1, seconds = 4, maps = [], progress = false } = {}) {
  const plan = planningSite(site, { step, seconds, mapIds: maps });
  const bar = progress ? new Progress('planning', transmissions(plan.site).length) : null;
  const r = drive(addon, plan.site, buildRecords(plan.site, addon), { progress: bar });
  const primary = primarySource(r.host);
  const cells = cellErrors(plan.points, r.stats, plan.site, primary);
  const perMap = {};
  for (const m of plan.maps) {
    const mine = cells.filter((c) => c.map === m.id);
    const errors = mine.filter((c) => c.error !== null).map((c) => c.error).sort((a, b) => a - b);
    perMap[m.id] = {
      points: mine.length,
      covered: mine.length ? round(errors.length / mine.length, 4) : null,
      medianError: errors.length ? round(errors[Math.floor((errors.length - 1) / 2)]) : null,
      p90Error: errors.length ? round(errors[Math.min(errors.length - 1, Math.ceil(0.9 * errors.length) - 1)]) : null,
    };
  }
  const summary = {
    site: site.name,
    seed: site.seed,
    mode: 'plan',
    step,
    seconds,
    output: primary,
    maps: perMap,
    cells: cells.map((c) => ({ map: c.map, x: c.x, y: c.y, error: c.error === null ? null : round(c.error) })),
    timing: { wallSeconds: round(r.wallSeconds) },
  };
  return { ...r, summary, cells, plan, site, primary };
}

function round(v) { return Math.round(v * 1000) / 1000; }

// Writes report.json, summary.txt and one SVG per map; returns the paths (with that of the
// positions file, which the run itself writes: positionsFile(outDir)).
function writeRunOutputs(outDir, result) {
  fs.mkdirSync(outDir, { recursive: true });
  const files = { pictures: [], positions: positionsFile(outDir) };
  files.report = path.join(outDir, 'report.json');
  fs.writeFileSync(files.report, `${JSON.stringify(result.summary, null, 2)}\n`);
  files.summary = path.join(outDir, 'summary.txt');
  const text = formatSummary(result.summary);
  fs.writeFileSync(files.summary, `${text}\n`);
  const fixes = result.stats.pictureFixes();
  for (const map of result.site.maps) {
    const file = path.join(outDir, `map-${safeName(map.id)}.svg`);
    fs.writeFileSync(file, mapPicture(map, result.site, fixes, result.primary, result.summary));
    files.pictures.push(file);
  }
  return { files, text };
}

// Where a run writes its positions (the folder is created).
function positionsFile(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  return path.join(outDir, 'positions.jsonl');
}

// Writes plan.json and one heat map per planned map.
function writePlanOutputs(outDir, result) {
  fs.mkdirSync(outDir, { recursive: true });
  const files = { pictures: [] };
  files.report = path.join(outDir, 'plan.json');
  fs.writeFileSync(files.report, `${JSON.stringify(result.summary, null, 2)}\n`);
  const lines = [];
  for (const m of result.plan.maps) {
    const s = result.summary.maps[m.id];
    const note = [`grid ${result.summary.step} m, ${result.summary.seconds} s per point`,
      `covered: ${s.covered === null ? '-' : `${(100 * s.covered).toFixed(0)} %`}`,
      `median ${s.medianError === null ? '-' : `${s.medianError.toFixed(2)} m`}, p90 ${s.p90Error === null ? '-' : `${s.p90Error.toFixed(2)} m`}`];
    const file = path.join(outDir, `plan-${safeName(m.id)}.svg`);
    fs.writeFileSync(file, planPicture(m, result.site, result.cells.filter((c) => c.map === m.id), result.summary.step, note));
    files.pictures.push(file);
    lines.push(`${m.id}: ${s.points} points, ${note.slice(1).join(', ')}`);
  }
  return { files, text: lines.join('\n') };
}

function safeName(id) { return id.replace(/[^A-Za-z0-9._-]/g, '_'); }

module.exports = { runLive, runReplay, runPlan, writeRunOutputs, writePlanOutputs, positionsFile, primarySource };
