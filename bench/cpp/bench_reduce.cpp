// Tree reduction of n = 2m random points to m representatives with a pre-built node pool, the way
// the bucket store reduces two merged buckets. Reports points reduced per second (items_per_second)
// and distance evaluations per input point.
//
//   build/release/bench/cpp/bench_reduce --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "mervane/coreset_algorithms.h"

namespace {

void BM_TreeReduce(benchmark::State& state) {
    const auto m = static_cast<unsigned int>(state.range(0));
    const auto d = static_cast<int>(state.range(1));
    const unsigned int n = 2 * m;

    std::mt19937 engine(42);
    std::normal_distribution<double> normal;
    std::vector<std::unique_ptr<Point>> owned;
    std::vector<Point*> points;
    for (unsigned int i = 0; i < n; ++i) {
        auto v = std::make_unique<Eigen::VectorXd>(d);
        for (int j = 0; j < d; ++j) (*v)[j] = normal(engine);
        owned.push_back(std::make_unique<Point>(std::move(v)));
        points.push_back(owned.back().get());
    }
    std::vector<std::unique_ptr<Node>> poolOwner;
    std::vector<Node*> pool;
    for (unsigned int i = 0; i < 2 * m - 1; ++i) {
        poolOwner.push_back(std::make_unique<Node>());
        pool.push_back(poolOwner.back().get());
    }

    Point::resetDistanceCount();
    for (auto _ : state) {
        auto reps = coreset::treeCoresetReduceOptim(&points, m, pool, EUCLIDEAN);
        benchmark::DoNotOptimize(reps);
    }
    const double reductions = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.counters["dist_per_point"] = static_cast<double>(Point::getDistanceCount()) / (reductions * n);
}

BENCHMARK(BM_TreeReduce)
    ->ArgNames({"m", "d"})
    ->ArgsProduct({{100, 200, 1000}, {2, 16, 128}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
