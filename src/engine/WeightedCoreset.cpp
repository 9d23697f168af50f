#include "mervane/WeightedCoreset.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "huge_pages.h"
#include "mervane/tree_reducer.h"
#include "test_hooks.h"
#include "worker_pool.h"

namespace mervane {

// One full buffer on its way up: its rows, the seeds drawn for it when it filled, and its result.
// Its worker touches nothing else until it reports back.
struct WeightedCoreset::Reduction {
    WeightedPoints rows;    // the full buffer
    WeightedPoints result;  // its reduction to capacity rows
    TreeReducer reducer;
    std::size_t capacity = 0;
    bool reduce = false;  // false with a buffer factor of 1: the rows are carried as they are
    std::uint64_t seed = 0;
    std::vector<std::uint64_t> carrySeeds;  // one per carry, lowest level first
    bool done = false;                      // guarded by the coreset's mutex
    std::uint64_t generation = 0;           // the worker pool's, when it was handed over

    void run() {
        result.clear();
        if (reduce) {
            Engine engine(seed);
            reducer.reduce(rows, capacity, engine, result);
        }
    }
};

namespace {

std::size_t bitLength(std::uint64_t v) {
    std::size_t bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

// Kinds of rows a buffer may have room for, as bits: input rows in double or single precision,
// summary rows (double rows with means and spreads).
enum Room : unsigned { kDoubleRows = 1, kFloatRows = 2, kSummaryRows = 4 };

// Above this many bytes of coordinates a buffer, no spare reduction is kept behind the queued one.
constexpr std::size_t kSpareBufferBytes = std::size_t{8} << 20;
// Buffers of more bytes of rows than this are reduced from the caller's rows (readsInPlace()).
constexpr std::size_t kReadInPlaceAbove = std::size_t{8} << 20;

// The kinds of rows a set holds.
unsigned roomFor(const WeightedPoints& p) {
    if (p.size() == 0) return 0;
    if (p.hasFloatRows()) return kFloatRows;
    return p.isRaw() ? kDoubleRows : kDoubleRows | kSummaryRows;
}

// Room for rows x d coordinates of the kinds in `room` and their weights,
// or std::bad_alloc when that does not fit in a size_t.
void reserveRoom(WeightedPoints& p, std::size_t rows, std::size_t d, unsigned room) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / sizeof(double);
    if (d != 0 && rows > most / d) throw std::bad_alloc();
    if (room & kDoubleRows) reserveAdvised(p.coordinates, rows * d);
    if (room & kFloatRows) reserveAdvised(p.floatCoordinates, rows * d);
    if (room & kSummaryRows) {
        reserveAdvised(p.means, rows * d);
        p.spreads.reserve(rows);
    }
    p.weights.reserve(rows);
}

// Room for rows of all four fields in double precision, as every summary is kept.
void reserveRows(WeightedPoints& p, std::size_t rows, std::size_t d) {
    reserveRoom(p, rows, d, kDoubleRows | kSummaryRows);
}

void checkSettings(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor) {
    if (capacity == 0) {
        throw std::invalid_argument("Capacity must be at least 1");
    }
    if (nBuckets < 2 || nBuckets > WeightedCoreset::kMaxBuckets) {
        throw std::invalid_argument("Number of buckets must be between 2 and " +
                                    std::to_string(WeightedCoreset::kMaxBuckets));
    }
    if (bufferFactor < 1 || bufferFactor > WeightedCoreset::kMaxBufferFactor) {
        throw std::invalid_argument("Buffer factor must be between 1 and " +
                                    std::to_string(WeightedCoreset::kMaxBufferFactor));
    }
    // Row indices inside a reduction are 32-bit, and a read reduces every bucket at once.
    if (capacity > ((std::size_t{1} << 32) - 1) / (nBuckets + bufferFactor)) {
        throw std::invalid_argument("Capacity times (number of buckets + buffer factor) must stay below 2^32");
    }
}

// What checkRows finds in a batch: the rows of positive weight, and the weight they add.
struct BatchWeight {
    std::size_t kept;
    double incoming;
};

// The checks every batch of n > 0 rows of d > 0 coordinates passes before anything changes.
template <typename T>
BatchWeight checkRows(const T* rows, std::size_t n, std::size_t d, const double* weights) {
    // x * 0 is NaN exactly when x is NaN or infinite, so one sum over the batch, which the
    // compiler vectorises, finds out whether any coordinate is; only then is the culprit looked for.
    // The sum runs in 32 lanes, so that the additions do not wait on each other: with 4 the check
    // took 6% of a stream's time at 64 features, waiting on one chain of vector additions. Any
    // order finds a NaN, which survives every addition.
    constexpr std::size_t kLanes = 32;
    T probe[kLanes] = {};
    const std::size_t values = n * d;
    std::size_t v = 0;
    for (; v + kLanes <= values; v += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) probe[l] += rows[v + l] * T(0);
    }
    for (; v < values; ++v) probe[0] += rows[v] * T(0);
    T any = 0;
    for (std::size_t l = 0; l < kLanes; ++l) any += probe[l];
    if (!std::isfinite(any)) {
        for (std::size_t i = 0; i < values; ++i) {
            if (!std::isfinite(rows[i])) {
                throw std::invalid_argument("Row " + std::to_string(i / d) + " has a NaN or infinite coordinate");
            }
        }
    }
    std::size_t kept = n;
    double incoming = static_cast<double>(n);
    if (weights != nullptr) {
        kept = 0;
        incoming = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weights[i];
            if (!std::isfinite(w)) {
                throw std::invalid_argument("Weight of row " + std::to_string(i) + " is NaN or infinite");
            }
            if (w < 0.0) {
                throw std::invalid_argument("Weight of row " + std::to_string(i) + " is negative");
            }
            kept += w > 0.0 ? 1 : 0;
            incoming += w;
        }
    }
    return {kept, incoming};
}

