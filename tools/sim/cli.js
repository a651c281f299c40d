#!/usr/bin/env node
'use strict';
// The site simulator: simulates a site from antenna samples to positions, replays recorded
// streams, and plans deployments. Run with --help for the commands.

const path = require('node:path');
const util = require('node:util');
const { readSiteRaw, checkSite, defaultSiteRaw, SiteError } = require('./lib/site');
const { StreamError } = require('./lib/stream');
const { loadSimAddon, loadReplayAddon, MissingAddonError } = require('./lib/native');
const { runLive, runReplay, runPlan, writeRunOutputs, writePlanOutputs, positionsFile } = require('./lib/run');
const { runProposal, writeProposalOutputs } = require('./lib/proposal');
const { PlanError } = require('./lib/propose');

const HELP = `Usage: dfe-sim [command] [options]

Commands:
  run              simulate the site (default command)
  replay STREAM    replay a recorded stream (JSON lines) through the engine
  plan             expected position error over a grid of test points (heat map); with
                   --propose, a proposed layout of the gateways first
  check            check the site file and print what it holds

Options (--name value or --name=value):
  --site FILE      site description (JSON); default: the built-in demo site
  --out DIR        where pictures and reports go (default: out)
  --seed N         override the site's seed
  --duration S     override the scenario length in seconds
  --record FILE    (run) also write the stream of records to FILE
  --step M         (plan) grid spacing in metres (default 1)
  --seconds S      (plan) time each test point transmits (default 4)
  --map ID         (plan) plan this map only (repeatable; default all maps)
  --propose N      (plan) propose where to mount N gateways of each kind the site has, or
                   KIND=N,... (kinds circular, planar, kite, rssi)
  --height M       (plan --propose) mounting height of the candidate points (default 3.5)
  --grid M         (plan --propose) spacing of the candidate points (default 1.5)
  -h, --help       this text

The formats of the site and of recorded streams are described in docs/SIMULATOR.md.`;

class UsageError extends Error {}

const OPTIONS = {
  site: { type: 'string' },
  out: { type: 'string', default: 'out' },
  seed: { type: 'string' },
  duration: { type: 'string' },
  record: { type: 'string' },
  step: { type: 'string' },
  seconds: { type: 'string' },
  map: { type: 'string', multiple: true, default: [] },
  propose: { type: 'string' },
  height: { type: 'string' },
  grid: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
};
const KINDS = ['circular', 'planar', 'kite', 'rssi'];

function parseArgs(argv) {
  let parsed;
  try {
    parsed = util.parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true });
  } catch (e) {
    throw new UsageError(e.message);
  }
  const { values, positionals } = parsed;
  const opts = { command: 'run', out: values.out, maps: values.map, site: values.site, record: values.record };
  const rest = [...positionals];
  if (rest.length) opts.command = rest.shift();
  if (opts.command === 'replay' && rest.length) opts.stream = rest.shift();
  if (rest.length) throw new UsageError(`unexpected argument ${rest[0]}`);
  const number = (name, { integer = false, positive = false } = {}) => {
    if (values[name] === undefined) return undefined;
    const v = Number(values[name]);
    if (values[name].trim() === '' || !Number.isFinite(v) || (integer && !Number.isInteger(v))) {
      throw new UsageError(`--${name} needs a${integer ? 'n integer' : ' number'}, got "${values[name]}"`);
    }
    if (positive && !(v > 0)) throw new UsageError(`--${name} must be above 0`);
    return v;
  };
  opts.seed = number('seed', { integer: true });
  opts.duration = number('duration', { positive: true });
  opts.step = number('step', { positive: true });
  opts.seconds = number('seconds', { positive: true });
  opts.height = number('height', { positive: true });
  opts.grid = number('grid', { positive: true });
  if (values.propose !== undefined) opts.propose = proposeCounts(values.propose);
  if (values.help) opts.command = 'help';
  if (!['run', 'replay', 'plan', 'check', 'help'].includes(opts.command)) throw new UsageError(`unknown command ${opts.command}`);
  if (opts.command === 'replay' && !opts.stream) throw new UsageError('replay needs the stream file');
  if (opts.propose && opts.command !== 'plan') throw new UsageError('--propose belongs to the plan command');
  return opts;
}

