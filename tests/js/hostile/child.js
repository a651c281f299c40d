'use strict';
// Child process of the hostile-input suites. Prints one "case ..." line before each call (so
// that the parent can name the call that killed the process), one "fail ..." line per broken
// promise and a final "done {...}" summary.
//   node child.js buffers CLASS KIND FROM TO      every report method on lengths FROM..TO
//   node child.js arguments CLASS METHOD          hostile values at every argument position
//   node child.js receivers                       every method on wrong receivers
//   node child.js options CLASS                   hostile constructor options and log functions
//   node child.js async                           inputs changed while an estimation is queued
const fs = require('node:fs');
const addon = require('../../..');
const lib = require('./lib');
const { measurement } = require('../located');

const write = (line) => fs.writeSync(1, line + '\n');
let failures = 0;
let calls = 0;
const nonFiniteSeen = new Set();
const fail = (what) => { failures += 1; write(`fail ${what}`); };
const note = (what) => write(`case ${what}`);

const estimatorMessages = new Set([
  'zero rssi!', 'freq error', 'zero IQ in UDP packet!', '[calcSourceNum]zero IQ in UDP packet!',
  'Division by zero condition!', 'packet discard', 'packet discard --alpha too small',
  'packet discard  --finnal_peak2mean too small', 'zero rssi in group 0',
]);
const shortRefusal = /too short|valid buffer/i;
// An estimator of an array kind the installation does not have refuses every report.
const kindRefusal = /tables? for this installation|needs an RV-TERN-X/;

// What a call returned, reduced to something comparable.
function summary(o) {
  if (o.hung) return 'hung';
  if (o.threw) return `threw ${o.error && o.error.name}: ${o.error && o.error.message}`;
  return `value ${JSON.stringify(o.value)}`;
}

function checkNonFinite(where, o, cls, method) {
  if (o.threw || o.hung) return;
  const bad = lib.nonFinite(o.value);
  if (bad.length) {
    const key = `${cls}.${method}`;
    if (!nonFiniteSeen.has(key)) write(`nonfinite ${key} ${where} ${bad.join(' ')}`);
    nonFiniteSeen.add(key);
    if (!lib.allowedNonFinite.has(key)) fail(`${where}: non-finite result ${bad.join(' ')}`);
  }
}

