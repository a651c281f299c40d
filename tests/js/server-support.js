'use strict';
// Helpers for the location-server tests: simulated gateway frames, free loopback ports, and
// the real servers the tests run against (Mosquitto, Chromium), installed with apt-get when
// missing and running as root, else the test is skipped with a message naming the package.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Writable } = require('node:stream');
const pino = require('pino');

const { checkSite } = require('../../server/site');
const { aptInstall, hasCommand } = require('../support/apt');
const frame = require('../../server/frame');
const { loadSimAddon, addonPath } = require('../../tools/sim/lib/native');
const { buildRecords, materialise } = require('../../tools/sim/lib/scenario');

const sim = fs.existsSync(addonPath()) ? loadSimAddon() : null;

// A floor of four circular-array gateways (the simulator's small test floor, noiseless) with
// standing tags, for tests that check where the server puts them. Its HTTP endpoint answers
// loopback clients without a token unless `server.http` says otherwise.
function standingSite({ tags = [['a', 4.5, 4.2], ['b', 7.2, 5.6]], duration = 3, server = {}, ...over } = {}) {
  const { smallSite } = require('./sim-fixtures');
  return smallSite({
    duration,
    radio: { profile: 'clean' },
    tags: tags.map(([id, x, y]) => ({ id, motionSensor: false, trajectory: { map: 'f1', at: [x, y] } })),
    server: { workers: 2, ...server, http: { port: 0, loopbackWithoutToken: true, ...server.http } },
    ...over,
  });
}

// The frames a simulated run of `raw` produces, in arrival order: { t (simulated ms), gateway,
// tag, frame } per report; `all`: the frames and the reference-beacon scans ({ t, scan: { tag,
// ref, rssi } }) in arrival order; and each tag's last true position.
function simulatedFrames(raw) {
  const site = checkSite(raw);
  const kinds = new Map(site.gateways.map((g) => [g.id, g.kind]));
  const frames = [];
  const all = [];
  const truth = new Map();
  for (const rec of buildRecords(site, sim)) {
    if (rec.truth) {
      truth.set(rec.tag, rec.truth);
      continue;
    }
    if (rec.ref !== undefined) {
      all.push({ t: rec.t, scan: { tag: rec.tag, ref: rec.ref, rssi: rec.rssi } });
      continue;
    }
    if (!rec.iqSpec) continue;
    materialise(rec, sim, kinds.get(rec.gateway));
    const f = { t: rec.t, gateway: rec.gateway, tag: rec.tag, frame: frame.encode({ tag: rec.tag, report: new Uint8Array(rec.iq) }) };
    frames.push(f);
    all.push(f);
  }
  return { site, frames, all, truth };
}

// A pino logger whose lines are kept (parsed) in `lines`.
function capturingLogger(level = 'info') {
  const lines = [];
  const text = [];
  const sink = new Writable({
    write(chunk, _enc, done) {
      const s = chunk.toString();
      text.push(s);
      for (const l of s.split('\n')) if (l.trim()) lines.push(JSON.parse(l));
      done();
    },
  });
  return { logger: pino({ level }, sink), lines, text: () => text.join('') };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `check()` is truthy, at most `ms`, and returns its value; fails on the timeout,
// naming `what` (a text, or a function giving one then) or else the check itself. The step
// between checks may be left out: until(check, ms, what).
async function until(check, ms = 5000, step = 20, what = undefined) {
  if (typeof step !== 'number') [step, what] = [20, step];
  const deadline = Date.now() + ms;
  let v = await check();
  while (!v && Date.now() < deadline) {
    await sleep(step);
    v = await check();
  }
  if (v) return v;
  const said = typeof what === 'function' ? await what() : what;
  throw new Error(`timed out after ${ms} ms waiting for ${said || check.toString()}`);
}

// null when `command` is there (installing Debian package `pkg` when missing and running as
// root), else the reason to skip.
function needCommand(command, pkg) {
  if (aptInstall(pkg, () => hasCommand(command))) return null;
  return `needs the Debian package ${pkg} (${command} is missing; install it with apt-get install ${pkg})`;
}

function mosquittoPath() {
  for (const p of ['/usr/sbin/mosquitto', '/usr/bin/mosquitto']) if (fs.existsSync(p)) return p;
  return 'mosquitto';
}

// A self-signed certificate for 127.0.0.1 (openssl): { cert, key } file names in `dir`.
function selfSigned(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl failed: ${r.stderr}`);
  return { cert, key };
}

// A Mosquitto broker on a free loopback port with a generated configuration; stop() and
// start() again keep the port (to test reconnection). Options: users ({ name: password }),
// acl (the text of an access-rules file, with users),
// tls (true: a TLS listener with a self-signed certificate, broker.ca its file).
async function startBroker({ users, acl, tls = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-mosquitto-'));
  const port = await freePort();
  // Run as whoever runs the test (as root, Mosquitto would switch to its own user, who cannot
  // read the generated files).
  const lines = [`listener ${port} 127.0.0.1`, 'persistence false', 'log_dest stderr', 'log_type error', `user ${os.userInfo().username}`];
  if (users) {
    const file = path.join(dir, 'passwords');
    fs.writeFileSync(file, '');
    for (const [name, password] of Object.entries(users)) {
      const r = spawnSync('mosquitto_passwd', ['-b', file, name, password]);
      if (r.status !== 0) throw new Error(`mosquitto_passwd failed: ${r.stderr}`);
    }
    fs.chmodSync(file, 0o600);
    lines.push('allow_anonymous false', `password_file ${file}`);
    if (acl !== undefined) {
      const rules = path.join(dir, 'acl');
      fs.writeFileSync(rules, acl, { mode: 0o600 });
      lines.push(`acl_file ${rules}`);
    }
  } else {
    lines.push('allow_anonymous true');
  }
  let ca = null;
  if (tls) {
    const { cert, key } = selfSigned(dir);
    lines.push(`certfile ${cert}`, `keyfile ${key}`);
    ca = cert;
  }
  const conf = path.join(dir, 'mosquitto.conf');
  fs.writeFileSync(conf, `${lines.join('\n')}\n`);
  const broker = { port, url: `${tls ? 'mqtts' : 'mqtt'}://127.0.0.1:${port}`, ca, proc: null };
  broker.start = async () => {
    broker.proc = spawn(mosquittoPath(), ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
    // Even when the test process dies, the broker goes with it.
    const proc = broker.proc;
    const reap = () => { if (proc.exitCode === null) proc.kill('SIGKILL'); };
    process.once('exit', reap);
    proc.once('exit', () => process.off('exit', reap));
    let err = '';
    broker.proc.stderr.on('data', (b) => { err += b; });
    await until(() => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    }), 30000, 25, () => `mosquitto to start: ${err}`);
  };
  broker.stop = async () => {
    if (!broker.proc || broker.proc.exitCode !== null) return;
    const p = broker.proc;
    const gone = new Promise((resolve) => p.once('exit', resolve));
    p.kill('SIGTERM');
    let timer;
    await Promise.race([gone, new Promise((resolve) => { timer = setTimeout(resolve, 3000); })]);
    clearTimeout(timer);
    if (p.exitCode === null) p.kill('SIGKILL');
  };
  broker.close = async () => {
    await broker.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  await broker.start();
  return broker;
}

module.exports = {
  sim, standingSite, simulatedFrames, capturingLogger, freePort, sleep, until, needCommand, startBroker, selfSigned,
};
