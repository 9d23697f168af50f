// Library-internal entry points of the tree reduction; not installed, not part of the interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "mervane/Node.h"
#include "mervane/Point.h"

namespace coreset {
namespace detail {

// The selection walk's draw when a leaf's cost has overflowed: a cost past the double range
// (squared distances of about 1e308, coordinates from about 1e154 up) leaves every width d^2 / cost
// at 0 or NaN. Dividing the distances by the largest keeps their proportions; distances that
// overflowed themselves share the draw evenly. Overwrites the distances with the weights and returns
// the index drawn by r in [0, 1) (the last one of positive weight for a draw just past the rounded
// total), or distances.size() when no weight is positive.
inline std::size_t drawOverflowed(std::vector<double>& distances, double r) {
    double largest = 0.0;
    for (double d : distances) largest = std::max(largest, d);
    double total = 0.0;
    for (double& w : distances) {
        w = std::isinf(largest) ? (std::isinf(w) ? 1.0 : 0.0) : (w / largest) * (w / largest);
        total += w;
    }
    double upper = 0.0;
    std::size_t last = distances.size();
    for (std::size_t i = 0; i < distances.size(); ++i) {
        if (distances[i] > 0) {
            upper += distances[i];
            last = i;
            if (r * total < upper) return i;
        }
    }
    return last;
}

// treeCoresetReduceOptim with its result as a vector in ascending address order, the order in
// which the store keeps its buckets. knownFinite: the caller vouches that every coordinate is
// finite (the store admits no other), which spares the indexed path its scan.
std::vector<Point*> reduceInInputOrder(const std::vector<Point*>& points, unsigned int m, std::vector<Node*>& nodePool,
                                       Distance distance, bool knownFinite = false);

// The two ways a pooled reduction can run. The indexed path holds a leaf's points as a segment of an
// index array and their cached distances in an array, and replays, draw for draw, what the node
// operations do; it takes over whenever its conditions hold (canReduceIndexed). Both are exposed so
// that the tests can hold them against each other.
bool canReduceIndexed(const std::vector<Point*>& points, unsigned int m, const std::vector<Node*>& nodePool,
                      Distance distance);
// In order of choice; handles every input, pooled or not.
std::vector<Point*> reduceWithNodes(const std::vector<Point*>& points, unsigned int m, std::vector<Node*>& nodePool,
                                    Distance distance);
// In input order (which canReduceIndexed requires to be ascending by address). Points of mixed
// dimensions, or with a coordinate that is not finite, are handed to reduceWithNodes untouched.
std::vector<Point*> reduceIndexed(const std::vector<Point*>& points, unsigned int m, std::vector<Node*>& nodePool,
                                  Distance distance, bool knownFinite = false);

}  // namespace detail
}  // namespace coreset

// Adds evaluations made outside Point::computeDistance to its diagnostic count.
void mervaneCountDistances(std::uint64_t evaluations);
