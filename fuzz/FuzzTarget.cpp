#include "FuzzTarget.h"

namespace dfe {
namespace fuzz {

void silenceStdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fprintf(stderr, "stdout kept\n");
}

std::vector<Target>& targets() {
    static std::vector<Target> all;
    return all;
}

}  // namespace fuzz
}  // namespace dfe
