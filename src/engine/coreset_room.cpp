// WeightedCoreset's memory: the room every buffer, level and reduction makes before a batch goes
// in, so that inserting it cannot fail part-way and nothing allocates while rows are carried.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "coreset_private.h"
#include "huge_pages.h"
#include "mervane/WeightedCoreset.h"
#include "mervane/tree_reducer.h"
#include "test_hooks.h"

namespace mervane {

namespace {

std::size_t bitLength(std::uint64_t v) {
    std::size_t bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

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

}  // namespace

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

void reserveRows(WeightedPoints& p, std::size_t rows, std::size_t d) {
    reserveRoom(p, rows, d, kDoubleRows | kSummaryRows);
}

void WeightedCoreset::prepare(std::size_t incoming, std::size_t d, unsigned kind) {
    const std::size_t fills = (buckets_[0].size() + incoming) / bufferRows();
    const std::size_t reach = levelsReached(fills);
    const Rooms rooms = roomsFor(kind);
    const bool newFloats = (rooms.buffer & ~bufferRoom_ & kFloatRows) != 0;
    if ((rooms.spare != spareRoom_ || newFloats) && reductions_ > 0) reserveSpares(d, rooms);
    if (newFloats) reserveFloatSummaries(d, rooms.summary);
    reserveBuffer(d, reach, rooms);
    if (fills > 0) reserveReductions(d, kind, rooms);
    bufferRoom_ = rooms.buffer;
    spareRoom_ = rooms.spare;
}

std::size_t WeightedCoreset::levelsReached(std::size_t fills) const {
    // Bucket levels form a binary counter that grows by one per fill of bucket 0: after F more
    // fills, no level above max(highest occupied, bitlength(F)) + 1 can be reached (pending
    // reductions included: occupied_ is the state once they are carried).
    const std::size_t highest = occupied_ == 0 ? 0 : bitLength(occupied_) - 1;
    return std::min(buckets_.size() - 1, std::max(highest, bitLength(fills)) + 1);
}

WeightedCoreset::Rooms WeightedCoreset::roomsFor(unsigned kind) const {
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
    return {room, spareRoom, summaryRoom};
}

void WeightedCoreset::reserveSpares(std::size_t d, const Rooms& rooms) {
    // Room for a new kind, or for the first time: every reduction makes it, once back among
    // the spares, and so do the levels, which no carry holds then.
    waitForReductions();
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& r : spare_) {
        reserveRoom(r->rows, bufferRows(), d, rooms.spare);
        reserveRoom(r->result, capacity_, d, rooms.summary);
    }
}

void WeightedCoreset::reserveFloatSummaries(std::size_t d, unsigned summaryRoom) {
    for (std::size_t level = 1; level <= reservedLevels_; ++level) {
        reserveRoom(buckets_[level], capacity_, d, summaryRoom);
    }
    if (reductions_ > 0) reserveRoom(reduced_, capacity_, d, summaryRoom);
}

void WeightedCoreset::reserveBuffer(std::size_t d, std::size_t reach, const Rooms& rooms) {
    reserveRoom(buckets_[0], bufferRows(), d, rooms.buffer);
    // Levels up to reservedLevels_ may be in a carry's hands; those above are touched by none.
    for (std::size_t level = reservedLevels_ + 1; level <= reach; ++level) {
        reserveRoom(buckets_[level], capacity_, d, rooms.summary);
    }
    reservedLevels_ = std::max(reservedLevels_, reach);
}

void WeightedCoreset::reserveReductions(std::size_t d, unsigned kind, const Rooms& rooms) {
    const std::size_t kindBytes = (kind & kFloatRows) != 0 ? sizeof(float) : sizeof(double);
    const bool inPlace = threads_ == 1 && bufferFactor_ > 1 && bufferRows() * d * kindBytes > kReadInPlaceAbove;
    if (inPlace && ones_.size() != bufferRows()) ones_.assign(bufferRows(), 1.0);
    if (reductions_ == 0) {  // the carriers' own storage, made room for before any carry runs
        reserveRoom(reduced_, capacity_, d, rooms.summary);
        if (!reducer_) reducer_ = std::make_unique<TreeReducer>();
        reducer_->reserve(2 * capacity_, capacity_, d, true);
    }
    // One reduction on the caller's thread; or `threads` running, one queued behind them and one
    // filling, so that a worker that finishes finds its next buffer ready rather than waiting
    // for the caller to copy one. Buffers of wide rows are what the memory is made of, and there
    // the spare costs more than it saves (docs/performance.md).
    const std::size_t rowBytes = d * ((rooms.spare & kDoubleRows) != 0 ? sizeof(double) : sizeof(float));
    const bool wide = bufferRows() * rowBytes > kSpareBufferBytes;
    const std::size_t wanted = threads_ == 1 ? 1 : threads_ + (wide ? 1 : 2);
    for (; reductions_ < wanted; ++reductions_) {
        auto r = std::make_unique<Reduction>();
        r->rows.dimension = r->result.dimension = d;
        reserveRoom(r->rows, bufferRows(), d, rooms.spare);
        reserveRoom(r->result, capacity_, d, rooms.summary);
        r->reducer.reserve(bufferRows(), capacity_, d);
        r->carrySeeds.reserve(buckets_.size());
        r->capacity = capacity_;
        r->reduce = bufferFactor_ > 1;
        std::lock_guard<std::mutex> hold(mutex_);
        spare_.push_back(std::move(r));
        test_hooks::reach(test_hooks::Point::made);
    }
}

}  // namespace mervane
