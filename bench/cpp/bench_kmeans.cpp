// k-means on 10^5 points of dimension 16 drawn around 20 centres, k = 20:
// - KMeans/pruned and KMeans/plain: kMeans against Lloyd iterations that measure every point against
//   every centroid, from the same start centroids and with the same stopping rule. Both must reach
//   the same clusters (checked before timing; the program exits 1 otherwise). Counters: `distances`,
//   distance evaluations per call; `passes`, Lloyd passes per call (the same for both).
// - BestOfFiveRuns: getBestClusters(5, ...), the store's clustering, seeding included.
//
//   build/release/bench/cpp/bench_kmeans --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Options of its own, given before the benchmark flags:
//   --points=FILE --dim=D   read the points from FILE, raw float64, row after row, instead of drawing them
//   --centres-out=FILE      write the centres of one BestOfFiveRuns call there, raw float64, row after row
// bench/speed/kmeans_vs_sklearn.py uses them to run the same points through scikit-learn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mervane/kmeansplusplus.h"
#include "plain_lloyd.h"

namespace {

constexpr unsigned kClusters = 20;
constexpr unsigned kMaxIterations = 300;

std::vector<std::unique_ptr<Point>> owned;
std::vector<Point*> points;
std::vector<Eigen::VectorXd> start;

void keep(Eigen::VectorXd v) {
    owned.push_back(std::make_unique<Point>(std::make_unique<Eigen::VectorXd>(std::move(v))));
    points.push_back(owned.back().get());
}

void drawPoints(int n, int d, int blobs) {
    std::mt19937 engine(2024);
    std::uniform_real_distribution<double> where(-10.0, 10.0);
    std::normal_distribution<double> noise;
    std::vector<Eigen::VectorXd> centres(blobs, Eigen::VectorXd(d));
    for (auto& c : centres)
        for (int j = 0; j < d; ++j) c[j] = where(engine);
    std::uniform_int_distribution<int> pick(0, blobs - 1);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd v = centres[pick(engine)];
        for (int j = 0; j < d; ++j) v[j] += noise(engine);
        keep(std::move(v));
    }
}

bool readPoints(const std::string& path, int d) {
    std::ifstream in(path, std::ios::binary);
    Eigen::VectorXd v(d);
    while (in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(sizeof(double)) * d)) keep(v);
    return !points.empty();
}

bool sameClusters() {
    const std::unique_ptr<ClusteringResult> fast(kmeans::kMeans(points, &start, kClusters, kMaxIterations, EUCLIDEAN));
    const PlainLloyd plain(points, start, kMaxIterations);
    double worst = 0.0;
    for (std::size_t c = 0; c < kClusters; ++c) {
        worst = std::max(worst, (fast->centroids[c] - plain.centroids[c]).norm());
    }
    const bool same = fast->assignments == plain.assignments && worst < 1e-9;
    std::cerr << "pruned and plain Lloyd: " << (same ? "same clusters" : "DIFFERENT clusters")
              << ", largest centroid difference " << worst << "\n";
    return same;
}

void BM_KMeansPruned(benchmark::State& state) {
    Point::resetDistanceCount();
    for (auto _ : state) {
        std::unique_ptr<ClusteringResult> r(kmeans::kMeans(points, &start, kClusters, kMaxIterations, EUCLIDEAN));
        benchmark::DoNotOptimize(r->cost);
    }
    state.counters["distances"] =
        static_cast<double>(Point::getDistanceCount()) / static_cast<double>(state.iterations());
}

void BM_KMeansPlain(benchmark::State& state) {
    Point::resetDistanceCount();
    unsigned passes = 0;
    for (auto _ : state) {
        PlainLloyd r(points, start, kMaxIterations);
        passes = r.passes;
        benchmark::DoNotOptimize(r.assignments.data());
    }
    state.counters["distances"] =
        static_cast<double>(Point::getDistanceCount()) / static_cast<double>(state.iterations());
    state.counters["passes"] = passes;
}

void BM_BestOfFiveRuns(benchmark::State& state) {
    for (auto _ : state) {
        auto centres = kmeans::getBestClusters(5, points, kClusters, kMaxIterations, EUCLIDEAN);
        benchmark::DoNotOptimize(centres.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pointsPath, centresPath;
    int dim = 16;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--points=", 0) == 0) {
            pointsPath = arg.substr(9);
        } else if (arg.rfind("--dim=", 0) == 0) {
            dim = std::stoi(arg.substr(6));
        } else if (arg.rfind("--centres-out=", 0) == 0) {
            centresPath = arg.substr(14);
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    if (pointsPath.empty()) {
        drawPoints(100000, dim, 20);
    } else if (!readPoints(pointsPath, dim)) {
        std::cerr << "no points in " << pointsPath << "\n";
        return 2;
    }
    std::cerr << points.size() << " points of dimension " << dim << ", k = " << kClusters << "\n";

    // Fixed start centroids shared by both Lloyd variants, so that every run of the program times
    // the same passes: points spread evenly through the input (which is in random order).
    for (std::size_t c = 0; c < kClusters; ++c) start.push_back(points[c * points.size() / kClusters]->getData());
    if (!sameClusters()) return 1;
    if (!centresPath.empty()) {
        std::ofstream out(centresPath, std::ios::binary);
        for (const auto& c : kmeans::getBestClusters(5, points, kClusters, kMaxIterations, EUCLIDEAN)) {
            out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(sizeof(double)) * c.size());
        }
    }

    benchmark::RegisterBenchmark("KMeans/pruned", BM_KMeansPruned)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("KMeans/plain", BM_KMeansPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BestOfFiveRuns", BM_BestOfFiveRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