// ---- every report method on buffers of every length ------------------------------------
async function buffers(cls, kind, from, to) {
  const o = lib.construct(addon, cls, kind);
  const Cls = addon[cls];
  const methods = lib.methodsOf(Cls).filter((m) => m in lib.reportMethods[cls]);
  const rand = lib.prng(0xb0ff + from);
  const tone = lib.toneReport({ length: 4096 });
  // A block holding the report from byte 8 on: views at that offset show whether the view's
  // own offset and length are read, and not its buffer's.
  const block = new Uint8Array(8 + tone.length);
  const atOffset = (len) => block.subarray(8, 8 + len);
  // calcAoa dispatches to an all-zero result (reading nothing) for engines of no single kind.
  const zeroDispatch = kind !== 'circular' && kind !== 'planar';
  const baseline = {};
  for (const m of methods) baseline[m] = summary(await lib.outcome(() => o[m](lib.calls[cls][m].args()[0])));

  for (let len = from; len <= to; ++len) {
    const random = lib.randomBytes(rand, len);
    const variants = [
      ['random', random],
      ['tone prefix', tone.subarray(0, len)],
    ];
    for (const m of methods) {
      const needed = lib.reportMethods[cls][m];
      for (const [label, bytes] of variants) {
        block.set(tone, 8);
        block.set(bytes, 8);
        // Every shape holds the same bytes and must give the same outcome. The views start
        // within, or at the start of, a larger block that holds a whole report: reading past
        // their end would find valid samples, so only a refusal is correct for a short one.
        const inputs = [
          ['ArrayBuffer', lib.arrayBufferOf(bytes)],
          label === 'tone prefix' ? ['Buffer at the start of a report', Buffer.from(tone.buffer, 0, len)]
            : ['Buffer', Buffer.from(lib.arrayBufferOf(bytes))],
          ['Uint8Array at an offset', atOffset(len)],
          ['DataView at an offset', new DataView(block.buffer, 8, len)],
        ];
        if (len % 8 === 0) inputs.push(['Float64Array at an offset', new Float64Array(block.buffer, 8, len / 8)]);
        if (label === 'tone prefix' && len % 97 === 0) {
          const resizable = new ArrayBuffer(len, { maxByteLength: 4096 });
          new Uint8Array(resizable).set(bytes);
          inputs.push(['resizable ArrayBuffer', resizable]);
        }
        let first = null;
        for (const [shape, input] of inputs) {
          const where = `${cls}(${kind}).${m} ${shape} ${label} length ${len}`;
          note(where);
          calls += 1;
          const r = await lib.outcome(() => o[m](input));
          if (r.hung) { fail(`${where}: promise never settled`); continue; }
          const isShort = len < needed;
          if (first === null) first = summary(r);
          else if (!isShort && summary(r) !== first) fail(`${where}: ${summary(r)}, the ArrayBuffer gave ${first}`);
          if (r.threw) {
            const e = r.error;
            if (!(e instanceof Error)) { fail(`${where}: threw a non-error ${lib.describe(e)}`); continue; }
            if (isShort) {
              if (!shortRefusal.test(e.message)) fail(`${where}: short buffer refused with "${e.message}" (read past its end?)`);
            } else if (!estimatorMessages.has(e.message) && !kindRefusal.test(e.message)) {
              fail(`${where}: unexpected error ${e.name}: ${e.message}`);
            } else if (!r.async && e.name !== 'TypeError') {
              fail(`${where}: engine error is a ${e.name}, not a TypeError`);
            }
          } else if (isShort) {
            const zeros = m === 'calcAoa' || m === 'calcAoaAsync';
            const allZero = zeros && zeroDispatch && r.value && Object.values(r.value).every((v) => v === 0);
            if (!allZero) fail(`${where}: a buffer of ${len} bytes gave a result (${summary(r)}): read past its end`);
          } else {
            checkNonFinite(where, r, cls, m);
          }
        }
      }
      // Values that hold no bytes are refused.
      for (const input of [[...random.subarray(0, 8)], new SharedArrayBuffer(len)]) {
        const where = `${cls}(${kind}).${m} ${input.constructor.name} length ${len}`;
        note(where);
        const r = await lib.outcome(() => o[m](input));
        if (!r.threw || !r.error.message.startsWith('You need to pass a buffer')) fail(`${where}: not refused as a buffer: ${summary(r)}`);
      }
    }
    if (len % 256 === 0 || len === to) {
      for (const m of methods) {
        const now = summary(await lib.outcome(() => o[m](lib.calls[cls][m].args()[0])));
        if (now !== baseline[m]) fail(`${cls}(${kind}).${m} after length ${len}: ${now}, was ${baseline[m]}`);
      }
    }
  }
}

// ---- hostile values at every argument position --------------------------------------------
const SENTINEL = 'hostile-sentinel';

// Paths to every value inside an argument list: [i], [i, key], [i, key, j] ...
function pathsOf(args) {
  const out = [];
  const walk = (v, p, depth) => {
    out.push(p);
    if (depth >= 3 || v === null || typeof v !== 'object' || ArrayBuffer.isView(v) || v instanceof ArrayBuffer) return;
    const keys = Array.isArray(v) ? [...v.keys()].slice(0, 2) : Object.keys(v);
    for (const k of keys) walk(v[k], p.concat([k]), depth + 1);
  };
  args.forEach((a, i) => walk(a, [i], 0));
  return out;
}

function parentOf(args, p) {
  let parent = args;
  for (const k of p.slice(0, -1)) parent = parent[k];
  return parent;
}

