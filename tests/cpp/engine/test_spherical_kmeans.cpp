// Weighted k-means under the cosine metric (spherical k-means): unit centres, assignments by
// cosine against a brute-force reference, plain spherical Lloyd step for step, refusals, a zero
// mean, and the same bits for any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/random_engine.h"
#include "mervane/weighted_kmeans.h"
#include "weighted_support.h"

namespace {

using mervane::Engine;
using mervane::KMeansInit;
using mervane::KMeansMetric;
using mervane::KMeansOptions;
using mervane::KMeansResult;
using mervane::uniform01;
using mervane::weightedKMeans;

using engine_test::Data;
using engine_test::normal;

double dot(const double* a, const double* b, std::size_t d) {
    double s = 0.0;
    for (std::size_t t = 0; t < d; ++t) s += a[t] * b[t];
    return s;
}

void normalise(double* x, std::size_t d) {
    const double norm = std::sqrt(dot(x, x, d));
    for (std::size_t t = 0; t < d; ++t) x[t] /= norm;
}

// Unit rows around `clusters` random directions (an angular spread of about 0.3 radian in few
// dimensions), with weights over two orders of magnitude.
Data directions(std::size_t n, std::size_t d, std::size_t clusters, std::uint64_t seed) {
    Engine e(seed);
    std::vector<double> axes(clusters * d);
    for (double& a : axes) a = normal(e);
    Data out;
    out.n = n;
    out.d = d;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = i % clusters;
        std::vector<double> x(d);
        for (std::size_t t = 0; t < d; ++t) x[t] = axes[c * d + t] + 0.3 * normal(e);
        normalise(x.data(), d);
        out.rows.insert(out.rows.end(), x.begin(), x.end());
        out.weights.push_back(std::pow(10.0, 2.0 * uniform01(e)));
    }
    return out;
}

// The centre of greatest cosine to each row, found by cosines alone; ties go to the lowest index.
std::vector<std::uint32_t> byCosine(const Data& x, const std::vector<double>& centres, std::size_t k) {
    std::vector<std::uint32_t> labels(x.n);
    for (std::size_t i = 0; i < x.n; ++i) {
        const double* r = &x.rows[i * x.d];
        double best = -2.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double* c = &centres[j * x.d];
            const double cosine = dot(r, c, x.d) / std::sqrt(dot(r, r, x.d) * dot(c, c, x.d));
            if (cosine > best) best = cosine, labels[i] = static_cast<std::uint32_t>(j);
        }
    }
    return labels;
}

// Plain spherical Lloyd from given unit centres, tol = 0: assign every row by cosine (later moves
// only to a strictly greater cosine), move each centre to its weighted mean's direction, until no
// row moves.
KMeansResult plainSpherical(const Data& x, std::vector<double> centres, std::size_t k, std::size_t maxIter) {
    const std::size_t n = x.n, d = x.d;
    KMeansResult r;
    r.labels = byCosine(x, centres, k);
    while (r.iterations < maxIter) {
        ++r.iterations;
        std::vector<double> sums(k * d, 0.0), mass(k, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            mass[r.labels[i]] += x.weights[i];
            for (std::size_t t = 0; t < d; ++t) sums[r.labels[i] * d + t] += x.weights[i] * x.rows[i * d + t];
        }
        for (std::size_t j = 0; j < k; ++j) {
            EXPECT_GT(mass[j], 0.0) << "the reference does not relocate empty clusters";
            std::copy(&sums[j * d], &sums[(j + 1) * d], &centres[j * d]);
            normalise(&centres[j * d], d);
        }
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = &x.rows[i * d];
            std::uint32_t best = r.labels[i];
            double most = dot(row, &centres[best * d], d);
            for (std::size_t j = 0; j < k; ++j) {
                const double c = dot(row, &centres[j * d], d);
                if (c > most) most = c, best = static_cast<std::uint32_t>(j);
            }
            changed += best != r.labels[i];
            r.labels[i] = best;
        }
        if (changed == 0) break;
    }
    r.centres = centres;
    return r;
}

// What any converged spherical result must satisfy: unit centres, each row with a centre of
// greatest cosine, each centre its rows' weighted mean direction, and the cost sum w (1 - cos).
void expectSphericalFixedPoint(const Data& x, const KMeansResult& r, std::size_t k) {
    const std::size_t d = x.d;
    ASSERT_EQ(r.centres.size(), k * d);
    std::vector<double> sums(k * d, 0.0);
    double cost = 0.0;
    for (std::size_t i = 0; i < x.n; ++i) {
        const double* row = &x.rows[i * d];
        const double own = dot(row, &r.centres[r.labels[i] * d], d);
        for (std::size_t j = 0; j < k; ++j) {
            ASSERT_GE(own, dot(row, &r.centres[j * d], d) - 1e-12) << "row " << i << " centre " << j;
        }
        cost += x.weights[i] * (1.0 - own);
        for (std::size_t t = 0; t < d; ++t) sums[r.labels[i] * d + t] += x.weights[i] * row[t];
    }
    for (std::size_t j = 0; j < k; ++j) {
        const double* c = &r.centres[j * d];
        ASSERT_NEAR(dot(c, c, d), 1.0, 1e-12) << "centre " << j;
        normalise(&sums[j * d], d);
        for (std::size_t t = 0; t < d; ++t) ASSERT_NEAR(c[t], sums[j * d + t], 1e-9) << "centre " << j;
    }
    EXPECT_NEAR(r.cost, cost, 1e-9 * cost);
}

