#include "mervane/tree_reducer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "branch_free.h"
#include "huge_pages.h"
#include "mervane/distance.h"

namespace mervane {

// Whether two sets of n rows in all are copied into one before they are reduced: while they stay
// in the cache the copy costs less than reading rows from two places saves; wide rows cost more to
// copy than they save, and the copy's memory (docs/performance.md, "Choices in the code").
bool TreeReducer::joins(std::size_t n, std::size_t d) const {
    return static_cast<double>(n) * static_cast<double>(2 * d + 2) * sizeof(double) <= static_cast<double>(joinAtMost_);
}

void TreeReducer::reserve(std::size_t n, std::size_t m, std::size_t d, bool twoSets) {
    if (twoSets && joins(n, d)) {
        reserveAdvised(joined_.coordinates, n * d);
        reserveAdvised(joined_.means, n * d);
        joined_.weights.reserve(n);
        joined_.spreads.reserve(n);
    }
    mean_.reserve(d);
    widened_.reserve(kWidened * d);
    leaves_.reserve(m);
    heap_.reserve(m);
    plans_.reserve(m * ((std::size_t{1} << kLevels) - 1));
    sorted_.reserve(n);
    slots_.reserve(n);
}

namespace {

// The index in [begin, end) drawn with probability mass(i) / total, total being the sum of the
// masses. When rounding leaves the draw beyond the accumulated sum, the last index of positive
// mass is taken.
template <typename Mass>
std::uint32_t drawByMass(std::uint32_t begin, std::uint32_t end, double total, Engine& engine, Mass mass) {
    const double target = uniform01(engine) * total;
    double sum = 0.0;
    std::uint32_t last = begin;
    for (std::uint32_t i = begin; i < end; ++i) {
        const double c = mass(i);
        if (c > 0.0) {
            sum += c;
            if (sum > target) {
                return i;
            }
            last = i;
        }
    }
    return last;
}

// The rows of a leaf lie anywhere in the buffer, in the order of its slots, which no hardware
// prefetcher foresees: a pass asks for the row kAhead slots on while it measures this one.
// Below kFetchAheadAbove bytes of rows they stay in a core's cache, and asking costs more than
// it saves (docs/performance.md, "Choices in the code").
constexpr std::uint32_t kAhead = 4;
constexpr double kFetchAheadAbove = 768.0 * 1024;
template <typename T>
inline void prefetchRow(const T* row, std::size_t d) {
    const char* at = reinterpret_cast<const char*>(row);
    for (std::size_t b = 0; b < d * sizeof(T); b += 64) __builtin_prefetch(at + b);
}

// A split without a jump takes the distances of kLongBlock rows at once in up to kLongBlocksUpTo
// dimensions, and of half as many in more, where the longer blocks were slower.
constexpr std::uint32_t kLongBlock = 64;
constexpr std::size_t kLongBlocksUpTo = 24;

}  // namespace

// The position (in the slot array) of the row drawn with probability w d^2 / cost.
std::uint32_t TreeReducer::drawInLeaf(const Leaf& leaf, Engine& engine) const {
    return drawByMass(leaf.begin, leaf.end, leaf.cost, engine,
                      [this](std::uint32_t pos) { return slots_[pos].weight * slots_[pos].dist2; });
}

// Splits a leaf between its representative (which it keeps, with the rows that stay) and the row
// at position newRepPos (which goes to a new leaf with the rows nearer to it). A row whose squared
// distance to the old representative is at most a quarter of the squared distance between the two
// representatives cannot be strictly nearer the new one (triangle inequality), so it stays, even
// where rounding would say otherwise. The new representative itself always moves (to distance 0):
// with overflowed distances the shortcut's test cannot tell it from the rows that stay, and its
// leaf would be empty. Afterwards the segment holds the rows that stay, then the rows that move.
template <std::size_t D, typename X>
void TreeReducer::split(std::uint32_t leafId, std::uint32_t newRepPos, const X& rows, std::size_t d) {
    const Leaf leaf = leaves_[leafId];
    const std::uint32_t newRep = slots_[newRepPos].row;
    const double* n = wide(rows(newRep), 0, d);
    const double between = squaredDistance<D>(n, rows(leaf.rep), d);
    double movedCost = 0.0, stayedCost = 0.0;
    std::uint32_t middle;

    if (d <= noJumpUpTo_) {
        // Whether a row moves is as good as a coin toss, and up to 256 dimensions a distance costs
        // less than a mispredicted jump: every row is measured and the pass has no branch on the
        // verdict (docs/performance.md, "Choices in the code").
        // Lomuto's scheme without the jump: [begin, stayed) holds the rows that stay and
        // [stayed, i) those that move; row i always trades places with the first row that moves
        // (or itself), and the boundary advances only when row i stays.
        // The rows go by in blocks: first the block's distances, which do not wait on each other,
        // then its rows' verdicts and places. With both in one loop, each row's verdict and moves
        // filled the processor's window and fewer rows were read at a time. The swaps of a block
        // touch only its own slots and those before it, so its distances are read from the slots
        // as they are, and the verdicts are the same.
        // The loop comes in two copies, with and without the prefetch, so that rows in the cache
        // pay nothing for it.
        Slot* const segment = slots_.data() + leaf.begin;
        const std::uint32_t size = leaf.end - leaf.begin;
        const std::uint32_t rowsPerBlock = d <= kLongBlocksUpTo ? kLongBlock : kLongBlock / 2;
        std::uint32_t stayed = 0;
        const auto pass = [&](auto fetch) {
            double toNew[kLongBlock];
            for (std::uint32_t block = 0; block < size; block += rowsPerBlock) {
                const std::uint32_t end = std::min(size, block + rowsPerBlock);
                for (std::uint32_t i = block; i < end; ++i) {
                    if constexpr (decltype(fetch)::value) {
                        if (i + kAhead < size) prefetchRow(rows(segment[i + kAhead].row), d);
                    }
                    toNew[i - block] = squaredDistance<D>(rows(segment[i].row), n, d);
                }
                for (std::uint32_t i = block; i < end; ++i) {
                    Slot s = segment[i];
                    const double t = toNew[i - block];
                    const std::uint64_t moves =
                        static_cast<std::uint64_t>(((4.0 * s.dist2 > between) & (t < s.dist2)) | (s.row == newRep));
                    s.dist2 = select(moves, t, s.dist2);
                    const double cost = s.weight * s.dist2;
                    movedCost += select(moves, cost, 0.0);
                    stayedCost += select(moves, 0.0, cost);
                    segment[i] = segment[stayed];
                    segment[stayed] = s;
                    stayed += static_cast<std::uint32_t>(moves ^ 1);
                }
            }
        };
        if (fetchAhead_) {
            pass(std::true_type{});
        } else {
            pass(std::false_type{});
        }
        middle = leaf.begin + stayed;
    } else {
        // In more dimensions the shortcut saves distances worth the jumps it costs. The
        // segment is partitioned in place from both ends (Hoare's scheme), each row asked once and
        // only pairs on the wrong sides swapped.
        const auto moves = [&](Slot& s) {
            if (4.0 * s.dist2 > between || s.row == newRep) {
                const double toNew = squaredDistance<D>(rows(s.row), n, d);
                if (toNew < s.dist2) {
                    s.dist2 = toNew;
                    movedCost += s.weight * toNew;
                    return true;
                }
            }
            stayedCost += s.weight * s.dist2;
            return false;
        };
        // The rows a few slots on in either direction are fetched if the shortcut will not place them.
        const auto ahead = [&](const Slot& s) {
            if (fetchAhead_ && 4.0 * s.dist2 > between) prefetchRow(rows(s.row), d);
        };
        Slot* front = slots_.data() + leaf.begin;
        Slot* back = slots_.data() + leaf.end;
        for (;;) {
            for (; front < back; ++front) {
                if (back - front > kAhead) ahead(front[kAhead]);
                if (moves(*front)) break;
            }
            if (front == back) break;
            --back;  // *front moves: find a row from the back that stays
            for (; front < back; --back) {
                if (back - front > kAhead) ahead(*(back - kAhead));
                if (!moves(*back)) break;
            }
            if (front == back) break;
            std::swap(*front, *back);
            ++front;
        }
        middle = static_cast<std::uint32_t>(front - slots_.data());
    }
    leaves_[leafId] = Leaf{stayedCost, leaf.begin, middle, leaf.rep, kNoPlan};
    leaves_.push_back(Leaf{movedCost, middle, leaf.end, newRep, kNoPlan});
}

// A split decided ahead: the leaf's segment is already in order, and its sides' costs known.
void TreeReducer::apply(std::uint32_t leafId) {
    const Leaf leaf = leaves_[leafId];
    const Plan plan = plans_[leaf.plan];
    leaves_[leafId] = Leaf{plan.stayCost, leaf.begin, plan.middle, leaf.rep, plan.stayPlan};
    leaves_.push_back(Leaf{plan.moveCost, plan.middle, leaf.end, plan.newRep, plan.movePlan});
}

// Splits a leaf and decides the splits of `levels` - 1 levels below it, in one pass over its rows.
// The subtree's nodes are numbered as in a binary heap: node 1 is the leaf, node i's children are
// 2i (the rows that stay with i's representative) and 2i + 1 (those that go to the one drawn for i).
// Each row is decided exactly as split() decides it, level after level, so plans and splits agree.
template <std::size_t D, typename X>
void TreeReducer::splitAhead(std::uint32_t leafId, unsigned levels, const X& rows, std::size_t d, Engine& engine) {
    using T = std::remove_pointer_t<decltype(rows(0))>;
    constexpr unsigned kNodes = 2u << kLevels;
    constexpr std::size_t kMostProposals = 1 + 2 * (kNodes / 2);  // see `budget` below
    const Leaf leaf = leaves_[leafId];
    const std::uint32_t size = leaf.end - leaf.begin;
    Slot* const segment = slots_.data() + leaf.begin;
    const unsigned bottom = 1u << levels;  // the first node of the last level
    const X& rowOf = rows;

    std::uint32_t rep[kNodes], newRep[kNodes];
    const double* newRow[kNodes];
    double between[kNodes];
    bool drawn[kNodes] = {};
    rep[1] = leaf.rep;
    const auto draw = [&](unsigned node, std::uint32_t row) {
        drawn[node] = true;
        newRep[node] = row;
        newRow[node] = wide(rowOf(row), node, d);
        between[node] = squaredDistance<D>(newRow[node], rowOf(rep[node]), d);
        rep[2 * node] = rep[node];
        rep[2 * node + 1] = row;
    };
    // One level for one row, as split() takes it: measured only when the shortcut cannot place it,
    // moved only when strictly nearer, and the new representative always moved.
    const auto step = [&](unsigned node, const T* x, std::uint32_t row, double& d2) {
        if (4.0 * d2 > between[node] || row == newRep[node]) {
            const double t = squaredDistance<D>(x, newRow[node], d);
            if (t < d2) {
                d2 = t;
                return 2 * node + 1;
            }
        }
        return 2 * node;
    };

    // The proposals, rows drawn with probability w d^2 / cost(leaf), found in one walk over the
    // slots: the first is the leaf's own new representative; level l >= 1 gets two per node. A node
    // costs about half of its parent, so a proposal is kept with a probability of about 2^-l times
    // the node's share of its level, and two per node find most nodes their representative; the
    // rest are split by a pass of their own.
    constexpr std::size_t budget = 2;
    std::size_t count = 1;
    for (unsigned l = 1; l < levels; ++l) count += budget << l;
    std::pair<double, std::uint32_t> targets[kMostProposals];
    std::uint32_t proposal[kMostProposals];
    for (std::size_t i = 0; i < count; ++i) targets[i] = {uniform01(engine) * leaf.cost, static_cast<std::uint32_t>(i)};
    std::sort(targets, targets + count);
    {
        double sum = 0.0;
        std::uint32_t last = 0;
        std::size_t k = 0;
        for (std::uint32_t i = 0; i < size && k < count; ++i) {
            const double c = segment[i].weight * segment[i].dist2;
            if (c > 0.0) {
                sum += c;
                while (k < count && sum > targets[k].first) proposal[targets[k++].second] = i;
                last = i;
            }
        }
        for (; k < count; ++k) proposal[targets[k].second] = last;  // rounding left the target beyond the sum
    }
    draw(1, segment[proposal[0]].row);
    // Level by level, so that a proposal can find its node through the representatives above it.
    // The test u d(x, rep)^2 < d(x, rep_node)^2 keeps it with the probability of the ratio, and
    // rejects rows at distance 0 from their node's representative, which the node cannot draw.
    std::size_t next = 1;
    for (unsigned l = 1; l < levels; ++l) {
        for (const std::size_t end = next + (budget << l); next < end; ++next) {
            const Slot& s = segment[proposal[next]];
            const double u = uniform01(engine);
            const T* x = rowOf(s.row);
            double d2 = s.dist2;
            unsigned node = 1, depth = 0;
            for (; depth < l && drawn[node]; ++depth) node = step(node, x, s.row, d2);
            if (depth == l && !drawn[node] && u * s.dist2 < d2) draw(node, s.row);
        }
    }

    // The pass: each row goes down as far as the drawn nodes reach and is numbered by the first
    // node of the last level under the node it ends in, so that every node's rows come out
    // contiguous; each node's cost is summed on the way.
    double cost[kNodes] = {};
    std::uint32_t start[kNodes / 2 + 1] = {};
    for (std::uint32_t i = 0; i < size; ++i) {
        Slot& s = segment[i];
        const T* x = rowOf(s.row);
        // Passes decided ahead run only where the rows outgrow the cache by far.
        if (i + kAhead < size) prefetchRow(rowOf(segment[i + kAhead].row), d);
        double d2 = s.dist2;
        unsigned node = 1, depth = 0;
        for (; depth < levels && drawn[node]; ++depth) {
            node = step(node, x, s.row, d2);
            cost[node] += s.weight * d2;
        }
        s.dist2 = d2;
        s.node = (node << (levels - depth)) - bottom;
        ++start[s.node + 1];
    }
    for (unsigned g = 0; g < bottom; ++g) start[g + 1] += start[g];
    std::uint32_t fill[kNodes / 2];
    std::copy(start, start + bottom, fill);
    Slot* const sorted = sorted_.data();
    for (std::uint32_t i = 0; i < size; ++i) sorted[fill[segment[i].node]++] = segment[i];
    std::memcpy(static_cast<void*>(segment), sorted, size * sizeof(Slot));

    // A plan for every drawn node, children first so that a plan can name its children's.
    std::uint32_t plan[kNodes];
    for (unsigned node = bottom; node-- > 1;) {
        plan[node] = kNoPlan;
        if (!drawn[node]) continue;
        unsigned below = levels;  // levels from node's children down to the last level
        for (unsigned n = node; n > 1; n >>= 1) --below;
        --below;
        const std::uint32_t middle = leaf.begin + start[((2 * node + 1) << below) - bottom];
        const bool inner = 2 * node < bottom;
        plan[node] = static_cast<std::uint32_t>(plans_.size());
        plans_.push_back(Plan{cost[2 * node], cost[2 * node + 1], middle, newRep[node],
                              inner ? plan[2 * node] : kNoPlan, inner ? plan[2 * node + 1] : kNoPlan});
    }
    leaves_[leafId].plan = plan[1];
    apply(leafId);
}

// Step 3 for one leaf. The mean is taken relative to one member's y, so that rows far from the
// origin but close together keep their digits; should the weighted sum overflow, it is taken as a
// convex combination instead, which cannot exceed the largest magnitude. A spread that overflows
// is +inf: the bound it enters then says plainly that it knows nothing.
template <std::size_t D, typename X, typename Y>
void TreeReducer::emit(const Leaf& leaf, const X& rows, const Y& meanOf, const Input& in, Engine& engine,
                       WeightedPoints& out) {
    const std::size_t d = D > 0 ? D : in.d;
    double weight = 0.0;
    for (std::uint32_t pos = leaf.begin; pos < leaf.end; ++pos) weight += slots_[pos].weight;

    // The sample: one member, in proportion to weight.
    const std::uint32_t sample = slots_[drawByMass(leaf.begin, leaf.end, weight, engine, [this](std::uint32_t pos) {
                                     return slots_[pos].weight;
                                 })].row;

    // The mean.
    const double* ref = wide(meanOf(slots_[leaf.begin].row), 0, d);  // read by every member
    mean_.assign(d, 0.0);
    // In few dimensions fixed at compile time the sums stay in registers: in the vector they went
    // through memory from one row to the next.
    const auto sum = [&](double* total) {
        for (std::uint32_t pos = leaf.begin + 1; pos < leaf.end; ++pos) {
            const double w = slots_[pos].weight;
            if (fetchAhead_ && pos + kAhead < leaf.end) prefetchRow(meanOf(slots_[pos + kAhead].row), d);
            const auto* y = meanOf(slots_[pos].row);
            for (std::size_t j = 0; j < d; ++j) total[j] += w * (static_cast<double>(y[j]) - ref[j]);
        }
    };
    if constexpr (D > 0 && D <= 8) {
        double total[D] = {};
        sum(total);
        std::copy(total, total + D, mean_.begin());
    } else {
        sum(mean_.data());
    }
    // Whether every coordinate is finite is gathered without a jump, so that the loop runs in
    // vector registers.
    unsigned nonFinite = 0;
    for (std::size_t j = 0; j < d; ++j) {
        mean_[j] = ref[j] + mean_[j] / weight;
        nonFinite |= static_cast<unsigned>(!(std::abs(mean_[j]) <= std::numeric_limits<double>::max()));
    }
    bool finite = nonFinite == 0;
    if (!finite) {
        mean_.assign(d, 0.0);
        for (std::uint32_t pos = leaf.begin; pos < leaf.end; ++pos) {
            const double share = slots_[pos].weight / weight;
            const auto* y = meanOf(slots_[pos].row);
            for (std::size_t j = 0; j < d; ++j) mean_[j] += share * y[j];
        }
        finite = true;
        for (std::size_t j = 0; j < d; ++j) finite = finite && std::isfinite(mean_[j]);
    }

    // The spread. For input rows the leaf's cost already holds sum w |x - rep|^2, and the
    // parallel-axis rule takes the mean's part out of it without another pass.
    double spread;
    if (!finite) {
        mean_.assign(ref, ref + d);
        spread = std::numeric_limits<double>::infinity();
    } else if (in.raw && std::isfinite(leaf.cost)) {
        const double offset = weight * squaredDistance(mean_.data(), rows(leaf.rep), d);
        spread = std::max(0.0, leaf.cost - offset);
    } else {
        spread = 0.0;
        for (std::uint32_t pos = leaf.begin; pos < leaf.end; ++pos) {
            const std::uint32_t r = slots_[pos].row;
            spread += in.spread(r) + slots_[pos].weight * squaredDistance(meanOf(r), mean_.data(), d);
        }
    }

    const auto* x = rows(sample);
    if constexpr (std::is_same_v<decltype(x), const float*>) {
        if (floatSamples_) {
            out.floatCoordinates.insert(out.floatCoordinates.end(), x, x + d);
        } else {
            out.coordinates.insert(out.coordinates.end(), x, x + d);
        }
    } else {
        out.coordinates.insert(out.coordinates.end(), x, x + d);
    }
    out.weights.push_back(weight);
    out.means.insert(out.means.end(), mean_.begin(), mean_.end());
    out.spreads.push_back(spread);
}

// Steps 1 and 2: the tree's leaves, in leaves_ and slots_.
template <std::size_t D, typename X>
void TreeReducer::grow(const X& rows, const Input& in, std::size_t m, Engine& engine) {
    const std::size_t d = in.d;
    const std::uint32_t count = in.count;

    // 1. The first representative, drawn in proportion to weight, and the root measured against it.
    double total = 0.0;
    for (std::uint32_t i = 0; i < count; ++i) total += in.weight(i);
    const std::uint32_t first = drawByMass(0, count, total, engine, [&in](std::uint32_t i) { return in.weight(i); });
    slots_.resize(count);
    plans_.clear();
    const auto* f = rows(first);
    double rootCost = 0.0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const double w = in.weight(i);
        const double d2 = squaredDistance<D>(rows(i), f, d);
        slots_[i] = Slot{d2, w, i, 0};
        rootCost += w * d2;
    }
    leaves_.clear();
    leaves_.push_back(Leaf{rootCost, 0, count, first, kNoPlan});
    heap_.assign(1, HeapEntry{rootCost, 0});

