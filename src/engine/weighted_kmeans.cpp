#include "mervane/weighted_kmeans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "branch_free.h"
#include "mervane/distance.h"
#include "mervane/random_engine.h"
#include "mervane/tree_reducer.h"
#include "mervane/weighted_points.h"
#include "worker_pool.h"

namespace mervane {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A row whose bounds fail is measured against all centres through one matrix product per block of
// rows from this many centres on, or from kBlockedFromKD in at least kBlockedFromD dimensions;
// below, one distance at a time is as fast.
constexpr std::size_t kBlockedFromK = 32;
constexpr std::size_t kBlockedFromKD = 8;
constexpr std::size_t kBlockedFromD = 16;
constexpr std::size_t kBlockRows = 256;
// From this many coordinates on, the seeding screens distances in single precision first (unless
// it measures every pair, below); in fewer, an exact distance costs less than the screen.
constexpr std::size_t kScreenFromD = 12;
// Up to this many coordinates the seeding measures every row against every candidate, and the
// iterations every row against every centre while there are at most kDenseUpToK of them.
constexpr std::size_t kDenseUpToD = 4;
constexpr std::size_t kDenseUpToK = 32;
// The seeding measures every row against every candidate also up to this many coordinates while
// there are at most kDenseUpToK centres: with so few, the bounds rule out little.
constexpr std::size_t kDenseSeedingUpToD = 16;
// The half-distance from each centre to its nearest other centre (Hamerly's second test) costs
// k^2 / 2 distances per iteration, which at large k outweighs the rows it spares.
constexpr std::size_t kSeparationUpToK = 128;

using FloatMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Distances screened in single precision. The rows and centres are copied to floats, scaled by a
// power of two that puts the largest coordinate near 2^40 (far from both ends of float's range),
// and a block of rows against a set of centres costs one matrix product: the expanded form
// |x|^2 + |c|^2 - 2 x.c, the norms summed in double from the floats. Its error, from the
// conversion (at most 2^-24 |x| per row, so about 4.2 x 2^-24 (|x|^2 + |c|^2) on the square) and
// from the product (gamma_d |x| |c| in any order of summation, fused or not), stays below
// margin = 2 (d + 8) 2^-24 (|x|^2 + |c|^2), plus a little for values that underflow. Decisions
// are then taken on exact distances wherever the screened value, give or take the margin, leaves
// them open, so that no result depends on the product's rounding, which differs between
// instruction sets and libraries.
struct Screen {
    int exponent = 0;         // rows scaled by 2^exponent
    double scale = 1.0;       // 2^exponent
    double toOriginal = 1.0;  // 2^(-2 exponent): scaled squared distances back to the rows' units
    double relative = 0.0;
    // Room for the rounding of an exact squared distance, relative to its size (at most about
    // d 2^-53 of it), with a factor of 8 to spare.
    double room = 0.0;
    static constexpr double kAbsolute = 0x1.0p-60;

    void setUp(double largest, std::size_t d) {
        exponent = largest > 0.0 ? 40 - std::ilogb(largest) : 0;
        scale = std::ldexp(1.0, exponent);
        toOriginal = std::ldexp(1.0, -2 * exponent);
        relative = 2.0 * static_cast<double>(d + 8) * 0x1.0p-24;
        room = static_cast<double>(d + 8) * 0x1.0p-50;
    }
    // Copies d values, scaled, to floats; returns their squared norm (of the floats, in double).
    double convert(const double* from, float* to, std::size_t d) const {
        double norm = 0.0;
        for (std::size_t t = 0; t < d; ++t) {
            to[t] = static_cast<float>(from[t] * scale);  // exact: a power of two
            norm += static_cast<double>(to[t]) * static_cast<double>(to[t]);
        }
        return norm;
    }
    // The screened squared distance and its margin, in the rows' units.
    double value(double xNorm, double cNorm, float dot) const {
        return (xNorm + cNorm - 2.0 * static_cast<double>(dot)) * toOriginal;
    }
    double margin(double xNorm, double cNorm) const { return (relative * (xNorm + cNorm) + kAbsolute) * toOriginal; }
};

// The rows of few coordinates (at most four) stored by coordinate, for distances from one point to
// a run of rows that the compiler can vectorise across rows. The additions are those of
// squaredDistance: ((t0^2 + t1^2) + (t2^2 + t3^2)), a missing coordinate adding an exact +0.
struct Columns {
    std::size_t d = 0;
    std::vector<double> values[4];

    void setUp(const std::vector<double>& x, std::size_t n, std::size_t dimension) {
        d = dimension;
        for (std::size_t t = 0; t < 4; ++t) values[t].assign(t < d ? n : 0, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t t = 0; t < d; ++t) values[t][i] = x[i * d + t];
        }
    }
    // out[b] = squared distance from c to row from + b, for b < count.
    void distances(const double* c, std::size_t from, std::size_t count, double* out) const {
        switch (d) {
            case 1: return run<1>(c, from, count, out);
            case 2: return run<2>(c, from, count, out);
            case 3: return run<3>(c, from, count, out);
            default: return run<4>(c, from, count, out);
        }
    }

