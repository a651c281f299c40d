'use strict';
// The exported classes carry exactly their methods, in definition order.
const test = require('node:test');
const assert = require('node:assert/strict');
const addon = require('../..');

const methods = {
  Algorithm: [
    'locate', 'calcAoa', 'calcAoaCircle', 'calcAoaPlane', 'calcAoaKite', 'calcAoaWithLog',
    'calcAoaAsync', 'setParams', 'addZone', 'initCalibrator', 'c_addSample', 'c_clearSamples',
    'c_compute', 'setBeaconParams', 'setSmoothLevel', 'calcRssi', 'setAntennaPos',
    'addBeaconsGroup', 'locate_beacons_group', 'addStaticBeacon', 'updateStaticBeaconScanRes',
    'setBeaconHeight', 'getNearestGateway', 'setGsensorParams', 'setJumpParams',
    'setSmoothParams', 'setSignalFilterParams', 'setMapSwitchParams',
  ],
  AoaRssiCombiner: ['locateCombiner', 'addZone'],
  CalcFuncs: ['calcRssiFromAoa', 'calcRssiFromAoaKite', 'calcRssiFromAoaPlane', 'calcRssiFromRssi'],
};

function ownMethods(cls) {
  return Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
}

// Methods still to come from work not merged into this branch; remove an entry once they are.
const pending = {
  Algorithm: 'calcAoa, calcAoaCircle, calcAoaPlane, calcAoaKite, calcAoaWithLog, ' +
    'calcAoaAsync, calcRssi, setAntennaPos',
  CalcFuncs: 'calcRssiFromAoa, calcRssiFromAoaKite, calcRssiFromAoaPlane, calcRssiFromRssi',
};

for (const [cls, names] of Object.entries(methods)) {
  const todo = pending[cls] ? `not merged yet: ${pending[cls]}` : false;
  test(`${cls} has exactly its ${names.length} methods in order`, { todo }, () => {
    assert.deepEqual(ownMethods(addon[cls]), names);
    for (const n of names) {
      const d = Object.getOwnPropertyDescriptor(addon[cls].prototype, n);
      assert.equal(typeof d.value, 'function', n);
    }
  });

  // Holds at every stage of merging: what is defined is in the table, in the table's order.
  test(`${cls} defines only methods of its table, in the table's order`, () => {
    const have = ownMethods(addon[cls]);
    const positions = have.map((n) => names.indexOf(n));
    assert.ok(!positions.includes(-1), `not in the table: ${have.filter((n) => !names.includes(n))}`);
    assert.deepEqual(positions, [...positions].sort((x, y) => x - y));
  });
}
