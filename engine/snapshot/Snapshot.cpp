#include "snapshot/Snapshot.h"

#include <algorithm>
#include <array>
#include <cereal/archives/portable_binary.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <istream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/CpuFeatures.h"

namespace dfe {
namespace {

constexpr char kMagic[8] = {'D', 'F', 'E', 'S', 'N', 'A', 'P', '\0'};
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 4 + 8;
constexpr std::size_t kTrailerBytes = 4;
enum class Kind : std::uint32_t { engine = 1, combiner = 2 };

void putLittle(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t getLittle(const std::uint8_t* in, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return v;
}

// An output stream buffer that only counts (the sizing pass) or writes into memory that was
// sized by that pass.
class MemoryOut : public std::streambuf {
  public:
    explicit MemoryOut(std::uint8_t* to = nullptr) : to_(to) {}
    std::size_t written() const { return written_; }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // An empty block may come from a list without storage (a null pointer).
        if (to_ != nullptr && n > 0) std::memcpy(to_ + written_, s, static_cast<std::size_t>(n));
        written_ += static_cast<std::size_t>(n);
        return n;
    }
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char b = traits_type::to_char_type(c);
        xsputn(&b, 1);
        return c;
    }

  private:
    std::uint8_t* to_;
    std::size_t written_ = 0;
};

// An input stream buffer over memory that tells how much is left.
class MemoryIn : public std::streambuf {
  public:
    MemoryIn(const std::uint8_t* data, std::size_t size) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(p, p, p + size);
    }
    std::size_t left() const { return static_cast<std::size_t>(egptr() - gptr()); }
};

// Whether this processor stores numbers little-endian, the byte order of the archive.
bool littleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Writing: numbers through the portable archive, sizes as uint64.
class Writer {
  public:
    static constexpr bool loading = false;
    explicit Writer(std::streambuf& out) : stream_(&out), archive_(stream_) {}
    template <class T>
    void number(T& v) {
        archive_(v);
    }
    template <class T>
    void numberOrNaN(T& v) {
        archive_(v);
    }
    std::size_t size(std::size_t n, std::size_t) {
        std::uint64_t v = n;
        archive_(v);
        return n;
    }
    void bytes(char* data, std::size_t n) { archive_(cereal::binary_data(data, n)); }
    // `n` numbers at once: on a little-endian processor as one block (the bytes the archive
    // writes for them one by one), elsewhere one by one.
    template <class T>
    void numbers(T* v, std::size_t n) {
        if (n == 0) return;
        if (littleEndian())
            bytes(reinterpret_cast<char*>(v), n * sizeof(T));
        else
            for (std::size_t i = 0; i < n; ++i) archive_(v[i]);
    }

  private:
    std::ostream stream_;
    cereal::PortableBinaryOutputArchive archive_;
};

// Reading: every size checked against the bytes left before anything is allocated for it, so
// that a hostile length cannot make the reader allocate more than the input could fill.
class Reader {
  public:
    static constexpr bool loading = true;
    explicit Reader(MemoryIn& in) : in_(in), stream_(&in), archive_(stream_) {}
    // Every number an engine stores is finite (the few that may be not-a-number are read with
    // numberOrNaN): a snapshot must not bring in what a request could not.
    template <class T>
    void number(T& v) {
        archive_(v);
        if constexpr (std::is_floating_point_v<T>) requireFinite(&v, 1);
    }
    template <class T>
    void numberOrNaN(T& v) {
        archive_(v);
        if (!std::isnan(v)) requireFinite(&v, 1);
    }
    std::size_t size(std::size_t, std::size_t elementBytes) {
        std::uint64_t v = 0;
        archive_(v);
        if (v > in_.left() / (elementBytes == 0 ? 1 : elementBytes))
            throw SnapshotError("snapshot: a length runs past the end of the snapshot");
        return static_cast<std::size_t>(v);
    }
    void bytes(char* data, std::size_t n) { archive_(cereal::binary_data(data, n)); }
    template <class T>
    void numbers(T* v, std::size_t n) {
        if (n == 0) return;
        if (littleEndian())
            bytes(reinterpret_cast<char*>(v), n * sizeof(T));
        else
            for (std::size_t i = 0; i < n; ++i) archive_(v[i]);
        if constexpr (std::is_floating_point_v<T>) requireFinite(v, n);
    }

  private:
    template <class T>
    static void requireFinite(const T* v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(v[i])) throw SnapshotError("snapshot: a number is not finite");
    }

    MemoryIn& in_;
    std::istream stream_;
    cereal::PortableBinaryInputArchive archive_;
};

// ---- values, containers and shared records, one function for both directions

