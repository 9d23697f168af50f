// The coreset's cascade: what it holds, its seeded results, merges, input kinds and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "weighted_support.h"

using mervane::WeightedCoreset;
using mervane::WeightedPoints;
using namespace engine_test;

// Feeds the fixture's weighted rows into coresets by batches, single inserts and merges, then
// checks what comes out. Sizes and total weights are compared as numbers, while sameness is judged
// on the bytes of save(), which hold the random engine's state as well as the buckets. A refusal
// test therefore takes an image first, provokes the exception and compares again. Total weights
// are compared with a relative tolerance, since reductions and merges add doubles in different
// orders.
TEST_F(WeightedCoresetTest, KeepsTheTotalWeightWithinItsMemoryBound) {
    // Three buckets of 40: the last bucket starts absorbing after a few fills. A buffer factor of 1
    // carries bucket 0 up as it is, a larger one reduces it first.
    for (std::size_t factor : {1, 4}) {
        SCOPED_TRACE(factor);
        WeightedCoreset c(40, 3, factor, 1);
        stream(c, 97, [&] {
            // Bucket 0 buffers up to factor * 40 rows and the two buckets above it hold 40 each:
            // 120 rows for factor 1, 240 for factor 4.
            EXPECT_LE(c.heldCount(), (2 + factor) * 40u);
            // Strictly less, because a buffer that reaches factor * 40 rows is carried up at once
            // and is not left full between calls.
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
    // Only the seed differs here, 100 against 99.
    EXPECT_NE(a.save(), c.save());
    // Reading is deterministic and changes nothing, not even the random stream.
    const std::string before = a.save();
    const WeightedPoints first = a.points();
    EXPECT_EQ(a.points().coordinates, first.coordinates);
    EXPECT_EQ(a.save(), before);
}

TEST_F(WeightedCoresetTest, MergeAddsTheOtherCoresetsWeight) {
    // Different capacities, 60 and 80, do not stand in the way of a merge; a different dimension
    // does, as checked below.
    WeightedCoreset a(60, 6, 4, 1), b(80, 6, 4, 2);
    a.insert(rows.data(), 2000, d, weights.data());
    // Rows lie flat with d values each, so skipping 2000 rows means 2000 * d coordinates but only
    // 2000 weights.
    b.insert(rows.data() + 2000 * d, 4000, d, weights.data() + 2000);
    a.merge(b);
    EXPECT_NEAR(a.totalWeight(), sum(weights), 1e-9 * sum(weights));
    const double once = a.totalWeight();
    // Source and target are the same object, so the merge must not read buckets it has already
    // changed; the total has to come out exactly doubled, up to rounding.
    a.merge(a);
    EXPECT_NEAR(a.totalWeight(), 2 * once, 1e-9 * once);

    WeightedCoreset other(10, 2, 4, 3);
    const std::vector<double> wide(8, 1.0);
    // Eight values read as two rows of 4 coordinates, which cannot join points of dimension d.
    other.insert(wide.data(), 2, 4);
    const std::string before = a.save();
    EXPECT_THROW(a.merge(other), std::invalid_argument);
    EXPECT_EQ(a.save(), before);
    WeightedCoreset empty(10, 2, 4, 4);
    empty.merge(a);  // an empty coreset takes the other's dimension
    EXPECT_EQ(empty.dimension(), d);
}

// Merges count towards the total that the overflow check guards, like insertions: two merges of
// 0.4 of the largest total pass, a third (or a merge with itself) is refused and changes nothing.
TEST_F(WeightedCoresetTest, MergesPastTheLargestTotalWeightAreRefused) {
    WeightedCoreset a(10, 3, 2, 1), b(10, 3, 2, 2);
    const double heavy = 0.4 * WeightedCoreset::kMaxTotalWeight;
    b.insert(rows.data(), 1, d, &heavy);
    a.merge(b);
    a.merge(b);
    const std::string before = a.save();
    // The total stands at 0.8 of the limit: another b would make 1.2, a itself 1.6 and the heavy
    // row 1.2. One image comparison after the three calls shows that none of them left a trace.
    EXPECT_THROW(a.merge(b), std::invalid_argument);
    EXPECT_THROW(a.merge(a), std::invalid_argument);
    EXPECT_THROW(a.insert(rows.data(), 1, d, &heavy), std::invalid_argument);
    EXPECT_EQ(a.save(), before);
}

// Single-precision rows are their double values: the same coreset to the bit, and the same refusals.
// The engine keeps them in single precision in its buffers (while a buffer holds only such rows),
// so the table reaches every way a float buffer is met: reduced with unrolled and general
// distances, with splits decided ahead (1600 x 784 rows take 10 MB as doubles), with a buffer factor
// of 1 (carried up as they are), on worker threads, joined by double rows or by a merge mid-buffer,
// and read or saved while it holds rows.
TEST_F(WeightedCoresetTest, FloatRowsInsertAsTheirDoubleValues) {
    struct Case {
        std::size_t d, n, capacity, factor, threads;
        bool mixed;  // every third batch in double precision, and a merge after the fifth
    };
    const Case cases[] = {
        {3, 6000, 30, 2, 1, false},   {16, 5000, 50, 8, 1, false}, {16, 5000, 50, 8, 3, true},
        {7, 5000, 40, 1, 1, true},    {7, 5000, 40, 1, 2, false},  {784, 7000, 200, 8, 1, false},
        {784, 7000, 200, 8, 2, true}, {33, 3000, 30, 4, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << ", buffer factor " << c.factor << ", threads " << c.threads
                                        << (c.mixed ? ", mixed" : ""));
        const std::vector<double> source = mixture(c.n, c.d, 9);
        const std::vector<float> narrow(source.begin(), source.end());
        const std::vector<double> wide(narrow.begin(), narrow.end());
        std::vector<double> w(c.n);
        for (std::size_t i = 0; i < c.n; ++i) w[i] = 0.25 + static_cast<double>(i % 7);
        WeightedCoreset a(c.capacity, 4, c.factor, 8), b(c.capacity, 4, c.factor, 8);
        WeightedCoreset other(c.capacity, 3, 2, 4);
        other.insert(wide.data(), 5 * c.capacity, c.d);
        a.setThreads(c.threads);
        std::string reads;
        const std::size_t batch = 7 * c.capacity + 3;  // fills end mid-batch
        for (std::size_t at = 0, step = 0; at < c.n; at += batch, ++step) {
            const std::size_t n = std::min(batch, c.n - at);
            if (c.mixed && step % 3 == 1) {
                a.insert(wide.data() + at * c.d, n, c.d, w.data() + at);
            } else {
                a.insert(narrow.data() + at * c.d, n, c.d, w.data() + at);
            }
            b.insert(wide.data() + at * c.d, n, c.d, w.data() + at);
            if (c.mixed && step == 4) {
                a.merge(other);
                b.merge(other);
            }
            if (step == 2) {
                EXPECT_EQ(a.save(), b.save());
                EXPECT_EQ(a.points().means, b.points().means);
            }
        }
        EXPECT_EQ(a.save(), b.save());
        const WeightedPoints pa = a.points(), pb = b.points();
        EXPECT_EQ(pa.coordinates, pb.coordinates);
        EXPECT_EQ(pa.means, pb.means);
        EXPECT_EQ(pa.spreads, pb.spreads);
        EXPECT_EQ(a.heldPoints().coordinates, b.heldPoints().coordinates);
    }

    std::vector<float> narrow(rows.begin(), rows.end());
    WeightedCoreset a(30, 4, 2, 8);
    a.insert(narrow.data(), 50, d);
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
    // Equal bytes require that a row of weight 0 takes no place in the buffer and draws no random
    // number; otherwise buffers would fill at other rows and the two streams would part.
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
        {"infinite coordinate inside a long batch",  // not at the first of the check's lanes
         [&] {
             std::vector<double> rows(120, 1.0);
             rows[5 * 3 + 1] = -inf;
             return rows;
         }(),
         3, std::vector<double>(40, 1.0), "Row 5 has a NaN or infinite coordinate"},
        {"negative weight", {1, 2, 3, 4, 5, 6}, 3, {1, -0.5}, "Weight of row 1 is negative"},
        {"NaN weight", {1, 2, 3}, 3, {nan}, "Weight of row 0 is NaN or infinite"},
        {"infinite weight", {1, 2, 3}, 3, {inf}, "Weight of row 0 is NaN or infinite"},
        {"other dimension",
         {1, 2, 3, 4},
         2,
         {1, 1},
         "Rows have 2 coordinates but the coreset holds points of dimension 3"},
        {"no coordinates", {}, 0, {1}, "Rows must have at least one coordinate"},
        {"weights whose total overflows",
         {1, 2, 3, 4, 5, 6},
         3,
         {1e308, 1e308},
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
    // Row indices are 32-bit, which rules out a capacity of 2^31.
    EXPECT_THROW(WeightedCoreset(std::size_t{1} << 31, 2, 1), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(10, 2, 0), std::invalid_argument);
    EXPECT_THROW(WeightedCoreset(10, 2, WeightedCoreset::kMaxBufferFactor + 1), std::invalid_argument);
    // Here the product is refused: 2^23 * 1024 makes a buffer of 2^33 rows, although 2^23 alone is
    // far below the capacity refused above.
    EXPECT_THROW(WeightedCoreset(std::size_t{1} << 23, 2, 1024), std::invalid_argument);
    // The smallest settings that pass: one row per bucket, two buckets and a buffer factor of 1.
    EXPECT_NO_THROW(WeightedCoreset(1, 2, 1));
}
