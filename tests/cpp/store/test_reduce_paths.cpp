// The pooled reduction has two paths: the node operations, and the indexed path that replays them
// over index segments. Run on the same points with identically seeded pools, they must agree bit
// for bit on everything a caller can see: the representatives, the points' cached distances, every
// pool node's cost, count, links and generator state, and the failure when there is one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "coreset_internal.h"
#include "eigen_distance.h"
#include "mervane/coreset_algorithms.h"
#include "test_support.h"

namespace {

using coreset::detail::canReduceIndexed;
using coreset::detail::reduceWithNodes;

std::vector<Point*> reduceIndexed(const std::vector<Point*>& input, unsigned m, std::vector<Node*>& pool,
                                  Distance distance) {
    return coreset::detail::reduceIndexed(input, m, pool, distance);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A pool whose generators are seeded from `seed`, or replay `script` when it is not empty.
struct SeededPool {
    std::vector<std::unique_ptr<Node>> owned;
    std::vector<std::unique_ptr<ScriptedGenerator>> scripts;
    std::vector<Node*> nodes;
    SeededPool(std::size_t size, unsigned seed, const std::vector<double>& script = {}) {
        for (std::size_t i = 0; i < size; ++i) {
            owned.push_back(std::make_unique<Node>());
            nodes.push_back(owned.back().get());
            nodes.back()->rng->engine.seed(seed + static_cast<unsigned>(i));
            if (!script.empty()) {
                scripts.push_back(std::make_unique<ScriptedGenerator>(script));
                scripts.back()->engine.seed(seed);
                nodes.back()->setRng(scripts.back().get());
            }
        }
    }
};

// What one reduction leaves behind.
struct Outcome {
    std::set<Point*> chosen;
    std::string failure;  // exception type and message, empty on success
    std::vector<double> cached;
    std::vector<double> costs;
    std::vector<unsigned> sizes;
    bool fresh = true;
};

template <class Reduce>
Outcome run(Reduce reduce, const std::vector<Point*>& input, unsigned m, SeededPool& pool, Distance distance) {
    Outcome out;
    try {
        const std::vector<Point*> chosen = reduce(input, m, pool.nodes, distance);
        out.chosen.insert(chosen.begin(), chosen.end());
    } catch (const std::range_error& e) {
        out.failure = std::string("range_error: ") + e.what();
    } catch (const std::logic_error& e) {
        out.failure = std::string("logic_error: ") + e.what();
    }
    for (Point* p : input) out.cached.push_back(p->distanceToRepresentative);
    for (Node* node : pool.nodes) {
        out.costs.push_back(node->cost);
        out.sizes.push_back(node->size);
        out.fresh = out.fresh && node->isLeaf() && node->representative == nullptr && node->parent == nullptr &&
                    node->points.empty() && !node->ownsChildren;
    }
    return out;
}

void expectSame(const Outcome& a, const Outcome& b, const SeededPool& poolA, const SeededPool& poolB) {
    EXPECT_EQ(a.chosen, b.chosen);
    EXPECT_EQ(a.failure, b.failure);
    ASSERT_EQ(a.cached.size(), b.cached.size());
    for (std::size_t i = 0; i < a.cached.size(); ++i) {
        EXPECT_TRUE(sameBits(a.cached[i], b.cached[i]))
            << "point " << i << ": " << a.cached[i] << " vs " << b.cached[i];
    }
    for (std::size_t i = 0; i < a.costs.size(); ++i) {
        EXPECT_TRUE(sameBits(a.costs[i], b.costs[i])) << "node " << i << ": " << a.costs[i] << " vs " << b.costs[i];
    }
    EXPECT_EQ(a.sizes, b.sizes);
    EXPECT_TRUE(a.fresh);
    EXPECT_TRUE(b.fresh);
    for (std::size_t i = 0; i < poolA.nodes.size(); ++i) {
        EXPECT_TRUE(poolA.nodes[i]->rng->engine == poolB.nodes[i]->rng->engine) << "generator of node " << i;
    }
    for (std::size_t i = 0; i < poolA.scripts.size(); ++i) {
        EXPECT_EQ(poolA.scripts[i]->calls, poolB.scripts[i]->calls) << "scripted generator of node " << i;
    }
}

enum class Data { Gaussian, Clustered, FewDistinct, Degenerate, Huge };

// n points of dimension d. Clustered: tight groups with exact duplicates; FewDistinct: fewer
// distinct vectors than m for the small m of the table, so the cost reaches 0 or the split fails;
// Degenerate: a zero vector and a constant vector among Gaussians (NaN under cosine and
// correlation); Huge: magnitudes whose squared distances overflow the double range.
std::vector<Point*> makeInput(PointBag& bag, Data kind, int n, int d, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<Eigen::VectorXd> centres(5, Eigen::VectorXd(d));
    for (auto& c : centres)
        for (int j = 0; j < d; ++j) c[j] = 10 * normal(engine);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd v(d);
        for (int j = 0; j < d; ++j) v[j] = normal(engine);
        switch (kind) {
            case Data::Gaussian: break;
            case Data::Clustered: v = i % 3 == 0 ? centres[i % 5] : Eigen::VectorXd(centres[i % 5] + 0.01 * v); break;
            case Data::FewDistinct: v = centres[i % 2]; break;
            case Data::Degenerate:
                if (i == n / 2) v.setZero();
                if (i == n / 3) v.setConstant(4.0);
                break;
            case Data::Huge: v *= 1e160; break;
        }
        bag.make(v);
    }
    std::vector<Point*> input = bag.all();
    std::sort(input.begin(), input.end());
    // Stale cached distances from an earlier reduction, which both paths must treat alike.
    for (std::size_t i = 0; i < input.size(); ++i) input[i]->distanceToRepresentative = i % 4 == 0 ? -1.0 : 0.5 * i;
    return input;
}

struct Case {
    Distance distance;
    Data data;
    int n;
    int d;
    unsigned m;
};

const Case kCases[] = {
    {EUCLIDEAN, Data::Gaussian, 400, 16, 200},   {EUCLIDEAN, Data::Gaussian, 61, 3, 30},
    {EUCLIDEAN, Data::Gaussian, 90, 64, 45},     {EUCLIDEAN, Data::Gaussian, 7, 1, 2},
    {EUCLIDEAN, Data::Gaussian, 37, 5, 1},       {EUCLIDEAN, Data::Clustered, 300, 8, 100},
    {EUCLIDEAN, Data::FewDistinct, 40, 4, 3},    {EUCLIDEAN, Data::FewDistinct, 40, 4, 10},
    {EUCLIDEAN, Data::Huge, 120, 6, 40},         {EUCLIDEAN, Data::Gaussian, 80, 13, 20},
    {EUCLIDEAN, Data::Clustered, 80, 23, 20},    {EUCLIDEAN, Data::Gaussian, 60, 10, 7},
    {COSINE, Data::Gaussian, 200, 16, 60},       {COSINE, Data::Clustered, 150, 7, 50},
    {COSINE, Data::Degenerate, 100, 4, 20},      {CORRELATION, Data::Gaussian, 200, 16, 60},
    {CORRELATION, Data::Degenerate, 100, 5, 20}, {CORRELATION, Data::Clustered, 90, 3, 30},
    {EUCLIDEAN, Data::Clustered, 100, 32, 30},   {COSINE, Data::Gaussian, 50, 64, 10},
};

// Three reductions in a row on each pool, so that generators continuing their streams and points
// carrying the cached distances of the last reduction are covered too.
void compareOn(const Case& c, unsigned seed, const std::vector<double>& script = {}) {
    PointBag bag;
    const std::vector<Point*> input = makeInput(bag, c.data, c.n, c.d, seed);
    const std::size_t poolSize = 2 * static_cast<std::size_t>(c.m) - 1 + (seed % 3);  // sometimes larger
    SeededPool viaNodes(poolSize, seed, script);
    SeededPool indexed(poolSize, seed, script);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(canReduceIndexed(input, c.m, indexed.nodes, c.distance));
        std::vector<double> before;
        for (Point* p : input) before.push_back(p->distanceToRepresentative);
        const Outcome a = run(reduceWithNodes, input, c.m, viaNodes, c.distance);
        for (std::size_t i = 0; i < input.size(); ++i) input[i]->distanceToRepresentative = before[i];
        const Outcome b = run(reduceIndexed, input, c.m, indexed, c.distance);
        expectSame(a, b, viaNodes, indexed);
    }
}

