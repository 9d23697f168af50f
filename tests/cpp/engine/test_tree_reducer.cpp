// The tree reduction on its own: the distribution of its output, and where it must stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mervane/tree_reducer.h"
#include "weighted_support.h"

using mervane::Engine;
using mervane::TreeReducer;
using mervane::uniform01;
using mervane::WeightedPoints;
using namespace engine_test;

namespace {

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
        for (std::size_t j = 0; j < d_; ++j)
            sum += (x_[a * d_ + j] - x_[b * d_ + j]) * (x_[a * d_ + j] - x_[b * d_ + j]);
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

    void emit(const std::vector<Leaf>& leaves, std::size_t at, std::vector<std::pair<std::size_t, double>> key,
              double p) {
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

// Six weighted points in the plane (padded with zeros to d coordinates) reduced to m rows by
// `reducer`: the frequencies of every possible output (which leaves, which sample in each) over
// 400,000 reductions against the exact probabilities, by Pearson's chi-square, cells of small expectation
// pooled; the threshold is the quantile at p = 1e-9, so a correct reducer fails with negligible probability. (1, 1) is
// as far from (0, 0) as from (2, 0), off the segment between them, so the tie is measured and must stay with the old
// representative. Every emitted row's mean and spread are checked against its members (named by
// its weight) on the way.
void checkExactDistribution(std::size_t d, std::size_t m, TreeReducer reducer, int cellsAtLeast = 21) {
    const std::vector<double> plane = {0, 0, 1, 1, 2, 0, 4, 3, 7, 1, 12, 0};
    std::vector<double> x(6 * d, 0.0);
    for (std::size_t i = 0; i < 6; ++i) std::copy(plane.begin() + 2 * i, plane.begin() + 2 * i + 2, x.begin() + i * d);
    const std::vector<double> w = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0};
    const ReductionOutcomes exact(x, w, d, m);
    const WeightedPoints in = inputRows(x, w, d);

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
            while (sample < w.size() &&
                   !std::equal(x.begin() + static_cast<std::ptrdiff_t>(sample * d),
                               x.begin() + static_cast<std::ptrdiff_t>(sample * d + d), out.row(r))) {
                ++sample;
            }
            ASSERT_LT(sample, w.size());
            key.emplace_back(sample, out.weights[r]);
            const auto member = [&](std::size_t i) {
                return (static_cast<int>(out.weights[r]) & static_cast<int>(w[i])) != 0;
            };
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
    ASSERT_GE(cells, cellsAtLeast);  // enough cells for the test to tell distributions apart
    EXPECT_LT(stat, chiSquareQuantile1e9(cells - 1));
}

}  // namespace

// The six planar points also run embedded in 5 and 16 dimensions (the extra coordinates 0, so every
// distance is the same), and through the split's path for many dimensions (the triangle shortcut),
// which a reducer takes in few when told to. Splits
// decided ahead must draw the same tree: a reducer that decides them for any number of rows takes
// two levels at the root (reduced to 3) or three (reduced to 4, so that plans two levels down are
// applied too), with the rejected proposals leaving some children to a split of their own.
TEST(WeightedReduction, OutputFollowsTheExactDistributionAfterSeveralSplits) {
    for (const std::size_t d : {2, 5, 16}) {
        SCOPED_TRACE("dimension " + std::to_string(d));
        checkExactDistribution(d, 3, TreeReducer());
    }
    for (const std::size_t d : {2, 5}) {
        SCOPED_TRACE("with the shortcut, dimension " + std::to_string(d));
        TreeReducer shortcut(TreeReducer::kLookAheadAbove, TreeReducer::kRowsPerLevel, TreeReducer::kJoinAtMost, 0);
        checkExactDistribution(d, 3, shortcut);
    }
    for (const std::size_t d : {2, 16}) {
        SCOPED_TRACE("decided ahead, dimension " + std::to_string(d));
        checkExactDistribution(d, 3, TreeReducer(0, 2));
        checkExactDistribution(d, 4, TreeReducer(0, 1), 14);
    }
}

