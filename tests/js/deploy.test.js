'use strict';
// What the package ships to run the server on a site: the systemd unit (checked by
// systemd-analyze; its readiness notification sent when the server is ready), the Prometheus
// alert rules (promtool: syntax, and alerts that fire on the series they are meant for) and the
// Grafana dashboard, whose every metric is one a running server exposes.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { describe, test } = require('node:test');

const { LocationServer, checkSite, tokenEntry } = require('../../server');
const { standingSite, capturingLogger, until, needCommand } = require('./server-support');
const { needs } = require('../support/needs');

const root = path.resolve(__dirname, '..', '..');
const deploy = path.join(root, 'deploy');
const UNIT = path.join(deploy, 'dfe-locate.service');
const RULES = path.join(deploy, 'prometheus', 'dfe-locate.rules.yml');
const DASHBOARD = path.join(deploy, 'grafana', 'dfe-locate.json');
const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'dfe-deploy-'));

// The metric families a running server's /metrics names (read with a token, as Prometheus
// scrapes it).
async function exposedFamilies() {
  const reader = tokenEntry('prometheus');
  const site = checkSite(standingSite({ server: { http: { loopbackWithoutToken: false, tokens: [reader.entry] }, udp: { address: '127.0.0.1', port: 0 }, mqtt: { url: 'mqtt://127.0.0.1:1' } } }));
  const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
  const { http } = await server.start();
  try {
    const res = await fetch(`http://127.0.0.1:${http.port}/metrics`, { headers: { authorization: `Bearer ${reader.token}` } });
    assert.equal(res.status, 200);
    const text = await res.text();
    return new Map([...text.matchAll(/^# TYPE (\S+) (\S+)$/gm)].map((m) => [m[1], m[2]]));
  } finally {
    await server.stop();
  }
}

// The metric names in a PromQL expression (label names, functions and keywords are not).
function metricNames(expr) {
  const bare = expr.replace(/\{[^}]*\}/g, '{}').replace(/"[^"]*"/g, '""').replace(/\bby \([^)]*\)/g, '');
  return [...bare.matchAll(/\b((?:dfe|process|nodejs)_[a-z0-9_]+)\b/g)].map((m) => m[1]);
}

// Whether `name` is a family of `families`, or a histogram's series.
function exposed(families, name) {
  if (families.has(name)) return true;
  const m = /^(.*)_(bucket|sum|count)$/.exec(name);
  return m !== null && families.get(m[1]) === 'histogram';
}

describe('deployment files', () => {
  const { test: systemdTest } = needs(needCommand('systemd-analyze', 'systemd'));
  const { test: promTest } = needs(needCommand('promtool', 'prometheus'));
  const { test: notifyTest } = needs(needCommand('systemd-notify', 'systemd') || needCommand('python3', 'python3'));

  systemdTest('the systemd unit passes systemd-analyze verify without a warning', () => {
    const text = fs.readFileSync(UNIT, 'utf8');
    const start = 'ExecStart=/usr/bin/dfe-locate serve';
    assert.ok(text.split('\n').some((l) => l.startsWith(`${start} `)), 'the unit starts the globally installed command');
    // The command where this checkout has it (verify checks that it exists), the rest as shipped.
    const dir = tmp();
    try {
      const unit = path.join(dir, 'dfe-locate.service');
      fs.writeFileSync(unit, text.replace(start, `ExecStart=${path.join(root, 'bin', 'dfe-locate.js')} serve`));
      const r = spawnSync('systemd-analyze', ['verify', '--man=no', unit], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr.trim(), '', 'systemd-analyze has something to say');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  promTest('the alert rules check with promtool, and fire on the series they are meant for', () => {
    const check = spawnSync('promtool', ['check', 'rules', RULES], { encoding: 'utf8' });
    assert.equal(check.status, 0, check.stdout + check.stderr);
    const unit = spawnSync('promtool', ['test', 'rules', path.join(root, 'tests', 'prometheus', 'dfe-locate.rules.test.yml')], { encoding: 'utf8' });
    assert.equal(unit.status, 0, unit.stdout + unit.stderr);
  });

  test('every metric the alert rules and the dashboard name is one the server exposes', async () => {
    const families = await exposedFamilies();
    const rules = fs.readFileSync(RULES, 'utf8');
    const exprs = [...rules.matchAll(/expr: (?:\|\n((?: {10}.*\n)+)|(.*))/g)].map((m) => m[1] || m[2]);
    assert.ok(exprs.length >= 7, 'the rules file has its expressions');
    const dashboard = JSON.parse(fs.readFileSync(DASHBOARD, 'utf8'));
    const targets = dashboard.panels.flatMap((p) => p.targets.map((t) => ({ panel: p.title, expr: t.expr })));
    const queries = dashboard.templating.list.filter((v) => v.type === 'query').map((v) => ({ panel: `variable ${v.name}`, expr: v.definition }));
    const named = [...exprs.map((expr) => ({ panel: 'rules', expr })), ...targets, ...queries];
    const unknown = named.flatMap(({ panel, expr }) => metricNames(expr).filter((n) => !exposed(families, n)).map((n) => `${panel}: ${n}`));
    assert.deepEqual(unknown, []);
    // Every panel reads the dashboard's data source and has an expression naming a metric.
    for (const p of dashboard.panels) {
      assert.equal(p.datasource.uid, '${datasource}', p.title);
      assert.ok(p.targets.length > 0 && p.targets.every((t) => metricNames(t.expr).length > 0), p.title);
    }
    assert.ok(new Set(dashboard.panels.map((p) => p.id)).size === dashboard.panels.length, 'panel ids are unique');
  });

  notifyTest('under Type=notify, the command says READY=1 once it serves and STOPPING=1 at SIGTERM', { timeout: 60000 }, async (t) => {
    const dir = tmp();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const socket = path.join(dir, 'notify');
    // A stand-in for systemd's notification socket: prints each message on a line, and closes
    // the descriptors systemd-notify passes to learn that its message was taken.
    const receiver = spawn('python3', ['-c', `
import array, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print('bound', flush=True)
while True:
    msg, anc, flags, addr = s.recvmsg(4096, socket.CMSG_SPACE(64))
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds = array.array('i')
            fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
            for fd in fds:
                os.close(fd)
    print(msg.decode().replace('\\n', ' '), flush=True)
`, socket], { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => receiver.kill('SIGKILL'));
    const messages = [];
    readline.createInterface({ input: receiver.stdout }).on('line', (l) => messages.push(l));
    await until(() => messages.includes('bound'), 10000, 'the notification socket');

    const site = path.join(dir, 'site.json');
    fs.writeFileSync(site, JSON.stringify(standingSite({ server: { http: { loopbackWithoutToken: false } } })));
    const proc = spawn(process.execPath, [path.join(root, 'bin', 'dfe-locate.js'), 'serve', '--site', site], {
      env: { ...process.env, NOTIFY_SOCKET: socket }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    t.after(() => proc.kill('SIGKILL'));
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    let port = null;
    readline.createInterface({ input: proc.stdout }).on('line', (l) => {
      const line = JSON.parse(l);
      if (line.msg === 'listening') port = line.http.port;
    });
    await until(() => messages.some((m) => m.includes('READY=1')), 20000, () => `READY=1: ${messages.join(' | ')}`);
    assert.ok(port !== null, 'ready only after the server listens');
    const ready = await fetch(`http://127.0.0.1:${port}/health/ready`);
    assert.equal(ready.status, 200);
    assert.ok(!messages.some((m) => m.includes('STOPPING=1')));
    proc.kill('SIGTERM');
    assert.equal(await exited, 0);
    await until(() => messages.some((m) => m.includes('STOPPING=1')), 10000, () => `STOPPING=1: ${messages.join(' | ')}`);
  });
});
