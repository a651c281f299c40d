'use strict';
// Command-line options of the worker and the bridge (node:util parseArgs), checked into one
// plain object. A wrong value stops the process at start with a message naming the option.

const net = require('node:net');
const pino = require('pino');
const { SITE_ID } = require('./names');
const { INBOX } = require('./access');
const { UsageError, EXIT_BAD_INPUT, EXIT_USAGE, parseCommandLine } = require('../server/command');

// A wrong invocation (exit status 2, as every command of the package).
class OptionError extends UsageError {
  get name() { return 'OptionError'; }
}

const LOG_LEVELS = ['fatal', 'error', 'warn', 'info', 'debug', 'trace', 'silent'];

const SHARED = {
  site: { type: 'string' },
  'site-id': { type: 'string', default: 'site' },
  servers: { type: 'string', default: 'nats://127.0.0.1:4222' },
  partitions: { type: 'string', default: '64' },
  replicas: { type: 'string', default: '3' },
  http: { type: 'string', default: '127.0.0.1:0' },
  'log-level': { type: 'string', default: process.env.DFE_DEBUG ? 'debug' : 'info' },
  help: { type: 'boolean', short: 'h', default: false },
};

function integer(text, name, min, max) {
  const v = Number(text);
  if (!Number.isInteger(v) || v < min || v > max) throw new OptionError(`--${name} ${text}: an integer ${min}-${max} is required`);
  return v;
}

// "ADDRESS:PORT" (an IPv6 address in brackets) → { address, port }.
function endpoint(text, name) {
  const m = /^\[?([^\]]+?)\]?:(\d+)$/.exec(text);
  if (!m || net.isIP(m[1]) === 0) throw new OptionError(`--${name} ${text}: ADDRESS:PORT is required, for example 127.0.0.1:5600`);
  return { address: m[1], port: integer(m[2], name, 0, 65535) };
}

function shared(v) {
  if (!v.site) throw new OptionError('--site FILE is required');
  if (!SITE_ID.test(v['site-id'])) throw new OptionError(`--site-id ${v['site-id']}: use 1-64 letters, digits, - or _`);
  const servers = v.servers.split(',').map((s) => s.trim()).filter(Boolean);
  if (servers.length === 0) throw new OptionError('--servers: at least one server is required');
  if (!LOG_LEVELS.includes(v['log-level'])) throw new OptionError(`--log-level must be one of ${LOG_LEVELS.join(', ')}`);
  return {
    logLevel: v['log-level'],
    site: v.site,
    siteId: v['site-id'],
    servers,
    partitions: integer(v.partitions, 'partitions', 1, 1024),
    replicas: integer(v.replicas, 'replicas', 1, 5),
    http: endpoint(v.http, 'http'),
  };
}

// Parses argv with the shared options plus `own` (parseArgs option specs); `finish(values,
// common)` adds the command's own checked fields.
function parse(argv, own, finish) {
  let parsed;
  try {
    parsed = parseCommandLine({ args: argv, options: { ...SHARED, ...own }, allowPositionals: false });
  } catch (e) {
    throw new OptionError(e.message);
  }
  if (parsed.values.help) return { help: true };
  const common = shared(parsed.values);
  return { ...common, ...finish(parsed.values, common) };
}

// Pings of every connection to the cluster: a silent server is dropped within about 3 s. A
// hung server still accepts TCP connections (the kernel does), so a reconnection to it gives
// up after CONNECT_MS and tries the next: the client's default waited 20 s there.
const PING_MS = 1000;
const PINGS_OUT = 2;
const CONNECT_MS = 2000;

// Connection options for the NATS client of a service of `role` (access.js): credentials from
// the environment, the role's inboxes, reconnecting for ever with a bounded wait.
function connectOptions(servers, name, role) {
  // No stack captured for every request at its start (a tenth of a worker's time per report):
  // errors of requests then say what failed, not where it was called from.
  // A server that stops answering (a hung process, a host cut off) is given up after PING_MS ×
  // PINGS_OUT without an answer, and the client moves to another: without pings the TCP
  // connection to a hung server stays open and everything sent on it waits.
  const o = { servers, name, maxReconnectAttempts: -1, reconnectTimeWait: 250, waitOnFirstConnect: false, noAsyncTraces: true,
              inboxPrefix: INBOX[role], pingInterval: PING_MS, maxPingOut: PINGS_OUT, timeout: CONNECT_MS };
  if (process.env.NATS_TOKEN) o.token = process.env.NATS_TOKEN;
  if (process.env.NATS_USER) {
    o.user = process.env.NATS_USER;
    o.pass = process.env.NATS_PASSWORD || '';
  }
  return o;
}

