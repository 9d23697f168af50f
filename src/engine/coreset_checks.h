// The checks of WeightedCoreset's settings and of every batch of rows, shared with summarizeRows,
// which refuses what a coreset refuses.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mervane/WeightedCoreset.h"

namespace mervane {

inline void checkSettings(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor) {
    if (capacity == 0) {
        throw std::invalid_argument("Capacity must be at least 1");
    }
    if (nBuckets < 2 || nBuckets > WeightedCoreset::kMaxBuckets) {
        throw std::invalid_argument("Number of buckets must be between 2 and " +
                                    std::to_string(WeightedCoreset::kMaxBuckets));
    }
    if (bufferFactor < 1 || bufferFactor > WeightedCoreset::kMaxBufferFactor) {
        throw std::invalid_argument("Buffer factor must be between 1 and " +
                                    std::to_string(WeightedCoreset::kMaxBufferFactor));
    }
    // Row indices inside a reduction are 32-bit, and a read reduces every bucket at once.
    if (capacity > ((std::size_t{1} << 32) - 1) / (nBuckets + bufferFactor)) {
        throw std::invalid_argument("Capacity times (number of buckets + buffer factor) must stay below 2^32");
    }
}

// What checkRows finds in a batch: the rows of positive weight, and the weight they add.
struct BatchWeight {
    std::size_t kept;
    double incoming;
};

// The checks every batch of n > 0 rows of d > 0 coordinates passes before anything changes.
template <typename T>
BatchWeight checkRows(const T* rows, std::size_t n, std::size_t d, const double* weights) {
    // x * 0 is NaN exactly when x is NaN or infinite, so one sum over the batch, which the
    // compiler vectorises, finds out whether any coordinate is; only then is the culprit looked for.
    // The sum runs in 32 lanes, so that the additions do not wait on each other: with 4 the check
    // waited on one chain of vector additions. Any order finds a NaN, which survives every addition.
    constexpr std::size_t kLanes = 32;
    T probe[kLanes] = {};
    const std::size_t values = n * d;
    std::size_t v = 0;
    for (; v + kLanes <= values; v += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) probe[l] += rows[v + l] * T(0);
    }
    for (; v < values; ++v) probe[0] += rows[v] * T(0);
    T any = 0;
    for (std::size_t l = 0; l < kLanes; ++l) any += probe[l];
    if (!std::isfinite(any)) {
        for (std::size_t i = 0; i < values; ++i) {
            if (!std::isfinite(rows[i])) {
                throw std::invalid_argument("Row " + std::to_string(i / d) + " has a NaN or infinite coordinate");
            }
        }
    }
    std::size_t kept = n;
    double incoming = static_cast<double>(n);
    if (weights != nullptr) {
        kept = 0;
        incoming = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weights[i];
            if (!std::isfinite(w)) {
                throw std::invalid_argument("Weight of row " + std::to_string(i) + " is NaN or infinite");
            }
            if (w < 0.0) {
                throw std::invalid_argument("Weight of row " + std::to_string(i) + " is negative");
            }
            kept += w > 0.0 ? 1 : 0;
            incoming += w;
        }
    }
    return {kept, incoming};
}

inline void checkTotal(double total) {
    if (!(total <= WeightedCoreset::kMaxTotalWeight)) {
        throw std::invalid_argument("The total weight would overflow: weights must add up to at most 8.9e307");
    }
}

// The key that turns the engine's next output into the seed of a read's reduction: a stream of the
// read's own, so that reading does not advance the engine.
constexpr std::uint64_t kReadKey = 0x9e3779b97f4a7c15ULL;

}  // namespace mervane
