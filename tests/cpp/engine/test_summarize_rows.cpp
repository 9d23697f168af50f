// summarizeRows against the coreset whose read it reproduces without the coreset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "weighted_support.h"

using mervane::summarizeRows;
using mervane::WeightedCoreset;
using mervane::WeightedPoints;
using namespace engine_test;

namespace {

// The read of a two-level coreset whose buffer holds the rows when it can, after one batch.
WeightedPoints coresetRead(const std::vector<double>& rows, std::size_t d, const double* weights, std::size_t k,
                           std::uint64_t seed) {
    const std::size_t n = rows.size() / d;
    const std::size_t factor = std::min(WeightedCoreset::kMaxBufferFactor, (n + k - 1) / k);
    WeightedCoreset coreset(k, 2, factor, seed);
    coreset.insert(rows.data(), n, d, weights);
    return coreset.points();
}

}  // namespace

// Every path through the coreset: rows it returns as they are, a buffer partly filled (a read's
// seed), exactly filled (the buffer's seed), either with rows of weight 0 in it, and runs of
// 1024 k rows that cascade, with or without rows left over.
TEST(SummarizeRows, GivesTheCoresetsReadToTheBit) {
    struct Case {
        std::size_t n, d, k;
        std::size_t zeroEvery;  // every this many rows has weight 0; 0 for none
        bool weighted;
    };
    const Case cases[] = {
        {5, 3, 8, 0, true},     {8, 3, 8, 0, true},    {8, 3, 8, 3, true},     {100, 2, 7, 0, true},
        {700, 2, 7, 0, true},   {700, 2, 7, 0, false}, {700, 2, 7, 4, true},   {999, 5, 1, 0, true},
        {4096, 3, 2, 0, false}, {6151, 2, 2, 0, true}, {10000, 4, 3, 5, true}, {2049, 16, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", d " + std::to_string(c.d) + ", k " + std::to_string(c.k) +
                     ", zero weight every " + std::to_string(c.zeroEvery) + (c.weighted ? "" : ", weights 1"));
        const std::vector<double> rows = mixture(c.n, c.d, static_cast<unsigned>(c.n));
        std::vector<double> weights(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            weights[i] = c.zeroEvery != 0 && i % c.zeroEvery == 1 ? 0.0 : 0.5 + static_cast<double>(i % 9);
        }
        const double* w = c.weighted ? weights.data() : nullptr;
        for (const std::uint64_t seed : {std::uint64_t{3}, std::uint64_t{0xfedcba9876543210}}) {
            const WeightedPoints expected = coresetRead(rows, c.d, w, c.k, seed);
            const WeightedPoints actual = summarizeRows(rows.data(), c.n, c.d, w, c.k, seed);
            EXPECT_EQ(actual.dimension, expected.dimension);
            EXPECT_EQ(actual.coordinates, expected.coordinates);
            EXPECT_EQ(actual.weights, expected.weights);
            EXPECT_EQ(actual.means, expected.means);
            EXPECT_EQ(actual.spreads, expected.spreads);
        }
    }
}

// What the coreset refuses, refused with the coreset's message.
TEST(SummarizeRows, RefusesWhatTheCoresetRefuses) {
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        const char* what;
        std::vector<double> rows;
        std::size_t d;
        std::vector<double> weights;
        std::size_t k;
    };
    const std::vector<Case> cases = {
        {"NaN coordinate", {1, 2, 3, nan}, 2, {1, 1}, 1},
        {"negative weight", {1, 2, 3, 4}, 2, {1, -1}, 1},
        {"infinite weight", {1, 2, 3, 4}, 2, {inf, 1}, 1},
        {"weights whose total overflows", {1, 2, 3, 4}, 2, {1e308, 1e308}, 1},
        {"no coordinates", {}, 0, {1, 1}, 1},
        {"k of 0", {1, 2}, 2, {1}, 0},
        {"k too large for 32-bit row indices", {1, 2}, 2, {1}, std::size_t{1} << 31},
    };
    const auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.weights.size();
        const std::string refusal = message([&] { summarizeRows(c.rows.data(), n, c.d, c.weights.data(), c.k, 1); });
        const std::string coresets = message([&] {
            const std::size_t factor = c.k == 0 ? 1 : std::min(WeightedCoreset::kMaxBufferFactor, (n + c.k - 1) / c.k);
            WeightedCoreset coreset(c.k, 2, factor, 1);
            coreset.insert(c.rows.data(), n, c.d, c.weights.data());
        });
        EXPECT_NE(refusal, "accepted");
        EXPECT_EQ(refusal, coresets);
    }
}
