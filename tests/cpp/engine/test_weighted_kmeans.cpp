// Weighted k-means of a set of rows: refusals, the Lloyd iterations against a plain reference, the
// seeding's distribution, determinism across threads, and what the weights and the tolerance mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/distance.h"
#include "mervane/random_engine.h"
#include "mervane/weighted_kmeans.h"
#include "weighted_support.h"

namespace {

using mervane::Engine;
using mervane::KMeansInit;
using mervane::KMeansOptions;
using mervane::KMeansResult;
using mervane::uniform01;
using mervane::weightedKMeans;

using engine_test::Data;
using engine_test::normal;

// `clusters` Gaussian blobs of unit spread whose centres lie `separation` apart on average, with
// weights spread over two orders of magnitude; the true centres in `truth`.
Data blobs(std::size_t n, std::size_t d, std::size_t clusters, double separation, std::uint64_t seed,
           std::vector<double>* truth = nullptr) {
    Engine e(seed);
    std::vector<double> centres(clusters * d);
    for (double& c : centres) c = separation * uniform01(e) * std::sqrt(static_cast<double>(clusters));
    Data out;
    out.n = n;
    out.d = d;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = i % clusters;
        for (std::size_t t = 0; t < d; ++t) out.rows.push_back(centres[c * d + t] + normal(e));
        out.weights.push_back(std::pow(10.0, 2.0 * uniform01(e)));
    }
    if (truth != nullptr) *truth = centres;
    return out;
}

// Rows on the integer lattice of [-radius, radius]^d in mirror pairs (x, -x), of weight 1: every sum
// is exact, so the weighted mean is exactly 0, centring changes nothing, and distances between rows
// are integers. Equal distances, and so ties, abound.
Data lattice(std::size_t pairs, std::size_t d, int radius, std::uint64_t seed) {
    Engine e(seed);
    Data out;
    out.n = 2 * pairs;
    out.d = d;
    for (std::size_t i = 0; i < pairs; ++i) {
        std::vector<double> x(d);
        for (double& v : x) v = std::floor(uniform01(e) * (2 * radius + 1)) - radius;
        out.rows.insert(out.rows.end(), x.begin(), x.end());
        for (double& v : x) v = -v;
        out.rows.insert(out.rows.end(), x.begin(), x.end());
    }
    out.weights.assign(out.n, 1.0);
    return out;
}

// Every row followed by a near twin, off by a few single-precision ulps in every coordinate:
// candidates drawn among twins have gains that a single-precision screen cannot tell apart, let
// alone order.
Data withTwins(const Data& x, std::uint64_t seed) {
    Engine e(seed);
    Data out;
    out.n = 2 * x.n;
    out.d = x.d;
    for (std::size_t i = 0; i < x.n; ++i) {
        const double* r = &x.rows[i * x.d];
        out.rows.insert(out.rows.end(), r, r + x.d);
        for (std::size_t t = 0; t < x.d; ++t) out.rows.push_back(r[t] * (1 + 0x1.0p-22 * (uniform01(e) - 0.5)));
        out.weights.push_back(x.weights[i]);
        out.weights.push_back(x.weights[i]);
    }
    return out;
}

