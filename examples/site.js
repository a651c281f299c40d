'use strict';
// A small example host: builds an engine from a gateway list and prints what it was given.
// (The full main job, a site simulator, replaces this as the `npm start` command.)
const addon = require('..');

const gateways = [
  { mac: 'ac233fc00001', mapId: 'floor1', x: 2, y: 2, z: 3, elevation: 0, azimuth: 0, rotation: 0,
    type: 'aoa', modelName: '' },
  { mac: 'ac233fc00002', mapId: 'floor1', x: 18, y: 2, z: 3, elevation: 0, azimuth: 90, rotation: 0,
    type: 'aoa', modelName: 'RV-WREN-X' },
  { mac: 'ac233fc00003', mapId: 'floor1', x: 10, y: 12, z: 2.5, elevation: 0, azimuth: 0,
    rotation: 0, type: 'rssi', modelName: 'strength-only' },
];

const engine = new addon.Algorithm(gateways, 1.2);
engine.setParams('--window 5 --alpha 0.1');
engine.setSmoothLevel(5);

console.log('Engine built with %d gateways (tag height 1.2 m):', gateways.length);
for (const g of gateways) {
  console.log('  %s  map %s  at (%d, %d, %d)  %s  %s', g.mac, g.mapId, g.x, g.y, g.z, g.type,
              g.modelName || '(default circular array)');
}
console.log('Methods:', Object.getOwnPropertyNames(addon.Algorithm.prototype)
  .filter((n) => n !== 'constructor').join(', '));