template <class Ar, class T>
std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>> io(Ar& ar, T& v) {
    ar.number(v);
}

// A truth value as one byte, 0 or 1: any other byte is refused rather than loaded into a bool.
template <class Ar>
void io(Ar& ar, bool& v) {
    std::uint8_t b = v ? 1 : 0;
    ar.number(b);
    if (b > 1) throw SnapshotError("snapshot: a truth value is neither 0 nor 1");
    v = b == 1;
}

template <class Ar, class T>
std::enable_if_t<std::is_enum_v<T>> io(Ar& ar, T& v) {
    auto n = static_cast<std::int64_t>(v);
    ar.number(n);
    v = static_cast<T>(n);
}

template <class Ar>
void io(Ar& ar, std::string& s) {
    const std::size_t n = ar.size(s.size(), 1);
    if constexpr (Ar::loading) s.resize(n);
    ar.bytes(s.data(), n);
}

// A time, refused on reading outside the range of requests' times (from the epoch to the year
// 2261), so that no difference of two times the engine takes can overflow.
template <class Ar>
void io(Ar& ar, SystemTime& t) {
    std::int64_t ticks = t.time_since_epoch().count();
    ar.number(ticks);
    if constexpr (Ar::loading) {
        constexpr auto latest = std::chrono::duration_cast<SystemTime::duration>(
            std::chrono::milliseconds(9200000000000LL));
        if (ticks < 0 || ticks > latest.count())
            throw SnapshotError("snapshot: a time is out of range");
    }
    t = SystemTime(SystemTime::duration(ticks));
}

template <class Ar, class T, std::size_t N>
void io(Ar& ar, std::array<T, N>& a) {
    for (T& v : a) io(ar, v);
}

template <class Ar, class A, class B>
void io(Ar& ar, std::pair<A, B>& p) {
    io(ar, p.first);
    io(ar, p.second);
}

// The least number of bytes one element takes in the body, to bound claimed lengths.
template <class T>
constexpr std::size_t leastBytes() {
    if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
    return sizeof(T) >= 12 && std::is_trivially_copyable_v<T> ? sizeof(T) : 1;
}

template <class T>
struct IsNumberArray : std::false_type {};
template <class T, std::size_t N>
struct IsNumberArray<std::array<T, N>>
    : std::bool_constant<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>> {};

template <class Ar, class T>
void io(Ar& ar, std::vector<T>& v) {
    const std::size_t n = ar.size(v.size(), leastBytes<T>());
    if constexpr (Ar::loading) v.assign(n, T{});
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        ar.numbers(v.data(), n);
    } else if constexpr (IsNumberArray<T>::value) {
        ar.numbers(v.empty() ? nullptr : v.front().data(), n * std::tuple_size_v<T>);
    } else {
        for (T& e : v) io(ar, e);
    }
}

template <class Ar, class T>
void io(Ar& ar, std::deque<T>& v) {
    const std::size_t n = ar.size(v.size(), leastBytes<T>());
    if constexpr (Ar::loading) v.assign(n, T{});
    for (T& e : v) io(ar, e);
}

template <class Ar, class K, class V>
void io(Ar& ar, std::map<K, V>& m) {
    const std::size_t n = ar.size(m.size(), 2);
    if constexpr (Ar::loading) {
        m.clear();
        for (std::size_t i = 0; i < n; ++i) {
            std::pair<K, V> e;
            io(ar, e);
            m.emplace_hint(m.end(), std::move(e));
        }
    } else {
        for (auto& [key, value] : m) {
            K k = key;
            io(ar, k);
            io(ar, value);
        }
    }
}

// Records shared between tags by pointer (gateway copies of tracks, zone sets): written once
// each in a table, referred to by index.
template <class T>
struct SharedTable {
    std::vector<std::shared_ptr<const T>> items;
    std::unordered_map<const T*, std::uint32_t> index;

    std::uint32_t indexOf(const std::shared_ptr<const T>& p) {
        const auto found = index.find(p.get());
        if (found != index.end()) return found->second;
        const auto i = static_cast<std::uint32_t>(items.size());
        items.push_back(p);
        index.emplace(p.get(), i);
        return i;
    }
    const std::shared_ptr<const T>& at(std::uint32_t i) const {
        if (i >= items.size()) throw SnapshotError("snapshot: a shared record is missing");
        return items[i];
    }
};

}  // namespace

