// Lloyd's iterations of the engine's k-means, with Hamerly's bounds (Hamerly, "Making k-means even
// faster", SDM 2010) and a blocked assignment for many centres.
#pragma once

#include <cstddef>
#include <vector>

#include "kmeans_problem.h"

namespace mervane::kmeans {

// Lloyd's iterations from `centres` (k x d, centred) until no row changes label, the centres move
// by at most the tolerance, or maxIter: the restart's centres, labels, cost and iterations.
// `start`, when given, is every row's nearest centre and its squared distance to it, as the
// seeding leaves them. D is the dimension the distance is unrolled for, 0 for any.
template <std::size_t D>
Restart runLloyd(const Problem& p, std::vector<double> centres, const Assignment* start = nullptr);

}  // namespace mervane::kmeans
