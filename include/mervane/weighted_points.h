// A set of weighted summary rows stored as row-major blocks, and the squared distance between rows.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace mervane {

// Each row stands for a set of input rows and carries four fields:
//   x  `coordinates`: one input row of the set, drawn in proportion to weight (the sample), so
//      that sum w d(x, C)^2 estimates the set's cost for any centres C without bias;
//   w  `weights`: the set's total weight;
//   y  `means`: the set's weighted mean;
//   s  `spreads`: the set's weighted sum of squared distances to y, so that for any centre c the
//      set costs exactly w d(y, c)^2 + s when sent whole to c, and sum (w d(y, C)^2 + s) bounds
//      its cost from above whatever the centres.
// An input row is its own set: y = x and s = 0. Rows that are all such may leave `means` and
// `spreads` empty (`isRaw()`), which spares a copy of every buffered row.
struct WeightedPoints {
    std::size_t dimension = 0;        // d, coordinates per point; 0 while no point has a dimension
    std::vector<double> coordinates;  // x: size() x d, row-major: point i is coordinates[i*d, (i+1)*d)
    std::vector<double> weights;      // w: size(); each > 0 and finite
    std::vector<double> means;        // y: size() x d, row-major, finite; or empty when isRaw()
    std::vector<double> spreads;      // s: size(); each >= 0 (+inf once it overflowed); or empty when isRaw()

    std::size_t size() const { return weights.size(); }
    bool isRaw() const { return means.empty(); }
    const double* row(std::size_t i) const { return coordinates.data() + i * dimension; }
    const double* mean(std::size_t i) const { return (isRaw() ? coordinates.data() : means.data()) + i * dimension; }
    double spread(std::size_t i) const { return isRaw() ? 0.0 : spreads[i]; }

    // Writes out y = x and s = 0 for raw rows, so that rows of every kind can be appended.
    void materialize() {
        if (!isRaw() || size() == 0) return;
        means.assign(coordinates.begin(), coordinates.end());
        spreads.assign(size(), 0.0);
    }

    // Appends the rows of `from` (of the same dimension). Raw rows stay raw only while every row
    // here is raw too.
    void append(const WeightedPoints& from) {
        if (from.size() == 0) return;
        if (size() == 0 && from.isRaw()) {
            means.clear();
            spreads.clear();
        } else if (!isRaw() || !from.isRaw() || size() == 0) {
            materialize();
            const std::vector<double>& y = from.isRaw() ? from.coordinates : from.means;
            means.insert(means.end(), y.begin(), y.end());
            if (from.isRaw()) {
                spreads.insert(spreads.end(), from.size(), 0.0);
            } else {
                spreads.insert(spreads.end(), from.spreads.begin(), from.spreads.end());
            }
        }
        coordinates.insert(coordinates.end(), from.coordinates.begin(), from.coordinates.end());
        weights.insert(weights.end(), from.weights.begin(), from.weights.end());
    }

    // Removes every row; the storage stays, with its room.
    void clear() {
        coordinates.clear();
        weights.clear();
        means.clear();
        spreads.clear();
    }

    // Trades the rows and their storage (not the dimension) with another set.
    void swapRows(WeightedPoints& other) {
        coordinates.swap(other.coordinates);
        weights.swap(other.weights);
        means.swap(other.means);
        spreads.swap(other.spreads);
    }
};

// Four doubles operated on lane by lane: AVX registers where the build has them, SSE pairs or
// scalars otherwise, with the same result in every lane either way.
typedef double Lanes __attribute__((vector_size(32)));

// Squared Euclidean distance between two rows of d values. Coordinates go in blocks of four, one
// lane each; block b adds into partial sum b mod 4, so that four chains of additions run side by
// side rather than one chain d / 4 long (in 64 dimensions the single chain's latency was most of a
// distance's time). The partial sums combine pairwise, then the last d mod 4 coordinates join lanes
// 0 to 2, then the lanes combine pairwise. The order of every addition is fixed, so the result does
// not depend on the instruction set. D > 0 fixes d at compile time (and ignores the argument),
// which lets the compiler unroll the loop: same additions, same result.
template <std::size_t D = 0>
inline double squaredDistance(const double* a, const double* b, std::size_t dynamicD) {
    const std::size_t d = D > 0 ? D : dynamicD;
    // Adds the squares of coordinates j to j + 3 into a partial sum (taken by reference: a vector
    // returned by value would change the calling convention between builds with and without AVX).
    const auto add = [a, b](Lanes& partial, std::size_t j) {
        Lanes x, y;
        std::memcpy(&x, a + j, sizeof x);
        std::memcpy(&y, b + j, sizeof y);
        const Lanes t = x - y;
        partial += t * t;
    };
    Lanes p0 = {0.0, 0.0, 0.0, 0.0}, p1 = p0, p2 = p0, p3 = p0;
    std::size_t j = 0;
    for (; j + 16 <= d; j += 16) {
        add(p0, j);
        add(p1, j + 4);
        add(p2, j + 8);
        add(p3, j + 12);
    }
    if (j + 4 <= d) { add(p0, j); j += 4; }
    if (j + 4 <= d) { add(p1, j); j += 4; }
    if (j + 4 <= d) { add(p2, j); j += 4; }
    const Lanes sum = (p0 + p1) + (p2 + p3);
    double s0 = sum[0], s1 = sum[1], s2 = sum[2];
    if (j < d) { const double t = a[j] - b[j]; s0 += t * t; ++j; }
    if (j < d) { const double t = a[j] - b[j]; s1 += t * t; ++j; }
    if (j < d) { const double t = a[j] - b[j]; s2 += t * t; }
    return (s0 + s1) + (s2 + sum[3]);
}

}  // namespace mervane
