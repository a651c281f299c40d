// Parameter strings: setParams and setBeaconParams on arbitrary text, then a tag located with
// the parameters they set.
// Promise: each call returns, raises runtime_error "stoi"/"stod" (setParams keeps the text and
// the values before the failing word, setBeaconParams stores the string), or refuses a value
// out of range with invalid_argument naming it and changes nothing. The values the engine then
// holds are within their ranges, and the tag's requests raise no logic error (a window of 0
// once made every one fail with an out-of-range index), only the positioning's runtime errors
// or the per-tag string's "stoi"/"stod"; every position is finite, and a tag heard by four
// gateways for three seconds is located.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "core/Algorithm.h"
#include "core/Clock.h"
#include "core/LogSink.h"

namespace {

using namespace dfe::fuzz;

bool conversionError(const std::runtime_error& e) {
    const std::string m = e.what();
    return m == "stoi" || m == "stod";
}

void requireRangeRefusal(const std::invalid_argument& e) {
    const std::string m = e.what();
    for (const char* field : {"filterWindow (", "alpha (", "gsensorHistorySize (",
                              "gsensorThreshold (", "beaconHeight"})
        if (m.rfind(field, 0) == 0) return;
    fail("unexpected refusal: " + m);
}

void requireInRange(const dfe::FilterParams& p) {
    require(p.filterWindow >= 1 && p.alpha > 0 && p.alpha <= 1 && p.gsensorHistorySize >= 1 &&
                p.gsensorThreshold >= 0 && std::isfinite(p.gsensorThreshold),
            "a filter value out of range was kept");
}

bool sameParams(const dfe::FilterParams& a, const dfe::FilterParams& b) {
    return a.filterWindow == b.filterWindow && a.alpha == b.alpha &&
           a.gsensorHistorySize == b.gsensorHistorySize && a.gsensorThreshold == b.gsensorThreshold;
}

const double kGatewayX[] = {0, 10, 0, 10}, kGatewayY[] = {0, 0, 10, 10};
constexpr double kGatewayZ = 3;

std::vector<dfe::Gateway> corners() {
    std::vector<dfe::Gateway> list;
    for (int k = 0; k < 4; ++k) {
        list.emplace_back("g" + std::to_string(k), "m", static_cast<float>(kGatewayX[k]),
                          static_cast<float>(kGatewayY[k]), static_cast<float>(kGatewayZ));
        list.back().type = "aoa";
    }
    return list;
}

// Three seconds of exact bearings from the four corners towards a tag standing at (4, 6),
// ten requests a second per gateway. Returns how many were located.
int locateTag(dfe::Algorithm& engine, dfe::ManualClock& clock, const std::string& tag,
              bool ownStringConverts) {
    int located = 0;
    for (int r = 0; r < 120; ++r) {
        const int k = r % 4;
        const double dx = 4 - kGatewayX[k], dy = 6 - kGatewayY[k];
        const double theta = std::fmod(std::atan2(dy, dx) * 180 / 3.14159265358979 + 360, 360);
        const double phi = std::atan2(std::hypot(dx, dy), kGatewayZ - 1.2) * 180 / 3.14159265358979;
        dfe::Package package(tag, {"g" + std::to_string(k)}, {{theta, phi, 900.0, 1.0}}, nullptr,
                             10);
        clock.advance(std::chrono::milliseconds(25));
        try {
            const std::vector<dfe::Location> out = engine.locate(package);
            require(out.size() == 1 && std::isfinite(out[0].x) && std::isfinite(out[0].y),
                    "locate returned other than one finite location");
            ++located;
        } catch (const std::runtime_error& e) {
            if (!ownStringConverts)
                require(conversionError(e), std::string("unexpected error: ") + e.what());
        } catch (const std::exception& e) {
            fail(std::string("locate raised a logic error: ") + e.what());
        }
    }
    return located;
}

void run(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t op = in.u8() % 3;
    dfe::ManualClock clock(dfe::SystemTime(std::chrono::seconds(1700000000)));
    dfe::ScopedClock scoped(clock);
    dfe::Algorithm engine(corners(), 1.2f);
    engine.logSink = std::make_shared<dfe::LineCollector>();
    if (op == 0) {
        const Bytes rest = in.rest();
        const std::string text(rest.begin(), rest.end());
        const dfe::FilterParams before = engine.filterParams();
        const bool flagBefore = engine.beaconParamsFlag;
        try {
            engine.setParams(text);
            require(engine.paramsText == text, "paramsText is not the text given");
        } catch (const std::runtime_error& e) {
            require(conversionError(e), std::string("unexpected parameter error: ") + e.what());
            require(engine.beaconParamsFlag == flagBefore, "failed setParams changed the flag");
            require(engine.paramsText == text, "paramsText is not the text given");
        } catch (const std::invalid_argument& e) {
            requireRangeRefusal(e);
            require(engine.paramsText.empty() && engine.beaconParamsFlag == flagBefore &&
                        sameParams(engine.filterParams(), before),
                    "a refused string changed the engine");
        }
        requireInRange(engine.filterParams());
        require(locateTag(engine, clock, "tag", true) > 0, "the tag was never located");
    } else if (op == 1) {
        const std::string mac = in.text(24);
        const float height = in.number32(5);
        const Bytes rest = in.rest();
        const std::string text(rest.begin(), rest.end());
        try {
            engine.setBeaconParams(mac, height, text);
        } catch (const std::invalid_argument& e) {
            requireRangeRefusal(e);
            require(engine.beaconParams.empty() && engine.beaconHeights.empty(),
                    "a refused per-tag string was stored");
            return;
        }
        require(std::isfinite(height), "a height that is not finite was stored");
        std::string key;
        for (char c : mac)
            if (c != ':') key.push_back(c);
        require(engine.beaconParams.size() == 1 && engine.beaconParams.at(key) == text,
                "per-tag string not stored under the key without colons");
        dfe::FilterParams own = engine.filterParams();
        bool converts = true;
        try {
            dfe::applyParamString(text, own);
        } catch (const std::runtime_error& e) {
            require(conversionError(e), std::string("unexpected parameter error: ") + e.what());
            converts = false;
        }
        const int located = locateTag(engine, clock, key, converts);
        // A height far from the gateways' may leave the tag unlocated; a string that does not
        // convert must.
        if (!converts) require(located == 0, "a tag with a malformed string was located");
        if (converts && std::fabs(height - 1.2f) < 1) require(located > 0, "tag never located");
    } else {
        const Bytes rest = in.rest();
        dfe::FilterParams p;
        try {
            dfe::applyParamString(std::string(rest.begin(), rest.end()), p);
        } catch (const std::runtime_error& e) {
            require(conversionError(e), std::string("unexpected parameter error: ") + e.what());
        } catch (const std::invalid_argument& e) {
            requireRangeRefusal(e);
        }
        requireInRange(p);
    }
}

std::vector<Bytes> seeds() {
    const std::vector<std::string> texts = {
        "",
        "--window 3 --alpha 0.2",
        "5 0.1 50 0 8",
        "5 0.1 50 0 8 9",
        "3 x",
        "x",
        "nan inf -inf 1e309",
        "12abc 0.7 0x1p3 -0 +4",
        "4294967296 1",
        "-2147483648 1e-320 2147483647",
        "\t\n 7 \v\f\r 0.5 --",
        "--a--b 1 -- 2",
        "-1 0.5",
        "0 0",
        "0x10 0.5",
        "3 1.5",
        "3 0.2 0",
        "3 0.2 4 1 -1",
        "2147483647 1 2147483647 inf 1e308",
    };
    std::vector<Bytes> out;
    for (const std::string& t : texts) {
        Writer w;
        w.u8(0);
        for (char c : t) w.u8(static_cast<uint8_t>(c));
        out.push_back(w.take());
    }
    for (const std::string& t :
         {std::string("4 0.3"), std::string("stoi?"), std::string("-1 .5")}) {
        Writer w;
        w.u8(1).text("aa:bb:cc:dd").number(1.5, 5);
        for (char c : t) w.u8(static_cast<uint8_t>(c));
        out.push_back(w.take());
    }
    for (const std::string& t : {std::string("9 0.9 9 9 9"), std::string("9 9")}) {
        Writer w;
        w.u8(2);
        for (char c : t) w.u8(static_cast<uint8_t>(c));
        out.push_back(w.take());
    }
    return out;
}

}  // namespace

DFE_FUZZ_TARGET(params, run, seeds);
