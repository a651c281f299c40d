// Strength-only calculations on one IQ report, without a configured engine.
#pragma once

namespace dfe {

class CalcFuncs {
public:
    CalcFuncs() = default;

    // Linear amplitude of a planar-array report, as the planar pipeline reports it:
    // sqrt(a^2 + b^2) from the odd and even ports' array samples. Throws "zero rssi!" when it
    // is zero and "freq error" when neither polarisation's mean phase step (after reference
    // insertion) lies in -26..-19 degrees.
    double calcRssiFromAoaPlane(const unsigned char* report) const;
};

}  // namespace dfe
