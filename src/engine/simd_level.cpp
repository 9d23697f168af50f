#include "mervane/simd_level.h"

// The build names its level; a file compiled outside the library's own targets says so.
#ifndef MERVANE_SIMD_LEVEL
#define MERVANE_SIMD_LEVEL unknown
#endif
#define MERVANE_STRINGIFY_(x) #x
#define MERVANE_STRINGIFY(x) MERVANE_STRINGIFY_(x)

namespace mervane {

const char* simdLevel() noexcept { return MERVANE_STRINGIFY(MERVANE_SIMD_LEVEL); }

const char* cpuSimdLevel() noexcept {
    // The compilers' runtime checks read cpuid and, for the wide registers, whether the operating
    // system saves them (xgetbv), once per process. The features are those of -march=x86-64-v2,
    // v3 and v4 that both GCC and Clang can ask about; GCC asks about the whole level.
    __builtin_cpu_init();
    const bool baseline = __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("ssse3") &&
                          __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2");
    const bool avx2 = baseline && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512bw");
#if defined(__GNUC__) && !defined(__clang__)
    if (avx512 && __builtin_cpu_supports("x86-64-v4")) {
        return "avx512";
    }
    if (avx2 && __builtin_cpu_supports("x86-64-v3")) {
        return "avx2";
    }
    return baseline && __builtin_cpu_supports("x86-64-v2") ? "baseline" : "";
#else
    return avx512 ? "avx512" : avx2 ? "avx2" : baseline ? "baseline" : "";
#endif
}

}  // namespace mervane
