'use strict';
// The opt-in tracking options of the Algorithm constructor: the motion filter follows a moving
// tag on event time, and settings out of range are refused by name.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm } = require('../..');
const { measurement, site, tagHeight } = require('./located');

// A tag driven along y = 4 at `speed` m/s from x = 1 for 3 s, ten transmissions a second, each heard
// by the four gateways 2 ms apart (event time); returns the last position and the true x then.
function drive(options, speed) {
  const engine = new Algorithm(site, tagHeight, options);
  engine.setParams('1 0.2');
  const start = Date.UTC(2025, 0, 1);
  let last = null, truth = 0;
  for (let k = 0; k < 30; k++) {
    for (const [i, g] of site.entries()) {
      const t = k * 100 + i * 2;
      truth = 1 + (speed * t) / 1000;
      try {
        [last] = engine.locate({ sMac: 't', gMacs: [g.mac], thetaPhiRssis: [measurement(g, truth, 4)], m_Hz: 10, timestamp: start + t });
      } catch (e) {
        if (e.message !== 'dst floor rssi too low') throw e;
      }
    }
  }
  return { x: last.x, y: last.y, truth };
}

test('the motion filter follows a tag at constant speed without the smoothing lag', () => {
  for (const speed of [0.5, 3]) {
    const smoothed = drive(undefined, speed);
    const filtered = drive({ motionFilter: true }, speed);
    assert.ok(Math.abs(filtered.x - filtered.truth) < 0.05, `${speed}: ${filtered.x} vs ${filtered.truth}`);
    // Across the path the crossings of bearings heard at different moments leave a few centimetres.
    assert.ok(Math.abs(filtered.y - 4) < 0.1, `${speed}: y ${filtered.y}`);
    // Exponential smoothing (alpha 0.2 per request, 40 requests a second) trails by about 0.1 s.
    assert.ok(smoothed.truth - smoothed.x > 0.05 * speed, `${speed}: ${smoothed.x} vs ${smoothed.truth}`);
  }
});

test('tracking settings out of range or of another type are refused by name', () => {
  const cases = [
    [{ motionFilter: { gate: 0.5 } }, 'motionFilter.gate must be a number from 1 to 100'],
    [{ motionFilter: { gate: '4' } }, 'motionFilter.gate must be a number from 1 to 100'],
    [{ motionFilter: { gateSeconds: Infinity } }, 'motionFilter.gateSeconds must be a number from 0 to 3600'],
    [{ motionFilter: { angleError: NaN } }, 'motionFilter.angleError must be a number from 0.01 to 90'],
    [{ motionFilter: { window: 1.5 } }, 'motionFilter.window must be a whole number from 1 to 15'],
    [{ motionFilter: { gat: 4 } }, 'motionFilter has no setting "gat"'],
    [{ motionFilter: 'on' }, 'motionFilter must be true, false or an object'],
    [{ bearingCheck: [] }, 'bearingCheck must be true, false or an object'],
    [{ bearingCheck: { maxAngle: 200 } }, 'bearingCheck.maxAngle must be a number from 1 to 180'],
    [{ bearingCheck: { minBearings: 3.5 } }, 'bearingCheck.minBearings must be a whole number from 3 to 64'],
    [{ motionPerTransmission: 1 }, 'motionPerTransmission must be true or false'],
    [{ freshnessPeriods: -1 }, 'freshnessPeriods must be a number from 0 to 1000'],
    [{ floorVote: 3 }, 'floorVote must be true, false or an object'],
    [{ floorVote: { margin: 41 } }, 'floorVote.margin must be a number from 0 to 40'],
    [{ floorVote: { silentPeriods: 0 } }, 'floorVote.silentPeriods must be a number from 1 to 1000'],
    [{ floorVote: { hysteresis: 3 } }, 'floorVote has no setting "hysteresis"'],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => new Algorithm(site, tagHeight, options), { name: 'TypeError', message }, JSON.stringify(options));
  }
  // Switched on with the engine's values, off, or with settings of their own.
  for (const options of [{ motionFilter: true, bearingCheck: true }, { motionFilter: false, bearingCheck: false },
    { motionFilter: { gate: 6 }, bearingCheck: { maxAngle: 30, minBearings: 4 }, motionPerTransmission: true, freshnessPeriods: 2.5 },
    { floorVote: true }, { floorVote: { margin: 0, silentPeriods: 5 } }]) {
    assert.doesNotThrow(() => new Algorithm(site, tagHeight, options), JSON.stringify(options));
  }
});
