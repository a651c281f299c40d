#!/usr/bin/env node
'use strict';
// The package's command: `dfe-locate <command> [options]`. A small dispatcher: each command is
// a module function (argv) -> Promise<exit status>, loaded only when it runs; a command throws
// a UsageError for a wrong invocation (printed, exit status 2) and an InputError for a site,
// stream or recording that does not check (printed, exit status 1). See server/command.js.

const { UsageError, InputError, EXIT_USAGE, EXIT_BAD_INPUT, version } = require('../server/command');

const COMMANDS = {
  serve: { summary: 'run the location server for a site file', run: (argv) => require('../server/cli').serve(argv) },
  replay: { summary: 'replay a recording of raw reports to positions', run: (argv) => require('../server/cli').replay(argv) },
  token: { summary: 'make a bearer token for the server\'s HTTP interface', run: (argv) => require('../server/cli').token(argv) },
  worker: { summary: 'run a cluster worker: partitions of a site over NATS JetStream', run: (argv) => require('../cluster/worker').run(argv, 'dfe-locate worker') },
  bridge: { summary: 'run a cluster bridge: gateway frames to the partitions of a site', run: (argv) => require('../cluster/bridge').run(argv, 'dfe-locate bridge') },
  // The site simulator's commands (also the `dfe-sim` command, which adds its own replay with
  // figures and pictures).
  run: { summary: 'simulate a site from antenna samples to positions (figures, pictures)', run: (argv) => simulator('run', argv) },
  plan: { summary: 'expected position error of a site; --propose N places the gateways', run: (argv) => simulator('plan', argv) },
  check: { summary: 'check a site file and say what it holds', run: (argv) => simulator('check', argv) },
};

async function simulator(name, argv) {
  return require('../tools/sim/cli').command([name, ...argv], `dfe-locate ${name}`);
}

function help() {
  const width = Math.max(...Object.keys(COMMANDS).map((c) => c.length));
  const lines = Object.entries(COMMANDS).map(([name, c]) => `  ${name.padEnd(width)}  ${c.summary}`);
  return `Usage: dfe-locate <command> [options]\n\nCommands:\n${lines.join('\n')}\n\n` +
         'Run `dfe-locate <command> --help` for the options of a command, `dfe-locate --version` for\n' +
         'the version. Exit status: 0 done, 1 bad input (a site, stream or recording that does not\n' +
         'check) or a failure, 2 a wrong invocation.';
}

async function main(argv) {
  const [name, ...rest] = argv;
  if (name === undefined || name === 'help' || name === '--help' || name === '-h') {
    process.stdout.write(`${help()}\n`);
    return name === undefined ? EXIT_USAGE : 0;
  }
  if (name === '--version') {
    process.stdout.write(`${version()}\n`);
    return 0;
  }
  const command = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : null;
  if (!command) {
    process.stderr.write(`dfe-locate: unknown command "${name}"\n\n${help()}\n`);
    return EXIT_USAGE;
  }
  try {
    return await command.run(rest);
  } catch (e) {
    if (e instanceof UsageError || e instanceof InputError) {
      process.stderr.write(`dfe-locate ${name}: ${e.message}\n`);
      return e instanceof UsageError ? EXIT_USAGE : EXIT_BAD_INPUT;
    }
    throw e;
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (e) => {
    process.stderr.write(`dfe-locate: ${e && e.stack ? e.stack : e}\n`);
    process.exitCode = 1;
  });
}

module.exports = { COMMANDS, main };