namespace detail {

namespace {

// CRC-32C one byte at a time, from a table.
std::uint32_t crc32cPortable(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

#if DFE_X86_SIMD
// The same with the processor's CRC-32C instruction (SSE4.2, which every AVX2 processor has),
// eight bytes at a time.
[[gnu::target("sse4.2")]] std::uint32_t crc32cInstruction(const std::uint8_t* data,
                                                          std::size_t size, std::uint32_t crc) {
    std::uint64_t c = crc;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        c = _mm_crc32_u64(c, word);
    }
    return crc32cPortable(data + i, size - i, static_cast<std::uint32_t>(c));
}
#endif

}  // namespace

std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
#if DFE_X86_SIMD
    if (useAvx2()) return ~crc32cInstruction(data, size, 0xFFFFFFFFu);
#endif
    return ~crc32cPortable(data, size, 0xFFFFFFFFu);
}

}  // namespace detail

// The snapshot's view of the engine's classes, private parts included.
struct SnapshotAccess {
    struct Shared {
        SharedTable<Gateway> gateways;
        SharedTable<ZoneSet> zoneSets;
    };

    template <class Ar, class T, std::size_t N>
    static void recent(Ar& ar, detail::Recent<T, N>& r) {
        const std::size_t n = ar.size(r.count, leastBytes<T>());
        if (n > N) throw SnapshotError("snapshot: a history is longer than it can be");
        r.count = n;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
            ar.numbers(r.values.data(), n);
        else
            for (std::size_t i = 0; i < n; ++i) io(ar, r.values[i]);
    }

    // What the host gave: fixed for the object's life.
    template <class Ar>
    static void mounting(Ar& ar, Gateway& g) {
        io(ar, g.mac);
        io(ar, g.mapId);
        io(ar, g.x);
        io(ar, g.y);
        io(ar, g.z);
        io(ar, g.elevation);
        io(ar, g.azimuth);
        io(ar, g.rotation);
        io(ar, g.type);
        io(ar, g.modelName);
    }

    // What zone registration found.
    template <class Ar>
    static void zoneOf(Ar& ar, Gateway& g) {
        io(ar, g.zoneMode);
        io(ar, g.zoneId);
    }

    template <class Ar>
    static void gateway(Ar& ar, Gateway& g) {
        mounting(ar, g);
        zoneOf(ar, g);
    }

    template <class Ar>
    static void zoneSet(Ar& ar, ZoneSet& s) {
        const std::size_t n = ar.size(s.zones.size(), 1);
        if constexpr (Ar::loading) s = ZoneSet{};
        for (std::size_t i = 0; i < n; ++i) {
            Zone z;
            if constexpr (!Ar::loading) z = s.zones[i];
            io(ar, z.id);
            io(ar, z.mapId);
            const std::size_t points = ar.size(z.points.size(), 1);
            if constexpr (Ar::loading) z.points.assign(points, ZonePoint{});
            for (ZonePoint& p : z.points) {
                io(ar, p.x);
                io(ar, p.y);
                io(ar, p.z);
                io(ar, p.gate);
                io(ar, p.enterDistance);
                io(ar, p.leaveDistance);
            }
            io(ar, z.zoneMode);
            if constexpr (Ar::loading) s.add(std::move(z));
        }
    }

    template <class Ar>
    static void location(Ar& ar, Location& l) {
        io(ar, l.x);
        io(ar, l.y);
        io(ar, l.z);
        io(ar, l.rssi);
        io(ar, l.mapId);
        io(ar, l.zoneId);
        io(ar, l.locate_type);
        io(ar, l.timestamp);
        io(ar, l.confidence);
    }

    // A table of shared records: on writing, the records `shared` collected; on reading, new
    // records built from the snapshot.
    template <class Ar, class T, class Record>
    static void table(Ar& ar, SharedTable<T>& shared, Record record) {
        const std::size_t n = ar.size(shared.items.size(), 1);
        for (std::size_t i = 0; i < n; ++i) {
            T value;
            if constexpr (!Ar::loading) value = *shared.items[i];
            record(ar, value);
            if constexpr (Ar::loading)
                shared.items.push_back(std::make_shared<T>(std::move(value)));
        }
    }

    template <class Ar, class T>
    static void sharedRef(Ar& ar, SharedTable<T>& shared, std::shared_ptr<const T>& p) {
        std::uint32_t i = 0;
        if constexpr (!Ar::loading) i = shared.indexOf(p);
        io(ar, i);
        if constexpr (Ar::loading) p = shared.at(i);
    }

