// Signal strength of a report in dB, for the engine's strength-only use.
#include <cmath>
#include <stdexcept>

#include "Algorithm.h"
#include "CircularDetail.h"

namespace dfe {

namespace detail {

HalfLevels halfLevels(const unsigned char* report) {
    const iq::GroupView x = iq::groupView(report);
    const iq::SweepView e = iq::evenGroups(x);
    const iq::SweepView o = iq::oddGroups(x);
    HalfLevels h;
    h.pe = sumModuli(e, 0, 16) * 0.0078125;
    h.po = sumModuli(o, 0, 16) * 0.0078125;
    if (h.pe == 0 || h.po == 0) throw std::runtime_error("zero rssi!");
    const double f = h.pe >= h.po ? halfStepDeg(e) : halfStepDeg(o);
    if (f > -19 || f < -26) throw std::runtime_error("freq error");
    return h;
}

}  // namespace detail

double Algorithm::calcRssi(const unsigned char* report) const {
    const double rssiRef = estimatorSettings().rssiA;
    const detail::HalfLevels h = detail::halfLevels(report);
    const double m =
        ((20 * std::log10(h.pe) + rssiRef) + (20 * std::log10(h.po) + rssiRef)) * 0.5 - 2;
    return m < -78 ? -78 : m;
}

}  // namespace dfe
