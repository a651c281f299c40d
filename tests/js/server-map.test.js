'use strict';
// The live map page in a real browser: headless Chromium loads it from a server fed with
// simulated gateway frames on two floors; the tags must appear, live over the event stream,
// near their true positions, on the floor chosen. Screenshots go to out/ in the repository.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { LocationServer, tokenEntry } = require('../../server');
const { sim, simulatedFrames, capturingLogger, until, needCommand, sleep } = require('./server-support');
const { needs } = require('../support/needs');

const missing = needCommand('chromium', 'chromium') || (sim ? null : 'needs the tools variant of the add-on (build/addon_sim.node)');
const { test } = needs(missing);

const root = path.resolve(__dirname, '..', '..');

// Two floors of four circular-array gateways each; a tag standing and one walking downstairs,
// one standing upstairs.
function twoFloors() {
  const outline = [[0, 0], [12, 0], [12, 10], [0, 10]];
  const corners = [[3, 3], [9, 3], [9, 7], [3, 7]];
  const gateways = [];
  for (const [map, prefix] of [['f1', 'g'], ['f2', 'h']]) {
    corners.forEach(([x, y], i) => gateways.push({ id: `${prefix}${i + 1}`, map, position: [x, y, 3], azimuth: 30 * i, type: 'AOA', modelName: 'AOA-C8' }));
  }
  return {
    name: 'Map test site',
    seed: 5,
    duration: 5,
    engine: { smoothLevel: 1 },
    radio: { shadowingDb: 0, fadingDb: 0, noiseFloorDbm: -200, floorLossDb: 30, carrier: { offsetKHz: 0, spreadKHz: 0, driftKHzPerS: 0 } },
    maps: [{ id: 'f1', name: 'Ground', level: 0, outline }, { id: 'f2', name: 'Upper', level: 4, outline }],
    gateways,
    zones: [
      { id: 'west', map: 'f1', points: [[0, 0], [6, 0], [6, 4], [6, 6], [6, 10], [0, 10]], passages: [{ edge: 2 }] },
      { id: 'store', map: 'f2', points: [[6, 0], [12, 0], [12, 10], [6, 10]] },
    ],
    tags: [
      { id: 'still', motionSensor: false, trajectory: { map: 'f1', at: [4.5, 4.2] } },
      { id: 'walker', trajectory: { map: 'f1', speed: 1, waypoints: [[5, 5.5], [7.5, 5.5]] } },
      { id: 'upstairs', motionSensor: false, trajectory: { map: 'f2', at: [8, 5] } },
    ],
    server: { http: { port: 0, tokens: [reader.entry] }, workers: 2 },
  };
}

// The page asks for a token and keeps it.
const reader = tokenEntry('map-test');

