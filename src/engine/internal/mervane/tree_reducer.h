// The weighted coreset tree: reduces a set of weighted summary rows to at most m.
#pragma once

#include <algorithm>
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
//
// Reading the rows is what a split costs once they outgrow the cache, and the tree is about 18
// splits deep over a buffer of 8 x m rows. So, when the rows do not fit in the cache, a split that
// has to read its leaf's rows decides the splits of up to kLevels levels below the leaf in the same
// pass: before it, the representatives of the children's splits are drawn by rejection from the
// leaf's own draw (a row proposed with probability w d(x, rep)^2 / cost(leaf) that lies in child c is
// kept with probability d(x, rep_c)^2 / d(x, rep)^2, which is exactly how c's own split would draw);
// during it each row is measured once against the representative of every node on its way down.
// The splits decided ahead wait as plans: when the greedy order reaches a leaf with a plan, the
// split reads nothing. The order of the splits and what each draws are those of step 2, so the
// output has the same distribution; a child whose representative was not drawn among the proposals
// of its level is split by a pass of its own when its turn comes.
class TreeReducer {
public:
    // Splits are decided ahead only for rows of more than lookAheadAbove bytes in all: rows that
    // stay in the processor's caches are split faster one level at a time; rows far beyond the
    // last-level cache are split faster ahead (docs/performance.md, "Choices in the code"). A leaf
    // decides l levels at once only with at least rowsPerLevel x 2^l rows: proposals for fewer rows
    // cost more than the pass they save. Tests set both low to reach every path. A split measures
    // every row, without a jump, in up to noJumpUpTo dimensions, and leaves rows to the triangle
    // shortcut in more; tests set it to 0 to take the shortcut in few.
    static constexpr std::size_t kLookAheadAbove = std::size_t{8} << 20;
    static constexpr std::uint32_t kRowsPerLevel = 8;
    static constexpr std::size_t kJoinAtMost = std::size_t{2} << 20;
    static constexpr std::size_t kNoJumpUpTo = 256;
    explicit TreeReducer(std::size_t lookAheadAbove = kLookAheadAbove, std::uint32_t rowsPerLevel = kRowsPerLevel,
                         std::size_t joinAtMost = kJoinAtMost, std::size_t noJumpUpTo = kNoJumpUpTo)
        : lookAheadAbove_(lookAheadAbove),
          rowsPerLevel_(rowsPerLevel),
          joinAtMost_(joinAtMost),
          noJumpUpTo_(noJumpUpTo) {}

    // Scratch storage for reductions of up to n rows of dimension d to up to m, of two sets taken
    // as one too when twoSets (may throw std::bad_alloc).
    void reserve(std::size_t n, std::size_t m, std::size_t d, bool twoSets = false);

    // Appends the reduction of `in` (n rows below 2^32, weights > 0 and finite) to at most m >= 1
    // rows to `out`, whose dimension must be in's and which comes back with means and spreads
    // (never raw) unless it was raw and empty and in is raw with n <= m. When n <= m the rows are
    // appended as they are, as double rows, and nothing is drawn. Otherwise an empty `out` keeps
    // float samples from rows that have them (hasFloatRows()), a non-empty one double rows. `in`
    // and `out` must be different objects.
    void reduce(const WeightedPoints& in, std::size_t m, Engine& engine, WeightedPoints& out);
    // The same for the rows of `first` followed by those of `second` (of one dimension, both with
    // float rows or neither; n the two sizes together): to the bit what reduce() gives for `first` with
    // `second` appended, read where they are when they take more than joinAtMost bytes, copied
    // into one set (of the reducer's own) otherwise (tests choose either). `out` must be neither.
    void reduce(const WeightedPoints& first, const WeightedPoints& second, std::size_t m, Engine& engine,
                WeightedPoints& out);
    // The same for input rows: those of `first` (raw, isRaw()) followed by n more read where they
    // lie, row-major in first's dimension, each of weight weights[i] (> 0 and finite), with
    // first.size() + n > m. The rows are doubles or floats as first's are (either when first is
    // empty). To the bit what reduce() gives for first with the n rows appended to it.
    void reduce(const WeightedPoints& first, const double* rows, const double* weights, std::size_t n, std::size_t m,
                Engine& engine, WeightedPoints& out);
    void reduce(const WeightedPoints& first, const float* rows, const double* weights, std::size_t n, std::size_t m,
                Engine& engine, WeightedPoints& out);

private:
    static constexpr unsigned kLevels = 3;  // levels of the tree one pass decides at most
    static constexpr std::uint32_t kNoPlan = ~std::uint32_t{0};

    struct Leaf {
        double cost;          // sum of w d(x, rep)^2 over its rows
        std::uint32_t begin;  // its segment [begin, end) of the slot array
        std::uint32_t end;
        std::uint32_t rep;   // row index of its representative
        std::uint32_t plan;  // its split, decided ahead, or kNoPlan
    };

    // A split decided ahead: [begin, middle) of the leaf's segment stays with its representative,
    // [middle, end) goes to newRep; each side's cost and its own split when that is decided too.
    struct Plan {
        double stayCost;
        double moveCost;
        std::uint32_t middle;
        std::uint32_t newRep;
        std::uint32_t stayPlan;
        std::uint32_t movePlan;
    };

    // One row of a leaf: what a split and a draw need of it, side by side.
    struct Slot {
        double dist2;  // squared distance of x to the representative of its leaf, or of
                       // the leaf it ends in once the plans decided ahead are applied
        double weight;
        std::uint32_t row;   // index of the row in the input
        std::uint32_t node;  // during a pass: where it ends, numbered on the pass's last level
    };

