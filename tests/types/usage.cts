// A CommonJS host written in TypeScript: every class and method called the documented way.
import dfe = require('dfe-locate');
import type { AngleEstimate, GatewayConfig, LocateRequest, Position } from 'dfe-locate';
import snapshots = require('dfe-locate/snapshot');

const gateways: GatewayConfig[] = [
    { mac: 'gw-1', mapId: 'floor-1', x: 0, y: 0, z: 3, elevation: 0, azimuth: 0, rotation: 0,
      type: 'aoa', modelName: '' },
    { mac: 'gw-2', mapId: 'floor-1', x: 10, y: 0, z: 3, elevation: 0, azimuth: 90, rotation: 0,
      type: 'rssi', modelName: 'RV-TERN-X' },
];
const engine = new dfe.Algorithm(gateways, 1.2);
const lines: string[] = [];
const quiet = new dfe.Algorithm(gateways, 1.2, { log: (line: string) => { lines.push(line); } });
const silent = new dfe.AoaRssiCombiner(gateways, 1.2, { log: null });
const firstPass = new dfe.Algorithm(gateways, 1.2, { planarSourceCount: 'firstPass', maxTags: 10 });
void [quiet, silent, firstPass];
const report = new ArrayBuffer(1024);

const estimate: AngleEstimate = engine.calcAoa(report);
const circle: number = engine.calcAoaCircle(report).theta;
const plane: number = engine.calcAoaPlane(report).phi;
const kite: number = engine.calcAoaKite(new Uint8Array(1026)).weight;
const logged: string = engine.calcAoaWithLog(report).log;
const level: number = engine.calcRssi(new DataView(report, 0, 1024));
void [circle, plane, kite, logged, level];

async function estimateLater(): Promise<number> {
    const e = await engine.calcAoaAsync(report);
    return e.theta + e.phi + e.rssi + e.weight;
}
void estimateLater;

const request: LocateRequest = {
    sMac: 'tag-1', gMacs: ['gw-1'], thetaPhiRssis: [estimate], gSensors: [0, 0, 64], m_Hz: 10,
};
const positions: Position[] = engine.locate(request);
const first = positions[0];
if (first) {
    const where: string = `${first.mac} ${first.x} ${first.y} ${first.z} ${first.rssi} ` +
                          `${first.mapId} ${first.zoneId} ${first.locate_type}`;
    void where;
    const nearest: string = engine.getNearestGateway(first);
    void nearest;
}
engine.locate({ sMac: 'tag-2', gMacs: ['gw-2'],
                thetaPhiRssis: [{ theta: 0, phi: 0, rssi: -62, weight: 1 }], m_Hz: 0 });

const none: null = engine.setParams('--window 5 --alpha 0.1');
void none;
engine.addZone('hall', 'floor-1', [[0, 0, 0, true], [10, 0, 0, true, 0.5, null], [10, 10, 0],
                                    [0, 0, 0]]);
engine.setBeaconParams('aa:bb:cc', 1.1, '3 0.2');
engine.setSmoothLevel(5);
engine.setAntennaPos([[0, 0, 0, 0], [0.01, 0.02, 0, 12.5]]);
engine.setBeaconHeight('tag-1', 1.5);
engine.setGsensorParams(2, 0.125, 9, 1.5);
engine.setJumpParams(1, 5);
engine.setSmoothParams(1);
engine.setSignalFilterParams(1);
engine.setMapSwitchParams(0);

engine.addStaticBeacon({ static_beacon_mac: 'ref-1', map_id: 'floor-1', static_x: 1,
                         static_y: 2, static_z: 0, tx_rssi: -59 });
engine.updateStaticBeaconScanRes('tag-1', 'ref-1', -25);
engine.addBeaconsGroup({ group_mac: 'cart', beacon_macs: ['tag-1', 'tag-2'],
                         relative_x: [0, 1], relative_y: [0, 0], relative_z: [0, 0] });
const group = engine.locate_beacons_group('tag-1');
const groupMac: string = group.mac;
void groupMac;

engine.initCalibrator({ mac: 'gw-1', mapId: 'floor-1', x: 0, y: 0, z: 3 }, [0, 0, 1000],
                      [0, 0, 0]);
engine.c_addSample([1, 1, 0], [1.1, 0.9, 0]);
engine.c_clearSamples();
const [tilt, azimuthOffset, tiltDirection, spread] = engine.c_compute();
void [tilt, azimuthOffset, tiltDirection, spread];

const combiner = new dfe.AoaRssiCombiner(gateways, 1.2);
const combinerStats: dfe.TagStats = new dfe.AoaRssiCombiner(gateways, 1.2, { tagTimeoutMs: 1000, maxTags: 10, maxLeadMs: 500 }).tagStats();
void combinerStats;
combiner.addZone('hall', 'floor-1', [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 0, 0]]);
if (first) {
    const chosen = combiner.locateCombiner('tag-1', first);
    const kind: string = chosen.locate_type;
    void kind;
}

const calc = new dfe.CalcFuncs();
const bytes = new Uint8Array(1026);
const amplitudes: number[] = [calc.calcRssiFromAoa(report), calc.calcRssiFromAoaKite(bytes),
                              calc.calcRssiFromAoaPlane(bytes), calc.calcRssiFromRssi(bytes)];
void amplitudes;

// The refusal messages are typed: a host can match on them.
function describeRefusal(e: Error): string {
    const message = e.message as dfe.EstimatorMessage | dfe.InstallationMessage | dfe.AntennaMessage;
    if (message === 'zero rssi in group 0') return 'silent first group';
    if (message === 'no planar-array table for this installation') return 'no planar gateway';
    const antennas: dfe.AntennaMessage = 'setAntennaPos needs 16 antenna records, got 3';
    return message === antennas ? 'too few records' : message;
}
void describeRefusal;

// A snapshot, and an engine that goes on from it.
const saved: Uint8Array = snapshots.takeSnapshot(engine);
const resumed = new dfe.Algorithm(gateways, 1.2, { snapshot: saved });
resumed.tagStats();
