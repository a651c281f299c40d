'use strict';
// Every error the add-on raises carries a stable `code` beside its unchanged message, for the
// refusals of each kind of call: arguments, reports, estimators, positioning, parameter strings,
// constructors, and the promise of the asynchronous estimator.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Algorithm, AoaRssiCombiner, CalcFuncs } = require('../..');

const gateways = [{ mac: 'gw', mapId: 'm', x: 0, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0, type: 'aoa', modelName: '' }];
const engine = () => new Algorithm(gateways, 1.2, { log: () => {} });
const request = { sMac: 't1', gMacs: ['gw'], thetaPhiRssis: [{ theta: 10, phi: 20, rssi: 100, weight: 1 }], m_Hz: 10 };

const cases = [
  ['not a buffer', () => engine().calcAoaCircle(42), 'You need to pass a buffer', 'DFE_NOT_A_BUFFER'],
  ['short report', () => engine().calcAoaCircle(Buffer.alloc(10)), 'The report is too short: 10 bytes, at least 1024 needed', 'DFE_REPORT_TOO_SHORT'],
  ['silent report', () => engine().calcAoaCircle(Buffer.alloc(1024)), 'zero rssi!', 'DFE_ZERO_RSSI'],
  ['no argument', () => engine().calcAoaCircle(), 'Wrong number of arguments', 'DFE_ARGUMENT_COUNT'],
  ['malformed parameter string', () => engine().setParams('x y'), 'stoi', 'DFE_PARAM_STRING'],
  ['parameter out of range', () => engine().setBeaconParams('t', 1, '0'),
    'filterWindow (value 1 of the parameter string) must be a whole number of at least 1, got "0"', 'DFE_PARAM_OUT_OF_RANGE'],
  ['no floor yet', () => engine().locate(request), 'dst floor rssi too low', 'DFE_NO_FLOOR_YET'],
  ['constructor arguments', () => new Algorithm('x', 1), 'You need pass gateways', 'DFE_INVALID_ARGUMENT'],
  ['combiner arguments', () => new AoaRssiCombiner().locateCombiner('t'), 'Wrong number of arguments', 'DFE_ARGUMENT_COUNT'],
  ['strength of a silent report', () => new CalcFuncs().calcRssiFromAoa(Buffer.alloc(1024)), 'zero rssi!', 'DFE_ZERO_RSSI'],
];

test('synchronous refusals carry their code and keep their message', () => {
  for (const [name, call, message, code] of cases) {
    assert.throws(call, (e) => {
      assert.equal(e.message, message, name);
      assert.equal(e.code, code, name);
      return true;
    }, name);
  }
});

test('the asynchronous estimator rejects with the same codes', async () => {
  for (const [report, message, code] of [
    [7, 'You need to pass a buffer', 'DFE_NOT_A_BUFFER'],
    [Buffer.alloc(1024), 'zero rssi!', 'DFE_ZERO_RSSI'],
  ]) {
    await assert.rejects(engine().calcAoaAsync(report), (e) => e.message === message && e.code === code);
  }
});

test("an exception of the caller's own code passes unchanged, without a code", () => {
  const own = new Error('from a getter');
  const hostile = { ...request, get sMac() { throw own; } };
  assert.throws(() => engine().locate(hostile), (e) => e === own && !('code' in e));
});
