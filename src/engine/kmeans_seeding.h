// The starts of the engine's k-means: greedy k-means++ seeding (Arthur and Vassilvitskii, "k-means++:
// the advantages of careful seeding", 2007, with its greedy local trials) and the coreset tree's
// leaves.
#pragma once

#include <cstddef>
#include <vector>

#include "kmeans_problem.h"
#include "mervane/random_engine.h"

namespace mervane::kmeans {

// Greedy k-means++: k centres (rows of the centred data) into `centres`, and every row's nearest of
// them (the lowest-numbered among the nearest) with its squared distance into `start`. D is the
// dimension the distance is unrolled for, 0 for any.
template <std::size_t D>
void seedPlusPlus(const Problem& p, Engine& engine, std::vector<double>& centres, Assignment& start);

// The weighted means of the leaves of one reduction of the rows of positive weight to k by the
// coreset's tree; false when rounding stops the tree short of k leaves.
bool treeStart(const Problem& p, Engine& engine, std::vector<double>& centres);

}  // namespace mervane::kmeans
