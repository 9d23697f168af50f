#include "mervane/ClusteredPoints.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "coreset_internal.h"
#include "mervane/coreset_algorithms.h"
#include "mervane/kmeansplusplus.h"

namespace kmeans {
namespace {

// Appends the vectors to out one after the other, each in coordinate order; all are taken to have
// the dimension of the first.
void convertFromVectorOfEigenXdToArray(std::vector<double>& out, const std::vector<Eigen::VectorXd>& vectors) {
    if (vectors.empty()) {
        throw UninitializedCoresetException(
            "Coreset does not contain any point. Please add points before attempting to extract points.");
    }
    const auto d = static_cast<std::size_t>(vectors.front().size());
    out.reserve(out.size() + vectors.size() * d);
    for (const Eigen::VectorXd& v : vectors) {
        out.insert(out.end(), v.data(), v.data() + d);
    }
}

}  // namespace
}  // namespace kmeans

namespace {

// True when the sorted points hold p.
bool holds(const std::vector<Point*>& sorted, Point* p) { return std::binary_search(sorted.begin(), sorted.end(), p); }

// Disposes of the bucket's points missing from `kept` (sorted) and empties the bucket. Every bucket
// but bucket 0 is in address order, as the cascade lands them, and is then walked in step with
// `kept` instead of searching it for each point.
void dropAllBut(std::vector<Point*>& bucket, const std::vector<Point*>& kept) {
    if (std::is_sorted(bucket.begin(), bucket.end())) {
        auto k = kept.begin();
        for (Point*& p : bucket) {
            if (p != nullptr) {
                while (k != kept.end() && *k < p) ++k;
                if (k == kept.end() || *k != p) p->cleanupData();
            }
            p = nullptr;
        }
    } else {
        for (Point*& p : bucket) {
            if (p != nullptr && !holds(kept, p)) {
                p->cleanupData();
            }
            p = nullptr;
        }
    }
    bucket.clear();
}

// What the buckets and the node pool of a store take once built, in bytes (as a double: the
// product of two 32-bit counts and a size does not fit 64 bits).
double bytesToBuild(unsigned int nBuckets, unsigned int bucketCapacity) {
    const double nodes = static_cast<double>(2U * bucketCapacity - 1U);
    // NOLINTBEGIN(bugprone-sizeof-expression): the pointers themselves are what the arrays hold
    const double perNode = sizeof(Node*) + sizeof(Node) + sizeof(RandomGenerator) + 10 * sizeof(Point*);
    const double perBucket = sizeof(std::vector<Point*>*) + sizeof(std::vector<Point*>) + sizeof(unsigned int) +
                             static_cast<double>(bucketCapacity) * sizeof(Point*);
    // NOLINTEND(bugprone-sizeof-expression)
    return nodes * perNode + static_cast<double>(nBuckets) * perBucket;
}

double physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<double>::infinity();  // unknown: no limit
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

// A point that no distance under the measure is defined for: under COSINE a zero vector, under
// CORRELATION a constant one. Held once, it would fail every later reduction that meets it.
const char* undefinedUnder(Distance distance, const Eigen::Ref<const Eigen::VectorXd>& v) {
    if (v.size() == 0) return nullptr;
    if (distance == COSINE && (v.array() == 0.0).all()) {
        return "Cannot add a zero vector under the cosine distance";
    }
    if (distance == CORRELATION && (v.array() == v[0]).all()) {
        return "Cannot add a constant vector under the correlation distance";
    }
    return nullptr;
}

}  // namespace

UninitializedCoresetException::UninitializedCoresetException(std::string message, int errorNumber, int errorOffset)
    : errorNumber(errorNumber), errorOffset(errorOffset), message(std::move(message)) {}

const char* UninitializedCoresetException::what() const noexcept { return message.c_str(); }

int UninitializedCoresetException::getErrorNumber() const { return errorNumber; }

int UninitializedCoresetException::getErrorOffset() const { return errorOffset; }

ClusteredPoints::ClusteredPoints(unsigned int nBuckets, unsigned int bucketCapacity)
    : ClusteredPoints(nBuckets, bucketCapacity, EUCLIDEAN) {}

