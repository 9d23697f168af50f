// Finite coordinates at the edges of the double range. Squared distances overflow to infinity from
// coordinates of about 1e154 up, and fall into subnormal numbers (or to 0) around 1e-162; either
// used to make a reduction throw in the middle of a cascade, after which bucket 0 stayed full and
// the store refused every later point. Found by the fuzz target under fuzz/.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "mervane/ClusteredPoints.h"
#include "mervane/Node.h"
#include "test_support.h"

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSmallestSubnormal = std::numeric_limits<double>::denorm_min();

TEST(MagnitudeStream, StoreStaysUsableAtTheEdgesOfTheRange) {
    // Before the fix every stream at 1e154 and above failed at its first reduction, and about one
    // in five at 1e-162 did; 200 streams of each scale make a missed regression a chance of
    // 0.8^200 < 1e-19 at worst.
    std::mt19937 engine(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (double scale : {1e154, 1e200, kMax, 1e-161, 1e-162, 1e-163}) {
        for (int stream = 0; stream < 200; ++stream) {
            std::cout.setstate(std::ios::failbit);  // the construction line
            ClusteredPoints store(4, 6);
            std::cout.clear();
            Eigen::MatrixXd rows(40, 6);
            for (Eigen::Index i = 0; i < rows.size(); ++i) rows.data()[i] = unit(engine) * scale;
            ASSERT_NO_THROW(store.insertVectors(rows, 40)) << "scale " << scale << ", stream " << stream;
            const Eigen::MatrixXd reps = store.getRepresentativesAsMatrix();
            // Distinct rows whose squared distances underflow to 0 count as one: fewer may come back.
            ASSERT_GE(reps.rows(), 1);
            ASSERT_LE(reps.rows(), 6);
            if (scale > 1) {
                ASSERT_EQ(reps.rows(), 6) << "scale " << scale;
            }
            for (Eigen::Index r = 0; r < reps.rows(); ++r) {
                bool found = false;
                for (Eigen::Index i = 0; i < rows.rows() && !found; ++i) found = reps.row(r) == rows.row(i);
                EXPECT_TRUE(found) << "scale " << scale << ": a representative that is no inserted row";
            }
            Eigen::MatrixXd one = rows.topRows(1);
            ASSERT_NO_THROW(store.insertVectors(one, 1)) << "scale " << scale;
        }
    }
}

TEST(MagnitudeDescent, NeverEntersAChildWithNothingToDraw) {
    // A leaf of cost 0 cannot be split. With a draw of 0, or a draw times a subnormal cost that
    // underflows to 0, the proportional test used to send the descent into it.
    struct Case {
        double leftCost, rightCost, draw;
        bool wantLeft;
    };
    const Case cases[] = {
        {0.0, 1.0, 0.0, false},                               // draw 0
        {0.0, kSmallestSubnormal, 0.4, false},                // 0.4 x 5e-324 underflows to 0
        {0.0, 3 * kSmallestSubnormal, 0.1, false},            //
        {kSmallestSubnormal, 0.0, 0.9999999999999999, true},  // the mirror image
        {kInf, 1.0, 0.9999999999999999, true},                // an overflowed cost outweighs any finite one
        {1.0, kInf, 0.0, false},                              //
        {kInf, kInf, 0.25, true},                             // two overflowed costs: even odds
        {kInf, kInf, 0.75, false},                            //
        {1.0, 3.0, 0.2, true},                                // and the ordinary proportion: 1/4 left
        {1.0, 3.0, 0.3, false},                               //
    };
    for (const Case& c : cases) {
        Node root, left, right;
        root.setAsChild(&left, true);
        root.setAsChild(&right, false);
        left.setCost(c.leftCost);
        right.setCost(c.rightCost);
        root.updateCostBasedOnChildren();
        std::vector<std::unique_ptr<ScriptedGenerator>> keep;
        script(root, {c.draw}, keep);
        script(left, {c.draw}, keep);
        script(right, {c.draw}, keep);
        Node* const want = c.wantLeft ? &left : &right;
        EXPECT_EQ(root.getRandomChild(), want) << c.leftCost << " | " << c.rightCost << " draw " << c.draw;
        EXPECT_EQ(root.getRandomChildOptim(), want) << c.leftCost << " | " << c.rightCost << " draw " << c.draw;
    }
}

TEST(MagnitudeSelection, OverflowedCostKeepsTheProportions) {
    PointBag bag;
    std::vector<std::unique_ptr<ScriptedGenerator>> keep;

    // Distances 1e154 and 1.2e154: their squares are finite, their sum is not; weights 1 : 1.44.
    Point* rep = bag.make({0.0});
    Point* near = bag.make({1e154});
    Point* far = bag.make({-1.2e154});
    Point* onRep = bag.make({0.0});
    Node leaf;
    leaf.setRepresentative(rep, EUCLIDEAN);
    for (Point* p : {near, onRep, far}) leaf.addPoint(p, EUCLIDEAN);
    ASSERT_TRUE(std::isinf(leaf.getCost()));
    script(leaf, {0.1, 0.40, 0.42, 0.9999999999999999}, keep);  // near takes [0, 1/2.44 = 0.41)
    for (Point* want : {near, near, far, far}) EXPECT_EQ(leaf.selectNewClusterRep(EUCLIDEAN), want);

    // Distances that overflow themselves (the norm squares first, so from about 1.3e154 up) share
    // the draw evenly; a point on the representative weighs nothing.
    Point* bottom = bag.make({-kMax});
    Point* top1 = bag.make({kMax});
    Point* alsoBottom = bag.make({-kMax});
    Point* top2 = bag.make({1e300});
    Node extreme;
    extreme.setRepresentative(bottom, EUCLIDEAN);
    for (Point* p : {top1, alsoBottom, top2}) extreme.addPoint(p, EUCLIDEAN);
    script(extreme, {0.0, 0.49, 0.51, 0.9999999999999999}, keep);
    for (Point* want : {top1, top1, top2, top2}) EXPECT_EQ(extreme.selectNewClusterRep(EUCLIDEAN), want);
}

}  // namespace
