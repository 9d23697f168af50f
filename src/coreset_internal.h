// Library-internal entry points of the tree reduction; not installed, not part of the interface.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "mervane/Node.h"
#include "mervane/Point.h"

namespace coreset {
namespace detail {

// treeCoresetReduceOptim with its result as a vector in ascending address order, the order in
// which the store keeps its buckets. knownFinite: the caller vouches that every coordinate is
// finite (the store admits no other), which spares the indexed path its scan.
std::vector<Point*> reduceInInputOrder(const std::vector<Point*>& points, unsigned int m,
                                       std::vector<Node*>& nodePool, Distance distance, bool knownFinite = false);

// The two ways a pooled reduction can run. The indexed path holds a leaf's points as a segment of an
// index array and their cached distances in an array, and replays, draw for draw, what the node
// operations do; it takes over whenever its conditions hold (canReduceIndexed). Both are exposed so
// that the tests can hold them against each other.
bool canReduceIndexed(const std::vector<Point*>& points, unsigned int m, const std::vector<Node*>& nodePool,
                      Distance distance);
// In order of choice; handles every input, pooled or not.
std::vector<Point*> reduceWithNodes(const std::vector<Point*>& points, unsigned int m,
                                    std::vector<Node*>& nodePool, Distance distance);
// In input order (which canReduceIndexed requires to be ascending by address). Points of mixed
// dimensions, or with a coordinate that is not finite, are handed to reduceWithNodes untouched.
std::vector<Point*> reduceIndexed(const std::vector<Point*>& points, unsigned int m, std::vector<Node*>& nodePool,
                                  Distance distance, bool knownFinite = false);

}  // namespace detail
}  // namespace coreset

// Adds evaluations made outside Point::computeDistance to its diagnostic count.
void mervaneCountDistances(std::uint64_t evaluations);