double dist2(const double* a, const double* b, std::size_t d) {
    double s = 0.0;
    for (std::size_t t = 0; t < d; ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
    return s;
}

// Weighted Lloyd with nothing skipped: every iteration measures every row against every centre
// (first assignment to the lowest of the nearest, later moves only to a strictly nearer one),
// then moves each centre to the weighted mean of its rows. The same stopping rule: no row moves,
// or the sum of squared shifts is at most tol x the weighted mean variance.
KMeansResult plainLloyd(const Data& x, std::vector<double> centres, std::size_t k, std::size_t maxIter, double tol) {
    const std::size_t n = x.n, d = x.d;
    double total = 0.0;
    std::vector<double> mean(d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        total += x.weights[i];
        for (std::size_t t = 0; t < d; ++t) mean[t] += x.weights[i] * x.rows[i * d + t];
    }
    for (double& m : mean) m /= total;
    double variance = 0.0;
    for (std::size_t i = 0; i < n; ++i) variance += x.weights[i] * dist2(&x.rows[i * d], mean.data(), d);
    const double tolerance = tol * variance / (total * static_cast<double>(d));

    KMeansResult r;
    r.labels.assign(n, 0);
    const auto assign = [&](bool keep) {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = keep ? r.labels[i] : 0;
            double best2 = dist2(&x.rows[i * d], &centres[best * d], d);
            for (std::size_t j = 0; j < k; ++j) {
                const double d2 = dist2(&x.rows[i * d], &centres[j * d], d);
                if (d2 < best2) best2 = d2, best = j;
            }
            changed += !keep || best != r.labels[i];
            r.labels[i] = static_cast<std::uint32_t>(best);
        }
        return changed;
    };
    assign(false);
    while (r.iterations < maxIter) {
        ++r.iterations;
        std::vector<double> sums(k * d, 0.0), mass(k, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            mass[r.labels[i]] += x.weights[i];
            for (std::size_t t = 0; t < d; ++t) sums[r.labels[i] * d + t] += x.weights[i] * x.rows[i * d + t];
        }
        double moved = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            EXPECT_GT(mass[j], 0.0) << "the reference does not relocate empty clusters";
            std::vector<double> next(d);
            for (std::size_t t = 0; t < d; ++t) next[t] = sums[j * d + t] / mass[j];
            moved += dist2(next.data(), &centres[j * d], d);
            std::copy(next.begin(), next.end(), centres.begin() + j * d);
        }
        if (assign(true) == 0 || moved <= tolerance) break;
    }
    r.centres = centres;
    for (std::size_t i = 0; i < n; ++i) r.cost += x.weights[i] * dist2(&x.rows[i * d], &centres[r.labels[i] * d], d);
    return r;
}

// What any converged result must satisfy: every row's label is a nearest centre, every centre is
// the weighted mean of its rows, and the cost is what the labels say.
void expectFixedPoint(const Data& x, const KMeansResult& r, std::size_t k) {
    const std::size_t n = x.n, d = x.d;
    ASSERT_EQ(r.centres.size(), k * d);
    ASSERT_EQ(r.labels.size(), n);
    std::vector<double> sums(k * d, 0.0), mass(k, 0.0);
    double cost = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double own = dist2(&x.rows[i * d], &r.centres[r.labels[i] * d], d);
        for (std::size_t j = 0; j < k; ++j) {
            ASSERT_LE(own, dist2(&x.rows[i * d], &r.centres[j * d], d) * (1 + 1e-12)) << "row " << i << " centre " << j;
        }
        cost += x.weights[i] * own;
        mass[r.labels[i]] += x.weights[i];
        for (std::size_t t = 0; t < d; ++t) {
            sums[r.labels[i] * d + t] += x.weights[i] * x.rows[i * d + t];
            scale = std::max(scale, std::abs(x.rows[i * d + t]));
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        ASSERT_GT(mass[j], 0.0) << "centre " << j << " has no row";
        for (std::size_t t = 0; t < d; ++t) {
            ASSERT_NEAR(r.centres[j * d + t], sums[j * d + t] / mass[j], 1e-9 * scale) << "centre " << j;
        }
    }
    EXPECT_NEAR(r.cost, cost, 1e-9 * cost);
}

// k / 2 mirror pairs of distinct rows of lattice(), in order.
std::vector<double> mirrorPairs(const Data& x, std::size_t k) {
    std::vector<double> c;
    for (std::size_t i = 0; c.size() < k * x.d; i += 2) {
        const double* r = &x.rows[i * x.d];
        bool fresh = std::any_of(r, r + x.d, [](double v) { return v != 0.0; });
        for (std::size_t j = 0; fresh && j < c.size() / x.d; ++j) fresh = !std::equal(r, r + x.d, &c[j * x.d]);
        if (fresh) c.insert(c.end(), &x.rows[i * x.d], &x.rows[(i + 2) * x.d]);
    }
    return c;
}

std::vector<double> someRows(const Data& x, std::size_t k, std::size_t step) {
    std::vector<double> c;
    for (std::size_t j = 0; j < k; ++j) c.insert(c.end(), &x.rows[j * step * x.d], &x.rows[(j * step + 1) * x.d]);
    return c;
}

