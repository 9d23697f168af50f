// A weighted, seeded, mergeable streaming coreset of fixed capacity.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mervane/random_engine.h"
#include "mervane/tree_reducer.h"
#include "mervane/weighted_points.h"

namespace mervane {

// Merge and reduce over weighted summary rows (sample x, weight w, mean y, spread s: see
// weighted_points.h). Inserted rows collect in bucket 0, a buffer of
// bufferFactor x capacity raw rows; when it is full they are reduced (TreeReducer) to at most
// `capacity` weighted rows (with bufferFactor 1 they are carried as they are), and the result is
// carried up like the digits of a binary counter: at every occupied level the carried rows and that
// level's rows are reduced to at most `capacity`, and the first empty level takes the result; once
// every level is occupied the last bucket absorbs the carry. A bucket at level i >= 1 thus
// summarizes about 2^(i-1) x bufferFactor x capacity rows of the stream, and levels fill only as
// the stream grows.
//
// The buffer decides the speed: a reduction costs about log2(capacity) partition steps per input
// row whatever its size, so reducing bufferFactor x capacity raw rows at once spends about half of
// what carrying them up in pairs of buckets does, and the levels above see bufferFactor times
// fewer rows.
//
// Threads (setThreads): with more than one, a full buffer is reduced on a worker thread while the
// caller goes on filling the next, up to `threads` buffers at a time and one more queued; carrying
// the results up stays in stream order. Every reduction draws from a seed of its own, taken from the coreset's
// engine in stream order when its buffer fills, so the result is the same bit for bit whatever the
// number of threads and however the work is scheduled. An insertion returns once its rows are
// checked and buffered; reads (and merges, and saving) first wait for the pending reductions.
//
// Memory, whatever the length of the stream: at most (nBuckets + 1 + r) x capacity summary rows of
// (2 x dimension + 2) doubles (the levels, a carry's result, the reductions' results) and
// b x bufferFactor x capacity buffered rows, with r = b = 1 for one thread (bucket 0 is reduced
// where it is) and r = threads + 2, b = threads + 3 for more (one fewer of each where a buffer's
// coordinates take more than 8 MiB). A buffered input row is its own mean and takes
// (dimension + 1) doubles, or dimension floats and a double when it came in single precision; a
// buffer that a merge has written to keeps summary rows. Plus the reducers' scratch:
// about 24 bytes per buffered row (48, and 224 per capacity row, where a reduction's rows take more
// than 8 MiB and splits are decided ahead), 2 MiB where a carry's rows are copied into one set, and
// 16 x dimension doubles for the representatives of float rows.
//
// Every operation checks its arguments before it changes anything; a refused call (and a
// std::bad_alloc while making room) leaves the coreset exactly as it was. Not thread-safe: one
// caller at a time (the worker threads are the coreset's own business).
class WeightedCoreset {
public:
    static constexpr std::size_t kDefaultBuckets = 16;
    static constexpr std::size_t kMaxBuckets = 48;
    static constexpr std::size_t kDefaultBufferFactor = 8;
    static constexpr std::size_t kMaxBufferFactor = 1024;
    // Partial sums of positive weights stay within their total times (1 + n x 2^-53), so a total
    // of at most half the largest double keeps every leaf's weight finite, in whatever order added.
    static constexpr double kMaxTotalWeight = std::numeric_limits<double>::max() / 2;

    // capacity >= 1, 2 <= nBuckets <= kMaxBuckets, 1 <= bufferFactor <= kMaxBufferFactor, with
    // capacity x (nBuckets + bufferFactor) below 2^32 (std::invalid_argument otherwise). Without a
    // seed the engine is seeded from the random device.
    explicit WeightedCoreset(std::size_t capacity, std::size_t nBuckets = kDefaultBuckets,
                             std::size_t bufferFactor = kDefaultBufferFactor,
                             std::optional<std::uint64_t> seed = std::nullopt);

    // Inserts n rows of d coordinates (row-major) with their weights (n values, or null for weight
    // 1 each). Refused with std::invalid_argument, before anything changes: d = 0, a dimension
    // unlike the coreset's, a NaN or infinite coordinate, a negative, NaN or infinite weight, weights
    // whose sum with the coreset's total weight would overflow. Rows of weight 0 contribute nothing
    // and are not kept. n = 0 does nothing.
    void insert(const double* rows, std::size_t n, std::size_t d, const double* weights = nullptr);
    // The same for single-precision rows (embeddings mostly are), converted as they are copied in,
    // so that no double-precision copy of the batch is made.
    void insert(const float* rows, std::size_t n, std::size_t d, const double* weights = nullptr);

    // Inserts every row `other` holds, with all four fields, as one batch (other may be this
    // coreset). Refused with std::invalid_argument when both have points of different dimensions
    // or the total weight would overflow.
    void merge(const WeightedCoreset& other);

    // The current summary, reduced to at most `capacity` rows, with means and spreads.
    // Deterministic and free of side effects: it draws from a copy of the engine, so reading leaves
    // the coreset, and every later result, as they were.
    WeightedPoints points() const;

    // Every row held, unreduced (at most (nBuckets + bufferFactor) x capacity), with means and spreads.
    WeightedPoints heldPoints() const;

    double totalWeight() const;     // sum of the held weights: the weight inserted, up to rounding
    std::size_t heldCount() const;  // rows held over all buckets
    std::size_t dimension() const { return dimension_; }  // 0 before the first non-empty insertion
    std::size_t capacity() const { return capacity_; }
    std::size_t bufferFactor() const { return bufferFactor_; }
    std::size_t bucketCount() const { return buckets_.size(); }
    std::size_t bucketSize(std::size_t level) const;