    // What a reduction reads: one set, or two taken as one, the first's rows numbered first.
    struct Input {
        const double* firstWeights;
        const double* secondWeights;  // firstWeights again for one set
        const double* firstSpreads;   // null for a raw set: spreads of 0
        const double* secondSpreads;
        std::uint32_t split;  // rows of first
        std::uint32_t count;
        std::size_t d;
        bool raw;  // every row its own mean
        double weight(std::uint32_t r) const { return r < split ? firstWeights[r] : secondWeights[r - split]; }
        double spread(std::uint32_t r) const {
            const double* spreads = r < split ? firstSpreads : secondSpreads;
            return spreads == nullptr ? 0.0 : spreads[r < split ? r : r - split];
        }
        static Input of(const WeightedPoints& first, const WeightedPoints& second, std::size_t d) {
            return Input{first.weights.data(),
                         second.weights.data(),
                         first.isRaw() ? nullptr : first.spreads.data(),
                         second.isRaw() ? nullptr : second.spreads.data(),
                         static_cast<std::uint32_t>(first.size()),
                         static_cast<std::uint32_t>(first.size() + second.size()),
                         d,
                         first.isRaw() && second.isRaw()};
        }
        static Input of(const WeightedPoints& one, std::size_t d) {
            Input input = of(one, one, d);
            input.count = input.split;
            return input;
        }
    };
    // Row r of an Input's coordinates (or means) of type T: double, or float for input rows kept
    // as they came. One set (Two false) costs no test.
    template <typename T, bool Two>
    struct Rows {
        const T* first;
        const T* second;
        std::uint32_t split;
        std::size_t d;
        const T* operator()(std::uint32_t r) const {
            if constexpr (Two) {
                // Without a jump: the two parts' rows are mixed in every leaf, so it would
                // mispredict as often as not.
                const T* const parts[2] = {first, second};
                const std::uint32_t inSecond = r >= split;
                return parts[inSecond] + static_cast<std::size_t>(r - inSecond * split) * d;
            }
            return first + static_cast<std::size_t>(r) * d;
        }
    };

    bool joins(std::size_t n, std::size_t d) const;
    // A row as doubles: double rows as they are; a float row widened into slot `slot` of widened_,
    // so that a representative that every row of a pass is measured against is widened once.
    static constexpr unsigned kWidened = 2u << kLevels;  // slots: one per node of a pass
    const double* wide(const double* row, unsigned, std::size_t) { return row; }
    const double* wide(const float* row, unsigned slot, std::size_t d) {
        double* w = widened_.data() + static_cast<std::size_t>(slot) * d;
        std::copy(row, row + d, w);
        return w;
    }
    // A leaf's place in the heap: its cost and index. a is above b when it costs more, or as much
    // with a smaller index; without a jump, since which of two children is above is a coin toss.
    struct HeapEntry {
        double cost;
        std::uint32_t leaf;
    };
    static bool above(const HeapEntry& a, const HeapEntry& b) {
        return (a.cost > b.cost) | ((a.cost == b.cost) & (a.leaf < b.leaf));
    }
    void pushHeap(HeapEntry entry);
    void replaceTop(HeapEntry entry);
    void rise(std::size_t hole, HeapEntry entry);
    std::uint32_t drawInLeaf(const Leaf& leaf, Engine& engine) const;
    template <typename T>
    void reduceWithRows(const WeightedPoints& first, const T* rows, const double* weights, std::size_t n, std::size_t m,
                        Engine& engine, WeightedPoints& out);
    template <typename X, typename Y>
    void reduceRows(const X& rows, const Y& means, const Input& in, std::size_t m, Engine& engine, WeightedPoints& out);
    template <std::size_t D, typename X>
    void grow(const X& rows, const Input& in, std::size_t m, Engine& engine);
    template <std::size_t D, typename X>
    void split(std::uint32_t leaf, std::uint32_t newRepPos, const X& rows, std::size_t d);
    template <std::size_t D, typename X>
    void splitAhead(std::uint32_t leaf, unsigned levels, const X& rows, std::size_t d, Engine& engine);
    void apply(std::uint32_t leaf);
    // Y reads the rows' means: X itself for raw rows, which are their own means.
    template <std::size_t D, typename X, typename Y>
    void emit(const Leaf& leaf, const X& rows, const Y& means, const Input& in, Engine& engine, WeightedPoints& out);

    std::size_t lookAheadAbove_;
    std::uint32_t rowsPerLevel_;
    std::size_t joinAtMost_;
    std::size_t noJumpUpTo_;
    bool fetchAhead_ = false;  // whether passes prefetch rows: those of this reduction outgrow the cache
    std::vector<Leaf> leaves_;
    std::vector<Plan> plans_;
    std::vector<HeapEntry> heap_;  // every leaf that may still be split, costliest on top
    std::vector<Slot> slots_;      // every leaf owns a contiguous segment
    std::vector<Slot> sorted_;     // a pass's rows in the order of the nodes they end in
    std::vector<double> mean_;     // one leaf's mean while it is emitted
    WeightedPoints joined_;        // two small sets as one, while they are reduced
    std::vector<double> widened_;  // representatives of float rows, as doubles (see wide())
    bool floatSamples_ = false;    // the reduction in progress writes its samples as floats
};

}  // namespace mervane
