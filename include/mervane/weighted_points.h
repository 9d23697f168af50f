// A set of weighted points stored as one row-major block, and the squared distance between rows.
#pragma once

#include <cstddef>
#include <vector>

namespace mervane {

struct WeightedPoints {
    std::size_t dimension = 0;        // d, coordinates per point; 0 while no point has a dimension
    std::vector<double> coordinates;  // size() x d, row-major: point i is coordinates[i*d, (i+1)*d)
    std::vector<double> weights;      // size(); each > 0 and finite

    std::size_t size() const { return weights.size(); }
    const double* row(std::size_t i) const { return coordinates.data() + i * dimension; }
};

// Squared Euclidean distance between two rows of d values. Four interleaved partial sums combined
// pairwise: the compiler may map the lanes onto SSE or AVX registers, but the order of every
// addition is the same, so the result does not depend on the instruction set.
inline double squaredDistance(const double* a, const double* b, std::size_t d) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const double t0 = a[j] - b[j], t1 = a[j + 1] - b[j + 1], t2 = a[j + 2] - b[j + 2], t3 = a[j + 3] - b[j + 3];
        s0 += t0 * t0;
        s1 += t1 * t1;
        s2 += t2 * t2;
        s3 += t3 * t3;
    }
    if (j < d) { const double t = a[j] - b[j]; s0 += t * t; ++j; }
    if (j < d) { const double t = a[j] - b[j]; s1 += t * t; ++j; }
    if (j < d) { const double t = a[j] - b[j]; s2 += t * t; }
    return (s0 + s1) + (s2 + s3);
}

}  // namespace mervane
