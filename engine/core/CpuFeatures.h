// The one place that decides which instruction set the vectorised kernels run.
//
// DFE_X86_SIMD is 1 where the AVX2 and AVX-512 kernels are compiled at all (x86-64 with a
// GNU-compatible compiler); elsewhere (arm64 among them) every kernel runs its portable code,
// which the compiler vectorises for the target as it can. Where they are compiled, the set in
// use is the richest the processor runs, unless lowered: at start by the environment variable
// DFE_INSTRUCTION_SET ("portable", "avx2" or "avx512"; benchmarks), or at any time by
// setKernelInstructionSet (tests). Every kernel asks detail::useAvx2() / detail::useAvx512()
// on each call, so a change takes effect at the next call on every thread.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define DFE_X86_SIMD 1
#include <immintrin.h>
#else
#define DFE_X86_SIMD 0
#endif

namespace dfe {

// Instruction sets in increasing order: each one's kernels need every set before it.
enum class InstructionSet { portable = 0, avx2 = 1, avx512 = 2 };

// The richest set this build and processor run: avx2 needs AVX2 and FMA, avx512 also the
// AVX-512 foundation instructions; portable where no vectorised kernel is compiled.
InstructionSet supportedInstructionSet();

// Every set from portable up to the supported one, in increasing order.
std::vector<InstructionSet> availableInstructionSets();

// The set the kernels use now.
InstructionSet kernelInstructionSet();

// Makes the kernels use `set`, capped at the supported one; returns the set used before.
InstructionSet setKernelInstructionSet(InstructionSet set);

// "portable", "avx2" or "avx512".
const char* instructionSetName(InstructionSet set);

// The set of a name instructionSetName gives, or nothing for any other text.
std::optional<InstructionSet> parseInstructionSet(std::string_view name);

// Uses `set` for the lifetime of the object, then restores the set used before (for tests).
class ScopedInstructionSet {
  public:
    explicit ScopedInstructionSet(InstructionSet set) : previous_(setKernelInstructionSet(set)) {}
    ~ScopedInstructionSet() { setKernelInstructionSet(previous_); }
    ScopedInstructionSet(const ScopedInstructionSet&) = delete;
    ScopedInstructionSet& operator=(const ScopedInstructionSet&) = delete;

  private:
    InstructionSet previous_;
};

namespace detail {

// The set in use as its number, or -1 before the first call has read DFE_INSTRUCTION_SET.
extern std::atomic<int> kernelSetNumber;

// Reads the starting set (supported, lowered by the environment) and returns its number.
int initialKernelSetNumber();

inline int kernelSetNow() {
    const int set = kernelSetNumber.load(std::memory_order_relaxed);
    return set >= 0 ? set : initialKernelSetNumber();
}

// Whether the kernels may run their AVX2 (with FMA) code now; false wherever it is not compiled.
inline bool useAvx2() {
    return kernelSetNow() >= static_cast<int>(InstructionSet::avx2);
}

// Whether the kernels may run their AVX-512 code now.
inline bool useAvx512() {
    return kernelSetNow() >= static_cast<int>(InstructionSet::avx512);
}

}  // namespace detail
}  // namespace dfe
