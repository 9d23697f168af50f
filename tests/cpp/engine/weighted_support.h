// Helpers shared by the weighted engine's tests: rows, their sums, and a stream to feed a coreset.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "mervane/random_engine.h"

namespace engine_test {

// n weighted rows of d coordinates, row-major, as the k-means takes them.
struct Data {
    std::size_t n = 0, d = 0;
    std::vector<double> rows, weights;
};

// A standard normal draw from the engine's bits (Box-Muller).
inline double normal(mervane::Engine& e) {
    const double u = 1.0 - mervane::uniform01(e), v = mervane::uniform01(e);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// Rows of a Gaussian blob mixture, row-major.
inline std::vector<double> mixture(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> rows(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        // Row i belongs to blob i % 5, centred at 0, 10, 20, 30 or 40 in every coordinate, so five
        // consecutive rows cover all the blobs.
        const double centre = static_cast<double>(i % 5) * 10.0;
        for (std::size_t j = 0; j < d; ++j) rows[i * d + j] = centre + normal(engine);
    }
    return rows;
}

inline double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// Input rows as the reducer takes them.
inline mervane::WeightedPoints inputRows(const std::vector<double>& rows, const std::vector<double>& weights,
                                         std::size_t d) {
    mervane::WeightedPoints p;
    p.dimension = d;
    p.coordinates = rows;
    p.weights = weights;
    return p;
}

class WeightedCoresetTest : public ::testing::Test {
protected:
    static constexpr std::size_t d = 3;
    // Must hold as many rows as there are weights, since stream() takes its row count from weights
    // alone.
    std::vector<double> rows = mixture(6000, d, 5);
    std::vector<double> weights = [] {
        std::vector<double> w(6000);
        // Weights cycle through 0.25 to 6.25, all positive. Multiples of 0.25 add without rounding
        // here: 857 cycles of 22.75 plus a last 0.25 give exactly 19497.
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25 + static_cast<double>(i % 7);
        return w;
    }();

    // Inserts every row in order and calls after once per insert, so a test can check the coreset
    // between batches. batch must be positive, or the loop never advances.
    void stream(
        mervane::WeightedCoreset& c, std::size_t batch, const std::function<void()>& after = [] {}) {
        for (std::size_t at = 0; at < weights.size(); at += batch) {
            // The last batch may be short: with batch 4096 the inserts take 4096 and 1904 rows.
            const std::size_t n = std::min(batch, weights.size() - at);
            c.insert(rows.data() + at * d, n, d, weights.data() + at);
            after();
        }
    }
};

}  // namespace engine_test
