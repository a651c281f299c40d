// Calls the declarations must refuse. Each line below has to be a type error: the compiler
// reports an unused `@ts-expect-error` as an error of its own.
import { Algorithm, AoaRssiCombiner, CalcFuncs } from 'dfe-locate';
import type { AntennaMessage } from 'dfe-locate';
import { LocationServer, frame, loadSite } from 'dfe-locate/server';

const engine = new Algorithm([], 1.2);
const report = new ArrayBuffer(1024);

// @ts-expect-error the constructor needs the tag height
new Algorithm([]);
// @ts-expect-error log is a function of one line, or null
new Algorithm([], 1.2, { log: 'stdout' });
// @ts-expect-error the planar source count is "accumulated" or "firstPass"
new Algorithm([], 1.2, { planarSourceCount: 'first' });
// @ts-expect-error a gateway needs every property
new Algorithm([{ mac: 'gw', mapId: 'm', x: 0, y: 0, z: 3 }], 1);
// @ts-expect-error positions are numbers, not strings
new Algorithm([{ mac: 'gw', mapId: 'm', x: '1', y: 0, z: 3, elevation: 0, azimuth: 0,
                 rotation: 0, type: 'aoa', modelName: '' }], 1);
// @ts-expect-error an array of numbers is not a report: pass a Buffer or an ArrayBuffer
engine.calcAoa([1, 2, 3]);
// @ts-expect-error a string is not a report
engine.calcAoaAsync('report');
// @ts-expect-error the estimate has no `log`
engine.calcAoa(report).log;
// @ts-expect-error the logged estimate has no `weight`
engine.calcAoaWithLog(report).weight;
// @ts-expect-error locate needs the tag's report rate
engine.locate({ sMac: 't', gMacs: ['g'], thetaPhiRssis: [] });
// @ts-expect-error gateway identifiers are strings
engine.locate({ sMac: 't', gMacs: [1], thetaPhiRssis: [], m_Hz: 1 });
// @ts-expect-error locate returns an array of positions
engine.locate({ sMac: 't', gMacs: ['g'], thetaPhiRssis: [], m_Hz: 1 }).x;
// @ts-expect-error the event time is a number of milliseconds, not a Date
engine.locate({ sMac: 't', gMacs: ['g'], thetaPhiRssis: [], m_Hz: 1, timestamp: new Date() });
// @ts-expect-error a zone point needs three coordinates
engine.addZone('z', 'm', [[0, 0]]);
// @ts-expect-error setBeaconParams takes exactly three arguments
engine.setBeaconParams('aa', 1);
// @ts-expect-error the smoothing level is a number
engine.setSmoothLevel('3');
// @ts-expect-error c_compute takes no argument
engine.c_compute(1);
// @ts-expect-error a calibration sample is a point, not a number
engine.c_addSample(1, 2);
// @ts-expect-error the reference beacon needs its map
engine.addStaticBeacon({ static_beacon_mac: 's', static_x: 0, static_y: 0, static_z: 0,
                         tx_rssi: 0 });
// @ts-expect-error calcRssi returns a number
const level: string = engine.calcRssi(report);
void level;
// @ts-expect-error a string is not a report
new CalcFuncs().calcRssiFromAoa('report');
// @ts-expect-error the combiner needs the location's kind
new AoaRssiCombiner([], 1).locateCombiner('t', { x: 0, y: 0, z: 0, rssi: 0, mapId: 'm',
                                                 zoneId: 'z' });
const combined = new AoaRssiCombiner([], 1).locateCombiner(
    't', { x: 0, y: 0, z: 0, rssi: 0, mapId: 'm', zoneId: 'z', locate_type: 'AOA' });
// @ts-expect-error the combined position carries no rssi
combined.rssi;
// @ts-expect-error there is no such method
engine.calcAoaSync(report);
// @ts-expect-error not a message setAntennaPos gives: the count is a number
const antennaMessage: AntennaMessage = 'setAntennaPos needs 16 antenna records, got many';
void antennaMessage;
// @ts-expect-error freshness is a number of seconds
new Algorithm([], 1.2, { freshness: '1' });
// @ts-expect-error a server needs a checked site, not a file name
new LocationServer('site.json');
// @ts-expect-error the server emits positions only
new LocationServer(loadSite('site.json')).on('estimate', () => {});
// @ts-expect-error a frame's report is bytes
frame.encode({ tag: 't', report: 'iq' });
