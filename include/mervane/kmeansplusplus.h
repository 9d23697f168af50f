// k-means over a point set: k-means++ seeding, Lloyd iterations pruned by triangle-inequality
// bounds, and the best of several seeded runs.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "mervane/Point.h"

// Outcome of one k-means run; allocated with `new` by kmeans::kMeans, owned and deleted by the caller.
class ClusteringResult {
public:
    std::vector<Eigen::VectorXd> centroids;  // k of the points' dimension; when k >= n, the n points themselves
    std::vector<unsigned int> assignments;   // n, in input order: the index into centroids of each point's centroid
    double cost;                             // sum of the points' plain distances to their centroids; NaN propagates
};

namespace kmeans {

// Preconditions shared by every function below: the points are non-null, alive and unchanged for
// the whole call, at most 2^31 - 1 of them. Vectors of differing dimensions are not supported; the
// first distance between two of them throws std::invalid_argument.

// Lloyd's algorithm from the given start centroids: assign every point to its nearest centroid,
// move every centroid to the mean of its points, repeat. Each point keeps an upper bound on the
// distance to its own centroid and a lower bound per centroid, and each pass a table of
// centroid-to-centroid distances, so that a distance is evaluated only when the bounds cannot rule
// the candidate out. Under EUCLIDEAN that skips only candidates that cannot be strictly nearer;
// COSINE and CORRELATION are not metrics, and the same pruning may pass a nearer centroid over.
// Ties: the first assignment takes the lowest index among the nearest; a pass moves a point only
// to a strictly nearer centroid.
// - points empty: std::invalid_argument "Cannot run this algorithm without points", before anything else.
// - k >= n: no clustering; the centroids are copies of the points, point i in cluster i, and
//   startCentroids is ignored.
// - k < n: startCentroids must hold exactly k vectors (std::invalid_argument "Start centroids should
//   contain exactly k elements" otherwise); null or k = 0 ends in std::out_of_range.
// - maxIterations: passes after the initial assignment, 0 for none. The passes also end when the
//   mean move of the centroids in a pass, empty clusters included, falls below 1e-5.
// - An empty cluster's centroid goes to its running sum, the zero vector up to rounding.
// Working tables (n x k lower bounds, k x k centroid distances) live on the heap for the call only.
ClusteringResult* kMeans(const std::vector<Point*>& points, const std::vector<Eigen::VectorXd>* startCentroids,
                         const unsigned int& k, const unsigned int& maxIterations, Distance distance);

// Index of the centroid nearest to `point`: the lowest index among the nearest under EUCLIDEAN.
// Builds its own table of centroid-to-centroid distances (about k^2/2 evaluations) to skip the
// candidates that cannot beat the best so far. No centroids: std::out_of_range.
int findNearestClusterIndex(const std::vector<Eigen::VectorXd>& centroids, const Eigen::VectorXd& point,
                            Distance distance);

// One complete randomised clustering: a uniformly drawn first centroid, the remaining k - 1 seeded
// by generateStartCentroids, then kMeans. Returns kMeans's result; the caller deletes it.
// Empty points or k = 0: std::out_of_range. Randomness comes from the standard random device and
// cannot be seeded, so two calls generally differ.
ClusteringResult* kMeansPlusPlus(const std::vector<Point*>& points, const unsigned int& k,
                                 const unsigned int& maxIterations, Distance distance);

// k start centroids, entry 0 a copy of firstCentroid. Stage c = 1 .. k-1 draws point i with
// probability proportional to its plain (not squared) distance to the nearest of entries 0 .. c-1;
// when every such distance is 0, or rounding leaves the draw unresolved, the entry stays a copy of
// point 0. A point whose distances are all NaN weighs the largest finite double.
// Empty points with k >= 1, or k = 0: std::out_of_range.
std::vector<Eigen::VectorXd> generateStartCentroids(const Eigen::VectorXd& firstCentroid,
                                                    const std::vector<Point*>& points, const unsigned int& k,
                                                    Distance distance);

// The centroids of the cheapest of nRuns runs of kMeansPlusPlus (the earliest among equal costs; a
// NaN cost never wins). With no runs (nRuns <= 0), or when no cost is below the largest finite
// double, k zero vectors of the points' dimension.
// n < k: std::invalid_argument "Asking for <k> centroids with only <n> representative points
// available. Please add more points or consider increasing number of representatives."
std::vector<Eigen::VectorXd> getBestClusters(int nRuns, const std::vector<Point*>& points, const unsigned int& k,
                                             const unsigned int& maxIterations, Distance distance);

}  // namespace kmeans
