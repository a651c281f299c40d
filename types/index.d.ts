// Type declarations of dfe-locate: an indoor positioning engine for Bluetooth Low Energy tags.
//
// Units used throughout:
// - angles are degrees; `theta` is the azimuth from the +x axis towards +y (0-360), `phi` the
//   angle from the array normal (the vertical below a ceiling-mounted gateway);
// - positions and heights are metres, in the coordinates of the site's maps;
// - strengths are either a linear amplitude A (what the angle methods return; its level is
//   20·log10(A) − 120 dBm) or a level in dBm, as stated at each field.
//
// Errors: argument errors are `TypeError`s with fixed messages (given at each method), and so
// are conversion failures ("A number was expected", "A string was expected", ...) in every
// method and constructor; an engine failure inside an `Algorithm` or `CalcFuncs` method becomes
// a `TypeError` carrying the engine's message unchanged (see `EstimatorMessage`,
// `InstallationMessage`, `AntennaMessage`, `LocateMessage`). `calcAoaAsync` never throws for
// such errors: it rejects its promise with an `Error`. A value thrown by the caller's own code
// while an argument is read (a getter, a proxy) comes out unchanged.
//
// Positions (`x`, `y`, `z` of every result) are the engine's single-precision values widened
// to double exactly, not rounded: 2.1 comes out as 2.0999999046325684.
//
// Arrays read element by element have documented longest lengths (a TypeError "WHAT: N entries,
// at most LIMIT" beyond): 10000 gateways, 100000 zone points, 256 antenna records of at most 64
// numbers, 10000 entries in each array of a beacons group.
//
// Methods without a result return null.

/**
 * A gateway IQ report: at least 1024 bytes (1026 for model "RV-WREN-X"), as sent by the gateway.
 * An `ArrayBuffer`, or any view of one (a Node.js `Buffer`, another typed array, a `DataView`):
 * the view's own bytes are the report, from its `byteOffset` on, `byteLength` long.
 */
export type Report = ArrayBuffer | ArrayBufferView;

/** The refusal of a report argument that is neither an `ArrayBuffer` nor a view of one. */
export type BufferRefusal = 'You need to pass a buffer';

/** Gateway kinds understood by the engine; any other string is stored but matches no kind. */
export type GatewayType = 'aoa' | 'AOA' | 'rssi' | 'RSSI' | (string & {});

/**
 * Antenna-array kind: "RV-TERN-X" is the 5 × 5 planar array, "RV-WREN-X" the third kind,
 * every other name (including "") the 8-element circular array.
 */
export type ModelName = 'RV-TERN-X' | 'RV-WREN-X' | (string & {});

/** One fixed receiver. Every property is required and must have exactly this JavaScript type. */
export interface GatewayConfig {
    /** Gateway identifier, compared byte for byte. */
    mac: string;
    /** Map (floor) the gateway is mounted on. */
    mapId: string;
    /** Position on the map, metres (stored in single precision). */
    x: number;
    y: number;
    /** Mounting height, metres. */
    z: number;
    /** Tilt of the antenna array, degrees. */
    elevation: number;
    /** Horizontal orientation of the array on the map, degrees. */
    azimuth: number;
    /** Rotation of the array about its own axis, degrees. */
    rotation: number;
    /** "aoa"/"AOA" for an angle-measuring gateway, "rssi"/"RSSI" for a strength-only one. */
    type: GatewayType;
    /** Hardware model; selects the antenna-array kind. */
    modelName: ModelName;
}

/** One angle estimate of one report (result of `calcAoa` and its variants). */
export interface AngleEstimate {
    /** Azimuth of arrival, degrees, 0-360. */
    theta: number;
    /** Angle from the array normal, degrees. */
    phi: number;
    /** Signal strength as a linear amplitude (level in dBm = 20·log10(rssi) − 120). */
    rssi: number;
    /** Quality weight of the estimate (peak-to-mean ratio based, larger is better). */
    weight: number;
}

/** Result of `calcAoaWithLog`: the estimate without its weight, and the diagnostic log text. */
export interface AngleEstimateWithLog {
    theta: number;
    phi: number;
    rssi: number;
    log: string;
}

/**
 * One measurement in a locate request. For an angle gateway `rssi` is the amplitude returned
 * by the angle methods; for a strength-only gateway it is a level in dBm and `theta`, `phi` are
 * not used.
 */
