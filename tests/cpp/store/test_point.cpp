/*
 * Pins down the exact results of point distances, array conversions and point ownership. One table
 * of vector pairs runs through every computeDistance overload in both argument orders, with NaN as
 * the expected result where a measure is undefined. The remaining tests cover refusals by exact
 * message, the evaluation counter, and who frees a point. That counter is shared by all distance
 * calls in the process, so a test that reads it must reset it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "mervane/Point.h"
#include "test_support.h"

namespace {

// Doubles as a bad coordinate and as the marker for an undefined distance. NaN is unequal to
// itself, so results are tested with std::isnan and never with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DistanceCase {
    std::vector<double> a, b;
    Distance distance;
    double expected;  // NaN: the measure must come out as NaN
};

// The map only views v's storage; returning by value copies the numbers out, so callers may pass a
// braced temporary.
Eigen::VectorXd vec(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

TEST(PointDistance, MeasuresAgreeAcrossOverloadsAndOrder) {
    // Correlation of {1,2,3} and {3,2,1}: the deviations {-1,0,1} and {1,0,-1} are exactly
    // opposed, so the similarity is -1 and the distance 1 - (-1) = 2. A zero vector under cosine,
    // or a constant one under correlation, would divide by zero, hence NaN. Values outside the
    // enum yield 0.
    const std::vector<DistanceCase> cases = {
        {{0, 0}, {3, 4}, EUCLIDEAN, 5.0},
        {{}, {}, EUCLIDEAN, 0.0},
        {{1, 0}, {0, 1}, COSINE, 1.0},
        {{1, 0}, {-1, 0}, COSINE, 2.0},
        {{1, 2}, {2, 4}, COSINE, 0.0},
        {{0, 0}, {1, 2}, COSINE, kNaN},
        {{1, 2}, {0, 0}, COSINE, kNaN},
        {{}, {}, COSINE, kNaN},
        {{1, 2, 3}, {2, 4, 6}, CORRELATION, 0.0},
        {{1, 2, 3}, {3, 2, 1}, CORRELATION, 2.0},
        {{5, 5}, {1, 7}, CORRELATION, kNaN},
        {{4}, {9}, CORRELATION, kNaN},
        {{}, {}, CORRELATION, kNaN},
        {{1, 2}, {7, -3}, static_cast<Distance>(3), 0.0},
        {{1, 2}, {7, -3}, static_cast<Distance>(-1), 0.0},
    };
    PointBag bag;
    for (const auto& c : cases) {
        SCOPED_TRACE("measure " + std::to_string(c.distance) + ", first coordinate count " +
                     std::to_string(c.a.size()));
        const Eigen::VectorXd a = vec(c.a), b = vec(c.b);
        Point* pa = bag.make(a);
        Point* pb = bag.make(b);
        const double byVector = Point::computeDistance(a, b, c.distance);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(byVector)) << byVector;
        } else {
            EXPECT_NEAR(byVector, c.expected, 1e-12);
        }
        // Same bits from every overload and in either order: the tree relies on this when it
        // trusts a cached distance.
        const double forms[] = {Point::computeDistance(pa->getDataRef(), pb->getDataRef(), c.distance),
                                pa->computeDistance(*pb, c.distance), Point::computeDistance(b, a, c.distance)};
        for (double f : forms) {
            if (std::isnan(byVector)) {
                EXPECT_TRUE(std::isnan(f));
            } else {
                EXPECT_EQ(f, byVector);
            }
        }
    }
}

TEST(PointDistance, RefusesVectorsOfDifferentLengths) {
    const Eigen::VectorXd a = vec({1, 2}), b = vec({1, 2, 3});
    for (Distance d : {EUCLIDEAN, COSINE, CORRELATION}) {
        try {
            Point::computeDistance(a, b, d);
            // FAIL returns from the test and throws nothing, so the handler below cannot mistake
            // it for the expected refusal.
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Cannot compute a distance between vectors of dimensions 2 and 3");
        }
    }
}

TEST(PointDistance, CountsEvaluations) {
    const Eigen::VectorXd a = vec({1, 2}), b = vec({3, 4});
    // Other distance tests in the same process have already raised the count.
    Point::resetDistanceCount();
    for (int i = 0; i < 5; ++i) Point::computeDistance(a, b, EUCLIDEAN);
    EXPECT_EQ(Point::getDistanceCount(), 5u);
    Point::resetDistanceCount();
    EXPECT_EQ(Point::getDistanceCount(), 0u);
}

TEST(PointConversion, GetMapFromArray) {
    EXPECT_EQ(Point::getMapFromArray(nullptr, 0)->size(), 0);

    const double withNaN[] = {1.0, kNaN, 2.0, kNaN};
    try {
        Point::getMapFromArray(withNaN, 4);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Array contains 2 NaN values. Please fix them.");
    }

    // Only NaN is refused at this level; infinities pass through and are left to the store's own
    // insertion check.
    const double withInf[] = {std::numeric_limits<double>::infinity(), -3.0};
    auto v = Point::getMapFromArray(withInf, 2);
    ASSERT_EQ(v->size(), 2);
    EXPECT_TRUE(std::isinf((*v)[0]));
    EXPECT_EQ((*v)[1], -3.0);

    EXPECT_THROW(Point::getMapFromArray(withInf, -1), std::bad_alloc);
}

TEST(PointConversion, ConvertArrayToPoint) {
    try {
        // Size 0 is an error here, although getMapFromArray accepts it and returns an empty
        // vector.
        Point::convertArrayToPoint(nullptr, 0);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot convert an array with size 0");
    }
    const double values[] = {1.5, -2.0};
    // A converted point lives on the heap with the flag set, so cleanupData deletes it and p must
    // not be used afterwards.
    Point* p = Point::convertArrayToPoint(values, 2);
    EXPECT_TRUE(p->deleteOnCleanup);
    EXPECT_EQ(p->distanceToRepresentative, -1.0);
    EXPECT_EQ(p->getData(), vec({1.5, -2.0}));
    p->cleanupData();  // frees it: the sanitizer build reports a leak otherwise

    const double nan[] = {kNaN};
    EXPECT_THROW(Point::convertArrayToPoint(nan, 1), std::invalid_argument);
    // 2^31 values would wrap to a negative length; refused before anything is read.
    EXPECT_THROW(Point::convertArrayToPoint(values, 1u << 31), std::bad_alloc);
}

TEST(PointLifetime, CleanupHonoursTheFlagAndCopiesAreIndependent) {
    auto data = std::make_unique<Eigen::VectorXd>(vec({1, 2, 3}));
    const Eigen::VectorXd* raw = data.get();
    auto* kept = new Point(std::move(data));
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(kept->deleteOnCleanup);
    // With the flag false this call leaves the point alone, which is why the test has to delete it
    // itself.
    kept->cleanupData();
    EXPECT_EQ(kept->getDataRef().get(), raw);  // still alive and intact

    Eigen::VectorXd copy = kept->getData();
    copy[0] = 99;
    EXPECT_EQ((*kept->getDataRef())[0], 1.0);
    delete kept;

    EXPECT_THROW(Point(std::unique_ptr<Eigen::VectorXd>()), std::invalid_argument);
}

}  // namespace
