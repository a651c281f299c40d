'use strict';
// Snapshots of the engine classes. takeSnapshot(object) returns a Buffer with the whole state of
// an Algorithm or an AoaRssiCombiner; `new Algorithm(gateways, beaconHeight, { snapshot })` (and
// the same for AoaRssiCombiner) builds an object that goes on from that state, in this process
// or another. The classes' own methods stay as they are: the snapshot method is keyed by
// Symbol.for('dfe-locate.snapshot').
const { Algorithm, AoaRssiCombiner } = require('./index.js');

const snapshotKey = Symbol.for('dfe-locate.snapshot');

function takeSnapshot(object) {
  if (!(object instanceof Algorithm) && !(object instanceof AoaRssiCombiner)) {
    throw new TypeError('takeSnapshot needs an Algorithm or an AoaRssiCombiner');
  }
  return object[snapshotKey]();
}

module.exports = { takeSnapshot };