    // 2. Greedy splits of the costliest leaf, decided ahead when the rows do not fit in the cache.
    // The rows' size is taken in doubles whatever their storage, so that float rows are reduced
    // exactly as their double values are.
    const bool lookAhead =
        static_cast<double>(count) * static_cast<double>(d) * sizeof(double) > static_cast<double>(lookAheadAbove_);
    if (lookAhead) sorted_.resize(count);
    fetchAhead_ = static_cast<double>(count) * static_cast<double>(d * sizeof(*rows(0))) > kFetchAheadAbove;
    while (leaves_.size() < m && heap_.front().cost > 0.0) {
        const std::uint32_t leaf = heap_.front().leaf;
        const Leaf& top = leaves_[leaf];
        unsigned levels = 1;
        if (lookAhead) {
            while (levels < kLevels && (rowsPerLevel_ << levels) <= top.end - top.begin) ++levels;
        }
        if (top.plan != kNoPlan) {
            apply(leaf);
        } else if (levels > 1) {
            splitAhead<D>(leaf, levels, rows, d, engine);
        } else {
            split<D>(leaf, drawInLeaf(top, engine), rows, d);
        }
        // The split leaf keeps its place on top until its staying side takes it.
        replaceTop(HeapEntry{leaves_[leaf].cost, leaf});
        const auto added = static_cast<std::uint32_t>(leaves_.size() - 1);
        pushHeap(HeapEntry{leaves_[added].cost, added});
    }
}

