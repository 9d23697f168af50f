#include "mervane/kmeansplusplus.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr double kLargestFinite = std::numeric_limits<double>::max();

// The passes stop once the centroids move less than this on average.
constexpr double kConvergedMeanShift = 1e-5;

// Distances between every pair of centroids, k x k row-major, symmetric with a zero diagonal. The
// diagonal is not measured: a centroid is at distance 0 from itself by definition of the table,
// even where the measure would give NaN (a zero vector under COSINE).
void fillCentroidTable(const std::vector<Eigen::VectorXd>& centroids, Distance distance, std::vector<double>& table) {
    const std::size_t k = centroids.size();
    table.assign(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            const double d = Point::computeDistance(centroids[i], centroids[j], distance);
            table[i * k + j] = d;
            table[j * k + i] = d;
        }
    }
}

struct Nearest {
    std::size_t index;
    double distance;
};

// Scans the centroids in index order, keeping the first strictly nearer one. A candidate c whose
// distance to the best so far is at least twice the best distance D cannot be strictly nearer under
// a metric (d(x, c) >= d(best, c) - D >= D), so it is passed over unmeasured. A NaN D prunes
// nothing and is never beaten, so the search then stays at centroid 0.
Nearest nearestWithTable(const std::vector<Eigen::VectorXd>& centroids, const std::vector<double>& table,
                         const Eigen::VectorXd& x, Distance distance) {
    const std::size_t k = centroids.size();
    Nearest best{0, Point::computeDistance(centroids.at(0), x, distance)};
    for (std::size_t j = 1; j < k; ++j) {
        if (table[best.index * k + j] >= 2.0 * best.distance) {
            continue;
        }
        const double e = Point::computeDistance(centroids[j], x, distance);
        if (e < best.distance) {
            best = {j, e};
        }
    }
    return best;
}

