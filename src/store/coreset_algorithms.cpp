#include "mervane/coreset_algorithms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <typeinfo>

#include "coreset_internal.h"
#include "eigen_distance.h"

namespace coreset {

namespace {

// Point-list capacity a pool node keeps between reductions (in pointers).
constexpr std::size_t kRetainedListCapacity = 32;

// The first representative, uniformly among the n inputs. It is drawn from the root's own
// independently seeded stream: opening a random device for every reduction cost more than a tenth
// of the whole insertion path (the device's setup probes the processor each time).
std::size_t drawFirstIndex(RandomGenerator* rootRng, std::size_t n) {
    std::uniform_int_distribution<int> pick(0, static_cast<int>(n) - 1);
    return static_cast<std::size_t>(pick(rootRng->engine));
}

void checkReducible(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("Cannot reduce more than 2147483647 points at once");
    }
}

}  // namespace

namespace detail {

std::vector<Point*> reduceWithNodes(const std::vector<Point*>& input, unsigned int m, std::vector<Node*>& nodePool,
                                    Distance distance) {
    const std::size_t n = input.size();
    if (m >= n) {
        return input;
    }
    checkReducible(n);

    std::vector<Point*> chosen;
    chosen.reserve(m);

    // Unsigned arithmetic on purpose: m = 0 wraps to 4294967295 and never takes the pool.
    const unsigned int treeNodes = 2U * m - 1U;
    const bool usePool = nodePool.size() >= treeNodes;
    std::unique_ptr<Node> ownedRoot;
    Node* root;
    if (usePool) {
        root = nodePool[0];
        root->points.reserve(n);  // its list was given back after the last reduction
    } else {
        ownedRoot.reset(new Node(static_cast<unsigned int>(n)));
        root = ownedRoot.get();
    }

    const std::size_t first = drawFirstIndex(root->rng, n);

    // Whatever happens below, the caller's pool comes back fresh, so that it stays usable after a
    // failure too; an allocated root frees its whole tree with it. Each pool node would otherwise
    // keep the largest point list it ever held; the few that held big leaves (the root and the
    // first splits' children) give theirs back, so a long-lived pool stays near its built size.
    struct PoolReset {
        std::vector<Node*>* pool;
        ~PoolReset() {
            if (pool != nullptr) {
                for (Node* node : *pool) {
                    node->resetNode();
                    if (node->points.capacity() > kRetainedListCapacity) {
                        std::vector<Point*>().swap(node->points);
                    }
                }
            }
        }
    } poolReset{usePool ? &nodePool : nullptr};

    // 2. A single cluster around the first representative holding every point.
    root->setRepresentative(input[first], distance);
    for (std::size_t i = 0; i < n; ++i) {
        if (i != first) {
            root->addPoint(input[i], distance);
        }
    }
    chosen.push_back(input[first]);

    // 3. m - 1 splits, each adding one representative. Once the total cost is 0 every point sits on
    //    a representative and nothing is left to draw.
    for (unsigned int k = 1; k < m; ++k) {
        if (root->getCost() == 0) {
            break;
        }
        Node* leaf = root->getRandomChild();
        Point* rep = usePool ? leaf->splitNode(distance, nodePool[2 * k - 1], nodePool[2 * k])
                             : leaf->splitNode(distance, nullptr, nullptr);
        chosen.push_back(rep);
    }
    return chosen;
}

namespace {

// ---- The indexed reduction ---------------------------------------------------------------------
//
// What the node operations do, on a different representation: each point is reached once, for the
// address of its coordinates and its cached distance; a leaf is a representative plus a segment of
// an index array; the cached distances live in an array until the reduction ends; and Euclidean
// distances come from the kernel Point::computeDistance itself uses, so they agree bit for bit.
// (A contiguous copy of the coordinates measured no faster: the copy costs what it saves.) Every
// tree node still draws from the generator of the pool node that stands for it, in the same order
// as the node operations draw. The node operations keep the points of every leaf in the order of
// the input (the representative first), and a stable partition of a segment keeps that order too,
// so each walk and each sum runs over the same points in the same order and every cost comes out
// identical.

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// RandomGenerator::getRandom without the virtual call when the generator is a plain one.
inline double nextUniform(RandomGenerator* rng, bool plain) {
    return plain ? rng->distribution(rng->engine) : rng->getRandom();
}

struct IndexedNode {
    double cost;
    std::uint32_t rep;    // input index of the representative
    std::uint32_t begin;  // segment of the other points in `order`
    std::uint32_t end;
    std::uint32_t left;  // kNone on a leaf
    std::uint32_t right;
    std::uint32_t parent;  // kNone at the root
    std::uint32_t added;   // addPoint calls the node operations would have made
    RandomGenerator* rng;
    bool plainRng;  // rng is exactly a RandomGenerator: its draws need no virtual call
};

// Per-thread scratch, kept between reductions so that a reduction allocates nothing once warm.
struct Scratch {
    std::vector<const double*> rows;  // each input point's coordinates
    std::vector<double> cached;       // distanceToRepresentative of each input point during the reduction
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> spill;
    std::vector<IndexedNode> nodes;
    std::vector<double> weights;
    std::vector<unsigned char> chosen;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// D: the dimension when known at compile time, 0 otherwise.
template <int D>
class IndexedReduction {
public:
    IndexedReduction(const std::vector<Point*>& input, std::vector<Node*>& pool, Distance distance)
        : input_(input),
          pool_(pool),
          distance_(distance),
          n_(input.size()),
          d_(input.front()->getDataRef()->size()),
          s_(scratch()) {}

