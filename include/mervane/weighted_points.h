// A set of weighted summary rows stored as row-major blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "mervane/distance.h"  // squaredDistance, for the code that takes it from this header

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

}  // namespace mervane
