'use strict';
// A recorded request stream and the runs the event-time tests compare: one tag walking through
// two rooms, heard by four angle gateways, pausing half way with its motion sensor still. Each
// request carries the time its gateway received the report. Run as a worker thread or as a
// child process, it replays the stream and hands back what every request gave.
const { Algorithm, AoaRssiCombiner } = require('../../..');
const { measurement } = require('../located');

const tagHeight = 1;
const gateways = [[0, 0], [10, 0], [0, 10], [10, 10]].map(([x, y], i) => ({
  mac: `g${i + 1}`, mapId: 'm1', x, y, z: 3.5, elevation: 0, azimuth: 0, rotation: 0, type: 'aoa',
  modelName: '',
}));
// Two rooms side by side; the passage in their shared wall x = 5 runs from y = 3 to y = 7.
const west = [[0, 0, 0], [5, 0, 0], [5, 3, 0, true, 0.5, 0.5], [5, 7, 0, true, 0.5, 0.5], [5, 10, 0],
  [0, 10, 0], [0, 0, 0]];
const east = [[5, 0, 0], [10, 0, 0], [10, 10, 0], [5, 10, 0], [5, 7, 0, true, 0.5, 0.5],
  [5, 3, 0, true, 0.5, 0.5], [5, 0, 0]];

// A small fixed generator, so that every run makes the same stream.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return (s >>> 8) / 16777216;
  };
}

// `seconds` of advertisements at about 10 Hz from `start` (milliseconds since the epoch, with
// fractions as performance.timeOrigin + performance.now() gives them).
function recordedStream(seconds = 24, start = 1766664000123.4568, seed = 7) {
  const random = generator(seed);
  const out = [];
  let t = start;
  const n = Math.round(seconds * 10);
  for (let k = 0; k < n; k++) {
    // West to east in the first 35 %, still there until 60 %, then back west.
    const paused = k > n * 0.35 && k < n * 0.6;
    const s = k / n;
    const x = s <= 0.35 ? 2 + 6 * s / 0.35 : paused ? 8 : 8 - 6 * (s - 0.6) / 0.4;
    const y = 5 + 1.5 * Math.sin(10 * (paused ? 0.35 : s));
    const gSensors = paused ? [0, 0, 64] : [Math.floor(random() * 40), Math.floor(random() * 40), 50];
    for (const g of gateways) {
      // Gateways receive within a few milliseconds of each other, now and then at once.
      const at = Math.max(t + Math.floor(random() * 4) * 1.25, out.length ? out.at(-1).timestamp : t);
      out.push({ sMac: 'walker', gMacs: [g.mac], thetaPhiRssis: [measurement(g, x, y)], m_Hz: 10,
        gSensors, timestamp: at });
    }
    t += 90 + random() * 20;
  }
  return out;
}

function engines() {
  const engine = new Algorithm(gateways, tagHeight);
  engine.setSmoothLevel(1);
  engine.addZone('west', 'm1', west);
  engine.addZone('east', 'm1', east);
  const combiner = new AoaRssiCombiner(gateways, tagHeight);
  combiner.addZone('west', 'm1', west);
  combiner.addZone('east', 'm1', east);
  return { engine, combiner };
}

// What one request gives: its position and the combiner's answer for it, or the refusal.
function step(e, request) {
  try {
    const [position] = e.engine.locate(request);
    return { position, combined: e.combiner.locateCombiner(position.mac, position) };
  } catch (error) {
    return { error: `${error.name}: ${error.message}` };
  }
}

// The stream fed back to back, with every timestamp shifted by `shiftMs`.
function replay(stream, shiftMs = 0) {
  const e = engines();
  return stream.map((r) => step(e, { ...r, timestamp: r.timestamp + shiftMs }));
}

// The same with `pause(i)` awaited before request i.
async function replayPaced(stream, pause) {
  const e = engines();
  const out = [];
  for (let i = 0; i < stream.length; i++) {
    await pause(i);
    out.push(step(e, stream[i]));
  }
  return out;
}

module.exports = { gateways, measurement, recordedStream, engines, step, replay, replayPaced };

const { isMainThread, parentPort, workerData } = require('node:worker_threads');
if (!isMainThread && workerData && workerData.eventTimeShift !== undefined) {
  parentPort.postMessage(replay(recordedStream(), workerData.eventTimeShift));
} else if (isMainThread && require.main === module) {
  process.stdout.write(JSON.stringify(replay(recordedStream(), Number(process.argv[2] || 0))));
}
