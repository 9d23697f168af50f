#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"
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

// Input rows as the reducer takes them.
WeightedPoints inputRows(const std::vector<double>& rows, const std::vector<double>& weights, std::size_t d) {
    WeightedPoints p;
    p.dimension = d;
    p.coordinates = rows;
    p.weights = weights;
    return p;
}

// The chi-square quantile at upper tail probability 1e-9 (z = 5.998) for df degrees of freedom,
// by the Wilson-Hilferty approximation, which is within a fraction of a percent from df = 5 up.
double chiSquareQuantile1e9(double df) {
    const double a = 2.0 / (9.0 * df);
    return df * std::pow(1.0 - a + 5.998 * std::sqrt(a), 3.0);
}

// The exact distribution of a reduction's output, enumerated from the algorithm's description:
// first representative with probability w / W; m - 1 times the leaf of largest cost draws a new
// representative with probability w d^2 / cost and each member moves to it only when strictly
// nearer; every leaf emits one member drawn with probability w / W. An outcome is identified by the
// sorted (sample row, leaf weight) pairs; with weights that are distinct powers of two a leaf's
// weight names its members.
class ReductionOutcomes {
public:
    ReductionOutcomes(std::vector<double> x, std::vector<double> w, std::size_t d, std::size_t m)
        : x_(std::move(x)), w_(std::move(w)), d_(d), m_(m) {
        double total = 0.0;
        for (double v : w_) total += v;
        for (std::size_t first = 0; first < w_.size(); ++first) {
            std::vector<std::size_t> all(w_.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
            grow({Leaf{all, first}}, w_[first] / total);
        }
    }
    const std::map<std::vector<std::pair<std::size_t, double>>, double>& probabilities() const { return p_; }

private:
    struct Leaf {
        std::vector<std::size_t> members;
        std::size_t rep;
    };
    double d2(std::size_t a, std::size_t b) const {
        double sum = 0.0;
        for (std::size_t j = 0; j < d_; ++j) sum += (x_[a * d_ + j] - x_[b * d_ + j]) * (x_[a * d_ + j] - x_[b * d_ + j]);
        return sum;
    }
    double cost(const Leaf& leaf) const {
        double c = 0.0;
        for (std::size_t i : leaf.members) c += w_[i] * d2(i, leaf.rep);
        return c;
    }

    void grow(const std::vector<Leaf>& leaves, double p) {
        std::size_t top = 0;
        for (std::size_t l = 1; l < leaves.size(); ++l) {
            if (cost(leaves[l]) > cost(leaves[top])) top = l;
        }
        for (std::size_t l = 0; l < leaves.size(); ++l) {
            // The fixture avoids ties between leaf costs, whose order is the implementation's own.
            if (l != top && cost(leaves[l]) > 0.0) {
                EXPECT_NE(cost(leaves[l]), cost(leaves[top]));
            }
        }
        const double c = cost(leaves[top]);
        if (leaves.size() == m_ || c == 0.0) {
            emit(leaves, 0, {}, p);
            return;
        }
        for (std::size_t j : leaves[top].members) {
            const double q = w_[j] * d2(j, leaves[top].rep) / c;
            if (q == 0.0) continue;
            Leaf stay{{}, leaves[top].rep}, move{{}, j};
            for (std::size_t i : leaves[top].members) (d2(i, j) < d2(i, stay.rep) ? move : stay).members.push_back(i);
            std::vector<Leaf> next = leaves;
            next[top] = stay;
            next.push_back(move);
            grow(next, p * q);
        }
    }

    void emit(const std::vector<Leaf>& leaves, std::size_t at, std::vector<std::pair<std::size_t, double>> key, double p) {
        if (at == leaves.size()) {
            std::sort(key.begin(), key.end());
            p_[key] += p;
            return;
        }
        double weight = 0.0;
        for (std::size_t i : leaves[at].members) weight += w_[i];
        for (std::size_t i : leaves[at].members) {
            auto next = key;
            next.emplace_back(i, weight);
            emit(leaves, at + 1, next, p * w_[i] / weight);
        }
    }

    std::vector<double> x_, w_;
    std::size_t d_, m_;
    std::map<std::vector<std::pair<std::size_t, double>>, double> p_;
};

// Six weighted points in the plane (padded with zeros to d coordinates) reduced to three rows: the
// frequencies of every possible output (which leaves, which sample in each) over 400,000
// reductions against the exact probabilities, by Pearson's chi-square, cells of small expectation
// pooled; the threshold is the quantile at p = 1e-9, so a correct reducer fails with negligible probability. (1, 1) is as far from (0, 0)
// as from (2, 0), off the segment between them, so the tie is measured and must stay with the old
// representative. Every emitted row's mean and spread are checked against its members (named by
// its weight) on the way.
void checkExactDistribution(std::size_t d) {
    const std::size_t m = 3;
    const std::vector<double> plane = {0, 0, 1, 1, 2, 0, 4, 3, 7, 1, 12, 0};
    std::vector<double> x(6 * d, 0.0);
    for (std::size_t i = 0; i < 6; ++i) std::copy(plane.begin() + 2 * i, plane.begin() + 2 * i + 2, x.begin() + i * d);
    const std::vector<double> w = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0};
    const ReductionOutcomes exact(x, w, d, m);
    const WeightedPoints in = inputRows(x, w, d);