// The heap of leaves, costliest on top, ties broken by the smaller index: a total order, so the
// leaf on top is the one any heap would give. Its costs are kept beside the indices. The split
// leaf's new entry replaces the top: the hole takes the larger child all the way down without a
// jump before the entry rises into place (Floyd's order). With std::pop_heap each choice between
// two children was a jump that went either way, mispredicted about every other level; replacing the
// top instead of removing it and adding both sides saves a rise per split.

// Puts entry at the hole i, or above it where it is above the entries there.
inline void TreeReducer::rise(std::size_t i, HeapEntry entry) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!above(entry, heap_[parent])) break;
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = entry;
}

void TreeReducer::pushHeap(HeapEntry entry) {
    heap_.push_back(entry);
    rise(heap_.size() - 1, entry);
}

void TreeReducer::replaceTop(HeapEntry entry) {
    const std::size_t n = heap_.size();
    std::size_t i = 0;
    for (std::size_t child = 1; child < n; child = 2 * i + 1) {
        if (child + 1 < n) child += static_cast<std::size_t>(above(heap_[child + 1], heap_[child]));
        heap_[i] = heap_[child];
        i = child;
    }
    rise(i, entry);
}

void TreeReducer::reduce(const WeightedPoints& in, std::size_t m, Engine& engine, WeightedPoints& out) {
    const std::size_t n = in.size();
    const std::size_t d = in.dimension;
    assert(m >= 1 && out.dimension == d && &in != &out);
    if (n <= m) {
        out.append(in);
        return;
    }
    out.materialize();
    const auto count = static_cast<std::uint32_t>(n);
    const Input input = Input::of(in, d);
    floatSamples_ = in.hasFloatRows() && out.size() == 0;
    // The rows as they are stored; raw rows are their own means.
    const auto reduceStored = [&](const auto* coordinates) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(coordinates)>>;
        const Rows<T, false> rows{coordinates, nullptr, count, d};
        if (in.isRaw()) {
            reduceRows(rows, rows, input, m, engine, out);
        } else {
            reduceRows(rows, Rows<double, false>{in.means.data(), nullptr, count, d}, input, m, engine, out);
        }
    };
    if (in.hasFloatRows()) {
        reduceStored(in.floatCoordinates.data());
    } else {
        reduceStored(in.coordinates.data());
    }
}

