// The coreset's face: construction, insertion and merging (checked, then room made by
// coreset_room.cpp, then appended by coreset_cascade.cpp), moves, and the reads. The threads'
// queue is coreset_queue.cpp's.
#include "mervane/WeightedCoreset.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "coreset_checks.h"
#include "coreset_private.h"
#include "mervane/tree_reducer.h"

namespace mervane {

WeightedCoreset::WeightedCoreset(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor,
                                 std::optional<std::uint64_t> seed)
    : WeightedCoreset(capacity, nBuckets, bufferFactor, Engine(seed ? *seed : seedFromDevice())) {}

WeightedCoreset::WeightedCoreset(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor, Engine engine)
    : capacity_(capacity), bufferFactor_(bufferFactor), engine_(engine) {
    checkSettings(capacity, nBuckets, bufferFactor);
    buckets_.resize(nBuckets);
}

void WeightedCoreset::insert(const double* rows, std::size_t n, std::size_t d, const double* weights) {
    insertInput(rows, n, d, weights);
}

void WeightedCoreset::insert(const float* rows, std::size_t n, std::size_t d, const double* weights) {
    insertInput(rows, n, d, weights);
}

template <typename T>
void WeightedCoreset::insertInput(const T* rows, std::size_t n, std::size_t d, const double* weights) {
    if (n == 0) {
        return;
    }
    if (d == 0) {
        throw std::invalid_argument("Rows must have at least one coordinate");
    }
    if (dimension_ != 0 && d != dimension_) {
        throw std::invalid_argument("Rows have " + std::to_string(d) +
                                    " coordinates but the coreset holds points of dimension " +
                                    std::to_string(dimension_));
    }
    const auto [kept, incoming] = checkRows(rows, n, d, weights);
    checkTotalWeight(incoming);
    prepare(kept, d, std::is_same_v<T, float> ? kFloatRows : kDoubleRows);  // may throw; nothing has changed yet
    total_ += incoming;
    append(rows, weights, nullptr, nullptr, n, d);
}

void WeightedCoreset::checkTotalWeight(double incoming) const { checkTotal(total_ + incoming); }

void WeightedCoreset::takeFrom(WeightedCoreset& other) {
    other.waitForReductions();
    capacity_ = other.capacity_;
    bufferFactor_ = other.bufferFactor_;
    dimension_ = other.dimension_;
    threads_ = other.threads_;
    occupied_ = other.occupied_;
    total_ = other.total_;
    reservedLevels_ = other.reservedLevels_;
    reductions_ = other.reductions_;
    bufferRoom_ = other.bufferRoom_;
    spareRoom_ = other.spareRoom_;
    engine_ = other.engine_;  // trivially copyable: a move would copy it too
    buckets_ = std::move(other.buckets_);
    reduced_ = std::move(other.reduced_);
    reducer_ = std::move(other.reducer_);
    spare_ = std::move(other.spare_);
    other.reductions_ = 0;
    other.bufferRoom_ = 0;
    other.spareRoom_ = 0;
    other.reservedLevels_ = 0;
}

// Moving waits for the other's pending reductions, whose workers hold a pointer to it.
WeightedCoreset::WeightedCoreset(WeightedCoreset&& other) noexcept { takeFrom(other); }

WeightedCoreset& WeightedCoreset::operator=(WeightedCoreset&& other) noexcept {
    if (this != &other) {
        waitForReductions();
        takeFrom(other);
    }
    return *this;
}

WeightedCoreset::~WeightedCoreset() {
    try {
        waitForReductions();
    } catch (...) {  // a worker's failure, which nobody is left to be told of
    }
}

void WeightedCoreset::merge(const WeightedCoreset& other) {
    const WeightedPoints incoming = other.heldPoints();  // a copy, so that other may be this coreset
    if (incoming.size() == 0) {
        return;
    }
    if (dimension_ != 0 && incoming.dimension != dimension_) {
        throw std::invalid_argument("Cannot merge a coreset of dimension " + std::to_string(incoming.dimension) +
                                    " into one of dimension " + std::to_string(dimension_));
    }
    double adding = 0.0;  // other.totalWeight(), from the copy in hand
    for (double w : incoming.weights) adding += w;
    checkTotalWeight(adding);
    prepare(incoming.size(), incoming.dimension, kDoubleRows | kSummaryRows);
    total_ += adding;
    append(incoming.coordinates.data(), incoming.weights.data(), incoming.means.data(), incoming.spreads.data(),
           incoming.size(), incoming.dimension);
}

WeightedPoints WeightedCoreset::heldPoints() const {
    waitForReductions();
    WeightedPoints all;
    all.dimension = dimension_;
    reserveRows(all, heldCount(), dimension_);
    for (const WeightedPoints& bucket : buckets_) all.append(bucket);
    all.materialize();
    return all;
}

WeightedPoints WeightedCoreset::points() const {
    waitForReductions();
    // A stream of its own, derived from the engine's state without advancing it.
    Engine copy = engine_;
    Engine engine(copy() ^ kReadKey);
    WeightedPoints out;
    out.dimension = dimension_;
    // Input rows of double precision in bucket 0 are read where they are, with the levels copied
    // behind them: to the bit the reduction of everything held as one set, without a copy of the
    // buffer (up to 32,000 rows with its means, which a first read paid for in page faults).
    const WeightedPoints& buffer = buckets_[0];
    const std::size_t held = heldCount();
    bool inPlace = buffer.size() != 0 && buffer.isRaw() && !buffer.hasFloatRows() && held > capacity_;
    for (std::size_t level = 1; inPlace && level < buckets_.size(); ++level) {
        inPlace = !buckets_[level].hasFloatRows();
    }
    if (inPlace) {
        WeightedPoints levels;
        levels.dimension = dimension_;
        reserveRows(levels, held - buffer.size(), dimension_);
        for (std::size_t level = 1; level < buckets_.size(); ++level) levels.append(buckets_[level]);
        if (levels.size() != 0) {
            reserveRows(out, capacity_, dimension_);
            TreeReducer reducer;
            reducer.reduce(buffer, levels, capacity_, engine, out);
            return out;
        }
    }
    WeightedPoints all = heldPoints();
    if (all.size() <= capacity_) {
        return all;
    }
    reserveRows(out, capacity_, dimension_);
    TreeReducer reducer;
    reducer.reduce(all, capacity_, engine, out);
    return out;
}

double WeightedCoreset::totalWeight() const {
    waitForReductions();
    double total = 0.0;
    for (const WeightedPoints& bucket : buckets_) {
        for (double w : bucket.weights) total += w;
    }
    return total;
}

std::size_t WeightedCoreset::bucketSize(std::size_t level) const {
    waitForReductions();
    return buckets_.at(level).size();
}

std::size_t WeightedCoreset::heldCount() const {
    waitForReductions();
    std::size_t count = 0;
    for (const WeightedPoints& bucket : buckets_) count += bucket.size();
    return count;
}

}  // namespace mervane