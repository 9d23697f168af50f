// Weighted k-means of a set of rows: the clustering that turns a coreset into centres.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mervane {

// How each restart chooses its first centres.
enum class KMeansInit {
    // Greedy k-means++: the first centre drawn with probability w / W, each next one the best of
    // 2 + floor(ln k) candidates drawn with probability w d(x, C)^2 / potential, the best being the
    // one that leaves the smallest potential (sum of w d(x, C)^2).
    KMeansPlusPlus,
    // The weighted means of the k leaves of one reduction of the rows by the coreset's own tree
    // (TreeReducer): greedy splits of the costliest leaf at a row drawn as k-means++ draws, within
    // that leaf. Much cheaper than k-means++ at large k, usually somewhat worse at small k.
    Tree,
    // The k rows of `KMeansOptions::centres`; the restarts would all be the same, so one is run.
    Given,
};

// What the centres minimise.
enum class KMeansMetric {
    // The sum of w |x - c|^2 over the rows, each to its nearest centre.
    Euclidean,
    // Spherical k-means: centres on the unit sphere, each row to the centre of greatest cosine.
    // The rows are expected to be unit vectors (the caller normalises them), or weighted means of
    // unit vectors such as a coreset's means, so of norm at most 1. For unit c,
    // |x - c|^2 = |x|^2 + 1 - 2 x.c, so the nearest unit centre is the one of greatest cosine and
    // the Lloyd step is the weighted mean re-normalised (a mean of zero keeps the centre where it
    // was); for unit x, 1 - cos(x, c) = |x - c|^2 / 2, so k-means++'s draws by squared distance are
    // its draws by cosine distance.
    Cosine,
};

struct KMeansOptions {
    KMeansInit init = KMeansInit::KMeansPlusPlus;
    KMeansMetric metric = KMeansMetric::Euclidean;
    // Start centres for KMeansInit::Given: k x d values, row-major, finite. Not copied; read
    // during the call only.
    const double* centres = nullptr;
    std::size_t nInit = 1;      // restarts, >= 1; the one of least cost is kept
    std::size_t maxIter = 300;  // Lloyd iterations per restart, >= 1
    // Convergence: a restart stops once the centres move, in sum of squared shifts, by at most
    // tol x the weighted mean variance of the rows (the mean over coordinates of
    // sum w (x - mean)^2 / W), or when no row changes cluster. >= 0 and finite.
    double tol = 1e-4;
    std::uint64_t seed = 0;
    // Threads that run restarts side by side (the caller's included), >= 1. The result does not
    // depend on it.
    std::size_t threads = 1;
};

struct KMeansResult {
    std::size_t dimension = 0;
    std::vector<double> centres;        // k x dimension, row-major
    std::vector<std::uint32_t> labels;  // per row, the index of its nearest centre
    // Sum of w |x - centres[label]|^2; with KMeansMetric::Cosine half of it, which for unit rows
    // is the sum of w (1 - cos(x, centres[label])).
    double cost = 0.0;
    std::size_t iterations = 0;  // Lloyd iterations of the restart kept
    std::size_t restart = 0;     // which restart was kept, from 0
};

// Weighted k-means (Lloyd's algorithm) of n rows of d coordinates (row-major) with their weights
// (n values, or null for 1 each), from the start `options.init` chooses, restarted
// `options.nInit` times; returns the restart of least cost, the lowest-numbered among equal costs.
//
// Restart r draws from an engine seeded with the r-th output of an engine seeded with
// `options.seed`, so the result depends on the seed and the input only, not on the number of
// threads nor on which restart finishes first.
//
// Every row goes to its nearest centre, the lowest-numbered among equally near ones; later
// iterations move a row only to a strictly nearer centre. A cluster left empty by an iteration is
// moved to the row of positive weight farthest from its centre. Rows of weight 0 get labels but
// weigh nothing in the centres or the cost.
//
// Refused with std::invalid_argument before any work: d = 0, n >= 2^32, k < 1, a NaN or infinite
// coordinate or start centre, a negative, NaN or infinite weight, weights whose sum overflows,
// fewer than k distinct rows of positive weight, nInit or maxIter 0, tol negative or not finite,
// threads 0, KMeansInit::Given without centres; with KMeansMetric::Cosine also a row of norm above
// 1 (by more than rounding: the rows were not normalised) and a zero start centre. Given start
// centres are normalised; the tree's start centres too, and should one be zero, the restart seeds by
// k-means++ instead.
KMeansResult weightedKMeans(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                            const KMeansOptions& options = {});

}  // namespace mervane
