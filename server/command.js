'use strict';
// What every command of the package (`dfe-locate`, `dfe-sim`) has in common: `--version`, the
// options of node:util's parseArgs read strictly, and the exit statuses: 0 done, 1 bad input
// (a site file, a stream or a recording that does not check) or a failure while running,
// 2 a wrong invocation (an unknown option, a missing argument, a value of the wrong form).

const util = require('node:util');

const EXIT_BAD_INPUT = 1;
const EXIT_USAGE = 2;

// A wrong invocation: printed with the command's help, exit status 2.
class UsageError extends Error {
  get name() { return 'UsageError'; }
}

// Bad input (a site, a stream, a recording): printed without the help, exit status 1.
class InputError extends Error {
  get name() { return 'InputError'; }
}

function version() {
  return require('../package.json').version;
}

// parseArgs' message without its advice on positionals that start with "-" (which quotes the
// argument back in a form a shell does not take).
function parseArgsMessage(e) {
  return e.message.replace(/\. To specify a positional argument[\s\S]*$/, '');
}

// node:util parseArgs, strict, with its refusals as UsageErrors.
function parseCommandLine(config) {
  try {
    return util.parseArgs({ strict: true, ...config });
  } catch (e) {
    if (typeof e.code === 'string' && e.code.startsWith('ERR_PARSE_ARGS')) throw new UsageError(parseArgsMessage(e));
    throw e;
  }
}

module.exports = { EXIT_BAD_INPUT, EXIT_USAGE, UsageError, InputError, version, parseCommandLine, parseArgsMessage };
