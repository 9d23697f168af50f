// Weighted coreset tree: reduces a set of weighted points to at most m weighted representatives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mervane/random_engine.h"
#include "mervane/weighted_points.h"

namespace mervane {

// One reduction at a time; the object only keeps scratch storage between reductions, so that a
// reduction of at most the reserved number of points allocates nothing.
//
// The algorithm, with every point p carrying a weight w(p):
//  1. The first representative is drawn with probability w(p) / W. The root is one cluster holding
//     every point; its cost is the sum of w(p) d(p, rep)^2.
//  2. While fewer than m representatives are chosen and the root's cost is positive: descend from
//     the root, taking each child with probability proportional to its cost; in the leaf reached,
//     draw a new representative with probability w(p) d(p, rep)^2 / cost(leaf); split the leaf, each
//     point going to the nearer of the two representatives (a tie stays with the old one); bring
//     the costs on the path to the root up to date.
//  3. Each leaf's representative is returned with the summed weight of the leaf's points, so the
//     total weight is preserved.
// Leaves are contiguous segments of one array of points that a split partitions in place; each
// point's squared distance to its leaf's representative travels with it, so the draw in a leaf
// measures nothing and a split measures a point only when the triangle inequality cannot place it.
class TreeReducer {
public:
    // Scratch storage for reductions of up to n points to up to m (may throw std::bad_alloc).
    void reserve(std::size_t n, std::size_t m);

    // Reduces the n rows of `rows` (n x d, row-major) with their weights (n values, > 0 and finite)
    // to at most m >= 1 rows, appended to `out` (whose dimension must be d). When n <= m the rows
    // are appended as they are and nothing is drawn. n must be below 2^32.
    void reduce(const double* rows, const double* weights, std::size_t n, std::size_t d, std::size_t m,
                Engine& engine, WeightedPoints& out);

private:
    struct TreeNode {
        double cost;           // leaf: sum of w d^2 over its points; internal: left + right
        std::uint32_t parent;  // kNone at the root
        std::uint32_t left;    // kNone on a leaf; the right child is left + 1
        std::uint32_t begin;   // leaf: its segment [begin, end) of the index array
        std::uint32_t end;
        std::uint32_t rep;     // leaf: row index of its representative
    };
    static constexpr std::uint32_t kNone = 0xffffffffu;

    std::uint32_t descend(Engine& engine) const;
    std::uint32_t drawInLeaf(const TreeNode& leaf, Engine& engine) const;
    void split(std::uint32_t leaf, std::uint32_t newRep, const double* rows, std::size_t d);

    // One point of a leaf: what a split and a draw need of it, side by side.
    struct Slot {
        double dist2;          // squared distance to the leaf's representative
        double weight;
        std::uint32_t row;     // index of the point's row
    };

    std::vector<TreeNode> nodes_;
    std::vector<Slot> slots_;  // every leaf owns a contiguous segment
};

}  // namespace mervane
