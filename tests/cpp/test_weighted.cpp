#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "mervane/coreset_algorithms.h"
#include "mervane/weighted_reduce.h"
#include "test_support.h"

using mervane::Engine;
using mervane::TreeReducer;
using mervane::WeightedCoreset;
using mervane::WeightedPoints;

namespace {

// Rows of a Gaussian blob mixture, row-major.
std::vector<double> mixture(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> rows(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = static_cast<double>(i % 5) * 10.0;
        for (std::size_t j = 0; j < d; ++j) rows[i * d + j] = centre + normal(engine);
    }
    return rows;
}

double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// Which input rows came back: a reduction returns copies of input rows.
std::vector<std::size_t> rowsIn(const WeightedPoints& out, const std::vector<double>& input, std::size_t d) {
    std::vector<std::size_t> found;
    for (std::size_t r = 0; r < out.size(); ++r) {
        for (std::size_t i = 0; i * d < input.size(); ++i) {
            if (std::equal(out.row(r), out.row(r) + d, input.begin() + static_cast<std::ptrdiff_t>(i * d))) {
                found.push_back(i);
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Pearson's statistic of observed counts against expected probabilities.
double chiSquare(const std::map<std::vector<std::size_t>, int>& observed,
                 const std::map<std::vector<std::size_t>, double>& expected, int trials) {
    double stat = 0.0;
    for (const auto& [key, p] : expected) {
        const auto it = observed.find(key);
        const double o = it == observed.end() ? 0.0 : it->second;
        const double e = p * trials;
        stat += (o - e) * (o - e) / e;
    }
    return stat;
}

}  // namespace

// Four weighted points on a line, reduced to two: the first representative is drawn with
// probability w_i / W, the second with probability w_j d_ij^2 / sum_k w_k d_ik^2, and each comes
// back with the weight of the points nearer to it. 200,000 trials against the exact pair
// probabilities; the threshold 50.7 is the chi-square quantile for 5 degrees of freedom at
// p = 1e-9, so a correct implementation fails with negligible probability.
TEST(WeightedReduction, DrawsInProportionToWeightedSquaredDistance) {
    const std::vector<double> x = {0.0, 1.0, 3.0, 7.0};
    const std::vector<double> w = {1.0, 2.0, 0.5, 1.5};
    const double total = sum(w);
    std::map<std::vector<std::size_t>, double> expected;
    for (std::size_t i = 0; i < 4; ++i) {
        double cost = 0.0;
        for (std::size_t k = 0; k < 4; ++k) cost += w[k] * (x[k] - x[i]) * (x[k] - x[i]);
        for (std::size_t j = 0; j < 4; ++j) {
            if (j == i) continue;
            expected[{std::min(i, j), std::max(i, j)}] += w[i] / total * w[j] * (x[j] - x[i]) * (x[j] - x[i]) / cost;
        }
    }

    TreeReducer reducer;
    Engine engine(7);
    std::map<std::vector<std::size_t>, int> observed;
    const int trials = 200000;
    for (int t = 0; t < trials; ++t) {
        WeightedPoints out;
        out.dimension = 1;
        reducer.reduce(x.data(), w.data(), 4, 1, 2, engine, out);
        ASSERT_EQ(out.size(), 2u);
        ++observed[rowsIn(out, x, 1)];
        // Each representative carries the weight of the points nearer to it (no ties here).
        for (std::size_t r = 0; r < 2; ++r) {
            const double other = out.coordinates[1 - r];
            double mine = 0.0;
            for (std::size_t k = 0; k < 4; ++k) {
                if (std::abs(x[k] - out.coordinates[r]) < std::abs(x[k] - other)) mine += w[k];
            }
            ASSERT_DOUBLE_EQ(out.weights[r], mine);
        }
    }
    EXPECT_LT(chiSquare(observed, expected, trials), 50.7);
}

// With unit weights the weighted tree chooses as the unweighted store's reduction does. Six points
// reduced to three, 20,000 reductions each way, compared by the two-sample chi-square statistic;
// 81.6 is the quantile for 19 degrees of freedom (the 20 possible triples) at p = 1e-9.
TEST(WeightedReduction, UnitWeightsDrawLikeTheStore) {
    const std::size_t d = 2;
    const std::vector<double> rows = {0, 0, 1, 0, 0, 2, 4, 4, 5, 3, -3, 1};
    const std::vector<double> ones(6, 1.0);
    PointBag bag;
    std::vector<Point*> points;
    for (std::size_t i = 0; i < 6; ++i) points.push_back(bag.make({rows[2 * i], rows[2 * i + 1]}));

    const int trials = 20000;
    std::map<std::vector<std::size_t>, int> weighted, store;
    TreeReducer reducer;
    Engine engine(11);
    for (int t = 0; t < trials; ++t) {
        WeightedPoints out;
        out.dimension = d;
        reducer.reduce(rows.data(), ones.data(), 6, d, 3, engine, out);
        ++weighted[rowsIn(out, rows, d)];
        std::vector<std::size_t> chosen;
        for (Point* p : coreset::treeCoresetReduce(&points, 3, EUCLIDEAN)) {
            chosen.push_back(static_cast<std::size_t>(std::find(points.begin(), points.end(), p) - points.begin()));
        }
        std::sort(chosen.begin(), chosen.end());
        ++store[chosen];
    }
    std::set<std::vector<std::size_t>> keys;
    for (const auto& kv : weighted) keys.insert(kv.first);
    for (const auto& kv : store) keys.insert(kv.first);
    double stat = 0.0;
    for (const auto& key : keys) {
        const double a = weighted[key], b = store[key];
        stat += (a - b) * (a - b) / (a + b);
    }
    EXPECT_LT(stat, 81.6);
}

// Once every point sits on a representative the reduction stops: five distinct rows, each repeated
// with its own weight, come back once each carrying their whole weight.
TEST(WeightedReduction, StopsWhenEveryPointIsARepresentative) {
    std::vector<double> rows, weights;
    for (int copy = 0; copy < 40; ++copy) {
        for (int v = 0; v < 5; ++v) {
            rows.push_back(v * 1.5);
            rows.push_back(-v);
            weights.push_back(v + 1.0);
        }
    }
    TreeReducer reducer;
    Engine engine(3);
    WeightedPoints out;
    out.dimension = 2;
    reducer.reduce(rows.data(), weights.data(), weights.size(), 2, 50, engine, out);
    ASSERT_EQ(out.size(), 5u);
    for (std::size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(out.weights[r], 40.0 * (out.coordinates[2 * r] / 1.5 + 1.0));
    }
}

// Distances that overflow to infinity still leave every representative in its own leaf: a far
// row drawn as representative is measured against itself even though the triangle test cannot
// place it. Found by fuzzing: the left leaf came back empty, with weight 0.
TEST(WeightedReduction, OverflowedDistancesKeepEveryLeafWeighted) {
    std::vector<double> rows;
    for (int i = 0; i < 30; ++i) {
        rows.push_back(-20.0);
        rows.push_back(-20.0);
    }
    for (double v : {-8.0, 1e300, -17.0, 2.0, 14.0, -20.0, 1e300, -1e300}) rows.push_back(v);
    const std::vector<double> weights(rows.size() / 2, 1.0);
    TreeReducer reducer;
    Engine engine(5);
    for (int trial = 0; trial < 200; ++trial) {
        WeightedPoints out;
        out.dimension = 2;
        reducer.reduce(rows.data(), weights.data(), weights.size(), 2, 3, engine, out);
        ASSERT_LE(out.size(), 3u);
        for (double w : out.weights) ASSERT_GT(w, 0.0);
        ASSERT_EQ(sum(out.weights), static_cast<double>(weights.size()));
    }
}

class WeightedCoresetTest : public ::testing::Test {
protected:
    static constexpr std::size_t d = 3;
    std::vector<double> rows = mixture(6000, d, 5);
    std::vector<double> weights = [] {
        std::vector<double> w(6000);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25 + static_cast<double>(i % 7);
        return w;
    }();

    void stream(WeightedCoreset& c, std::size_t batch, const std::function<void()>& after = [] {}) {
        for (std::size_t at = 0; at < weights.size(); at += batch) {
            const std::size_t n = std::min(batch, weights.size() - at);
            c.insert(rows.data() + at * d, n, d, weights.data() + at);
            after();
        }
    }
};

TEST_F(WeightedCoresetTest, KeepsTheTotalWeightWithinItsMemoryBound) {
    // Three buckets of 40: the last bucket starts absorbing after a few fills. A buffer factor of 1
    // carries bucket 0 up as it is, a larger one reduces it first.
    for (std::size_t factor : {1, 4}) {
        SCOPED_TRACE(factor);
        WeightedCoreset c(40, 3, factor, 1);
        stream(c, 97, [&] {
            EXPECT_LE(c.heldCount(), (2 + factor) * 40u);
            EXPECT_LT(c.bucketSize(0), factor * 40u);
            for (std::size_t level = 1; level < 3; ++level) EXPECT_LE(c.bucketSize(level), 40u);
        });
        EXPECT_NEAR(c.totalWeight(), sum(weights), 1e-9 * sum(weights));
        const WeightedPoints p = c.points();
        EXPECT_EQ(p.size(), 40u);
        EXPECT_EQ(p.dimension, d);
        EXPECT_NEAR(sum(p.weights), sum(weights), 1e-9 * sum(weights));
        EXPECT_TRUE(std::all_of(p.weights.begin(), p.weights.end(), [](double w) { return w > 0.0; }));
    }
}

TEST_F(WeightedCoresetTest, SameSeedAndBatchesGiveTheSameBits) {
    WeightedCoreset a(50, 4, 4, 99), b(50, 4, 4, 99), c(50, 4, 4, 100);
    stream(a, 500);
    stream(b, 500);
    stream(c, 500);
    EXPECT_EQ(a.save(), b.save());
    EXPECT_NE(a.save(), c.save());
    // Reading is deterministic and changes nothing, not even the random stream.
    const std::string before = a.save();
    const WeightedPoints first = a.points();
    EXPECT_EQ(a.points().coordinates, first.coordinates);
    EXPECT_EQ(a.save(), before);
}

TEST_F(WeightedCoresetTest, MergeAddsTheOtherCoresetsWeight) {
    WeightedCoreset a(60, 6, 4, 1), b(80, 6, 4, 2);
    a.insert(rows.data(), 2000, d, weights.data());
    b.insert(rows.data() + 2000 * d, 4000, d, weights.data() + 2000);
    a.merge(b);
    EXPECT_NEAR(a.totalWeight(), sum(weights), 1e-9 * sum(weights));
    const double once = a.totalWeight();
    a.merge(a);
    EXPECT_NEAR(a.totalWeight(), 2 * once, 1e-9 * once);

    WeightedCoreset other(10, 2, 4, 3);
    const std::vector<double> wide(8, 1.0);
    other.insert(wide.data(), 2, 4);
    const std::string before = a.save();
    EXPECT_THROW(a.merge(other), std::invalid_argument);
    EXPECT_EQ(a.save(), before);
    WeightedCoreset empty(10, 2, 4, 4);
    empty.merge(a);  // an empty coreset takes the other's dimension
    EXPECT_EQ(empty.dimension(), d);
}

TEST_F(WeightedCoresetTest, ZeroWeightRowsContributeNothing) {
    WeightedCoreset with(30, 4, 4, 8), without(30, 4, 4, 8);
    std::vector<double> w = weights;
    std::vector<double> kept, keptWeights;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i % 3 == 0) {
            w[i] = 0.0;
        } else {
            kept.insert(kept.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * d),
                        rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
            keptWeights.push_back(w[i]);
        }
    }
    with.insert(rows.data(), w.size(), d, w.data());
    without.insert(kept.data(), keptWeights.size(), d, keptWeights.data());
    EXPECT_EQ(with.save(), without.save());
}

// Every refusal names the problem and leaves the coreset exactly as it was.
TEST_F(WeightedCoresetTest, RefusalsChangeNothing) {
    WeightedCoreset c(50, 4, 4, 6);
    stream(c, 777);
    const std::string before = c.save();
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        const char* what;
        std::vector<double> rows;
        std::size_t d;
        std::vector<double> weights;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"NaN in the last row", {1, 2, 3, 4, 5, nan}, 3, {1, 1}, "Row 1 has a NaN or infinite coordinate"},
        {"infinite coordinate", {inf, 2, 3}, 3, {1}, "Row 0 has a NaN or infinite coordinate"},
        {"negative weight", {1, 2, 3, 4, 5, 6}, 3, {1, -0.5}, "Weight of row 1 is negative"},
        {"NaN weight", {1, 2, 3}, 3, {nan}, "Weight of row 0 is NaN or infinite"},
        {"infinite weight", {1, 2, 3}, 3, {inf}, "Weight of row 0 is NaN or infinite"},
        {"other dimension", {1, 2, 3, 4}, 2, {1, 1}, "Rows have 2 coordinates but the coreset holds points of dimension 3"},
        {"no coordinates", {}, 0, {1}, "Rows must have at least one coordinate"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        try {
            c.insert(k.rows.data(), k.weights.size(), k.d, k.weights.data());
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
        EXPECT_EQ(c.save(), before);
    }
}

TEST(WeightedCoresetConstruction, RefusesImpossibleSettings) {
    EXPECT_THROW(WeightedCoreset(0, 4, 4, 1), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(10, 1, 4, 1), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(10, WeightedCoreset::kMaxBuckets + 1, 1), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(std::size_t{1} << 31, 2, 1), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(10, 2, 0), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(10, 2, WeightedCoreset::kMaxBufferFactor + 1), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(std::size_t{1} << 23, 2, 1024), std::invalid_argument);
    EXPECT_NO_THROW(WeightedCoreset(1, 2, 1));
}

// The FNV-1a hash the saved form ends with, so that a test can alter a field and re-seal it.
std::uint64_t seal(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i + 8 < s.size(); ++i) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string resealed(std::string s) {
    const std::uint64_t h = seal(s);
    for (int i = 0; i < 8; ++i) s[s.size() - 8 + i] = static_cast<char>((h >> (8 * i)) & 0xff);
    return s;
}

TEST_F(WeightedCoresetTest, SaveAndLoadContinueTheStreamExactly) {
    WeightedCoreset a(40, 5, 4, 12);
    a.insert(rows.data(), 3000, d, weights.data());
    WeightedCoreset b = WeightedCoreset::load(a.save());
    EXPECT_EQ(b.save(), a.save());
    a.insert(rows.data() + 3000 * d, 3000, d, weights.data() + 3000);
    b.insert(rows.data() + 3000 * d, 3000, d, weights.data() + 3000);
    EXPECT_EQ(b.save(), a.save());
    EXPECT_EQ(b.points().coordinates, a.points().coordinates);
    // An empty coreset round-trips too.
    EXPECT_EQ(WeightedCoreset::load(WeightedCoreset(7, 2, 4, 1).save()).save(), WeightedCoreset(7, 2, 4, 1).save());
}

TEST_F(WeightedCoresetTest, LoadRefusesDamagedBytes) {
    WeightedCoreset a(20, 3, 4, 12);
    a.insert(rows.data(), 70, d, weights.data());
    const std::string good = a.save();
    const auto refused = [](const std::string& bytes) {
        try {
            WeightedCoreset::load(bytes);
        } catch (const std::invalid_argument&) {
            return true;
        }
        return false;
    };
    // Every truncation, and a changed bit anywhere.
    for (std::size_t n = 0; n < good.size(); ++n) ASSERT_TRUE(refused(good.substr(0, n))) << n;
    for (std::size_t i = 0; i < good.size(); i += 7) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x10);
        ASSERT_TRUE(refused(bad)) << i;
    }
    EXPECT_TRUE(refused(good + "x"));
    EXPECT_TRUE(refused(resealed(good + std::string(8, '\0'))));