    ~IndexedReduction() { writeBack(); }

    IndexedReduction(const IndexedReduction&) = delete;
    IndexedReduction& operator=(const IndexedReduction&) = delete;

    // The whole reduction; returns false (having drawn nothing and changed nothing) when the points
    // are not all of one dimension or a coordinate is not finite.
    bool run(unsigned int m, bool knownFinite) {
        if (!load(m, knownFinite)) return false;
        const std::size_t first = drawFirstIndex(pool_[0]->rng, n_);
        fillRoot(static_cast<std::uint32_t>(first));
        s_.chosen[first] = 1;
        for (unsigned int k = 1; k < m; ++k) {
            if (s_.nodes[0].cost == 0) break;
            const std::uint32_t leaf = descend();
            const std::uint32_t rep = split(leaf, 2 * k - 1, 2 * k);
            s_.chosen[rep] = 1;
        }
        return true;
    }

    std::vector<Point*> chosenInInputOrder() const {
        std::vector<Point*> out;
        for (std::size_t i = 0; i < n_; ++i) {
            if (s_.chosen[i]) out.push_back(input_[i]);
        }
        return out;
    }

private:
    const double* row(std::uint32_t i) const { return rows_[i]; }

    double measure(std::uint32_t a, std::uint32_t b) {
        if (distance_ == EUCLIDEAN) ++evaluations_;
        if (distance_ == EUCLIDEAN) {
            if constexpr (D > 0) {
                return std::sqrt(coreset::detail::squaredDistanceFixed<D>(row(a), row(b)));
            } else {
                return std::sqrt(coreset::detail::squaredDistance(row(a), row(b), d_));
            }
        }
        // The other measures are evaluated by Point::computeDistance itself, on the points' own
        // vectors (it counts them too).
        return Point::computeDistance(*input_[a]->getDataRef(), *input_[b]->getDataRef(), distance_);
    }

    bool load(unsigned int m, bool knownFinite) {
        s_.rows.resize(n_);
        s_.cached.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            const Point& point = *input_[i];
            const Eigen::VectorXd& v = *point.getDataRef();
            if (v.size() != d_) return false;
            if (!knownFinite && !v.allFinite()) return false;
            s_.rows[i] = v.data();
            s_.cached[i] = point.distanceToRepresentative;
        }
        rows_ = s_.rows.data();
        s_.order.resize(n_);
        s_.spill.resize(n_);
        s_.chosen.assign(n_, 0);
        s_.nodes.resize(2 * static_cast<std::size_t>(m) - 1);
        loaded_ = true;
        return true;
    }

