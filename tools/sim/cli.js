#!/usr/bin/env node
'use strict';
// The site simulator: simulates a site from antenna samples to positions, replays recorded
// streams, and plans deployments. Run with --help for the commands.

const path = require('node:path');
const { UsageError, parseCommandLine, version } = require('../../server/command');
const { readSiteRaw, checkSite, defaultSiteRaw, SiteError } = require('./lib/site');
const { StreamError } = require('./lib/stream');
const { loadSimAddon, loadReplayAddon, MissingAddonError } = require('./lib/native');
const { runLive, runReplay, runPlan, writeRunOutputs, writePlanOutputs, positionsFile } = require('./lib/run');
const { runProposal, simulatedCheck, writeProposalOutputs } = require('./lib/proposal');
const { PlanError } = require('./lib/propose');
const { heldEdges, heldEdgeWarning } = require('../../server/zones');

// The options of each command, as the help prints them.
const OPTION_HELP = {
  site: '  --site FILE      site description (JSON); default: the built-in demo site',
  out: '  --out DIR        where pictures and reports go (default: out)',
  seed: '  --seed N         override the site\'s seed',
  duration: '  --duration S     override the scenario length in seconds',
  record: '  --record FILE    also write the stream of records to FILE',
  step: '  --step M         grid spacing in metres (default 1)',
  seconds: '  --seconds S      time each test point transmits (default 4)',
  map: '  --map ID         plan this map only (repeatable; default all maps)',
  propose: '  --propose N      propose where to mount N gateways of each kind the site has, or\n' +
           '                   KIND=N,... (kinds circular, planar, kite, rssi)',
  height: '  --height M       (--propose) mounting height of the candidate points (default 3.5)',
  grid: '  --grid M         (--propose) spacing of the candidate points (default 1.5)',
  check: '  --check WHAT     (--propose) sim: also run both layouts through the simulation\n' +
         '                   (default, with the tools add-on); none: the model alone',
};
const COMMAND_HELP = {
  run: { args: '', text: 'Simulates the site from antenna samples to positions: figures, pictures, positions.',
         options: ['site', 'out', 'seed', 'duration', 'record'] },
  replay: { args: ' STREAM', text: 'Replays a recorded stream (JSON lines) through the engine: figures, pictures, positions.',
            options: ['site', 'out'] },
  plan: { args: '', text: 'Expected position error over a grid of test points (heat map); with --propose, a\n' +
                          'proposed layout of the gateways first.',
          options: ['site', 'out', 'seed', 'step', 'seconds', 'map', 'propose', 'height', 'grid', 'check'] },
  check: { args: '', text: 'Checks the site file and prints what it holds.', options: ['site', 'seed', 'duration'] },
};
const TRAILER = 'Options take --name value or --name=value. The formats of the site and of recorded streams are\n' +
                'described in docs/SIMULATOR.md. Exit status: 0 done, 1 a site or stream that does not check,\n' +
                '2 a wrong invocation.';

const HELP = `Usage: dfe-sim [command] [options]

Commands:
  run              simulate the site (default command)
  replay STREAM    replay a recorded stream (JSON lines) through the engine
  plan             expected position error over a grid of test points (heat map); with
                   --propose, a proposed layout of the gateways first
  check            check the site file and print what it holds

Run \`dfe-sim COMMAND --help\` for the options of a command, \`dfe-sim --version\` for the version.
${TRAILER}`;

// The help of one command, under the name it was called by (`dfe-sim run`, `dfe-locate run`).
function commandHelp(name, prog) {
  const c = COMMAND_HELP[name];
  const called = prog.endsWith(` ${name}`) ? prog : `${prog} ${name}`;
  return `Usage: ${called}${c.args} [options]\n\n${c.text}\n\nOptions:\n` +
         `${c.options.map((o) => OPTION_HELP[o]).join('\n')}\n  -h, --help       this text\n\n${TRAILER}`;
}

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
  check: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};
const KINDS = ['circular', 'planar', 'kite', 'rssi'];

function parseArgs(argv) {
  const { values, positionals } = parseCommandLine({ args: argv, options: OPTIONS, allowPositionals: true });
  // The version before anything, then help: for the command named, the general page without one.
  if (values.version) return { command: 'version' };
  const named = positionals[0];
  if (named !== undefined && named !== 'help' && !Object.hasOwn(COMMAND_HELP, named)) throw new UsageError(`unknown command ${named}`);
  if (values.help || named === 'help') return { command: 'help', help: named === undefined || named === 'help' ? 'all' : named };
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
  opts.check = values.check ?? 'sim';
  if (!['sim', 'none'].includes(opts.check)) throw new UsageError(`--check takes sim or none, got "${values.check}"`);
  if (values.check !== undefined && !opts.propose) throw new UsageError('--check belongs to plan --propose');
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

function main(argv, prog = 'dfe-sim') {
  const opts = parseArgs(argv);
  if (opts.command === 'version') {
    console.log(version());
    return 0;
  }
  if (opts.command === 'help') {
    console.log(opts.help === 'all' ? HELP : commandHelp(opts.help, prog));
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
    for (const h of heldEdges(site)) console.log(`warning: ${heldEdgeWarning(h)}`);
    return 0;
  }
  if (opts.command === 'plan' && opts.propose) {
    const site = siteFor(opts);
    const result = runProposal(site, opts.propose, { height: opts.height, grid: opts.grid, step: opts.step });
    if (opts.check === 'sim') {
      // The simulation needs the tools variant of the add-on; an installed package has the model.
      let simAddon = null;
      try {
        simAddon = loadSimAddon();
      } catch (e) {
        if (!(e instanceof MissingAddonError)) throw e;
        result.checkSkipped = 'it needs the tools variant of the add-on, built from a git checkout';
      }
      if (simAddon) result.check = simulatedCheck(simAddon, result, { step: opts.step });
    }
    const { files, text } = writeProposalOutputs(opts.out, result);
    console.log(text);
    console.log(`Heat maps: ${files.pictures.map(rel).join(', ')}`);
    const plan = prog.endsWith(' plan') ? prog : `${prog} plan`;
    console.log(`Proposal:  ${rel(files.site)} (check it with \`${plan} --site ${rel(files.site)}\`)`);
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
    return main(argv, prefix);
  } catch (err) {
    if (err instanceof UsageError) {
      const name = Object.keys(COMMAND_HELP).find((c) => prefix.endsWith(` ${c}`) || argv[0] === c);
      console.error(`${prefix}: ${err.message}\n\n${name ? commandHelp(name, prefix) : HELP}`);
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