void TreeReducer::reduce(const WeightedPoints& first, const WeightedPoints& second, std::size_t m, Engine& engine,
                         WeightedPoints& out) {
    const std::size_t n = first.size() + second.size();
    const std::size_t d = first.dimension;
    assert(m >= 1 && out.dimension == d && second.dimension == d && &first != &out && &second != &out);
    assert(first.hasFloatRows() == second.hasFloatRows());
    if (n <= m) {
        out.append(first);
        out.append(second);
        return;
    }
    if (joins(n, d)) {
        joined_.dimension = d;
        joined_.clear();
        joined_.append(first);
        joined_.append(second);
        reduce(joined_, m, engine, out);
        return;
    }
    out.materialize();
    const auto split = static_cast<std::uint32_t>(first.size());
    const Input input = Input::of(first, second, d);
    floatSamples_ = first.hasFloatRows() && out.size() == 0;
    if (first.hasFloatRows()) {
        // Float samples come from summaries of float rows (raw ones are never carried as floats).
        assert(!first.isRaw() && !second.isRaw());
        const Rows<float, true> rows{first.floatCoordinates.data(), second.floatCoordinates.data(), split, d};
        const Rows<double, true> means{first.means.data(), second.means.data(), split, d};
        reduceRows(rows, means, input, m, engine, out);
        return;
    }
    const Rows<double, true> rows{first.coordinates.data(), second.coordinates.data(), split, d};
    const Rows<double, true> means{first.isRaw() ? first.coordinates.data() : first.means.data(),
                                   second.isRaw() ? second.coordinates.data() : second.means.data(), split, d};
    reduceRows(rows, means, input, m, engine, out);
}