    // Fields altered and re-sealed with a valid hash: each is still caught by its own check.
    const std::size_t header = 8 + 4;
    const auto patchU64 = [&](std::size_t at, std::uint64_t v) {
        std::string s = good;
        for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
        return resealed(s);
    };
    EXPECT_TRUE(refused(patchU64(header, 0)));           // capacity 0
    EXPECT_TRUE(refused(patchU64(header, 2)));           // buckets fuller than the capacity
    EXPECT_TRUE(refused(patchU64(header + 8, 1)));       // one bucket
    EXPECT_TRUE(refused(patchU64(header + 16, 0)));      // no buffer
    EXPECT_TRUE(refused(patchU64(header + 24, 4)));      // another dimension: the sizes no longer add up
    std::uint64_t stateLength = 0;
    for (int i = 7; i >= 0; --i) stateLength = (stateLength << 8) | static_cast<unsigned char>(good[header + 32 + i]);
    const std::size_t state = header + 40;
    std::string engineBroken = good;
    engineBroken[state] = 'x';
    EXPECT_TRUE(refused(resealed(engineBroken)));
    const std::size_t bucket0 = state + stateLength;
    std::uint64_t rows0 = static_cast<unsigned char>(good[bucket0]);
    ASSERT_GT(rows0, 0u);
    std::string nanCoordinate = good;
    const double nan = std::nan("");
    std::memcpy(&nanCoordinate[bucket0 + 8], &nan, 8);
    EXPECT_TRUE(refused(resealed(nanCoordinate)));
    std::string negativeWeight = good;
    const double minus = -1.0;
    std::memcpy(&negativeWeight[bucket0 + 8 + rows0 * d * 8], &minus, 8);
    EXPECT_TRUE(refused(resealed(negativeWeight)));
    std::string version = good;
    version[8] = 2;
    EXPECT_TRUE(refused(resealed(version)));
    EXPECT_FALSE(refused(resealed(good)));
}