    // For rows from .. from + count - 1, the lowest-numbered of the k centres (row-major, d values
    // each) nearest to each, as a double, and its squared distance.
    void nearest(const double* centres, std::size_t k, std::size_t from, std::size_t count, double* best2,
                 double* best) const {
        switch (d) {
            case 1: return scan<1>(centres, k, from, count, best2, best);
            case 2: return scan<2>(centres, k, from, count, best2, best);
            case 3: return scan<3>(centres, k, from, count, best2, best);
            default: return scan<4>(centres, k, from, count, best2, best);
        }
    }

private:
    // ((q0 + q1) + (q2 + q3)) without the missing coordinates' terms: a square is never -0, and
    // adding +0 to anything else leaves it as it is, so the sum is the same to the bit. The sum is
    // written through a reference: a vector returned by value would change the calling convention
    // between builds with and without AVX.
    template <std::size_t D, typename T>
    static void sumOfSquares(const T* q, T& sum) {
        if constexpr (D == 1) sum = q[0];
        if constexpr (D == 2) sum = q[0] + q[1];
        if constexpr (D == 3) sum = (q[0] + q[1]) + q[2];
        if constexpr (D == 4) sum = (q[0] + q[1]) + (q[2] + q[3]);
    }

    // Eight rows at a time in two vectors of four lanes, their nearest so far kept in registers
    // while every centre goes by; each lane does the scalar operations, so the result is the same.
    template <std::size_t D>
    void scan(const double* centres, std::size_t k, std::size_t from, std::size_t count, double* best2,
              double* best) const {
        const double inf = std::numeric_limits<double>::infinity();
        std::size_t b = 0;
        for (; b + 8 <= count; b += 8) {
            Lanes xa[4], xb[4];
            for (std::size_t t = 0; t < D; ++t) {
                std::memcpy(&xa[t], values[t].data() + from + b, sizeof(Lanes));
                std::memcpy(&xb[t], values[t].data() + from + b + 4, sizeof(Lanes));
            }
            Lanes ba = {inf, inf, inf, inf}, bb = ba, ia = {0.0, 0.0, 0.0, 0.0}, ib = ia;
            Lanes at = ia;  // j in every lane, counted in doubles (exact far beyond any k)
            const Lanes one = {1.0, 1.0, 1.0, 1.0};
            for (std::size_t j = 0; j < k; ++j, at += one) {
                Lanes qa[D], qb[D];
                for (std::size_t t = 0; t < D; ++t) {
                    const double c = centres[j * D + t];
                    const Lanes ea = xa[t] - c, eb = xb[t] - c;
                    qa[t] = ea * ea;
                    qb[t] = eb * eb;
                }
                Lanes da, db;
                sumOfSquares<D>(qa, da);
                sumOfSquares<D>(qb, db);
                const auto na = da < ba, nb = db < bb;
                ba = na ? da : ba;
                ia = na ? at : ia;
                bb = nb ? db : bb;
                ib = nb ? at : ib;
            }
            std::memcpy(best2 + b, &ba, sizeof(Lanes));
            std::memcpy(best2 + b + 4, &bb, sizeof(Lanes));
            std::memcpy(best + b, &ia, sizeof(Lanes));
            std::memcpy(best + b + 4, &ib, sizeof(Lanes));
        }
        for (; b < count; ++b) {
            best2[b] = inf;
            best[b] = 0.0;
            for (std::size_t j = 0; j < k; ++j) {
                double q[4] = {0.0, 0.0, 0.0, 0.0};
                for (std::size_t t = 0; t < D; ++t) {
                    const double e = values[t][from + b] - centres[j * D + t];
                    q[t] = e * e;
                }
                const double d2 = (q[0] + q[1]) + (q[2] + q[3]);
                if (d2 < best2[b]) {
                    best2[b] = d2;
                    best[b] = static_cast<double>(j);
                }
            }
        }
    }

    template <std::size_t D>
    void run(const double* c, std::size_t from, std::size_t count, double* out) const {
        const double* x[4];
        double at[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t t = 0; t < D; ++t) {
            x[t] = values[t].data() + from;
            at[t] = c[t];
        }
        for (std::size_t b = 0; b < count; ++b) {
            double q[D];
            for (std::size_t t = 0; t < D; ++t) {
                const double e = x[t][b] - at[t];
                q[t] = e * e;
            }
            sumOfSquares<D>(q, out[b]);
        }
    }
};

// Bounds compared with exact distances keep this much room, so that pruning never skips a row
// that the exact distances, with their own rounding, would move.
constexpr double kGuard = 1.0 + 1e-10;
// Up to this many centres the seeding measures them against the candidates exactly: a matrix
// product of so few rows costs more to set up than the distances.
constexpr std::size_t kExactFarUpTo = 64;

// The rows, centred on their weighted mean (the expanded form of the blocked distances loses fewer
// digits near the origin), and what every restart shares.
struct Problem {
    std::vector<double> x;  // n x d, centred
    const double* w;
    std::vector<double> ownWeights;  // the weights when the caller gave none
    std::size_t n;
    std::size_t d;
    std::size_t k;
    Screen screen;
    std::vector<float> xf;      // the rows as screened
    std::vector<double> norms;  // their squared norms
    Columns columns;            // in at most kDenseUpToD coordinates, the rows by coordinate
    double tolerance;           // absolute: tol x the weighted mean variance
    KMeansOptions options;
    std::vector<double> given;  // the given centres, centred
    // KMeansMetric::Cosine: the rows are not centred (a centre must stay on the unit sphere about
    // the origin), and every new centre is normalised.
    bool spherical = false;
};

struct Restart {
    std::vector<double> centres;  // k x d, centred
    std::vector<std::uint32_t> labels;
    double cost = kInf;
    std::size_t iterations = 0;
};

// Every row's centre and its squared distance to it.
struct Assignment {
    std::vector<std::uint32_t> labels;
    std::vector<double> dist2;
};

template <std::size_t D>
inline double dist2(const double* a, const double* b, std::size_t d) {
    return squaredDistance<D>(a, b, d);
}

// Scales d values to unit norm, in a fixed order of operations; false, leaving them as they are,
// when their norm is 0 (or overflows).
bool normalise(double* c, std::size_t d) {
    double norm2 = 0.0;
    for (std::size_t t = 0; t < d; ++t) norm2 += c[t] * c[t];
    const double norm = std::sqrt(norm2);
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    for (std::size_t t = 0; t < d; ++t) c[t] /= norm;
    return true;
}