    TreeReducer reducer;
    Engine engine(7);
    std::map<std::vector<std::pair<std::size_t, double>>, int> observed;
    const int trials = 400000;
    for (int t = 0; t < trials; ++t) {
        WeightedPoints out;
        out.dimension = d;
        reducer.reduce(in, m, engine, out);
        ASSERT_EQ(out.size(), m);
        std::vector<std::pair<std::size_t, double>> key;
        for (std::size_t r = 0; r < m; ++r) {
            std::size_t sample = 0;
            while (sample < w.size() && !std::equal(x.begin() + static_cast<std::ptrdiff_t>(sample * d),
                                                    x.begin() + static_cast<std::ptrdiff_t>(sample * d + d), out.row(r))) {
                ++sample;
            }
            ASSERT_LT(sample, w.size());
            key.emplace_back(sample, out.weights[r]);
            const auto member = [&](std::size_t i) { return (static_cast<int>(out.weights[r]) & static_cast<int>(w[i])) != 0; };
            std::vector<double> mean(d, 0.0);
            double spread = 0.0;
            for (std::size_t i = 0; i < w.size(); ++i) {
                for (std::size_t j = 0; j < d; ++j) mean[j] += member(i) ? w[i] * x[i * d + j] / out.weights[r] : 0.0;
            }
            for (std::size_t i = 0; i < w.size(); ++i) {
                for (std::size_t j = 0; j < d; ++j) {
                    spread += member(i) ? w[i] * (x[i * d + j] - mean[j]) * (x[i * d + j] - mean[j]) : 0.0;
                }
            }
            for (std::size_t j = 0; j < d; ++j) ASSERT_NEAR(out.mean(r)[j], mean[j], 1e-12 * 12.0);
            ASSERT_NEAR(out.spreads[r], spread, 1e-12 * 144.0 * 64.0);
        }
        std::sort(key.begin(), key.end());
        ++observed[key];
    }
    double stat = 0.0, pooledExpected = 0.0, pooledObserved = 0.0;
    int cells = 0;
    for (const auto& [key, p] : exact.probabilities()) {
        const auto it = observed.find(key);
        const double o = it == observed.end() ? 0.0 : it->second;
        if (p * trials < 20.0) {
            pooledExpected += p * trials;
            pooledObserved += o;
            continue;
        }
        stat += (o - p * trials) * (o - p * trials) / (p * trials);
        ++cells;
    }
    if (pooledExpected > 0.0) {
        stat += (pooledObserved - pooledExpected) * (pooledObserved - pooledExpected) / pooledExpected;
        ++cells;
    }
    // An output the enumeration calls impossible is a fault on its own.
    for (const auto& [key, count] : observed) ASSERT_TRUE(exact.probabilities().count(key)) << "impossible output";
    ASSERT_GT(cells, 20);
    EXPECT_LT(stat, chiSquareQuantile1e9(cells - 1));
}

}  // namespace