// Hostile replacements for a value `orig`. Each builds a fresh value; `probe` records whether
// JavaScript code of ours ran (a getter or a trap), after which only the sentinel may escape.
function hostileValues(orig, probe) {
  const thrower = () => { probe.touched = true; const e = new Error(SENTINEL); probe.sentinel = e; throw e; };
  const traps = { get: thrower, has: thrower, ownKeys: thrower, getOwnPropertyDescriptor: thrower, getPrototypeOf: thrower, apply: thrower };
  const sparse = () => { const a = []; a.length = 2 ** 32 - 1; return a; };
  const list = [
    ['undefined', () => undefined], ['null', () => null], ['true', () => true], ['0', () => 0], ['-0', () => -0],
    ['NaN', () => NaN], ['Infinity', () => Infinity], ['-Infinity', () => -Infinity], ['1.5', () => 1.5],
    ['-1', () => -1], ['2^31', () => 2 ** 31], ['-2^31-1', () => -(2 ** 31) - 1], ['2^53', () => 2 ** 53],
    ['MAX_VALUE', () => Number.MAX_VALUE], ['-MAX_VALUE', () => -Number.MAX_VALUE], ['MIN_VALUE', () => Number.MIN_VALUE],
    ['empty string', () => ''], ['string', () => 'x'], ['"nan"', () => 'nan'], ['"1e999"', () => '1e999'],
    ['NUL string', () => 'a\u0000b'], ['lone surrogate', () => '\ud800'], ['long string', () => 'x'.repeat(1 << 16)],
    ['symbol', () => Symbol('s')], ['bigint', () => 10n], ['object', () => ({})], ['array', () => []],
    ['nested array', () => [[]]], ['function', () => function f() {}], ['Date', () => new Date(0)],
    ['RegExp', () => /x/], ['Uint8Array', () => new Uint8Array(4)], ['ArrayBuffer(0)', () => new ArrayBuffer(0)],
    ['SharedArrayBuffer', () => new SharedArrayBuffer(2048)], ['Buffer', () => Buffer.alloc(2048)], ['Map', () => new Map()],
    ['null-prototype object', () => Object.create(null)], ['String object', () => new String('x')],
    ['Number object', () => new Number(1)], ['sparse array 2^32-1', sparse],
    ['array with throwing element', () => { const a = [1, 2, 3]; Object.defineProperty(a, 0, { get: thrower }); return a; }],
    ['throwing proxy', () => new Proxy(Array.isArray(orig) ? [] : {}, traps)],
    ['throwing function proxy', () => new Proxy(function f() {}, traps)],
    ['revoked proxy', () => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; }],
  ];
  if (orig && typeof orig === 'object') {
    list.push(['transparent proxy', () => new Proxy(orig, {})]);
    list.push(['frozen', () => Object.freeze(orig)]);
    list.push(['getters that throw', () => {
      const copy = Array.isArray(orig) ? [] : {};
      for (const k of Object.keys(orig)) Object.defineProperty(copy, k, { get: thrower, enumerable: true });
      if (Array.isArray(orig)) copy.length = orig.length;
      return copy;
    }]);
  }
  if (Array.isArray(orig)) {
    const first = orig[0];
    list.push(['huge array', () => new Array(100000).fill(first === undefined ? 0 : first)]);
    list.push(['array, prototype supplies holes', () => {
      const a = new Array(orig.length);
      Object.setPrototypeOf(a, new Proxy(Array.prototype, { get: (t, k, r) => { if (typeof k === 'string' && /^\d+$/.test(k)) thrower(); return Reflect.get(t, k, r); } }));
      return a;
    }]);
    list.push(['longer array', () => orig.concat(orig, orig)]);
    list.push(['shorter array', () => orig.slice(0, Math.max(0, orig.length - 1))]);
    list.push(['empty array', () => []]);
  }
  return list;
}

