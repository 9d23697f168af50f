// Exchanges heap-allocated Eigen vectors with the library in both directions and runs a reduction.
// Built without the library's instruction-set flags (and once with sanitizers): if the two sides
// disagreed on Eigen's allocation scheme, freeing the other side's vectors would crash here. It
// includes every installed header by the path callers use and calls the weighted engine through
// them, so that a header moved or a name lost fails to build here; the engine's internal headers
// (the reducer, the SIMD distance) are not installed, so a public header that still pulled one in
// fails here too.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <mervane/ClusteredPoints.h>
#include <mervane/Node.h>
#include <mervane/Point.h>
#include <mervane/WeightedCoreset.h>
#include <mervane/coreset_algorithms.h>
#include <mervane/kmeansplusplus.h>
#include <mervane/lloyd_pass.h>
#include <mervane/random_engine.h>
#include <mervane/simd_level.h>
#include <mervane/weighted_kmeans.h>
#include <mervane/weighted_points.h>

namespace {

// A seeded coreset, saved and loaded, one summary of rows by the tree on its own, and a Lloyd pass
// of the rows against its means.
bool weightedEngineRuns() {
    std::vector<double> rows;
    for (int i = 0; i < 300; ++i) rows.insert(rows.end(), {i % 7 * 1.0, i % 11 * 2.0});
    mervane::WeightedCoreset coreset(10, 4, 2, 5);
    coreset.insert(rows.data(), 300, 2);
    const std::string image = coreset.save();
    if (mervane::WeightedCoreset::load(image).save() != image || coreset.points().size() != 10) return false;

    const mervane::WeightedPoints out = mervane::summarizeRows(rows.data(), 300, 2, nullptr, 5, 1);
    if (out.size() != 5) return false;
    mervane::PassSums sums(5, 2);
    mervane::lloydPass(rows.data(), 300, 2, nullptr, out.means.data(), 5, sums);
    double weight = 0.0;
    for (double w : sums.weights) weight += w;
    return weight == 300.0;
}

}  // namespace

int main() {
    // Allocated here, freed inside the library (cleanupData runs the library's destructor).
    auto mine = std::make_unique<Eigen::VectorXd>(Eigen::VectorXd::LinSpaced(7, 0.0, 6.0));
    Point* given = new Point(std::move(mine), true);
    given->cleanupData();

    // Allocated inside the library, freed here.
    const double values[] = {1.0, 2.0, 3.0};
    Point* made = Point::convertArrayToPoint(values, 3);
    Eigen::VectorXd copy = made->getData();
    std::unique_ptr<Eigen::VectorXd> taken = std::move(made->data);
    taken.reset();
    delete made;

    std::vector<std::unique_ptr<Point>> owned;
    std::vector<Point*> points;
    for (int i = 0; i < 200; ++i) {
        owned.push_back(std::make_unique<Point>(std::make_unique<Eigen::VectorXd>(Eigen::VectorXd::Random(5))));
        points.push_back(owned.back().get());
    }
    const auto reps = coreset::treeCoresetReduce(&points, 20, EUCLIDEAN);
    // The installed library says which instructions it was built for, and the processor running it
    // takes at least the baseline.
    const std::string level = mervane::simdLevel(), cpu = mervane::cpuSimdLevel();
    std::printf("consumer: library built for %s, processor runs %s\n", level.c_str(), cpu.c_str());
    if (reps.size() != 20 || copy.size() != 3 || copy[2] != 3.0 || !weightedEngineRuns() || level.empty() ||
        cpu.empty()) {
        std::puts("consumer: unexpected result");
        return 1;
    }
    // The weighted engine end to end: a stream summarized, its summary clustered.
    mervane::WeightedCoreset coreset(200, mervane::WeightedCoreset::kDefaultBuckets, 4, 7);
    std::vector<double> rows;
    for (int i = 0; i < 5000; ++i) {
        rows.push_back((i % 3) * 10.0 + (i % 7) * 0.01);
        rows.push_back((i % 3) * -5.0 + (i % 11) * 0.01);
    }
    coreset.insert(rows.data(), 5000, 2);
    const mervane::WeightedPoints summary = coreset.points();
    mervane::KMeansOptions options;
    options.nInit = 4;
    options.seed = 1;
    options.threads = 2;
    const mervane::KMeansResult clusters =
        mervane::weightedKMeans(summary.means.data(), summary.size(), 2, summary.weights.data(), 3, options);
    if (clusters.centres.size() != 6 || clusters.labels.size() != summary.size() || !(clusters.cost < 5000.0)) {
        std::puts("consumer: unexpected clustering");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
