// Reduction of a point set to a fixed number of representatives by growing a coreset tree.
#pragma once

#include <set>
#include <vector>

#include "mervane/Node.h"
#include "mervane/Point.h"

namespace coreset {

// Reduces `points` to at most m representatives chosen among them: the first uniformly, each
// further one by splitting a cost-proportionally chosen leaf of the tree (so a point is drawn with
// probability proportional to its squared distance to the representative covering it).
// - points: read only, at most 2^31 - 1 of them; only their distanceToRepresentative fields change.
// - m >= n: all the points, with no randomness and the pool untouched.
// - nodePool: used when it holds at least 2m - 1 fresh nodes (entry 0 the root, entries 2k-1 and 2k
//   the children of the k-th split); every pool node is fresh again when the call returns or throws.
//   A smaller pool is ignored and the tree is allocated, and freed, within the call.
// - Splitting stops early when the tree's cost reaches 0: every input point then coincides with a
//   representative, so fewer than m are returned.
// Returns the representatives ordered by address.
std::set<Point*> treeCoresetReduceOptim(std::vector<Point*>* points, unsigned int m, std::vector<Node*>& nodePool,
                                        Distance distance);

// The same with no pool: every tree node is allocated and released within the call.
std::set<Point*> treeCoresetReduce(std::vector<Point*>* points, unsigned int m, Distance distance);

}  // namespace coreset
