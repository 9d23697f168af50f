// Points of the stream and the distance measures between them.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Dense>

// Dissimilarity measure, int-wide so that any int is a valid value; any value outside the three
// below makes every distance 0.0.
enum Distance : int {
    EUCLIDEAN = 0,    // sqrt(sum (a_i - b_i)^2)
    COSINE = 1,       // 1 - a.b / (|a| |b|); NaN when either vector is all zeros
    CORRELATION = 2,  // COSINE of the two vectors, each centred on its own mean; NaN for constant vectors
};

// One data point: an owned coordinate vector plus the bookkeeping the coreset tree relies on.
// Points are created with `new` and handed around as raw `Point*`; whoever holds one disposes of
// it through cleanupData(), which frees it only when deleteOnCleanup is set.
class Point {
public:
    std::unique_ptr<Eigen::VectorXd> data;  // coordinates, never null, never changed after construction
    bool deleteOnCleanup;                   // cleanupData() frees the point when true, does nothing when false
    double distanceToRepresentative;        // distance to the representative of the tree leaf holding it; < 0: unknown

    // Takes the vector over (the argument is left empty); throws std::invalid_argument when it is null.
    explicit Point(std::unique_ptr<Eigen::VectorXd> data);
    Point(std::unique_ptr<Eigen::VectorXd> data, bool deleteOnCleanup);
    ~Point();

    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;

    // Frees this point (`delete this`) when deleteOnCleanup is set; the caller's pointer then dangles.
    void cleanupData();

    // A copy of the coordinates.
    Eigen::VectorXd getData() const;
    // The coordinates without a copy.
    const std::unique_ptr<Eigen::VectorXd>& getDataRef() const;

    // The one distance function of the library: plain (unsquared) distances. Vectors of different
    // lengths are refused with std::invalid_argument.
    static double computeDistance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, Distance distance);
    static double computeDistance(const std::unique_ptr<Eigen::VectorXd>& a, const std::unique_ptr<Eigen::VectorXd>& b,
                                  Distance distance);
    double computeDistance(const Point& other, Distance distance) const;

    // A new vector holding a copy of the n values. n = 0 gives an empty vector; n < 0 throws
    // std::bad_alloc; any NaN throws std::invalid_argument (infinities are accepted).
    static std::unique_ptr<Eigen::VectorXd> getMapFromArray(const double* values, int n);
    // A new heap point (deleteOnCleanup = true) holding a copy of the n values; the caller owns it.
    // n = 0 throws std::logic_error, n >= 2^31 std::bad_alloc, a NaN std::invalid_argument.
    static Point* convertArrayToPoint(const double* values, unsigned int n);

    // Diagnostics: distance evaluations made by computeDistance since the last reset, over all
    // threads. Concurrent callers may lose increments; it is a measuring aid, not an account.
    static std::uint64_t getDistanceCount();
    static void resetDistanceCount();
};