// Moves a connection to another server when the one it is on keeps refusing JetStream requests:
// a node that has just come back (after a pause, a restart, a cut) answers "no responders" or
// "JetStream not enabled" for seconds until it has caught up, while the other nodes serve. A
// client that happened to be on it waited there, and a worker's leases lapsed. `failed(error)`
// after each refused request, `ok()` after each answered one.
class ServerHop {
  constructor(nc, { afterMs = 1500, log = () => {}, now = Date.now } = {}) {
    this.nc = nc;
    this.o = { afterMs, log, now };
    this.since = null;
    this.last = -Infinity;
  }

  failed(error) {
    if (!/not enabled|no responders|temporarily unavailable|\b503\b/i.test(error?.message ?? '')) return;
    const now = this.o.now();
    this.since ??= now;
    if (now - this.since < this.o.afterMs || now - this.last < this.o.afterMs) return;
    this.last = now;
    this.since = null;
    this.o.log(`the server keeps refusing JetStream requests (${error.message}): moving to another`);
    this.nc.reconnect().catch(() => {});
  }

  ok() { this.since = null; }
}

// The log of a service: pino lines on standard output, each naming the service.
function serviceLogger(service, level = process.env.DFE_DEBUG ? 'debug' : 'info') {
  return pino({ level, base: { service } });
}

// The command-line entry of a service (worker or bridge), as a function (argv, prog) ->
// Promise<exit status>: parses the options (`options(argv)`), loads the site, builds the
// service (`create(o)`, with `o.logger` its pino logger), starts it, logs "listening"
// (`listening(bound, service)`), runs until SIGINT, SIGTERM or SIGHUP, stops it and logs
// "stopped" (`stopped(service)`). `help` is the help text with PROG for the command's name
// (`prog`). Exit status 0; 2 for a bad option; 1 for a site that does not check, or when the
// service finds it cannot run there (`service.failed` settles with the reason, printed on
// standard error instead of the "stopped" line).
function serviceCommand(name, { options, help, create, listening, stopped }) {
  return async (argv, prog = `dfe-locate ${name}`) => {
    let o;
    try {
      o = options(argv);
      if (o.help) {
        process.stdout.write(`${help.replaceAll('PROG', prog)}\n`);
        return 0;
      }
      o.site = require('../server/site').loadSite(o.site);
    } catch (e) {
      process.stderr.write(`${prog}: ${e.message}\n`);
      return e instanceof UsageError ? EXIT_USAGE : EXIT_BAD_INPUT;
    }
    o.logger = serviceLogger(name, o.logLevel);
    const service = create(o);
    const signalled = new Promise((resolve) => {
      for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(signal, () => resolve());
    });
    // A service may find at start that it cannot run at all (service.failed settles with why).
    const failed = (service.failed ?? new Promise(() => {})).then((e) => ({ failed: e }));
    const bound = await Promise.race([service.start(), signalled]);
    if (bound) o.logger.info(listening(bound, service), 'listening');
    const ended = await Promise.race([signalled, failed]);
    await service.stop();
    if (ended?.failed) {
      process.stderr.write(`${name}: ${ended.failed.message}\n`);
      return EXIT_BAD_INPUT;
    }
    o.logger.info(stopped(service), 'stopped');
    return 0;
  };
}

// Runs a command made by serviceCommand as this process's main program.
function runMain(name, command) {
  command(process.argv.slice(2), `node cluster/${name}.js`).then((code) => { process.exitCode = code; }, (e) => {
    process.stderr.write(`${name}: ${e.stack || e}\n`);
    process.exitCode = 1;
  });
}

module.exports = { parse, integer, endpoint, connectOptions, serviceCommand, serviceLogger, runMain, OptionError, ServerHop };
