// Type declarations for dfe-locate/server: the location server, the site file, the gateway
// frame and the recorded stream. They need no Node.js type declarations: byte arrays are
// Uint8Array (a Node.js Buffer is one).

import type { Algorithm, AoaRssiCombiner, CalcFuncs } from './index.js';

/** A site file's content before checking: JSON as read (see site.schema.json). */
export type RawSite = { [field: string]: unknown };

/** One floor of a checked site. */
export interface SiteMap {
    readonly id: string;
    readonly name: string;
    readonly level: number;
    readonly outline: ReadonlyArray<readonly [number, number]>;
    readonly [field: string]: unknown;
}

/** One gateway of a checked site. */
export interface SiteGateway {
    readonly id: string;
    readonly map: string;
    readonly kind: 'circular' | 'planar' | 'kite' | 'rssi';
    readonly position: readonly [number, number, number];
    readonly [field: string]: unknown;
}

/**
 * A checked site (`checkSite`, `loadSite`): the file's fields with every default filled in.
 * The fields named here are those a host reads most; the rest are as site.schema.json and
 * docs/SIMULATOR.md describe them.
 */
export interface Site {
    readonly name: string;
    readonly tagHeight: number;
    readonly maps: readonly SiteMap[];
    readonly gateways: readonly SiteGateway[];
    readonly zones: ReadonlyArray<{ readonly id: string; readonly map: string; readonly [field: string]: unknown }>;
    readonly tags: ReadonlyArray<{ readonly id: string; readonly [field: string]: unknown }>;
    readonly engine: { readonly [setting: string]: unknown };
    readonly [field: string]: unknown;
}

/** A site file that does not check: every problem on a line of its own, each with its field's path. */
export class SiteError extends Error {}

/** How a site is checked. */
export interface CheckOptions {
    /** Tags must say how they move, a trajectory or a tag they follow (default true); false for the server, which takes tags by id. */
    simulated?: boolean;
}

/** Checks a site (the JSON of a site file); throws `SiteError`. */
export function checkSite(raw: unknown, options?: CheckOptions): Site;
/** Reads and checks a site file; throws `SiteError` (also for a file that cannot be read or parsed). */
export function loadSite(file: string, options?: CheckOptions): Site;
/** Reads a site file as JSON without checking it; throws `SiteError`. */
export function readSiteRaw(file: string): RawSite;
/** The path of site.schema.json in the installed package. */
export const SCHEMA_FILE: string;

/** A position as the server publishes it (MQTT, events, `/api/positions`) and `replay` returns it. */
export interface ServerPosition {
    tag: string;
    /** The engine object that computed it (`combined`, `aoa`, `rssi`, the one engine's name) or `group`. */
    source: string;
    map: string;
    zone: string;
    x: number;
    y: number;
    z: number | null;
    /** Event time, ms since the Unix epoch, and the same as an ISO 8601 text. */
    timestamp: number;
    time: string;
    /** The gateway whose report gave it. */
    gateway: string;
}

/** The addresses the server bound. */
export interface BoundAddresses {
    http: { address: string; port: number };
    udp?: { address: string; port: number };
    mqtt?: { connected: boolean };
}

/** What `/health` answers. */
export interface ServerHealth {
    status: 'ok' | 'degraded' | 'new' | 'starting' | 'running' | 'stopping' | 'stopped' | 'failed';
    problems: string[];
    silentGateways: string[];
    /** Every gateway of the site: seconds since it was last heard (null: not since start), and whether it is silent. */
    gateways: { id: string; kind: string; heardAgoS: number | null; silent: boolean }[];
    /** refused: the broker's last refusal of the credentials, null since a connection. */
    broker: { connected: boolean; refused: string | null } | null;
    /** The kernel's count of datagrams dropped at the UDP socket (null: not read yet, or not Linux); null without UDP. */
    udp: { kernelDrops: number | null } | null;
    eventTime: boolean;
    backlog: number;
    tags: number;
    engineTags: { [engine: string]: { tags: number; expired: number; evicted: number } };
    uptimeS: number;
}

/** The add-on classes a pipeline builds its engine objects from (default: the package's). */
export interface EngineClasses {
    Algorithm: typeof Algorithm;
    AoaRssiCombiner: typeof AoaRssiCombiner;
    CalcFuncs?: typeof CalcFuncs;
}

/** A pino logger, or anything with its methods. */
export interface Logger {
    info(...args: unknown[]): void;
    warn(...args: unknown[]): void;
    error(...args: unknown[]): void;
    debug(...args: unknown[]): void;
    child(bindings: { [key: string]: unknown }): Logger;
}

export interface LocationServerOptions {
    /** The add-on (default the package's). */
    addon?: EngineClasses;
    /** A pino logger (default: pino on standard output at the site's level). */
    logger?: Logger;
    /** A file to record the raw reports to (overrides the site's `server.record`). */
    record?: string;
    /** Called with each report's event time before it is located. */
    clock?: (eventTimeMs: number) => void;
    /** The wall clock, ms since the epoch (default `Date.now`). */
    now?: () => number;
    /** Replace the site's `server` sections (for example ports chosen by a test); null removes one. */
    http?: { [setting: string]: unknown } | null;
    udp?: { [setting: string]: unknown } | null;
    mqtt?: { [setting: string]: unknown } | null;
    /** Where credentials (and DFE_HTTP_READ_TOKEN, DFE_HTTP_ADMIN_TOKEN) are read from (default `process.env`). */
    env?: { [name: string]: string | undefined };
    /**
     * The state file (`serve --state`): resumed from at construction when it is this site's
     * (else a cold start, logged), saved every `server.stateEveryS` seconds and at stop.
     */
    state?: string;
}

