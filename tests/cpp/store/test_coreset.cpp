#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "mervane/coreset_algorithms.h"
#include "test_support.h"

namespace {

// A pool of fresh nodes, freed with the fixture.
struct Pool {
    std::vector<std::unique_ptr<Node>> owned;
    std::vector<Node*> nodes;
    explicit Pool(std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            owned.push_back(std::make_unique<Node>());
            nodes.push_back(owned.back().get());
        }
    }
    // True when every node is fresh: a leaf with no representative, points or parent.
    bool allFresh() const {
        return std::all_of(nodes.begin(), nodes.end(), [](Node* n) {
            return n->isLeaf() && n->representative == nullptr && n->parent == nullptr && n->points.empty();
        });
    }
    // Nodes that have held points since construction (size is never lowered).
    std::size_t used() const {
        return std::count_if(nodes.begin(), nodes.end(), [](Node* n) { return n->getSize() > 0; });
    }
};

std::vector<Point*> randomPoints(PointBag& bag, int n, int d, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd v(d);
        for (int j = 0; j < d; ++j) v[j] = normal(engine);
        bag.make(v);
    }
    return bag.all();
}

bool isSubset(const std::set<Point*>& result, const std::vector<Point*>& input) {
    return std::all_of(result.begin(), result.end(),
                       [&](Point* p) { return std::find(input.begin(), input.end(), p) != input.end(); });
}

TEST(TreeReduction, FewerPointsThanRepresentativesReturnsThemAll) {
    PointBag bag;
    std::vector<Point*> input = randomPoints(bag, 5, 3, 1);
    Pool tooSmall(1);
    for (unsigned m : {5u, 6u, 100u}) {
        const auto result = coreset::treeCoresetReduceOptim(&input, m, tooSmall.nodes, EUCLIDEAN);
        EXPECT_EQ(result, std::set<Point*>(input.begin(), input.end()));
    }
    EXPECT_EQ(tooSmall.used(), 0u);
    std::vector<Point*> empty;
    EXPECT_TRUE(coreset::treeCoresetReduceOptim(&empty, 3, tooSmall.nodes, EUCLIDEAN).empty());
}

TEST(TreeReduction, ReducesUnderEveryMeasure) {
    for (Distance d : {EUCLIDEAN, COSINE, CORRELATION}) {
        PointBag bag;
        std::vector<Point*> input = randomPoints(bag, 400, 5, 7 + d);
        Pool pool(2 * 50 - 1);
        const auto result = coreset::treeCoresetReduceOptim(&input, 50, pool.nodes, d);
        EXPECT_EQ(result.size(), 50u) << "measure " << d;
        EXPECT_TRUE(isSubset(result, input));
        EXPECT_EQ(pool.used(), pool.nodes.size());
        EXPECT_TRUE(pool.allFresh());
        const auto unpooled = coreset::treeCoresetReduce(&input, 50, d);
        EXPECT_EQ(unpooled.size(), 50u);
        EXPECT_TRUE(isSubset(unpooled, input));
    }
}

TEST(TreeReduction, PoolUse) {
    PointBag bag;
    std::vector<Point*> input = randomPoints(bag, 30, 2, 3);

    Pool single(1);  // m = 1 takes the root from the pool
    EXPECT_EQ(coreset::treeCoresetReduceOptim(&input, 1, single.nodes, EUCLIDEAN).size(), 1u);
    EXPECT_EQ(single.used(), 1u);
    EXPECT_TRUE(single.allFresh());

    Pool untouched(5);  // m = 0 never takes the pool: 2m - 1 wraps around
    EXPECT_EQ(coreset::treeCoresetReduceOptim(&input, 0, untouched.nodes, EUCLIDEAN).size(), 1u);
    EXPECT_EQ(untouched.used(), 0u);

    Pool small(2 * 10 - 2);  // one node short: the tree is allocated instead
    EXPECT_EQ(coreset::treeCoresetReduceOptim(&input, 10, small.nodes, EUCLIDEAN).size(), 10u);
    EXPECT_EQ(small.used(), 0u);

    Pool large(50);  // only the first 2m - 1 hold the tree; all come back fresh
    EXPECT_EQ(coreset::treeCoresetReduceOptim(&input, 10, large.nodes, EUCLIDEAN).size(), 10u);
    EXPECT_EQ(large.used(), 19u);
    EXPECT_TRUE(large.allFresh());
    for (std::size_t i = 19; i < 50; ++i) EXPECT_EQ(large.nodes[i]->getSize(), 0u);
}

TEST(TreeReduction, FewDistinctVectorsStopEarly) {
    // Ten copies of one vector and one other vector, m = 3: after both vectors are representatives
    // the cost is 0 and nothing is left to draw. The first representative is the lone vector with
    // probability 1/11; 300 runs all miss that case with probability (10/11)^300 < 1e-12.
    PointBag bag;
    for (int i = 0; i < 10; ++i) bag.make({1.0, 1.0});
    Point* other = bag.make({4.0, 5.0});
    std::vector<Point*> input = bag.all();
    Pool pool(5);
    for (int run = 0; run < 300; ++run) {
        const auto result = coreset::treeCoresetReduceOptim(&input, 3, pool.nodes, EUCLIDEAN);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result.count(other), 1u);
        ASSERT_TRUE(pool.allFresh());
    }
    // A single distinct vector: one representative, which every point coincides with.
    PointBag same;
    for (int i = 0; i < 40; ++i) same.make({2.0, -1.0, 0.5});
    std::vector<Point*> copies = same.all();
    EXPECT_EQ(coreset::treeCoresetReduce(&copies, 10, EUCLIDEAN).size(), 1u);
}

