// Choices made with bit masks rather than jumps, for loops whose verdicts are coin tosses: a
// compiler turns a conditional into a jump that mispredicts half the time there.
#pragma once

#include <cstdint>
#include <cstring>

namespace mervane {

// a if c is 1, b if c is 0.
inline double select(std::uint64_t c, double a, double b) {
    std::uint64_t ua, ub;
    std::memcpy(&ua, &a, sizeof a);
    std::memcpy(&ub, &b, sizeof b);
    const std::uint64_t mask = 0 - c;
    const std::uint64_t r = (ua & mask) | (ub & ~mask);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

}  // namespace mervane
