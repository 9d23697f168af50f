// Each row's nearest centre and what it costs there: the assignment that predicting labels, scoring
// centres and pricing them on a coreset all need, computed once, as the Lloyd pass computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mervane/weighted_kmeans.h"

namespace mervane {

struct NearestOptions {
    // Threads that share the rows (the caller's included), >= 1. The result does not depend on it.
    std::size_t threads = 1;
    // KMeansMetric::Cosine: the rows are unit vectors (the caller normalises them, as for
    // weightedKMeans) and so are the centres; the nearest is then the centre of greatest cosine
    // and a row's cost w (1 - cos(x, c)) = w |x - c|^2 / 2.
    KMeansMetric metric = KMeansMetric::Euclidean;
};

// For n rows of d coordinates (row-major; float rows are read as they are) with their weights (n
// values, or null for 1 each), and k centres (row-major, double): writes each row's label, the
// index of its nearest centre (the lowest-numbered among equally near ones), and, when `costs` is
// not null, its cost, w |x - centre|^2 (Cosine: half of it). Returns each centre's cost, the sum of
// its rows' costs: to the bit the costs of a lloydPass over the same rows (PassSums::costs; halved
// for Cosine), whatever `options.threads`, so that a total of them is the total of that pass.
//
// The assignment and the distances are lloydPass's (lloyd_pass.h): exact, with the same screen
// and the same chunks. Refused with std::invalid_argument as lloydPass refuses, and when labels is
// null for rows; the labels and costs of rows before a refused one may be written by then.
std::vector<double> nearestCentres(const double* rows, std::size_t n, std::size_t d, const double* weights,
                                   const double* centres, std::size_t k, std::uint32_t* labels, double* costs,
                                   const NearestOptions& options = {});
std::vector<double> nearestCentres(const float* rows, std::size_t n, std::size_t d, const double* weights,
                                   const double* centres, std::size_t k, std::uint32_t* labels, double* costs,
                                   const NearestOptions& options = {});

}  // namespace mervane
