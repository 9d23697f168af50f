// WeightedCoreset's cascade: rows appended to bucket 0, a full bucket 0 reduced with the seeds
// drawn for it, and the result carried up the levels like the digits of a binary counter.
#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>

#include "coreset_private.h"
#include "mervane/WeightedCoreset.h"
#include "mervane/tree_reducer.h"

namespace mervane {

template <typename T>
void WeightedCoreset::append(const T* rows, const double* weights, const double* means, const double* spreads,
                             std::size_t n, std::size_t d) {
    if (dimension_ == 0) {
        dimension_ = d;
        for (WeightedPoints& bucket : buckets_) bucket.dimension = d;
        reduced_.dimension = d;
    }
    // From here on nothing allocates and nothing throws. Runs of rows of positive weight are
    // copied into bucket 0 in one piece each, up to its capacity.
    WeightedPoints& first = buckets_[0];
    for (std::size_t i = 0; i < n;) {
        if (weights != nullptr && !(weights[i] > 0.0)) {
            ++i;
            continue;
        }
        const std::size_t room = bufferRows() - first.size();
        std::size_t j = i + 1;
        while (j < n && j - i < room && (weights == nullptr || weights[j] > 0.0)) ++j;
        // Single-precision rows are kept as they came in a buffer of such rows only, when the
        // buffers have room for them; a buffer that takes rows of another kind holds doubles.
        const bool keepFloats = std::is_same_v<T, float> && (bufferRoom_ & kFloatRows) != 0 && first.isRaw() &&
                                (first.size() == 0 || first.hasFloatRows());
        if (!keepFloats) first.widen();
        if (means != nullptr) first.materialize();
        if (means != nullptr || !first.isRaw()) {
            if (means != nullptr) {
                first.means.insert(first.means.end(), means + i * d, means + j * d);
            } else {
                first.means.insert(first.means.end(), rows + i * d, rows + j * d);
            }
            if (spreads != nullptr) {
                first.spreads.insert(first.spreads.end(), spreads + i, spreads + j);
            } else {
                first.spreads.resize(first.spreads.size() + (j - i), 0.0);
            }
        }
        if (j - i == room && means == nullptr && readsInPlace<T>(keepFloats)) {
            fillWith(rows + i * d, weights == nullptr ? ones_.data() : weights + i, room);
            i = j;
            continue;
        }
        if (keepFloats) {
            first.floatCoordinates.insert(first.floatCoordinates.end(), rows + i * d, rows + j * d);
        } else {
            first.coordinates.insert(first.coordinates.end(), rows + i * d, rows + j * d);
        }
        if (weights == nullptr) {
            first.weights.resize(first.weights.size() + (j - i), 1.0);
        } else {
            first.weights.insert(first.weights.end(), weights + i, weights + j);
        }
        i = j;
        if (first.size() == bufferRows()) {
            fill();
        }
    }
}

template void WeightedCoreset::append<double>(const double*, const double*, const double*, const double*, std::size_t,
                                              std::size_t);
template void WeightedCoreset::append<float>(const float*, const double*, const double*, const double*, std::size_t,
                                             std::size_t);

// The seeds of a reduction and of every carry it will make are drawn when bucket 0 fills, in
// stream order; which levels it will carry through follows from occupied_ alone.
std::unique_ptr<WeightedCoreset::Reduction> WeightedCoreset::nextReduction() {
    std::unique_ptr<Reduction> r;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        progress_.wait(lock, [this] { return !spare_.empty(); });
        r = std::move(spare_.back());
        spare_.pop_back();
    }
    if (bufferFactor_ > 1) r->seed = engine_();
    r->carrySeeds.clear();
    std::size_t level = 1;
    for (; level < buckets_.size() && (occupied_ >> level & 1u); ++level) {
        r->carrySeeds.push_back(engine_());
        occupied_ &= ~(std::uint64_t{1} << level);
    }
    occupied_ |= std::uint64_t{1} << std::min(level, buckets_.size() - 1);
    return r;
}

// Wide rows that fill bucket 0 are reduced from the caller's batch where they lie, together with
// the rows bucket 0 holds, rather than copied in first: copies of wide rows are a large share of a
// stream's time (docs/performance.md, "Choices in the code"). Only with one thread, whose
// reduction is over before insert() returns, where prepare() made the unit weights (for buffers of
// more than kReadInPlaceAbove bytes: in the cache a copy costs little, and reading rows from two
// places costs a choice per row), and only for input rows of the buffer's own kind, which a copy
// would leave exactly as they are.
template <typename T>
bool WeightedCoreset::readsInPlace(bool keepFloats) const {
    const WeightedPoints& first = buckets_[0];
    const bool sameKind = std::is_same_v<T, float> ? keepFloats : first.size() == 0 || !first.hasFloatRows();
    return threads_ == 1 && ones_.size() == bufferRows() && first.isRaw() && sameKind;
}

template <typename T>
void WeightedCoreset::fillWith(const T* rows, const double* weights, std::size_t n) {
    std::unique_ptr<Reduction> r = nextReduction();
    r->result.clear();
    Engine engine(r->seed);
    r->reducer.reduce(buckets_[0], rows, weights, n, capacity_, engine, r->result);
    buckets_[0].clear();
    carry(*r);
    std::lock_guard<std::mutex> hold(mutex_);
    spare_.push_back(std::move(r));
}

// Carries a reduced buffer up: at every occupied level, the carried rows and that level's rows are
// reduced together (read where they are, not copied into one set) with the next of the buffer's
// carry seeds; the first empty level, or the last one, takes the result. The results alternate
// between reduced_ and the reduction's own result, whichever the carried rows are not in.
void WeightedCoreset::carry(Reduction& r) const {
    WeightedPoints* up = r.reduce ? &r.result : &r.rows;
    std::size_t level = 1, step = 0;
    for (; level < buckets_.size() && buckets_[level].size() != 0; ++level) {
        WeightedPoints* out = up == &reduced_ ? &r.result : &reduced_;
        out->clear();
        // Float samples meet double ones only in a stream of both kinds: then both are doubles.
        if (up->hasFloatRows() != buckets_[level].hasFloatRows()) {
            up->widen();
            buckets_[level].widen();
        }
        Engine engine(r.carrySeeds.at(step++));
        reducer_->reduce(*up, buckets_[level], capacity_, engine, *out);
        buckets_[level].clear();
        up = out;
    }
    // The target level is empty and, like every buffer that passes through here, has room for
    // capacity rows, so trading storage keeps room everywhere and copies nothing.
    buckets_[std::min(level, buckets_.size() - 1)].swapRows(*up);
    r.rows.clear();
    r.result.clear();
}

}  // namespace mervane
