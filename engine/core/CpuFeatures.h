// Processor features the vectorised kernels use, and the portable fallback.
//
// DFE_X86_SIMD is 1 where the AVX2 kernels are compiled at all (x86-64 with a GNU-compatible
// compiler); elsewhere every kernel runs its portable code. Where they are compiled,
// detail::haveAvx2() decides at run time, once per process, whether the processor runs them.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define DFE_X86_SIMD 1
#include <immintrin.h>
#else
#define DFE_X86_SIMD 0
#endif

namespace dfe {
namespace detail {

// Whether the processor has AVX2 and FMA, which the vectorised kernels use; false wherever
// they are not compiled.
inline bool haveAvx2() {
#if DFE_X86_SIMD
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return have;
#else
    return false;
#endif
}

// Whether the processor also has the AVX-512 foundation instructions, which the two-row
// spectrum scan uses.
inline bool haveAvx512() {
#if DFE_X86_SIMD
    static const bool have = [] {
        __builtin_cpu_init();
        return haveAvx2() && __builtin_cpu_supports("avx512f");
    }();
    return have;
#else
    return false;
#endif
}

}  // namespace detail
}  // namespace dfe