    // Threads that reduce full buffers, >= 1 (std::invalid_argument otherwise); 1, the default,
    // reduces each on the caller's thread as it fills. Any number gives the same result.
    void setThreads(std::size_t threads);
    std::size_t threads() const { return threads_; }

    WeightedCoreset(WeightedCoreset&&) noexcept;
    WeightedCoreset& operator=(WeightedCoreset&&) noexcept;
    ~WeightedCoreset();

    // A versioned, checksummed byte image of the whole state (rows with their four fields, engine),
    // and back. load() checks every field and throws std::invalid_argument for bytes that are not a
    // saved coreset, truncated or altered ones included. Images of format 1, whose rows had no
    // means or spreads, still load: their rows' means are their samples and their spreads +inf
    // (unknown), so every bound that involves them is +inf, never a number that is not a bound.
    std::string save() const;
    static WeightedCoreset load(const std::string& bytes);

private:
    WeightedCoreset(std::size_t capacity, std::size_t nBuckets, std::size_t bufferFactor, Engine engine);
    std::size_t bufferRows() const { return bufferFactor_ * capacity_; }

    // Makes room for a batch of `incoming` rows of the given kind (bits of kDoubleRows,
    // kFloatRows, kSummaryRows in WeightedCoreset.cpp) so that inserting it cannot fail part-way.
    void prepare(std::size_t incoming, std::size_t d, unsigned kind);
    void checkTotalWeight(double incoming) const;
    // Appends n checked rows to bucket 0, cascading whenever it fills; means and spreads null for
    // input rows. Nothing in it allocates once prepare() has made room.
    template <typename T>
    void insertInput(const T* rows, std::size_t n, std::size_t d, const double* weights);
    template <typename T>
    void append(const T* rows, const double* weights, const double* means, const double* spreads, std::size_t n,
                std::size_t d);
    // Bucket 0 is full: hands it to a reduction with seeds drawn for it and its carries.
    void fill();
    struct Reduction;
    // A spare reduction (waiting for one), with the seeds of the next fill and of its carries drawn.
    std::unique_ptr<Reduction> nextReduction();
    // Whether rows of type T that fill bucket 0 are reduced where they lie, with its rows, rather
    // than copied into it first (see append()).
    template <typename T>
    bool readsInPlace(bool keepFloats) const;
    // With one thread: bucket 0's rows and n more input rows that fill it reduced where they lie.
    template <typename T>
    void fillWith(const T* rows, const double* weights, std::size_t n);
    // A reduction is done (on whatever thread): carries up, in stream order, every reduction that
    // is done and whose predecessors are carried, unless another thread is carrying already.
    void reduced(Reduction* r);
    void carryReady(std::unique_lock<std::mutex>& lock) const;
    void carry(Reduction& r) const;
    // Waits until every pending reduction is carried; the reads call it first. What it changes is
    // when work is done, not what the coreset holds.
    void finish() const;
    void takeFrom(WeightedCoreset& other);

    std::size_t capacity_;
    std::size_t bufferFactor_;
    std::size_t dimension_ = 0;
    std::size_t threads_ = 1;
    std::uint64_t occupied_ = 0;      // bit l: level l >= 1 holds rows once the pending reductions are carried
    double total_ = 0.0;              // weight inserted, as a running sum: the overflow check's, without waiting
    std::size_t reservedLevels_ = 0;  // levels 1 to this have room for capacity rows
    std::size_t reductions_ = 0;      // Reduction objects made, pending or spare
    unsigned bufferRoom_ = 0;         // kinds of rows bucket 0's buffer has room for (see prepare())
    unsigned spareRoom_ = 0;          // ... and every reduction's, the same once there are threads
    Engine engine_;
    // Bucket 0 is the caller's; the levels above, reduced_ and reducer_ belong to whoever carries,
    // one thread at a time.
    mutable std::vector<WeightedPoints> buckets_;
    mutable WeightedPoints reduced_;  // a carry's result
    std::vector<double> ones_;        // bufferRows() weights for rows that came without any, made
                                      // only where rows are read in place (prepare())
    mutable TreeReducer reducer_;
    // Guarded by mutex_: the queue in stream order, the spares, who carries, a worker's failure.
    mutable std::mutex mutex_;
    mutable std::condition_variable progress_;
    mutable std::deque<std::unique_ptr<Reduction>> pending_;
    mutable std::vector<std::unique_ptr<Reduction>> spare_;
    mutable bool carrying_ = false;
    mutable std::exception_ptr failure_;
};

// The tree reducer's seeded summary of n weighted rows (row-major, d coordinates; weights as insert()
// takes them, null for 1 each) in at most k rows, whose means make a start for k-means on the rows.
// It is, to the bit, what WeightedCoreset(k, 2, f, seed) reads (points()) after taking the rows in
// one batch, with f = min(kMaxBufferFactor, ceil(n / k)) so that one buffer holds them when it can,
// made without the coreset's levels and threads:
//  - rows of weight 0 are dropped, and at most k rows come back as they are;
//  - rows that one buffer holds are reduced once, with the seed of a read (the first output of
//    Engine(seed) xor a fixed key), or the seed of a full buffer (that output) when they fill it;
//  - more rows go in runs of f x k: each full run is reduced to k with the next output as seed and,
//    from the second run on, its result with the summary so far to k with the output after; the
//    rows left over join the summary, which a read reduces to k when it holds more.
// Refused with std::invalid_argument as insert() refuses the rows and the constructor the settings.
WeightedPoints summarizeRows(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                             std::uint64_t seed);

}  // namespace mervane