// The index drawn with probability mass_i / total from the running sums of the masses; when
// rounding puts the target at or beyond the last sum, the last index of positive mass.
std::size_t drawFromSums(const std::vector<double>& sums, Engine& engine) {
    const double total = sums.back();
    const double target = uniform01(engine) * total;
    auto at = std::upper_bound(sums.begin(), sums.end(), target);
    if (at == sums.end()) {
        std::size_t i = sums.size() - 1;
        while (i > 0 && !(sums[i] > sums[i - 1])) --i;
        return i;
    }
    return static_cast<std::size_t>(at - sums.begin());
}

// Greedy k-means++ seeding (the local-trials rule of Arthur and Vassilvitskii's paper as
// scikit-learn applies it): each next centre is the best of 2 + floor(ln k) candidates drawn with
// probability w d(x, C)^2 / potential, the one whose addition leaves the least potential.
//
// Each row keeps its squared distance to the nearest centre so far. A candidate c can only take a
// row x with d(c, x) < d(x, C), so, by the triangle inequality, only if the distance from x's centre
// to c is less than 2 d(x, C): the distances from every centre to every candidate (lower bounds of
// them, screened, in many dimensions) rule out most pairs of row and candidate before any distance
// from a row is taken. The pairs left are measured exactly, or in many dimensions screened first, a
// block of rows against all candidates through one matrix product, and only those the screen cannot
// rule out are measured exactly. The potentials are sums over exact distances in row order, so the
// pruning changes the work, never the result.
template <std::size_t D>
class PlusPlusSeeder {
public:
    explicit PlusPlusSeeder(const Problem& p) : p_(p), closest_(p.n), sums_(p.n), owner_(p.n), active_(p.n) {}

    // Writes k centres (rows of the centred data) to `centres`, and every row's nearest of them
    // (the lowest-numbered among the nearest) with its squared distance to `start`.
    void seed(Engine& engine, std::vector<double>& centres, Assignment& start) {
        const std::size_t n = p_.n, d = p_.d, k = p_.k;
        dense_ = d <= kDenseUpToD || (d <= kDenseSeedingUpToD && k <= kDenseUpToK);
        screened_ = !dense_ && d >= kScreenFromD;
        std::partial_sum(p_.w, p_.w + n, sums_.begin());
        if (screened_) centreF_.resize(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(d));
        centreNorms_.resize(k);
        addCentre(drawFromSums(sums_, engine));
        const double* first = row(rows_[0]);
        for (std::size_t i = 0; i < n; ++i) {
            closest_[i] = dist2<D>(row(i), first, d);
            owner_[i] = 0;
        }

        const auto trials = static_cast<std::size_t>(2 + std::floor(std::log(static_cast<double>(k))));
        candidates_.resize(trials);
        gains_.resize(trials);
        counts_.resize(trials);
        if (dense_) {
            distances_.resize(4 * kBlockRows);
        } else {
            taken_.resize(trials * n);
        }
        if (screened_) errors_.resize(trials);
        bool summed = false;  // whether sums_ already holds the running sums (the dense apply's)
        while (rows_.size() < k) {
            if (!summed) {
                double running = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    running += p_.w[i] * closest_[i];
                    sums_[i] = running;
                }
            }
            const double potential = sums_[n - 1];
            for (std::size_t t = 0; t < trials; ++t) {
                candidates_[t] = potential > 0.0 ? drawFromSums(sums_, engine) : fallbackCandidate();
            }
            evaluate();
            std::size_t best = 0;
            if (screened_) {
                best = chooseScreened();
            } else {
                for (std::size_t t = 1; t < trials; ++t) {
                    if (gains_[t] > gains_[best]) best = t;
                }
            }
            summed = apply(best);
        }
        centres.resize(k * d);
        for (std::size_t j = 0; j < k; ++j) std::copy(row(rows_[j]), row(rows_[j]) + d, centres.begin() + j * d);
        start.labels = std::move(owner_);
        start.dist2 = std::move(closest_);
    }