KMeansOptions cosine(KMeansInit init = KMeansInit::KMeansPlusPlus) {
    KMeansOptions o;
    o.metric = KMeansMetric::Cosine;
    o.init = init;
    o.tol = 0.0;
    return o;
}

// Every kind of assignment (all centres at once in few dimensions, one at a time, blocked) and
// every start: the labels are the brute-force cosine's, the centres unit means of their rows.
TEST(SphericalKMeans, ConvergesToUnitCentresAssignedByCosine) {
    struct Case {
        std::size_t n, d, clusters, k;
    };
    for (const Case& c : std::vector<Case>{{600, 2, 6, 6}, {800, 5, 12, 9}, {900, 16, 40, 40}, {1500, 64, 50, 60}}) {
        const Data x = directions(c.n, c.d, c.clusters, c.n + c.d);
        for (KMeansInit init : {KMeansInit::KMeansPlusPlus, KMeansInit::Tree}) {
            SCOPED_TRACE("d = " + std::to_string(c.d) + ", k = " + std::to_string(c.k) +
                         (init == KMeansInit::Tree ? ", tree" : ", k-means++"));
            KMeansOptions o = cosine(init);
            o.nInit = 3;
            const KMeansResult r = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, o);
            EXPECT_EQ(r.labels, byCosine(x, r.centres, c.k));
            expectSphericalFixedPoint(x, r, c.k);
        }
    }
}

// From given centres (rows of distinct clusters, scaled: the engine normalises them) the pruned iterations take exactly
// the steps of plain spherical Lloyd.
TEST(SphericalKMeans, IterationsFollowPlainSphericalLloyd) {
    struct Case {
        std::size_t n, d, clusters, k;
    };
    for (const Case& c : std::vector<Case>{{600, 3, 8, 6}, {900, 16, 20, 12}, {1200, 32, 40, 40}}) {
        const Data x = directions(c.n, c.d, c.clusters, 7 * c.n + c.d);
        std::vector<double> start, unit;
        for (std::size_t j = 0; j < c.k; ++j) {
            for (std::size_t t = 0; t < c.d; ++t)
                start.push_back((1.0 + static_cast<double>(j)) * x.rows[(7 * j) * c.d + t]);
        }
        unit = start;
        for (std::size_t j = 0; j < c.k; ++j) normalise(&unit[j * c.d], c.d);
        KMeansOptions o = cosine(KMeansInit::Given);
        o.centres = start.data();
        const KMeansResult got = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, o);
        const KMeansResult want = plainSpherical(x, unit, c.k, o.maxIter);
        SCOPED_TRACE("d = " + std::to_string(c.d) + ", k = " + std::to_string(c.k));
        EXPECT_EQ(got.iterations, want.iterations);
        EXPECT_EQ(got.labels, want.labels);
        for (std::size_t i = 0; i < want.centres.size(); ++i) ASSERT_NEAR(got.centres[i], want.centres[i], 1e-12);
    }
}

// (1, 0) and (-1, 0) both go to the first start centre (0, -1), a tie won by the lower index;
// their mean is zero, which has no direction: the centre stays where it was.
TEST(SphericalKMeans, AZeroMeanKeepsItsCentre) {
    const std::vector<double> rows = {1, 0, -1, 0, 0, 1}, start = {0, -1, 0, 1};
    KMeansOptions o = cosine(KMeansInit::Given);
    o.centres = start.data();
    const KMeansResult r = weightedKMeans(rows.data(), 3, 2, nullptr, 2, o);
    EXPECT_EQ(r.centres, start);
    EXPECT_EQ(r.labels, (std::vector<std::uint32_t>{0, 0, 1}));
    EXPECT_DOUBLE_EQ(r.cost, 2.0);
}

TEST(SphericalKMeans, RefusesRowsNotNormalisedAndZeroStartCentres) {
    const std::vector<double> unit = {1, 0, 0, 1, -1, 0}, long_ = {1, 0, 0, 1.5, -1, 0};
    EXPECT_THROW(weightedKMeans(long_.data(), 3, 2, nullptr, 2, cosine()), std::invalid_argument);
    const std::vector<double> zero = {0, 0, 1, 0};
    KMeansOptions o = cosine(KMeansInit::Given);
    o.centres = zero.data();
    EXPECT_THROW(weightedKMeans(unit.data(), 3, 2, nullptr, 2, o), std::invalid_argument);
    // Means of unit rows lie inside the ball and are accepted; so is the Euclidean metric's row.
    const std::vector<double> inside = {0.5, 0, 0, 1, -0.25, 0.25};
    EXPECT_NO_THROW(weightedKMeans(inside.data(), 3, 2, nullptr, 2, cosine()));
    EXPECT_NO_THROW(weightedKMeans(long_.data(), 3, 2, nullptr, 2, {}));
}

TEST(SphericalKMeans, AnyNumberOfThreadsGivesTheSameBits) {
    const Data x = directions(1500, 24, 30, 5);
    for (KMeansInit init : {KMeansInit::KMeansPlusPlus, KMeansInit::Tree}) {
        KMeansOptions o = cosine(init);
        o.nInit = 7;
        o.seed = 99;
        o.tol = 1e-4;
        const KMeansResult one = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 30, o);
        for (std::size_t threads : {2, 3, 8}) {
            o.threads = threads;
            const KMeansResult many = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 30, o);
            EXPECT_EQ(many.centres, one.centres) << threads << " threads";
            EXPECT_EQ(many.labels, one.labels);
            EXPECT_EQ(many.cost, one.cost);
        }
    }
}

}  // namespace