void checkTotal(double total) {
    if (!(total <= WeightedCoreset::kMaxTotalWeight)) {
        throw std::invalid_argument("The total weight would overflow: weights must add up to at most 8.9e307");
    }
}

// The key that turns the engine's next output into the seed of a read's reduction: a stream of the
// read's own, so that reading does not advance the engine.
constexpr std::uint64_t kReadKey = 0x9e3779b97f4a7c15ULL;

}  // namespace

WeightedCoreset::WeightedCoreset(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor,
                                 std::optional<std::uint64_t> seed)
    : WeightedCoreset(capacity, nBuckets, bufferFactor, Engine(seed ? *seed : seedFromDevice())) {}

WeightedCoreset::WeightedCoreset(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor, Engine engine)
    : capacity_(capacity), bufferFactor_(bufferFactor), engine_(std::move(engine)) {
    checkSettings(capacity, nBuckets, bufferFactor);
    buckets_.resize(nBuckets);
}

void WeightedCoreset::prepare(std::size_t incoming, std::size_t d, unsigned kind) {
    // Bucket levels form a binary counter that grows by one per fill of bucket 0: after F more
    // fills, no level above max(highest occupied, bitlength(F)) + 1 can be reached (pending
    // reductions included: occupied_ is the state once they are carried).
    const std::size_t fills = (buckets_[0].size() + incoming) / bufferRows();
    const std::size_t highest = occupied_ == 0 ? 0 : bitLength(occupied_) - 1;
    const std::size_t reach = std::min(buckets_.size() - 1, std::max(highest, bitLength(fills)) + 1);
    // The buffers (bucket 0's and every reduction's, which trade storage) have room for the kinds
    // of rows that came so far: the batch's, and what bucket 0 holds, which the batch may join as
    // doubles. A stream of one kind thus takes room for that kind only: single-precision rows half
    // of what double rows take, and no means for rows that are their own. With a buffer factor of
    // 1 the buffers also trade storage with the levels, so they keep room for summary rows, and
    // single-precision rows are widened as they are copied in. With one thread bucket 0 is reduced
    // where it is (fill()) and the reductions' buffers stay empty: they make room once there are
    // more threads.
    unsigned room = bufferRoom_ | kind | roomFor(buckets_[0]);
    if (bufferFactor_ == 1) room = kDoubleRows | kSummaryRows;
    const unsigned spareRoom = threads_ == 1 ? spareRoom_ : room;
    // Summaries of float rows keep their samples as floats too (a quarter less than doubles at
    // many features): the levels and the results make room for them once float rows come.
    const unsigned summaryRoom = kDoubleRows | kSummaryRows | (room & kFloatRows);
    const bool newFloats = (room & ~bufferRoom_ & kFloatRows) != 0;
    if ((spareRoom != spareRoom_ || newFloats) && reductions_ > 0) {
        // Room for a new kind, or for the first time: every reduction makes it, once back among
        // the spares, and so do the levels, which no carry holds then.
        waitForReductions();
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& r : spare_) {
            reserveRoom(r->rows, bufferRows(), d, spareRoom);
            reserveRoom(r->result, capacity_, d, summaryRoom);
        }
    }
    if (newFloats) {
        for (std::size_t level = 1; level <= reservedLevels_; ++level) {
            reserveRoom(buckets_[level], capacity_, d, summaryRoom);
        }
        if (reductions_ > 0) reserveRoom(reduced_, capacity_, d, summaryRoom);
    }
    reserveRoom(buckets_[0], bufferRows(), d, room);
    // Levels up to reservedLevels_ may be in a carry's hands; those above are touched by none.
    for (std::size_t level = reservedLevels_ + 1; level <= reach; ++level) {
        reserveRoom(buckets_[level], capacity_, d, summaryRoom);
    }
    reservedLevels_ = std::max(reservedLevels_, reach);
    if (fills > 0) {
        const std::size_t kindBytes = (kind & kFloatRows) != 0 ? sizeof(float) : sizeof(double);
        const bool inPlace = threads_ == 1 && bufferFactor_ > 1 && bufferRows() * d * kindBytes > kReadInPlaceAbove;
        if (inPlace && ones_.size() != bufferRows()) ones_.assign(bufferRows(), 1.0);
        if (reductions_ == 0) {  // the carriers' own storage, made room for before any carry runs
            reserveRoom(reduced_, capacity_, d, summaryRoom);
            if (!reducer_) reducer_ = std::make_unique<TreeReducer>();
            reducer_->reserve(2 * capacity_, capacity_, d, true);
        }
        // One reduction on the caller's thread; or `threads` running, one queued behind them and one
        // filling, so that a worker that finishes finds its next buffer ready rather than waiting
        // for the caller to copy one (with only `threads` + 1, two threads streamed 1.85x one
        // thread's rate; with one more, 2.0x). Buffers of wide rows are what the memory is made
        // of, and there the spare costs more than it saves: at 784 float features (25 MB a
        // buffer) it holds a sixth of the engine's memory with two threads, for 2-4% of the speed.
        const std::size_t rowBytes = d * ((spareRoom & kDoubleRows) != 0 ? sizeof(double) : sizeof(float));
        const bool wide = bufferRows() * rowBytes > kSpareBufferBytes;
        const std::size_t wanted = threads_ == 1 ? 1 : threads_ + (wide ? 1 : 2);
        for (; reductions_ < wanted; ++reductions_) {
            auto r = std::make_unique<Reduction>();
            r->rows.dimension = r->result.dimension = d;
            reserveRoom(r->rows, bufferRows(), d, spareRoom);
            reserveRoom(r->result, capacity_, d, summaryRoom);
            r->reducer.reserve(bufferRows(), capacity_, d);
            r->carrySeeds.reserve(buckets_.size());
            r->capacity = capacity_;
            r->reduce = bufferFactor_ > 1;
            std::lock_guard<std::mutex> hold(mutex_);
            spare_.push_back(std::move(r));
            test_hooks::reach(test_hooks::Point::made);
        }
    }
    bufferRoom_ = room;
    spareRoom_ = spareRoom;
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
// the rows bucket 0 holds, rather than copied in first: at 784 float features the copies took 9%
// of a stream's time. Only with one thread, whose reduction is over before insert() returns, where
// prepare() made the unit weights (for buffers of more than kReadInPlaceAbove bytes: in the cache a
// copy costs little, and reading rows from two places costs a choice per row), and only for input
// rows of the buffer's own kind, which a copy would leave exactly as they are.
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

