// The one random engine of the weighted coreset, and the numbers drawn from it.
#pragma once

#include <cstdint>
#include <random>

namespace mervane {

// 64-bit Mersenne Twister: its output bits are fixed by the C++ standard for a given seed, so a
// seeded coreset draws the same numbers with every standard library. The standard distributions are
// not (each library maps bits to values its own way), so the values are derived here.
using Engine = std::mt19937_64;

// Uniform double in [0, 1): the top 53 bits of one output, scaled exactly.
inline double uniform01(Engine& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

// A seed from the operating system's entropy source, for coresets whose caller gives none.
std::uint64_t seedFromDevice();

}  // namespace mervane