/** The location server of one site (docs/SERVER.md). */
export class LocationServer {
    constructor(site: Site, options?: LocationServerOptions);
    readonly site: Site;
    /** Binds the inputs and outputs; resolves with the addresses bound. Once only. */
    start(): Promise<BoundAddresses>;
    /** Stops receiving, lets queued estimations finish (at most `graceMs`, 5000), saves the state file (with `state`), closes every output. */
    stop(options?: { graceMs?: number }): Promise<void>;
    /** Each tag's latest position, with its age. */
    latest(): { [tag: string]: ServerPosition & { ageMs: number } };
    health(): ServerHealth;
    /** What `/health/ready` answers: ready once started, with its engines built and connected to the broker (when it has one). */
    readiness(): { status: 'ready' } | { status: 'not ready'; problems: string[] };
    on(event: 'position', listener: (position: ServerPosition) => void): this;
    once(event: 'position', listener: (position: ServerPosition) => void): this;
    off(event: 'position', listener: (position: ServerPosition) => void): this;
}

/** One record of a recorded stream (docs/SIMULATOR.md): a report, a scan of a reference beacon or a true position. */
export type StreamRecord =
    | { t: number; gateway: string; tag: string; iq: Uint8Array; motion?: [number, number, number]; hz?: number; dir?: [number, number] }
    | { t: number; gateway: string; tag: string; theta: number; phi: number; rssi: number; weight: number;
        motion?: [number, number, number]; hz?: number; dir?: [number, number] }
    | { t: number; tag: string; ref: string; rssi: number }
    | { t: number; tag: string; truth: { map: string; x: number; y: number; z: number } };

export interface PipelineOptions {
    /** Called as records pass: `output(out, group, record)` for each position computed, and more (server/pipeline.js). */
    observer?: { [event: string]: (...args: never[]) => void };
    /** Where the engines' log lines go. */
    log?: (line: string) => void;
    clock?: (eventTimeMs: number) => void;
    /** Estimator engines per array kind (default 1). */
    estimators?: number;
}

/** The engine objects of a site configured as the server and the simulator configure them, fed one record at a time. */
export class Pipeline {
    constructor(addon: EngineClasses, site: Site, options?: PipelineOptions);
    process(record: StreamRecord): void;
}

export interface ReplayOptions {
    /** The site (default: the one in the recording's header). */
    site?: Site;
    addon?: EngineClasses;
    clock?: (eventTimeMs: number) => void;
    /** Called with each position as it is computed. */
    onPosition?: (position: ServerPosition) => void;
    /** Where the engines' log lines go. */
    log?: (line: string) => void;
}

/**
 * Replays a recording (`--record`) through the pipeline: every position the server computes
 * for it (it publishes at most one per tag per `positionIntervalMs` of them). Throws
 * `stream.StreamError` for a file that is not a recording.
 */
export function replay(file: string, options?: ReplayOptions): {
    positions: ServerPosition[];
    counts: { records: number; skipped: number };
    site: Site;
};

/**
 * A new random bearer token for the HTTP interface, and the entry that stores it (hashed) in a
 * site's `server.http.tokens`. The token itself is shown once and never stored.
 */
export function tokenEntry(id: string, scope?: 'read' | 'admin'): {
    token: string;
    entry: { id: string; scope: 'read' | 'admin'; hash: string };
};

/** The gateway frame: the UDP datagram and the MQTT payload of one report (docs/REPORT-FORMAT.md). */
export namespace frame {
    interface Frame {
        /** The tag's identifier, 1-64 bytes of UTF-8. */
        tag: string;
        /** The report: 1024 bytes, or 1026 for a "RV-WREN-X" gateway. */
        report: Uint8Array;
        /** A motion-sensor reading. */
        motion?: [number, number, number] | undefined;
        /** The gateway's event time, ms since the Unix epoch. */
        time?: number | undefined;
    }
    interface Decoded {
        tag: string;
        motion: [number, number, number] | undefined;
        time?: number;
        /** A copy of the report bytes. */
        report: ArrayBuffer;
    }
    /** Encodes a frame; throws `RangeError` for a tag, report or time out of range. */
    function encode(frame: Frame): Uint8Array;
    /** Decodes a frame, or says why it is refused. `withTime`: a frame may carry an event time. */
    function decode(bytes: Uint8Array, options?: { withTime?: boolean }): Decoded | { error: 'short' | 'oversized' | 'malformed' };
    const MIN_DATAGRAM: number;
    const MAX_DATAGRAM: number;
    const MAX_TAG_BYTES: number;
    const REPORT_BYTES: number;
    const REPORT_WITH_STRENGTH_BYTES: number;
}

/** The recorded stream: JSON lines, a header and one record a line (docs/SIMULATOR.md). */
export namespace stream {
    /** A stream that does not read: its file and line, the field and what is wrong. */
    class StreamError extends Error {}
    /** Writes a stream: the header line first (when given), then `write(record)` for each record. */
    class StreamWriter {
        constructor(file: string, header?: { [field: string]: unknown });
        write(record: StreamRecord): void;
        line(object: unknown): void;
        flush(): void;
        close(): void;
    }
    /** Opens a stream: its header (or null) and its records, read as they are iterated. */
    function openStream(file: string): { header: { [field: string]: unknown } | null; records: Iterable<StreamRecord> };
    /** A record as the JSON object of its line. */
    function encode(record: StreamRecord): { [field: string]: unknown };
    /** The record of a line's JSON object; throws `StreamError` naming `where`. */
    function decode(object: unknown, where: string): StreamRecord;
    /** A copy of the bytes in an ArrayBuffer of their own. */
    function toArrayBuffer(bytes: Uint8Array): ArrayBuffer;
}
