'use strict';
// Snapshots of the engine classes. takeSnapshot(object) returns a Buffer with the whole state of
// an Algorithm or an AoaRssiCombiner; `new Algorithm(gateways, beaconHeight, { snapshot })` (and
// the same for AoaRssiCombiner) builds an object that goes on from that state, in this process
// or another. The classes' own methods stay as they are: the snapshot method is keyed by
// Symbol.for('dfe-locate.snapshot').
const snapshotKey = Symbol.for('dfe-locate.snapshot');

// Any object of the two classes answers: those of this package and those of the simulator's
// add-on alike (the classes of two add-ons are not each other's instances).
function takeSnapshot(object) {
  if (object === null || typeof object !== 'object' || typeof object[snapshotKey] !== 'function') {
    throw new TypeError('takeSnapshot needs an Algorithm or an AoaRssiCombiner');
  }
  return object[snapshotKey]();
}

module.exports = { takeSnapshot };