export interface Measurement {
    theta: number;
    phi: number;
    rssi: number;
    weight: number;
}

/** One locate request: one tag and the gateway that heard it. */
export interface LocateRequest {
    /** Tag identifier. */
    sMac: string;
    /** Gateway identifiers; only the first entry is read. Must not be empty. */
    gMacs: readonly string[];
    /** One measurement per gateway, entry i for `gMacs[i]`; only the first is used. */
    thetaPhiRssis: readonly Measurement[];
    /**
     * Motion-sensor reading of the tag (three axes, integers, low 16 bits kept); missing values
     * count as 0. Anything that is not an array (or a missing property) means "no reading".
     */
    gSensors?: readonly number[] | null;
    /** Nominal report rate of the tag, Hz (0 when unknown). */
    m_Hz: number;
    /**
     * Event time of the request: milliseconds since the Unix epoch (fractions allowed, as
     * `performance.timeOrigin + performance.now()` gives), when the gateway received the
     * report. Everything the request does reads this time; omitted (undefined), the request
     * reads the clock. A finite number from 0 to 9200000000000, not older than the tag's newest
     * request, else the request is refused with a `TypeError`.
     */
    timestamp?: number;
}

/** A position returned by `locate`. */
export interface Position {
    /** Position on the map, metres (a single-precision value widened to double, not rounded). */
    x: number;
    y: number;
    /** Height of the tag, metres. */
    z: number;
    /** Level of the nearest gateway, dBm. */
    rssi: number;
    /** Map of the position. */
    mapId: string;
    /** Zone of the position; "others" when in no zone. */
    zoneId: string;
    /** Always "AOA" for `locate`. */
    locate_type: 'AOA';
    /** The request's tag identifier. */
    mac: string;
    /** The request's time: its `timestamp`, or the clock's (milliseconds since the epoch). */
    timestamp: number;
}

/** A position handed to the combiner or to `getNearestGateway`. */
export interface LocationInput {
    x: number;
    y: number;
    z: number;
    /** Strength attached to the position (dBm). */
    rssi: number;
    mapId: string;
    zoneId: string;
}

/** A position handed to `AoaRssiCombiner.locateCombiner`. */
export interface CombinerLocation extends LocationInput {
    /** Which solution produced it: "AOA"/"aoa" angle-based, "RSSI"/"rssi" strength-based. */
    locate_type: string;
    /**
     * Event time of the request, milliseconds since the Unix epoch (a `Position` carries its
     * own); omitted, the clock's. The same rules as `LocateRequest.timestamp`.
     */
    timestamp?: number;
}

/** The position the combiner reports (it carries no `rssi`). */
export interface CombinedPosition {
    x: number;
    y: number;
    z: number;
    mapId: string;
    zoneId: string;
    locate_type: string;
    /** The request's time (its `timestamp`, or the clock's), milliseconds since the epoch. */
    timestamp: number;
}

/** The position of a tag's group (or of the tag itself), from `locate_beacons_group`. */
export interface GroupPosition {
    x: number;
    y: number;
    z: number;
    /** Mean level of the located members, dBm. */
    rssi: number;
    mapId: string;
    zoneId: string;
    /** The location's own value (empty for a group position). */
    locate_type: string;
    /** The group identifier when the tag belongs to a group, otherwise the tag identifier. */
    mac: string;
    /** Time of the newest result it comes from, milliseconds since the epoch (0: none). */
    timestamp: number;
}

/**
 * One zone vertex: x, y, z (metres), then optionally `gate` (truthiness: this vertex belongs to
 * a passage), `enterDistance` and `leaveDistance` (metres; null/undefined for 0).
 */
export type ZonePoint =
    | readonly [x: number, y: number, z: number]
    | readonly [x: number, y: number, z: number, gate: unknown]
    | readonly [x: number, y: number, z: number, gate: unknown,
                enterDistance: number | null | undefined]
    | readonly [x: number, y: number, z: number, gate: unknown,
                enterDistance: number | null | undefined,
                leaveDistance: number | null | undefined, ...rest: unknown[]];

/** A measured antenna record for `setAntennaPos`: x, y, z (metres) and phase offset (degrees). */
export type AntennaRecord = readonly number[];

/** A fixed reference tag at a known place. */
export interface StaticBeacon {
    static_beacon_mac: string;
    map_id: string;
    /** Known position, metres. */
    static_x: number;
    static_y: number;
    static_z: number;
    /** Expected strength of the reference tag (stored, not used by positioning). */
    tx_rssi: number;
}