function drive(steps, url) {
  const args = typeof WebSocket === 'undefined' ? ['--experimental-websocket'] : [];
  const child = spawn(process.execPath, [...args, path.join(__dirname, 'cdp-driver.js')], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.end(JSON.stringify({ chromium: 'chromium', url, steps, timeoutMs: 45000 }));
  let out = '';
  let err = '';
  child.stdout.on('data', (b) => { out += b; });
  child.stderr.on('data', (b) => { err += b; });
  return new Promise((resolve, reject) => child.once('exit', (code) => {
    if (code === 0) resolve(JSON.parse(out));
    else reject(new Error(`browser driver failed (${code}): ${err}`));
  }));
}

const markers = `JSON.stringify([...document.querySelectorAll('#tag-layer .tag')].map((g) => ({
  tag: g.dataset.tag, x: Number(g.dataset.x), y: Number(g.dataset.y), map: g.dataset.map })))`;

test('the live map shows the tags near their true positions, floor by floor', { timeout: 60000 }, async (t) => {
  const { site, frames, truth } = simulatedFrames(twoFloors());
  const server = new LocationServer(site, { logger: capturingLogger('silent').logger });
  t.after(() => server.stop());
  const { http } = await server.start();
  const out = path.join(root, 'out');
  fs.mkdirSync(out, { recursive: true });
  const shots = [path.join(out, 'server-map-f1.png'), path.join(out, 'server-map-f2.png')];

  const browsing = drive([
    { wait: "!document.getElementById('login').hidden && document.getElementById('status').textContent === 'token needed'", ms: 15000 },
    { eval: `(() => { document.getElementById('token').value = ${JSON.stringify(reader.token)}; document.getElementById('login').requestSubmit(); return true; })()` },
    { wait: "document.querySelectorAll('#floor option').length === 2 && document.querySelectorAll('.gateway-group').length === 4", ms: 15000 },
    { eval: "[...document.querySelectorAll('.zone-group')].map((z) => z.dataset.zone).join(',') + '|' + document.querySelectorAll('.passage').length" },
    { wait: "document.getElementById('status').textContent === 'live'", ms: 10000 },
    { wait: "document.querySelectorAll('#tag-layer .tag').length === 2", ms: 20000 },
    // The walker ends its walk standing at its last waypoint; the map follows it there.
    { wait: `(() => { const w = document.querySelector('.tag[data-tag=walker]'); return w && Math.hypot(w.dataset.x - ${truth.get('walker').x}, w.dataset.y - ${truth.get('walker').y}) < 0.5; })()`, ms: 15000 },
    { eval: markers },
    { wait: 'new Promise((resolve) => setTimeout(() => resolve(true), 400))' },
    { screenshot: shots[0] },
    { eval: "(() => { const s = document.getElementById('floor'); s.value = 'f2'; s.dispatchEvent(new Event('change')); return s.value; })()" },
    { wait: "document.querySelector('.tag[data-tag=upstairs]') !== null", ms: 10000 },
    { eval: markers },
    { wait: 'new Promise((resolve) => setTimeout(() => resolve(true), 400))' },
    { screenshot: shots[1] },
  ], `http://127.0.0.1:${http.port}/`);

  // The frames start once the page listens to the event stream, so that every tag it shows
  // came over the stream; they arrive at twice the simulated pace.
  await until(() => server.eventClients.size === 1, 20000, 'the page to open the event stream');
  const t0 = frames[0].t;
  const start = Date.now();
  for (const f of frames) {
    const due = (f.t - t0) / 2 - (Date.now() - start);
    if (due > 2) await sleep(due);
    server.receive(f.gateway, f.frame, 'test');
  }

  const [asked, , drawn, zones, live, appeared, walked, ground, , shot1, floor, up, upper] = await browsing;
  assert.equal(asked, true, 'the page did not ask for a token');
  assert.equal(drawn, true, 'the site was not drawn');
  assert.equal(zones, 'west|1');
  assert.equal(live, true);
  assert.equal(appeared, true, 'no tags appeared');
  assert.equal(walked, true, 'the walker did not reach its last waypoint on the map');
  const near = (list, id) => {
    const m = list.find((x) => x.tag === id);
    assert.ok(m, `${id} is not on the map: ${JSON.stringify(list)}`);
    const miss = Math.hypot(m.x - truth.get(id).x, m.y - truth.get(id).y);
    assert.ok(miss < 0.6, `${id} drawn at (${m.x}, ${m.y}), ${miss.toFixed(2)} m from its true place`);
  };
  const f1 = JSON.parse(ground);
  assert.deepEqual(f1.map((m) => m.tag).sort(), ['still', 'walker']);
  near(f1, 'still');
  near(f1, 'walker');
  assert.equal(floor, 'f2');
  assert.equal(up, true);
  const f2 = JSON.parse(upper);
  assert.deepEqual(f2.map((m) => m.tag), ['upstairs']);
  near(f2, 'upstairs');
  assert.ok(fs.statSync(shot1).size > 5000);
  t.diagnostic(`screenshots: ${shots.join(', ')}`);
});
