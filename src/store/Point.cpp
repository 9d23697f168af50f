#include "mervane/Point.h"

#include "coreset_internal.h"
#include "eigen_distance.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// A load and a store rather than fetch_add: no locked instruction on the hottest path of the
// library, at the price of losing counts when threads measure at the same time.
std::atomic<std::uint64_t> distanceCount{0};

inline void countDistance() {
    distanceCount.store(distanceCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

double computeCosineDistance(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    const double dot = a.dot(b);
    const double na = a.norm();
    const double nb = b.norm();
    return 1.0 - dot / (nb * na);
}

}  // namespace

Point::Point(std::unique_ptr<Eigen::VectorXd> data) : Point(std::move(data), false) {}

Point::Point(std::unique_ptr<Eigen::VectorXd> data, bool deleteOnCleanup)
    : data(std::move(data)), deleteOnCleanup(deleteOnCleanup), distanceToRepresentative(-1.0) {
    if (!this->data) {
        throw std::invalid_argument("Point data cannot be a null pointer");
    }
}

Point::~Point() = default;

void Point::cleanupData() {
    if (deleteOnCleanup) {
        delete this;
    }
}

Eigen::VectorXd Point::getData() const { return *data; }

const std::unique_ptr<Eigen::VectorXd>& Point::getDataRef() const { return data; }

double Point::computeDistance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, Distance distance) {
    if (a.size() != b.size()) {
        throw std::invalid_argument("Cannot compute a distance between vectors of dimensions " +
                                    std::to_string(a.size()) + " and " + std::to_string(b.size()));
    }
    countDistance();
    switch (distance) {
        case EUCLIDEAN:
            // The sum (a - b).norm() makes, in its order, by the library's own kernel: the tree
            // reduction measures with the same one.
            return a.size() == 0 ? 0.0 : std::sqrt(coreset::detail::squaredDistance(a.data(), b.data(), a.size()));
        case COSINE: return computeCosineDistance(a, b);
        case CORRELATION: {
            const double n = static_cast<double>(a.size());
            const double ma = a.sum() / n;
            const double mb = b.sum() / n;
            // The centred vectors are formed in two temporaries; an empty pair centres to empty
            // vectors and, like a constant vector, yields NaN.
            const Eigen::VectorXd ca = a.array() - ma;
            const Eigen::VectorXd cb = b.array() - mb;
            return computeCosineDistance(ca, cb);
        }
    }
    return 0.0;
}

double Point::computeDistance(const std::unique_ptr<Eigen::VectorXd>& a, const std::unique_ptr<Eigen::VectorXd>& b,
                              Distance distance) {
    return computeDistance(*a, *b, distance);
}

double Point::computeDistance(const Point& other, Distance distance) const {
    return computeDistance(*data, *other.data, distance);
}

std::unique_ptr<Eigen::VectorXd> Point::getMapFromArray(const double* values, int n) {
    auto vector = std::make_unique<Eigen::VectorXd>();
    if (n == 0) {
        return vector;
    }
    if (n < 0) {
        throw std::bad_alloc();
    }
    *vector = Eigen::Map<const Eigen::VectorXd>(values, n);
    const long nanCount = vector->array().isNaN().count();
    if (nanCount > 0) {
        throw std::invalid_argument("Array contains " + std::to_string(nanCount) + " NaN values. Please fix them.");
    }
    return vector;
}

Point* Point::convertArrayToPoint(const double* values, unsigned int n) {
    if (n == 0) {
        throw std::logic_error("Cannot convert an array with size 0");
    }
    // Lengths of 2^31 and more wrap to negative and are refused as an impossible allocation.
    auto vector = getMapFromArray(values, static_cast<int>(n));
    return new Point(std::move(vector), true);
}

std::uint64_t Point::getDistanceCount() { return distanceCount.load(std::memory_order_relaxed); }

void Point::resetDistanceCount() { distanceCount.store(0, std::memory_order_relaxed); }

void mervaneCountDistances(std::uint64_t evaluations) {
    distanceCount.store(distanceCount.load(std::memory_order_relaxed) + evaluations, std::memory_order_relaxed);
}