void TreeReducer::reduce(const WeightedPoints& first, const double* rows, const double* weights, std::size_t n,
                         std::size_t m, Engine& engine, WeightedPoints& out) {
    reduceWithRows(first, rows, weights, n, m, engine, out);
}

void TreeReducer::reduce(const WeightedPoints& first, const float* rows, const double* weights, std::size_t n,
                         std::size_t m, Engine& engine, WeightedPoints& out) {
    reduceWithRows(first, rows, weights, n, m, engine, out);
}

template <typename T>
void TreeReducer::reduceWithRows(const WeightedPoints& first, const T* rows, const double* weights, std::size_t n,
                                 std::size_t m, Engine& engine, WeightedPoints& out) {
    const std::size_t d = first.dimension;
    const std::size_t held = first.size();
    assert(m >= 1 && out.dimension == d && &first != &out && first.isRaw() && held + n > m);
    assert(held == 0 || first.hasFloatRows() == (std::is_same_v<T, float>));
    out.materialize();
    const auto split = static_cast<std::uint32_t>(held);
    const auto count = static_cast<std::uint32_t>(held + n);
    const Input input{first.weights.data(), weights, nullptr, nullptr, split, count, d, true};
    floatSamples_ = std::is_same_v<T, float> && out.size() == 0;
    if (held == 0) {
        const Rows<T, false> all{rows, nullptr, split, d};
        reduceRows(all, all, input, m, engine, out);
        return;
    }
    const T* stored = nullptr;
    if constexpr (std::is_same_v<T, float>) {
        stored = first.floatCoordinates.data();
    } else {
        stored = first.coordinates.data();
    }
    const Rows<T, true> both{stored, rows, split, d};
    reduceRows(both, both, input, m, engine, out);
}