async function checkedCall(where, fn, probe) {
  note(where);
  calls += 1;
  const r = await lib.outcome(fn);
  if (r.hung) { fail(`${where}: promise never settled`); return r; }
  if (r.threw) {
    const e = r.error;
    if (probe.touched && e !== probe.sentinel) {
      if (e && e.message === SENTINEL) fail(`${where}: the getter's error was wrapped into a ${e.name}`);
      else fail(`${where}: JavaScript code threw, but the call raised ${e && e.name}: ${e && e.message}`);
    } else if (e !== probe.sentinel && !(e instanceof Error)) {
      fail(`${where}: threw a non-error ${lib.describe(e)}`);
    } else if (e !== probe.sentinel && (!e.message || e.message === 'Error in native callback')) {
      fail(`${where}: threw an error without a message of its own (${e.name}: "${e.message}")`);
    }
  } else if (probe.touched && probe.sentinel && !probe.caughtByUs) {
    fail(`${where}: JavaScript code threw, but the call returned ${summary(r)}`);
  }
  return r;
}

function healthCheck(cls, o) {
  const out = {};
  if (cls === 'Algorithm') {
    out.calcAoa = typeof o.calcAoa === 'function' ? summary({ ...tryCall(() => o.calcAoa(lib.arrayBufferOf(lib.toneReport()))) }) : '';
    out.setParams = summary(tryCall(() => o.setParams('5 0.1')));
  } else if (cls === 'CalcFuncs') {
    out.calcRssiFromAoa = typeof o.calcRssiFromAoa === 'function' ? summary(tryCall(() => o.calcRssiFromAoa(Buffer.from(lib.toneReport())))) : '';
  } else if (typeof o.locateCombiner === 'function') {
    // At one fixed event time, so that the answer does not follow the clock.
    out.locateCombiner = summary(tryCall(() => o.locateCombiner('health', { ...lib.location(), timestamp: 0 })));
  }
  return out;
}

function tryCall(fn) {
  try { return { value: fn() }; } catch (error) { return { threw: true, error }; }
}

// A tag whose track is established before the hostile input, on the object under test and on
// a twin that never sees the hostile input (only the calls the object accepted, repeated). Each
// check moves the tag one step on, at its own event time, and requires a position, and the same
// one from both: an object whose locate broke, or whose state a refused call changed, fails.
const healthGateways = lib.gatewaySets.circular.filter((g) => g.type === 'aoa');
const healthStart = Date.now() - 3600e3;
class HealthTag {
  constructor(cls, o, twin) {
    this.cls = cls;
    this.o = o;
    this.twin = twin;
    this.step = 0;
    this.last = null;
    if (!this.locates()) return;
    for (let k = 0; k < 12; ++k) this.next();
    if (!('value' in this.last.o)) fail(`${cls}: the health tag was never located: ${summary(this.last.o)}`);
  }

  locates() {
    return this.cls === 'Algorithm' ? typeof this.o.locate === 'function' : this.cls === 'AoaRssiCombiner';
  }

  request() {
    const k = this.step++;
    const timestamp = healthStart + 50 * k;
    if (this.cls === 'AoaRssiCombiner') return (o) => o.locateCombiner('health-track', { ...lib.location(), x: 1 + 0.01 * k, timestamp });
    const g = healthGateways[k % healthGateways.length];
    const request = { sMac: 'health-track', gMacs: [g.mac], thetaPhiRssis: [measurement(g, 4 + 0.01 * k, 5)], gSensors: [1, 2, 3 + (k % 7)], m_Hz: 10, timestamp };
    return (o) => o.locate(request);
  }

  next() {
    const call = this.request();
    this.last = { o: tryCall(() => call(this.o)), twin: tryCall(() => call(this.twin)) };
    return this.last;
  }

  // Null, or what is wrong with the health tag's next result.
  check() {
    if (!this.locates()) return null;
    const r = this.next();
    if (!('value' in r.o)) return `the health tag is no longer located: ${summary(r.o)}`;
    if (summary(r.o) !== summary(r.twin)) return `the health tag moved to ${summary(r.o)}, an object that never saw the input gives ${summary(r.twin)}`;
    return null;
  }
}

async function usable(where, cls, o, baseline, changesEstimates, health) {
  // The health tag first: the checks below set parameters of their own.
  const wrong = health.check();
  if (wrong) fail(`${where}: ${wrong}`);
  if (health.last) checkNonFinite(`${where}, then locate`, health.last.o, cls, cls === 'Algorithm' ? 'locate' : 'locateCombiner');
  const now = healthCheck(cls, o);
  healthCheck(cls, health.twin);
  for (const k of Object.keys(now)) {
    if (changesEstimates && k === 'calcAoa') continue;
    if (now[k] !== baseline[k]) fail(`${where}: object changed: ${k} gives ${now[k]}, was ${baseline[k]}`);
  }
}