/** Several tags mounted on one object. The four arrays are parallel. */
export interface BeaconsGroup {
    group_mac: string;
    beacon_macs: readonly string[];
    /** Offsets of the members from the object's reference point, metres (stored only). */
    relative_x: readonly number[];
    relative_y: readonly number[];
    relative_z: readonly number[];
}

/** The gateway of a calibration: identifier, map and position (metres). */
export interface CalibrationGateway {
    mac: string;
    mapId: string;
    x: number;
    y: number;
    z: number;
}

/** Three integers (elements beyond the third are ignored). */
export type Triple = readonly [number, number, number, ...unknown[]];

/** A map point x, y, z in metres (elements beyond the third are ignored). */
export type Point3 = readonly [x: number, y: number, z: number, ...rest: unknown[]];

/** Result of `c_compute`, all degrees. */
export type CalibrationResult = [tilt: number, azimuthOffset: number, tiltDirection: number,
                                 spread: number];

/** Messages with which an estimator refuses a report. */
export type EstimatorMessage =
    | 'zero rssi!'
    | 'freq error'
    | 'zero IQ in UDP packet!'
    | '[calcSourceNum]zero IQ in UDP packet!'
    | 'Division by zero condition!'
    | 'packet discard'
    | 'packet discard --alpha too small'
    | 'packet discard  --finnal_peak2mean too small'
    /** `calcAoaKite`: the report's first slot group carries no signal. */
    | 'zero rssi in group 0';

/** Refusals of an estimator (or `setAntennaPos`) whose array kind the installation lacks. */
export type InstallationMessage =
    | 'no circular-array tables for this installation'
    | 'no planar-array table for this installation';

/** Refusals of `setAntennaPos`, with nothing changed. */
export type AntennaMessage =
    | `setAntennaPos needs 16 antenna records, got ${number}`
    | `antenna record ${number} has fewer than 4 numbers`
    | `antenna record ${number} holds a value that is not a finite number`
    | 'antenna records too large: the steering values would not be finite'
    | 'no circular-array tables for this installation';

/** Messages with which `locate` refuses a request. */
export type LocateMessage = 'rssi too low' | 'dst floor rssi too low' | 'low rssi in floor' |
                            'stoi' | 'stod';

/** Options of the `Algorithm` and `AoaRssiCombiner` constructors. */
export interface EngineOptions {
    /**
     * Where the engine's diagnostic lines go: absent or undefined, standard output (as without
     * options); null, nowhere; a function, called once per line (without its newline) on the
     * JavaScript thread, in order, after the engine's work in the call that wrote the line and
     * before that call returns. Whatever the function throws is thrown by that call instead of
     * its result (the engine has finished the call); the rest of the call's lines are dropped.
     */
    log?: ((line: string) => void) | null;
}

/**
 * The engine: angle estimation, positioning, configuration and calibration for one site.
 *
 * Every method runs synchronously on the calling thread, except `calcAoaAsync`. Argument
 * errors and engine failures are thrown as `TypeError`s.
 */
