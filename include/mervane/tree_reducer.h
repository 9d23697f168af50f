// The weighted coreset tree: reduces a set of weighted summary rows to at most m.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mervane/random_engine.h"
#include "mervane/weighted_points.h"

namespace mervane {

// One reduction at a time; the object only keeps scratch storage between reductions, so that a
// reduction of at most the reserved number of rows allocates nothing but its output.
//
// The algorithm, on rows (x, w, y, s) as described in weighted_points.h, distances taken on x:
//  1. The first representative is drawn with probability w / W; the root leaf holds every row, its
//     cost the sum of w d(x, rep)^2.
//  2. Greedy splits: m - 1 times, or until the largest cost is 0, the leaf of largest cost draws a
//     new representative with probability w d(x, rep)^2 / cost(leaf) and is split, each row going
//     to the nearer of the two representatives (a tie stays with the old one).
//  3. Each leaf emits one row: x = one member's x drawn with probability w / W (W the leaf's
//     weight), w = W, y = the weighted mean of the members' y, s = the members' s plus their
//     weighted squared deviations of y from that mean (the parallel-axis rule).
// Leaves are contiguous segments of one array of slots that a split partitions in place; each
// row's squared distance to its leaf's representative travels with it, so the draw in a leaf
// measures nothing and a split measures a row only when the triangle inequality cannot place it.
class TreeReducer {
public:
    // Scratch storage for reductions of up to n rows of dimension d to up to m (may throw
    // std::bad_alloc).
    void reserve(std::size_t n, std::size_t m, std::size_t d);

    // Appends the reduction of `in` (n rows below 2^32, weights > 0 and finite) to at most m >= 1
    // rows to `out`, whose dimension must be in's and which comes back with means and spreads
    // (never raw) unless it was raw and empty and in is raw with n <= m. When n <= m the rows are
    // appended as they are and nothing is drawn. `in` and `out` must be different objects.
    void reduce(const WeightedPoints& in, std::size_t m, Engine& engine, WeightedPoints& out);

private:
    struct Leaf {
        double cost;          // sum of w d(x, rep)^2 over its rows
        std::uint32_t begin;  // its segment [begin, end) of the slot array
        std::uint32_t end;
        std::uint32_t rep;  // row index of its representative
    };

    // One row of a leaf: what a split and a draw need of it, side by side.
    struct Slot {
        double dist2;  // squared distance of x to the leaf's representative
        double weight;
        std::uint32_t row;  // index of the row in the input
    };

    std::uint32_t drawInLeaf(const Leaf& leaf, Engine& engine) const;
    template <std::size_t D>
    void grow(const WeightedPoints& in, std::size_t m, Engine& engine);
    template <std::size_t D>
    void split(std::uint32_t leaf, std::uint32_t newRepPos, const double* rows, std::size_t d);
    void emit(const Leaf& leaf, const WeightedPoints& in, Engine& engine, WeightedPoints& out);

    std::vector<Leaf> leaves_;
    std::vector<std::uint32_t> heap_;  // leaf indices, largest cost on top
    std::vector<Slot> slots_;          // every leaf owns a contiguous segment
    std::vector<double> mean_;         // one leaf's mean while it is emitted
};

}  // namespace mervane