    template <class Ar>
    static void track(Ar& ar, GatewayData& t, Shared& shared) {
        io(ar, t.beaconHeight);
        recent(ar, t.timeHistory);
        recent(ar, t.rssiHistory);
        recent(ar, t.xHistory);
        recent(ar, t.yHistory);
        io(ar, t.distanceHistory);
        io(ar, t.filterWindow);
        io(ar, t.alpha);
        io(ar, t.rateCount);
        io(ar, t.rateStart);
        io(ar, t.gwDelay);
        io(ar, t.measuredRate);
        io(ar, t.lastTime);
        io(ar, t.theta);
        io(ar, t.phi);
        io(ar, t.rssi);
        io(ar, t.thetaSmooth);
        io(ar, t.phiSmooth);
        io(ar, t.rssiSmooth);
        io(ar, t.distanceSmooth);
        io(ar, t.x);
        io(ar, t.y);
        io(ar, t.positionHeight);
        io(ar, t.smoothX);
        io(ar, t.smoothY);
        io(ar, t.smoothHeight);
        io(ar, t.thetaError);
        io(ar, t.phiError);
        io(ar, t.errorArea);
        io(ar, t.phiTangent);
        io(ar, t.phiTangentOf);
        bool angles = t.angleHistories.get() != nullptr;
        io(ar, angles);
        if (angles) {
            detail::AngleHistories& h = t.angleHistories.make();
            recent(ar, h.theta);
            recent(ar, h.phi);
            recent(ar, h.weight);
        }
        sharedRef(ar, shared.gateways, t.config);
    }

    template <class Ar>
    static void beacon(Ar& ar, Beacon& b, Shared& shared) {
        io(ar, b.mac);
        io(ar, b.hz);
        io(ar, b.beaconParamsFlag);
        io(ar, b.filterWindow);
        io(ar, b.alpha);
        io(ar, b.staticStatus);
        io(ar, b.gsensorHistory);
        io(ar, b.gsensorHistorySize);
        io(ar, b.staticCount);
        io(ar, b.movingCount);
        io(ar, b.gsensorThreshold);
        io(ar, b.maxGateways);
        io(ar, b.height);
        // Not a number when nothing qualified for the solver.
        ar.numberOrNaN(b.solverX);
        ar.numberOrNaN(b.solverY);
        io(ar, b.smoothX);
        io(ar, b.smoothY);
        io(ar, b.outputHeight);
        io(ar, b.lastX);
        io(ar, b.lastY);
        io(ar, b.firstOutput);
        io(ar, b.updateCount);
        recent(ar, b.xSolverHistory);
        recent(ar, b.ySolverHistory);
        const std::size_t tracks = ar.size(b.tracks.size(), 1);
        if constexpr (Ar::loading) b.tracks.assign(tracks, GatewayData());
        for (GatewayData& t : b.tracks) track(ar, t, shared);
        io(ar, b.zoneCounts);
        io(ar, b.zoneId);
        io(ar, b.prevZoneId);
        io(ar, b.outputPrevZoneId);
        io(ar, b.outputZoneId);
        io(ar, b.outputZoneIndex);
        io(ar, b.gateDistance);
        io(ar, b.gateHold);
        io(ar, b.gateZoneIndex);
        io(ar, b.gateEdgeIndex);
        io(ar, b.zoneHistory);
        io(ar, b.zoneWindow);
        io(ar, b.zoneReady);
        sharedRef(ar, shared.zoneSets, b.zoneSet);
        io(ar, b.rateCount);
        io(ar, b.aoaCount);
        io(ar, b.rssiCount);
        io(ar, b.measuredRate);
        io(ar, b.rateStart);
        io(ar, b.beaconDelay);
        io(ar, b.gwDelay);
        io(ar, b.gsensorCount);
        io(ar, b.gsensorRate);
        io(ar, b.gsensorStart);
        io(ar, b.seenOrder);
        io(ar, b.newestRequest);
        io(ar, b.pi);
        io(ar, b.nearestIndex);
        io(ar, b.nearestMac);
        io(ar, b.nearestRssi);
        io(ar, b.nearestLevel);
        io(ar, b.peakLevel);
        io(ar, b.rssiRatio);
        io(ar, b.freshTimeout);
        io(ar, b.locateMapId);
        io(ar, b.mapId);
        io(ar, b.snapPending);
        io(ar, b.snapX);
        io(ar, b.snapY);
        io(ar, b.snapZ);
        io(ar, b.gsensorMode);
        io(ar, b.gsensorScale);
        io(ar, b.staticFactor);
        io(ar, b.movingFactor);
        io(ar, b.jumpMode);
        io(ar, b.jumpThreshold);
        io(ar, b.mapSwitchMode);
        io(ar, b.initialLockCount);
        io(ar, b.mapSwitchCount);
        location(ar, b.lastLocation);
        io(ar, b.maxGatewayRate);
        io(ar, b.minTanToGateway);
        tracking(ar, b.tracking);
        motionFilter(ar, b.outputFilter);
        io(ar, b.solverNoise);
        io(ar, b.solverAge);
        io(ar, b.transmissionStart);
        io(ar, b.heardTransmission);
        io(ar, b.transmissionGap);
        io(ar, b.transmissionRequests);
        io(ar, b.requestsPerTransmission);
        if constexpr (Ar::loading) {
            requireConsistent(b);
            // The identifier the tracks share, as the tag's first new track would make it.
            b.trackMac = std::make_shared<const std::string>(b.mac);
            for (GatewayData& t : b.tracks) t.tagMac = b.trackMac;
        }
    }