TEST(WeightedKMeans, RefusesBadInputBeforeAnyWork) {
    const std::vector<double> rows = {0, 0, 1, 1, 2, 2, 3, 3};
    const std::vector<double> ones = {1, 1, 1, 1};
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max();
    const double centres[] = {0, 0, 1, nan};
    struct Case {
        std::string what;
        std::vector<double> rows, weights;
        std::size_t d, k;
        KMeansOptions options;
    };
    const auto with = [](auto change) {
        KMeansOptions o;
        change(o);
        return o;
    };
    const std::vector<Case> cases = {
        {"d = 0", rows, ones, 0, 1, {}},
        {"k = 0", rows, ones, 2, 0, {}},
        {"NaN coordinate", {0, 0, 1, nan, 2, 2, 3, 3}, ones, 2, 2, {}},
        {"infinite coordinate", {0, 0, 1, 1, -inf, 2, 3, 3}, ones, 2, 2, {}},
        {"negative weight", rows, {1, -1, 1, 1}, 2, 2, {}},
        {"NaN weight", rows, {1, nan, 1, 1}, 2, 2, {}},
        {"infinite weight", rows, {1, 1, inf, 1}, 2, 2, {}},
        {"weights overflow", rows, {big, big, 1, 1}, 2, 2, {}},
        {"k above the rows", rows, ones, 2, 5, {}},
        {"k above the distinct rows", {0, 0, 1, 1, 0, 0, 1, 1}, ones, 2, 3, {}},
        {"rows of weight 0 are not counted", rows, {1, 0, 0, 1}, 2, 3, {}},
        {"nInit 0", rows, ones, 2, 2, with([](KMeansOptions& o) { o.nInit = 0; })},
        {"maxIter 0", rows, ones, 2, 2, with([](KMeansOptions& o) { o.maxIter = 0; })},
        {"negative tol", rows, ones, 2, 2, with([](KMeansOptions& o) { o.tol = -1e-4; })},
        {"NaN tol", rows, ones, 2, 2, with([&](KMeansOptions& o) { o.tol = nan; })},
        {"threads 0", rows, ones, 2, 2, with([](KMeansOptions& o) { o.threads = 0; })},
        {"given without centres", rows, ones, 2, 2, with([](KMeansOptions& o) { o.init = KMeansInit::Given; })},
        {"given NaN centre", rows, ones, 2, 2, with([&](KMeansOptions& o) {
             o.init = KMeansInit::Given;
             o.centres = centres;
         })},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.d == 0 ? 4 : c.rows.size() / c.d;
        EXPECT_THROW(weightedKMeans(c.rows.data(), n, c.d, c.weights.data(), c.k, c.options), std::invalid_argument)
            << c.what;
    }
    // The limits themselves are accepted: k = the distinct rows, tol 0, weights of 0 among others.
    const std::vector<double> zeroOne = {1, 0, 1, 1};
    KMeansOptions exact;
    exact.tol = 0.0;
    EXPECT_NO_THROW(weightedKMeans(rows.data(), 4, 2, zeroOne.data(), 3, exact));
}

// The pruned iterations (bounds, blocked products) must take exactly the steps of plain Lloyd: in
// up to four dimensions and 32 centres every row against every centre, otherwise small k one
// distance at a time and k >= 32 in blocks; dimensions with and without an unrolled kernel. On the
// lattice (clusters = 0), started from mirror pairs of rows, the clustering stays symmetric and
// rows equidistant from two centres occur in every iteration: the first assignment must take the
// lower-numbered centre, later ones keep the row's own.
TEST(WeightedKMeans, IterationsFollowPlainLloydFromGivenCentres) {
    struct Case {
        std::size_t n, d, clusters, k;
        double tol;
    };
    for (const Case& c : std::vector<Case>{{600, 2, 6, 6, 0.0},
                                           {600, 5, 12, 9, 0.0},
                                           {900, 16, 40, 40, 1e-4},
                                           {2000, 64, 50, 60, 0.0},
                                           {1500, 3, 80, 70, 1e-6},
                                           {800, 2, 0, 8, 0.0},
                                           {800, 3, 0, 40, 0.0},
                                           {1200, 4, 0, 12, 0.0}}) {
        const bool onLattice = c.clusters == 0;
        const Data x = onLattice ? lattice(c.n / 2, c.d, 6, c.n + c.d) : blobs(c.n, c.d, c.clusters, 3.0, c.n + c.d);
        const std::vector<double> start = onLattice ? mirrorPairs(x, c.k) : someRows(x, c.k, 7);
        KMeansOptions o;
        o.init = KMeansInit::Given;
        o.centres = start.data();
        o.tol = c.tol;
        const KMeansResult got = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, o);
        const KMeansResult want = plainLloyd(x, start, c.k, o.maxIter, c.tol);
        SCOPED_TRACE("d = " + std::to_string(c.d) + ", k = " + std::to_string(c.k));
        EXPECT_EQ(got.iterations, want.iterations);
        EXPECT_EQ(got.labels, want.labels);
        for (std::size_t i = 0; i < want.centres.size(); ++i) ASSERT_NEAR(got.centres[i], want.centres[i], 1e-9);
        EXPECT_NEAR(got.cost, want.cost, 1e-10 * want.cost);
        if (c.tol == 0.0) expectFixedPoint(x, got, c.k);
    }
}

