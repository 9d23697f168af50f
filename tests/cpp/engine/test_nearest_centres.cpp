// Each row's nearest centre and its cost: the Lloyd pass's assignment and sums to the bit, on any
// number of threads, for both row types and both metrics, and its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/lloyd_pass.h"
#include "mervane/nearest_centres.h"
#include "mervane/random_engine.h"

namespace {

using mervane::KMeansMetric;
using mervane::nearestCentres;
using mervane::NearestOptions;

struct Case {
    std::size_t n, d, k;
    bool weighted;
    KMeansMetric metric;
};

// Rows of several chunks (the pass cuts 4096), so that threads share them; each row the float it
// rounds to, so that float and double rows hold the same values.
struct Data {
    std::vector<double> rows, weights, centres;
    std::vector<float> rows32;
};

Data make(const Case& c, std::uint64_t seed) {
    mervane::Engine e(seed);
    Data x;
    for (std::size_t i = 0; i < c.n * c.d; ++i) {
        const auto v = static_cast<float>(20.0 * mervane::uniform01(e) - 10.0);
        x.rows.push_back(v);
        x.rows32.push_back(v);
    }
    for (std::size_t i = 0; i < c.n; ++i) x.weights.push_back(0.5 + 3.0 * mervane::uniform01(e));
    for (std::size_t i = 0; i < c.k * c.d; ++i) x.centres.push_back(20.0 * mervane::uniform01(e) - 10.0);
    return x;
}

class NearestCentres : public ::testing::TestWithParam<Case> {};

TEST_P(NearestCentres, IsTheLloydPassAssignmentAndItsCostsOnAnyThreads) {
    const Case c = GetParam();
    const Data x = make(c, 7);
    const double* w = c.weighted ? x.weights.data() : nullptr;
    mervane::PassSums sums(c.k, c.d);
    std::vector<std::uint32_t> passLabels(c.n);
    std::vector<double> passDistances(c.n);
    mervane::PassOptions pass;
    pass.labels = passLabels.data();
    pass.distances = passDistances.data();
    mervane::lloydPass(x.rows.data(), c.n, c.d, w, x.centres.data(), c.k, sums, pass);
    const double scale = c.metric == KMeansMetric::Cosine ? 0.5 : 1.0;

    for (const std::size_t threads : {1, 3}) {
        for (const bool single : {false, true}) {
            NearestOptions options;
            options.threads = threads;
            options.metric = c.metric;
            std::vector<std::uint32_t> labels(c.n, 99);
            std::vector<double> costs(c.n, -1.0);
            const std::vector<double> perCentre = single
                                                      ? nearestCentres(x.rows32.data(), c.n, c.d, w, x.centres.data(),
                                                                       c.k, labels.data(), costs.data(), options)
                                                      : nearestCentres(x.rows.data(), c.n, c.d, w, x.centres.data(),
                                                                       c.k, labels.data(), costs.data(), options);
            EXPECT_EQ(labels, passLabels);
            for (std::size_t i = 0; i < c.n; ++i) {
                ASSERT_EQ(costs[i], (w ? w[i] * passDistances[i] : passDistances[i]) * scale) << "row " << i;
            }
            ASSERT_EQ(perCentre.size(), c.k);
            for (std::size_t j = 0; j < c.k; ++j) EXPECT_EQ(perCentre[j], sums.costs[j] * scale) << "centre " << j;
        }
    }
    // The rows' costs are optional; the labels and the centres' costs stay.
    std::vector<std::uint32_t> labels(c.n);
    const auto perCentre = nearestCentres(x.rows.data(), c.n, c.d, w, x.centres.data(), c.k, labels.data(), nullptr,
                                          NearestOptions{1, c.metric});
    EXPECT_EQ(labels, passLabels);
    EXPECT_EQ(perCentre[0], sums.costs[0] * scale);
}

// Small k takes the exact distances only; large k and d the blocked screen.
INSTANTIATE_TEST_SUITE_P(Shapes, NearestCentres,
                         ::testing::Values(Case{9000, 3, 2, false, KMeansMetric::Euclidean},
                                           Case{9000, 24, 40, true, KMeansMetric::Euclidean},
                                           Case{5000, 16, 12, true, KMeansMetric::Cosine}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             const Case& c = info.param;
                             return "d" + std::to_string(c.d) + "k" + std::to_string(c.k) +
                                    (c.weighted ? "Weighted" : "") +
                                    (c.metric == KMeansMetric::Cosine ? "Cosine" : "Euclidean");
                         });

TEST(NearestCentresRefusals, NoRoomForLabelsAndThePassRefusals) {
    const std::vector<double> rows{1.0, 2.0, 3.0, 4.0}, centres{0.0, 0.0};
    std::vector<std::uint32_t> labels(2);
    EXPECT_THROW(nearestCentres(rows.data(), 2, 2, nullptr, centres.data(), 1, nullptr, nullptr),
                 std::invalid_argument);
    const std::vector<double> negative{1.0, -1.0};
    EXPECT_THROW(nearestCentres(rows.data(), 2, 2, negative.data(), centres.data(), 1, labels.data(), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(nearestCentres(rows.data(), 2, 2, nullptr, centres.data(), 0, labels.data(), nullptr),
                 std::invalid_argument);
    // No rows: nothing to label, every centre's cost 0.
    EXPECT_EQ(nearestCentres(rows.data(), 0, 2, nullptr, centres.data(), 1, nullptr, nullptr),
              std::vector<double>{0.0});
}

}  // namespace