// Bucket 0 is full. Its rows go to a reduction, and bucket 0 takes the reduction's empty buffer.
void WeightedCoreset::fill() {
    std::unique_ptr<Reduction> r = nextReduction();
    r->rows.swapRows(buckets_[0]);

    if (threads_ == 1) {
        r->run();
        carry(*r);
        // Bucket 0 takes its own storage back: with one thread a single buffer ever holds rows.
        r->rows.swapRows(buckets_[0]);
        std::lock_guard<std::mutex> hold(mutex_);
        spare_.push_back(std::move(r));
        return;
    }
    Reduction* job = r.get();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        job->done = false;
        job->generation = WorkerPool::shared().generation();
        pending_.push_back(std::move(r));
    }
    const auto task = [this, job] {
        try {
            job->run();
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            failure_ = std::current_exception();
        }
        reduced(job);
    };
    try {
        WorkerPool::shared().submit(task, threads_);
    } catch (...) {  // no worker could be started: the reduction runs here
        task();
    }
}

void WeightedCoreset::reduced(Reduction* r) {
    std::unique_lock<std::mutex> lock(mutex_);
    r->done = true;
    carryReady(lock);
}

// With the lock held: carries the reductions at the front of the queue that are done, in order,
// unless another thread is at it (it will find them when it comes back for the lock).
void WeightedCoreset::carryReady(std::unique_lock<std::mutex>& lock) const {
    while (!carrying_ && !pending_.empty() && pending_.front()->done) {
        std::unique_ptr<Reduction> next = std::move(pending_.front());
        pending_.pop_front();
        carrying_ = true;
        lock.unlock();
        test_hooks::reach(test_hooks::Point::carrying);
        std::exception_ptr failed;
        try {
            carry(*next);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        if (failed) failure_ = failed;
        carrying_ = false;
        spare_.push_back(std::move(next));
    }
    progress_.notify_all();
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

void WeightedCoreset::waitForReductions() const {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pending_.empty() || carrying_) {
        // Reductions handed to the pool of a parent process never run in this forked child.
        const std::uint64_t generation = WorkerPool::shared().generation();
        for (auto& r : pending_) {
            if (!r->done && r->generation != generation) {
                r->run();
                r->done = true;
            }
        }
        carryReady(lock);
        if (!pending_.empty() || carrying_) {
            test_hooks::reach(test_hooks::Point::waiting);
            progress_.wait(lock);
        }
    }
    if (failure_) {
        std::exception_ptr failed = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failed);
    }
}