// Rows 0, 2, 6, 10 and 17 on a line (and k - 2 far rows, each its own centre), started from 0 and
// 10: row 6 goes to the centre at 10, then the centres move to 1 and 11, and row 6 lies midway. It
// must stay with its own centre (then nothing moves); moving to the lower-numbered one gives the
// centres 8/3 and 13.5. Every kind of assignment: all centres at once (d = 1), one at a time
// (d = 8), blocked (d = 20, k = 8). The sums are exact in binary, so the tie is exact.
TEST(WeightedKMeans, ARowMidwayStaysWithItsOwnCentre) {
    for (const std::size_t d : {1, 8, 20}) {
        const std::size_t k = d == 20 ? 8 : 2;
        Data x;
        x.d = d;
        std::vector<double> line = {0, 2, 6, 10, 17}, start = {0, 10};
        for (std::size_t j = 2; j < k; ++j)
            line.push_back(1000.0 * static_cast<double>(j)), start.push_back(line.back());
        std::vector<double> centres;
        for (double v : line) x.rows.push_back(v), x.rows.insert(x.rows.end(), d - 1, 0.0);
        for (double v : start) centres.push_back(v), centres.insert(centres.end(), d - 1, 0.0);
        x.n = line.size();
        x.weights.assign(x.n, 1.0);
        KMeansOptions o;
        o.init = KMeansInit::Given;
        o.centres = centres.data();
        o.tol = 0.0;
        const KMeansResult r = weightedKMeans(x.rows.data(), x.n, d, x.weights.data(), k, o);
        SCOPED_TRACE("d = " + std::to_string(d));
        EXPECT_EQ(r.labels[2], 1u);
        EXPECT_EQ(r.centres[0], 1.0);
        EXPECT_EQ(r.centres[d], 11.0);
    }
}

// Rows of weight 0 a hair past the midpoint of centres A (at 0) and J, which its rows move from
// 120 to 80 in the first step, beside 38 single rows far off: at first J is too far for the blocked
// screen to measure it exactly, and the row's lower bound on J is the screened distance less the
// single-precision margin. Less than that, the screen's rounding can put the bound above the
// distance, and a row that J has come nearer than A by less than the rounding stays with A. k = 40
// and d = 2 take the blocked products; 400 rows put some within the rounding of the midpoint.
TEST(WeightedKMeans, ABoundFromTheScreenKeepsItsMargin) {
    const std::size_t k = 40, probes = 400;
    Data x;
    x.d = 2;
    std::vector<double> start = {0, 0, 120, 0};
    const auto add = [&](double a, double b, double w) {
        x.rows.push_back(a), x.rows.push_back(b), x.weights.push_back(w), ++x.n;
    };
    add(-1, 0, 1), add(1, 0, 1), add(65, 0, 1), add(95, 0, 1);
    for (std::size_t j = 2; j < k; ++j) {
        add(1000.0 * static_cast<double>(j), 5000.0, 1);
        start.push_back(1000.0 * static_cast<double>(j)), start.push_back(5000.0);
    }
    Engine e(40);
    for (std::size_t i = 0; i < probes; ++i) add(40.0 + 1e-3 * static_cast<double>(i + 1), uniform01(e), 0.0);
    KMeansOptions o;
    o.init = KMeansInit::Given;
    o.centres = start.data();
    o.tol = 0.0;
    const KMeansResult got = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), k, o);
    const KMeansResult want = plainLloyd(x, start, k, o.maxIter, 0.0);
    ASSERT_EQ(want.centres[2], 80.0);
    std::size_t stayed = 0;
    for (std::size_t i = x.n - probes; i < x.n; ++i) stayed += got.labels[i] != want.labels[i];
    EXPECT_EQ(stayed, 0u) << "rows past the midpoint left with A";
    EXPECT_EQ(got.labels, want.labels);
}