private:
    const double* row(std::size_t i) const { return p_.x.data() + i * p_.d; }
    const float* rowF(std::size_t i) const { return p_.xf.data() + i * p_.d; }

    void addCentre(std::size_t r) {
        const std::size_t j = rows_.size();
        rows_.push_back(r);
        if (screened_) std::copy(rowF(r), rowF(r) + p_.d, centreF_.data() + j * p_.d);
        centreNorms_[j] = p_.norms[r];
    }

    // Rounding can leave a potential of 0 while a row of positive weight is not yet a centre
    // (squared distances that underflow): the first such row.
    std::size_t fallbackCandidate() const {
        for (std::size_t i = 0; i < p_.n; ++i) {
            if (p_.w[i] > 0.0 && closest_[i] > 0.0) return i;
        }
        for (std::size_t i = 0; i < p_.n; ++i) {
            if (p_.w[i] > 0.0 && std::find(rows_.begin(), rows_.end(), i) == rows_.end()) return i;
        }
        throw std::logic_error("weightedKMeans: no row left to seed from");
    }

    // Counts row r as taken by candidate t if it is strictly nearer to it than to its centre.
    void measure(std::uint32_t r, std::size_t t) {
        const double d2 = dist2<D>(row(r), row(candidates_[t]), p_.d);
        if (d2 < closest_[r]) {
            gains_[t] += p_.w[r] * (closest_[r] - d2);
            taken_[t * p_.n + counts_[t]++] = r;
        }
    }

    // For every candidate, the potential it would remove (sum of w (d(x, C)^2 - d(x, c)^2) over
    // the rows it would take, in row order) and the rows it would take.
    void evaluate() {
        if (dense_) {
            evaluateAll();
            return;
        }
        const std::size_t n = p_.n, d = p_.d, m = rows_.size(), trials = candidates_.size();
        const auto ed = static_cast<Eigen::Index>(d), et = static_cast<Eigen::Index>(trials);
        // far_(j, t): a lower bound of the squared distance from centre j to candidate t, times
        // 1 / (4 guard), so that candidate t can take a row of centre j only if far_(j, t) < d(x, C)^2.
        far_.resize(m * trials);
        nearest_.resize(m);
        constexpr double toQuarter = 0.25 / kGuard;
        if (screened_) {
            candF_.resize(et, ed);
            for (std::size_t t = 0; t < trials; ++t) {
                std::copy(rowF(candidates_[t]), rowF(candidates_[t]) + d, candF_.data() + t * d);
            }
        }
        if (screened_ && m > kExactFarUpTo) {
            toCentre_.resize(static_cast<Eigen::Index>(m), et);
            toCentre_.noalias() = centreF_.topRows(static_cast<Eigen::Index>(m)) * candF_.transpose();
            for (std::size_t j = 0; j < m; ++j) {
                for (std::size_t t = 0; t < trials; ++t) {
                    const double cn = p_.norms[candidates_[t]];
                    const float dot = toCentre_(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(t));
                    const double lower =
                        p_.screen.value(centreNorms_[j], cn, dot) - p_.screen.margin(centreNorms_[j], cn);
                    far_[j * trials + t] = lower * toQuarter;
                }
            }
        } else {
            for (std::size_t j = 0; j < m; ++j) {
                for (std::size_t t = 0; t < trials; ++t) {
                    far_[j * trials + t] = dist2<D>(row(rows_[j]), row(candidates_[t]), d) * toQuarter;
                }
            }
        }
        for (std::size_t j = 0; j < m; ++j) {
            const double* f = far_.data() + j * trials;
            nearest_[j] = *std::min_element(f, f + trials);
        }
        std::fill(gains_.begin(), gains_.end(), 0.0);
        std::fill(counts_.begin(), counts_.end(), 0);
        // The rows some candidate could take, in order.
        std::size_t active = 0;
        for (std::size_t i = 0; i < n; ++i) {
            active_[active] = static_cast<std::uint32_t>(i);
            active += nearest_[owner_[i]] < closest_[i];
        }
        if (!screened_) {
            for (std::size_t b = 0; b < active; ++b) {
                const std::uint32_t r = active_[b];
                const double* f = far_.data() + owner_[r] * trials;
                for (std::size_t t = 0; t < trials; ++t) {
                    if (f[t] < closest_[r]) measure(r, t);
                }
            }
            return;
        }
        // Screened: a pair is left out unless its screened distance less the margin is below the
        // row's distance to its centre. The pairs kept (in row order for each candidate) may
        // move; their screened gains, w max(0, d(x, C)^2 - screened), are within w (margin +
        // a little) of the exact ones each, since max(0, .) moves by no more than its argument.
        std::fill(errors_.begin(), errors_.end(), 0.0);
        const bool fewCentres = p_.k <= kDenseUpToK;
        for (std::size_t at = 0; at < active; at += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, active - at);
            const auto er = static_cast<Eigen::Index>(rows);
            block_.resize(er, ed);
            for (std::size_t b = 0; b < rows; ++b) {
                std::copy(rowF(active_[at + b]), rowF(active_[at + b]) + d, block_.data() + b * d);
            }
            products_.resize(er, et);
            products_.noalias() = block_ * candF_.transpose();
            for (std::size_t b = 0; b < rows; ++b) {
                const std::uint32_t r = active_[at + b];
                const double c = closest_[r], xn = p_.norms[r], w = p_.w[r], reach = c * kGuard;
                const float* dots = products_.data() + b * trials;
                const double* f = far_.data() + owner_[r] * trials;
                for (std::size_t t = 0; t < trials; ++t) {
                    if (!(f[t] < c)) continue;
                    const double cn = p_.norms[candidates_[t]];
                    const double value = p_.screen.value(xn, cn, dots[t]), margin = p_.screen.margin(xn, cn);
                    // With few centres the screen's verdict is close to a coin toss and is taken
                    // without a jump: a pair left out adds exactly +0 to sums of terms that are
                    // never negative (the list takes its row, to be overwritten). With many, most
                    // pairs are left out and the jump is foreseen (with k = 20 at d = 64, 1.15x
                    // faster without it; with k = 1,000, 1.2x slower).
                    const auto kept = static_cast<std::uint64_t>(value - margin < reach);
                    if (!fewCentres && !kept) continue;
                    taken_[t * n + counts_[t]] = r;
                    counts_[t] += kept;
                    gains_[t] += select(kept, w * std::max(0.0, c - value), 0.0);
                    errors_[t] += select(kept, w * (margin + p_.screen.room * (c + std::abs(value))), 0.0);
                }
            }
        }
    }

    // The candidate of greatest exact gain (the first among equal ones), from the screened gains
    // when their error bounds keep it apart from every other; otherwise (close gains, or a
    // candidate drawn twice) from the exact gains, which it then measures.
    std::size_t chooseScreened() {
        const std::size_t trials = candidates_.size();
        std::size_t best = 0;
        for (std::size_t t = 1; t < trials; ++t) {
            if (gains_[t] > gains_[best]) best = t;
        }
        // Each sum of N terms in double is off by at most N 2^-53 times the sum of the terms'
        // sizes; 2^-50 (N + 1) leaves room for both sums, the screened and the exact.
        const auto spread = [&](std::size_t t) {
            return errors_[t] + static_cast<double>(counts_[t] + 1) * 0x1.0p-50 * (gains_[t] + errors_[t]);
        };
        const double low = gains_[best] - spread(best);
        bool apart = true;
        for (std::size_t t = 0; t < trials && apart; ++t) {
            if (t != best) apart = low > gains_[t] + spread(t);
        }
        if (apart) return best;
        // The exact gains, in row order, of the rows each candidate may take (the list stays as
        // it is: apply() measures the chosen one's rows again).
        const std::size_t n = p_.n;
        for (std::size_t t = 0; t < trials; ++t) {
            const double* c = row(candidates_[t]);
            gains_[t] = 0.0;
            for (std::size_t b = 0; b < counts_[t]; ++b) {
                const std::uint32_t r = taken_[t * n + b];
                const double d2 = dist2<D>(row(r), c, p_.d);
                if (d2 < closest_[r]) gains_[t] += p_.w[r] * (closest_[r] - d2);
            }
        }
        best = 0;
        for (std::size_t t = 1; t < trials; ++t) {
            if (gains_[t] > gains_[best]) best = t;
        }
        return best;
    }

    // In few dimensions a distance costs less than the bounds that would spare it, and far less
    // than a mispredicted branch: every row is measured against every candidate, without a branch,
    // a block of rows at a time. Rows a candidate does not take add exactly 0 to its gain.
    // out[b] = squared distance from c to row from + b, for b < count: by coordinate in few
    // dimensions, row by row otherwise; the same value either way.
    void distances(const double* c, std::size_t from, std::size_t count, double* out) const {
        if (p_.d <= kDenseUpToD) return p_.columns.distances(c, from, count, out);
        for (std::size_t b = 0; b < count; ++b) out[b] = dist2<D>(row(from + b), c, p_.d);
    }

    void evaluateAll() {
        const std::size_t n = p_.n, trials = candidates_.size();
        double* dist = distances_.data();
        // Four candidates at a time, each gain in a register of its own: four chains of additions
        // side by side, every one in row order. w max(0, e) is w e where the row moves and +0 where
        // it does not (a NaN e, from infinite distances, gives 0 too), and takes no branch.
        for (std::size_t t0 = 0; t0 < trials; t0 += 4) {
            const std::size_t group = std::min<std::size_t>(4, trials - t0);
            double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
            for (std::size_t at = 0; at < n; at += kBlockRows) {
                const std::size_t rows = std::min(kBlockRows, n - at);
                for (std::size_t u = 0; u < 4; ++u) {
                    distances(row(candidates_[t0 + (u < group ? u : 0)]), at, rows, dist + u * kBlockRows);
                }
                for (std::size_t b = 0; b < rows; ++b) {
                    const double c = closest_[at + b], w = p_.w[at + b];
                    const double e0 = c - dist[b], e1 = c - dist[kBlockRows + b];
                    const double e2 = c - dist[2 * kBlockRows + b], e3 = c - dist[3 * kBlockRows + b];
                    g0 += w * std::max(0.0, e0);
                    g1 += w * std::max(0.0, e1);
                    g2 += w * std::max(0.0, e2);
                    g3 += w * std::max(0.0, e3);
                }
            }
            const double g[4] = {g0, g1, g2, g3};
            for (std::size_t u = 0; u < group; ++u) gains_[t0 + u] = g[u];
        }
    }

    // Makes candidate t the next centre, moving the rows it takes to its cluster; true when it
    // has also left the running sums of the new potential in sums_.
    bool apply(std::size_t t) {
        const auto fresh = static_cast<std::uint32_t>(rows_.size());
        addCentre(candidates_[t]);
        if (dense_) {
            double* dist = distances_.data();
            double running = 0.0;
            for (std::size_t at = 0; at < p_.n; at += kBlockRows) {
                const std::size_t rows = std::min(kBlockRows, p_.n - at);
                distances(row(candidates_[t]), at, rows, dist);
                // Without a branch, which compilers otherwise make of the choice and which
                // mispredicts wherever the rows taken and those kept are mixed.
                for (std::size_t b = 0; b < rows; ++b) {
                    const double c = std::min(closest_[at + b], dist[b]);  // dist[b] if strictly less
                    const auto taken = static_cast<std::uint32_t>(dist[b] < closest_[at + b]);
                    closest_[at + b] = c;
                    owner_[at + b] ^= (owner_[at + b] ^ fresh) & (0u - taken);
                    running += p_.w[at + b] * c;
                    sums_[at + b] = running;
                }
            }
            return true;
        }
        // Of the rows listed (taken, or, screened, that may be taken), those nearer to it move; the
        // distance is measured again, which costs far less than keeping every candidate's.
        const std::uint32_t* list = taken_.data() + t * p_.n;
        const double* c = row(candidates_[t]);
        for (std::size_t b = 0; b < counts_[t]; ++b) {
            const std::uint32_t r = list[b];
            const double d2 = dist2<D>(row(r), c, p_.d);
            if (d2 < closest_[r]) {
                owner_[r] = fresh;
                closest_[r] = d2;
            }
        }
        return false;
    }

    const Problem& p_;
    bool screened_ = false, dense_ = false;
    std::vector<double> closest_;       // squared distance of each row to its nearest centre
    std::vector<double> sums_;          // running sums of w d(x, C)^2, for the draws
    std::vector<std::uint32_t> owner_;  // each row's nearest centre
    std::vector<std::uint32_t> active_;
    std::vector<std::size_t> rows_;  // the centres so far, as rows
    FloatMatrix centreF_;            // and as screened
    std::vector<double> centreNorms_;
    std::vector<std::size_t> candidates_, counts_;
    // From t x n on, the rows candidate t takes (screened: may take), counts_[t] of them.
    std::vector<std::uint32_t> taken_;
    std::vector<double> gains_, errors_, far_, nearest_, distances_;
    FloatMatrix candF_, toCentre_, block_, products_;
};

