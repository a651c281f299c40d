'use strict';
// The location server under hostile HTTP clients with many tags: how long `/health/live`
// takes to answer and how much memory the server holds while each attack runs, and whether
// UDP ingest goes on meanwhile.
//
//   node bench/server-attacks.js [--tags 100000] [--seconds 8] [--rate 2000]
//
// The server runs in a process of its own with `--tags` latest positions (put in through its
// output step, as located positions arrive) and takes UDP reports from one known gateway at
// `--rate` a second throughout. Each attack runs for `--seconds` while a probe asks
// `/health/live` every 20 ms on a kept-alive connection:
//   events-abort      30 clients at a time open /events, read for 50 ms and go (curl -m 0.05)
//   positions         30 clients at a time read /api/positions whole
//   geojson           30 clients at a time read /api/geojson whole
//   not-reading       30 /api/positions and 30 /events clients that never read
//   connections       10,000 connection attempts, each asking for /events and never reading
//   slowloris         500 clients that send a request head one byte a second
// Printed per attack: probe latency (p50, p99, max, ms) and probes unanswered, the server's
// largest resident memory (MB), its open descriptors at the end, and the reports it received
// against those sent. Not a test: figures depend on the machine.

const { fork } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { parseArgs } = require('node:util');

if (process.argv[2] === '--server-child') serverChild();
else main().catch((e) => {
  console.error(e.stack || e);
  process.exitCode = 1;
});

// ---- the server process ---------------------------------------------------------------------

function serverChild() {
  const { LocationServer, checkSite } = require('../server');
  const pino = require('pino');
  let server = null;
  process.on('message', async (msg) => {
    if (msg.start) {
      server = new LocationServer(checkSite(msg.site), { logger: pino({ level: 'warn' }) });
      const bound = await server.start();
      // The latest positions of msg.tags tags, through the step located positions take.
      const t = Date.now();
      const primary = server.pipeline.primary;
      for (let i = 0; i < msg.tags; i++) {
        const rec = { t, gateway: 'gw-0', tag: `tag-${i}` };
        server.onOutput({ t, source: primary, tag: rec.tag, x: (i % 300) / 10, y: Math.floor(i / 300) / 10, map: 'hall', zone: 'others', z: 1.2, timestamp: t }, rec);
      }
      process.send({ started: bound, tags: server.positions.size });
    } else if (msg.sample) {
      const text = await server.metrics.registry.metrics();
      const sum = (name) => text.split('\n').filter((l) => l.startsWith(name)).reduce((a, l) => a + Number(l.slice(l.lastIndexOf(' ') + 1)), 0);
      process.send({ sample: { received: sum('dfe_reports_received_total'), refused: sum('dfe_http_connections_refused_total') } });
    } else if (msg.stop) {
      await server.stop();
      process.exit(0);
    }
  });
}

// ---- the driver -------------------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(sorted, p) {
  return sorted.length === 0 ? null : sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// Resident memory (MB) and open descriptors of process `pid` (Linux).
function processFigures(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
    return { rssMb: rss, fds: fs.readdirSync(`/proc/${pid}/fd`).length };
  } catch {
    return { rssMb: null, fds: null };
  }
}

// Asks /health/live every 20 ms on one kept-alive connection; stop() gives the latencies (ms)
// and the probes that got no answer within 1 s.
function probe(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const latencies = [];
  let missed = 0;
  let running = true;
  const loop = (async () => {
    while (running) {
      const start = process.hrtime.bigint();
      const ok = await new Promise((resolve) => {
        const req = http.get({ host: '127.0.0.1', port, path: '/health/live', agent, timeout: 1000 }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode === 200));
        });
        req.on('timeout', () => req.destroy());
        req.on('error', () => resolve(false));
      });
      if (ok) latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
      else missed++;
      await sleep(20);
    }
  })();
  return {
    async stop() {
      running = false;
      await loop;
      agent.destroy();
      return { latencies: latencies.sort((a, b) => a - b), missed };
    },
  };
}

function rawClient(port, text, { readMs = null } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(text));
    if (readMs === null) s.pause();
    else setTimeout(() => s.destroy(), readMs);
    s.on('error', () => {});
    s.on('close', () => resolve());
    if (readMs === null) resolve(s);
  });
}

// Runs `attack` (given the deadline) for `seconds`, sampling the server all the while.
async function phase(name, { port, pid, seconds, child, sender }, attack) {
  const before = await sample(child);
  const sentBefore = sender.sent;
  const p = probe(port);
  let maxRss = 0;
  const rssTimer = setInterval(() => { maxRss = Math.max(maxRss, processFigures(pid).rssMb || 0); }, 100);
  const deadline = Date.now() + seconds * 1000;
  const cleanup = await attack(deadline);
  while (Date.now() < deadline) await sleep(50);
  const { latencies, missed } = await p.stop();
  clearInterval(rssTimer);
  const fds = processFigures(pid).fds;
  if (cleanup) await cleanup();
  await sleep(300);
  const after = await sample(child);
  const row = {
    attack: name,
    p50Ms: percentile(latencies, 0.5), p99Ms: percentile(latencies, 0.99), maxMs: latencies[latencies.length - 1] ?? null, missed,
    maxRssMb: Math.round(maxRss), fdsAtEnd: fds,
    received: after.received - before.received, sent: sender.sent - sentBefore, refusedConnections: after.refused - before.refused,
  };
  console.log(`${name.padEnd(14)} live p50 ${row.p50Ms?.toFixed(2)} ms, p99 ${row.p99Ms?.toFixed(2)} ms, max ${row.maxMs?.toFixed(1)} ms, ` +
              `${missed} unanswered; RSS max ${row.maxRssMb} MB; ${fds} descriptors; ` +
              `reports ${row.received} of ${row.sent}; ${row.refusedConnections} connections refused`);
  return row;
}

