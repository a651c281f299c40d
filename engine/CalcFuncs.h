// Strength-only calculations on one IQ report, without a configured engine.
#pragma once

namespace dfe {

class CalcFuncs {
public:
    CalcFuncs() = default;
};

}  // namespace dfe