// The weighted means of the leaves of one reduction of the rows of positive weight to k by the
// coreset's tree; false when rounding stops the tree short of k leaves.
bool treeStart(const Problem& p, Engine& engine, std::vector<double>& centres) {
    WeightedPoints in, out;
    in.dimension = out.dimension = p.d;
    for (std::size_t i = 0; i < p.n; ++i) {
        if (p.w[i] > 0.0) {
            in.coordinates.insert(in.coordinates.end(), p.x.begin() + i * p.d, p.x.begin() + (i + 1) * p.d);
            in.weights.push_back(p.w[i]);
        }
    }
    TreeReducer reducer;
    reducer.reduce(in, p.k, engine, out);
    if (out.size() != p.k) return false;
    centres.resize(p.k * p.d);
    for (std::size_t j = 0; j < p.k; ++j) {
        std::copy(out.mean(j), out.mean(j) + p.d, centres.begin() + j * p.d);
        // A leaf whose rows cancel out has no direction to start from.
        if (p.spherical && !normalise(centres.data() + j * p.d, p.d)) return false;
    }
    return true;
}

// Lloyd's algorithm with Hamerly's bounds: each row keeps an upper bound u on the distance to its
// centre and a lower bound l on the distance to every other; when the centres move by delta, u
// grows by its centre's delta and l shrinks by the largest other delta. A row is measured again
// only when u exceeds both l and half the distance from its centre to the nearest other centre,
// first against its own centre alone (u made exact), then against all of them: one at a time at
// small k, at large k in blocks of rows through one matrix product (the expanded form
// |x|^2 + |c|^2 - 2 x.c), whose rounding error is bounded so that only the centres it cannot tell
// apart from the nearest are measured exactly. Labels and bounds thus never depend on the product's
// rounding, which differs between instruction sets.
template <std::size_t D>
class Lloyd {
public:
    explicit Lloyd(const Problem& p)
        : p_(p),
          dense_(p.d <= kDenseUpToD && p.k <= kDenseUpToK),
          labels_(p.n),
          upper_(dense_ ? 0 : p.n),
          lower_(dense_ ? 0 : p.n),
          own2_(dense_ ? 0 : p.n),
          shift_(p.k),
          separation_(p.k, 0.0) {
        if (dense_) {
            best2_.resize(kBlockRows);
            best_.resize(kBlockRows);
        }
    }

