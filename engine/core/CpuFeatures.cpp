#include "core/CpuFeatures.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dfe {
namespace {

InstructionSet probeProcessor() {
#if DFE_X86_SIMD
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return InstructionSet::portable;
    return __builtin_cpu_supports("avx512f") ? InstructionSet::avx512 : InstructionSet::avx2;
#else
    return InstructionSet::portable;
#endif
}

InstructionSet capped(InstructionSet set) {
    const InstructionSet best = supportedInstructionSet();
    return static_cast<int>(set) > static_cast<int>(best) ? best : set;
}

// The supported set, lowered by DFE_INSTRUCTION_SET where that names one; an unknown name is
// reported once on standard error and ignored.
InstructionSet initialSet() {
    const char* wanted = std::getenv("DFE_INSTRUCTION_SET");
    if (wanted == nullptr || *wanted == '\0') return supportedInstructionSet();
    if (const auto set = parseInstructionSet(wanted)) return capped(*set);
    std::fprintf(stderr, "DFE_INSTRUCTION_SET=%s is not one of portable, avx2, avx512: ignored\n",
                 wanted);
    return supportedInstructionSet();
}

}  // namespace

InstructionSet supportedInstructionSet() {
    static const InstructionSet supported = probeProcessor();
    return supported;
}

std::vector<InstructionSet> availableInstructionSets() {
    std::vector<InstructionSet> sets;
    for (int s = 0; s <= static_cast<int>(supportedInstructionSet()); ++s)
        sets.push_back(static_cast<InstructionSet>(s));
    return sets;
}

InstructionSet kernelInstructionSet() {
    return static_cast<InstructionSet>(detail::kernelSetNow());
}

InstructionSet setKernelInstructionSet(InstructionSet set) {
    const InstructionSet previous = kernelInstructionSet();
    detail::kernelSetNumber.store(static_cast<int>(capped(set)), std::memory_order_relaxed);
    return previous;
}

const char* instructionSetName(InstructionSet set) {
    switch (set) {
        case InstructionSet::avx2:
            return "avx2";
        case InstructionSet::avx512:
            return "avx512";
        case InstructionSet::portable:
            break;
    }
    return "portable";
}

std::optional<InstructionSet> parseInstructionSet(std::string_view name) {
    for (const InstructionSet set :
         {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512})
        if (name == instructionSetName(set)) return set;
    return std::nullopt;
}

namespace detail {

std::atomic<int> kernelSetNumber{-1};

int initialKernelSetNumber() {
    static const int first = [] {
        const int set = static_cast<int>(initialSet());
        int unset = -1;
        kernelSetNumber.compare_exchange_strong(unset, set, std::memory_order_relaxed);
        return set;
    }();
    (void)first;
    return kernelSetNumber.load(std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace dfe
