// Streaming into the weighted coreset from C++: rows per second and resident memory, without
// Python in the way (for profiling: valgrind --tool=callgrind build/release/bench/cpp/bench_weighted 200000).
// "engine" is the resident memory the coreset added to the process (the batch excluded); float 1
// inserts the rows in single precision.
//
//   bench_weighted [n=1000000] [d=16] [capacity=1000] [buckets=16] [bufferFactor=8] [threads=1] [float=0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
    const std::size_t m = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
    const std::size_t buckets = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 16;
    const std::size_t factor = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 8;
    const std::size_t threads = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1;
    const bool single = argc > 7 && std::strtoull(argv[7], nullptr, 10) != 0;
    const std::size_t batch = 10000;

    // One batch of a 20-component mixture, streamed repeatedly with a shift so rows differ.
    std::mt19937_64 engine(1);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> box(-10.0, 10.0);
    std::vector<double> centres(20 * d), rows(batch * d);
    for (double& c : centres) c = box(engine);
    for (std::size_t i = 0; i < batch; ++i) {
        const std::size_t c = engine() % 20;
        for (std::size_t j = 0; j < d; ++j) rows[i * d + j] = centres[c * d + j] + normal(engine);
    }

    std::vector<float> narrow;
    if (single) narrow.assign(rows.begin(), rows.end());

    const long before = residentKiB();
    mervane::WeightedCoreset coreset(m, buckets, factor, 42);
    coreset.setThreads(threads);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < n; at += batch) {
        if (single) {
            narrow[0] += 1e-3f;
            coreset.insert(narrow.data(), std::min(batch, n - at), d);
        } else {
            rows[0] += 1e-3;
            coreset.insert(rows.data(), std::min(batch, n - at), d);
        }
    }
    coreset.heldCount();  // waits for the reductions still running
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "n=%zu d=%zu capacity=%zu buckets=%zu buffer factor=%zu threads=%zu %s: %.0f rows/s, %.3f s, held %zu rows, "
        "RSS %ld KiB, engine %ld KiB\n",
        n, d, m, buckets, factor, threads, single ? "float" : "double", static_cast<double>(n) / seconds, seconds,
        coreset.heldCount(), residentKiB(), residentKiB() - before);
    return 0;
}