// Every start ends in a Lloyd fixed point; on well separated blobs with k the number of blobs, ten
// restarts of either seeding find the optimum (the Lloyd fixed point of the true centres).
// Missing it needs every one of ten restarts to fail, each failing in well under a third of runs.
TEST(WeightedKMeans, SeedingsFindTheBlobsAndEndAtFixedPoints) {
    struct Case {
        std::size_t n, d, k;
    };
    for (const Case& c : std::vector<Case>{{400, 2, 5}, {1200, 8, 24}, {3000, 16, 100}, {2000, 7, 40}}) {
        std::vector<double> truth;
        const Data x = blobs(c.n, c.d, c.k, 40.0, 11 * c.k, &truth);
        KMeansOptions fromTruth;
        fromTruth.init = KMeansInit::Given;
        fromTruth.centres = truth.data();
        fromTruth.tol = 0.0;
        const double optimum = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, fromTruth).cost;
        for (KMeansInit init : {KMeansInit::KMeansPlusPlus, KMeansInit::Tree}) {
            KMeansOptions o;
            o.init = init;
            o.nInit = 10;
            o.tol = 0.0;
            o.seed = c.k;
            const KMeansResult r = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, o);
            SCOPED_TRACE("k = " + std::to_string(c.k) + (init == KMeansInit::Tree ? ", tree" : ", k-means++"));
            expectFixedPoint(x, r, c.k);
            EXPECT_LE(r.cost, optimum * (1 + 1e-9));
        }
    }
}

// Three rows on a line at 0, 10 and 30, k = 2: the seeds {0, 10} end in the clustering
// {0}{10, 30}, every other pair in {0, 10}{30} (both are fixed points for these weights). The
// chance of seeding {0, 10} follows from the rule: the first row drawn with probability w / W, then
// two candidates drawn with probability w d^2 / potential and the one leaving the smaller potential
// kept (the first of them on a tie). 20000 seeds per case put the observed share within 5 standard
// deviations (at most 0.016) of that chance but for a 6e-7 chance; a first draw by row instead of
// by weight, candidates drawn without weights, or the worse candidate kept move it by 0.05 or more.
TEST(WeightedKMeans, SeedingDrawsByWeightAndKeepsTheBestCandidate) {
    const double at[] = {0.0, 10.0, 30.0};
    for (const std::vector<double>& w : {std::vector<double>{1, 8, 1}, std::vector<double>{9, 3, 1}}) {
        double chance = 0.0;
        const double total = w[0] + w[1] + w[2];
        for (int f = 0; f < 3; ++f) {
            std::vector<int> others;
            for (int i = 0; i < 3; ++i)
                if (i != f) others.push_back(i);
            std::vector<double> mass, left;
            for (int a : others) {
                const int b = a == others[0] ? others[1] : others[0];
                mass.push_back(w[a] * (at[a] - at[f]) * (at[a] - at[f]));
                left.push_back(w[b] * std::min((at[b] - at[f]) * (at[b] - at[f]), (at[b] - at[a]) * (at[b] - at[a])));
            }
            const double p0 = mass[0] / (mass[0] + mass[1]);
            for (int t0 = 0; t0 < 2; ++t0) {
                for (int t1 = 0; t1 < 2; ++t1) {
                    const int kept = left[t1] < left[t0] ? t1 : t0;
                    const bool pair01 = (f == 0 && others[kept] == 1) || (f == 1 && others[kept] == 0);
                    if (pair01) chance += w[f] / total * (t0 == 0 ? p0 : 1 - p0) * (t1 == 0 ? p0 : 1 - p0);
                }
            }
        }
        const int runs = 20000;
        int split = 0;
        for (int s = 0; s < runs; ++s) {
            KMeansOptions o;
            o.seed = static_cast<std::uint64_t>(s);
            const KMeansResult r = weightedKMeans(at, 3, 1, w.data(), 2, o);
            split += r.labels[0] != r.labels[1];
        }
        const double share = static_cast<double>(split) / runs;
        EXPECT_NEAR(share, chance, 5.0 * std::sqrt(chance * (1 - chance) / runs)) << "weights " << w[0] << " " << w[1];
    }
}

