// Streams a Gaussian mixture through a ClusteredPoints store in batches and reports throughput,
// distance evaluations per inserted point, peak resident memory, and where the store's heap goes.
//
//   build/release/bench/cpp/bench_stream [n=1000000] [d=16] [nBuckets=8] [capacity=200] [batch=10000]
//
// Run it once per n (each run is a fresh process, so peak RSS is that run's own).
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>

#include "mervane/ClusteredPoints.h"

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

// CPU time of this thread: on a machine shared with other work it moves far less than wall time.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    auto arg = [&](int i, long fallback) { return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback; };
    const long n = arg(1, 1000000);
    const int d = static_cast<int>(arg(2, 16));
    const auto nBuckets = static_cast<unsigned>(arg(3, 8));
    const auto capacity = static_cast<unsigned>(arg(4, 200));
    const long batch = arg(5, 10000);

    // 20 clusters with unit spread around centres drawn in [-10, 10]^d.
    std::mt19937_64 engine(2026);
    std::uniform_real_distribution<double> centre(-10.0, 10.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, 19);
    Eigen::MatrixXd centres(20, d);
    for (Eigen::Index i = 0; i < centres.size(); ++i) centres.data()[i] = centre(engine);

    const std::size_t heapBefore = heapInUse();
    std::ostringstream swallowed;  // the construction line
    auto* coutBuffer = std::cout.rdbuf(swallowed.rdbuf());
    auto* store = new ClusteredPoints(nBuckets, capacity);
    std::cout.rdbuf(coutBuffer);
    const std::size_t heapEmptyStore = heapInUse() - heapBefore;

    Eigen::MatrixXd rows(batch, d);
    double insertSeconds = 0;
    double insertCpuSeconds = 0;
    Point::resetDistanceCount();
    for (long done = 0; done < n; done += batch) {
        for (Eigen::Index r = 0; r < batch; ++r) {
            const int c = which(engine);
            for (int j = 0; j < d; ++j) rows(r, j) = centres(c, j) + noise(engine);
        }
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        store->insertVectors(rows, static_cast<unsigned>(batch));
        insertCpuSeconds += threadCpuSeconds() - cpuStart;
        insertSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double distances = static_cast<double>(Point::getDistanceCount());

    std::size_t held = 0;
    for (auto* bucket : store->buckets) held += bucket->size();
    const std::size_t heapFull = heapInUse() - heapBefore;
    std::size_t poolListBytes = 0;
    for (Node* node : store->nodePool) poolListBytes += node->points.capacity() * sizeof(Point*);
    const double pointBytes = static_cast<double>(held) * d * sizeof(double);

    std::printf("n=%ld d=%d buckets=%u capacity=%u batch=%ld\n", n, d, nBuckets, capacity, batch);
    std::printf("insert: %.3f s, %.0f points/s, %.2f distance evaluations per point\n", insertSeconds,
                static_cast<double>(n) / insertSeconds, distances / static_cast<double>(n));
    std::printf("insert CPU time: %.3f s, %.0f points/s\n", insertCpuSeconds,
                static_cast<double>(n) / insertCpuSeconds);
    std::printf("peak RSS: %.1f MiB\n", peakRssMiB());
    std::printf("empty store heap: %.1f KiB (%u pool nodes, %.0f bytes per node incl. buckets)\n",
                heapEmptyStore / 1024.0, store->nodePoolSize,
                static_cast<double>(heapEmptyStore) / store->nodePoolSize);
    std::printf(
        "points held: %zu, coordinate bytes %.1f KiB; heap now %.1f KiB: %.1f KiB beyond the empty store,"
        " %.2f x the coordinate bytes (pool point lists grown to %.1f KiB)\n",
        held, pointBytes / 1024.0, heapFull / 1024.0, (heapFull - heapEmptyStore) / 1024.0,
        static_cast<double>(heapFull - heapEmptyStore) / pointBytes, poolListBytes / 1024.0);
    delete store;
    return 0;
}