/** Options of the `Algorithm` and `AoaRssiCombiner` constructors: those of every engine object, and the tag lifetime. */
export interface AlgorithmOptions extends EngineOptions {
    /** A tag unseen this long in event time is dropped (default 3600000, one hour). */
    tagTimeoutMs?: number;
    /** Beyond this many tags the least recently seen is dropped (default 100000). */
    maxTags?: number;
    /**
     * How far past the engine's time (the newest time more than half of the configured
     * gateways heard have reached; for the combiner, two tags) one request ages the tags,
     * however far ahead it is stamped (default 10000).
     */
    maxLeadMs?: number;
    /**
     * How the planar ("RV-TERN-X") estimator counts sources: over 24 accumulated rotations
     * (`"accumulated"`, the default) or from the first rotation alone (`"firstPass"`: fewer
     * refusals and wrong answers, a larger median error). Fixed for the engine's life.
     */
    planarSourceCount?: PlanarSourceCount;
    /**
     * `Algorithm` only: seconds after which a gateway that has not heard a tag on fixed filter
     * parameters (`setParams`, `setBeaconParams`) no longer counts for it (above 0, at most
     * 3600; left out: 5 s). The combiner ignores it.
     */
    freshness?: number;
    /**
     * A snapshot from `takeSnapshot` (`dfe-locate/snapshot`) of an object of the same class built
     * with the same gateways, tag height, lifetime options and planar source count: the new
     * object goes on from that state. A snapshot that is truncated, corrupted, of the other
     * class, of a newer format or of another configuration is refused with a `TypeError` whose
     * message starts with "snapshot: " (`code` "DFE_SNAPSHOT"), and no object is built.
     */
    snapshot?: ArrayBufferView | ArrayBuffer;
    /**
     * `Algorithm` only, off by default: the motion filter of the output, a constant-velocity
     * Kalman filter on event time (`true`: on with the engine's values; an object: on with
     * these). The combiner ignores it.
     */
    motionFilter?: boolean | MotionFilterOptions;
    /**
     * `Algorithm` only, off by default: drops the bearing that the other gateways' bearings
     * contradict (a reflection) before the position is taken.
     */
    bearingCheck?: boolean | BearingCheckOptions;
    /**
     * `Algorithm` only, off by default: the tag's map by the summed power of each map's
     * gateways that still hear it (the current map's raised by a margin), taken at once.
     */
    floorVote?: boolean | FloorVoteOptions;
    /** `Algorithm` only: motion readings one per transmission instead of one per request. */
    motionPerTransmission?: boolean;
    /**
     * `Algorithm` only: a gateway stays fresh for at least this many of the tag's report
     * periods after its latest report (0, the default: off; at most 1000).
     */
    freshnessPeriods?: number;
}

/** Settings of the motion filter (see `AlgorithmOptions.motionFilter`); each has its range. */
export interface MotionFilterOptions {
    /** m/s^2 of acceleration allowed while the tag moves (0.001-100, default 0.6). */
    movingAccel?: number;
    /** m/s^2 while its motion sensor says it stands (0.0001-100, default 0.01). */
    stillAccel?: number;
    /** Degrees of bearing error, projected on the floor as a position's noise (0.01-90, default 6). */
    angleError?: number;
    /** Metres, the smallest noise of a position (0.001-100, default 0.15). */
    minNoise?: number;
    /** Metres, the noise of a strength-only position (0.001-1000, default 3). */
    strengthNoise?: number;
    /** Standard deviations beyond which a position is not taken (1-100, default 5). */
    gate?: number;
    /** Seconds of positions beyond the gate after which the filter restarts (0-3600, default 0.5). */
    gateSeconds?: number;
    /** Reports each gateway's mean and the position medians take, for tags without fixed parameters (1-15, default 1). */
    window?: number;
}

/** Settings of the bearing check (see `AlgorithmOptions.bearingCheck`). */
export interface BearingCheckOptions {
    /** Degrees between a bearing and the point of the others beyond which it is dropped (1-180, default 25). */
    maxAngle?: number;
    /** Fresh bearings needed to judge one, a whole number (3-64, default 3). */
    minBearings?: number;
}

/** Settings of the floor vote (see `AlgorithmOptions.floorVote`). */
export interface FloorVoteOptions {
    /** dB the tag's current map's summed power counts more (0-40, default 3). */
    margin?: number;
    /** Report periods of the tag after which a gateway that has not heard it no longer counts (1-1000, default 3). */
    silentPeriods?: number;
}

/** The planar estimator's source counts (see `AlgorithmOptions.planarSourceCount`). */
export type PlanarSourceCount = 'accumulated' | 'firstPass';

/** What `tagStats` returns. */
export interface TagStats {
    tags: number;
    expired: number;
    evicted: number;
}

export class Algorithm {
    /**
     * @param gateways the site's gateways (an empty array is accepted)
     * @param beaconHeight default tag height above the floor, metres
     * @param options where the engine's diagnostic lines go (`EngineOptions`), how long tags
     *   are kept and how many (`AlgorithmOptions`)
     * @throws TypeError "Wrong number of arguments", "You need pass gateways",
     *   "You need pass a beaconHeight", "You need to pass a function or null as log",
     *   'planarSourceCount must be "accumulated" or "firstPass"'; the
     *   conversion's `TypeError` ("A number was expected", "A string was expected", …) when a
     *   gateway property is missing or of another type.
     */
    constructor(gateways: readonly GatewayConfig[], beaconHeight: number, options?: AlgorithmOptions);

    /** The tags kept, and how many were dropped so far for age (`tagTimeoutMs`) and for the cap (`maxTags`). */
    tagStats(): TagStats;

