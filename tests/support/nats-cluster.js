'use strict';
// A NATS cluster with JetStream on loopback ports for tests and benchmarks: each node its own
// generated configuration and store folder under one temporary folder, removed on stop. Clients
// authenticate as one of the roles of cluster/access.js, or as `admin` (everything: the test's
// own setup and inspection), each with a password made for this cluster; routes too.
// nats-server comes from the Debian package; requireNatsServer() installs it when running as
// root, else names the package to install.

const { spawn, spawnSync } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { sitePermissions, INBOX } = require('../../cluster/access');

const { aptInstall } = require('./apt');

// Every process started here, killed when this process exits however it ends (a test runner's
// timeout or a benchmark's SIGTERM included), so that none outlives its run.
const children = new Set();
function adopt(proc) {
  children.add(proc);
  proc.once('exit', () => children.delete(proc));
  return proc;
}
process.once('exit', () => { for (const c of children) c.kill('SIGKILL'); });
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : 15)));
}

function natsServerPath() {
  const r = spawnSync('sh', ['-c', 'command -v nats-server || ls /usr/sbin/nats-server 2>/dev/null'], { encoding: 'utf8' });
  const p = r.stdout.trim().split('\n')[0];
  return r.status === 0 && p ? p : null;
}

// The nats-server binary, or a reason to skip ("…: install the Debian package nats-server").
function requireNatsServer() {
  const bin = aptInstall('nats-server', natsServerPath) && natsServerPath();
  return bin ? { bin } : { skip: 'nats-server is missing: install the Debian package nats-server' };
}

