// The engine's weighted k-means, its driver: the refusals, the rows prepared once for every
// restart, the restarts (a start from kmeans_seeding.cpp, Lloyd's iterations from
// kmeans_lloyd.cpp) on the worker pool, and the best of them.
#include "mervane/weighted_kmeans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "kmeans_lloyd.h"
#include "kmeans_problem.h"
#include "kmeans_seeding.h"
#include "mervane/random_engine.h"
#include "worker_pool.h"

namespace mervane {

namespace {

using kmeans::Assignment;
using kmeans::Problem;
using kmeans::Restart;
using kmeans::runLloyd;
using kmeans::seedPlusPlus;
using kmeans::treeStart;

template <std::size_t D>
Restart runRestart(const Problem& p, std::uint64_t seed) {
    Engine engine(seed);
    std::vector<double> centres;
    switch (p.options.init) {
        case KMeansInit::Given: centres = p.given; break;
        case KMeansInit::Tree:
            if (treeStart(p, engine, centres)) break;
            [[fallthrough]];
        case KMeansInit::KMeansPlusPlus: {
            Assignment start;
            seedPlusPlus<D>(p, engine, centres, start);
            return runLloyd<D>(p, std::move(centres), &start);
        }
    }
    return runLloyd<D>(p, std::move(centres));
}

// Dimensions met often get the distance unrolled for them; the result is the same either way.
Restart runRestart(const Problem& p, std::uint64_t seed) {
    switch (p.d) {
        case 2: return runRestart<2>(p, seed);
        case 3: return runRestart<3>(p, seed);
        case 4: return runRestart<4>(p, seed);
        case 8: return runRestart<8>(p, seed);
        case 16: return runRestart<16>(p, seed);
        case 32: return runRestart<32>(p, seed);
        case 64: return runRestart<64>(p, seed);
        case 128: return runRestart<128>(p, seed);
        default: return runRestart<0>(p, seed);
    }
}

void refuse(const std::string& why) { throw std::invalid_argument("weightedKMeans: " + why); }

// Rows of positive weight, as many as are distinct up to `enough`.
std::size_t distinctRows(const double* rows, std::size_t n, std::size_t d, const double* w, std::size_t enough) {
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < n; ++i) {
        if (w == nullptr || w[i] > 0.0) order.push_back(static_cast<std::uint32_t>(i));
    }
    if (order.size() <= 1) return order.size();
    const auto less = [rows, d](std::uint32_t a, std::uint32_t b) {
        return std::lexicographical_compare(rows + a * d, rows + (a + 1) * d, rows + b * d, rows + (b + 1) * d);
    };
    std::sort(order.begin(), order.end(), less);
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < order.size() && distinct < enough; ++i) {
        if (less(order[i - 1], order[i])) ++distinct;
    }
    return distinct;
}

// Runs restarts 0 .. count - 1 on `threads` threads (the caller's included), each into its slot.
void runAll(const Problem& p, const std::vector<std::uint64_t>& seeds, std::vector<Restart>& results,
            std::size_t threads) {
    const std::size_t count = seeds.size();
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            for (std::size_t r = next++; r < count; r = next++) results[r] = runRestart(p, seeds[r]);
        } catch (...) {
            next = count;
            std::lock_guard<std::mutex> hold(mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    const std::size_t helpers = std::min(threads, count) - 1;
    for (std::size_t h = 0; h < helpers; ++h) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            ++running;
        }
        try {
            WorkerPool::shared().submit(
                [&] {
                    work();
                    std::lock_guard<std::mutex> hold(mutex);
                    if (--running == 0) done.notify_all();
                },
                helpers);
        } catch (...) {  // no thread could be started: the caller does the rest
            std::lock_guard<std::mutex> hold(mutex);
            --running;
            break;
        }
    }
    work();
    std::unique_lock<std::mutex> hold(mutex);
    done.wait(hold, [&] { return running == 0; });
    if (failure) std::rethrow_exception(failure);
}

// With the cosine metric: rows of norm above 1 and zero start centres.
void refuseUnnormalised(const double* rows, std::size_t n, std::size_t d, std::size_t k, const KMeansOptions& options) {
    // Normalised rows, and means of them, have norm 1 up to rounding at most (float32's, for
    // rows normalised in single precision); anything beyond is a row the caller did not
    // normalise.
    for (std::size_t i = 0; i < n; ++i) {
        double norm2 = 0.0;
        for (std::size_t t = 0; t < d; ++t) norm2 += rows[i * d + t] * rows[i * d + t];
        if (norm2 > 1.0 + 1e-5) {
            refuse("with the cosine metric rows must have norm at most 1 (normalised rows or means of them); row " +
                   std::to_string(i) + " has norm " + std::to_string(std::sqrt(norm2)));
        }
    }
    if (options.init == KMeansInit::Given) {
        for (std::size_t j = 0; j < k; ++j) {
            bool zero = true;
            for (std::size_t t = 0; t < d; ++t) zero = zero && options.centres[j * d + t] == 0.0;
            if (zero) refuse("start centre " + std::to_string(j) + " is zero, which has no direction");
        }
    }
}

