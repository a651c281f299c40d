'use strict';
// Stops that always end: `dfe-locate serve` exits 0 after SIGTERM with the broker silent
// (SIGSTOP), with the broker stopping at the same moment, and with the recording on a disk
// slower than the reports; refused broker credentials are tried again and named in /health.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const { LocationServer, checkSite } = require('../../server');
const frame = require('../../server/frame');
const { standingSite, capturingLogger, until, needCommand, startBroker } = require('./server-support');

const bin = path.join(__dirname, '..', '..', 'bin', 'dfe-locate.js');
const missing = needCommand('mosquitto', 'mosquitto');
if (missing) process.stdout.write(`# skipping the broker cases: ${missing}\n`);

// The longest a stop may take here: the drain (5 s), the outputs (3 s) and the exit (1 s),
// with room for a loaded machine. A stop that hangs fails the test instead of the run.
const STOP_BOUND_MS = 30000;

// Runs `dfe-locate serve` on a site; resolves once it is listening, with the process, its log
// lines and exited(): the exit status, or 'hung' when it did not end within STOP_BOUND_MS.
async function serve(t, raw, args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-stop-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'site.json');
  fs.writeFileSync(file, JSON.stringify(raw));
  const proc = spawn(process.execPath, [bin, 'serve', '--site', file, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => { if (proc.exitCode === null) proc.kill('SIGKILL'); });
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => { if (l.startsWith('{')) lines.push(JSON.parse(l)); });
  const exit = new Promise((resolve) => proc.once('exit', (code, signal) => resolve(code ?? signal)));
  const listening = await until(() => lines.find((l) => l.msg === 'listening') || proc.exitCode !== null, 30000);
  assert.ok(listening && proc.exitCode === null, 'the server did not start');
  const exited = () => {
    let timer;
    return Promise.race([exit, new Promise((resolve) => { timer = setTimeout(() => resolve('hung'), STOP_BOUND_MS); })]).finally(() => clearTimeout(timer));
  };
  return { proc, lines, listening: lines.find((l) => l.msg === 'listening'), exited, dir };
}

describe('stops that always end', () => {
  test('with the broker silent, or stopping at the same moment, SIGTERM ends the server with status 0', { skip: missing || false }, async (t) => {
    for (const how of ['silent', 'stopping']) {
      const broker = await startBroker();
      t.after(() => broker.close());
      const server = await serve(t, standingSite({ server: { http: { port: 0 }, mqtt: { url: broker.url } } }));
      assert.ok(await until(() => server.lines.some((l) => l.msg === 'connected to the broker'), 30000), how);
      if (how === 'silent') {
        broker.proc.kill('SIGSTOP');
        t.after(() => broker.proc.kill('SIGCONT'));
      } else {
        broker.proc.kill('SIGTERM');
      }
      server.proc.kill('SIGTERM');
      assert.equal(await server.exited(), 0, how);
      assert.equal(server.lines[server.lines.length - 1].msg, 'stopped', how);
      if (how === 'silent') broker.proc.kill('SIGCONT');
      await broker.close();
    }
  });

  test('with the recording on a disk slower than the reports, SIGTERM ends the server with status 0', async (t) => {
    // A pipe read 16 KB every 100 ms stands for the slow disk.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-stop-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const fifo = path.join(dir, 'raw.jsonl');
    if (spawnStatus('mkfifo', [fifo]) !== 0) return t.skip('mkfifo is missing');
    const reader = spawn(process.execPath, ['-e', `
      const fd = require('node:fs').openSync(${JSON.stringify(fifo)}, 'r');
      const b = Buffer.alloc(16384);
      setInterval(() => { try { require('node:fs').readSync(fd, b); } catch {} }, 100);`], { stdio: 'ignore' });
    t.after(() => reader.kill('SIGKILL'));
    const sender = dgram.createSocket('udp4');
    await new Promise((resolve) => sender.bind(0, '127.0.0.1', resolve));
    t.after(() => sender.close());
    const raw = standingSite({ server: { http: { port: 0 }, udp: { address: '127.0.0.1', port: 0 } } });
    Object.assign(raw.gateways[0], { address: '127.0.0.1', port: sender.address().port });
    const server = await serve(t, raw, ['--record', fifo]);
    // 1000 reports of about 1.4 KB a record: far more than the pipe holds and the reader takes
    // while the server stops.
    const bytes = frame.encode({ tag: 'a', report: new Uint8Array(1024) });
    for (let i = 0; i < 1000; i++) await new Promise((resolve) => sender.send(bytes, server.listening.udp.port, '127.0.0.1', resolve));
    const received = async () => {
      const text = await (await fetch(`http://127.0.0.1:${server.listening.http.port}/metrics`)).text();
      return /dfe_reports_received_total\{kind="circular",input="udp"\} (\d+)/.exec(text)?.[1];
    };
    assert.ok(await until(async () => Number(await received()) >= 800, 30000), `${await received()} reports received`);
    server.proc.kill('SIGTERM');
    assert.equal(await server.exited(), 0);
    assert.ok(server.lines.some((l) => l.msg === 'the recording\'s last writes did not end in time'), 'the recording ended in time: the disk was not slow');
    return undefined;
  });

  test('refused credentials are tried again with backoff and named in /health', { skip: missing || false }, async (t) => {
    const broker = await startBroker({ users: { locator: 'right' } });
    t.after(() => broker.close());
    const site = checkSite(standingSite({ server: { http: { port: 0 }, mqtt: { url: broker.url, username: 'locator', password: 'wrong', reconnectMinMs: 100, reconnectMaxMs: 400 } } }));
    const log = capturingLogger('warn');
    const server = new LocationServer(site, { logger: log.logger });
    t.after(() => server.stop());
    await server.start();
    const reconnects = async () => Number(/dfe_mqtt_reconnects_total (\d+)/.exec(await server.metrics.registry.metrics())[1]);
    assert.ok(await until(async () => (await reconnects()) >= 3, 20000), `${await reconnects()} attempts`);
    const health = server.health();
    assert.equal(health.broker.connected, false);
    assert.match(health.broker.refused, /Not authorized|Bad username or password/i);
    assert.ok(health.problems.some((p) => p.startsWith('the MQTT broker refuses the credentials')), JSON.stringify(health.problems));
    assert.ok(!log.text().includes('wrong'), 'the password was logged');
  });
});

function spawnStatus(command, args) {
  return require('node:child_process').spawnSync(command, args).status;
}
