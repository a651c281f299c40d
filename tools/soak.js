#!/usr/bin/env node
'use strict';
// Soak run: shows that the add-on's resident memory stays bounded under long use.
//   node tools/soak.js [--engines N] [--estimations N] [--locates N] [--tags N] [--flood N]
//                      [--host-flood N]
// Defaults: 2000 engines created, used and garbage-collected; 1,000,000 angle estimations;
// 100,000 locate requests spread over 1000 tags; 200,000 locate requests each naming a new tag
// (an engine with maxTags 1000); 20,000 reports each naming a new tag fed to the location server
// (maxTags 1000), with HTTP request targets that are no URL among them.
// Prints the resident set size (RSS) along the
// way and, per phase, its growth over the phase's second half, which is what a leak shows up
// in (the first half includes warm-up: tables, allocator pools, tag tracks being created).
// Exits with status 1 when a second half grows by more than --limit MB (default 20). The
// engine's diagnostic lines on standard output are discarded; the figures go to standard error.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The run itself happens in a child with the collector exposed and its standard output (the
// engine's diagnostic lines) discarded; the figures go to standard error.
if (process.env.DFE_SOAK_CHILD !== '1') {
  const r = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)], {
    stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, DFE_SOAK_CHILD: '1' },
  });
  process.exit(r.status === null ? 1 : r.status);
}
const log = (line) => process.stderr.write(`${line}\n`);

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const nEngines = opt('engines', 2000);
const nEstimations = opt('estimations', 1000000);
const nLocates = opt('locates', 100000);
const nTags = opt('tags', 1000);
const limitMB = opt('limit', 20);
const nFlood = opt('flood', 200000);
const nHostFlood = opt('host-flood', 20000);

const addon = require(path.resolve(__dirname, '..'));

const mb = (bytes) => bytes / (1024 * 1024);
// Collects garbage and lets the event loop run the finalizers of collected wrappers (they run
// after the collection, not inside it), then reads the resident set size.
const settle = () => new Promise((resolve) => setImmediate(resolve));
async function rss() {
  for (let k = 0; k < 3; ++k) { global.gc(); await settle(); }
  return mb(process.memoryUsage().rss);
}

function toneReport(rand, stepDeg = 22.5) {
  // A tone with a small random phase pattern across the switching slots and a little noise.
  const bytes = new Uint8Array(1026);
  const view = new DataView(bytes.buffer);
  const slotPhase = Array.from({ length: 32 }, () => rand() * 0.6);
  for (let g = 0; g < 32; ++g) {
    for (let s = 0; s < 8; ++s) {
      const ph = ((g * 8 + s) * stepDeg * Math.PI) / 180 + slotPhase[g];
      view.setInt16(32 * g + 2 * s, Math.round(2000 * Math.cos(ph) + 20 * (rand() - 0.5)), true);
      view.setInt16(32 * g + 16 + 2 * s, Math.round(2000 * Math.sin(ph) + 20 * (rand() - 0.5)), true);
    }
  }
  bytes[1025] = 60;
  return bytes.buffer;
}

function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const gateways = [];
for (let i = 0; i < 12; ++i) {
  gateways.push({ mac: `gw${i}`, mapId: i < 8 ? 'map1' : 'map2', x: 6 * (i % 4), y: 6 * Math.floor((i % 8) / 4), z: 3, elevation: 0, azimuth: 0, rotation: 0, type: i % 5 === 4 ? 'rssi' : 'aoa', modelName: '' });
}
const zone = [[0, 0, 0], [20, 0, 0, true, 1, 1], [20, 8, 0, true], [0, 8, 0], [0, 0, 0]];

