#include "mervane/weighted_reduce.h"

#include <algorithm>
#include <cassert>
#include <random>

namespace mervane {

std::uint64_t seedFromDevice() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

void TreeReducer::reserve(std::size_t n, std::size_t m) {
    nodes_.reserve(2 * m);
    slots_.reserve(n);
}

// Cost-proportional descent. The left child is taken when r * C < L, which never enters a child of
// cost 0; should rounding still lead into one, the sibling is taken instead.
std::uint32_t TreeReducer::descend(Engine& engine) const {
    std::uint32_t at = 0;
    while (nodes_[at].left != kNone) {
        const TreeNode& node = nodes_[at];
        const std::uint32_t left = node.left;
        const double r = uniform01(engine);
        std::uint32_t next = r * node.cost < nodes_[left].cost ? left : left + 1;
        if (!(nodes_[next].cost > 0.0)) {
            next = next == left ? left + 1 : left;
        }
        at = next;
    }
    return at;
}

// The position (in the index array) of the point drawn with probability w d^2 / cost. When rounding
// leaves the draw beyond the accumulated sum, the last point of positive cost is taken.
std::uint32_t TreeReducer::drawInLeaf(const TreeNode& leaf, Engine& engine) const {
    const double target = uniform01(engine) * leaf.cost;
    double sum = 0.0;
    std::uint32_t last = kNone;
    for (std::uint32_t pos = leaf.begin; pos < leaf.end; ++pos) {
        const double c = slots_[pos].weight * slots_[pos].dist2;
        if (c > 0.0) {
            sum += c;
            if (sum > target) {
                return pos;
            }
            last = pos;
        }
    }
    return last;
}

// Splits a leaf between its representative (kept by the right child) and the point at position
// newRep (the left child's). A point whose squared distance to the old representative is at most a
// quarter of the squared distance between the two representatives cannot be strictly nearer the
// new one (triangle inequality), so it stays without being measured. The segment is partitioned in
// place from both ends, each point placed once: left-goers at the front, the others at the back.
void TreeReducer::split(std::uint32_t leafId, std::uint32_t newRepPos, const double* rows, std::size_t d) {
    const std::uint32_t left = static_cast<std::uint32_t>(nodes_.size());
    const TreeNode leaf = nodes_[leafId];
    const std::uint32_t newRep = slots_[newRepPos].row;
    const double* n = rows + static_cast<std::size_t>(newRep) * d;
    const double between = squaredDistance(n, rows + static_cast<std::size_t>(leaf.rep) * d, d);

    Slot* front = slots_.data() + leaf.begin;
    Slot* back = slots_.data() + leaf.end;
    double leftCost = 0.0, rightCost = 0.0;
    while (front < back) {
        Slot& s = *front;
        // The new representative itself is always measured (to 0): with overflowed distances the
        // shortcut's test cannot tell it from the points that stay, and its leaf would be empty.
        if (4.0 * s.dist2 > between || s.row == newRep) {
            const double toNew = squaredDistance(rows + static_cast<std::size_t>(s.row) * d, n, d);
            if (toNew < s.dist2) {
                s.dist2 = toNew;
                leftCost += s.weight * toNew;
                ++front;
                continue;
            }
        }
        rightCost += s.weight * s.dist2;
        --back;
        std::swap(s, *back);
    }
    const auto middle = static_cast<std::uint32_t>(front - slots_.data());

    nodes_.push_back(TreeNode{leftCost, leafId, kNone, leaf.begin, middle, newRep});
    nodes_.push_back(TreeNode{rightCost, leafId, kNone, middle, leaf.end, leaf.rep});
    TreeNode& parent = nodes_[leafId];
    parent.left = left;
    parent.cost = leftCost + rightCost;
    for (std::uint32_t at = parent.parent; at != kNone; at = nodes_[at].parent) {
        nodes_[at].cost = nodes_[nodes_[at].left].cost + nodes_[nodes_[at].left + 1].cost;
    }
}

void TreeReducer::reduce(const double* rows, const double* weights, std::size_t n, std::size_t d, std::size_t m,
                         Engine& engine, WeightedPoints& out) {
    assert(m >= 1 && out.dimension == d);
    if (n <= m) {
        out.coordinates.insert(out.coordinates.end(), rows, rows + n * d);
        out.weights.insert(out.weights.end(), weights, weights + n);
        return;
    }
    const auto count = static_cast<std::uint32_t>(n);

    // 1. The first representative, drawn in proportion to weight.
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += weights[i];
    const double target = uniform01(engine) * total;
    std::uint32_t first = count - 1;
    double sum = 0.0;
    for (std::uint32_t i = 0; i < count; ++i) {
        sum += weights[i];
        if (sum > target) {
            first = i;
            break;
        }
    }

    // 2. The root: every point, measured against the first representative.
    slots_.resize(n);
    const double* f = rows + static_cast<std::size_t>(first) * d;
    double rootCost = 0.0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const double d2 = squaredDistance(rows + static_cast<std::size_t>(i) * d, f, d);
        slots_[i] = Slot{d2, weights[i], i};
        rootCost += weights[i] * d2;
    }
    nodes_.clear();
    nodes_.push_back(TreeNode{rootCost, kNone, kNone, 0, count, first});

    // 3. m - 1 splits, each adding one representative, until every point sits on one.
    for (std::size_t k = 1; k < m && nodes_[0].cost > 0.0; ++k) {
        const std::uint32_t leaf = descend(engine);
        const std::uint32_t pos = drawInLeaf(nodes_[leaf], engine);
        if (pos == kNone) {
            break;  // unreachable with finite costs: a leaf of positive cost has a point of positive cost
        }
        split(leaf, pos, rows, d);
    }

    // 4. One weighted representative per leaf.
    for (const TreeNode& node : nodes_) {
        if (node.left != kNone) continue;
        double w = 0.0;
        for (std::uint32_t pos = node.begin; pos < node.end; ++pos) w += slots_[pos].weight;
        const double* r = rows + static_cast<std::size_t>(node.rep) * d;
        out.coordinates.insert(out.coordinates.end(), r, r + d);
        out.weights.push_back(w);
    }
}

}  // namespace mervane