// Lloyd iterations with one upper bound u(x) on each point's distance to its own centroid and one
// lower bound l(x, c) per centroid. A centroid's move of delta loosens every bound by delta (triangle
// inequality), so the bounds survive a pass without being measured again; only candidates whose
// bounds overlap the point's own distance cost an evaluation.
void runLloyd(const std::vector<Point*>& points, std::vector<Eigen::VectorXd>& centroids,
              std::vector<unsigned int>& assignment, unsigned int maxIterations, Distance distance) {
    const std::size_t n = points.size();
    const std::size_t k = centroids.size();
    const Eigen::Index dim = points[0]->getDataRef()->size();

    // Running sums and counts per cluster, kept up to date point by point as points change cluster,
    // so that no pass has to re-read every point to form the means.
    std::vector<Eigen::VectorXd> sums(k, Eigen::VectorXd::Zero(dim));
    std::vector<int> counts(k, 0);
    std::vector<double> upper(n);
    std::vector<double> lower(n * k, 0.0);  // row i: the point's bounds to centroids 0 .. k-1
    std::vector<double> table;              // centroid-to-centroid distances, then halved for the passes

    // Initial assignment. All points share one centroid table rather than building one each.
    fillCentroidTable(centroids, distance, table);
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::VectorXd& x = *points[i]->getDataRef();
        const Nearest nearest = nearestWithTable(centroids, table, x, distance);
        assignment[i] = static_cast<unsigned int>(nearest.index);
        sums[nearest.index] += x;
        ++counts[nearest.index];
        upper[i] = nearest.distance;
        lower[i * k + nearest.index] = nearest.distance;
    }
    if (maxIterations == 0) {
        return;
    }

    std::vector<Eigen::VectorXd> moved(k);
    std::vector<double> delta(k, 0.0);

    for (unsigned int pass = 0;;) {
        fillCentroidTable(centroids, distance, table);
        for (double& gap : table) {
            gap = 0.5 * gap;
        }
        // Only the initial assignment leaves u(x) exact; after a pass it is a bound that has grown
        // by the moves of the point's centroid, and the exact distance is measured on first need.
        const bool upperIsExact = pass == 0;

        for (std::size_t i = 0; i < n; ++i) {
            double* bound = &lower[i * k];
            if (!upperIsExact) {
                // The previous pass's moves, applied to this point's bounds now rather than in a sweep
                // of their own: nothing reads them in between, and the n x k table is walked once
                // per pass instead of twice. A negative lower bound says nothing and becomes 0; a
                // NaN one stays NaN (std::max would turn it into 0), like every other NaN met here.
                for (std::size_t c = 0; c < k; ++c) {
                    const double loosened = bound[c] - delta[c];
                    bound[c] = loosened < 0.0 ? 0.0 : loosened;
                }
                upper[i] += delta[assignment[i]];
            }
            const double u = upper[i];
            std::size_t a = assignment[i];
            const double* halfGap = &table[a * k];
            const Eigen::VectorXd& x = *points[i]->getDataRef();
            bool exact = upperIsExact;
            double D = u;  // distance to centroid a once exact is set
            for (std::size_t c = 0; c < k; ++c) {
                if (c == a) {
                    continue;
                }
                // c cannot be nearer than a when its own lower bound, or half the gap between the
                // two centroids, already reaches the bound on the distance to a.
                if (bound[c] >= u || halfGap[c] >= u) {
                    continue;
                }
                if (!exact) {
                    D = Point::computeDistance(x, centroids[a], distance);
                    bound[a] = D;
                    exact = true;
                }
                // The same test with the exact distance in place of the upper bound.
                if (!(D > bound[c] || D > halfGap[c])) {
                    continue;
                }
                const double e = Point::computeDistance(x, centroids[c], distance);
                bound[c] = e;
                if (D > e) {
                    --counts[a];
                    sums[a] -= x;
                    ++counts[c];
                    sums[c] += x;
                    a = c;
                    halfGap = &table[a * k];
                    D = e;
                }
            }
            assignment[i] = static_cast<unsigned int>(a);
        }

        // An empty cluster's centroid goes to its running sum: the zero vector up to the rounding
        // left by the points that passed through it.
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] > 0) {
                moved[c] = sums[c] / static_cast<double>(counts[c]);
            } else {
                moved[c] = sums[c];
            }
            delta[c] = Point::computeDistance(centroids[c], moved[c], distance);
        }
        centroids.swap(moved);

        // Every centroid counts with the move it made in this pass, an empty one included: its jump
        // to the origin keeps the passes going for at least one more assignment, and once parked
        // there it counts 0. Counting an emptied cluster with the move of its last populated pass
        // instead would hold the passes open until maxIterations although nothing moves any more.
        double shiftSum = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            shiftSum += delta[c];
        }
        const double meanShift = shiftSum / static_cast<double>(k);
        if (meanShift < kConvergedMeanShift) {
            return;
        }
        if (++pass >= maxIterations) {
            return;
        }
    }
}

}  // namespace

ClusteringResult* kmeans::kMeans(const std::vector<Point*>& points, const std::vector<Eigen::VectorXd>* startCentroids,
                                 const unsigned int& k, const unsigned int& maxIterations, Distance distance) {
    if (points.empty()) {
        throw std::invalid_argument("Cannot run this algorithm without points");
    }
    const std::size_t n = points.size();
    auto result = std::make_unique<ClusteringResult>();
    result->assignments.resize(n);

    if (static_cast<std::size_t>(k) >= n) {
        // As many clusters as points: each point is its own centroid.
        result->centroids.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            result->centroids.push_back(points[i]->getData());
            result->assignments[i] = static_cast<unsigned int>(i);
        }
    } else {
        if (startCentroids != nullptr && startCentroids->size() != k) {
            throw std::invalid_argument("Start centroids should contain exactly k elements");
        }
        if (startCentroids != nullptr) {
            result->centroids = *startCentroids;
        }
        runLloyd(points, result->centroids, result->assignments, maxIterations, distance);
    }

    double cost = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        cost += Point::computeDistance(result->centroids[result->assignments[i]], *points[i]->getDataRef(), distance);
    }
    result->cost = cost;
    return result.release();
}