    // `start`, when given, is every row's nearest centre and its squared distance to it, as the
    // seeding leaves them; the first assignment is then known, without the lower bounds.
    Restart run(std::vector<double> centres, const Assignment* start = nullptr) {
        const std::size_t n = p_.n, d = p_.d, k = p_.k;
        centres_ = std::move(centres);
        if (start == nullptr) {
            if (dense_) {
                assignAll(false);
            } else {
                pending_.resize(n);
                std::iota(pending_.begin(), pending_.end(), 0u);
                assign(false);
            }
        } else {
            labels_ = start->labels;
            if (!dense_) {
                own2_ = start->dist2;
                for (std::size_t i = 0; i < n; ++i) {
                    upper_[i] = std::sqrt(own2_[i]);
                    lower_[i] = 0.0;
                }
            }
        }

        std::size_t iteration = 0;
        std::vector<double> sums(k * d), mass(k);
        while (iteration < p_.options.maxIter) {
            ++iteration;
            const double moved = update(sums, mass);
            if (dense_) {
                if (assignAll(true) == 0 || moved <= p_.tolerance) break;
                continue;
            }

            double largest = 0.0, second = 0.0;
            std::size_t argLargest = 0;
            for (std::size_t j = 0; j < k; ++j) {
                if (shift_[j] > largest) {
                    second = largest;
                    largest = shift_[j];
                    argLargest = j;
                } else if (shift_[j] > second) {
                    second = shift_[j];
                }
            }
            measureSeparation();
            pending_.clear();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t a = labels_[i];
                upper_[i] += shift_[a];
                lower_[i] -= a == argLargest ? second : largest;
                const double bound = std::max(lower_[i], separation_[a]);
                if (upper_[i] * kGuard <= bound) continue;
                own2_[i] = dist2<D>(row(i), centre(a), d);
                upper_[i] = std::sqrt(own2_[i]);
                if (upper_[i] * kGuard <= bound) continue;
                pending_.push_back(static_cast<std::uint32_t>(i));
            }
            const std::size_t changed = assign(true);
            if (changed == 0 || moved <= p_.tolerance) break;
        }

        Restart out;
        out.iterations = iteration;
        double cost = 0.0;
        for (std::size_t i = 0; i < n; ++i) cost += p_.w[i] * dist2<D>(row(i), centre(labels_[i]), d);
        out.cost = cost;
        out.centres = std::move(centres_);
        out.labels = std::move(labels_);
        return out;
    }

