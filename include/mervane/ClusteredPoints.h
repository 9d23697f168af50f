// The streaming store: a fixed number of buckets of fixed capacity, merged and reduced like the
// digits of a binary counter, so that it never holds more than nBuckets x bucketCapacity points.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "mervane/Node.h"
#include "mervane/Point.h"

// Thrown when a summary holding no point is asked for its points.
class UninitializedCoresetException : public virtual std::exception {
public:
    int errorNumber;      // -12 where the store throws it
    int errorOffset;      // -34 where the store throws it
    std::string message;  // what() returns this

    explicit UninitializedCoresetException(std::string message, int errorNumber = -12, int errorOffset = -34);
    ~UninitializedCoresetException() override = default;
    const char* what() const noexcept override;
    virtual int getErrorNumber() const;
    virtual int getErrorOffset() const;
};

// Bounded-memory summary of a stream of points. New points go to bucket 0; when it fills, its points
// are carried up: at each occupied level the carried points and that level's points are reduced to
// bucketCapacity representatives, and the first empty level (or the last bucket) takes the result.
// Not thread-safe: every reduction borrows the store's one node pool.
class ClusteredPoints {
public:
    unsigned int nBuckets;                      // number of buckets, >= 1
    unsigned int bucketCapacity;                // capacity of each bucket, >= 1; the m of every reduction
    unsigned int nodePoolSize;                  // 2 x bucketCapacity - 1: nodes of a tree with bucketCapacity leaves
    int dimension;                              // -1 until the first point is accepted, then its dimension
    bool overflowed;                            // set by every cascade; cleared only by reduceBuckets
    Distance distance;                          // measure of every reduction
    std::vector<std::vector<Point*>*> buckets;  // nBuckets entries; bucket i is level i
    std::vector<unsigned int> bucketCounts;     // points placed in each bucket by the last insertion or cascade
    std::vector<Node*> nodePool;                // nodePoolSize nodes lent to every reduction

    // Prints "N_buckets : <n> Bucket capacity: <c>" and builds every bucket and pool node at once.
    // A 0 for either count is refused with std::invalid_argument, and a store whose buckets and
    // pool would take more than the machine's physical memory with std::bad_alloc, before anything
    // is printed.
    ClusteredPoints(unsigned int nBuckets, unsigned int bucketCapacity, Distance distance);
    ClusteredPoints(unsigned int nBuckets, unsigned int bucketCapacity);
    ~ClusteredPoints();

    ClusteredPoints(const ClusteredPoints&) = delete;
    ClusteredPoints& operator=(const ClusteredPoints&) = delete;

    // Appends a point to bucket 0 (running the cascade when that fills it). A refused point stays
    // the caller's; an accepted one is disposed of through its cleanupData() when dropped. Besides
    // non-finite coordinates, a point without a defined distance under the measure is refused with
    // std::invalid_argument: a zero vector under COSINE, a constant vector under CORRELATION.
    void insertPoint(Point* point);
    // One point per row when nPoints equals the row count (square matrices included), else one per
    // column. Nothing is inserted when a value is NaN or infinite, or when a point has no defined
    // distance under the measure (as insertPoint); the matrix is never modified.
    void insertVectors(Eigen::MatrixXd& matrix, unsigned int nPoints);
    // Forgets every point without disposing of any (the slots become null).
    void setAllToNullPtr();

    // Collapses every bucket into bucket 0 with one reduction, once the store has overflowed.
    void reduceBuckets();
    // The distinct non-null points of buckets first .. last - 1, by address; std::out_of_range when
    // the range leaves the buckets.
    std::vector<Point*> getUnionOfBuckets(int first, int last);

    // A fresh reduction of the whole store to at most bucketCapacity points, by address. The points
    // stay the store's: valid until the next insertion, full reduction or destruction.
    std::vector<Point*> getRepresentatives();
    // The same as a k x dimension matrix, one representative per row; 0 x max(dimension, 0) when
    // the store holds no point.
    Eigen::MatrixXd getRepresentativesAsMatrix();

    // reduceBuckets, then appends bucket 0's coordinates to out, point after point. Throws
    // UninitializedCoresetException when the store holds no point.
    void performUnionCoresetAndGetRepresentativesAsFlattenedArray(std::vector<double>& out);
    // reduceBuckets, then the centres of the best of five seeded k-means runs over bucket 0, appended
    // to out centre after centre (k x dimension values). Prints "Took <ms> ms" for the clustering
    // alone. A negative maxIterations means no practical limit on the passes of a run.
    // k = 0: std::invalid_argument before anything changes; fewer than k points in bucket 0:
    // std::invalid_argument after the reduction, with out unchanged and nothing printed.
    void getClustersAsFlattenedArray(std::vector<double>& out, unsigned int k, int maxIterations);

private:
    // The checks of insertPoint; std::logic_error or std::invalid_argument when the point is refused.
    // knownFinite skips the scan for NaN and infinities when the caller has already made it.
    void admit(const Point* point, bool knownFinite = false);
    // Appends an admitted point and runs the cascade when bucket 0 fills.
    void place(Point* point);
    void cascade();
};