const phases = [];
async function phase(name, total, step, body) {
  const samples = [];
  const t0 = Date.now();
  samples.push([0, await rss()]);
  let errors = 0;
  for (let done = 0; done < total;) {
    const n = Math.min(step, total - done);
    errors += await body(done, n);
    done += n;
    samples.push([done, await rss()]);
  }
  const half = samples[Math.floor((samples.length - 1) / 2)][1];
  const last = samples[samples.length - 1][1];
  const p = { name, total, seconds: (Date.now() - t0) / 1000, errors, startMB: samples[0][1], peakMB: Math.max(...samples.map((s) => s[1])), endMB: last, secondHalfGrowthMB: last - half };
  phases.push(p);
  log(`${name}: ${total} in ${p.seconds.toFixed(1)} s, ${errors} refused; RSS ${p.startMB.toFixed(1)} -> peak ${p.peakMB.toFixed(1)} -> end ${p.endMB.toFixed(1)} MB; second half ${p.secondHalfGrowthMB >= 0 ? '+' : ''}${p.secondHalfGrowthMB.toFixed(1)} MB`);
  log(`  RSS (MB) by count: ${samples.map(([k, v]) => `${k}:${v.toFixed(0)}`).join(' ')}`);
}

const rand = prng(42);
const reports = Array.from({ length: 64 }, () => toneReport(rand));

async function main() {
log(`start: RSS ${(await rss()).toFixed(1)} MB`);

await phase('engines created, used and collected', nEngines, Math.max(1, Math.floor(nEngines / 10)), (from, n) => {
  let errors = 0;
  for (let k = 0; k < n; ++k) {
    const a = new addon.Algorithm(gateways, 1.2);
    a.setParams('4 0.2');
    if (a.addZone) a.addZone('z1', 'map1', zone);
    if (a.addStaticBeacon) a.addStaticBeacon({ static_beacon_mac: 'sb', map_id: 'map1', static_x: 2, static_y: 2, static_z: 0, tx_rssi: -59 });
    if (a.calcAoa) { try { a.calcAoa(reports[k % reports.length]); } catch (e) { errors += 1; } }
    if (a.locate) {
      for (let j = 0; j < 5; ++j) {
        try { a.locate({ sMac: `t${j}`, gMacs: ['gw1'], thetaPhiRssis: [{ theta: 40 * j, phi: 30, rssi: 900, weight: 3 }], m_Hz: 10 }); } catch (e) { errors += 1; }
      }
    }
    const c = new addon.AoaRssiCombiner(gateways, 1.2);
    if (c.locateCombiner) c.locateCombiner('t', { x: 1, y: 1, z: 1, rssi: -60, mapId: 'map1', zoneId: 'others', locate_type: 'AOA' });
  }
  return errors;
});

const engine = new addon.Algorithm(gateways, 1.2);
if (engine.addZone) engine.addZone('z1', 'map1', zone);
if (typeof engine.calcAoa === 'function') {
  await phase('angle estimations', nEstimations, Math.max(1, Math.floor(nEstimations / 10)), (from, n) => {
    let errors = 0;
    for (let k = 0; k < n; ++k) {
      try { engine.calcAoa(reports[(from + k) % reports.length]); } catch (e) { errors += 1; }
    }
    return errors;
  });
} else {
  log('angle estimations: calcAoa is not available in this build; skipped');
}

if (typeof engine.locate === 'function') {
  const aoaGateways = gateways.filter((g) => g.type === 'aoa');
  await phase(`locate requests over ${nTags} tags`, nLocates, Math.max(1, Math.floor(nLocates / 10)), (from, n) => {
    let errors = 0;
    for (let k = from; k < from + n; ++k) {
      const g = aoaGateways[k % aoaGateways.length];
      try {
        engine.locate({
          sMac: `tag${k % nTags}`, gMacs: [g.mac], m_Hz: 10, gSensors: [k % 7, 2, 1000],
          thetaPhiRssis: [{ theta: (k * 37) % 360, phi: 20 + (k % 40), rssi: 800 + (k % 200), weight: 3 }],
        });
      } catch (e) { errors += 1; }
    }
    return errors;
  });
} else {
  log('locate requests: locate is not available in this build; skipped');
}

if (typeof engine.locate === 'function' && typeof engine.tagStats === 'function') {
  // New identifiers without end, as a hostile network sends them: the cap holds the memory.
  const capped = new addon.Algorithm(gateways, 1.2, { maxTags: 1000 });
  const g = gateways[1];
  await phase(`locate requests each naming a new tag (maxTags 1000)`, nFlood, Math.max(1, Math.floor(nFlood / 10)), (from, n) => {
    let errors = 0;
    for (let k = from; k < from + n; ++k) {
      try {
        capped.locate({ sMac: `flood-${k}`, gMacs: [g.mac], m_Hz: 10, timestamp: 1.7e12 + k,
                        thetaPhiRssis: [{ theta: (k * 37) % 360, phi: 30, rssi: 900, weight: 3 }] });
      } catch (e) { errors += 1; }
    }
    return errors;
  });
  log(`  tags: ${JSON.stringify(capped.tagStats())}`);
}

if (nHostFlood > 0) await hostFlood();

const worst = phases.reduce((m, p) => Math.max(m, p.secondHalfGrowthMB), -Infinity);
log(JSON.stringify({ phases, limitMB, bounded: worst <= limitMB }));
process.exit(worst <= limitMB ? 0 : 1);
}