ClusteredPoints::ClusteredPoints(unsigned int nBuckets, unsigned int bucketCapacity, Distance distance)
    : nBuckets(nBuckets),
      bucketCapacity(bucketCapacity),
      nodePoolSize(2U * bucketCapacity - 1U),
      dimension(-1),
      overflowed(false),
      distance(distance) {
    if (nBuckets == 0) {
        throw std::invalid_argument("Number of buckets must be at least 1");
    }
    if (bucketCapacity == 0) {
        throw std::invalid_argument("Bucket capacity must be at least 1");
    }
    // On a system that overcommits, a store larger than the machine would be built node by node
    // until the kernel kills the process; refusing it up front makes it an ordinary bad_alloc.
    if (bytesToBuild(nBuckets, bucketCapacity) > physicalMemoryBytes()) {
        throw std::bad_alloc();
    }
    std::cout << "N_buckets : " << nBuckets << " Bucket capacity: " << bucketCapacity << std::endl;

    // All the storage the insertion path needs is taken here, so appending never reallocates and
    // reductions never build tree nodes. A failure part-way frees what was built.
    try {
        buckets.reserve(nBuckets);
        bucketCounts.reserve(nBuckets);
        for (unsigned int i = 0; i < nBuckets; ++i) {
            auto bucket = std::make_unique<std::vector<Point*>>();
            bucket->reserve(bucketCapacity);
            buckets.push_back(bucket.release());
            bucketCounts.push_back(0);
        }
        nodePool.reserve(nodePoolSize);
        for (unsigned int i = 0; i < nodePoolSize; ++i) {
            nodePool.push_back(new Node(10));
        }
    } catch (...) {
        for (auto* bucket : buckets) delete bucket;
        for (Node* node : nodePool) delete node;
        throw;
    }
}

ClusteredPoints::~ClusteredPoints() {
    for (auto* bucket : buckets) {
        dropAllBut(*bucket, {});
        delete bucket;
    }
    for (Node* node : nodePool) {
        delete node;
    }
}

void ClusteredPoints::admit(const Point* point, bool knownFinite) {
    if (point == nullptr) {
        throw std::logic_error("Cannot add a nullptr as point");
    }
    const auto d = static_cast<int>(point->getDataRef()->size());
    if (d == 0) {
        throw std::logic_error("Cannot add a point of 0 dimension");
    }
    // The first point offered fixes the dimension, even when a later check refuses it.
    if (dimension == -1) {
        dimension = d;
    }
    if (d != dimension) {
        throw std::logic_error("Cannot add a point with this dimension (" + std::to_string(d) +
                               ") when the first point had a different dimension (" + std::to_string(dimension) + ")");
    }
    // A NaN or infinite coordinate would poison every later reduction that meets it.
    if (!knownFinite && !point->getDataRef()->allFinite()) {
        throw std::invalid_argument("Cannot add a point with NaN or infinite coordinates");
    }
    if (const char* message = undefinedUnder(distance, *point->getDataRef())) {
        throw std::invalid_argument(message);
    }
    if (buckets[0]->size() >= bucketCapacity) {
        throw std::logic_error("Bucket 0 cannot be full before point insertion.");
    }
}

void ClusteredPoints::place(Point* point) {
    buckets[0]->push_back(point);
    ++bucketCounts[0];
    if (buckets[0]->size() == bucketCapacity) {
        cascade();
    }
}

void ClusteredPoints::insertPoint(Point* point) {
    admit(point);
    place(point);
}

void ClusteredPoints::insertVectors(Eigen::MatrixXd& matrix, unsigned int nPoints) {
    const bool byRow = static_cast<Eigen::Index>(nPoints) == matrix.rows();
    if (!byRow && static_cast<Eigen::Index>(nPoints) != matrix.cols()) {
        throw std::logic_error("The provided matrix has no dimension agreeing with the provided number of points.");
    }
    const auto nonFinite = (!matrix.array().isFinite()).count();
    if (nonFinite > 0) {
        throw std::invalid_argument("Matrix contains " + std::to_string(nonFinite) +
                                    " NaN or infinite values. Please fix them.");
    }
    if (distance == COSINE || distance == CORRELATION) {
        for (unsigned int i = 0; i < nPoints; ++i) {
            const char* message =
                byRow ? undefinedUnder(distance, matrix.row(i).transpose()) : undefinedUnder(distance, matrix.col(i));
            if (message != nullptr) throw std::invalid_argument(message);
        }
    }
    for (unsigned int i = 0; i < nPoints; ++i) {
        auto coordinates = byRow ? std::make_unique<Eigen::VectorXd>(matrix.row(i).transpose())
                                 : std::make_unique<Eigen::VectorXd>(matrix.col(i));
        std::unique_ptr<Point> point(new Point(std::move(coordinates), true));
        admit(point.get(), true);  // the matrix was scanned above; a refused point is freed here
        place(point.release());
    }
}

void ClusteredPoints::setAllToNullPtr() {
    for (auto* bucket : buckets) {
        std::fill(bucket->begin(), bucket->end(), nullptr);
    }
}

