// The squared Euclidean distance between rows of the weighted engine. Its order of additions is
// fixed, whatever the instruction set, so that a seed gives the same summary on every machine. (The
// store keeps Eigen's order, which follows the instruction set: its results are those of Eigen's
// norm. Either order is part of its component's results, so the two kernels stay apart.)
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#if defined(__AVX__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

// Translation units built for AVX-512 (the reducer, where the machine has it) get kernels of their
// own names, so that the linker never trades one unit's copy for another's.
#ifdef __AVX512F__
#define MERVANE_DISTANCE_LANES lanes8
#else
#define MERVANE_DISTANCE_LANES lanes4
#endif

namespace mervane {
inline namespace MERVANE_DISTANCE_LANES {

// Four doubles operated on lane by lane: AVX registers where the build has them, SSE pairs or
// scalars otherwise, with the same result in every lane either way.
typedef double Lanes __attribute__((vector_size(32)));
typedef float FloatLanes __attribute__((vector_size(16)));

// Four values from p as doubles. Single-precision rows are widened exactly, so a distance between
// float rows is the distance between their double values, to the bit.
inline void loadLanes(Lanes& out, const double* p) { std::memcpy(&out, p, sizeof out); }
inline void loadLanes(Lanes& out, const float* p) {
#ifdef __AVX__
    // One widening load of four floats. GCC 12 builds the generic conversion below from two halves
    // of two floats and an insert, nearly twice the instructions in a distance's loop, to the same
    // bits.
    out = reinterpret_cast<Lanes>(_mm256_cvtps_pd(_mm_loadu_ps(p)));
#else
    FloatLanes narrow;
    std::memcpy(&narrow, p, sizeof narrow);
    out = __builtin_convertvector(narrow, Lanes);
#endif
}

#ifdef __AVX512F__
// Eight doubles: two blocks of four side by side, each lane adding exactly what it adds in Lanes.
typedef double Lanes8 __attribute__((vector_size(64)));
inline void loadLanes(Lanes8& out, const double* p) { std::memcpy(&out, p, sizeof out); }
inline void loadLanes(Lanes8& out, const float* p) {
    // The masked form of the widening load: GCC 12 warns that the unmasked one reads an undefined
    // register.
    out = reinterpret_cast<Lanes8>(_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p)));
}
#endif

// Squared Euclidean distance between two rows of d values. Coordinates go in blocks of four, one
// lane each; block b adds into partial sum b mod 4, so that four chains of additions run side by
// side rather than one chain d / 4 long (in 64 dimensions the single chain's latency was most of a
// distance's time). The partial sums combine pairwise, then the last d mod 4 coordinates join lanes
// 0 to 2, then the lanes combine pairwise. The order of every addition is fixed, so the result does
// not depend on the instruction set. D > 0 fixes d at compile time (and ignores the argument),
// which lets the compiler unroll the loop: same additions, same result. Either row may be float or
// double: every value is widened to double first, so the result is that of the double rows.
template <std::size_t D = 0, typename A, typename B>
inline double squaredDistance(const A* a, const B* b, std::size_t dynamicD) {
    const std::size_t d = D > 0 ? D : dynamicD;
    // Adds the squares of coordinates j on into a partial sum of four lanes, or two side by side in
    // eight (taken by reference: a vector returned by value would change the calling convention
    // between builds with and without AVX).
    const auto add = [a, b](auto& partial, std::size_t j) {
        std::remove_reference_t<decltype(partial)> x, y;
        loadLanes(x, a + j);
        loadLanes(y, b + j);
        const auto t = x - y;
        partial += t * t;
    };
    Lanes p0 = {0.0, 0.0, 0.0, 0.0}, p1 = p0, p2 = p0, p3 = p0;
    std::size_t j = 0;
#ifdef __AVX512F__
    // Partial sums 0 and 1 share one register, 2 and 3 another: the same additions in half the
    // instructions.
    if (d >= 16) {
        Lanes8 p01 = {}, p23 = {};
        for (; j + 16 <= d; j += 16) {
            add(p01, j);
            add(p23, j + 8);
        }
        p0 = __builtin_shufflevector(p01, p01, 0, 1, 2, 3);
        p1 = __builtin_shufflevector(p01, p01, 4, 5, 6, 7);
        p2 = __builtin_shufflevector(p23, p23, 0, 1, 2, 3);
        p3 = __builtin_shufflevector(p23, p23, 4, 5, 6, 7);
    }
#else
    for (; j + 16 <= d; j += 16) {
        add(p0, j);
        add(p1, j + 4);
        add(p2, j + 8);
        add(p3, j + 12);
    }
#endif
    // The tail reads as a table.
    // clang-format off
    if (j + 4 <= d) { add(p0, j); j += 4; }
    if (j + 4 <= d) { add(p1, j); j += 4; }
    if (j + 4 <= d) { add(p2, j); j += 4; }
    const Lanes sum = (p0 + p1) + (p2 + p3);
    double s0 = sum[0], s1 = sum[1], s2 = sum[2];
    if (j < d) { const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]); s0 += t * t; ++j; }
    if (j < d) { const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]); s1 += t * t; ++j; }
    if (j < d) { const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]); s2 += t * t; }
    // clang-format on
    return (s0 + s1) + (s2 + sum[3]);
}

}  // namespace MERVANE_DISTANCE_LANES
}  // namespace mervane
