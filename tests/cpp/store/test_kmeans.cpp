#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include "mervane/ClusteredPoints.h"
#include "mervane/kmeansplusplus.h"
#include "plain_lloyd.h"
#include "test_support.h"

namespace {

using Centroids = std::vector<Eigen::VectorXd>;

// The message of the exception of type E that f throws; a test failure when it throws none.
template <typename E, typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception thrown";
    return "";
}

Centroids scalars(std::initializer_list<double> values) {
    Centroids out;
    for (double v : values) out.push_back(Eigen::VectorXd::Constant(1, v));
    return out;
}

std::vector<Point*> line(PointBag& bag, std::initializer_list<double> values) {
    for (double v : values) bag.make({v});
    return bag.all();
}

// n points drawn around `blobs` centres spread over [-10, 10]^d, unit spread.
std::vector<Point*> blobPoints(PointBag& bag, int n, int d, int blobs, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> where(-10.0, 10.0);
    std::normal_distribution<double> noise;
    Centroids centres(blobs, Eigen::VectorXd(d));
    for (auto& c : centres)
        for (int j = 0; j < d; ++j) c[j] = where(engine);
    std::uniform_int_distribution<int> pick(0, blobs - 1);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd v = centres[pick(engine)];
        for (int j = 0; j < d; ++j) v[j] += noise(engine);
        bag.make(v);
    }
    return bag.all();
}

struct Owned {
    explicit Owned(ClusteringResult* r) : result(r) {}
    std::unique_ptr<ClusteringResult> result;
    ClusteringResult* operator->() const { return result.get(); }
};

Owned run(const std::vector<Point*>& points, const Centroids& start, unsigned k, unsigned maxIterations,
          Distance distance = EUCLIDEAN) {
    return Owned(kmeans::kMeans(points, &start, k, maxIterations, distance));
}

// ---------------------------------------------------------------------------------------------
// Lloyd iterations

TEST(KMeans, WorkedExamplePassByPass) {
    // Points 0, 1, 10, 11 from centroids 0 and 1. The initial assignment puts 1, 10 and 11 with
    // centroid 1; pass 1 moves the centroids to 0 and 22/3; pass 2 moves point 1 over and the
    // centroids to 0.5 and 10.5; pass 3 finds nothing to move and ends the passes.
    PointBag bag;
    const auto points = line(bag, {0, 1, 10, 11});
    struct Case {
        unsigned maxIterations;
        Centroids centroids;
        std::vector<unsigned> assignments;
        double cost;
    };
    const Case cases[] = {
        {0, scalars({0, 1}), {0, 1, 1, 1}, 19.0},
        {1, scalars({0, 22.0 / 3}), {0, 1, 1, 1}, 38.0 / 3},
        {2, scalars({0.5, 10.5}), {0, 0, 1, 1}, 2.0},
        {10, scalars({0.5, 10.5}), {0, 0, 1, 1}, 2.0},
    };
    for (const Case& c : cases) {
        const Owned r = run(points, scalars({0, 1}), 2, c.maxIterations);
        ASSERT_EQ(r->centroids.size(), 2u);
        EXPECT_DOUBLE_EQ(r->centroids[0][0], c.centroids[0][0]) << "limit " << c.maxIterations;
        EXPECT_DOUBLE_EQ(r->centroids[1][0], c.centroids[1][0]) << "limit " << c.maxIterations;
        EXPECT_EQ(r->assignments, c.assignments) << "limit " << c.maxIterations;
        EXPECT_NEAR(r->cost, c.cost, 1e-12) << "limit " << c.maxIterations;
    }
}

TEST(KMeans, AtLeastAsManyClustersAsPointsReturnsThePoints) {
    PointBag bag;
    bag.make({1.0, 2.0});
    bag.make({-3.0, 0.5});
    bag.make({4.0, 4.0});
    const auto points = bag.all();
    const Centroids wrongSize = scalars({7});
    for (unsigned k : {3u, 4u, 100u}) {
        for (const Centroids* start : {static_cast<const Centroids*>(nullptr), &wrongSize}) {
            const Owned r(kmeans::kMeans(points, start, k, 10, EUCLIDEAN));
            ASSERT_EQ(r->centroids.size(), 3u) << "k " << k;
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r->centroids[i], *points[i]->data);
            EXPECT_EQ(r->assignments, (std::vector<unsigned>{0, 1, 2}));
            EXPECT_EQ(r->cost, 0.0);
        }
    }
}