    // The indices a tag's state holds point into what it holds: a snapshot whose numbers were
    // changed (with its checksum made right again) must not make a later request read out of
    // bounds.
    static constexpr double kMostReportsPerSecond = 1000000;
    static void requireConsistent(const Beacon& b) {
        const auto zones = static_cast<long long>(b.zoneSet->zones.size());
        const auto tracks = static_cast<long long>(b.tracks.size());
        bool ok = b.nearestIndex >= 0 && b.nearestIndex < std::max(tracks, 1LL) &&
                  b.outputZoneIndex >= 0 && b.outputZoneIndex < std::max(zones, 1LL) &&
                  b.filterWindow >= 1 && b.gsensorHistorySize >= 0 && b.zoneWindow >= 0;
        for (const int z : b.zoneHistory) ok = ok && z >= -1 && z < zones;
        // The output falls back to the last one when it leaves single precision, so the last
        // one, and the heights a result carries, are always within it.
        auto single = [](double v) { return std::fabs(v) <= std::numeric_limits<float>::max(); };
        ok = ok && single(b.lastX) && single(b.lastY) && single(b.height) && single(b.outputHeight);
        if (ok && b.gateHold)
            ok = b.gateZoneIndex >= 0 && b.gateZoneIndex < zones && b.gateEdgeIndex >= 0 &&
                 static_cast<std::size_t>(b.gateEdgeIndex) <
                     b.zoneSet->zones[static_cast<std::size_t>(b.gateZoneIndex)].points.size();
        // Measured rates size the zone vote's window and the motion test's span.
        auto rate = [](double r) { return r >= 0 && r <= kMostReportsPerSecond; };
        // So do the counts the next rates are taken from.
        ok = ok && rate(b.measuredRate) && rate(b.gsensorRate) && rate(b.rateCount) &&
             rate(b.aoaCount) && rate(b.rssiCount) && rate(b.gsensorCount) &&
             rate(b.requestsPerTransmission) && b.transmissionRequests >= 0;
        for (const GatewayData& t : b.tracks)
            ok = ok && t.filterWindow >= 1 && rate(t.measuredRate) && rate(t.rateCount);
        if (!ok) throw SnapshotError("snapshot: a tag's state is inconsistent");
    }

    template <class Ar>
    static void quorum(Ar& ar, QuorumTime& q) {
        io(ar, q.newest);
        io(ar, q.quorum);
        io(ar, q.past);
        if constexpr (Ar::loading) {
            // `past` counts the sources after the quorum's time, exactly.
            std::size_t after = 0;
            for (const auto& [source, t] : q.newest) after += t > q.quorum ? 1 : 0;
            if (q.past != after) throw SnapshotError("snapshot: its event time is inconsistent");
        }
    }

    template <class Ar>
    static void tracking(Ar& ar, TrackingOptions& t) {
        MotionFilterSettings& m = t.motionFilter;
        io(ar, m.enabled);
        io(ar, m.movingAccel);
        io(ar, m.stillAccel);
        io(ar, m.angleError);
        io(ar, m.minNoise);
        io(ar, m.strengthNoise);
        io(ar, m.gate);
        io(ar, m.gateSeconds);
        io(ar, m.window);
        io(ar, t.bearingCheck.enabled);
        io(ar, t.bearingCheck.maxAngle);
        io(ar, t.bearingCheck.minBearings);
        io(ar, t.motionPerTransmission);
        io(ar, t.freshnessPeriods);
        io(ar, t.floorVote.enabled);
        io(ar, t.floorVote.margin);
        io(ar, t.floorVote.silentPeriods);
        if constexpr (Ar::loading) {
            try {
                requireTrackingOptions(t);
            } catch (const std::invalid_argument&) {
                throw SnapshotError("snapshot: a tracking setting is out of its range");
            }
        }
    }

    template <class Ar>
    static void motionFilter(Ar& ar, MotionFilter& f) {
        io(ar, f.running);
        io(ar, f.px);
        io(ar, f.py);
        io(ar, f.velocityX);
        io(ar, f.velocityY);
        io(ar, f.p00);
        io(ar, f.p01);
        io(ar, f.p11);
        io(ar, f.time);
        io(ar, f.outside);
        io(ar, f.outsideSince);
    }

