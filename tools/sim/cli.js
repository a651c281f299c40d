#!/usr/bin/env node
'use strict';
// The site simulator: simulates a site from antenna samples to positions, replays recorded
// streams, and plans deployments. Run with --help for the commands.

const path = require('node:path');
const { readSiteRaw, checkSite, defaultSiteRaw, SiteError } = require('./lib/site');
const { StreamError } = require('./lib/stream');
const { loadSimAddon } = require('./lib/native');
const { runLive, runReplay, runPlan, writeRunOutputs, writePlanOutputs, positionsFile } = require('./lib/run');

const HELP = `Usage: node tools/sim/cli.js [command] [options]

Commands:
  run              simulate the site (default command)
  replay STREAM    replay a recorded stream (JSON lines) through the engine
  plan             expected position error over a grid of test points (heat map)
  check            check the site file and print what it holds

Options:
  --site FILE      site description (JSON); default: the built-in demo site
  --out DIR        where pictures and reports go (default: out)
  --seed N         override the site's seed
  --duration S     override the scenario length in seconds
  --record FILE    (run) also write the stream of records to FILE
  --step M         (plan) grid spacing in metres (default 1)
  --seconds S      (plan) time each test point transmits (default 4)
  --map ID         (plan) plan this map only (repeatable; default all maps)
  --help           this text

The formats of the site and of recorded streams are described in docs/SIMULATOR.md.`;

class UsageError extends Error {}

function parseArgs(argv) {
  const opts = { command: 'run', out: 'out', maps: [] };
  const args = [...argv];
  if (args.length && !args[0].startsWith('--')) opts.command = args.shift();
  const value = (name) => {
    if (args.length === 0 || args[0].startsWith('--')) throw new UsageError(`${name} needs a value`);
    return args.shift();
  };
  const number = (name, integer = false) => {
    const v = Number(value(name));
    if (!Number.isFinite(v) || (integer && !Number.isInteger(v))) throw new UsageError(`${name} needs a${integer ? 'n integer' : ' number'}`);
    return v;
  };
  while (args.length) {
    const a = args.shift();
    switch (a) {
      case '--site': opts.site = value(a); break;
      case '--out': opts.out = value(a); break;
      case '--seed': opts.seed = number(a, true); break;
      case '--duration': opts.duration = number(a); break;
      case '--record': opts.record = value(a); break;
      case '--step': opts.step = number(a); break;
      case '--seconds': opts.seconds = number(a); break;
      case '--map': opts.maps.push(value(a)); break;
      case '--help': case '-h': opts.command = 'help'; break;
      default:
        if (opts.command === 'replay' && !opts.stream && !a.startsWith('--')) opts.stream = a;
        else throw new UsageError(`unknown argument ${a}`);
    }
  }
  if (!['run', 'replay', 'plan', 'check', 'help'].includes(opts.command)) throw new UsageError(`unknown command ${opts.command}`);
  if (opts.command === 'replay' && !opts.stream) throw new UsageError('replay needs the stream file');
  if (opts.step !== undefined && !(opts.step > 0)) throw new UsageError('--step must be above 0');
  if (opts.seconds !== undefined && !(opts.seconds > 0)) throw new UsageError('--seconds must be above 0');
  return opts;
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
  const addon = loadSimAddon();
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

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (err) {
    if (err instanceof UsageError) {
      console.error(`${err.message}\n\n${HELP}`);
      process.exitCode = 2;
    } else if (err instanceof SiteError || err instanceof StreamError) {
      console.error(err.message);
      process.exitCode = 1;
    } else {
      throw err;
    }
  }
}

module.exports = { main, parseArgs };
