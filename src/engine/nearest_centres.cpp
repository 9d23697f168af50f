#include "mervane/nearest_centres.h"

#include <stdexcept>
#include <utility>

#include "mervane/lloyd_pass.h"

namespace mervane {

namespace {

template <typename T>
std::vector<double> nearest(const T* rows, std::size_t n, std::size_t d, const double* weights, const double* centres,
                            std::size_t k, std::uint32_t* labels, double* costs, const NearestOptions& options) {
    if (labels == nullptr && n > 0) throw std::invalid_argument("nearestCentres: no room for the labels");
    // The pass's own sums cost a chunk's k x d doubles per thread and one addition per coordinate,
    // little beside the distances; sharing its kernel keeps one assignment for every caller.
    PassSums sums(k, d);
    PassOptions pass;
    pass.threads = options.threads;
    pass.labels = labels;
    pass.distances = costs;
    lloydPass(rows, n, d, weights, centres, k, sums, pass);
    const bool cosine = options.metric == KMeansMetric::Cosine;
    if (costs != nullptr && (weights != nullptr || cosine)) {
        // Halving is exact, so the rows' costs stay the pass's products w d^2, halved.
        const double scale = cosine ? 0.5 : 1.0;
        for (std::size_t i = 0; i < n; ++i) costs[i] = (weights ? weights[i] * costs[i] : costs[i]) * scale;
    }
    if (cosine) {
        for (double& c : sums.costs) c *= 0.5;
    }
    return std::move(sums.costs);
}

}  // namespace

std::vector<double> nearestCentres(const double* rows, std::size_t n, std::size_t d, const double* weights,
                                   const double* centres, std::size_t k, std::uint32_t* labels, double* costs,
                                   const NearestOptions& options) {
    return nearest(rows, n, d, weights, centres, k, labels, costs, options);
}

std::vector<double> nearestCentres(const float* rows, std::size_t n, std::size_t d, const double* weights,
                                   const double* centres, std::size_t k, std::uint32_t* labels, double* costs,
                                   const NearestOptions& options) {
    return nearest(rows, n, d, weights, centres, k, labels, costs, options);
}

}  // namespace mervane