    /**
     * Feeds one measurement of one tag and returns its fused position (an array of one).
     * @throws TypeError "Wrong number of arguments", "You need to pass a package",
     *   "locate needs at least one gateway identifier and one measurement", or a
     *   `LocateMessage` ("dst floor rssi too low" until the tag's map is decided: the first
     *   five strong reports of a new tag).
     */
    locate(request: LocateRequest): Position[];

    /**
     * Estimates the direction of one report, choosing the pipeline from the site's array kinds
     * (all values 0 when the site mixes kinds or has none).
     * @throws TypeError "Wrong number of arguments", a `BufferRefusal` (not an ArrayBuffer or a
     *   view), "You need to pass a valid buffer" (an ArrayBuffer without storage), a refusal of
     *   a short report, an `EstimatorMessage`, or an `InstallationMessage` (the named
     *   pipelines on an engine without that array kind).
     */
    calcAoa(report: Report): AngleEstimate;
    /** The circular-array pipeline; errors as `calcAoa`. */
    calcAoaCircle(report: Report): AngleEstimate;
    /** The planar-array ("RV-TERN-X") pipeline; errors as `calcAoa`. */
    calcAoaPlane(report: Report): AngleEstimate;
    /** The "RV-WREN-X" pipeline (reads byte 1025 as strength: 1026 bytes); errors as `calcAoa`. */
    calcAoaKite(report: Report): AngleEstimate;
    /** An estimate with its diagnostic log; errors as `calcAoa`. */
    calcAoaWithLog(report: Report): AngleEstimateWithLog;
    /**
     * `calcAoa` on a worker thread. Never throws for bad input: the promise rejects with an
     * `Error` ("Wrong number of arguments", a `BufferRefusal`, an
     * `EstimatorMessage`, ...).
     */
    calcAoaAsync(report: Report): Promise<AngleEstimate>;

    /**
     * Sets the tag filter parameters from a whitespace-separated string (words containing
     * "--" are skipped): window, alpha, motion history size, (unused), motion threshold.
     * Reaches tags created afterwards. A value out of range (window or history size below 1,
     * alpha not above 0 and at most 1, threshold below 0 or not finite) changes nothing.
     * @throws TypeError "Wrong number of arguments", "You need to pass a string", "stoi", "stod",
     *   `${field} (value ${n} of the parameter string) must be ${range}, got "${word}"`
     */
    setParams(text: string): null;

    /**
     * Registers a zone polygon (list the first vertex again at the end to close it); writes the
     * log line "alreay have this zone" for a known `id`.
     * @throws TypeError "Wrong number of arguments", "You need to pass a string id",
     *   "You need to pass a string mapId", "You need to pass an array of points"
     */
    addZone(id: string, mapId: string, points: readonly ZonePoint[]): null;

    /**
     * Starts a new orientation calibration of one gateway (drops the previous calibrator).
     * @param reading the gateway's motion-sensor reading (x, y, z)
     * @param secondReading a second reading (stored, not used)
     */
    initCalibrator(gateway: CalibrationGateway, reading: Triple, secondReading: Triple): null;
    /**
     * Adds a pair of map points: where a tag was (`expected`) and where it was measured (`real`).
     * @throws TypeError "Wrong number of arguments", "You need to pass an expected point",
     *   "You need to pass a real point", "No calibrator: call initCalibrator first"
     */
    c_addSample(expected: Point3, real: Point3): null;
    /** Drops all samples of the current calibrator ("No calibrator: call initCalibrator first"). */
    c_clearSamples(): null;
    /** Computes tilt, azimuth offset, tilt direction and spread (degrees; zeros without samples). */
    c_compute(): CalibrationResult;

    /**
     * Per-tag height and parameter string (the stored key is `mac` without ':' characters).
     * A string with a value out of range (as for `setParams`) is refused, nothing stored.
     * @throws TypeError "Wrong number of arguments" (exactly three), "You need to pass a string
     *   as mac", "You need to pass a number as beaconHeight", "You need to pass a string as
     *   params", `${field} (value ${n} of the parameter string) must be ${range}, got "${word}"`
     */
    setBeaconParams(mac: string, beaconHeight: number, params: string): null;
    /**
     * Smoothing level 1-10 for new tags (fraction dropped; other values count as 1 or 10).
     * @throws TypeError "Wrong number of arguments" (exactly one), "You need to pass an integer as level"
     */
    setSmoothLevel(level: number): null;

