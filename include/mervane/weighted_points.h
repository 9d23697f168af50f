// A set of weighted summary rows stored as row-major blocks.
#pragma once

#include <cstddef>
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
// `spreads` empty (`isRaw()`), which spares a copy of every buffered row. Rows whose samples came in
// single precision may keep x as they came, in `floatCoordinates` (`hasFloatRows()`), which halves
// what a buffer of wide input rows takes and what reading it costs (and a quarter of what summary
// rows take); the engine keeps such rows only inside, and every set it hands out has double rows.
struct WeightedPoints {
    std::size_t dimension = 0;            // d, coordinates per point; 0 while no point has a dimension
    std::vector<double> coordinates;      // x: size() x d, row-major: point i is coordinates[i*d, (i+1)*d);
                                          // or empty when hasFloatRows()
    std::vector<double> weights;          // w: size(); each > 0 and finite
    std::vector<double> means;            // y: size() x d, row-major, finite; or empty when isRaw()
    std::vector<double> spreads;          // s: size(); each >= 0 (+inf once it overflowed); or empty when isRaw()
    std::vector<float> floatCoordinates;  // x kept in single precision, as coordinates; or empty

    std::size_t size() const { return weights.size(); }
    bool isRaw() const { return means.empty(); }
    bool hasFloatRows() const { return !floatCoordinates.empty(); }
    // Rows as doubles: not for a set whose rows are floats.
    const double* row(std::size_t i) const { return coordinates.data() + i * dimension; }
    const double* mean(std::size_t i) const { return (isRaw() ? coordinates.data() : means.data()) + i * dimension; }
    double spread(std::size_t i) const { return isRaw() ? 0.0 : spreads[i]; }

    // Float rows become double rows, of the same values.
    void widen() {
        if (!hasFloatRows()) return;
        coordinates.assign(floatCoordinates.begin(), floatCoordinates.end());
        floatCoordinates.clear();
    }

    // Writes out y = x and s = 0 for raw rows, so that rows of every kind can be appended.
    void materialize() {
        widen();
        if (!isRaw() || size() == 0) return;
        means.assign(coordinates.begin(), coordinates.end());
        spreads.assign(size(), 0.0);
    }

    // Appends the rows of `from` (of the same dimension), as double rows. Raw rows stay raw only
    // while every row here is raw too.
    void append(const WeightedPoints& from) {
        if (from.size() == 0) return;
        widen();
        if (size() == 0 && from.isRaw()) {
            means.clear();
            spreads.clear();
        } else if (!isRaw() || !from.isRaw() || size() == 0) {
            materialize();
            if (!from.isRaw()) {
                means.insert(means.end(), from.means.begin(), from.means.end());
                spreads.insert(spreads.end(), from.spreads.begin(), from.spreads.end());
            } else {
                if (from.hasFloatRows()) {
                    means.insert(means.end(), from.floatCoordinates.begin(), from.floatCoordinates.end());
                } else {
                    means.insert(means.end(), from.coordinates.begin(), from.coordinates.end());
                }
                spreads.insert(spreads.end(), from.size(), 0.0);
            }
        }
        if (from.hasFloatRows()) {
            coordinates.insert(coordinates.end(), from.floatCoordinates.begin(), from.floatCoordinates.end());
        } else {
            coordinates.insert(coordinates.end(), from.coordinates.begin(), from.coordinates.end());
        }
        weights.insert(weights.end(), from.weights.begin(), from.weights.end());
    }

    // Removes every row; the storage stays, with its room.
    void clear() {
        coordinates.clear();
        weights.clear();
        means.clear();
        spreads.clear();
        floatCoordinates.clear();
    }

    // Trades the rows and their storage (not the dimension) with another set.
    void swapRows(WeightedPoints& other) {
        coordinates.swap(other.coordinates);
        weights.swap(other.weights);
        means.swap(other.means);
        spreads.swap(other.spreads);
        floatCoordinates.swap(other.floatCoordinates);
    }
};

}  // namespace mervane