private:
    const double* row(std::size_t i) const { return p_.x.data() + i * p_.d; }
    const double* centre(std::size_t j) const { return centres_.data() + j * p_.d; }

    // Sets the labels and bounds of the pending rows; `keep`: a row has a label and the exact
    // squared distance to its centre (own2_), and moves only to a strictly nearer centre.
    // Returns how many rows changed label.
    std::size_t assign(bool keep) {
        if (pending_.empty()) return 0;
        const bool blocked = p_.k >= kBlockedFromK || (p_.k >= kBlockedFromKD && p_.d >= kBlockedFromD);
        return blocked ? assignBlocked(keep) : assignDirect(keep);
    }

    // Every row against every centre, a block of rows at a time and without a branch: in few
    // dimensions and for few centres, cheaper than the bounds that would spare some of it. The row
    // goes to the lowest-numbered of its nearest centres, its own among them (`keep`) winning.
    std::size_t assignAll(bool keep) {
        const std::size_t n = p_.n, d = p_.d, k = p_.k;
        std::size_t changed = 0;
        double *best2 = best2_.data(), *best = best_.data();
        for (std::size_t at = 0; at < n; at += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, n - at);
            p_.columns.nearest(centres_.data(), k, at, rows, best2, best);
            std::uint32_t* label = labels_.data() + at;
            for (std::size_t b = 0; b < rows; ++b) {
                auto to = static_cast<std::uint32_t>(best[b]);
                // The own centre, as near as the nearest, keeps the row.
                if (keep && to != label[b] && dist2<D>(row(at + b), centre(label[b]), d) == best2[b]) to = label[b];
                changed += !keep || label[b] != to;
                label[b] = to;
            }
        }
        return changed;
    }

    std::size_t assignDirect(bool keep) {
        const std::size_t d = p_.d, k = p_.k;
        std::size_t changed = 0;
        for (std::uint32_t i : pending_) {
            std::size_t best = keep ? labels_[i] : 0;
            double best2 = keep ? own2_[i] : kInf, other2 = kInf;
            for (std::size_t j = 0; j < k; ++j) {
                if (keep && j == labels_[i]) continue;
                const double d2 = dist2<D>(row(i), centre(j), d);
                if (d2 < best2) {
                    other2 = best2;
                    best2 = d2;
                    best = j;
                } else if (d2 < other2) {
                    other2 = d2;
                }
            }
            changed += finish(i, best, best2, other2, keep);
        }
        return changed;
    }

    std::size_t assignBlocked(bool keep) {
        const std::size_t d = p_.d, k = p_.k;
        const auto ed = static_cast<Eigen::Index>(d), ek = static_cast<Eigen::Index>(k);
        centreF_.resize(ek, ed);
        centreNorms_.resize(k);
        for (std::size_t j = 0; j < k; ++j) centreNorms_[j] = p_.screen.convert(centre(j), centreF_.data() + j * d, d);
        std::size_t changed = 0;
        for (std::size_t at = 0; at < pending_.size(); at += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, pending_.size() - at);
            const auto er = static_cast<Eigen::Index>(rows);
            block_.resize(er, ed);
            for (std::size_t b = 0; b < rows; ++b) {
                const float* from = p_.xf.data() + pending_[at + b] * d;
                std::copy(from, from + d, block_.data() + b * d);
            }
            products_.resize(er, ek);
            products_.noalias() = block_ * centreF_.transpose();
            for (std::size_t b = 0; b < rows; ++b) {
                const std::uint32_t i = pending_[at + b];
                const double xn = p_.norms[i];
                const float* dots = products_.data() + b * k;
                low_.resize(k);
                // The least of many values, four partial minima side by side rather than one
                // chain k long; a minimum does not depend on the order it is taken in.
                double reaches[4] = {kInf, kInf, kInf, kInf};
                for (std::size_t j = 0; j < k; ++j) {
                    const double value = p_.screen.value(xn, centreNorms_[j], dots[j]);
                    const double margin = p_.screen.margin(xn, centreNorms_[j]);
                    low_[j] = value - margin;
                    reaches[j % 4] = std::min(reaches[j % 4], value + margin);
                }
                const double reach = std::min(std::min(reaches[0], reaches[1]), std::min(reaches[2], reaches[3]));
                // Only the centres whose screened distance could be the least are measured exactly;
                // every other one is strictly farther than the nearest.
                std::size_t best = keep ? labels_[i] : k;
                double best2 = keep ? own2_[i] : kInf, others[4] = {kInf, kInf, kInf, kInf};
                for (std::size_t j = 0; j < k; ++j) {
                    if (keep && j == labels_[i]) continue;
                    if (low_[j] > reach * kGuard) {
                        others[j % 4] = std::min(others[j % 4], low_[j]);
                        continue;
                    }
                    const double d2 = dist2<D>(row(i), centre(j), d);
                    if (d2 < best2) {
                        if (best < k) others[0] = std::min(others[0], best2);
                        best2 = d2;
                        best = j;
                    } else {
                        others[0] = std::min(others[0], d2);
                    }
                }
                const double other2 = std::min(std::min(others[0], others[1]), std::min(others[2], others[3]));
                if (best == k) best = 0;  // every distance overflowed
                changed += finish(i, best, best2, other2, keep);
            }
        }
        return changed;
    }

    std::size_t finish(std::uint32_t i, std::size_t best, double best2, double other2, bool keep) {
        const bool moved = !keep || labels_[i] != best;
        labels_[i] = static_cast<std::uint32_t>(best);
        own2_[i] = best2;
        upper_[i] = std::sqrt(best2);
        lower_[i] = std::sqrt(std::max(0.0, other2));
        return moved ? 1 : 0;
    }

    // Moves each centre to the weighted mean of its rows (an empty one to the row of positive
    // weight farthest from its centre); sets shift_ and returns the sum of squared shifts.
    double update(std::vector<double>& sums, std::vector<double>& mass) {
        const std::size_t n = p_.n, d = D > 0 ? D : p_.d, k = p_.k;  // D: a loop the compiler unrolls
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(mass.begin(), mass.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = p_.w[i];
            if (!(wi > 0.0)) continue;
            double* s = sums.data() + labels_[i] * d;
            const double* x = row(i);
            for (std::size_t t = 0; t < d; ++t) s[t] += wi * x[t];
            mass[labels_[i]] += wi;
        }
        previous_ = centres_;
        std::vector<std::size_t> empty;
        for (std::size_t j = 0; j < k; ++j) {
            if (mass[j] > 0.0) {
                for (std::size_t t = 0; t < d; ++t) centres_[j * d + t] = sums[j * d + t] / mass[j];
            } else {
                empty.push_back(j);
            }
        }
        if (!empty.empty()) relocate(empty, sums, mass);
        if (p_.spherical) {
            // The unit centre nearest a cluster's rows is its weighted mean's direction.
            for (std::size_t j = 0; j < k; ++j) {
                double* c = centres_.data() + j * d;
                if (normalise(c, d)) continue;
                // A mean of zero: the centre stays where it was, on the sphere (a start taken from a
                // mean of rows may not have been; a zero one, which has no direction, takes the first
                // axis).
                std::copy(previous_.begin() + j * d, previous_.begin() + (j + 1) * d, c);
                if (!normalise(c, d)) c[0] = 1.0;
            }
        }
        double moved = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double s2 = dist2<D>(centre(j), previous_.data() + j * d, d);
            shift_[j] = std::sqrt(s2);
            moved += s2;
        }
        return moved;
    }

    // The empty clusters, in order, take the rows of positive weight farthest from their new
    // centres (ties to the lower row), each taken out of its cluster's mean.
    void relocate(const std::vector<std::size_t>& empty, std::vector<double>& sums, std::vector<double>& mass) {
        const std::size_t n = p_.n, d = p_.d;
        std::vector<std::pair<double, std::uint32_t>> far;
        for (std::size_t i = 0; i < n; ++i) {
            if (p_.w[i] > 0.0) far.emplace_back(dist2<D>(row(i), centre(labels_[i]), d), static_cast<std::uint32_t>(i));
        }
        const std::size_t take = std::min(empty.size(), far.size());
        std::partial_sort(far.begin(), far.begin() + take, far.end(), [](const auto& a, const auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        for (std::size_t e = 0; e < take; ++e) {
            const std::uint32_t i = far[e].second;
            const std::size_t from = labels_[i];
            const double wi = p_.w[i];
            mass[from] -= wi;
            for (std::size_t t = 0; t < d; ++t) {
                sums[from * d + t] -= wi * row(i)[t];
                if (mass[from] > 0.0) centres_[from * d + t] = sums[from * d + t] / mass[from];
            }
            std::copy(row(i), row(i) + d, centres_.begin() + empty[e] * d);
        }
    }

    // Half the distance from each centre to its nearest other centre, or 0 where not worth it.
    void measureSeparation() {
        const std::size_t d = p_.d, k = p_.k;
        if (k > kSeparationUpToK) return;
        std::fill(separation_.begin(), separation_.end(), kInf);
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = a + 1; b < k; ++b) {
                const double half = 0.5 * std::sqrt(dist2<D>(centre(a), centre(b), d));
                separation_[a] = std::min(separation_[a], half);
                separation_[b] = std::min(separation_[b], half);
            }
        }
        if (k == 1) separation_[0] = kInf;
    }

    const Problem& p_;
    const bool dense_;  // every row measured against every centre, without bounds
    std::vector<double> centres_, previous_;
    std::vector<std::uint32_t> labels_;
    std::vector<double> upper_, lower_, own2_;
    std::vector<double> shift_, separation_;
    std::vector<std::uint32_t> pending_;  // rows to measure against every centre
    std::vector<double> best2_, best_;    // assignAll's, for a block of rows
    std::vector<double> centreNorms_, low_;
    FloatMatrix centreF_, block_, products_;
};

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
            PlusPlusSeeder<D>(p).seed(engine, centres, start);
            return Lloyd<D>(p).run(std::move(centres), &start);
        }
    }
    return Lloyd<D>(p).run(std::move(centres));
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

}  // namespace

