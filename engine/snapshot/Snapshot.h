// Snapshots: the whole state of an engine object written to bytes, and an engine object built
// again from them, so that a process can take over a running installation without replaying its
// history.
//
// A snapshot of an Algorithm holds its settings (filters, modes, smoothing, estimator settings,
// freshness, lifetime options), its zones, reference beacons, groups and per-tag settings, and
// every tag's track: the per-gateway histories and filters, the motion state, the zone vote,
// the output filters, the counters and the tag's place in the recency order, together with the
// time the engine ages its tags at. A snapshot of an AoaRssiCombiner holds its zones, their kinds,
// every tag's result history, its lifetime and event time. Not included: the log sink (the new
// object's own), the process-wide antenna positions of setAntennaPos, and a calibrator's samples.
//
// The contract: an object restored from a snapshot taken after request k gives, for requests
// k + 1 on, the same results to the last bit as the object that was never stopped, in any
// process of the same build family (byte order and number formats are fixed by the format).
//
// Layout: the 8 bytes "DFESNAP\0", a format version (uint32), the kind (1 engine, 2 combiner),
// the fingerprint of the configuration the object was built with (uint32: gateways, tag height,
// lifetime and estimator choices), the length of the body (uint64), the body, and a CRC-32C of
// everything before it. All numbers little-endian; the body is a portable binary archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "positioning/AoaRssiCombiner.h"

namespace dfe {

// A snapshot refused: truncated, corrupted, of another kind, of a newer format, or taken with
// another configuration. The message says which; nothing is built or changed.
class SnapshotError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The format version this build writes and the newest it reads.
constexpr std::uint32_t kSnapshotVersion = 1;

// The snapshot of `engine`'s whole state. Needs memory for the snapshot itself only (its size is
// counted first, then it is written in place).
std::vector<std::uint8_t> takeSnapshot(const Algorithm& engine);
std::vector<std::uint8_t> takeSnapshot(const AoaRssiCombiner& combiner);

// Replaces the state of `engine`, freshly built with the configuration the snapshot was taken
// with (the same gateways, tag height, lifetime options and planar source count), by the
// snapshot's. Throws SnapshotError, with `engine` unchanged, for a snapshot that is truncated,
// corrupted, not an engine's, of a newer format, or taken with another configuration.
void restoreSnapshot(Algorithm& engine, const std::uint8_t* data, std::size_t size);
void restoreSnapshot(AoaRssiCombiner& combiner, const std::uint8_t* data, std::size_t size);

namespace detail {

// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use) of `size` bytes: the
// check a snapshot ends with. The processor's CRC instruction where the instruction set in use
// has it, the same value from a table elsewhere.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t size);

}  // namespace detail

}  // namespace dfe