// Repeats on the twin a call the object accepted (a refused call must have changed nothing).
async function mirror(r, call) {
  if (!r.threw && !r.hung) await lib.outcome(call);
}

async function argumentsSuite(cls, method) {
  const spec = lib.calls[cls][method];
  if (!spec) { fail(`${cls}.${method}: no valid call described in hostile/lib.js`); return; }
  const fresh = () => {
    const o = lib.construct(addon, cls);
    if (spec.setup) spec.setup(o);
    return o;
  };
  const o = fresh();
  const twin = fresh();
  const health = new HealthTag(cls, o, twin);
  const baseline = healthCheck(cls, o);
  healthCheck(cls, twin);
  const valid = await lib.outcome(() => o[method](...spec.args()));
  if (valid.threw && !(valid.error instanceof TypeError)) fail(`${cls}.${method} valid call threw ${valid.error}`);
  await mirror(valid, () => twin[method](...spec.args()));

  const template = spec.args();
  const paths = pathsOf(template);
  for (const p of paths) {
    const origArgs = spec.args();
    const orig = p.reduce((v, k) => v[k], origArgs);
    const probe0 = {};
    for (const [label] of hostileValues(orig, probe0)) {
      const build = () => {
        const probe = {};
        const args = spec.args();
        const original = p.reduce((v, k) => v[k], args);
        parentOf(args, p)[p[p.length - 1]] = hostileValues(original, probe).find(([l]) => l === label)[1]();
        probe.touched = false;
        return { args, probe };
      };
      let call;
      try { call = build(); } catch (e) { continue; }  // not applicable to this value (freezing a typed array)
      const where = `${cls}.${method} arg${p.map((k) => `[${JSON.stringify(k)}]`).join('')} = ${label}`;
      const r = await checkedCall(where, () => o[method](...call.args), call.probe);
      checkNonFinite(where, r, cls, method);
      await mirror(r, () => twin[method](...build().args));
      await usable(where, cls, o, baseline, spec.changesEstimates, health);
    }
    // The property removed.
    if (p.length > 1) {
      const args = spec.args();
      const parent = parentOf(args, p);
      if (Array.isArray(parent)) parent.length = Math.min(parent.length, Number(p[p.length - 1])); else delete parent[p[p.length - 1]];
      const where = `${cls}.${method} arg${p.map((k) => `[${JSON.stringify(k)}]`).join('')} removed`;
      const r = await checkedCall(where, () => o[method](...args), {});
      await mirror(r, () => twin[method](...args));
      await usable(where, cls, o, baseline, spec.changesEstimates, health);
    }
  }
  // Fewer and more arguments than the valid call.
  const n = template.length;
  for (let k = 0; k <= n + 2; ++k) {
    const args = spec.args().slice(0, k);
    while (args.length < k) args.push(NaN);
    const where = `${cls}.${method} with ${k} arguments`;
    const r = await checkedCall(where, () => o[method](...args), {});
    await mirror(r, () => twin[method](...args));
    await usable(where, cls, o, baseline, spec.changesEstimates, health);
  }
}