// Greedy k-means++ with nothing skipped, drawing from the engine of restart 0 as the engine does,
// on the rows centred as the engine centres them and with its distance kernel: every candidate
// measured against every row, the one leaving the least potential kept (the first on a tie).
std::vector<double> plainSeeds(const Data& x, std::size_t k, std::uint64_t seed) {
    const std::size_t n = x.n, d = x.d;
    double total = 0.0;
    for (double w : x.weights) total += w;
    std::vector<double> mean(d, 0.0), c(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < d; ++t) mean[t] += x.weights[i] * x.rows[i * d + t];
    }
    for (double& m : mean) m /= total;
    for (std::size_t i = 0; i < n * d; ++i) c[i] = x.rows[i] - mean[i % d];
    Engine master(seed);
    Engine e(master());
    const auto draw = [&](const std::vector<double>& mass) {
        std::vector<double> sums(n);
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) sums[i] = s += mass[i];
        const double target = uniform01(e) * s;
        return static_cast<std::size_t>(std::upper_bound(sums.begin(), sums.end(), target) - sums.begin());
    };
    const auto d2 = [&](std::size_t a, std::size_t b) { return mervane::squaredDistance(&c[a * d], &c[b * d], d); };
    std::vector<std::size_t> chosen = {draw(x.weights)};
    std::vector<double> closest(n);
    for (std::size_t i = 0; i < n; ++i) closest[i] = d2(i, chosen[0]);
    const auto trials = static_cast<std::size_t>(2 + std::floor(std::log(static_cast<double>(k))));
    while (chosen.size() < k) {
        std::vector<double> mass(n);
        for (std::size_t i = 0; i < n; ++i) mass[i] = x.weights[i] * closest[i];
        std::vector<std::size_t> candidates(trials);
        for (std::size_t& cand : candidates) cand = draw(mass);
        std::size_t best = 0;
        std::vector<double> gains(trials, 0.0);
        for (std::size_t t = 0; t < trials; ++t) {
            for (std::size_t i = 0; i < n; ++i) {
                const double to = d2(i, candidates[t]);
                if (to < closest[i]) gains[t] += x.weights[i] * (closest[i] - to);
            }
            if (gains[t] > gains[best]) best = t;
        }
        chosen.push_back(candidates[best]);
        for (std::size_t i = 0; i < n; ++i) closest[i] = std::min(closest[i], d2(i, candidates[best]));
    }
    std::vector<double> out;
    for (std::size_t r : chosen) out.insert(out.end(), &x.rows[r * d], &x.rows[(r + 1) * d]);
    return out;
}

// The seeding's pruning (triangle inequality, single-precision screen) must leave exactly the
// choices of the plain rule: the same start centres, hence the same clustering.
TEST(WeightedKMeans, SeedingMakesThePlainGreedyChoices) {
    enum Kind { kBlobs, kLattice, kTwins };
    struct Case {
        std::size_t n, d, clusters, k;
        Kind kind = kBlobs;
    };
    // Structureless rows (one blob) in many dimensions put most rows near the point of moving for
    // every candidate, where a screen that rules out too much changes the potentials. On the
    // lattice, rows equidistant from two centres must stay with the earlier. With near twins and
    // k = n every row becomes a centre and the centres come out in the order chosen: twins drawn
    // together have gains closer than the screen can tell, and only the exact gains order them.
    // With few centres in many dimensions the screen keeps its pairs without a jump (the twins at
    // d = 64 with k = n = 32 take that path).
    for (const Case& c : std::vector<Case>{{500, 2, 10, 10},
                                           {1000, 64, 12, 20},
                                           {32, 64, 4, 32, kTwins},
                                           {800, 9, 12, 24},
                                           {1500, 64, 80, 80},
                                           {1200, 5, 30, 45},
                                           {800, 16, 200, 90},
                                           {1000, 64, 1, 70},
                                           {1000, 16, 1, 70},
                                           {600, 2, 0, 30, kLattice},
                                           {600, 16, 0, 60, kLattice},
                                           {300, 16, 20, 300, kTwins},
                                           {300, 3, 20, 300, kTwins},
                                           {32, 16, 4, 32, kTwins}}) {
        const Data x = c.kind == kLattice ? lattice(c.n / 2, c.d, 4, c.k)
                       : c.kind == kTwins ? withTwins(blobs(c.n / 2, c.d, c.clusters, 6.0, c.k), c.k)
                                          : blobs(c.n, c.d, c.clusters, 6.0, c.k);
        const std::vector<double> seeds = plainSeeds(x, c.k, 77);
        KMeansOptions o;
        o.seed = 77;
        const KMeansResult got = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, o);
        o.init = KMeansInit::Given;
        o.centres = seeds.data();
        const KMeansResult want = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), c.k, o);
        SCOPED_TRACE("d = " + std::to_string(c.d) + ", k = " + std::to_string(c.k));
        EXPECT_EQ(got.labels, want.labels);
        EXPECT_EQ(got.iterations, want.iterations);
        for (std::size_t i = 0; i < want.centres.size(); ++i) ASSERT_NEAR(got.centres[i], want.centres[i], 1e-9);
    }
}