    template <class Ar>
    static void eventTime(Ar& ar, SharedEventTime& t) {
        io(ar, t.agedAt);
        quorum(ar, t.gateways);
        io(ar, t.sources);
        io(ar, t.newestSource);
        io(ar, t.newest);
        io(ar, t.runnerUp);
    }

    template <class Ar>
    static void recency(Ar& ar, RecencyOrder& r) {
        io(ar, r.order);
        io(ar, r.next);
    }

    template <class Ar>
    static void counts(Ar& ar, TagCounts& c) {
        io(ar, c.expired);
        io(ar, c.evicted);
    }

    // The settings that fix what an engine is built as: checked, never restored.
    template <class Ar>
    static void configuration(Ar& ar, const std::vector<Gateway>& list, float height,
                              const TagLifetime& lifetime, std::int64_t sourceCount) {
        std::size_t n = ar.size(list.size(), 1);
        for (std::size_t i = 0; i < n; ++i) {
            Gateway g = list[i];
            mounting(ar, g);
        }
        float h = height;
        double timeout = lifetime.tagTimeoutMs, lead = lifetime.maxLeadMs;
        auto cap = static_cast<std::uint64_t>(lifetime.maxTags);
        io(ar, h);
        io(ar, timeout);
        io(ar, cap);
        io(ar, lead);
        io(ar, sourceCount);
    }

    static std::uint32_t fingerprint(const Algorithm& e) {
        return fingerprintOf([&](Writer& w) {
            configuration(w, e.gatewayList, e.beaconHeight, e.lifetime,
                          static_cast<std::int64_t>(e.sourceCountChoice));
        });
    }
    static std::uint32_t fingerprint(const AoaRssiCombiner& c) {
        return fingerprintOf(
            [&](Writer& w) { configuration(w, c.gatewayList, c.beaconHeight, c.lifetime, -1); });
    }

    template <class Write>
    static std::uint32_t fingerprintOf(Write write) {
        MemoryOut count;
        {
            Writer w(count);
            write(w);
        }
        std::vector<std::uint8_t> bytes(count.written());
        MemoryOut out(bytes.data());
        {
            Writer w(out);
            write(w);
        }
        return detail::crc32c(bytes.data(), bytes.size());
    }

    template <class Ar>
    static void engine(Ar& ar, Algorithm& e) {
        Shared shared;
        // The records the tags share, collected before they are written.
        if constexpr (!Ar::loading) {
            shared.zoneSets.indexOf(e.zoneSet);
            for (auto& [key, g] : e.trackGateways) shared.gateways.indexOf(g);
            for (auto& [mac, b] : e.beacons) {
                shared.zoneSets.indexOf(b.zoneSet);
                for (const GatewayData& t : b.tracks) shared.gateways.indexOf(t.config);
            }
        }
        table(ar, shared.gateways, [](Ar& a, Gateway& g) { gateway(a, g); });
        table(ar, shared.zoneSets, [](Ar& a, ZoneSet& s) { zoneSet(a, s); });
        listZones(ar, e.gatewayList);
        keyed(ar, e.gateways, ar.size(e.gateways.size(), 2), [&](Gateway& g) { gateway(ar, g); });
        io(ar, e.smoothLevel);
        io(ar, e.beaconDelayTable);
        io(ar, e.beaconParamsFlag);
        io(ar, e.filterWindow);
        io(ar, e.alpha);
        io(ar, e.gsensorHistorySize);
        io(ar, e.gsensorThreshold);
        io(ar, e.maxGateways);
        io(ar, e.freshnessLimit);
        io(ar, e.minPeak2Mean);
        io(ar, e.rssiA);
        io(ar, e.beaconHeights);
        io(ar, e.beaconParams);
        io(ar, e.beaconGroupOf);
        io(ar, e.gsensorMode);
        io(ar, e.gsensorScale);
        io(ar, e.staticFactor);
        io(ar, e.movingFactor);
        io(ar, e.jumpMode);
        io(ar, e.jumpThreshold);
        io(ar, e.smoothMode);
        io(ar, e.signalFilterMode);
        io(ar, e.circleSignalFilter);
        io(ar, e.kiteSignalFilter);
        io(ar, e.mapSwitchMode);
        io(ar, e.paramsText);
        tracking(ar, e.tracking);
        groups(ar, e.beaconsGroups);
        references(ar, e.staticBeacons);
        std::shared_ptr<const ZoneSet> zones = e.zoneSet;
        sharedRef(ar, shared.zoneSets, zones);
        if constexpr (Ar::loading) e.zoneSet = std::const_pointer_cast<ZoneSet>(zones);
        const std::size_t copies = ar.size(e.trackGateways.size(), 2);
        if constexpr (Ar::loading) {
            e.trackGateways.clear();
            for (std::size_t i = 0; i < copies; ++i) {
                std::string key;
                std::shared_ptr<const Gateway> g;
                io(ar, key);
                sharedRef(ar, shared.gateways, g);
                e.trackGateways.emplace_hint(e.trackGateways.end(), std::move(key), std::move(g));
            }
        } else {
            for (auto& [key, g] : e.trackGateways) {
                std::string k = key;
                io(ar, k);
                sharedRef(ar, shared.gateways, g);
            }
        }
        const std::size_t tags = ar.size(e.beacons.size(), 2);
        if constexpr (Ar::loading) {
            e.beacons.clear();
            for (std::size_t i = 0; i < tags; ++i) {
                std::string key;
                io(ar, key);
                Beacon& b = e.beacons.emplace_hint(e.beacons.end(), key, Beacon())->second;
                beacon(ar, b, shared);
                b.logSink = e.logSink;
            }
        } else {
            for (auto& [key, b] : e.beacons) {
                std::string k = key;
                io(ar, k);
                beacon(ar, b, shared);
            }
        }
        recency(ar, e.tagsBySeen);
        eventTime(ar, e.agingTime);
        counts(ar, e.dropped);
    }

