// Snapshots of the engine classes: the whole state of an object as bytes.
import type { Algorithm, AoaRssiCombiner } from './index';

/**
 * The whole state of `object` (settings, zones, reference beacons, groups, every tag's tracks
 * and histories, the lifetime order and event time) as a Buffer (a Uint8Array), for the `snapshot` option of
 * the same class's constructor. Throws a `TypeError` for anything but an `Algorithm` or an
 * `AoaRssiCombiner`.
 */
export function takeSnapshot(object: Algorithm | AoaRssiCombiner): Uint8Array;
