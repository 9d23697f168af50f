// One Lloyd pass over rows that can be read again: every row goes to its nearest centre, and each
// centre gathers the weighted sum of its rows, their weight and their cost. A pass over data in
// parts (files, batches, partitions) is one reduction: the sums of the parts add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mervane {

// What a pass gathers per centre. Empty sums (all zero) are what a pass starts from; a pass over
// several batches, or over parts whose sums are merged, gives the sums of all their rows.
struct PassSums {
    std::size_t k = 0;
    std::size_t dimension = 0;
    std::vector<double> sums;     // k x dimension, row-major: sum of w x over each centre's rows
    std::vector<double> weights;  // k: sum of w over each centre's rows
    std::vector<double> costs;    // k: sum of w d(x, centre)^2 over each centre's rows

    PassSums() = default;
    PassSums(std::size_t k, std::size_t dimension);

    // Adds other's sums to these, value by value: merging parts in a fixed order gives the same
    // bits whatever order they were computed in. Refused (std::invalid_argument) when the shapes
    // differ; nothing changes then.
    void merge(const PassSums& other);

    // The cost of the centres the pass was given over every row it saw: the costs added in centre
    // order.
    double cost() const;

    // The next centres: each centre moves to the weighted mean of its rows; a centre that took no
    // row (or rows of weight 0 only) keeps its place, that is the row of `given` it had, so that
    // centre j stays centre j and its label keeps its meaning. `given` holds k x dimension values.
    std::vector<double> centres(const double* given) const;
};

struct PassOptions {
    // Threads that share the batch (the caller's included), >= 1. The result does not depend on it.
    std::size_t threads = 1;
    // When not null, n values each: a row's label (the index of its nearest centre) and its
    // squared distance to that centre.
    std::uint32_t* labels = nullptr;
    double* distances = nullptr;
};

// Adds n rows of d coordinates (row-major; float rows are read as they are) with their weights (n
// values, or null for 1 each) to `into`, each row going to the nearest of the k `centres`
// (row-major, double), the lowest-numbered among equally near ones. Distances are exact: the
// squared differences summed in double in the fixed order of squaredDistance (distance.h), float
// coordinates widened first. Where k and d are large a blocked product in the rows' precision
// screens the centres and the exact distance decides wherever the product's rounding could; the
// labels, distances and sums are the same as with exact distances everywhere.
//
// The batch is cut into chunks of a fixed number of rows (4096), each taken by one thread row by
// row; the chunks' sums are added to `into` in chunk order, whatever thread computed them, so the
// bits do not depend on `options.threads`. A pass over the same rows cut into other batches adds
// in another order: the same sums to rounding. Memory: two chunks' sums (k x d doubles each: the
// one being added up and one to park while the chunks ahead are unfinished) and a block
// of products (256 x k, k rounded up to whole vectors) per thread.
//
// Refused with std::invalid_argument before anything changes: d = 0, k = 0 or k >= 2^32, `into`
// of another shape, a NaN or infinite coordinate of a row (named) or a centre, a negative, NaN or
// infinite weight, threads 0. On any other failure (std::bad_alloc) `into` is as it was.
void lloydPass(const double* rows, std::size_t n, std::size_t d, const double* weights, const double* centres,
               std::size_t k, PassSums& into, const PassOptions& options = {});
void lloydPass(const float* rows, std::size_t n, std::size_t d, const double* weights, const double* centres,
               std::size_t k, PassSums& into, const PassOptions& options = {});

}  // namespace mervane
