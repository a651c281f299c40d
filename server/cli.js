'use strict';
// The server's commands for the package's `dfe-locate` command (bin/dfe-locate.js).

const fs = require('node:fs');
const { UsageError, InputError, parseCommandLine } = require('./command');
const { notifyServiceManager } = require('./notify');

// After a stop, the process ends within this even if a handle is still open.
const EXIT_GRACE_MS = 1000;

const SERVE_HELP = `Usage: dfe-locate serve --site FILE [options]

Runs the location server for the site described in FILE (format: site.schema.json, section
"server" for the inputs and outputs).

Options:
  --site FILE         the site file (required)
  --record FILE       record the raw reports to FILE (stream format; replay with
                      \`dfe-locate replay FILE\`)
  --state FILE        keep the engines' state in FILE: resume from it at start when it
                      is this site's (else start cold, saying why, and keep it as
                      FILE.refused), save it at start, every server.stateEveryS seconds
                      of the site file and at every stop (default: none, every start is
                      cold)
  --log-level LEVEL   fatal, error, warn, info (default), debug, trace or silent
  --exit-after S      stop by itself after S seconds
  -h, --help          this text

SIGTERM, SIGINT or SIGHUP stop it cleanly: inputs close, queued reports are located, the
state file is saved (with --state), outputs close, exit status 0 (SIGHUP does not reload the
site file: restart the server for that). Log lines (pino, JSON) go to standard output. Exit
status: 0 stopped, 1 a site file that does not check or a failure to start, 2 a wrong
invocation.`;

const TOKEN_HELP = `Usage: dfe-locate token --id NAME [--scope read|admin]

Makes a random bearer token for the server's HTTP interface. Standard output: the token on its
first line (give it to its holder; it is not kept anywhere), then the entry for the site file's
server.http.tokens list (JSON, holding only the token's hash).

Options:
  --id NAME           who holds the token (named in the entry; not a secret)
  --scope SCOPE       read (default: every GET) or admin (read and the admin calls)
  -h, --help          this text

Exit status: 0 done, 2 a wrong invocation.`;

const REPLAY_HELP = `Usage: dfe-locate replay FILE [--site SITE] [--out POSITIONS]

Replays a recording of raw reports through the pipeline and writes every position the engines
return for it, one JSON object per line (the server publishes fewer: at most the site's
publishing rate per tag).

Options:
  --site SITE         the site (default: the one in the recording's header)
  --out FILE          where the positions go (default: standard output)
  -h, --help          this text

Exit status: 0 done, 1 a site or recording that does not check, 2 a wrong invocation.`;

function parse(argv, options, help, allowPositionals = false) {
  try {
    return parseCommandLine({ args: argv, options: { ...options, help: { type: 'boolean', short: 'h' } }, allowPositionals });
  } catch (e) {
    if (e instanceof UsageError) throw new UsageError(`${e.message}\n\n${help}`);
    throw e;
  }
}

function siteOrExit(file) {
  const { loadSite, SiteError } = require('./site');
  try {
    return loadSite(file, { simulated: false });
  } catch (e) {
    if (e instanceof SiteError) throw new InputError(e.message);
    throw e;
  }
}

async function serve(argv, { stdout = process.stdout } = {}) {
  const { values } = parse(argv, {
    site: { type: 'string' },
    record: { type: 'string' },
    state: { type: 'string' },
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
  const server = new LocationServer(site, {
    ...(values.record ? { record: values.record } : {}),
    ...(values.state ? { state: values.state } : {}),
  });
  // A signal (or --exit-after) stops the server whenever it comes, during the start too.
  // SIGHUP (a closed terminal, or a service manager's reload) stops it the same way.
  const stopAsked = new Promise((resolve) => {
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(signal, () => resolve(signal));
    if (exitAfter) setTimeout(resolve, exitAfter * 1000).unref();
  });
  const started = server.start().then(() => null, (e) => e);
  const first = await Promise.race([started, stopAsked.then(() => 'stop')]);
  if (first instanceof Error || (first === null && server.state === 'failed')) {
    // The server closed what it had opened: the reason, exit status 1.
    throw new InputError(`cannot start: ${first && first.message ? first.message : first}`);
  }
  if (first !== 'stop') {
    // Under systemd (Type=notify): ready once every input and output is open.
    notifyServiceManager(['--ready', '--status=serving'], { logger: server.logger });
    await stopAsked;
  }
  notifyServiceManager(['STOPPING=1', '--status=stopping'], { logger: server.logger });
  await server.stop();
  await started;
  // Nothing the server opened outlives its stop: whatever still holds the process (a
  // connection the system has not closed yet, a write to a stalled disk) is let go.
  setTimeout(() => process.exit(), EXIT_GRACE_MS).unref();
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
    if (e instanceof StreamError) throw new InputError(e.message);
    throw e;
  } finally {
    flush();
    if (out !== null) fs.closeSync(out);
  }
  return 0;
}

async function tokenCommand(argv, { stdout = process.stdout } = {}) {
  const { values } = parse(argv, { id: { type: 'string' }, scope: { type: 'string' } }, TOKEN_HELP);
  if (values.help) {
    stdout.write(`${TOKEN_HELP}\n`);
    return 0;
  }
  if (!values.id) throw new UsageError(`--id is required\n\n${TOKEN_HELP}`);
  const scope = values.scope ?? 'read';
  if (scope !== 'read' && scope !== 'admin') throw new UsageError('--scope must be read or admin');
  const { token, entry } = require('./access').tokenEntry(values.id, scope);
  stdout.write(`${token}\n${JSON.stringify(entry)}\n`);
  return 0;
}

module.exports = { serve, replay: replayCommand, token: tokenCommand, UsageError };
