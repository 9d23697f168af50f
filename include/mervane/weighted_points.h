// A set of weighted points stored as one row-major block, and the squared distance between rows.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace mervane {

struct WeightedPoints {
    std::size_t dimension = 0;        // d, coordinates per point; 0 while no point has a dimension
    std::vector<double> coordinates;  // size() x d, row-major: point i is coordinates[i*d, (i+1)*d)
    std::vector<double> weights;      // size(); each > 0 and finite

    std::size_t size() const { return weights.size(); }
    const double* row(std::size_t i) const { return coordinates.data() + i * dimension; }
};

// Four doubles operated on lane by lane: AVX registers where the build has them, SSE pairs or
// scalars otherwise, with the same result in every lane either way.
typedef double Lanes __attribute__((vector_size(32)));

// Squared Euclidean distance between two rows of d values: four interleaved partial sums, lane l
// taking the coordinates j = l (mod 4), combined pairwise at the end. The order of every addition is
// fixed, so the result does not depend on the instruction set.
inline double squaredDistance(const double* a, const double* b, std::size_t d) {
    Lanes sum = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        Lanes x, y;
        std::memcpy(&x, a + j, sizeof x);
        std::memcpy(&y, b + j, sizeof y);
        const Lanes t = x - y;
        sum += t * t;
    }
    double s0 = sum[0], s1 = sum[1], s2 = sum[2];
    if (j < d) { const double t = a[j] - b[j]; s0 += t * t; ++j; }
    if (j < d) { const double t = a[j] - b[j]; s1 += t * t; ++j; }
    if (j < d) { const double t = a[j] - b[j]; s2 += t * t; }
    return (s0 + s1) + (s2 + sum[3]);
}

}  // namespace mervane