    // The zone fields of a gateway list whose mountings the fingerprint checked.
    template <class Ar>
    static void listZones(Ar& ar, std::vector<Gateway>& list) {
        if (ar.size(list.size(), 1) != list.size())
            throw SnapshotError("snapshot: its gateway list does not match");
        for (Gateway& g : list) zoneOf(ar, g);
    }

    template <class Ar>
    static void groups(Ar& ar, std::map<std::string, BeaconsGroup>& m) {
        const std::size_t n = ar.size(m.size(), 2);
        auto one = [&](BeaconsGroup& g) {
            io(ar, g.group_mac);
            io(ar, g.beacon_macs);
            io(ar, g.relative_x);
            io(ar, g.relative_y);
            io(ar, g.relative_z);
        };
        keyed(ar, m, n, one);
    }

    template <class Ar>
    static void references(Ar& ar, std::map<std::string, StaticBeacon>& m) {
        const std::size_t n = ar.size(m.size(), 2);
        auto one = [&](StaticBeacon& s) {
            io(ar, s.static_beacon_mac);
            io(ar, s.map_id);
            io(ar, s.static_x);
            io(ar, s.static_y);
            io(ar, s.static_z);
            io(ar, s.tx_rssi);
        };
        keyed(ar, m, n, one);
    }

    // A map from identifiers to records written by `one`.
    template <class Ar, class V, class One>
    static void keyed(Ar& ar, std::map<std::string, V>& m, std::size_t n, One one) {
        if constexpr (Ar::loading) {
            m.clear();
            for (std::size_t i = 0; i < n; ++i) {
                std::string key;
                io(ar, key);
                one(m.emplace_hint(m.end(), std::move(key), V())->second);
            }
        } else {
            for (auto& [key, value] : m) {
                std::string k = key;
                io(ar, k);
                one(value);
            }
        }
    }

    template <class Ar>
    static void combiner(Ar& ar, AoaRssiCombiner& c) {
        const std::size_t tags = ar.size(c.histories.size(), 2);
        auto one = [&](ResultHistory& h) {
            const std::size_t n = ar.size(h.entries.size(), 1);
            if constexpr (Ar::loading) h.entries.assign(n, Location());
            for (Location& l : h.entries) location(ar, l);
            io(ar, h.leadingRun);
            if (h.leadingRun > h.entries.size())
                throw SnapshotError("snapshot: a result history is inconsistent");
            io(ar, h.seenOrder);
        };
        keyed(ar, c.histories, tags, one);
        ZoneSet zones;
        if constexpr (!Ar::loading)
            for (const Zone& z : c.zones) zones.add(z);
        zoneSet(ar, zones);
        if constexpr (Ar::loading) c.zones = zones.zones;
        listZones(ar, c.gatewayList);
        io(ar, c.zoneLocatorType);
        io(ar, c.aoaCounts);
        io(ar, c.rssiCounts);
        io(ar, c.zoneTypesReady);
        recency(ar, c.tagsBySeen);
        eventTime(ar, c.agingTime);
        counts(ar, c.dropped);
    }
};

