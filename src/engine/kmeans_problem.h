// What every restart of the engine's k-means shares (the prepared rows and the settings), what a
// restart returns, and the small steps its seeding and its iterations both take.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kmeans_screen.h"
#include "mervane/distance.h"
#include "mervane/random_engine.h"
#include "mervane/weighted_kmeans.h"

namespace mervane::kmeans {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Rows go through the matrix products and the column store this many at a time.
constexpr std::size_t kBlockRows = 256;
// Up to this many coordinates the seeding measures every row against every candidate, and the
// iterations every row against every centre while there are at most kDenseUpToK of them.
constexpr std::size_t kDenseUpToD = 4;
constexpr std::size_t kDenseUpToK = 32;
// Bounds compared with exact distances keep this much room, so that pruning never skips a row
// that the exact distances, with their own rounding, would move.
constexpr double kGuard = 1.0 + 1e-10;

// The rows, centred on their weighted mean (the expanded form of the blocked distances loses fewer
// digits near the origin), and what every restart shares.
struct Problem {
    std::vector<double> x;  // n x d, centred
    const double* w;
    std::vector<double> ownWeights;  // the weights when the caller gave none
    std::size_t n;
    std::size_t d;
    std::size_t k;
    Screen screen;
    std::vector<float> xf;      // the rows as screened
    std::vector<double> norms;  // their squared norms
    Columns columns;            // in at most kDenseUpToD coordinates, the rows by coordinate
    double tolerance;           // absolute: tol x the weighted mean variance
    KMeansOptions options;
    std::vector<double> given;  // the given centres, centred
    // KMeansMetric::Cosine: the rows are not centred (a centre must stay on the unit sphere about
    // the origin), and every new centre is normalised.
    bool spherical = false;
};

struct Restart {
    std::vector<double> centres;  // k x d, centred
    std::vector<std::uint32_t> labels;
    double cost = kInf;
    std::size_t iterations = 0;
};

// Every row's centre and its squared distance to it.
struct Assignment {
    std::vector<std::uint32_t> labels;
    std::vector<double> dist2;
};

template <std::size_t D>
inline double dist2(const double* a, const double* b, std::size_t d) {
    return squaredDistance<D>(a, b, d);
}

// Scales d values to unit norm, in a fixed order of operations; false, leaving them as they are,
// when their norm is 0 (or overflows).
inline bool normalise(double* c, std::size_t d) {
    double norm2 = 0.0;
    for (std::size_t t = 0; t < d; ++t) norm2 += c[t] * c[t];
    const double norm = std::sqrt(norm2);
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    for (std::size_t t = 0; t < d; ++t) c[t] /= norm;
    return true;
}

// The index drawn with probability mass_i / total from the running sums of the masses; when
// rounding puts the target at or beyond the last sum, the last index of positive mass.
inline std::size_t drawFromSums(const std::vector<double>& sums, Engine& engine) {
    const double total = sums.back();
    const double target = uniform01(engine) * total;
    auto at = std::upper_bound(sums.begin(), sums.end(), target);
    if (at == sums.end()) {
        std::size_t i = sums.size() - 1;
        while (i > 0 && !(sums[i] > sums[i - 1])) --i;
        return i;
    }
    return static_cast<std::size_t>(at - sums.begin());
}

// The dimensions that get the distance unrolled for them (0: any other), for the explicit
// instantiations of the seeding and of Lloyd's iterations.
#define MERVANE_KMEANS_DIMENSIONS(X) X(0) X(2) X(3) X(4) X(8) X(16) X(32) X(64) X(128)

}  // namespace mervane::kmeans