TEST(TreeReduction, FailureLeavesThePoolUsable) {
    // A zero vector under COSINE makes every cost NaN, so the first split cannot draw.
    PointBag bag;
    bag.make({0.0, 0.0});
    for (int i = 1; i < 20; ++i) bag.make({1.0 * i, 2.0});
    std::vector<Point*> input = bag.all();
    Pool pool(2 * 5 - 1);
    EXPECT_THROW(coreset::treeCoresetReduceOptim(&input, 5, pool.nodes, COSINE), std::range_error);
    EXPECT_TRUE(pool.allFresh());
    EXPECT_THROW(coreset::treeCoresetReduce(&input, 5, COSINE), std::range_error);  // frees its own tree

    // A pool node that is not fresh fails the split that borrows it; the pool is reset all the same.
    Node stray;
    pool.nodes[3]->setAsChild(&stray, true);
    std::vector<Point*> valid(input.begin() + 1, input.end());
    EXPECT_THROW(coreset::treeCoresetReduceOptim(&valid, 5, pool.nodes, EUCLIDEAN), std::logic_error);
    EXPECT_TRUE(pool.allFresh());
    EXPECT_EQ(coreset::treeCoresetReduceOptim(&valid, 5, pool.nodes, EUCLIDEAN).size(), 5u);
}

TEST(TreeReductionSampling, FirstRepresentativeIsUniform) {
    // 25000 single draws from 5 points; chi-square against uniform at a 1e-9 false-failure rate.
    PointBag bag;
    std::vector<Point*> input = randomPoints(bag, 5, 2, 11);
    Pool pool(1);
    std::map<Point*, long> counts;
    for (int i = 0; i < 25000; ++i) {
        ++counts[*coreset::treeCoresetReduceOptim(&input, 1, pool.nodes, EUCLIDEAN).begin()];
    }
    std::vector<long> observed;
    for (Point* p : input) observed.push_back(counts[p]);
    EXPECT_LT(chiSquare(observed, std::vector<double>(5, 0.2)), kChiSquare1e9Df4);
}

TEST(TreeReductionSampling, SecondRepresentativeFollowsSquaredDistance) {
    // Points 0, 1 and 3 on a line, m = 2. With first representative F (each 1/3), the other is drawn
    // in proportion to its squared distance to F, so the pairs come out with probabilities
    // {0,1}: (1/10 + 1/5)/3, {0,3}: (9/10 + 9/13)/3, {1,3}: (4/5 + 4/13)/3.
    // Plain distances would give {0,1} 0.19 instead of 0.10: with 30000 runs that is a chi-square
    // far beyond the 1e-9 bound, while a correct sampler stays under it but once in a billion.
    PointBag bag;
    Point* p0 = bag.make({0.0});
    Point* p1 = bag.make({1.0});
    Point* p3 = bag.make({3.0});
    std::vector<Point*> input = bag.all();
    Pool pool(3);
    long n01 = 0, n03 = 0, n13 = 0;
    for (int i = 0; i < 30000; ++i) {
        const auto r = coreset::treeCoresetReduceOptim(&input, 2, pool.nodes, EUCLIDEAN);
        ASSERT_EQ(r.size(), 2u);
        if (r.count(p0) && r.count(p1)) ++n01;
        if (r.count(p0) && r.count(p3)) ++n03;
        if (r.count(p1) && r.count(p3)) ++n13;
    }
    const std::vector<double> expected = {(0.1 + 0.2) / 3, (0.9 + 9.0 / 13) / 3, (0.8 + 4.0 / 13) / 3};
    EXPECT_LT(chiSquare({n01, n03, n13}, expected), kChiSquare1e9Df2) << n01 << " " << n03 << " " << n13;
}

TEST(TreeReductionSampling, DescentIsCostProportional) {
    // Left cost 1 of 4: 40000 descents, |z| < 6.1 fails a correct descent about once in a billion.
    Node root, left, right;
    root.setAsChild(&left, true);
    root.setAsChild(&right, false);
    left.setCost(1.0);
    right.setCost(3.0);
    root.updateCostBasedOnChildren();
    const int n = 40000;
    int leftCount = 0;
    for (int i = 0; i < n; ++i) leftCount += root.getRandomChild() == &left;
    const double z = (leftCount - 0.25 * n) / std::sqrt(n * 0.25 * 0.75);
    EXPECT_LT(std::fabs(z), 6.1) << leftCount;
}

TEST(TreeReductionSampling, CallsDiffer) {
    // 20 choices of 5 out of 40: ten identical results in a row would take a broken generator.
    PointBag bag;
    std::vector<Point*> input = randomPoints(bag, 40, 3, 5);
    Pool pool(9);
    const auto first = coreset::treeCoresetReduceOptim(&input, 5, pool.nodes, EUCLIDEAN);
    bool differs = false;
    for (int i = 0; i < 10 && !differs; ++i) {
        differs = coreset::treeCoresetReduceOptim(&input, 5, pool.nodes, EUCLIDEAN) != first;
    }
    EXPECT_TRUE(differs);
}

}  // namespace