// ---- hostile values as the constructors' options and as their log function -----------------
async function optionsSuite(cls) {
  const baseline = healthCheck(cls, lib.construct(addon, cls));
  const points = lib.zonePoints();
  const template = () => ({ log: () => {} });
  for (const [label, at] of [['options', (v) => v], ['options.log', (v) => ({ log: v })]]) {
    const original = () => (label === 'options' ? template() : template().log);
    for (const [name] of hostileValues(original(), {})) {
      const probe = {};
      const value = hostileValues(original(), probe).find(([l]) => l === name)[1]();
      const where = `new ${cls}(gateways, 1.2, ${label} = ${name})`;
      probe.touched = false;
      const r = await checkedCall(where, () => new addon[cls](lib.gatewaySets.circular, 1.2, at(value)), probe);
      if (r.threw) continue;
      // Beside an object made with plain options.
      const twin = lib.construct(addon, cls);
      const health = new HealthTag(cls, r.value, twin);
      // A repeated zone makes the engine write a line (the combiner writes none).
      for (let k = 0; k < 2; ++k) {
        probe.touched = false;
        const added = await checkedCall(`${where}, then addZone`, () => r.value.addZone('z', 'map1', points), probe);
        await mirror(added, () => twin.addZone('z', 'map1', points));
      }
      await usable(where, cls, r.value, baseline, false, health);
    }
  }
}

// ---- every method on receivers that are not its own ----------------------------------------
async function receivers() {
  const objects = {
    Algorithm: lib.construct(addon, 'Algorithm'),
    AoaRssiCombiner: lib.construct(addon, 'AoaRssiCombiner'),
    CalcFuncs: lib.construct(addon, 'CalcFuncs'),
  };
  const baselines = {};
  const health = {};
  for (const cls of Object.keys(objects)) {
    health[cls] = new HealthTag(cls, objects[cls], lib.construct(addon, cls));
    baselines[cls] = healthCheck(cls, objects[cls]);
    healthCheck(cls, health[cls].twin);
  }
  for (const cls of Object.keys(objects)) {
    const Cls = addon[cls];
    const others = Object.keys(objects).filter((c) => c !== cls).map((c) => [`a ${c}`, objects[c]]);
    const wrong = [
      ['{}', {}], ['[]', []], ['null', null], ['undefined', undefined], ['5', 5], ['"s"', 's'],
      ['Symbol', Symbol('r')], ['function', () => {}], ['the prototype', Cls.prototype],
      ['Object.create(prototype)', Object.create(Cls.prototype)],
      ['a proxy of an instance', new Proxy(objects[cls], {})],
      ['a throwing proxy', new Proxy({}, { get() { throw new Error('receiver trap'); }, getPrototypeOf() { throw new Error('receiver trap'); } })],
      ...others,
    ];
    for (const method of lib.methodsOf(Cls)) {
      const spec = lib.calls[cls][method];
      const args = spec ? spec.args() : [];
      for (const [label, receiver] of wrong) {
        const where = `${cls}.prototype.${method}.call(${label})`;
        note(where);
        calls += 1;
        const r = await lib.outcome(() => Cls.prototype[method].call(receiver, ...args));
        if (r.hung) fail(`${where}: never settled`);
        else if (!r.threw) fail(`${where}: accepted a receiver that is not a ${cls}: ${summary(r)}`);
        else if (!(r.error instanceof Error)) fail(`${where}: threw a non-error`);
      }
      // A subclass instance is a proper receiver.
      class Sub extends Cls {}
      const sub = cls === 'CalcFuncs' ? new Sub() : new Sub(lib.gatewaySets.circular, 1.2);
      if (spec && spec.setup) spec.setup(sub);
      const where = `${cls}.prototype.${method}.call(subclass instance)`;
      note(where);
      const r = await lib.outcome(() => Cls.prototype[method].call(sub, ...args));
      if (r.threw && !(r.error instanceof Error)) fail(`${where}: threw a non-error`);
      if (r.threw && /Illegal invocation|receiver/i.test(r.error.message)) fail(`${where}: refused a subclass instance: ${r.error.message}`);
    }
  }
  for (const cls of Object.keys(objects)) {
    const now = healthCheck(cls, objects[cls]);
    healthCheck(cls, health[cls].twin);
    for (const k of Object.keys(now)) if (now[k] !== baselines[cls][k]) fail(`${cls} changed by foreign calls: ${k}`);
    const wrong = health[cls].check();
    if (wrong) fail(`${cls} after foreign calls: ${wrong}`);
  }
}