// Free loopback TCP ports (bound then released).
async function freePorts(count) {
  const servers = [];
  const ports = [];
  for (let i = 0; i < count; i++) {
    const s = net.createServer();
    await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
    servers.push(s);
    ports.push(s.address().port);
  }
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(); });
      sock.once('error', () => {
        sock.destroy();
        if (Date.now() > deadline) reject(new Error(`port ${port} did not open in ${ms} ms`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

class NatsCluster {
  // size: nodes (1: a single server without clustering). mqtt: every node also runs NATS's MQTT
  // listener (which needs JetStream and the server name), at `mqttUrl` of its node. sites: the
  // sites the roles are given permissions for (sitePermissions).
  constructor(bin, size = 3, { mqtt = false, sites = ['site'] } = {}) {
    this.bin = bin;
    this.size = size;
    this.mqtt = mqtt;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-nats-'));
    this.nodes = [];
    const permissions = sitePermissions(sites);
    this.users = Object.fromEntries(['admin', ...Object.keys(permissions)].map((role) =>
      [role, { user: role, password: randomBytes(18).toString('base64url'), permissions: permissions[role] }]));
    this.route = { user: 'route', password: randomBytes(18).toString('base64url') };
  }

  // The credentials of a role, as the NATS client takes them.
  credentials(role) {
    const u = this.users[role];
    if (!u) throw new RangeError(`no role ${role}`);
    return { user: u.user, pass: u.password };
  }

  // The environment a worker or bridge of `role` reads its credentials from.
  env(role) {
    const { user, pass } = this.credentials(role);
    return { NATS_USER: user, NATS_PASSWORD: pass };
  }

  // Options of a NATS client connecting as `role` to the nodes (`servers` instead when given).
  connectOptions(role, more = {}) {
    return { servers: this.urls(), ...this.credentials(role), inboxPrefix: INBOX[role], ...more };
  }

  authorization() {
    const users = Object.values(this.users).map(({ user, password, permissions }) => ({ user, password, ...(permissions ? { permissions } : {}) }));
    return `authorization: ${JSON.stringify({ users })}`;
  }

  async start({ timeoutMs = 20000 } = {}) {
    const ports = await freePorts(this.size * (this.mqtt ? 3 : 2));
    const { user, password } = this.route;
    const routes = ports.slice(this.size, 2 * this.size).map((p) => `nats-route://${user}:${password}@127.0.0.1:${p}`);
    for (let i = 0; i < this.size; i++) {
      const store = path.join(this.dir, `n${i}`);
      fs.mkdirSync(store);
      const conf = [
        `server_name: n${i}`,
        `listen: 127.0.0.1:${ports[i]}`,
        `jetstream { store_dir: "${store}", max_memory_store: 256MB, max_file_store: 2GB }`,
        this.authorization(),
      ];
      if (this.size > 1) {
        conf.push(`cluster { name: dfe-test, listen: 127.0.0.1:${ports[this.size + i]}, ` +
          `authorization: ${JSON.stringify(this.route)}, routes: [${routes.map((r) => JSON.stringify(r)).join(', ')}] }`);
      }
      const node = { name: `n${i}`, port: ports[i], url: `nats://127.0.0.1:${ports[i]}` };
      if (this.mqtt) {
        node.mqttPort = ports[2 * this.size + i];
        node.mqttUrl = `mqtt://127.0.0.1:${node.mqttPort}`;
        conf.push(`mqtt { listen: 127.0.0.1:${node.mqttPort} }`);
      }
      node.file = path.join(this.dir, `n${i}.conf`);
      fs.writeFileSync(node.file, `${conf.join('\n')}\n`, { mode: 0o600 });
      this.nodes.push(node);
    }
    for (const node of this.nodes) this.spawnNode(node);
    await Promise.all(this.nodes.map((n) => waitForPort(n.port, timeoutMs)));
    if (this.mqtt) await Promise.all(this.nodes.map((n) => waitForPort(n.mqttPort, timeoutMs)));
    return this.urls();
  }

  spawnNode(node) {
    const log = fs.openSync(path.join(this.dir, `${node.name}.log`), 'a');
    node.proc = adopt(spawn(this.bin, ['-c', node.file], { stdio: ['ignore', log, log] }));
    fs.closeSync(log);
    node.exited = new Promise((resolve) => node.proc.once('exit', resolve));
  }

  urls() { return this.nodes.map((n) => n.url); }

  // Resolves once the cluster places a replicated stream (its JetStream leader elected).
  async waitReady({ timeoutMs = 30000 } = {}) {
    const { connect } = require('@nats-io/transport-node');
    const { jetstreamManager } = require('@nats-io/jetstream');
    const nc = await connect(this.connectOptions('admin', { maxReconnectAttempts: -1 }));
    const deadline = Date.now() + timeoutMs;
    try {
      for (;;) {
        try {
          const jsm = await jetstreamManager(nc);
          await jsm.streams.add({ name: 'READY_PROBE', subjects: ['ready.probe'], num_replicas: this.size, storage: 'memory' });
          await jsm.streams.delete('READY_PROBE');
          return;
        } catch (e) {
          if (Date.now() > deadline) throw new Error(`JetStream not ready in ${timeoutMs} ms: ${e.message}`);
          await new Promise((resolve) => setTimeout(resolve, 200));
        }
      }
    } finally {
      await nc.close();
    }
  }

  async kill(i, signal = 'SIGKILL') {
    const node = this.nodes[i];
    if (!node.proc || node.proc.exitCode !== null) return;
    node.proc.kill(signal);
    await node.exited;
  }

  // Starts node i again after a kill, on its own store.
  restart(i) {
    this.spawnNode(this.nodes[i]);
    return waitForPort(this.nodes[i].port, 20000);
  }

  // Pauses (SIGSTOP) or resumes (SIGCONT) node i: a hung server, its connections left open.
  pause(i) { this.nodes[i].proc.kill('SIGSTOP'); }

  resume(i) { this.nodes[i].proc.kill('SIGCONT'); }

  log(i) {
    try { return fs.readFileSync(path.join(this.dir, `n${i}.log`), 'utf8'); } catch { return ''; }
  }

  // Stops every node (bounded) and removes the folder.
  async stop() {
    await Promise.all(this.nodes.map(async (node) => {
      if (!node.proc || node.proc.exitCode !== null || node.proc.signalCode) return;
      node.proc.kill('SIGCONT');
      node.proc.kill('SIGTERM');
      const t = setTimeout(() => node.proc.kill('SIGKILL'), 3000);
      await node.exited;
      clearTimeout(t);
    }));
    if (process.env.DFE_DEBUG) for (let i = 0; i < this.size; i++) fs.writeFileSync(`/tmp/dfe-nats-${path.basename(this.dir)}-n${i}.log`, this.log(i));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { NatsCluster, requireNatsServer, freePorts };

// Starts `node script args…` and resolves, once it logs "listening" (a pino line), with
// { proc, info, stop(signal), exited, stderr() }. Rejects after timeoutMs or on an early exit.
// nodeArgs: options of node itself (e.g. --cpu-prof).
function startNodeProcess(script, args, { timeoutMs = 20000, env = {}, nodeArgs = [] } = {}) {
  const proc = adopt(spawn(process.execPath, [...nodeArgs, script, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } }));
  let err = '';
  proc.stderr.on('data', (d) => { err = (err + d).slice(-200000); });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const handle = {
    proc, exited, stderr: () => err, lines: [],
    async stop(signal = 'SIGTERM', ms = 15000) {
      if (proc.exitCode !== null || proc.signalCode !== null) return exited;
      proc.kill(signal);
      const t = setTimeout(() => proc.kill('SIGKILL'), ms);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
  };
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`${script} did not start: ${err}`)); }, timeoutMs);
    proc.stdout.on('data', (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        if (!line.startsWith('{')) continue;
        const msg = JSON.parse(line);
        handle.lines.push(msg);
        if (msg.msg === 'listening') {
          clearTimeout(timer);
          handle.info = msg;
          resolve(handle);
        }
      }
    });
    exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`${script} exited (${code}): ${err}`)); });
  });
}