TEST(ReductionPaths, AgreeOnEveryMeasureAndKindOfData) {
    for (const Case& c : kCases) {
        for (unsigned seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE("distance " + std::to_string(c.distance) + " data " +
                         std::to_string(static_cast<int>(c.data)) + " n " + std::to_string(c.n) + " d " +
                         std::to_string(c.d) + " m " + std::to_string(c.m) + " seed " + std::to_string(seed));
            compareOn(c, seed);
        }
    }
}

// The kernel behind every Euclidean distance restates the sum Eigen makes for (a - b).norm(); it
// must keep Eigen's rounding for every shape of that sum (scalar only, one packet, pairs of packets,
// an odd packet, a scalar tail), here for the instruction set this file is built for.
TEST(ReductionPaths, DistanceKernelSumsAsEigenDoes) {
    std::mt19937 engine(5);
    std::normal_distribution<double> normal;
    for (int d = 1; d <= 70; ++d) {
        for (int t = 0; t < 50; ++t) {
            Eigen::VectorXd a(d), b(d);
            for (int j = 0; j < d; ++j) {
                a[j] = normal(engine) * (t % 3 == 0 ? 1e3 : 1.0);
                b[j] = normal(engine);
            }
            const double expected = (a - b).squaredNorm();
            double actual = coreset::detail::squaredDistance(a.data(), b.data(), d);
            if (d == 16) actual = coreset::detail::squaredDistanceFixed<16>(a.data(), b.data());
            if (d == 32) actual = coreset::detail::squaredDistanceFixed<32>(a.data(), b.data());
            if (d == 64) actual = coreset::detail::squaredDistanceFixed<64>(a.data(), b.data());
            ASSERT_TRUE(sameBits(expected, actual)) << "d " << d << ": " << expected << " vs " << actual;
        }
    }
}