// The six planar points also run embedded in 5 and 16 dimensions (the extra coordinates 0, so every
// distance is the same): the split has one path for few dimensions and another for many.
TEST(WeightedReduction, OutputFollowsTheExactDistributionAfterSeveralSplits) {
    for (const std::size_t d : {2, 5, 16}) {
        SCOPED_TRACE("dimension " + std::to_string(d));
        checkExactDistribution(d);
    }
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
    reducer.reduce(inputRows(rows, weights, 2), 50, engine, out);
    ASSERT_EQ(out.size(), 5u);
    for (std::size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(out.weights[r], 40.0 * (out.coordinates[2 * r] / 1.5 + 1.0));
        EXPECT_EQ(out.means[2 * r], out.coordinates[2 * r]);
        EXPECT_EQ(out.spreads[r], 0.0);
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
        reducer.reduce(inputRows(rows, weights, 2), 3, engine, out);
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

// Full buffers reduced on worker threads while the caller goes on: the same bits with 1, 2 and 4
// threads, read mid-stream or not, through merges, and with buffer factors 1 and 4.
TEST_F(WeightedCoresetTest, AnyNumberOfThreadsGivesTheSameBits) {
    for (std::size_t factor : {1, 4}) {
        std::vector<std::string> images;
        for (std::size_t threads : {1, 2, 4}) {
            SCOPED_TRACE(threads);
            WeightedCoreset c(50, 5, factor, 21), other(40, 4, factor, 22);
            c.setThreads(threads);
            other.setThreads(threads);
            std::string trace;
            for (std::size_t at = 0, step = 0; at < weights.size(); at += 333, ++step) {
                const std::size_t n = std::min<std::size_t>(333, weights.size() - at);
                (step % 2 ? c : other).insert(rows.data() + at * d, n, d, weights.data() + at);
                if (step % 5 == 4) trace += std::to_string(c.points().weights.size()) + " ";
                if (step == 9) c.merge(other);
            }
            c.merge(c);
            images.push_back(c.save() + trace + other.save());
        }
        EXPECT_EQ(images[1], images[0]);
        EXPECT_EQ(images[2], images[0]);
    }
    EXPECT_THROW(WeightedCoreset(5).setThreads(0), std::invalid_argument);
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

// A stream of many small clusters summarised by a coreset far smaller than their number, so that
// leaves straddle clusters, through cascades, a merge of unequal parts and a self-merge.
struct StraddlingStream {
    static constexpr std::size_t d = 3;
    std::vector<double> rows, weights;
    WeightedCoreset coreset{25, 4, 3, 17};

    StraddlingStream() {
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
    static double nearest(const double* p, const std::vector<double>& centres) {
        double best = INFINITY;
        for (std::size_t c = 0; c * d < centres.size(); ++c) best = std::min(best, mervane::squaredDistance(p, centres.data() + c * d, d));
        return best;
    }
};

// The summary's rows keep the stream's weight, its weighted sum and its weighted sum of squares
// (sum w y and sum w |y|^2 + s), whatever the cascade and the merges did; every sample is a row of
// the stream.
TEST(WeightedSummary, RowsKeepTheStreamsMomentsAndSampleItsRows) {
    const StraddlingStream s;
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
            for (std::size_t i = 0; i < s.weights.size() && !found; ++i) found = std::equal(p.row(r), p.row(r) + s.d, s.rows.begin() + static_cast<std::ptrdiff_t>(i * s.d));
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
TEST(WeightedSummary, BoundIsAtLeastTheExactCostOfAnyCentres) {
    const StraddlingStream s;
    const WeightedPoints p = s.coreset.points();
    ASSERT_EQ(p.size(), 25u);
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> uniform(900.0, 1600.0);
    for (std::size_t k : {1, 2, 5, 20, 60}) {
        for (int trial = 0; trial < 5; ++trial) {
            std::vector<double> centres(k * s.d);
            for (double& c : centres) c = uniform(engine);
            double bound = 0.0;
            for (std::size_t r = 0; r < p.size(); ++r) bound += p.weights[r] * StraddlingStream::nearest(p.mean(r), centres) + p.spreads[r];
            const double exact = s.exactCost(centres);
            EXPECT_GE(bound, exact * (1.0 - 1e-9)) << "k = " << k;
        }
    }
}

// Single-precision rows are their double values: the same coreset to the bit, and the same refusals.
TEST_F(WeightedCoresetTest, FloatRowsInsertAsTheirDoubleValues) {
    std::vector<float> narrow(rows.begin(), rows.end());
    const std::vector<double> wide(narrow.begin(), narrow.end());
    WeightedCoreset a(30, 4, 2, 8), b(30, 4, 2, 8);
    for (std::size_t at = 0; at < weights.size(); at += 700) {
        const std::size_t n = std::min<std::size_t>(700, weights.size() - at);
        a.insert(narrow.data() + at * d, n, d, weights.data() + at);
        b.insert(wide.data() + at * d, n, d, weights.data() + at);
    }
    EXPECT_EQ(a.save(), b.save());
    narrow[4] = std::numeric_limits<float>::infinity();
    const std::string before = a.save();
    EXPECT_THROW(a.insert(narrow.data(), 2, d), std::invalid_argument);
    EXPECT_EQ(a.save(), before);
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
        {"weights whose total overflows", {1, 2, 3, 4, 5, 6}, 3, {1e308, 1e308},
         "The total weight would overflow: weights must add up to at most 8.9e307"},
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

    EXPECT_FALSE(refused(resealed(good)));
}

// A saved image written field by field, so that each of the loader's checks past the checksum can
// be met by an image that is sound in every other respect.
struct Image {
    std::uint32_t version = 2;
    std::uint64_t capacity = 2, buckets = 3, factor = 2, dimension = 1;
    struct Bucket {
        std::uint64_t kind;
        std::vector<double> x, w, y, s;
    };
    std::vector<Bucket> rows = {{0, {0.5}, {1.0}, {}, {}},
                                {1, {1.0, 3.0}, {2.0, 5.0}, {1.5, 2.5}, {0.5, 2.0}},
                                {1, {7.0, 9.0}, {40.0, 80.0}, {7.5, 9.0}, {3.0, 0.0}}};

    std::string bytes() const {
        std::string out("mervWCS\0", 8);
        const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
        const auto u64 = [&](std::uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
        const auto f64 = [&](double v) { std::uint64_t b; std::memcpy(&b, &v, 8); u64(b); };
        u32(version);
        for (std::uint64_t v : {capacity, buckets, factor, dimension}) u64(v);
        std::ostringstream engine;
        engine << Engine(1);
        u64(engine.str().size());
        out += engine.str();
        for (const Bucket& b : rows) {
            u64(b.w.size());
            if (version >= 2) u64(b.kind);
            for (const auto* values : {&b.x, &b.w, &b.y, &b.s}) for (double v : *values) f64(v);
        }
        u64(0);
        return resealed(out);
    }
};

// Each check past the checksum, met by an image altered in that one field and re-sealed: the
// message names the check, so that none of them is covered by another one.
TEST(WeightedCoresetLoad, EveryFieldIsCheckedOnItsOwn) {
    const Image good;
    {
        const WeightedCoreset c = WeightedCoreset::load(good.bytes());
        EXPECT_EQ(c.save(), good.bytes());
        EXPECT_EQ(c.totalWeight(), 128.0);
    }
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(Image&)> alter;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"capacity 0", [](Image& i) { i.capacity = 0; }, "capacity, bucket count or buffer factor out of range"},
        {"one bucket", [](Image& i) { i.buckets = 1; i.rows.resize(1); }, "capacity, bucket count or buffer factor out of range"},
        {"no buffer", [](Image& i) { i.factor = 0; }, "capacity, bucket count or buffer factor out of range"},
        {"full buffer at rest", [](Image& i) { i.rows[0] = {0, {1, 2, 3, 4}, {1, 1, 1, 1}, {}, {}}; }, "bucket over capacity"},
        {"upper bucket over capacity", [](Image& i) { i.rows[2] = {1, {1, 2, 3}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}}; }, "bucket over capacity"},
        {"rows without a dimension", [](Image& i) { i.dimension = 0; i.rows = {{0, {}, {1.0}, {}, {}}, {0, {}, {}, {}, {}}, {0, {}, {}, {}, {}}}; },
         "points without a dimension"},
        {"unknown kind", [](Image& i) { i.rows[1].kind = 2; }, "unknown kind of bucket"},
        {"empty bucket of summary rows", [](Image& i) { i.rows[0] = {1, {}, {}, {}, {}}; }, "unknown kind of bucket"},
        {"zero weight in an upper bucket", [](Image& i) { i.rows[2].w[1] = 0.0; }, "weight not positive and finite"},
        {"infinite weight", [](Image& i) { i.rows[1].w[0] = inf; }, "weight not positive and finite"},
        {"NaN coordinate", [](Image& i) { i.rows[2].x[0] = nan; }, "NaN or infinite coordinate"},
        {"infinite mean", [](Image& i) { i.rows[1].y[1] = -inf; }, "NaN or infinite mean"},
        {"negative spread", [](Image& i) { i.rows[2].s[1] = -1e-300; }, "spread negative or NaN"},
        {"NaN spread", [](Image& i) { i.rows[1].s[0] = nan; }, "spread negative or NaN"},
        {"total weight that overflows", [](Image& i) { i.rows[1].w = {1e308, 1e308}; }, "total weight too large"},
        {"unknown version", [](Image& i) { i.version = 3; }, "format version 3, this build reads versions 1 and 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Image bad;
        k.alter(bad);
        try {
            WeightedCoreset::load(bad.bytes());
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Not a saved coreset: ") + k.message);
        }
    }
    // A spread that overflowed is a sound value: it loads, and bounds become +inf.
    Image overflowed;
    overflowed.rows[2].s[0] = inf;
    EXPECT_EQ(WeightedCoreset::load(overflowed.bytes()).save(), overflowed.bytes());
}

// An image of the format before spreads were kept: its rows load with their samples as means and
// unknown (+inf) spreads, continue the stream, and save in the current format.
TEST(WeightedCoresetLoad, FormatOneLoadsWithUnknownSpreads) {
    std::ifstream file(MERVANE_TEST_DATA_DIR "/weighted_v1.bin", std::ios::binary);
    ASSERT_TRUE(file) << "missing fixture";
    const std::string v1((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    WeightedCoreset c = WeightedCoreset::load(v1);
    EXPECT_EQ(c.totalWeight(), 231.0);  // 1 + 2 + ... + 21
    const WeightedPoints held = c.heldPoints();
    ASSERT_GT(held.size(), 0u);
    EXPECT_EQ(held.means, held.coordinates);
    for (double s : held.spreads) EXPECT_EQ(s, INFINITY);
    const std::vector<double> more = {1.0, 2.0, 3.0, 4.0};
    c.insert(more.data(), 2, 2);
    const WeightedPoints p = c.points();
    EXPECT_EQ(sum(p.weights), 233.0);
    EXPECT_EQ(sum(p.spreads), INFINITY);
    const std::string v2 = c.save();
    EXPECT_EQ(WeightedCoreset::load(v2).save(), v2);
}
