'use strict';
// The TypeScript declarations: documented usage from CommonJS and ES modules type-checks,
// and every wrong call in misuse.mts is an error of its own.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const typesDir = path.join(root, 'tests', 'types');
const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');

function runTsc(args) {
  const r = spawnSync(process.execPath, [tsc, ...args], { cwd: root, encoding: 'utf8',
                                                         timeout: 120000 });
  assert.ifError(r.error);
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

// Line numbers (1-based) that tsc reports an error on, per file name.
function errorLines(out) {
  const lines = new Map();
  for (const m of out.matchAll(/^(.*?)\((\d+),\d+\): error TS\d+/gm)) {
    const file = path.basename(m[1]);
    if (!lines.has(file)) lines.set(file, new Set());
    lines.get(file).add(Number(m[2]));
  }
  return lines;
}

test('the documented usage and the expected errors type-check', () => {
  const { status, out } = runTsc(['-p', path.join(typesDir, 'tsconfig.json')]);
  assert.strictEqual(status, 0, out);
});

test('each wrong call is refused on its own line', () => {
  // Drop the expect-error markers and check that every marked statement now fails.
  const source = fs.readFileSync(path.join(typesDir, 'misuse.mts'), 'utf8').split('\n');
  const kept = [];
  const expected = [];
  for (const line of source) {
    if (line.trim().startsWith('// @ts-expect-error')) {
      expected.push(kept.length + 1);
      continue;
    }
    kept.push(line);
  }
  assert.ok(expected.length >= 10);
  // Inside the package, so that 'dfe-locate' resolves to these declarations by its own name.
  const dir = fs.mkdtempSync(path.join(typesDir, '.unmarked-'));
  try {
    const file = path.join(dir, 'unmarked.mts');
    fs.writeFileSync(file, kept.join('\n'));
    const { status, out } = runTsc(['--noEmit', '--strict', '--module', 'nodenext',
                                    '--moduleResolution', 'nodenext', '--target', 'es2022',
                                    '--lib', 'es2022', '--types', '', file]);
    assert.notStrictEqual(status, 0, out);
    const failing = errorLines(out).get('unmarked.mts') || new Set();
    const missed = expected.filter((line) => !failing.has(line));
    assert.deepStrictEqual(missed, [], `no error on lines ${missed.join(', ')}:\n${out}`);
    const unexpected = [...failing].filter((line) => !expected.includes(line));
    assert.deepStrictEqual(unexpected, [], `errors on unmarked lines:\n${out}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the declarations name exactly the methods the add-on defines', () => {
  const dts = fs.readFileSync(path.join(root, 'types', 'index.d.ts'), 'utf8');
  const declared = {};
  for (const m of dts.matchAll(/^export class (\w+) \{([\s\S]*?)^\}/gm)) {
    declared[m[1]] = [...m[2].matchAll(/^ {4}(\w+)\(/gm)].map((x) => x[1])
      .filter((k) => k !== 'constructor').sort();
  }
  const addon = require('../..');
  assert.deepStrictEqual(Object.keys(declared).sort(), Object.keys(addon).sort());
  for (const [name, cls] of Object.entries(addon)) {
    const defined = Object.getOwnPropertyNames(cls.prototype).filter((k) => k !== 'constructor');
    const missing = defined.filter((k) => !declared[name].includes(k));
    assert.deepStrictEqual(missing, [], `${name}: methods without a declaration`);
    const extra = declared[name].filter((k) => !defined.includes(k));
    assert.deepStrictEqual(extra, [], `${name}: declared methods the add-on does not define`);
  }
});

test('the server declarations name exactly what dfe-locate/server exports', () => {
  const dts = fs.readFileSync(path.join(root, 'types', 'server.d.ts'), 'utf8');
  const declared = (text) => [...text.matchAll(/^export (?:class|function|const|namespace) (\w+)/gm)].map((m) => m[1]).sort();
  const members = (name) => {
    const body = new RegExp(`^export namespace ${name} \\{([\\s\\S]*?)^\\}`, 'm').exec(dts)[1];
    return [...body.matchAll(/^ {4}(?:class|function|const) (\w+)/gm)].map((m) => m[1]).sort();
  };
  const server = require('../../server');
  assert.deepStrictEqual(declared(dts), Object.keys(server).sort());
  for (const ns of ['frame', 'stream']) assert.deepStrictEqual(members(ns), Object.keys(server[ns]).sort(), ns);
  const pkg = require('../../package.json');
  assert.strictEqual(pkg.exports['./server'].types, './types/server.d.ts');
});
