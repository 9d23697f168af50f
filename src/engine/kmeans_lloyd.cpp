// Lloyd's algorithm with Hamerly's bounds (Hamerly 2010), in the paper's steps, per iteration:
//  1. move every centre to the weighted mean of its rows, and note how far each moved;
//  2. update each row's bounds: its upper bound u grows by its centre's move, its lower bound l
//     shrinks by the largest move of another centre;
//  3. a row whose u is at most max(l, half the distance from its centre to the nearest other) keeps
//     its centre unmeasured; otherwise u is made exact, and if the test still fails the row is
//     measured against every centre (the blocked assignment at large k).
#include "kmeans_lloyd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

#include <Eigen/Dense>

namespace mervane::kmeans {

namespace {

// A row whose bounds fail is measured against all centres through one matrix product per block of
// rows from this many centres on, or from kBlockedFromKD in at least kBlockedFromD dimensions;
// below, one distance at a time is as fast.
constexpr std::size_t kBlockedFromK = 32;
constexpr std::size_t kBlockedFromKD = 8;
constexpr std::size_t kBlockedFromD = 16;
// The half-distance from each centre to its nearest other centre (Hamerly's second test) costs
// k^2 / 2 distances per iteration, which at large k outweighs the rows it spares.
constexpr std::size_t kSeparationUpToK = 128;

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

}  // namespace

template <std::size_t D>
Restart runLloyd(const Problem& p, std::vector<double> centres, const Assignment* start) {
    return Lloyd<D>(p).run(std::move(centres), start);
}

#define MERVANE_RUN_LLOYD(D) template Restart runLloyd<D>(const Problem&, std::vector<double>, const Assignment*);
MERVANE_KMEANS_DIMENSIONS(MERVANE_RUN_LLOYD)
#undef MERVANE_RUN_LLOYD

}  // namespace mervane::kmeans