// 1. The refusals, before any work; returns the rows' total weight.
double refuseBadInput(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                      const KMeansOptions& options) {
    if (d == 0) refuse("rows must have at least one coordinate");
    if (n >= (std::size_t{1} << 32)) refuse("at most 2^32 - 1 rows");
    if (k < 1) refuse("k must be at least 1");
    if (options.nInit < 1) refuse("nInit must be at least 1");
    if (options.maxIter < 1) refuse("maxIter must be at least 1");
    if (!(options.tol >= 0.0) || !std::isfinite(options.tol)) refuse("tol must be finite and >= 0");
    if (options.threads < 1) refuse("threads must be at least 1");
    if (options.init == KMeansInit::Given && options.centres == nullptr) refuse("KMeansInit::Given needs centres");
    for (std::size_t i = 0; i < n * d; ++i) {
        if (!std::isfinite(rows[i])) refuse("row " + std::to_string(i / d) + " has a NaN or infinite coordinate");
    }
    double total = 0.0;
    if (weights != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!(weights[i] >= 0.0) || !std::isfinite(weights[i])) {
                refuse("weight " + std::to_string(i) + " is negative, NaN or infinite");
            }
            total += weights[i];
        }
        if (!std::isfinite(total)) refuse("the weights' sum overflows");
    } else {
        total = static_cast<double>(n);
    }
    if (options.init == KMeansInit::Given) {
        for (std::size_t i = 0; i < k * d; ++i) {
            if (!std::isfinite(options.centres[i])) refuse("a start centre has a NaN or infinite coordinate");
        }
    }
    if (options.metric == KMeansMetric::Cosine) refuseUnnormalised(rows, n, d, k, options);
    if (n < k || distinctRows(rows, n, d, weights, k) < k) {
        refuse("fewer than k = " + std::to_string(k) + " distinct rows of positive weight");
    }
    return total;
}

// 2. The rows centred on their weighted mean (left where they are for the cosine metric), the
// tolerance from their weighted variance, the given centres moved likewise, and the screen and the
// column store set up for them. Returns the mean, which the centres are moved back by.
std::vector<double> prepare(Problem& p, const double* rows, const double* weights, double total) {
    const std::size_t n = p.n, d = p.d, k = p.k;
    const bool spherical = p.spherical;
    if (weights == nullptr) p.ownWeights.assign(n, 1.0);
    p.w = weights != nullptr ? weights : p.ownWeights.data();
    std::vector<double> mean(d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < d; ++t) mean[t] += p.w[i] * rows[i * d + t];
    }
    for (double& m : mean) m /= total;
    p.x.resize(n * d);
    double variance = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double norm = 0.0;
        for (std::size_t t = 0; t < d; ++t) {
            const double c = rows[i * d + t] - mean[t];
            p.x[i * d + t] = spherical ? rows[i * d + t] : c;
            norm += c * c;
            largest = std::max(largest, std::abs(p.x[i * d + t]));
        }
        variance += p.w[i] * norm;
    }
    // The tolerance keeps its meaning (the variance about the mean); the rows stay where they are.
    if (spherical) {
        std::fill(mean.begin(), mean.end(), 0.0);
        // A normalised mean can have a larger coordinate than any row, never one above 1.
        largest = std::max(largest, 1.0);
    }
    p.tolerance = p.options.tol * variance / (total * static_cast<double>(d));
    if (p.options.init == KMeansInit::Given) {
        p.given.resize(k * d);
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t t = 0; t < d; ++t) {
                p.given[j * d + t] = p.options.centres[j * d + t] - mean[t];
                largest = std::max(largest, std::abs(p.given[j * d + t]));
            }
            if (spherical) kmeans::normalise(p.given.data() + j * d, d);
        }
    }
    // Every centre is a row, a mean of rows or a given centre: none has a larger coordinate.
    p.screen.setUp(largest, d);
    if (d <= kmeans::kDenseUpToD) p.columns.setUp(p.x, n, d);
    p.xf.resize(n * d);
    p.norms.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.norms[i] = p.screen.convert(&p.x[i * d], &p.xf[i * d], d);
    return mean;
}

// 3. The restarts, each from a seed of its own drawn in restart order, on the worker pool.
std::vector<Restart> runRestarts(const Problem& p) {
    const std::size_t count = p.options.init == KMeansInit::Given ? 1 : p.options.nInit;
    Engine master(p.options.seed);
    std::vector<std::uint64_t> seeds(count);
    for (std::uint64_t& s : seeds) s = master();
    std::vector<Restart> results(count);
    runAll(p, seeds, results, p.options.threads);
    return results;
}

// 4. The least cost, the lowest restart among equal ones; its centres moved back.
KMeansResult best(std::vector<Restart>& results, const Problem& p, const std::vector<double>& mean) {
    const std::size_t d = p.d, k = p.k;
    std::size_t best = 0;
    for (std::size_t r = 1; r < results.size(); ++r) {
        if (results[r].cost < results[best].cost) best = r;
    }
    KMeansResult out;
    out.dimension = d;
    out.centres = std::move(results[best].centres);
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t t = 0; t < d; ++t) out.centres[j * d + t] += mean[t];
    }
    out.labels = std::move(results[best].labels);
    // For unit rows, 1 - cos(x, c) = |x - c|^2 / 2.
    out.cost = p.spherical ? 0.5 * results[best].cost : results[best].cost;
    out.iterations = results[best].iterations;
    out.restart = best;
    return out;
}

}  // namespace

KMeansResult weightedKMeans(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                            const KMeansOptions& options) {
    const double total = refuseBadInput(rows, n, d, weights, k, options);
    Problem p;
    p.n = n;
    p.d = d;
    p.k = k;
    p.options = options;
    p.spherical = options.metric == KMeansMetric::Cosine;
    const std::vector<double> mean = prepare(p, rows, weights, total);
    std::vector<Restart> results = runRestarts(p);
    return best(results, p, mean);
}

}  // namespace mervane