// "6" -> {all: 6}; "circular=4,rssi=2" -> {circular: 4, rssi: 2}.
function proposeCounts(text) {
  if (/^\d+$/.test(text)) return { all: Number(text) };
  const out = {};
  for (const part of text.split(',')) {
    const m = /^([a-z]+)=(\d+)$/.exec(part.trim());
    if (!m || !KINDS.includes(m[1])) throw new UsageError(`--propose needs N or KIND=N,... (kinds ${KINDS.join(', ')}), got "${text}"`);
    out[m[1]] = Number(m[2]);
  }
  return out;
}

// The site to use, with command-line overrides applied before checking.
function siteFor(opts) {
  const raw = opts.site ? readSiteRaw(opts.site) : defaultSiteRaw();
  if (opts.seed !== undefined) raw.seed = opts.seed;
  if (opts.duration !== undefined) raw.duration = opts.duration;
  return checkSite(raw);
}

function rel(file) {
  const r = path.relative(process.cwd(), file);
  return r.startsWith('..') ? file : r;
}

function main(argv) {
  const opts = parseArgs(argv);
  if (opts.command === 'help') {
    console.log(HELP);
    return 0;
  }
  const tty = Boolean(process.stderr.isTTY);
  if (opts.command === 'check') {
    const site = siteFor(opts);
    const kinds = {};
    for (const g of site.gateways) kinds[g.kind] = (kinds[g.kind] || 0) + 1;
    const count = (n, what) => `${n} ${what}${n === 1 ? '' : 's'}`;
    console.log(`${site.name}: ${count(site.maps.length, 'map')}, ${count(site.gateways.length, 'gateway')} ` +
                `(${Object.entries(kinds).map(([k, n]) => `${n} ${k}`).join(', ')}), ${count(site.zones.length, 'zone')}, ` +
                `${count(site.referenceBeacons.length, 'reference beacon')}, ${count(site.groups.length, 'group')}, ` +
                `${count(site.tags.length, 'tag')}`);
    return 0;
  }
  if (opts.command === 'plan' && opts.propose) {
    const site = siteFor(opts);
    const result = runProposal(site, opts.propose, { height: opts.height, grid: opts.grid, step: opts.step });
    const { files, text } = writeProposalOutputs(opts.out, result);
    console.log(text);
    console.log(`Heat maps: ${files.pictures.map(rel).join(', ')}`);
    console.log(`Proposal:  ${rel(files.site)} (check it with \`plan --site ${rel(files.site)}\`)`);
    return 0;
  }
  const addon = opts.command === 'replay' ? loadReplayAddon() : loadSimAddon();
  if (opts.command === 'plan') {
    const site = siteFor(opts);
    const result = runPlan(addon, site, { step: opts.step, seconds: opts.seconds, maps: opts.maps, progress: tty });
    const { files, text } = writePlanOutputs(opts.out, result);
    console.log(text);
    console.log(`Heat map: ${files.pictures.map(rel).join(', ')}`);
    console.log(`Report:   ${rel(files.report)}`);
    return 0;
  }
  let result;
  if (opts.command === 'replay') {
    const site = opts.site ? siteFor(opts) : undefined;
    result = runReplay(addon, opts.stream, { site, positions: positionsFile(opts.out), progress: tty });
  } else {
    const site = siteFor(opts);
    result = runLive(addon, site, { record: opts.record, positions: positionsFile(opts.out), progress: tty });
  }
  const { files, text } = writeRunOutputs(opts.out, result);
  console.log(text);
  console.log('');
  const s = result.summary;
  console.log(`${s.mode === 'replay' ? 'Replayed' : 'Simulated'} ${s.timing.simulatedSeconds} s in ${s.timing.wallSeconds.toFixed(1)} s.`);
  console.log(`Picture:   ${files.pictures.map(rel).join(', ')}`);
  console.log(`Report:    ${rel(files.report)} (tables in ${rel(files.summary)}, positions in ${rel(files.positions)})`);
  if (opts.record) console.log(`Recording: ${rel(opts.record)}`);
  return 0;
}

// Runs the simulator's command line; returns the exit status (2 for a wrong invocation, 1 for a
// bad site or stream, each reported on standard error).
function command(argv, prefix = 'dfe-sim') {
  try {
    return main(argv);
  } catch (err) {
    if (err instanceof UsageError) {
      console.error(`${prefix}: ${err.message}\n\n${HELP}`);
      return 2;
    }
    if (err instanceof SiteError || err instanceof StreamError || err instanceof MissingAddonError || err instanceof PlanError) {
      console.error(err.message);
      return 1;
    }
    throw err;
  }
}

if (require.main === module) process.exitCode = command(process.argv.slice(2));

module.exports = { main, command, parseArgs, UsageError, HELP };