TEST(WeightedKMeans, AnyNumberOfThreadsGivesTheSameBits) {
    const Data x = blobs(1500, 8, 30, 4.0, 5);
    for (KMeansInit init : {KMeansInit::KMeansPlusPlus, KMeansInit::Tree}) {
        KMeansOptions o;
        o.init = init;
        o.nInit = 7;
        o.seed = 99;
        const KMeansResult one = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 30, o);
        for (std::size_t threads : {2, 3, 8}) {
            o.threads = threads;
            const KMeansResult many = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 30, o);
            EXPECT_EQ(many.centres, one.centres) << threads << " threads";
            EXPECT_EQ(many.labels, one.labels);
            EXPECT_EQ(many.cost, one.cost);
            EXPECT_EQ(many.restart, one.restart);
        }
    }
}

// Restart r draws from the r-th seed of the master engine whatever nInit, so nInit = m runs the
// restarts of nInit = m - 1 and one more: the result changes exactly when that one is cheaper.
TEST(WeightedKMeans, KeepsTheCheapestRestartTheEarliestOnTies) {
    const Data x = blobs(500, 2, 12, 2.0, 8);
    KMeansOptions o;
    o.seed = 3;
    o.nInit = 1;
    KMeansResult previous = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 12, o);
    EXPECT_EQ(previous.restart, 0u);
    int improved = 0;
    for (o.nInit = 2; o.nInit <= 12; ++o.nInit) {
        const KMeansResult r = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 12, o);
        if (r.restart == o.nInit - 1) {
            EXPECT_LT(r.cost, previous.cost);
            ++improved;
        } else {
            EXPECT_EQ(r.restart, previous.restart);
            EXPECT_EQ(r.centres, previous.centres);
        }
        previous = r;
    }
    EXPECT_GT(improved, 0) << "the data should have several local optima";
    // On blobs far apart every restart ends in the same partition, hence the same centres and the
    // same cost to the bit: the first restart is kept.
    const Data apart = blobs(400, 3, 4, 100.0, 9);
    o.nInit = 6;
    EXPECT_EQ(weightedKMeans(apart.rows.data(), apart.n, apart.d, apart.weights.data(), 4, o).restart, 0u);
}

// Scaling the rows by a power of two scales every distance exactly, and scaling the weights leaves
// every mean and the weighted variance as they were: the tolerance, relative to that variance,
// stops at the same iteration, and the result is the same up to the scale.
TEST(WeightedKMeans, ToleranceIsRelativeToTheWeightedVariance) {
    const Data x = blobs(1200, 4, 20, 1.5, 21);
    for (double tol : {1e-2, 1e-4}) {
        KMeansOptions o;
        o.tol = tol;
        o.seed = 4;
        const KMeansResult base = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 20, o);
        Data scaled = x;
        for (double& v : scaled.rows) v *= 1024.0;
        for (double& w : scaled.weights) w *= 4.0;
        const KMeansResult r = weightedKMeans(scaled.rows.data(), x.n, x.d, scaled.weights.data(), 20, o);
        EXPECT_EQ(r.iterations, base.iterations) << "tol " << tol;
        EXPECT_EQ(r.labels, base.labels);
        EXPECT_EQ(r.cost, base.cost * 4.0 * 1024.0 * 1024.0);
    }
    // A tolerance as large as the variance itself stops after the first move of the centres.
    KMeansOptions loose;
    loose.tol = 1e6;
    EXPECT_EQ(weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 20, loose).iterations, 1u);
}