int kmeans::findNearestClusterIndex(const std::vector<Eigen::VectorXd>& centroids, const Eigen::VectorXd& point,
                                    Distance distance) {
    std::vector<double> table;
    fillCentroidTable(centroids, distance, table);
    return static_cast<int>(nearestWithTable(centroids, table, point, distance).index);
}

ClusteringResult* kmeans::kMeansPlusPlus(const std::vector<Point*>& points, const unsigned int& k,
                                         const unsigned int& maxIterations, Distance distance) {
    std::random_device device("default");
    std::mt19937 engine(device());
    // An empty set has no index to draw, and a uniform distribution over [0, -1] is undefined, so
    // the range-checked access that refuses the empty set comes before the distribution is built.
    static_cast<void>(points.at(0));
    std::uniform_int_distribution<int> anyPoint(0, static_cast<int>(points.size() - 1));
    const Eigen::VectorXd firstCentroid = points.at(static_cast<std::size_t>(anyPoint(engine)))->getData();
    const std::vector<Eigen::VectorXd> startCentroids = generateStartCentroids(firstCentroid, points, k, distance);
    return kMeans(points, &startCentroids, k, maxIterations, distance);
}

std::vector<Eigen::VectorXd> kmeans::generateStartCentroids(const Eigen::VectorXd& firstCentroid,
                                                            const std::vector<Point*>& points, const unsigned int& k,
                                                            Distance distance) {
    std::vector<Eigen::VectorXd> centroids;
    for (unsigned int c = 0; c < k; ++c) {
        centroids.push_back(points.at(0)->getData());
    }
    const std::size_t n = points.size();
    // weight[i]: distance from point i to the nearest centroid chosen so far. Kept as a running
    // minimum, so each stage measures only against the centroid the previous stage added; a NaN
    // distance never lowers it.
    std::vector<double> weight(n, kLargestFinite);

    std::random_device device("default");
    std::mt19937 engine(device());
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    centroids.at(0) = firstCentroid;
    for (std::size_t c = 1; c < k; ++c) {
        const Eigen::VectorXd& newest = centroids[c - 1];
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = Point::computeDistance(newest, *points[i]->getDataRef(), distance);
            if (d < weight[i]) {
                weight[i] = d;
            }
            total = weight[i] + total;
        }
        // Inverse-CDF walk: the first point whose running weight reaches u * total. Points already
        // chosen weigh 0 and are stepped over, except when r starts at 0. If rounding leaves r
        // positive after the last point, the entry keeps its copy of point 0.
        double r = unit(engine) * total;
        for (std::size_t i = 0; i < n; ++i) {
            r = r - weight[i];
            if (!(r > 0.0)) {
                centroids[c] = *points[i]->getDataRef();
                break;
            }
        }
    }
    return centroids;
}

std::vector<Eigen::VectorXd> kmeans::getBestClusters(int nRuns, const std::vector<Point*>& points,
                                                     const unsigned int& k, const unsigned int& maxIterations,
                                                     Distance distance) {
    const std::size_t n = points.size();
    if (n < k) {
        throw std::invalid_argument("Asking for " + std::to_string(k) + " centroids with only " + std::to_string(n) +
                                    " representative points available. Please add more points or consider "
                                    "increasing number of representatives.");
    }
    // k >= 1 implies n >= 1 here, so the first point exists whenever a zero vector is built.
    std::vector<Eigen::VectorXd> best;
    for (unsigned int c = 0; c < k; ++c) {
        best.push_back(Eigen::VectorXd::Zero(points[0]->getDataRef()->size()));
    }
    double bestCost = kLargestFinite;
    for (int run = 0; run < nRuns; ++run) {
        const std::unique_ptr<ClusteringResult> result(kMeansPlusPlus(points, k, maxIterations, distance));
        if (bestCost > result->cost) {
            best = std::move(result->centroids);
            bestCost = result->cost;
        }
    }
    return best;
}
