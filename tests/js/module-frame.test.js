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
    'setSmoothParams', 'setSignalFilterParams', 'setMapSwitchParams', 'tagStats',
  ],
  AoaRssiCombiner: ['locateCombiner', 'addZone', 'tagStats'],
  CalcFuncs: ['calcRssiFromAoa', 'calcRssiFromAoaKite', 'calcRssiFromAoaPlane', 'calcRssiFromRssi'],
};

function ownMethods(cls) {
  return Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');
}

for (const [cls, names] of Object.entries(methods)) {
  test(`${cls} has exactly its ${names.length} methods in order`, () => {
    assert.deepEqual(ownMethods(addon[cls]), names);
    for (const n of names) {
      const d = Object.getOwnPropertyDescriptor(addon[cls].prototype, n);
      assert.equal(typeof d.value, 'function', n);
    }
  });
}