    void startLeaf(std::uint32_t node, std::uint32_t rep, std::uint32_t parent) {
        IndexedNode& x = s_.nodes[node];
        x.cost = 0.0;
        x.rep = rep;
        x.begin = x.end = 0;
        x.left = x.right = kNone;
        x.parent = parent;
        x.added = 1;
        x.rng = pool_[node]->rng;
        x.plainRng = typeid(*x.rng) == typeid(RandomGenerator);
        used_ = std::max(used_, node + 1);
    }

    void fillRoot(std::uint32_t first) {
        first_ = first;
        startLeaf(0, first, kNone);
        IndexedNode& root = s_.nodes[0];
        std::uint32_t w = 0;
        double cost = 0.0;
        for (std::uint32_t i = 0; i < n_; ++i) {
            if (i == first) continue;
            const double d = measure(i, first);
            cost = std::fma(d, d, cost);
            s_.cached[i] = d;
            s_.order[w++] = i;
            root.cost = cost;
            ++root.added;
        }
        root.begin = 0;
        root.end = w;
    }

    // Node::getRandomChild from the root, with its child rule.
    std::uint32_t descend() {
        std::uint32_t current = 0;
        while (s_.nodes[current].left != kNone) {
            const IndexedNode& x = s_.nodes[current];
            const double r = nextUniform(x.rng, x.plainRng);
            const IndexedNode& left = s_.nodes[x.left];
            const IndexedNode& right = s_.nodes[x.right];
            if (right.cost == 0) {
                current = x.left;
            } else if (left.cost == 0) {
                current = x.right;
            } else if (std::isinf(x.cost)) {
                const bool leftInfinite = std::isinf(left.cost);
                if (leftInfinite != std::isinf(right.cost)) {
                    current = leftInfinite ? x.left : x.right;
                } else {
                    current = r < 0.5 ? x.left : x.right;
                }
            } else {
                current = std::fma(r, x.cost, -left.cost) <= 0 ? x.left : x.right;
            }
        }
        return current;
    }

    // The distance the selection walk of Node::selectNewClusterRep uses for the k-th point of the
    // leaf's list (k = 0: the representative, measured against itself).
    double walkDistance(const IndexedNode& leaf, std::uint32_t k) {
        if (k == 0) {
            // A finite vector is at Euclidean distance exactly 0 from itself.
            return distance_ == EUCLIDEAN ? 0.0 : measure(leaf.rep, leaf.rep);
        }
        return s_.cached[s_.order[leaf.begin + k - 1]];
    }

    std::uint32_t pointAt(const IndexedNode& leaf, std::uint32_t k) const {
        return k == 0 ? leaf.rep : s_.order[leaf.begin + k - 1];
    }

    // Node::selectNewClusterRep on a leaf.
    std::uint32_t select(std::uint32_t node) {
        const IndexedNode& leaf = s_.nodes[node];
        const std::uint32_t count = 1 + (leaf.end - leaf.begin);
        if (count < 2) {
            throw std::logic_error(
                "Call selectNewCluster only once at least one non representative point is available.");
        }
        const double r = nextUniform(leaf.rng, leaf.plainRng);
        const double cost = leaf.cost;
        if (std::isinf(cost)) {
            std::vector<double>& weights = s_.weights;
            weights.resize(count);
            for (std::uint32_t k = 0; k < count; ++k) weights[k] = walkDistance(leaf, k);
            const std::size_t drawn = detail::drawOverflowed(weights, r);
            if (drawn < count) return pointAt(leaf, static_cast<std::uint32_t>(drawn));
        }
        double lower = 0.0;
        std::uint32_t lastWithWidth = kNone;
        // One step of the walk (Node::isInInterval, inclusive): true when the draw falls in p's interval.
        const auto lands = [&](std::uint32_t p, double d) {
            const double width = (d * d) / cost;
            const double upper = lower + width;
            if (lower > upper) {
                throw std::invalid_argument("Max should be greater or equal than min");
            }
            if ((r - lower) * (upper - r) >= 0) return true;
            if (width > 0) lastWithWidth = p;
            lower = upper;
            return false;
        };
        if (lands(leaf.rep, walkDistance(leaf, 0))) return leaf.rep;
        const std::uint32_t* const order = s_.order.data();
        const double* const cached = s_.cached.data();
        for (std::uint32_t k = leaf.begin; k < leaf.end; ++k) {
            const std::uint32_t p = order[k];
            if (lands(p, cached[p])) return p;
        }
        if (cost > 0 && lastWithWidth != kNone) {
            return lastWithWidth;
        }
        throw std::range_error(
            "Should have selected at least a point, but probability never fell within normalized cost intervals");
    }