// Rows of weight 0 are never drawn and weigh nothing, but get their nearest centre as label.
TEST(WeightedKMeans, RowsOfWeightZeroChangeNothingButGetLabels) {
    const Data x = blobs(800, 3, 40, 3.0, 13);
    Data more = x;
    const Data extra = blobs(300, 3, 10, 8.0, 14);
    more.rows.insert(more.rows.end(), extra.rows.begin(), extra.rows.end());
    more.weights.insert(more.weights.end(), extra.n, 0.0);
    more.n += extra.n;
    for (KMeansInit init : {KMeansInit::KMeansPlusPlus, KMeansInit::Tree}) {
        KMeansOptions o;
        o.init = init;
        o.nInit = 3;
        o.seed = 17;
        const KMeansResult base = weightedKMeans(x.rows.data(), x.n, x.d, x.weights.data(), 40, o);
        const KMeansResult r = weightedKMeans(more.rows.data(), more.n, more.d, more.weights.data(), 40, o);
        EXPECT_EQ(r.centres, base.centres);
        EXPECT_EQ(r.cost, base.cost);
        for (std::size_t i = 0; i < more.n; ++i) {
            const double own = dist2(&more.rows[i * 3], &r.centres[r.labels[i] * 3], 3);
            for (std::size_t j = 0; j < 40; ++j) ASSERT_LE(own, dist2(&more.rows[i * 3], &r.centres[j * 3], 3));
        }
    }
}

// Start centres far from every row are left without rows by the first assignment. After one step
// the first of them is on the row of positive weight farthest from its new centre and the second
// on the next farthest (ties to the lower row), and each donor is centred on the weighted mean of
// the rows it keeps; the iterations then go on to a fixed point with every cluster used.
TEST(WeightedKMeans, EmptyClustersTakeTheFarthestRow) {
    for (std::size_t k : {4, 40}) {
        const Data x = blobs(600, 2, k, 3.0, k);
        const std::size_t n = x.n, d = x.d;
        std::vector<double> start = someRows(x, k, 5);
        start[0] = start[1] = 1e6;
        start[2] = start[3] = -1e6;
        KMeansOptions o;
        o.init = KMeansInit::Given;
        o.centres = start.data();
        o.tol = 0.0;
        SCOPED_TRACE("k = " + std::to_string(k));

        // The step by hand: nearest start centres, weighted means, the two farthest rows moved.
        std::vector<std::size_t> label(n);
        std::vector<double> sums(k * d, 0.0), mass(k, 0.0), centres(k * d, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 1; j < k; ++j) {
                if (dist2(&x.rows[i * d], &start[j * d], d) < dist2(&x.rows[i * d], &start[label[i] * d], d))
                    label[i] = j;
            }
            mass[label[i]] += x.weights[i];
            for (std::size_t t = 0; t < d; ++t) sums[label[i] * d + t] += x.weights[i] * x.rows[i * d + t];
        }
        ASSERT_EQ(mass[0] + mass[1], 0.0);
        for (std::size_t j = 2; j < k; ++j) {
            for (std::size_t t = 0; t < d; ++t) centres[j * d + t] = sums[j * d + t] / mass[j];
        }
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        const auto far = [&](std::size_t i) { return dist2(&x.rows[i * d], &centres[label[i] * d], d); };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return far(a) > far(b); });
        for (std::size_t e = 0; e < 2; ++e) {
            const std::size_t i = order[e], from = label[i];
            mass[from] -= x.weights[i];
            for (std::size_t t = 0; t < d; ++t) sums[from * d + t] -= x.weights[i] * x.rows[i * d + t];
            std::copy(&x.rows[i * d], &x.rows[(i + 1) * d], &centres[e * d]);
        }
        for (std::size_t e = 0; e < 2; ++e) {
            const std::size_t from = label[order[e]];
            for (std::size_t t = 0; t < d; ++t) centres[from * d + t] = sums[from * d + t] / mass[from];
        }
        KMeansOptions once = o;
        once.maxIter = 1;
        const KMeansResult step = weightedKMeans(x.rows.data(), n, d, x.weights.data(), k, once);
        for (std::size_t i = 0; i < k * d; ++i) ASSERT_NEAR(step.centres[i], centres[i], 1e-9) << "centre " << i / d;

        expectFixedPoint(x, weightedKMeans(x.rows.data(), n, d, x.weights.data(), k, o), k);
    }
}

// Without weights every row weighs 1: the same as weights of 1.
TEST(WeightedKMeans, NoWeightsMeansOneEach) {
    const Data x = blobs(300, 3, 6, 3.0, 2);
    const std::vector<double> ones(x.n, 1.0);
    KMeansOptions o;
    o.nInit = 2;
    const KMeansResult a = weightedKMeans(x.rows.data(), x.n, x.d, nullptr, 6, o);
    const KMeansResult b = weightedKMeans(x.rows.data(), x.n, x.d, ones.data(), 6, o);
    EXPECT_EQ(a.centres, b.centres);
    EXPECT_EQ(a.labels, b.labels);
}

}  // namespace
