// Test support: what the estimator tests make their reports and engines from: the report
// generator's names, angle gateways of each array kind, an engine of each kind shared by the
// tests of a program, search results built by hand and the parts of an estimate by name.
#pragma once

#include <string>
#include <tuple>

#include "angles/CircularDetail.h"
#include "core/Algorithm.h"
#include "simulation/ReportGenerator.h"

namespace dfe {
namespace test_support {

using synth::CircularSpec;
using synth::Report;
using synth::ReportGenerator;
using synth::Source;

// An angle gateway of model `model` ("" the circular array, "RV-WREN-X" the third kind,
// "RV-TERN-X" the planar array) at (0, 0, 3) on map "map".
inline Gateway gatewayOf(const std::string& model, const std::string& mac = "gw") {
    Gateway g(mac, "map", 0, 0, 3);
    g.type = "aoa";
    g.modelName = model;
    return g;
}

// An engine with a single circular-array gateway.
inline const Algorithm& circularEngine() {
    static const Algorithm engine({gatewayOf("")}, 1.2f);
    return engine;
}

// An engine with a single gateway of the third array kind.
inline const Algorithm& kiteEngine() {
    static const Algorithm engine({gatewayOf("RV-WREN-X", "kite")}, 1.2f);
    return engine;
}

// A search result of the circular family at grid cell (a, e) with peak-to-mean ratio `p2m`,
// as the result mappings take it.
inline detail::Candidate candidateAt(int a, int e, double p2m) {
    detail::Candidate c;
    c.computed = true;
    c.A = a;
    c.E = e;
    c.p2m = p2m;
    return c;
}

inline double theta(const ThetaPhiRssi& r) {
    return std::get<0>(r);
}
inline double phi(const ThetaPhiRssi& r) {
    return std::get<1>(r);
}
inline double rssi(const ThetaPhiRssi& r) {
    return std::get<2>(r);
}
inline double weight(const ThetaPhiRssi& r) {
    return std::get<3>(r);
}

}  // namespace test_support
}  // namespace dfe
