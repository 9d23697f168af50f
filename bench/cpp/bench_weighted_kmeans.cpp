// The engine's weighted k-means on one saved set of rows, timed without Python in the way (for
// profiling: perf record build/release/bench/cpp/bench_weighted_kmeans FILE 1000).
//
//   bench_weighted_kmeans FILE k [nInit=1] [init=k-means++|tree] [repetitions=5] [threads=1] [seed=0]
//
// FILE: n and d as two little-endian uint64, then n x d float64 rows, row after row, then n float64
// weights; from Python, for a summary s of a coreset (WeightedCoreset.summary()):
//   np.array(s.means.shape, "<u8").tofile(f); s.means.astype("<f8").tofile(f); s.weights.astype("<f8").tofile(f)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mervane/weighted_kmeans.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE k [nInit] [init] [repetitions] [threads] [seed]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::uint64_t shape[2] = {0, 0};
    in.read(reinterpret_cast<char*>(shape), sizeof(shape));
    const std::size_t n = shape[0], d = shape[1];
    std::vector<double> rows(n * d), weights(n);
    in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(double)));
    in.read(reinterpret_cast<char*>(weights.data()), static_cast<std::streamsize>(weights.size() * sizeof(double)));
    if (!in || n == 0 || d == 0) {
        std::fprintf(stderr, "could not read %s\n", argv[1]);
        return 2;
    }
    const std::size_t k = std::strtoull(argv[2], nullptr, 10);
    mervane::KMeansOptions options;
    options.nInit = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const std::string init = argc > 4 ? argv[4] : "k-means++";
    options.init = init == "tree" ? mervane::KMeansInit::Tree : mervane::KMeansInit::KMeansPlusPlus;
    const std::size_t repetitions = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 5;
    options.threads = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1;
    options.seed = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 0;
    std::vector<double> seconds;
    mervane::KMeansResult result;
    for (std::size_t r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        result = mervane::weightedKMeans(rows.data(), n, d, weights.data(), k, options);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf(
        "n=%zu d=%zu k=%zu nInit=%zu init=%s threads=%zu: median %.4f s (min %.4f), cost %.17g, %zu iterations\n", n, d,
        k, options.nInit, init.c_str(), options.threads, seconds[seconds.size() / 2], seconds[0], result.cost,
        result.iterations);
    return 0;
}