    // Node::splitNode on a leaf with the pool's nodes `left` and `right` as children.
    std::uint32_t split(std::uint32_t node, std::uint32_t left, std::uint32_t right) {
        const std::uint32_t newRep = select(node);
        const std::uint32_t oldRep = s_.nodes[node].rep;
        startLeaf(left, newRep, node);
        startLeaf(right, oldRep, node);
        IndexedNode& x = s_.nodes[node];
        IndexedNode& l = s_.nodes[left];
        IndexedNode& r = s_.nodes[right];
        x.left = left;
        x.right = right;

        // The new representative's cached distance is its distance to the old one, measured when it
        // joined this leaf; the measures are symmetric to the last bit, so it is the distance the
        // node operations measure here again.
        const double repDistance = newRep == oldRep ? walkDistance(x, 0) : s_.cached[newRep];
        // A stable partition of the segment: the points that go left are compacted in place, the
        // others wait in `spill` and follow them.
        std::uint32_t* const order = s_.order.data();
        std::uint32_t* const spill = s_.spill.data();
        double* const cached = s_.cached.data();
        std::uint32_t w = x.begin;
        std::uint32_t spilled = 0;
        double leftCost = 0.0;
        double rightCost = 0.0;
        for (std::uint32_t k = x.begin; k < x.end; ++k) {
            const std::uint32_t p = order[k];
            if (p == newRep) continue;
            const double d = cached[p];
            // Triangle inequality: |N - p| >= D - |R - p| >= |R - p| when D >= 2 |R - p|.
            if (!(repDistance >= 2 * d)) {
                const double d2 = measure(p, newRep);
                if (d2 < d) {
                    leftCost = std::fma(d2, d2, leftCost);
                    cached[p] = d2;
                    order[w++] = p;
                    continue;
                }
            }
            rightCost = std::fma(d, d, rightCost);
            spill[spilled++] = p;
        }
        std::copy(spill, spill + spilled, order + w);
        l.begin = x.begin;
        l.end = w;
        l.cost = leftCost;
        l.added += w - x.begin;
        r.begin = w;
        r.end = w + spilled;
        r.cost = rightCost;
        r.added += spilled;
        x.begin = x.end = 0;

        x.cost = l.cost + r.cost;
        std::uint32_t current = node;
        while (s_.nodes[current].parent != kNone) {
            IndexedNode& up = s_.nodes[s_.nodes[current].parent];
            const std::uint32_t sibling = up.left == current ? up.right : up.left;
            up.cost = s_.nodes[sibling].cost + s_.nodes[current].cost;
            current = s_.nodes[current].parent;
        }
        return newRep;
    }

    // What the node operations leave behind, on success and on failure alike: the points' cached
    // distances, and each used pool node's cost and count (its links and list are fresh already).
    void writeBack() {
        mervaneCountDistances(evaluations_);
        if (!loaded_) return;
        for (std::size_t i = 0; i < n_; ++i) {
            if (i != first_) input_[i]->distanceToRepresentative = s_.cached[i];
        }
        for (std::uint32_t j = 0; j < used_; ++j) {
            pool_[j]->cost = s_.nodes[j].cost;
            pool_[j]->size += s_.nodes[j].added;
        }
    }

