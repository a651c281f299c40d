'use strict';
// The server's commands for the package's `dfe-locate` command (bin/dfe-locate.js).

const fs = require('node:fs');
const { parseArgs } = require('node:util');

class UsageError extends Error {}

const SERVE_HELP = `Usage: dfe-locate serve --site FILE [options]

Runs the location server for the site described in FILE (format: site.schema.json, section
"server" for the inputs and outputs).

Options:
  --site FILE         the site file (required)
  --record FILE       record the raw reports to FILE (stream format; replay with
                      \`dfe-locate replay FILE\`)
  --log-level LEVEL   fatal, error, warn, info (default), debug, trace or silent
  --exit-after S      stop by itself after S seconds
  -h, --help          this text

SIGTERM or SIGINT stop it cleanly: inputs close, queued reports are located, outputs close.`;

const REPLAY_HELP = `Usage: dfe-locate replay FILE [--site SITE] [--out POSITIONS]

Replays a recording of raw reports through the pipeline and writes the positions the server
publishes for it, one JSON object per line.

Options:
  --site SITE         the site (default: the one in the recording's header)
  --out FILE          where the positions go (default: standard output)
  -h, --help          this text`;

function parse(argv, options, help, allowPositionals = false) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: { ...options, help: { type: 'boolean', short: 'h' } }, allowPositionals, strict: true });
  } catch (e) {
    throw new UsageError(`${e.message}\n\n${help}`);
  }
  return parsed;
}

function siteOrExit(file) {
  const { loadSite, SiteError } = require('./site');
  try {
    return loadSite(file);
  } catch (e) {
    if (e instanceof SiteError) throw new UsageError(e.message);
    throw e;
  }
}

async function serve(argv, { stdout = process.stdout } = {}) {
  const { values } = parse(argv, {
    site: { type: 'string' },
    record: { type: 'string' },
    'log-level': { type: 'string' },
    'exit-after': { type: 'string' },
  }, SERVE_HELP);
  if (values.help) {
    stdout.write(`${SERVE_HELP}\n`);
    return 0;
  }
  if (!values.site) throw new UsageError(`--site is required\n\n${SERVE_HELP}`);
  const exitAfter = values['exit-after'] === undefined ? undefined : Number(values['exit-after']);
  if (exitAfter !== undefined && !(exitAfter > 0)) throw new UsageError('--exit-after needs a number of seconds above 0');
  const site = siteOrExit(values.site);
  const levels = ['fatal', 'error', 'warn', 'info', 'debug', 'trace', 'silent'];
  if (values['log-level'] !== undefined && !levels.includes(values['log-level'])) {
    throw new UsageError(`--log-level must be one of ${levels.join(', ')}`);
  }
  if (values['log-level']) site.server = { ...site.server, logLevel: values['log-level'] };
  const { LocationServer } = require('./server');
  const server = new LocationServer(site, values.record ? { record: values.record } : {});
  try {
    await server.start();
  } catch (e) {
    // The server closed what it had opened; the reason goes to standard error.
    process.stderr.write(`dfe-locate serve: cannot start: ${e && e.message ? e.message : e}\n`);
    return 1;
  }
  await new Promise((resolve) => {
    process.once('SIGINT', resolve);
    process.once('SIGTERM', resolve);
    if (exitAfter) setTimeout(resolve, exitAfter * 1000).unref();
  });
  await server.stop();
  return 0;
}

async function replayCommand(argv, { stdout = process.stdout } = {}) {
  const { values, positionals } = parse(argv, { site: { type: 'string' }, out: { type: 'string' } }, REPLAY_HELP, true);
  if (values.help) {
    stdout.write(`${REPLAY_HELP}\n`);
    return 0;
  }
  if (positionals.length !== 1) throw new UsageError(`replay needs one recording\n\n${REPLAY_HELP}`);
  const site = values.site ? siteOrExit(values.site) : undefined;
  const { replay } = require('./replay');
  const { StreamError } = require('./stream');
  const lines = [];
  const out = values.out ? fs.openSync(values.out, 'w') : null;
  const flush = () => {
    const text = lines.join('');
    lines.length = 0;
    if (out !== null) fs.writeSync(out, text);
    else stdout.write(text);
  };
  try {
    replay(positionals[0], {
      site,
      // Standard output carries the positions only; the engine's lines go to standard error.
      log: (line) => process.stderr.write(`${line}\n`),
      onPosition: (p) => {
        lines.push(`${JSON.stringify(p)}\n`);
        if (lines.length >= 1000) flush();
      },
    });
  } catch (e) {
    if (e instanceof StreamError) throw new UsageError(e.message);
    throw e;
  } finally {
    flush();
    if (out !== null) fs.closeSync(out);
  }
  return 0;
}

module.exports = { serve, replay: replayCommand, UsageError };