// Scripted draws reach what seeded ones almost never do: draws of exactly 0 (which take a leaf's
// own representative again) and draws just below 1 (past the rounded sum of the widths).
TEST(ReductionPaths, AgreeOnDrawsAtTheEdges) {
    const std::vector<std::vector<double>> scripts = {
        {0.0}, {0.0, 0.5}, {std::nextafter(1.0, 0.0)}, {0.25, 0.0, 0.75, std::nextafter(1.0, 0.0)}};
    for (const auto& script : scripts) {
        for (const Case& c : {kCases[1], kCases[6], kCases[12], kCases[16]}) {
            SCOPED_TRACE("script of " + std::to_string(script.size()) + " draws, distance " +
                         std::to_string(c.distance));
            compareOn(c, 7, script);
        }
    }
}

// Where the indexed path does not apply, the store's reduction still goes through the node
// operations: unsorted input, a pool node that is not fresh, a coordinate that is not finite.
TEST(ReductionPaths, IndexedPathOnlyWhereItsConditionsHold) {
    PointBag bag;
    std::vector<Point*> input = makeInput(bag, Data::Gaussian, 20, 3, 5);
    SeededPool pool(2 * 5 - 1, 5);
    EXPECT_TRUE(canReduceIndexed(input, 5, pool.nodes, EUCLIDEAN));
    EXPECT_FALSE(canReduceIndexed(input, 20, pool.nodes, EUCLIDEAN));  // nothing to reduce
    EXPECT_FALSE(canReduceIndexed(input, 6, pool.nodes, EUCLIDEAN));   // pool too small
    EXPECT_FALSE(canReduceIndexed(input, 5, pool.nodes, static_cast<Distance>(3)));
    std::vector<Point*> reversed(input.rbegin(), input.rend());
    EXPECT_FALSE(canReduceIndexed(reversed, 5, pool.nodes, EUCLIDEAN));
    Node stray;
    pool.nodes.back()->setAsChild(&stray, true);
    EXPECT_FALSE(canReduceIndexed(input, 5, pool.nodes, EUCLIDEAN));
    pool.nodes.back()->resetNode();

    // A NaN coordinate, or a point of another dimension, is left to the node operations, with the
    // same outcome as there.
    for (int variant = 0; variant < 2; ++variant) {
        PointBag other;
        std::vector<Point*> odd = makeInput(other, Data::Gaussian, 20, 3, 6);
        if (variant == 0) {
            (*odd[7]->data)[1] = std::numeric_limits<double>::quiet_NaN();
        } else {
            odd[11]->data = std::make_unique<Eigen::VectorXd>(Eigen::VectorXd::Ones(4));
        }
        SeededPool viaNodes(2 * 5 - 1, 9);
        SeededPool indexed(2 * 5 - 1, 9);
        std::vector<double> before;
        for (Point* p : odd) before.push_back(p->distanceToRepresentative);
        const Outcome a = run(reduceWithNodes, odd, 5, viaNodes, EUCLIDEAN);
        for (std::size_t i = 0; i < odd.size(); ++i) odd[i]->distanceToRepresentative = before[i];
        const Outcome b = run(reduceIndexed, odd, 5, indexed, EUCLIDEAN);
        expectSame(a, b, viaNodes, indexed);
    }
}

}  // namespace