module.exports.startNodeProcess = startNodeProcess;

// Reads a whole stream: [{ seq, subject, time (ms), id, body, msg }]. Through a durable consumer replicated
// like the stream: an unreplicated one may be placed on the NATS node the test killed.
async function readStream(nc, stream, { json = false, raw = false } = {}) {
  const { jetstream, jetstreamManager } = require('@nats-io/jetstream');
  const jsm = await jetstreamManager(nc, { timeout: 20000 });
  const name = `read-${stream}`;
  await jsm.consumers.add(stream, { durable_name: name, ack_policy: 'none', deliver_policy: 'all' });
  const consumer = await jetstream(nc).consumers.get(stream, name);
  const out = [];
  let left = (await consumer.info()).num_pending;
  while (left > 0) {
    const batch = await consumer.fetch({ max_messages: Math.min(left, 5000), expires: 5000 });
    let got = 0;
    for await (const m of batch) {
      got++;
      out.push({ seq: m.seq, subject: m.subject, time: Number(m.info.timestampNanos) / 1e6, id: m.headers?.get('Nats-Msg-Id'),
                 body: json ? m.json() : null, msg: raw ? { headers: m.headers, data: new Uint8Array(m.data) } : null });
    }
    if (got === 0) break;
    left -= got;
  }
  await jsm.consumers.delete(stream, name);
  return out;
}

// The /health answer of a worker or bridge started by startNodeProcess, or null while it does
// not answer.
async function health(handle) {
  try {
    const r = await fetch(`http://127.0.0.1:${handle.info.http.port}/health`);
    return await r.json();
  } catch {
    return null;
  }
}

// Polls `cond` (async) every 100 ms until it holds; after `ms` throws naming `what`, with what
// `diagnose` (async, optional) returns.
async function waitUntil(what, cond, ms, diagnose = async () => '') {
  const deadline = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${await diagnose()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Reads several streams (the shards of a site's reports or positions), one after the other.
async function readStreams(nc, streams, options) {
  const out = [];
  for (const stream of streams) out.push(...await readStream(nc, stream, options));
  return out;
}

module.exports.readStream = readStream;
module.exports.readStreams = readStreams;
module.exports.health = health;
module.exports.waitUntil = waitUntil;
