'use strict';
// A clean IQ report of the circular array for boundary tests: one tone from a chosen
// direction, phase advancing by `step` degrees per sample, sample s of slot g at time 8g + s,
// slot 16r + 2k on circle element k, slot 16r + 2k + 1 on the reference. No noise: the
// numerical behaviour is tested in C++; here a report only has to be accepted.
const PI = 3.1415926;

function circularReport({ azimuth = 100, elevation = 30, amplitude = 1000, step = 22.5,
                          strength = 120 } = {}) {
  const buf = new ArrayBuffer(1026);
  const view = new DataView(buf);
  const rad = (d) => (d / 180) * PI;
  for (let g = 0; g < 32; ++g) {
    const reference = g % 2 === 1;
    const k = ((g % 16) - (g % 2)) / 2;
    const x = 0.065 * Math.cos(2 * PI * k * 0.125);
    const y = 0.065 * Math.sin(2 * PI * k * 0.125);
    const psi = reference ? 0 : (2 * PI / 0.125) * Math.sin(rad(elevation)) *
      (x * Math.cos(rad(azimuth)) + y * Math.sin(rad(azimuth)));
    for (let s = 0; s < 8; ++s) {
      const phase = psi + rad(step) * (8 * g + s);
      view.setInt16(32 * g + 2 * s, Math.round(amplitude * Math.cos(phase)), true);
      view.setInt16(32 * g + 16 + 2 * s, Math.round(amplitude * Math.sin(phase)), true);
    }
  }
  view.setUint8(1025, strength);
  return buf;
}

function gateway(modelName = '', mac = 'gw-1') {
  return { mac, mapId: 'map', x: 0, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0,
           type: 'aoa', modelName };
}

// The refusal of a report argument that is neither an ArrayBuffer nor a view of one.
const bufferRefusal = 'You need to pass a buffer';

module.exports = { bufferRefusal, circularReport, gateway };