TEST(KMeans, Failures) {
    PointBag bag;
    const auto points = line(bag, {0, 1, 2, 3});
    const std::vector<Point*> none;
    const Centroids two = scalars({0, 1});
    const Centroids empty;

    // The empty set is refused before anything else is looked at.
    for (unsigned k : {0u, 2u}) {
        for (const Centroids* start : {static_cast<const Centroids*>(nullptr), &two}) {
            EXPECT_EQ(messageOf<std::invalid_argument>([&] { delete kmeans::kMeans(none, start, k, 5, EUCLIDEAN); }),
                      "Cannot run this algorithm without points");
        }
    }
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { delete kmeans::kMeans(points, &two, 3, 5, EUCLIDEAN); }),
              "Start centroids should contain exactly k elements");
    EXPECT_THROW(delete kmeans::kMeans(points, nullptr, 2, 5, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(delete kmeans::kMeans(points, &empty, 0, 5, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(delete kmeans::kMeans(points, nullptr, 0, 5, EUCLIDEAN), std::out_of_range);
}

TEST(KMeans, TiesGoToTheLowerIndex) {
    PointBag bag;
    const auto points = line(bag, {10, 12, 30});
    // Two identical start centroids: the second gets no point and, with its cluster empty, goes to
    // its running sum, the origin, at the end of the first pass.
    const Owned same = run(points, scalars({11, 11}), 2, 1);
    EXPECT_EQ(same->assignments, (std::vector<unsigned>{0, 0, 0}));
    EXPECT_DOUBLE_EQ(same->centroids[0][0], 52.0 / 3);
    EXPECT_EQ(same->centroids[1][0], 0.0);

    // A point halfway between two centroids joins the lower index, whichever side it lies on.
    PointBag bag2;
    const auto middle = line(bag2, {5, 0, 10});
    EXPECT_EQ(run(middle, scalars({0, 10}), 2, 0)->assignments, (std::vector<unsigned>{0, 0, 1}));
    EXPECT_EQ(run(middle, scalars({10, 0}), 2, 0)->assignments, (std::vector<unsigned>{0, 1, 0}));
}

TEST(KMeans, EmptyClusterCountsWithTheMoveItMakes) {
    {
        // Points 2, 8, 20, 20 from centroids 5, 20, 20. The duplicate stays empty and jumps to the
        // origin while the other two do not move at all; its jump counts as a move, so a second pass
        // follows and hands it point 2. Counting it as still would stop after one pass with
        // centroids 5, 20, 0 and cost 6.
        PointBag bag;
        const auto points = line(bag, {2, 8, 20, 20});
        const Owned r = run(points, scalars({5, 20, 20}), 3, 10);
        EXPECT_EQ(r->assignments, (std::vector<unsigned>{2, 0, 1, 1}));
        EXPECT_DOUBLE_EQ(r->centroids[0][0], 8.0);
        EXPECT_DOUBLE_EQ(r->centroids[1][0], 20.0);
        EXPECT_DOUBLE_EQ(r->centroids[2][0], 2.0);
        EXPECT_EQ(r->cost, 0.0);
    }
    {
        // Points 100, 100.2, 110, 110.2 from centroids 95.1, 105, 115.2: centroid 1 starts with 100.2
        // and 110, loses both in pass 2 and parks near the origin, far from every point. Pass 3
        // moves nothing and the passes end. Were the emptied centroid to keep the move of its last
        // populated pass (0.1), the mean move would stay at 0.1 / 3 and the passes would run to
        // the limit, each measuring the centroid table and the moves again.
        PointBag bag;
        const auto points = line(bag, {100, 100.2, 110, 110.2});
        Point::resetDistanceCount();
        const Owned r = run(points, scalars({95.1, 105, 115.2}), 3, 1000);
        EXPECT_LT(Point::getDistanceCount(), 100u);
        EXPECT_EQ(r->assignments, (std::vector<unsigned>{0, 0, 2, 2}));
        EXPECT_NEAR(r->centroids[0][0], 100.1, 1e-12);
        EXPECT_NEAR(r->centroids[1][0], 0.0, 1e-9);
        EXPECT_NEAR(r->centroids[2][0], 110.1, 1e-12);
    }
}

TEST(KMeans, ZeroVectorUnderCosineStaysWithCentroidZero) {
    // Its distance to every centroid is NaN: it never wins a comparison nor moves, and the cost is NaN.
    PointBag bag;
    bag.make({0.0, 0.0});
    bag.make({1.0, 0.1});
    bag.make({0.1, 1.0});
    bag.make({1.0, 1.2});
    const auto points = bag.all();
    Centroids start = {Eigen::Vector2d(0.0, 1.0), Eigen::Vector2d(1.0, 0.0)};
    const Owned r = run(points, start, 2, 10, COSINE);
    EXPECT_EQ(r->assignments[0], 0u);
    EXPECT_EQ(r->assignments[1], 1u);
    EXPECT_EQ(r->assignments[2], 0u);
    EXPECT_TRUE(std::isnan(r->cost));
}

TEST(KMeans, AgreesWithPlainLloydAndMeasuresLess) {
    // Same start centroids, same stopping rule: the pruned passes must end in the same clusters.
    // Only the rounding of the running sums differs, hence the tolerance on the centroids.
    struct Case {
        unsigned seed;
        int n, d, blobs;
        unsigned k, maxIterations;
        bool farCentroid;  // a start centroid no point is near: it stays empty and jumps to the origin
    };
    const Case cases[] = {
        {1, 800, 4, 8, 8, 100, false}, {2, 600, 2, 5, 12, 100, false},    {3, 800, 4, 8, 8, 2, false},
        {4, 500, 3, 6, 6, 100, true},  {5, 1000, 16, 10, 10, 100, false},
    };
    for (const Case& c : cases) {
        PointBag bag;
        const auto points = blobPoints(bag, c.n, c.d, c.blobs, c.seed);
        Centroids start;
        for (unsigned j = 0; j < c.k; ++j) start.push_back(*points[j * 7]->data);
        if (c.farCentroid) start.back().setConstant(100.0);

        Point::resetDistanceCount();
        const Owned fast = run(points, start, c.k, c.maxIterations);
        const auto fastCount = Point::getDistanceCount();
        Point::resetDistanceCount();
        const PlainLloyd plain(points, start, c.maxIterations);
        const auto plainCount = Point::getDistanceCount() + points.size();  // plus the cost's evaluations

        EXPECT_EQ(fast->assignments, plain.assignments) << "seed " << c.seed;
        ASSERT_EQ(fast->centroids.size(), plain.centroids.size());
        for (std::size_t j = 0; j < c.k; ++j) {
            EXPECT_LT((fast->centroids[j] - plain.centroids[j]).norm(), 1e-9) << "seed " << c.seed << " centroid " << j;
        }
        EXPECT_LT(fastCount, plainCount) << "seed " << c.seed;
    }
}

TEST(NearestCluster, PrunesOnlyWhatCannotWin) {
    EXPECT_EQ(kmeans::findNearestClusterIndex(scalars({0, 5, 5}), Eigen::VectorXd::Constant(1, 4), EUCLIDEAN), 1);
    for (double x : {-3.0, 7.0, 1e6}) {
        EXPECT_EQ(kmeans::findNearestClusterIndex(scalars({7}), Eigen::VectorXd::Constant(1, x), EUCLIDEAN), 0);
    }
    EXPECT_THROW(kmeans::findNearestClusterIndex({}, Eigen::VectorXd::Constant(1, 1), EUCLIDEAN), std::out_of_range);

    // Against an exhaustive search: the lowest index among the nearest, for 40 centroids among
    // which some repeat, so that exact ties occur.
    std::mt19937 engine(17);
    std::uniform_real_distribution<double> where(-5.0, 5.0);
    Centroids centroids(40, Eigen::VectorXd(3));
    for (auto& c : centroids)
        for (int j = 0; j < 3; ++j) c[j] = std::round(where(engine));
    for (int q = 0; q < 2000; ++q) {
        Eigen::VectorXd x(3);
        for (int j = 0; j < 3; ++j) x[j] = q % 2 ? where(engine) : std::round(where(engine));
        int expected = 0;
        for (int c = 1; c < 40; ++c) {
            if ((centroids[c] - x).norm() < (centroids[expected] - x).norm()) expected = c;
        }
        ASSERT_EQ(kmeans::findNearestClusterIndex(centroids, x, EUCLIDEAN), expected) << "query " << q;
    }
}

// ---------------------------------------------------------------------------------------------
// Seeding

TEST(Seeding, StageOneFollowsPlainDistances) {
    // Points 0, 1, 3 with first centroid 0: point 1 weighs 1 and point 3 weighs 3, so they come out
    // 1/4 and 3/4 of the time (squared distances would give 1/10 and 9/10). 10000 draws: a wrong
    // split of 1/10 gives a chi-square near 1200, far over the 1e-9 bound a correct one passes.
    PointBag bag;
    const auto points = line(bag, {0, 1, 3});
    long one = 0, three = 0;
    for (int i = 0; i < 10000; ++i) {
        const Centroids c = kmeans::generateStartCentroids(Eigen::VectorXd::Zero(1), points, 2, EUCLIDEAN);
        ASSERT_EQ(c.size(), 2u);
        ASSERT_EQ(c[0][0], 0.0);
        ASSERT_TRUE(c[1][0] == 1.0 || c[1][0] == 3.0) << c[1][0];  // an already chosen point weighs 0
        (c[1][0] == 1.0 ? one : three) += 1;
    }
    EXPECT_LT(chiSquare({one, three}, {0.25, 0.75}), kChiSquare1e9Df1) << one << " " << three;
}

TEST(Seeding, FirstCentroidIsUniform) {
    // With no pass the centroid of a one-cluster run is the first draw. 25000 runs over 5 points;
    // chi-square against uniform at a 1e-9 false-failure rate catches a draw that misses an end.
    PointBag bag;
    const auto points = line(bag, {0, 1, 2, 3, 4});
    std::vector<long> counts(5, 0);
    for (int i = 0; i < 25000; ++i) {
        const Owned r(kmeans::kMeansPlusPlus(points, 1, 0, EUCLIDEAN));
        ++counts.at(static_cast<std::size_t>(r->centroids.at(0)[0]));
    }
    EXPECT_LT(chiSquare(counts, std::vector<double>(5, 0.2)), kChiSquare1e9Df4);
}

TEST(Seeding, DegenerateWeights) {
    // Each case is deterministic whatever the draws, so a few repetitions cover the random u.
    struct Case {
        const char* name;
        std::vector<Eigen::VectorXd> points;
        Eigen::VectorXd first;
        unsigned k;
        Distance distance;
        Centroids expected;
    };
    const Eigen::VectorXd seven = Eigen::Vector2d(7.0, -1.0);
    const Case cases[] = {
        // every stage has total 0 and takes point 0
        {"all identical", {seven, seven, seven}, seven, 4, EUCLIDEAN, {seven, seven, seven, seven}},
        // once both distinct points are centroids, the stages left take point 0
        {"more clusters than distinct points", scalars({0, 0, 5}), Eigen::VectorXd::Constant(1, 5), 4, EUCLIDEAN,
         scalars({5, 0, 0, 0})},
        // a zero vector weighs the largest double under COSINE and is taken every time
        {"zero vector under cosine",
         {Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d(0.0, 1.0)},
         Eigen::Vector2d(1.0, 0.0),
         3,
         COSINE,
         {Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(0.0, 0.0)}},
        // one centroid: the first, nothing drawn
        {"one cluster", scalars({1, 2, 3}), Eigen::VectorXd::Constant(1, 2), 1, EUCLIDEAN, scalars({2})},
    };
    for (const Case& c : cases) {
        PointBag bag;
        for (const auto& v : c.points) bag.make(v);
        for (int rep = 0; rep < 20; ++rep) {
            EXPECT_EQ(kmeans::generateStartCentroids(c.first, bag.all(), c.k, c.distance), c.expected) << c.name;
        }
    }
}

TEST(Seeding, EmptySetOrNoClusterIsOutOfRange) {
    // The empty set must be refused before an index is drawn over [0, -1].
    PointBag bag;
    const auto points = line(bag, {0, 1, 2});
    const std::vector<Point*> none;
    const Eigen::VectorXd first = Eigen::VectorXd::Zero(1);
    EXPECT_THROW(delete kmeans::kMeansPlusPlus(none, 2, 5, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(delete kmeans::kMeansPlusPlus(none, 0, 5, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(delete kmeans::kMeansPlusPlus(points, 0, 5, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(kmeans::generateStartCentroids(first, none, 2, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(kmeans::generateStartCentroids(first, points, 0, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(kmeans::getBestClusters(1, points, 0, 5, EUCLIDEAN), std::out_of_range);
    EXPECT_THROW(kmeans::getBestClusters(1, none, 0, 5, EUCLIDEAN), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Best of runs

TEST(BestOfRuns, NoRunsGiveZeroVectors) {
    PointBag bag;
    bag.make({1.0, 2.0, 3.0});
    bag.make({4.0, 5.0, 6.0});
    for (int nRuns : {0, -3}) {
        EXPECT_EQ(kmeans::getBestClusters(nRuns, bag.all(), 2, 10, EUCLIDEAN), Centroids(2, Eigen::VectorXd::Zero(3)));
    }
    EXPECT_TRUE(kmeans::getBestClusters(0, {}, 0, 10, EUCLIDEAN).empty());
}

TEST(BestOfRuns, FewerPointsThanClusters) {
    PointBag bag;
    const auto points = line(bag, {0, 1, 2});
    const std::string tail =
        " representative points available. Please add more points or consider increasing number of representatives.";
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { kmeans::getBestClusters(5, points, 4, 10, EUCLIDEAN); }),
              "Asking for 4 centroids with only 3" + tail);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { kmeans::getBestClusters(0, {}, 1, 10, EUCLIDEAN); }),
              "Asking for 1 centroids with only 0" + tail);
}

TEST(BestOfRuns, KeepsTheCheapestRun) {
    // Corners of a 2 x 1 rectangle, k = 2. A run whose seeds are the two corners of one short side
    // ends in the top/bottom split (cost 4) instead of left/right (cost 2); that happens with
    // probability p = 1 / (1 + 2 + sqrt(5)) ~ 0.19 per run. Over 200 calls of 20 runs each, a correct
    // choice returns the bad split with probability 200 p^20 < 1e-12; keeping the last run instead
    // of the cheapest would return it about 38 times.
    PointBag bag;
    bag.make({0.0, 0.0});
    bag.make({0.0, 1.0});
    bag.make({2.0, 0.0});
    bag.make({2.0, 1.0});
    const auto points = bag.all();
    for (int call = 0; call < 200; ++call) {
        Centroids best = kmeans::getBestClusters(20, points, 2, 10, EUCLIDEAN);
        ASSERT_EQ(best.size(), 2u);
        if (best[0][0] > best[1][0]) std::swap(best[0], best[1]);
        ASSERT_EQ(best[0], Eigen::Vector2d(0.0, 0.5)) << "call " << call;
        ASSERT_EQ(best[1], Eigen::Vector2d(2.0, 0.5)) << "call " << call;
    }
    // Every cost NaN (a zero vector under COSINE): no run wins and the zero vectors come back.
    PointBag nan;
    nan.make({0.0, 0.0});
    nan.make({1.0, 0.0});
    nan.make({0.0, 1.0});
    EXPECT_EQ(kmeans::getBestClusters(5, nan.all(), 2, 10, COSINE), Centroids(2, Eigen::VectorXd::Zero(2)));
}

// ---------------------------------------------------------------------------------------------
// The store's clustering entry point

// A store of bucket capacity 4 holding the given one-dimensional points.
struct SmallStore {
    explicit SmallStore(const std::vector<double>& values) : store(3, 4) {
        for (double v : values) {
            store.insertPoint(Point::convertArrayToPoint(&v, 1));
        }
    }
    std::vector<Point*> bucket(std::size_t i) const { return *store.buckets[i]; }
    ClusteredPoints store;
};

std::size_t timingLines(const std::string& output) {
    static const std::regex timing("Took [0-9.e+-]+ ms\n");
    std::size_t count = 0;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), timing); it != std::sregex_iterator(); ++it) {
        ++count;
    }
    return count;
}

TEST(StoreClustering, ExactlyKPointsComeBackInBucketOrder) {
    // Every run over k points has cost 0 and returns the points themselves; the first run wins.
    SmallStore s({3.0, -1.0, 8.0});
    const std::vector<Point*> before = s.bucket(0);
    std::vector<double> out = {42.0};
    testing::internal::CaptureStdout();
    s.store.getClustersAsFlattenedArray(out, 3, 10);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::vector<double> expected = {42.0};
    for (Point* p : before) expected.push_back((*p->data)[0]);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(s.bucket(0), before);
    EXPECT_EQ(timingLines(printed), 1u) << printed;
    EXPECT_TRUE(std::regex_match(printed, std::regex("Took [0-9.e+-]+ ms\n"))) << printed;
}

TEST(StoreClustering, OverflowedStoreIsReducedThenClustered) {
    // Ten points through buckets of 4: the call collapses the store into bucket 0 and clusters it.
    SmallStore s({0, 1, 2, 3, 10, 11, 12, 13, 20, 21});
    ASSERT_TRUE(s.store.overflowed);
    std::vector<double> out;
    testing::internal::CaptureStdout();
    for (int call = 0; call < 3; ++call) s.store.getClustersAsFlattenedArray(out, 2, -1);
    EXPECT_EQ(timingLines(testing::internal::GetCapturedStdout()), 3u);
    EXPECT_EQ(out.size(), 3u * 2u);
    EXPECT_FALSE(s.store.overflowed);
    EXPECT_EQ(s.bucket(0).size(), 4u);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(s.bucket(i).empty());
}

TEST(StoreClustering, RefusalsLeaveOutputAndPrintNothing) {
    const std::string tail =
        " representative points available. Please add more points or consider increasing number of representatives.";
    struct Case {
        const char* name;
        std::vector<double> values;
        bool forget;  // setAllToNullPtr before the call
        unsigned k;
        std::string message;
    };
    const Case cases[] = {
        {"k = 0", {0, 1, 2, 3, 10, 11}, false, 0, "Number of centroids cannot be zero."},
        {"fewer points than k", {0, 1, 2}, false, 4, "Asking for 4 centroids with only 3" + tail},
        {"no point", {}, false, 1, "Asking for 1 centroids with only 0" + tail},
        {"forgotten points", {5, 6}, true, 1, "Asking for 1 centroids with only 0" + tail},
    };
    for (const Case& c : cases) {
        SmallStore s(c.values);
        const std::vector<Point*> forgotten = c.forget ? s.bucket(0) : std::vector<Point*>();
        if (c.forget) s.store.setAllToNullPtr();
        const bool overflowed = s.store.overflowed;
        std::vector<std::vector<Point*>> before;
        for (std::size_t i = 0; i < 3; ++i) before.push_back(s.bucket(i));
        std::vector<double> out = {1.0, 2.0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { s.store.getClustersAsFlattenedArray(out, c.k, 10); }),
                  c.message)
            << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(out, (std::vector<double>{1.0, 2.0})) << c.name;
        if (c.k == 0) {  // refused before the store is reduced
            EXPECT_EQ(s.store.overflowed, overflowed);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.bucket(i), before[i]) << c.name;
        }
        for (Point* p : forgotten) p->cleanupData();  // forgotten by the store, so the test's to free
    }
}

}  // namespace