// Once every point sits on a representative the reduction stops: five distinct rows, each repeated
// with its own weight, come back once each carrying their whole weight, whether the splits are
// taken one at a time or decided ahead (where rows at distance 0 can never be proposed).
TEST(WeightedReduction, StopsWhenEveryPointIsARepresentative) {
    std::vector<double> rows, weights;
    for (int copy = 0; copy < 40; ++copy) {
        for (int v = 0; v < 5; ++v) {
            rows.push_back(v * 1.5);
            rows.push_back(-v);
            weights.push_back(v + 1.0);
        }
    }
    for (TreeReducer reducer : {TreeReducer(), TreeReducer(0, 1)}) {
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
    for (TreeReducer reducer : {TreeReducer(), TreeReducer(0, 1)}) {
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
}

// Rows near the largest double, far apart: their differences from a leaf's first member overflow,
// and the leaf's mean is then taken as a convex combination of its rows, which stays finite.
TEST(WeightedReduction, MeansOfHugeRowsStayFinite) {
    const std::vector<double> rows = {1e308, 1.0, -1e308, 2.0, 1e308, 3.0};
    for (TreeReducer reducer : {TreeReducer(), TreeReducer(0, 1)}) {
        Engine engine(3);
        WeightedPoints out;
        out.dimension = 2;
        reducer.reduce(inputRows(rows, {1.0, 1.0, 2.0}, 2), 1, engine, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out.means[0], 0.5e308, 1e294);
        EXPECT_DOUBLE_EQ(out.means[1], 2.25);
        EXPECT_EQ(out.spreads[0], INFINITY);  // sum w |x - mean|^2 overflows
    }
}

// Leaves partition the rows whichever way the splits are taken: over reductions of a few thousand
// weighted rows (of a mixture with repeated rows) to a few hundred, the output keeps the input's
// total weight, its weighted sum and its weighted sum of squares (sum w y and sum w |y|^2 + s),
// and every sample is an input row. Rows with means and spreads (a carry) take the same paths.
TEST(WeightedReduction, EveryWayOfSplittingKeepsTheMoments) {
    const std::size_t d = 7, n = 3000;
    std::vector<double> rows = mixture(n, d, 9), weights(n);
    for (std::size_t i = 0; i < n; ++i) weights[i] = 0.5 + static_cast<double>(i % 4);
    std::copy(rows.begin(), rows.begin() + 200 * d, rows.begin() + 1000 * d);  // repeated rows
    WeightedPoints carried = inputRows(rows, weights, d);
    carried.materialize();
    for (std::size_t i = 0; i < n; ++i) {
        carried.means[i * d] += 0.25;
        carried.spreads[i] = static_cast<double>(i % 3);
    }
    for (const WeightedPoints& in : {inputRows(rows, weights, d), carried}) {
        double weight = 0.0, squares = 0.0;
        std::vector<double> first(d, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            weight += in.weights[i];
            squares += in.spread(i);
            for (std::size_t j = 0; j < d; ++j) {
                first[j] += in.weights[i] * in.mean(i)[j];
                squares += in.weights[i] * in.mean(i)[j] * in.mean(i)[j];
            }
        }
        const TreeReducer shortcut(TreeReducer::kLookAheadAbove, TreeReducer::kRowsPerLevel, TreeReducer::kJoinAtMost,
                                   0);
        for (TreeReducer reducer : {TreeReducer(), TreeReducer(0, 1), TreeReducer(0), shortcut}) {
            Engine engine(11);
            for (const std::size_t m : {1, 37, 400}) {
                WeightedPoints out;
                out.dimension = d;
                reducer.reduce(in, m, engine, out);
                ASSERT_LE(out.size(), m);
                double outWeight = 0.0, outSquares = 0.0;
                std::vector<double> outFirst(d, 0.0);
                for (std::size_t r = 0; r < out.size(); ++r) {
                    outWeight += out.weights[r];
                    outSquares += out.spreads[r];
                    for (std::size_t j = 0; j < d; ++j) {
                        outFirst[j] += out.weights[r] * out.mean(r)[j];
                        outSquares += out.weights[r] * out.mean(r)[j] * out.mean(r)[j];
                    }
                    bool isRow = false;
                    for (std::size_t i = 0; i < n && !isRow; ++i)
                        isRow = std::equal(out.row(r), out.row(r) + d, in.row(i));
                    ASSERT_TRUE(isRow);
                }
                EXPECT_NEAR(outWeight, weight, 1e-12 * weight);
                for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(outFirst[j], first[j], 1e-10 * weight * 60.0);
                EXPECT_NEAR(outSquares, squares, 1e-10 * squares);
            }
        }
    }
}

// A carry reduces its two levels where they are: reduce(first, second) gives, to the bit, what
// reducing second appended to first gives, for every kind of the two parts (input rows, summary
// rows), in dimensions with and without an unrolled distance, with splits one level at a time and
// decided ahead, reduced or (n <= m) appended as they are, the two read where they are or copied
// into one. Rows are numbered across the two parts, so a row taken from the wrong part, or at the
// wrong offset in the second, shows in the bits.
TEST(WeightedReduction, TwoSetsReduceAsTheirConcatenation) {
    struct Case {
        std::size_t d, first, second, m;
        bool firstSummary, secondSummary;
        std::size_t lookAheadAbove;
    };
    const Case cases[] = {
        {2, 900, 700, 300, true, true, TreeReducer::kLookAheadAbove},
        {16, 600, 1000, 200, true, false, TreeReducer::kLookAheadAbove},
        {16, 1000, 600, 200, false, true, 0},
        {5, 500, 500, 100, false, false, 0},
        {5, 800, 300, 250, true, true, 0},
        {64, 40, 30, 100, true, false, TreeReducer::kLookAheadAbove},
        {64, 30, 40, 100, false, false, TreeReducer::kLookAheadAbove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << ", " << c.first << " + " << c.second << " rows to " << c.m);
        const auto part = [&c](std::size_t n, bool summary, unsigned seed) {
            std::vector<double> weights(n);
            for (std::size_t i = 0; i < n; ++i) weights[i] = 0.5 + static_cast<double>((i + seed) % 5);
            WeightedPoints p = inputRows(mixture(n, c.d, seed), weights, c.d);
            if (summary) {
                p.materialize();
                for (std::size_t i = 0; i < n; ++i) {
                    p.means[i * c.d] += 0.125 * static_cast<double>(i % 3);
                    p.spreads[i] = static_cast<double>(i % 4);
                }
            }
            return p;
        };
        const WeightedPoints first = part(c.first, c.firstSummary, 3), second = part(c.second, c.secondSummary, 4);
        WeightedPoints joined;
        joined.dimension = c.d;
        joined.append(first);
        joined.append(second);
        for (std::uint64_t seed : {1, 2, 3}) {
            TreeReducer one(c.lookAheadAbove, 2), two(c.lookAheadAbove, 2, seed == 3 ? 1 << 30 : 0);
            WeightedPoints expected, actual;
            expected.dimension = actual.dimension = c.d;
            Engine e1(seed), e2(seed);
            one.reduce(joined, c.m, e1, expected);
            two.reduce(first, second, c.m, e2, actual);
            EXPECT_EQ(actual.coordinates, expected.coordinates);
            EXPECT_EQ(actual.weights, expected.weights);
            EXPECT_EQ(actual.means, expected.means);
            EXPECT_EQ(actual.spreads, expected.spreads);
            EXPECT_EQ(e2(), e1());
        }
    }
}

// A seed gives the same summary on every machine: the distances add in one fixed order whatever
// the instruction set (eight lanes, four, two or one). The fingerprints below were taken from a
// build without any vector instruction set flags; every other build must give them too. Each case
// takes another path through the reducer's distance: the loop over blocks of 16 with every tail,
// float rows widened on the way, splits decided ahead, and the shortcut's split. A change of the
// reduction's algorithm changes them on purpose; an instruction set that changes them is a fault.
TEST(WeightedReduction, GivesTheSameBitsOnEveryInstructionSet) {
    struct Case {
        std::size_t d;
        bool floats, unitWeights;
        std::size_t lookAheadAbove, noJumpUpTo;
        std::uint64_t fingerprint;
    };
    const Case cases[] = {
        {16, false, false, TreeReducer::kLookAheadAbove, TreeReducer::kNoJumpUpTo, 0x531e917ac242ba9d},
        {23, true, false, TreeReducer::kLookAheadAbove, TreeReducer::kNoJumpUpTo, 0xc891051d4ad544f8},
        {51, false, false, 0, TreeReducer::kNoJumpUpTo, 0x7f5f4ac9432620fc},
        {40, true, false, 0, TreeReducer::kNoJumpUpTo, 0xac9c8459d3650b22},
        {33, false, false, TreeReducer::kLookAheadAbove, 0, 0xc5749082a5e11977},
        {2, false, true, TreeReducer::kLookAheadAbove, TreeReducer::kNoJumpUpTo, 0x8d09ca0f93a6bcac},
        {20, true, true, 0, TreeReducer::kNoJumpUpTo, 0x8033feac386fadb9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << (c.floats ? ", float rows" : ", double rows")
                                        << (c.unitWeights ? ", unit weights" : ""));
        const std::size_t n = 700;
        Engine data(c.d);
        WeightedPoints in;
        in.dimension = c.d;
        for (std::size_t i = 0; i < n; ++i) {
            in.weights.push_back(c.unitWeights ? 1.0 : 0.5 + static_cast<double>(i % 3));
            for (std::size_t j = 0; j < c.d; ++j) {
                const double u = uniform01(data);
                const double x = static_cast<double>(i % 7) * 3.0 + u - uniform01(data);
                if (c.floats) {
                    in.floatCoordinates.push_back(static_cast<float>(x));
                } else {
                    in.coordinates.push_back(x);
                }
            }
        }
        TreeReducer reducer(c.lookAheadAbove, 2, TreeReducer::kJoinAtMost, c.noJumpUpTo);
        WeightedPoints out;
        out.dimension = c.d;
        Engine engine(11);
        reducer.reduce(in, 60, engine, out);
        // FNV-1a over the bytes of every output array.
        std::uint64_t h = 14695981039346656037ull;
        const auto mix = [&h](const auto& values) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
            for (std::size_t b = 0; b < values.size() * sizeof(values[0]); ++b) h = (h ^ bytes[b]) * 1099511628211ull;
        };
        mix(out.coordinates);
        mix(out.floatCoordinates);
        mix(out.weights);
        mix(out.means);
        mix(out.spreads);
        EXPECT_EQ(h, c.fingerprint) << std::hex << "fingerprint 0x" << h;
    }
}