function sample(child) {
  return new Promise((resolve) => {
    child.once('message', (m) => resolve(m.sample));
    child.send({ sample: true });
  });
}

// Repeats `once()` with `parallel` at a time until the deadline.
async function repeat(deadline, parallel, once) {
  await Promise.all(Array.from({ length: parallel }, async () => {
    while (Date.now() < deadline) await once();
  }));
}

function readWhole(port, path) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path }, (res) => {
      res.resume();
      res.on('end', resolve);
      res.on('error', resolve);
    }).on('error', resolve);
  });
}

async function main() {
  const { values } = parseArgs({
    options: {
      tags: { type: 'string', default: '100000' },
      seconds: { type: 'string', default: '8' },
      rate: { type: 'string', default: '2000' },
    },
  });
  const tags = Number(values.tags);
  const seconds = Number(values.seconds);
  const rate = Number(values.rate);
  const frame = require('../server/frame');

  const udpSender = dgram.createSocket('udp4');
  await new Promise((resolve) => udpSender.bind(0, '127.0.0.1', resolve));
  const site = {
    name: 'attacked hall',
    maps: [{ id: 'hall', outline: [[0, 0], [40, 0], [40, 40], [0, 40]] }],
    gateways: [{ id: 'gw-0', map: 'hall', position: [20, 20, 3], type: 'AOA', modelName: 'AOA-C8', address: '127.0.0.1', port: udpSender.address().port }],
    engine: { maxTags: Math.max(tags, 1) },
    server: { http: { port: 0, loopbackWithoutToken: true }, udp: { address: '127.0.0.1', port: 0 }, workers: 2, positionIntervalMs: 0 },
  };
  const child = fork(__filename, ['--server-child'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const started = await new Promise((resolve) => {
    child.once('message', resolve);
    child.send({ start: true, site, tags });
  });
  const { port } = started.started.http;
  const udpPort = started.started.udp.port;
  console.log(`server with ${started.tags} tags; UDP reports at ${rate} a second throughout; ${seconds} s an attack`);

  // UDP reports from the known gateway, new tags among the stored ones.
  const report = new Uint8Array(1026);
  const sender = { sent: 0 };
  const udpTimer = setInterval(() => {
    for (let i = 0; i < rate / 100; i++) {
      udpSender.send(frame.encode({ tag: `tag-${sender.sent % Math.max(tags, 1)}`, report }), udpPort, '127.0.0.1');
      sender.sent++;
    }
  }, 10);

  const ctx = { port, pid: child.pid, seconds, child, sender };
  const rows = [];
  rows.push(await phase('idle', ctx, async () => null));
  rows.push(await phase('events-abort', ctx, (deadline) => repeat(deadline, 30, () => rawClient(port, 'GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', { readMs: 50 })).then(() => null)));
  rows.push(await phase('positions', ctx, (deadline) => repeat(deadline, 30, () => readWhole(port, '/api/positions')).then(() => null)));
  rows.push(await phase('geojson', ctx, (deadline) => repeat(deadline, 30, () => readWhole(port, '/api/geojson')).then(() => null)));
  rows.push(await phase('not-reading', ctx, async () => {
    const sockets = [];
    for (let i = 0; i < 30; i++) {
      sockets.push(await rawClient(port, 'GET /api/positions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
      sockets.push(await rawClient(port, 'GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
    }
    return async () => { for (const s of sockets) s.destroy(); };
  }));
  rows.push(await phase('connections', ctx, async () => {
    const sockets = [];
    for (let i = 0; i < 10000; i++) {
      const s = net.connect(port, '127.0.0.1', () => s.write('GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
      s.pause();
      s.on('error', () => {});
      sockets.push(s);
      if (i % 200 === 199) await sleep(1);
    }
    return async () => { for (const s of sockets) s.destroy(); };
  }));
  rows.push(await phase('slowloris', { ...ctx, seconds: Math.max(seconds, 15) }, async () => {
    const sockets = [];
    const head = 'GET /api/positions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ';
    for (let i = 0; i < 500; i++) {
      const s = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true }, () => s.write(head));
      s.on('error', () => {});
      sockets.push(s);
    }
    const drip = setInterval(() => { for (const s of sockets) if (s.writable) s.write('a'); }, 1000);
    return async () => {
      clearInterval(drip);
      for (const s of sockets) s.destroy();
    };
  }));
  clearInterval(udpTimer);
  child.send({ stop: true });
  await new Promise((resolve) => child.once('exit', resolve));
  udpSender.close();
  console.log(JSON.stringify({ tags: started.tags, rate, seconds, rows }));
}