void ClusteredPoints::cascade() {
    // Carry bucket 0 up through the occupied levels, reducing at each; nothing is changed or
    // disposed of until every reduction has succeeded, so a failing one leaves the buckets intact.
    overflowed = true;
    std::vector<Point*> carried;
    std::vector<Point*> merged;
    carried.reserve(4 * static_cast<std::size_t>(bucketCapacity));
    merged.reserve(4 * static_cast<std::size_t>(bucketCapacity));
    // The carried points stay in address order: a bucket that is in order already (every bucket
    // but bucket 0) is merged in, any other sorted in.
    const auto addBucket = [&carried, &merged](const std::vector<Point*>& bucket) {
        const std::size_t before = carried.size();
        for (Point* p : bucket) {
            if (p != nullptr) carried.push_back(p);
        }
        const auto added = carried.begin() + static_cast<std::ptrdiff_t>(before);
        if (std::is_sorted(added, carried.end())) {
            merged.resize(carried.size());
            std::merge(carried.begin(), added, added, carried.end(), merged.begin());
            carried.swap(merged);
        } else {
            std::sort(carried.begin(), carried.end());
        }
        carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
    };
    addBucket(*buckets[0]);
    unsigned int level = 1;
    for (; level < nBuckets && bucketCounts[level] != 0; ++level) {
        addBucket(*buckets[level]);
        const std::vector<Point*> reduced =
            coreset::detail::reduceInInputOrder(carried, bucketCapacity, nodePool, distance, true);
        carried.assign(reduced.begin(), reduced.end());
    }

    const unsigned int target = level < nBuckets ? level : nBuckets - 1;
    if (level >= nBuckets) {
        // Past the last bucket: it absorbs the carried points; its old points were merged into them.
        dropAllBut(*buckets[target], carried);
    }
    buckets[target]->insert(buckets[target]->end(), carried.begin(), carried.end());
    bucketCounts[target] = static_cast<unsigned int>(carried.size());
    for (unsigned int i = 0; i < target; ++i) {
        dropAllBut(*buckets[i], carried);
        bucketCounts[i] = 0;
    }
}

void ClusteredPoints::reduceBuckets() {
    if (!overflowed) {
        return;
    }
    std::vector<Point*> all = getUnionOfBuckets(0, static_cast<int>(nBuckets));
    const std::vector<Point*> kept = coreset::detail::reduceInInputOrder(all, bucketCapacity, nodePool, distance, true);
    for (auto* bucket : buckets) {
        dropAllBut(*bucket, kept);
    }
    buckets[0]->insert(buckets[0]->end(), kept.begin(), kept.end());
    overflowed = false;
}

std::vector<Point*> ClusteredPoints::getUnionOfBuckets(int first, int last) {
    std::vector<Point*> all;
    if (first >= last) {
        return all;
    }
    for (int i = first; i < last; ++i) {
        for (Point* p : *buckets.at(static_cast<std::size_t>(i))) {
            if (p != nullptr) all.push_back(p);
        }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

std::vector<Point*> ClusteredPoints::getRepresentatives() {
    std::vector<Point*> all = getUnionOfBuckets(0, static_cast<int>(nBuckets));
    return coreset::detail::reduceInInputOrder(all, bucketCapacity, nodePool, distance, true);
}

Eigen::MatrixXd ClusteredPoints::getRepresentativesAsMatrix() {
    const std::vector<Point*> reps = getRepresentatives();
    Eigen::MatrixXd matrix(static_cast<Eigen::Index>(reps.size()), std::max(dimension, 0));
    for (std::size_t r = 0; r < reps.size(); ++r) {
        matrix.row(static_cast<Eigen::Index>(r)) = reps[r]->getDataRef()->transpose();
    }
    return matrix;
}

void ClusteredPoints::performUnionCoresetAndGetRepresentativesAsFlattenedArray(std::vector<double>& out) {
    reduceBuckets();
    std::vector<Eigen::VectorXd> coordinates;
    coordinates.reserve(buckets[0]->size());
    for (Point* p : *buckets[0]) {
        if (p != nullptr) coordinates.push_back(*p->getDataRef());
    }
    kmeans::convertFromVectorOfEigenXdToArray(out, coordinates);
}

void ClusteredPoints::getClustersAsFlattenedArray(std::vector<double>& out, unsigned int k, int maxIterations) {
    if (k == 0) {
        throw std::invalid_argument("Number of centroids cannot be zero.");
    }
    reduceBuckets();
    // Slots forgotten by setAllToNullPtr hold no point to cluster.
    std::vector<Point*> points;
    for (Point* p : *buckets.at(0)) {
        if (p != nullptr) points.push_back(p);
    }
    const auto start = std::chrono::system_clock::now();
    const std::vector<Eigen::VectorXd> centres =
        kmeans::getBestClusters(5, points, k, static_cast<unsigned int>(maxIterations), distance);
    const auto stop = std::chrono::system_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
    std::cout << "Took " << static_cast<double>(elapsed) / 1000000.0 << " ms" << std::endl;
    kmeans::convertFromVectorOfEigenXdToArray(out, centres);
}
