// What a summary's rows promise about the stream: its moments, its rows, a bound on any cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "weighted_support.h"

using mervane::WeightedCoreset;
using mervane::WeightedPoints;
using namespace engine_test;

// A stream of many small clusters summarized by a coreset far smaller than their number, so that
// leaves straddle clusters, through cascades, a merge of unequal parts and a self-merge.
struct StraddlingStream {
    const std::size_t d;
    std::vector<double> rows, weights;
    WeightedCoreset coreset{25, 4, 3, 17};

    explicit StraddlingStream(std::size_t dimension) : d(dimension) {
        std::mt19937_64 engine(23);
        std::normal_distribution<double> normal;
        for (std::size_t i = 0; i < 9000; ++i) {
            const double centre = static_cast<double>(i % 150);
            for (std::size_t j = 0; j < d; ++j) rows.push_back(1e3 + centre * (j + 1.0) + 0.3 * normal(engine));
            weights.push_back(0.5 + static_cast<double>(i % 5));
        }
        WeightedCoreset other(40, 3, 2, 18);
        coreset.insert(rows.data(), 2000, d, weights.data());
        other.insert(rows.data() + 2000 * d, 7000, d, weights.data() + 2000);
        coreset.merge(other);
        coreset.merge(coreset);
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] *= 2.0;  // the self-merge doubled every row
    }

    double exactCost(const std::vector<double>& centres) const {
        double total = 0.0;
        for (std::size_t i = 0; i < weights.size(); ++i) total += weights[i] * nearest(rows.data() + i * d, centres);
        return total;
    }
    double nearest(const double* p, const std::vector<double>& centres) const {
        double best = INFINITY;
        for (std::size_t c = 0; c * d < centres.size(); ++c)
            best = std::min(best, mervane::squaredDistance(p, centres.data() + c * d, d));
        return best;
    }
};

// The summary's rows keep the stream's weight, its weighted sum and its weighted sum of squares
// (sum w y and sum w |y|^2 + s), whatever the cascade and the merges did; every sample is a row of
// the stream.
// Up to 8 dimensions the tree splits a leaf in one way and beyond in another (tree_reducer.cpp): the
// summary's promises are checked in 3 and in 9.
class WeightedSummary : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Dimensions, WeightedSummary, ::testing::Values(3, 9));

TEST_P(WeightedSummary, RowsKeepTheStreamsMomentsAndSampleItsRows) {
    const StraddlingStream s(GetParam());
    for (const WeightedPoints& p : {s.coreset.points(), s.coreset.heldPoints()}) {
        ASSERT_FALSE(p.isRaw());
        std::vector<double> first(s.d, 0.0), firstIn(s.d, 0.0);
        double second = 0.0, secondIn = 0.0;
        for (std::size_t r = 0; r < p.size(); ++r) {
            for (std::size_t j = 0; j < s.d; ++j) {
                first[j] += p.weights[r] * p.mean(r)[j];
                second += p.weights[r] * p.mean(r)[j] * p.mean(r)[j];
            }
            second += p.spreads[r];
            bool found = false;
            for (std::size_t i = 0; i < s.weights.size() && !found; ++i)
                found = std::equal(p.row(r), p.row(r) + s.d, s.rows.begin() + static_cast<std::ptrdiff_t>(i * s.d));
            ASSERT_TRUE(found) << "sample " << r << " is no row of the stream";
        }
        for (std::size_t i = 0; i < s.weights.size(); ++i) {
            for (std::size_t j = 0; j < s.d; ++j) {
                firstIn[j] += s.weights[i] * s.rows[i * s.d + j];
                secondIn += s.weights[i] * s.rows[i * s.d + j] * s.rows[i * s.d + j];
            }
        }
        EXPECT_NEAR(sum(p.weights), sum(s.weights), 1e-12 * sum(s.weights));
        for (std::size_t j = 0; j < s.d; ++j) EXPECT_NEAR(first[j], firstIn[j], 1e-11 * std::abs(firstIn[j]));
        // The sum of squares is dominated by the offset of 1e3; the spreads are what is left of it.
        EXPECT_NEAR(second, secondIn, 1e-11 * secondIn);
    }
}

// sum w d(y, C)^2 + s is at least the stream's exact cost for any centres: random sets of several
// sizes, some inside the data and some far from it. The tolerance is rounding: 1e-9 of the cost.
TEST_P(WeightedSummary, BoundIsAtLeastTheExactCostOfAnyCentres) {
    const StraddlingStream s(GetParam());
    const WeightedPoints p = s.coreset.points();
    ASSERT_EQ(p.size(), 25u);
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> uniform(900.0, 1600.0);
    for (std::size_t k : {1, 2, 5, 20, 60}) {
        for (int trial = 0; trial < 5; ++trial) {
            std::vector<double> centres(k * s.d);
            for (double& c : centres) c = uniform(engine);
            double bound = 0.0;
            for (std::size_t r = 0; r < p.size(); ++r)
                bound += p.weights[r] * s.nearest(p.mean(r), centres) + p.spreads[r];
            const double exact = s.exactCost(centres);
            EXPECT_GE(bound, exact * (1.0 - 1e-9)) << "k = " << k;
        }
    }
}