// ---- inputs changed or dropped while an asynchronous estimation is queued -------------------
async function asyncSuite() {
  const settle = (p) => p.then((v) => `value ${JSON.stringify(v)}`, (e) => `threw ${e.message}`);
  const sync = (o, bytes) => { try { return `value ${JSON.stringify(o.calcAoa(lib.arrayBufferOf(bytes)))}`; } catch (e) { return `threw ${e.message}`; } };
  const rand = lib.prng(7);
  const reports = [lib.toneReport(), lib.toneReport({ stepDeg: 21 }), lib.randomBytes(rand, 1026), lib.toneReport({ amp: 0 })];
  const o = lib.construct(addon, 'Algorithm');
  const expected = reports.map((r) => sync(o, r));

  note('async: buffers detached, resized or overwritten right after the call');
  for (let k = 0; k < reports.length; ++k) {
    const detached = lib.arrayBufferOf(reports[k]);
    const p1 = settle(o.calcAoaAsync(detached));
    structuredClone(detached, { transfer: [detached] });  // detaches it
    const resizable = new ArrayBuffer(1026, { maxByteLength: 4096 });
    new Uint8Array(resizable).set(reports[k]);
    const p2 = settle(o.calcAoaAsync(resizable));
    resizable.resize(0);
    const overwritten = lib.arrayBufferOf(reports[k]);
    const p3 = settle(o.calcAoaAsync(overwritten));
    new Uint8Array(overwritten).fill(0x55);
    for (const [label, p] of [['detached', p1], ['resized', p2], ['overwritten', p3]]) {
      const got = await p;
      calls += 1;
      if (got !== expected[k]) fail(`async ${label} buffer ${k}: ${got}, the report itself gives ${expected[k]}`);
    }
  }

  note('async: the engine dropped and collected while its estimations are pending');
  {
    let dropped = lib.construct(addon, 'Algorithm');
    const pending = [];
    for (let k = 0; k < 200; ++k) pending.push(settle(dropped.calcAoaAsync(lib.arrayBufferOf(reports[k % reports.length]))));
    dropped = null;
    if (global.gc) global.gc();
    const got = await Promise.all(pending);
    calls += got.length;
    got.forEach((g, k) => { if (g !== expected[k % reports.length]) fail(`async after drop ${k}: ${g}`); });
  }

  note('async: a burst of 2000 pending estimations on one engine');
  {
    const pending = [];
    for (let k = 0; k < 2000; ++k) pending.push(settle(o.calcAoaAsync(lib.arrayBufferOf(reports[k % reports.length]))));
    const got = await Promise.all(pending);
    calls += got.length;
    const wrong = got.filter((g, k) => g !== expected[k % reports.length]).length;
    if (wrong) fail(`async burst: ${wrong} of 2000 results differ from calcAoa`);
  }

  note('async: short buffers and wrong arguments reject, never throw');
  for (const arg of [undefined, new ArrayBuffer(0), new ArrayBuffer(10), new ArrayBuffer(1023), Buffer.alloc(1026), 5, null]) {
    let p;
    try { p = arg === undefined ? o.calcAoaAsync() : o.calcAoaAsync(arg); } catch (e) { fail(`async ${lib.describe(arg)}: threw synchronously ${e}`); continue; }
    const r = await lib.outcome(() => p);
    calls += 1;
    if (!r.threw || !(r.error instanceof Error)) fail(`async ${lib.describe(arg)}: ${summary(r)}`);
  }
  if (sync(o, reports[0]) !== expected[0]) fail('async: the engine changed');
}

async function main() {
  const [suite, ...rest] = process.argv.slice(2);
  if (suite === 'buffers') await buffers(rest[0], rest[1], Number(rest[2]), Number(rest[3]));
  else if (suite === 'arguments') await argumentsSuite(rest[0], rest[1]);
  else if (suite === 'receivers') await receivers();
  else if (suite === 'options') await optionsSuite(rest[0]);
  else if (suite === 'async') await asyncSuite();
  else throw new Error(`unknown suite ${suite}`);
  write(`done ${JSON.stringify({ calls, failures })}`);
}

main().catch((e) => { write(`fail uncaught ${e && e.stack}`); write(`done ${JSON.stringify({ calls, failures: failures + 1 })}`); });
