// The private pieces of WeightedCoreset that its files share: a reduction on its way up the
// cascade, the kinds of rows a buffer keeps room for, and the making of that room
// (coreset_room.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "mervane/random_engine.h"
#include "mervane/tree_reducer.h"
#include "mervane/weighted_points.h"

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

// Kinds of rows a buffer may have room for, as bits: input rows in double or single precision,
// summary rows (double rows with means and spreads).
enum Room : unsigned { kDoubleRows = 1, kFloatRows = 2, kSummaryRows = 4 };

// The kinds of rows the buffers, the spare reductions and the summaries make room for.
struct WeightedCoreset::Rooms {
    unsigned buffer;   // bucket 0's
    unsigned spare;    // every reduction's buffer
    unsigned summary;  // the levels' and the results'
};

// Room for rows x d coordinates of the kinds in `room` and their weights,
// or std::bad_alloc when that does not fit in a size_t.
void reserveRoom(WeightedPoints& p, std::size_t rows, std::size_t d, unsigned room);
// Room for rows of all four fields in double precision, as every summary is kept.
void reserveRows(WeightedPoints& p, std::size_t rows, std::size_t d);

}  // namespace mervane