KMeansResult weightedKMeans(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                            const KMeansOptions& options) {
    // 1. Refusals, before any work.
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
    const bool spherical = options.metric == KMeansMetric::Cosine;
    if (spherical) {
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
    if (n < k || distinctRows(rows, n, d, weights, k) < k) {
        refuse("fewer than k = " + std::to_string(k) + " distinct rows of positive weight");
    }

    // 2. The rows centred on their weighted mean; the tolerance from their weighted variance.
    Problem p;
    p.n = n;
    p.d = d;
    p.k = k;
    p.options = options;
    p.spherical = spherical;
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
    p.tolerance = options.tol * variance / (total * static_cast<double>(d));
    if (options.init == KMeansInit::Given) {
        p.given.resize(k * d);
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t t = 0; t < d; ++t) {
                p.given[j * d + t] = options.centres[j * d + t] - mean[t];
                largest = std::max(largest, std::abs(p.given[j * d + t]));
            }
            if (spherical) normalise(p.given.data() + j * d, d);
        }
    }
    // Every centre is a row, a mean of rows or a given centre: none has a larger coordinate.
    p.screen.setUp(largest, d);
    if (d <= kDenseUpToD) p.columns.setUp(p.x, n, d);
    p.xf.resize(n * d);
    p.norms.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.norms[i] = p.screen.convert(&p.x[i * d], &p.xf[i * d], d);

    // 3. The restarts, each from a seed of its own drawn in restart order, on the worker pool.
    const std::size_t count = options.init == KMeansInit::Given ? 1 : options.nInit;
    Engine master(options.seed);
    std::vector<std::uint64_t> seeds(count);
    for (std::uint64_t& s : seeds) s = master();
    std::vector<Restart> results(count);
    runAll(p, seeds, results, options.threads);

    // 4. The least cost, the lowest restart among equal ones; its centres moved back.
    std::size_t best = 0;
    for (std::size_t r = 1; r < count; ++r) {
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
    out.cost = spherical ? 0.5 * results[best].cost : results[best].cost;
    out.iterations = results[best].iterations;
    out.restart = best;
    return out;
}

}  // namespace mervane