template <typename X, typename Y>
void TreeReducer::reduceRows(const X& rows, const Y& means, const Input& in, std::size_t m, Engine& engine,
                             WeightedPoints& out) {
    if constexpr (std::is_same_v<decltype(rows(0)), const float*>) widened_.resize(kWidened * in.d);
    // Dimensions met often get the distances and means unrolled for them; the result is the same
    // either way.
    const auto run = [&](auto dimension) {
        constexpr std::size_t D = decltype(dimension)::value;
        grow<D>(rows, in, m, engine);
        // 3. One row per leaf.
        for (const Leaf& leaf : leaves_) emit<D>(leaf, rows, means, in, engine, out);
    };
    switch (in.d) {
        case 2: run(std::integral_constant<std::size_t, 2>{}); break;
        case 3: run(std::integral_constant<std::size_t, 3>{}); break;
        case 4: run(std::integral_constant<std::size_t, 4>{}); break;
        case 8: run(std::integral_constant<std::size_t, 8>{}); break;
        case 16: run(std::integral_constant<std::size_t, 16>{}); break;
        case 32: run(std::integral_constant<std::size_t, 32>{}); break;
        case 64: run(std::integral_constant<std::size_t, 64>{}); break;
        case 128: run(std::integral_constant<std::size_t, 128>{}); break;
        default: run(std::integral_constant<std::size_t, 0>{}); break;
    }
}

}  // namespace mervane