    const std::vector<Point*>& input_;
    std::vector<Node*>& pool_;
    const Distance distance_;
    const std::size_t n_;
    const Eigen::Index d_;
    Scratch& s_;
    const double* const* rows_ = nullptr;
    bool loaded_ = false;
    std::size_t first_ = std::numeric_limits<std::size_t>::max();
    std::uint32_t used_ = 0;
    std::uint64_t evaluations_ = 0;
};

template <int D>
bool runIndexed(const std::vector<Point*>& input, unsigned int m, std::vector<Node*>& nodePool, Distance distance,
                bool knownFinite, std::vector<Point*>& chosen) {
    IndexedReduction<D> reduction(input, nodePool, distance);
    if (!reduction.run(m, knownFinite)) return false;
    chosen = reduction.chosenInInputOrder();
    return true;
}

}  // namespace

bool canReduceIndexed(const std::vector<Point*>& input, unsigned int m, const std::vector<Node*>& nodePool,
                      Distance distance) {
    const std::size_t n = input.size();
    if (m >= n || m == 0 || n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    if (distance != EUCLIDEAN && distance != COSINE && distance != CORRELATION) return false;
    if (nodePool.size() < 2U * m - 1U) return false;
    // Every pool node fresh, as the node operations need them; anything else takes their path and
    // fails there as it always has.
    for (const Node* node : nodePool) {
        if (node == nullptr || !node->isLeaf() || node->representative != nullptr || node->parent != nullptr ||
            !node->points.empty() || node->rng == nullptr) {
            return false;
        }
    }
    // Distinct points in ascending address order (as the store hands them over). Only then is a
    // point's cached distance its own, as in the node path. (That they share one non-zero dimension
    // is checked as the reduction first reaches them.)
    if (input.front() == nullptr || input.front()->getDataRef()->size() == 0) return false;
    for (std::size_t i = 1; i < n; ++i) {
        if (!(input[i - 1] < input[i])) return false;  // also false for a null entry after the first
    }
    return true;
}

std::vector<Point*> reduceIndexed(const std::vector<Point*>& input, unsigned int m, std::vector<Node*>& nodePool,
                                  Distance distance, bool knownFinite) {
    std::vector<Point*> chosen;
    bool done;
    // Common dimensions get distance code unrolled for them; the sums are the same either way.
    switch (distance == EUCLIDEAN ? input.front()->getDataRef()->size() : 0) {
        case 16: done = runIndexed<16>(input, m, nodePool, distance, knownFinite, chosen); break;
        case 32: done = runIndexed<32>(input, m, nodePool, distance, knownFinite, chosen); break;
        case 64: done = runIndexed<64>(input, m, nodePool, distance, knownFinite, chosen); break;
        default: done = runIndexed<0>(input, m, nodePool, distance, knownFinite, chosen); break;
    }
    if (!done) {
        // Mixed dimensions or a coordinate that is not finite: the node operations decide what
        // becomes of them.
        chosen = reduceWithNodes(input, m, nodePool, distance);
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    }
    return chosen;
}

std::vector<Point*> reduceInInputOrder(const std::vector<Point*>& points, unsigned int m, std::vector<Node*>& nodePool,
                                       Distance distance, bool knownFinite) {
    if (canReduceIndexed(points, m, nodePool, distance)) {
        return reduceIndexed(points, m, nodePool, distance, knownFinite);
    }
    std::vector<Point*> chosen = reduceWithNodes(points, m, nodePool, distance);
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

}  // namespace detail

std::set<Point*> treeCoresetReduceOptim(std::vector<Point*>* points, unsigned int m, std::vector<Node*>& nodePool,
                                        Distance distance) {
    const std::vector<Point*>& input = *points;
    if (detail::canReduceIndexed(input, m, nodePool, distance)) {
        const std::vector<Point*> chosen = detail::reduceIndexed(input, m, nodePool, distance);
        return std::set<Point*>(chosen.begin(), chosen.end());
    }
    const std::vector<Point*> chosen = detail::reduceWithNodes(input, m, nodePool, distance);
    return std::set<Point*>(chosen.begin(), chosen.end());
}

std::set<Point*> treeCoresetReduce(std::vector<Point*>* points, unsigned int m, Distance distance) {
    std::vector<Node*> noPool;
    return treeCoresetReduceOptim(points, m, noPool, distance);
}

}  // namespace coreset
