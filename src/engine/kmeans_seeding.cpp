// Greedy k-means++ seeding (Arthur and Vassilvitskii 2007), in the steps of the paper:
//  1. the first centre is a row drawn with probability w / W;
//  2. each next centre is chosen among 2 + floor(ln k) candidates drawn with probability
//     w d(x, C)^2 / potential (the greedy variant's local trials), as the one whose addition leaves
//     the least potential;
//  3. until there are k centres.
// The pruning by the triangle inequality and the single-precision screen (kmeans_screen.h) change
// the work of step 2, never its result. The tree's start is the other one the driver offers.
#include "kmeans_seeding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include <Eigen/Dense>

#include "branch_free.h"
#include "mervane/tree_reducer.h"
#include "mervane/weighted_points.h"

namespace mervane::kmeans {

namespace {

// From this many coordinates on, the seeding screens distances in single precision first (unless
// it measures every pair, below); in fewer, an exact distance costs less than the screen.
constexpr std::size_t kScreenFromD = 12;
// The seeding measures every row against every candidate also up to this many coordinates while
// there are at most kDenseUpToK centres: with so few, the bounds rule out little.
constexpr std::size_t kDenseSeedingUpToD = 16;
// Up to this many centres the seeding measures them against the candidates exactly: a matrix
// product of so few rows costs more to set up than the distances.
constexpr std::size_t kExactFarUpTo = 64;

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
                    // pairs are left out and the jump is foreseen.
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

}  // namespace

template <std::size_t D>
void seedPlusPlus(const Problem& p, Engine& engine, std::vector<double>& centres, Assignment& start) {
    PlusPlusSeeder<D>(p).seed(engine, centres, start);
}

#define MERVANE_SEED_PLUS_PLUS(D) \
    template void seedPlusPlus<D>(const Problem&, Engine&, std::vector<double>&, Assignment&);
MERVANE_KMEANS_DIMENSIONS(MERVANE_SEED_PLUS_PLUS)
#undef MERVANE_SEED_PLUS_PLUS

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

}  // namespace mervane::kmeans