namespace {

template <class Object>
std::vector<std::uint8_t> snapshotOf(const Object& object, Kind kind) {
    // Writing reads every field; nothing is changed (the archive takes references).
    auto& state = const_cast<Object&>(object);
    auto body = [&](Writer& w) {
        if constexpr (std::is_same_v<Object, Algorithm>)
            SnapshotAccess::engine(w, state);
        else
            SnapshotAccess::combiner(w, state);
    };
    MemoryOut count;
    {
        Writer w(count);
        body(w);
    }
    const std::size_t bodyBytes = count.written();
    std::vector<std::uint8_t> out(kHeaderBytes + bodyBytes + kTrailerBytes);
    std::memcpy(out.data(), kMagic, 8);
    putLittle(out.data() + 8, kSnapshotVersion, 4);
    putLittle(out.data() + 12, static_cast<std::uint32_t>(kind), 4);
    putLittle(out.data() + 16, SnapshotAccess::fingerprint(object), 4);
    putLittle(out.data() + 20, bodyBytes, 8);
    MemoryOut into(out.data() + kHeaderBytes);
    {
        Writer w(into);
        body(w);
    }
    const std::size_t checked = kHeaderBytes + bodyBytes;
    putLittle(out.data() + checked, detail::crc32c(out.data(), checked), 4);
    return out;
}

// The body of a snapshot of `kind` for an object of configuration `fingerprint`, after every
// check of its frame.
std::pair<const std::uint8_t*, std::size_t> checkedBody(const std::uint8_t* data, std::size_t size,
                                                        Kind kind, std::uint32_t fingerprint) {
    if (data == nullptr || size < kHeaderBytes + kTrailerBytes || std::memcmp(data, kMagic, 8) != 0)
        throw SnapshotError("snapshot: not a snapshot of this engine (no snapshot header)");
    const auto version = static_cast<std::uint32_t>(getLittle(data + 8, 4));
    if (version == 0 || version > kSnapshotVersion)
        throw SnapshotError("snapshot: format version " + std::to_string(version) +
                            " is newer than this build reads (" + std::to_string(kSnapshotVersion) +
                            ")");
    const std::uint64_t bodyBytes = getLittle(data + 20, 8);
    if (bodyBytes != size - kHeaderBytes - kTrailerBytes)
        throw SnapshotError("snapshot: truncated or extended (its length does not match)");
    const std::size_t checked = kHeaderBytes + static_cast<std::size_t>(bodyBytes);
    if (detail::crc32c(data, checked) != static_cast<std::uint32_t>(getLittle(data + checked, 4)))
        throw SnapshotError("snapshot: corrupted (its checksum does not match)");
    if (static_cast<Kind>(getLittle(data + 12, 4)) != kind)
        throw SnapshotError(kind == Kind::engine
                                ? "snapshot: not an Algorithm's (a combiner's snapshot?)"
                                : "snapshot: not an AoaRssiCombiner's (an engine's snapshot?)");
    if (static_cast<std::uint32_t>(getLittle(data + 16, 4)) != fingerprint)
        throw SnapshotError(
            "snapshot: taken with another configuration (gateways, tag height, lifetime options "
            "or planar source count)");
    return {data + kHeaderBytes, static_cast<std::size_t>(bodyBytes)};
}

template <class Object, class Load>
void restoreInto(Object& object, const std::uint8_t* data, std::size_t size, Kind kind, Load load) {
    const auto [body, bytes] = checkedBody(data, size, kind, SnapshotAccess::fingerprint(object));
    Object staged = object;
    MemoryIn in(body, bytes);
    try {
        Reader r(in);
        load(r, staged);
    } catch (const SnapshotError&) {
        throw;
    } catch (const cereal::Exception&) {
        throw SnapshotError("snapshot: truncated inside its body");
    }
    if (in.left() != 0) throw SnapshotError("snapshot: bytes left over after its body");
    object = std::move(staged);
}

}  // namespace

std::vector<std::uint8_t> takeSnapshot(const Algorithm& engine) {
    return snapshotOf(engine, Kind::engine);
}

std::vector<std::uint8_t> takeSnapshot(const AoaRssiCombiner& combiner) {
    return snapshotOf(combiner, Kind::combiner);
}

void restoreSnapshot(Algorithm& engine, const std::uint8_t* data, std::size_t size) {
    restoreInto(engine, data, size, Kind::engine,
                [](Reader& r, Algorithm& e) { SnapshotAccess::engine(r, e); });
}

void restoreSnapshot(AoaRssiCombiner& combiner, const std::uint8_t* data, std::size_t size) {
    restoreInto(combiner, data, size, Kind::combiner,
                [](Reader& r, AoaRssiCombiner& c) { SnapshotAccess::combiner(r, c); });
}

}  // namespace dfe