// The location server (the reference host) in this process: a valid report under a new tag
// identifier each time, and every so often HTTP requests whose target is no URL. Skipped when
// the server's packages are not installed.
async function hostFlood() {
  const net = require('node:net');
  let server;
  let frame;
  try {
    const { LocationServer, checkSite } = require(path.resolve(__dirname, '..', 'server'));
    frame = require(path.resolve(__dirname, '..', 'server', 'frame'));
    const pino = require('pino');
    const site = checkSite({
      name: 'soak', tagHeight: 1.2, engine: { maxTags: 1000 },
      maps: [{ id: 'f1', outline: [[0, 0], [20, 0], [20, 14], [0, 14]] }],
      gateways: [{ id: 'gw-1', map: 'f1', position: [4, 4, 3], type: 'aoa' }],
      server: { http: { address: '127.0.0.1', port: 0, loopbackWithoutToken: true } },
    });
    server = new LocationServer(site, { logger: pino({ level: 'silent' }) });
  } catch (e) {
    log(`host flood: skipped (${e.message})`);
    return;
  }
  const { http } = await server.start();
  const report = new Uint8Array(reports[0]);
  const targets = ['//', 'http://[::1', '//%', '//a b'];
  const status = (target) => new Promise((resolve) => {
    const socket = net.connect(http.port, '127.0.0.1');
    let reply = '';
    socket.setTimeout(5000, () => socket.destroy());
    socket.on('data', (b) => { reply += b; });
    socket.on('error', () => resolve(0));
    socket.on('close', () => resolve(Number((/^HTTP\/1\.1 (\d{3})/.exec(reply) || [0, 0])[1])));
    socket.end(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
  });
  let wrong = 0;
  await phase('server: reports each naming a new tag (maxTags 1000), hostile HTTP targets', nHostFlood, Math.max(1, Math.floor(nHostFlood / 10)), async (from, n) => {
    for (let k = from; k < from + n; ++k) {
      server.receive('gw-1', frame.encode({ tag: `flood-${k}`, report }), 'soak');
      if (k % 16 === 15) await new Promise((resolve) => setImmediate(resolve));
      if (k % 1000 === 0) for (const target of targets) if ((await status(target)) !== 400) wrong++;
    }
    for (let w = 0; w < 2000 && server.ingest.backlog > 0; w++) await new Promise((resolve) => setTimeout(resolve, 5));
    return 0;
  });
  const health = server.health();
  log(`  server: engine tags ${JSON.stringify(health.engineTags)}, positions ${server.positions.size}, wrong HTTP answers ${wrong}`);
  await server.stop();
  const over = Object.values(health.engineTags).some((t) => t.tags > 1000);
  if (wrong > 0 || over) {
    log('host flood: the server did not keep serving within its limits');
    process.exit(1);
  }
}

main();
