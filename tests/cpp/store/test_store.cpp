/*
 * Drives the bucketed point store from construction through insertion, cascades and extraction,
 * and checks which buckets hold which points after each stage. Points enter bucket 0; when it
 * fills, its content is carried to the next bucket, and wherever the carry meets an occupied
 * bucket the two are reduced to one capacity's worth. The last bucket absorbs whatever reaches it.
 * Extraction either works on a union and leaves the buckets alone, or collapses everything into
 * bucket 0, after which a full bucket 0 refuses more points. Ownership follows deleteOnCleanup,
 * and a refused point stays with the caller of insertPoint.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "mervane/ClusteredPoints.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A store built with its construction line swallowed.
std::unique_ptr<ClusteredPoints> quietStore(unsigned nBuckets, unsigned capacity) {
    // The googletest capture allows one capturer at a time, so this helper must not be called
    // while a test has its own capture open.
    CaptureStdout();
    auto store = std::make_unique<ClusteredPoints>(nBuckets, capacity);
    GetCapturedStdout();
    return store;
}

// The point has deleteOnCleanup set, so the store frees it once it has accepted it. Tests that
// expect a refusal hold the point in a unique_ptr instead, because then nobody else would free it.
Point* heapPoint(std::initializer_list<double> values) {
    const std::vector<double> v(values);
    return Point::convertArrayToPoint(v.data(), static_cast<unsigned>(v.size()));
}

// Counts slots, not live points: a slot that has been set to null still adds to its bucket's size.
std::vector<std::size_t> bucketSizes(const ClusteredPoints& s) {
    std::vector<std::size_t> sizes;
    for (auto* b : s.buckets) sizes.push_back(b->size());
    return sizes;
}

// Copies the pointers and not the points, so comparing two snapshots shows whether any slot
// changed its point or its position, but not whether a coordinate changed.
std::vector<std::vector<Point*>> snapshot(const ClusteredPoints& s) {
    std::vector<std::vector<Point*>> copy;
    for (auto* b : s.buckets) copy.push_back(*b);
    return copy;
}

TEST(StoreConstruction, PrintsItsLineAndBuildsEverything) {
    CaptureStdout();
    ClusteredPoints store(8, 100);
    EXPECT_EQ(GetCapturedStdout(), "N_buckets : 8 Bucket capacity: 100\n");
    EXPECT_EQ(store.buckets.size(), 8u);
    EXPECT_EQ(store.bucketCounts, std::vector<unsigned>(8, 0));
    // The pool holds 2 x capacity - 1 nodes: 199 for a capacity of 100, and 1 for the capacity of
    // 1 tested below.
    EXPECT_EQ(store.nodePool.size(), 199u);
    EXPECT_EQ(store.nodePoolSize, 199u);
    // -1 means that no point has fixed the dimension yet.
    EXPECT_EQ(store.dimension, -1);
    EXPECT_FALSE(store.overflowed);
    EXPECT_EQ(store.distance, EUCLIDEAN);
    EXPECT_GE(store.buckets[7]->capacity(), 100u);

    auto tiny = quietStore(3, 1);
    EXPECT_EQ(tiny->buckets.size(), 3u);
    EXPECT_EQ(tiny->nodePool.size(), 1u);

    for (auto [n, c, message] : {std::tuple{0u, 5u, "Number of buckets must be at least 1"},
                                 std::tuple{5u, 0u, "Bucket capacity must be at least 1"}}) {
        // The capture opens before the constructor runs, so the empty output shows that a bad
        // argument is refused before the construction line is printed.
        CaptureStdout();
        expectThrowWithMessage<std::invalid_argument>([&] { ClusteredPoints s(n, c); }, message);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(StoreInsertion, RefusalsInCheckingOrder) {
    auto store = quietStore(4, 10);
    expectThrowWithMessage<std::logic_error>([&] { store->insertPoint(nullptr); }, "Cannot add a nullptr as point");

    // This point may live on the stack because it is refused and its flag is false. Unlike the NaN
    // point at the end of this test, it leaves the store's dimension unset.
    Point empty(std::make_unique<Eigen::VectorXd>());
    expectThrowWithMessage<std::logic_error>([&] { store->insertPoint(&empty); }, "Cannot add a point of 0 dimension");
    EXPECT_EQ(store->dimension, -1);

    store->insertPoint(heapPoint({1, 2, 3}));
    std::unique_ptr<Point> wide(heapPoint({1, 2, 3, 4}));
    expectThrowWithMessage<std::logic_error>(
        [&] { store->insertPoint(wide.get()); },
        "Cannot add a point with this dimension (4) when the first point had a different dimension (3)");
    std::unique_ptr<Point> bad(heapPoint({1, std::numeric_limits<double>::infinity(), 3}));
    expectThrowWithMessage<std::invalid_argument>([&] { store->insertPoint(bad.get()); },
                                                  "Cannot add a point with NaN or infinite coordinates");
    EXPECT_EQ(store->buckets[0]->size(), 1u);  // refused points stay with their caller

    // The first point offered fixes the dimension even when it is refused.
    auto fresh = quietStore(2, 4);
    Point nan(std::make_unique<Eigen::VectorXd>(Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 1)));
    EXPECT_THROW(fresh->insertPoint(&nan), std::invalid_argument);
    EXPECT_EQ(fresh->dimension, 2);
}

TEST(StoreInsertion, MatrixOrientation) {
    struct Case {
        int rows, cols;
        unsigned nPoints;
        std::size_t inserted;
        int dimension;  // -1: refused with the orientation message
    };
    // Rows are tried first: when nPoints equals the row count, each row is a point, otherwise each
    // column is if the column count matches. So 3x5 with 5 gives five points of dimension 3, and
    // the square 4x4 is read by rows. A 0x3 matrix with 0 points matches its rows and inserts
    // nothing without an error, whereas 5x3 with 0 matches neither side and is refused.
    const Case cases[] = {
        {3, 5, 5, 5, 3}, {3, 5, 3, 3, 5}, {3, 5, 4, 0, -1}, {4, 4, 4, 4, 4}, {0, 3, 0, 0, 0}, {5, 3, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " with nPoints " +
                     std::to_string(c.nPoints));
        auto store = quietStore(2, 100);
        Eigen::MatrixXd m = Eigen::MatrixXd::Random(c.rows, c.cols);
        // The matrix is passed without const, so a copy is kept to show that the call leaves the
        // caller's values alone, on success and on refusal.
        const Eigen::MatrixXd before = m;
        if (c.dimension < 0) {
            expectThrowWithMessage<std::logic_error>(
                [&] { store->insertVectors(m, c.nPoints); },
                "The provided matrix has no dimension agreeing with the provided number of points.");
        } else {
            store->insertVectors(m, c.nPoints);
        }
        EXPECT_EQ(m, before);
        ASSERT_EQ(store->buckets[0]->size(), c.inserted);
        if (c.inserted > 0) {
            EXPECT_EQ(store->dimension, c.dimension);
            // The first point is the first row, or the first column.
            const Eigen::VectorXd first = c.rows == static_cast<int>(c.nPoints) ? Eigen::VectorXd(m.row(0).transpose())
                                                                                : Eigen::VectorXd(m.col(0));
            EXPECT_EQ(*store->buckets[0]->front()->getDataRef(), first);
        }
    }
}

TEST(StoreInsertion, MatrixRefusalsInsertNothing) {
    auto store = quietStore(2, 100);
    Eigen::MatrixXd first = Eigen::MatrixXd::Random(2, 3);
    store->insertVectors(first, 2);

    // Five points asked for and two rows present, so the columns are taken as points of dimension
    // 2, which clashes with the 3 fixed by the first matrix.
    Eigen::MatrixXd narrow = Eigen::MatrixXd::Random(2, 5);  // five columns of dimension 2
    const Eigen::MatrixXd before = narrow;
    expectThrowWithMessage<std::logic_error>(
        [&] { store->insertVectors(narrow, 5); },
        "Cannot add a point with this dimension (2) when the first point had a different dimension (3)");
    EXPECT_EQ(narrow, before);

    // The bad values sit in rows 1 and 3. The message counts both, so the whole matrix is scanned
    // before row 0 could go in, and the bucket keeps just its two earlier points.
    Eigen::MatrixXd poisoned = Eigen::MatrixXd::Random(4, 3);
    poisoned(1, 2) = std::numeric_limits<double>::quiet_NaN();
    poisoned(3, 0) = -std::numeric_limits<double>::infinity();
    expectThrowWithMessage<std::invalid_argument>([&] { store->insertVectors(poisoned, 4); },
                                                  "Matrix contains 2 NaN or infinite values. Please fix them.");
    EXPECT_EQ(store->buckets[0]->size(), 2u);
}

TEST(StoreInsertion, RefusalPartWayKeepsEarlierRows) {
    // One bucket of 4: rows 0-3 fill it, row 4 is refused and freed by the store (the sanitizer
    // build reports a leak otherwise), row 5 is never read.
    auto store = quietStore(1, 4);
    Eigen::MatrixXd m = Eigen::MatrixXd::Random(6, 2);
    expectThrowWithMessage<std::logic_error>([&] { store->insertVectors(m, 6); },
                                             "Bucket 0 cannot be full before point insertion.");
    ASSERT_EQ(store->buckets[0]->size(), 4u);
    // Filling the bucket sorts its pointers by address, so slot order no longer tells row order;
    // the rows are looked up by their coordinates instead.
    std::set<std::vector<double>> held;
    for (Point* p : *store->buckets[0]) held.insert({(*p->data)[0], (*p->data)[1]});
    for (int r = 0; r < 4; ++r) EXPECT_EQ(held.count({m(r, 0), m(r, 1)}), 1u);
}

// Under COSINE a zero vector, under CORRELATION a constant one, has no defined distance: held, it
// would fail every later reduction that meets it. insertPoint refuses it right after the check
// for non-finite values; insertVectors refuses a matrix holding one before inserting any row,
// whichever way its points lie. The Euclidean store takes both.
TEST(StoreInsertion, PointsWithoutADistanceUnderTheMeasureAreRefused) {
    const std::string zero = "Cannot add a zero vector under the cosine distance";
    const std::string constant = "Cannot add a constant vector under the correlation distance";
    struct Case {
        Distance distance;
        std::vector<double> point;
        std::string message;  // empty: accepted
    };
    // Negative zero counts as zero, but 1e-300 does not, even though its square underflows to 0; a
    // check on the squared norm would wrongly refuse that point. The zero vector under correlation
    // gets the constant message, since all its coordinates are equal.
    const Case cases[] = {
        {COSINE, {0, 0, 0}, zero},      {COSINE, {-0.0, 0, 0}, zero},       {COSINE, {2, 2, 2}, ""},
        {COSINE, {0, 0, 1e-300}, ""},   {CORRELATION, {2, 2, 2}, constant}, {CORRELATION, {0, 0, 0}, constant},
        {CORRELATION, {2, 2, 2.5}, ""}, {EUCLIDEAN, {0, 0, 0}, ""},         {EUCLIDEAN, {2, 2, 2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("distance " + std::to_string(c.distance) + ", " + (c.message.empty() ? "accepted" : c.message));
        CaptureStdout();
        ClusteredPoints store(2, 8, c.distance);
        GetCapturedStdout();
        std::unique_ptr<Point> p(Point::convertArrayToPoint(c.point.data(), 3));
        // Checked after the dimension and the non-finite values, before the bucket.
        const std::vector<double> nonFinite = {0, 0, 0};
        std::unique_ptr<Point> bad(Point::convertArrayToPoint(nonFinite.data(), 3));
        (*bad->data)[0] = std::numeric_limits<double>::infinity();
        expectThrowWithMessage<std::invalid_argument>([&] { store.insertPoint(bad.get()); },
                                                      "Cannot add a point with NaN or infinite coordinates");

        // Good rows around the point, as rows and as columns of a matrix, then the point alone.
        Eigen::MatrixXd rows(4, 3);
        // The point under test is the third of four, so inserting row by row until the refusal
        // would leave two points behind, which the size check below would catch.
        rows << 1, 2, 3.5, 4, -1, 0.25, c.point[0], c.point[1], c.point[2], 7, 8, 9;
        Eigen::MatrixXd columns = rows.transpose();
        const Eigen::MatrixXd rowsBefore = rows;
        if (c.message.empty()) {
            // Four rows and four columns make eight points, exactly bucket 0's capacity, so they
            // move to bucket 1 together and the single point that follows is alone in bucket 0.
            // That point is released from its unique_ptr because the store now owns it.
            store.insertVectors(rows, 4);
            store.insertVectors(columns, 4);
            store.insertPoint(p.release());
            EXPECT_EQ(store.buckets[0]->size(), 1u);  // the eighth point carried bucket 0 up
            EXPECT_EQ(store.buckets[1]->size(), 8u);
            continue;
        }
        expectThrowWithMessage<std::invalid_argument>([&] { store.insertVectors(rows, 4); }, c.message);
        expectThrowWithMessage<std::invalid_argument>([&] { store.insertVectors(columns, 4); }, c.message);
        EXPECT_EQ(rows, rowsBefore);
        EXPECT_EQ(store.buckets[0]->size(), 0u);  // nothing of either matrix was inserted
        expectThrowWithMessage<std::invalid_argument>([&] { store.insertPoint(p.get()); }, c.message);
        EXPECT_EQ(store.buckets[0]->size(), 0u);  // the refused point stays with its caller
        Eigen::MatrixXd good = rows.topRows(2);
        store.insertVectors(good, 2);  // the store stays usable
        EXPECT_EQ(store.buckets[0]->size(), 2u);
    }
    // Every vector of dimension 1 is constant.
    CaptureStdout();
    ClusteredPoints correlation(2, 4, CORRELATION);
    GetCapturedStdout();
    Eigen::MatrixXd single(5, 1);
    single << 1, 2, 3, 4, 5;
    expectThrowWithMessage<std::invalid_argument>([&] { correlation.insertVectors(single, 5); }, constant);
}

// A store whose buckets and node pool would exceed the machine's memory is refused up front, with
// nothing printed, instead of being built node by node until the system kills the process.
TEST(StoreConstruction, StoreLargerThanTheMachineIsRefusedBeforePrinting) {
    // The cases stretch the capacity alone, both values, and the bucket count alone. With both at
    // 4294967295 the slots number about 1.8e19, and at 8 bytes each their size no longer fits in
    // 64 bits, so the size estimate must not wrap round to a small value.
    for (auto [n, c] : {std::pair{1u, 1u << 30}, std::pair{4294967295u, 4294967295u}, std::pair{4294967295u, 1u}}) {
        CaptureStdout();
        EXPECT_THROW(ClusteredPoints(n, c), std::bad_alloc);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

// Inserts point number i (1-based) with coordinates (i, i*i) so that no two coincide.
void insertNumbered(ClusteredPoints& store, int i) { store.insertPoint(heapPoint({1.0 * i, 1.0 * i * i})); }

TEST(StoreCascade, ThreeBucketsWalkThrough) {
    auto store = quietStore(3, 4);
    std::vector<Point*> firstFour;
    for (int i = 1; i <= 4; ++i) {
        firstFour.push_back(heapPoint({1.0 * i, 1.0 * i * i}));
        store->insertPoint(firstFour.back());
    }
    // 4th point: the four move to bucket 1 without a reduction, in address order.
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{0, 4, 0}));
    EXPECT_EQ(store->bucketCounts, (std::vector<unsigned>{0, 4, 0}));
    EXPECT_TRUE(store->overflowed);
    EXPECT_TRUE(std::is_sorted(store->buckets[1]->begin(), store->buckets[1]->end()));
    for (Point* p : firstFour) EXPECT_EQ(std::count(store->buckets[1]->begin(), store->buckets[1]->end(), p), 1);

    // From here on a reduction may drop and free some of the first four points, so firstFour must
    // not be dereferenced any more.
    for (int i = 5; i <= 8; ++i) insertNumbered(*store, i);  // 8 points reduced to 4 in bucket 2
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{0, 0, 4}));
    EXPECT_EQ(store->bucketCounts, (std::vector<unsigned>{0, 0, 4}));

    for (int i = 9; i <= 12; ++i) insertNumbered(*store, i);  // bucket 1 fills again, no reduction
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{0, 4, 4}));

    const std::vector<Point*> oldLast = *store->buckets[2];
    // Bucket 0's four points and bucket 1's four reduce to four, and these with the four in bucket
    // 2 reduce to four again. As there is no further bucket, the result stays in bucket 2.
    for (int i = 13; i <= 16; ++i) insertNumbered(*store, i);  // two reductions; the last bucket absorbs
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{0, 0, 4}));
    EXPECT_EQ(store->bucketCounts, (std::vector<unsigned>{0, 0, 4}));
    EXPECT_TRUE(std::is_sorted(store->buckets[2]->begin(), store->buckets[2]->end()));
}

TEST(StoreCascade, TwoBucketsAndOneBucket) {
    auto two = quietStore(2, 4);
    for (int i = 1; i <= 20; ++i) {
        insertNumbered(*two, i);
        // The 4th point only moves the bucket up; from the 8th on, every fourth point merges 4 + 4
        // into the last bucket and reduces them to 4.
        if (i >= 4 && i % 4 == 0) {
            EXPECT_EQ(bucketSizes(*two), (std::vector<std::size_t>{0, 4})) << "after point " << i;
        }
    }

    // A lone bucket has nowhere to carry its points, so it stays full after the 4th, sorted and
    // marked as overflowed, and every later insertion is refused.
    auto one = quietStore(1, 4);
    for (int i = 1; i <= 4; ++i) insertNumbered(*one, i);
    std::vector<Point*> held = *one->buckets[0];
    EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
    EXPECT_TRUE(one->overflowed);
    EXPECT_EQ(one->bucketCounts[0], 4u);
    std::unique_ptr<Point> fifth(heapPoint({5, 25}));
    expectThrowWithMessage<std::logic_error>([&] { one->insertPoint(fifth.get()); },
                                             "Bucket 0 cannot be full before point insertion.");
    EXPECT_EQ(*one->buckets[0], held);
}

TEST(StoreCascade, PointsOfOtherOwnersAreNotFreed) {
    // Points whose deleteOnCleanup is false stay their owner's even when a reduction drops them.
    PointBag bag;
    {
        // The inner scope destroys the store before the bag's points are read, so the check covers
        // the store's destructor as well as the points dropped by its reductions.
        auto store = quietStore(2, 3);
        for (int i = 0; i < 30; ++i) store->insertPoint(bag.make({1.0 * i, 0.5 * i}));
    }
    for (Point* p : bag.all()) EXPECT_EQ(p->getDataRef()->size(), 2);  // all intact, freed by the bag
}

TEST(StoreFullReduction, CollapsesIntoBucketZero) {
    auto store = quietStore(3, 4);
    for (int i = 1; i <= 3; ++i) insertNumbered(*store, i);
    store->reduceBuckets();  // not overflowed: nothing happens
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{3, 0, 0}));

    for (int i = 4; i <= 14; ++i) insertNumbered(*store, i);  // buckets {2, 4, 4}
    const std::vector<unsigned> counts = store->bucketCounts;
    // The union comes back in address order, which the binary search below needs. It holds ten
    // points, of which the reduction keeps four.
    const std::vector<Point*> before = store->getUnionOfBuckets(0, 3);
    store->reduceBuckets();
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{4, 0, 0}));
    // The collapse rewrites the buckets but not bucketCounts, so after it the real sizes must be
    // read from the buckets themselves.
    EXPECT_EQ(store->bucketCounts, counts);
    EXPECT_FALSE(store->overflowed);
    for (Point* p : *store->buckets[0]) EXPECT_TRUE(std::binary_search(before.begin(), before.end(), p));
    // Bucket 0 now holds 4 of 4 points, so this store can take no more insertions.
    std::unique_ptr<Point> next(heapPoint({99, 1}));
    EXPECT_THROW(store->insertPoint(next.get()), std::logic_error);
}

TEST(StoreFullReduction, UnionOfBuckets) {
    auto store = quietStore(3, 4);
    // Six points leave two in bucket 0 and four in bucket 1. The range is half-open, so (2, 2) is
    // empty, and a reversed range is empty too instead of an error; only bounds outside the three
    // buckets throw.
    for (int i = 1; i <= 6; ++i) insertNumbered(*store, i);
    EXPECT_TRUE(store->getUnionOfBuckets(2, 2).empty());
    EXPECT_TRUE(store->getUnionOfBuckets(3, 1).empty());
    const auto all = store->getUnionOfBuckets(0, 3);
    EXPECT_EQ(all.size(), 6u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_THROW(store->getUnionOfBuckets(0, 4), std::out_of_range);
    EXPECT_THROW(store->getUnionOfBuckets(-1, 1), std::out_of_range);
}

TEST(StoreExtraction, SmallStoreReturnsEveryPoint) {
    auto store = quietStore(4, 100);
    Eigen::MatrixXd m = Eigen::MatrixXd::Random(50, 3);
    store->insertVectors(m, 50);
    // Fifty points are below the capacity of 100, so there is no reduction and no random choice:
    // repeated calls agree, and matrix row r belongs to representative r.
    const auto reps = store->getRepresentatives();
    EXPECT_EQ(reps.size(), 50u);
    EXPECT_EQ(store->getRepresentatives(), reps);
    const Eigen::MatrixXd out = store->getRepresentativesAsMatrix();
    ASSERT_EQ(out.rows(), 50);
    ASSERT_EQ(out.cols(), 3);
    for (int r = 0; r < 50; ++r) EXPECT_EQ(Eigen::VectorXd(out.row(r).transpose()), *reps[r]->getDataRef());

    auto three = quietStore(2, 8);
    std::vector<Point*> ps = {heapPoint({1, 2}), heapPoint({3, 4}), heapPoint({5, 6})};
    for (Point* p : ps) three->insertPoint(p);
    // Representatives come in address order, which need not be the order of allocation, so the
    // expected points are sorted the same way before rows are compared.
    std::sort(ps.begin(), ps.end());
    const Eigen::MatrixXd small = three->getRepresentativesAsMatrix();
    ASSERT_EQ(small.rows(), 3);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(Eigen::VectorXd(small.row(r).transpose()), *ps[r]->getDataRef());

    auto empty = quietStore(2, 8);
    const Eigen::MatrixXd none = empty->getRepresentativesAsMatrix();
    EXPECT_EQ(none.rows(), 0);
    EXPECT_EQ(none.cols(), 0);
}

TEST(StoreExtraction, LargeStoreIsReducedAndLeftAsItWas) {
    auto store = quietStore(4, 20);
    Eigen::MatrixXd m = Eigen::MatrixXd::Random(130, 4);
    // With a capacity of 20, the first 120 points cascade to {0, 0, 20, 20} and the last ten stay
    // in bucket 0. The union thus has 50 points, more than one capacity, and each extraction must
    // reduce it to 20.
    store->insertVectors(m, 130);
    const auto before = snapshot(*store);
    const auto counts = store->bucketCounts;
    const auto all = store->getUnionOfBuckets(0, 4);
    // Each reduction continues the pool's random streams, so the three calls may pick different
    // points; size, order and membership are checked, not equality between calls.
    for (int call = 0; call < 3; ++call) {
        const auto reps = store->getRepresentatives();
        EXPECT_EQ(reps.size(), 20u);
        EXPECT_TRUE(std::is_sorted(reps.begin(), reps.end()));
        for (Point* p : reps) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), p));
    }
    EXPECT_EQ(store->getRepresentativesAsMatrix().rows(), 20);
    EXPECT_EQ(snapshot(*store), before);
    EXPECT_EQ(store->bucketCounts, counts);
}

TEST(StoreFlattened, AppendsCoordinates) {
    auto store = quietStore(3, 8);
    Eigen::MatrixXd m(5, 2);
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10;
    store->insertVectors(m, 5);
    // The leading value shows that the call appends to the vector instead of replacing it: 1 + 5
    // points x 2 coordinates = 11.
    std::vector<double> out = {-1.0};
    store->performUnionCoresetAndGetRepresentativesAsFlattenedArray(out);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[0], -1.0);
    for (std::size_t i = 0; i < 5; ++i) {  // bucket 0 in slot order: still insertion order here
        EXPECT_EQ(out[1 + 2 * i], m(static_cast<int>(i), 0));
        EXPECT_EQ(out[2 + 2 * i], m(static_cast<int>(i), 1));
    }
    EXPECT_EQ(store->buckets[0]->size(), 5u);

    auto overflowing = quietStore(3, 8);
    Eigen::MatrixXd big = Eigen::MatrixXd::Random(30, 3);
    // Thirty points end as {6, 8, 8}, and the 22 held are reduced to 8, giving 8 x 3 = 24 numbers.
    // Unlike the matrix extraction, this call collapses the store itself, which leaves bucket 0
    // full and the next point refused.
    overflowing->insertVectors(big, 30);
    std::vector<double> flat;
    overflowing->performUnionCoresetAndGetRepresentativesAsFlattenedArray(flat);
    EXPECT_EQ(flat.size(), 8u * 3u);
    std::unique_ptr<Point> next(heapPoint({1, 2, 3}));
    expectThrowWithMessage<std::logic_error>([&] { overflowing->insertPoint(next.get()); },
                                             "Bucket 0 cannot be full before point insertion.");
}

TEST(StoreFlattened, EmptyStoreThrowsAndLeavesOutAlone) {
    auto store = quietStore(3, 8);
    // The value already present must survive, so the check for an empty store has to come before
    // anything is written. The matrix extraction answers an empty store with a 0x0 matrix instead
    // of an exception.
    std::vector<double> out = {9.0};
    try {
        store->performUnionCoresetAndGetRepresentativesAsFlattenedArray(out);
        FAIL() << "no exception";
    } catch (const UninitializedCoresetException& e) {
        EXPECT_STREQ(e.what(),
                     "Coreset does not contain any point. Please add points before attempting to extract points.");
        EXPECT_EQ(e.getErrorNumber(), -12);
        EXPECT_EQ(e.getErrorOffset(), -34);
    }
    EXPECT_EQ(out, std::vector<double>{9.0});
}

TEST(StoreNullSlots, ForgottenPointsAreSkippedAndNotFreed) {
    PointBag bag;
    auto store = quietStore(3, 4);
    for (int i = 0; i < 10; ++i) store->insertPoint(bag.make({1.0 * i}));
    // The slots are set to null but not removed, so the sizes stay {2, 0, 4}. The null slots still
    // count towards a full bucket: two more insertions are enough to carry bucket 0 up.
    store->setAllToNullPtr();
    EXPECT_EQ(bucketSizes(*store), (std::vector<std::size_t>{2, 0, 4}));
    EXPECT_TRUE(store->getRepresentatives().empty());
    EXPECT_EQ(store->getRepresentativesAsMatrix().rows(), 0);
    for (int i = 10; i < 20; ++i) store->insertPoint(bag.make({1.0 * i}));  // cascades skip the nulls
    EXPECT_LE(store->getUnionOfBuckets(0, 3).size(), 12u);
}

TEST(StoreStream, LongStreamStaysBounded) {
    // 10^5 rows, a third of them copies of 30 fixed rows, in batches with refused batches between:
    // the store never holds more than nBuckets x capacity distinct inserted rows, and the sanitizer
    // build checks that every dropped or refused point is freed exactly once.
    const unsigned nBuckets = 6, capacity = 50;
    auto store = quietStore(nBuckets, capacity);
    std::mt19937 engine(3);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 29);
    Eigen::MatrixXd fixed(30, 4);
    for (int i = 0; i < fixed.size(); ++i) fixed.data()[i] = normal(engine);
    // Holds each row ever inserted, keyed by its exact coordinates. Rows of the refused batches
    // are not added.
    std::set<std::vector<double>> seen;
    for (int batch = 0; batch < 100; ++batch) {
        Eigen::MatrixXd rows(1000, 4);
        for (int r = 0; r < 1000; ++r) {
            if (r % 3 == 0) {
                rows.row(r) = fixed.row(pick(engine));
            } else {
                for (int c = 0; c < 4; ++c) rows(r, c) = normal(engine);
            }
            seen.insert({rows(r, 0), rows(r, 1), rows(r, 2), rows(r, 3)});
        }
        store->insertVectors(rows, 1000);
        if (batch % 10 == 0) {
            // Three points asked for and three rows present, so these are points of dimension 5
            // against the store's 4.
            Eigen::MatrixXd wrong = Eigen::MatrixXd::Random(3, 5);
            EXPECT_THROW(store->insertVectors(wrong, 3), std::logic_error);
            Eigen::MatrixXd nan = rows.topRows(2);
            nan(1, 1) = std::numeric_limits<double>::quiet_NaN();
            EXPECT_THROW(store->insertVectors(nan, 2), std::invalid_argument);
        }
        const auto all = store->getUnionOfBuckets(0, static_cast<int>(nBuckets));
        // The bound is 6 x 50 = 300 points, however many of the 100,000 rows have gone in.
        ASSERT_LE(all.size(), nBuckets * capacity);
        std::size_t held = 0;
        for (auto* b : store->buckets) held += b->size();
        ASSERT_EQ(held, all.size());  // no point in two slots
    }
    // A representative is one of the inserted points and not an average, so looking up its exact
    // coordinates must succeed.
    for (Point* p : store->getRepresentatives()) {
        const Eigen::VectorXd& v = *p->getDataRef();
        EXPECT_EQ(seen.count({v[0], v[1], v[2], v[3]}), 1u);
    }
}

}  // namespace