    /**
     * Signal strength of one report, dBm (never below −78).
     * @throws TypeError "Wrong number of arguments" (exactly one), the buffer messages of
     *   `calcAoa`, "zero rssi!", "freq error"
     */
    calcRssi(report: Report): number;
    /**
     * Rebuilds the circular-array steering tables from measured antenna records (16 records of
     * x, y, z, phase). Affects every engine of the process; must not run while any estimation runs.
     * @throws TypeError "Wrong number of arguments", "You need to pass an array of aps", a
     *   conversion message, or an `AntennaMessage`
     */
    setAntennaPos(positions: readonly AntennaRecord[]): null;

    /**
     * Registers a group of tags on one object ("alreay have this beacon group" when known).
     * @throws TypeError "Wrong number of arguments", "You need to pass an object"
     */
    addBeaconsGroup(group: BeaconsGroup): null;
    /** The position of the tag's group (mean of the located members), or of the tag itself. */
    locate_beacons_group(memberMac: string): GroupPosition;

    /** Registers a reference tag ("alreay have this static beacon" when known). */
    addStaticBeacon(beacon: StaticBeacon): null;
    /**
     * A tag heard a reference tag at `level` dBm; above −30 dBm the tag's next position snaps
     * to the reference tag.
     */
    updateStaticBeaconScanRes(tagMac: string, staticMac: string, level: number): null;

    /** Height (metres) of an already known tag; unknown tags are not affected. */
    setBeaconHeight(mac: string, height: number): null;
    /** Identifier of the configured gateway nearest to the position on its map ("" when none). */
    getNearestGateway(location: LocationInput): string;

    /** Motion-sensor mode (0 default, 1 never still, 2 these thresholds) for new tags. */
    setGsensorParams(mode: number, scale: number, staticFactor: number, movingFactor: number): null;
    /** Jump filter for new tags; `threshold` (metres) is taken only when mode is 1. */
    setJumpParams(mode: number, threshold: number): null;
    /** Mode 1 selects the short smoothing table (for new tags). */
    setSmoothParams(mode: number): null;
    /** Mode 1 selects the relaxed acceptance limits of the estimators (at once). */
    setSignalFilterParams(mode: number): null;
    /** A nonzero mode lets new tags change maps at once. */
    setMapSwitchParams(mode: number): null;
}

/** Merges angle-based and strength-based positions of a tag by zone kind and confidence. */
export class AoaRssiCombiner {
    /**
     * @throws TypeError "Wrong number of arguments", "You need pass gateways",
     *   "You need pass a beaconHeight", "You need to pass a function or null as log"; the
     *   conversion's `TypeError` for a failed gateway conversion
     */
    constructor(gateways: readonly GatewayConfig[], beaconHeight: number, options?: AlgorithmOptions);
    /** The tags kept, and how many were dropped so far for age (`tagTimeoutMs`) and for the cap (`maxTags`). */
    tagStats(): TagStats;
    /**
     * Records a position of tag `mac` and returns the one to report.
     * @throws TypeError "Wrong number of arguments", "You need to pass a sensor mac",
     *   "You need to pass a location", "locateCombiner: timestamp ..." (out of range, or older
     *   than the tag's newest); an `Error` (not a TypeError) from a failed conversion
     */
    locateCombiner(mac: string, location: CombinerLocation): CombinedPosition;
    /**
     * Registers a zone (only x, y, z and gate of each point are read). Register zones before the
     * first `locateCombiner` call: later zones get no kind.
     */
    addZone(id: string, mapId: string, points: readonly ZonePoint[]): null;
}

/**
 * Strength of one report without a configured engine. Each method takes one `Report` (an
 * ArrayBuffer or a view, as the `Algorithm` methods) and returns a linear amplitude.
 * Errors: TypeError "Wrong number of arguments", a `BufferRefusal`, "You need to pass a valid
 * buffer", a refusal of a short report, "zero rssi!", "freq error".
 */
export class CalcFuncs {
    constructor();
    /** Amplitude of a circular-array report (what its angle estimate reports as `rssi`). */
    calcRssiFromAoa(report: Report): number;
    /** Amplitude of an "RV-WREN-X" report. */
    calcRssiFromAoaKite(report: Report): number;
    /** Amplitude of a planar-array report. */
    calcRssiFromAoaPlane(report: Report): number;
    /** Amplitude of a strength-only report (never below 10^(42/20)). */
    calcRssiFromRssi(report: Report): number;
}
