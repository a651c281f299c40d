// Hostile snapshots: a real engine snapshot with bytes changed, cut short or extended, its
// checksum made right again half of the time so that the body's reader is reached, then
// restored into a fresh engine, which is then used.
// Promise: no crash, no undefined behaviour, no runaway allocation; a snapshot is either
// restored or refused with SnapshotError (the engine then unchanged); a restored engine answers
// requests with finite positions or standard exceptions, and snapshots again.
#include "snapshot/Snapshot.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "FuzzTarget.h"
#include "core/Algorithm.h"
#include "core/Clock.h"
#include "core/LogSink.h"

namespace {

using namespace dfe::fuzz;

std::vector<dfe::Gateway> gateways() {
    std::vector<dfe::Gateway> list;
    for (int k = 0; k < 3; ++k) {
        dfe::Gateway g("gw" + std::to_string(k), "m1", static_cast<float>(6 * k), 2, 3);
        g.type = k == 2 ? "rssi" : "aoa";
        list.push_back(g);
    }
    return list;
}

dfe::Algorithm freshEngine() {
    return dfe::Algorithm(gateways(), 1.2f, std::make_shared<dfe::DiscardLog>());
}

std::vector<std::string> request(dfe::Algorithm& e, int i) {
    const int16_t still[3] = {0, 0, 64};
    dfe::Package p("tag" + std::to_string(i % 3), {"gw" + std::to_string(i % 3)},
                   {{(i * 37) % 360, 20 + i % 30, i % 3 == 2 ? -55.0 : 400.0, 0.9}}, still, 10);
    p.timestamp = 1.7e12 + 100.0 * i;
    try {
        const dfe::Location l = e.locate(p).front();
        require(std::isfinite(l.x) && std::isfinite(l.y) && std::isfinite(l.rssi),
                "a restored engine gave a position that is not finite");
        return {l.mapId, l.zoneId};
    } catch (const std::exception& ex) {
        return {ex.what()};
    }
}

const Bytes& baseline() {
    static const Bytes bytes = [] {
        dfe::Algorithm e = freshEngine();
        e.addZone("z", "m1", {{0, 0, 0}, {5, 0, 0, true, 1, 1}, {5, 5, 0, true, 1, 1}, {0, 5, 0}});
        for (int i = 0; i < 60; ++i) request(e, i);
        return dfe::takeSnapshot(e);
    }();
    return bytes;
}

void fixChecksum(Bytes& b) {
    if (b.size() < 4) return;
    const size_t n = b.size() - 4;
    const uint32_t crc = dfe::detail::crc32c(b.data(), n);
    for (size_t i = 0; i < 4; ++i) b[n + i] = static_cast<uint8_t>(crc >> (8 * i));
}

void run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    dfe::ManualClock clock(dfe::SystemTime(std::chrono::seconds(1700000000)));
    dfe::ScopedClock scoped(clock);
    Bytes b = baseline();
    const uint8_t mode = in.u8();
    if (mode & 1) b.resize(in.below(b.size() + 64));  // cut short or extended with zeros
    for (int k = 0; k < 64 && !in.empty(); ++k) {
        if (b.empty()) break;
        const size_t at = in.below(b.size());
        b[at] = in.u8();
    }
    if (mode & 2) fixChecksum(b);
    dfe::Algorithm e = freshEngine();
    try {
        dfe::restoreSnapshot(e, b.data(), b.size());
    } catch (const dfe::SnapshotError&) {
        return;
    }
    for (int i = 60; i < 80; ++i) request(e, i);
    dfe::takeSnapshot(e);
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    out.push_back(Writer().u8(0).take());                   // the snapshot as it is
    out.push_back(Writer().u8(2).u16(40).u8(0xFF).take());  // a length in the body
    out.push_back(Writer().u8(3).u16(200).take());          // cut inside the body
    out.push_back(Writer().u8(2).u16(300).u8(7).u16(301).u8(1).take());
    return out;
}

}  // namespace

DFE_FUZZ_TARGET(snapshot, run, seeds);