void WeightedCoreset::setThreads(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("Threads must be at least 1");
    waitForReductions();
    threads_ = threads;
}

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
    engine_ = std::move(other.engine_);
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

WeightedPoints summarizeRows(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                             std::uint64_t seed) {
    if (k == 0) throw std::invalid_argument("Capacity must be at least 1");
    const std::size_t factor = std::min(WeightedCoreset::kMaxBufferFactor, std::max<std::size_t>(1, (n + k - 1) / k));
    checkSettings(k, 2, factor);
    WeightedPoints summary;
    summary.dimension = d;
    if (n == 0) return summary;
    if (d == 0) throw std::invalid_argument("Rows must have at least one coordinate");
    checkTotal(checkRows(rows, n, d, weights).incoming);

    // The coreset's two levels: `run` is its buffer, `summary` its upper bucket.
    const std::size_t runRows = factor * k;
    WeightedPoints run, reduced, carried;
    run.dimension = reduced.dimension = carried.dimension = d;
    reserveRows(run, std::min(n, runRows), d);
    Engine engine(seed);
    TreeReducer reducer;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights == nullptr ? 1.0 : weights[i];
        if (!(w > 0.0)) continue;
        run.coordinates.insert(run.coordinates.end(), rows + i * d, rows + (i + 1) * d);
        run.weights.push_back(w);
        if (run.size() < runRows) continue;
        // A full run: its seeds are drawn in the coreset's order, the run's before the fold's.
        const bool reduce = factor > 1, fold = summary.size() != 0;
        const std::uint64_t runSeed = reduce ? engine() : 0;
        const std::uint64_t foldSeed = fold ? engine() : 0;
        WeightedPoints* up = &run;
        if (reduce) {
            reduced.clear();
            Engine runEngine(runSeed);
            reducer.reduce(run, k, runEngine, reduced);
            up = &reduced;
        }
        if (fold) {
            carried.clear();
            carried.append(*up);
            carried.append(summary);
            summary.clear();
            Engine foldEngine(foldSeed);
            reducer.reduce(carried, k, foldEngine, summary);
        } else {
            summary.swapRows(*up);
        }
        run.clear();
    }

    // What the coreset's points() reads: the buffer's rows and the upper bucket's, reduced to k.
    WeightedPoints all;
    all.dimension = d;
    all.append(run);
    all.append(summary);
    all.materialize();
    if (all.size() <= k) return all;
    Engine readEngine(engine() ^ kReadKey);
    WeightedPoints out;
    out.dimension = d;
    reducer.reduce(all, k, readEngine, out);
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
