// Test support: the message of the runtime error a call raises.
#pragma once

#include <stdexcept>
#include <string>

namespace dfe {
namespace test_support {

// The message of the std::runtime_error `f` throws, or "" when it returns.
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace test_support
}  // namespace dfe
