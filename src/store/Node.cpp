#include "mervane/Node.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "coreset_internal.h"

RandomGenerator::RandomGenerator(double lower, double upper) : distribution(lower, upper) {
    // One device per thread, read once per generator: opening a device probes the processor (most
    // of the time it takes to build a store's node pool), while a read is cheap.
    // Keeping one open per generator would also cost a few KB per tree node. Each read is fresh
    // entropy, so forked processes do not share seeds.
    thread_local std::random_device device("default");
    engine.seed(device());
}

double RandomGenerator::getRandom() { return distribution(engine); }

Node::Node(unsigned int capacity)
    : representative(nullptr),
      leftChild(nullptr),
      rightChild(nullptr),
      parent(nullptr),
      rng(nullptr),
      size(0),
      cost(-1.0),
      ownsChildren(false),
      ownsRng(true) {
    points.reserve(capacity);
    rng = new RandomGenerator(0.0, 1.0);
}

Node::Node() : Node(10) {}

Node::~Node() {
    if (ownsChildren) {
        delete leftChild;
        delete rightChild;
    }
    if (ownsRng) {
        delete rng;
    }
}

unsigned int Node::getSize() const { return size; }

double Node::getCost() const { return cost; }

void Node::setCost(double newCost) {
    if (newCost < 0) {
        throw std::invalid_argument("Cost cannot be negative");
    }
    cost = newCost;
}

Point* Node::getRepresentative() const { return representative; }

void Node::setParent(Node* newParent) {
    if (newParent == nullptr) {
        throw std::invalid_argument("Parent cannot be a null pointer.");
    }
    parent = newParent;
}

void Node::setAsChild(Node* child, bool isLeft) {
    if (child == nullptr) {
        throw std::invalid_argument("Target node cannot be a null pointer");
    }
    (isLeft ? leftChild : rightChild) = child;
    child->parent = this;
}

void Node::setRng(RandomGenerator* newRng) {
    if (newRng == rng) {
        return;
    }
    if (ownsRng) {
        delete rng;
        ownsRng = false;
    }
    rng = newRng;
}

void Node::setRepresentative(Point* point, Distance distance) {
    if (!isLeaf()) {
        throw std::logic_error("Setting a representative on a non leaf node does not make sense.");
    }
    if (point == nullptr) {
        throw std::invalid_argument("Cannot set null pointer as representative");
    }
    if (point == representative) {
        throw std::logic_error("This point is already representative of this node");
    }
    representative = point;
    cost = 0.0;
    addPoint(point, 0.0, distance);
}

void Node::addPoint(Point* point, const double& knownDistance, const Distance& distance) {
    if (!isLeaf()) {
        throw std::logic_error("Adding a point only makes sense on a leaf node!");
    }
    if (point == nullptr) {
        throw std::invalid_argument("New point cannot be a null pointer!");
    }
    if (representative == nullptr) {
        throw std::logic_error("Set a representative before adding a new point to this node!");
    }
    if (cost < 0) {
        throw std::runtime_error("Cost should not be negative if representative was set");
    }
    points.push_back(point);
    if (point != representative) {
        double d = knownDistance;
        if (std::isnan(d)) {
            d = point->computeDistance(*representative, distance);
        }
        cost = std::fma(d, d, cost);
        point->distanceToRepresentative = d;
    }
    ++size;
}

void Node::addPoint(Point* point, const Distance& distance) {
    addPoint(point, std::numeric_limits<double>::quiet_NaN(), distance);
}

namespace {

// One step of the descent: the left child with probability (left cost) / (node cost). A NaN
// comparison goes right.
// A child of cost 0 has nothing to draw: it is never taken beside a sibling of positive cost, even
// when r is 0 or r x cost underflows (costs of subnormal size), for its leaf could not be split.
// Costs that overflowed to infinity have no proportion left: an infinite child is taken over a
// finite one, and of two infinite ones either with probability 1/2.
Node* chooseChild(Node* node, double r) {
    Node* const left = node->leftChild;
    Node* const right = node->rightChild;
    if (right->cost == 0) return left;
    if (left->cost == 0) return right;
    if (std::isinf(node->cost)) {
        const bool leftInfinite = std::isinf(left->cost);
        if (leftInfinite != std::isinf(right->cost)) return leftInfinite ? left : right;
        return r < 0.5 ? left : right;
    }
    return std::fma(r, node->cost, -left->cost) <= 0 ? left : right;
}

}  // namespace

Node* Node::getRandomChild() {
    Node* current = this;
    while (!current->isLeaf()) {
        current = chooseChild(current, current->rng->getRandom());
    }
    return current;
}

Node* Node::getRandomChildOptim() {
    Node* current = this;
    while (!current->isLeaf()) {
        Node* left = current->leftChild;
        Node* right = current->rightChild;
        // All three generators advance on every step, whichever branch is taken.
        const double r1 = current->rng->getRandom();
        const double r2 = left->rng->getRandom();
        const double r3 = right->rng->getRandom();
        Node* chosen = chooseChild(current, r1);
        if (!chosen->isLeaf()) {
            chosen = chooseChild(chosen, chosen == left ? r2 : r3);
        }
        current = chosen;
    }
    return current;
}

bool Node::isInInterval(double value, double lower, double upper, bool inclusive) {
    if (lower > upper) {
        throw std::invalid_argument("Max should be greater or equal than min");
    }
    const double t = (value - lower) * (upper - value);
    return inclusive ? t >= 0 : t > 0;
}

Point* Node::selectNewClusterRep(Distance distance) {
    if (!isLeaf()) {
        throw std::logic_error("Selecting a new cluster representative only makes sense on a leaf node!");
    }
    if (points.size() < 2) {
        throw std::logic_error("Call selectNewCluster only once at least one non representative point is available.");
    }
    const double r = rng->getRandom();
    // When the representative heads the list (as it does whenever it was set on an empty leaf, which
    // is how the tree builds every leaf), each other point's cached distance was written by this
    // leaf's addPoint and is the very value a fresh measurement would give, so the walk reuses it.
    const bool cacheValid = points.front() == representative;
    const auto distanceOf = [&](const Point* p) {
        const bool cached = cacheValid && p != representative && p->distanceToRepresentative >= 0;
        return cached ? p->distanceToRepresentative : p->computeDistance(*representative, distance);
    };
    if (std::isinf(cost)) {
        std::vector<double> distances(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) distances[i] = distanceOf(points[i]);
        const std::size_t drawn = coreset::detail::drawOverflowed(distances, r);
        if (drawn < points.size()) return points[drawn];
    }
    double lower = 0.0;
    Point* lastWithWidth = nullptr;
    for (Point* p : points) {
        const double d = distanceOf(p);
        const double width = (d * d) / cost;
        const double upper = lower + width;
        if (isInInterval(r, lower, upper, true)) {
            return p;
        }
        if (width > 0) {
            lastWithWidth = p;
        }
        lower = upper;
    }
    // The normalised widths add up to 1 only up to rounding, so a draw can land just past their
    // sum. With a positive cost that is not a fault of the data: take the last point that could
    // have been drawn. A cost of 0 (all points on the representative) or NaN leaves nothing to draw.
    if (cost > 0 && lastWithWidth != nullptr) {
        return lastWithWidth;
    }
    throw std::range_error(
        "Should have selected at least a point, but probability never fell within normalized cost intervals");
}

Point* Node::splitNode(Distance distance, Node* left, Node* right) {
    // Steps: draw the new representative N; hang two fresh leaves under this node, N on the left and
    // the old representative R on the right; send every other point to the nearer of the two; then
    // bring the costs on the path to the root up to date.
    if (!isLeaf()) {
        throw std::logic_error("Splitting node only makes sense on leaf nodes!");
    }
    Point* const newRep = selectNewClusterRep(distance);
    Point* const oldRep = representative;

    if (left == nullptr || right == nullptr) {
        const auto capacity = static_cast<unsigned int>(points.size());
        std::unique_ptr<Node> ownedLeft(new Node(capacity));
        std::unique_ptr<Node> ownedRight(new Node(capacity));
        left = ownedLeft.release();
        right = ownedRight.release();
        ownsChildren = true;
    }
    setAsChild(left, true);
    setAsChild(right, false);
    left->setRepresentative(newRep, distance);
    right->setRepresentative(oldRep, distance);

    const double repDistance = oldRep->computeDistance(*newRep, distance);

    // First pass: decide each point's side and keep the distance to its new representative, so
    // that the second pass measures nothing.
    struct Placement {
        double distance;
        bool goesLeft;
    };
    std::vector<Placement> placements(points.size());
    std::size_t leftCount = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Point* p = points[i];
        if (p == oldRep || p == newRep) {
            continue;
        }
        double d = p->distanceToRepresentative;
        if (!(d >= 0)) {
            d = p->computeDistance(*oldRep, distance);
        }
        placements[i] = {d, false};
        // Triangle inequality: |N - p| >= D - |R - p| >= |R - p| when D >= 2 |R - p|.
        if (repDistance >= 2 * d) {
            continue;
        }
        const double d2 = p->computeDistance(*newRep, distance);
        if (d2 < d) {
            placements[i] = {d2, true};
            ++leftCount;
        }
    }

    // Second pass: what addPoint does with a known distance. Its checks hold by construction here
    // (fresh leaves whose representatives are set, points that are neither representative), and
    // this loop runs for every point at every level of the tree, so they are not repeated.
    left->points.reserve(leftCount + 1);
    right->points.reserve(points.size() - leftCount + 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        Point* p = points[i];
        if (p == oldRep || p == newRep) {
            continue;
        }
        Node* child = placements[i].goesLeft ? left : right;
        const double d = placements[i].distance;
        child->points.push_back(p);
        child->cost = std::fma(d, d, child->cost);
        p->distanceToRepresentative = d;
        ++child->size;
    }

    points.clear();
    representative = nullptr;
    updateCostBasedOnChildren();
    propagateUpCostsParentOneSided();
    return newRep;
}

void Node::updateCostBasedOnChildren() {
    if (leftChild == nullptr) {
        throw std::logic_error("Cannot have a null pointer child for left children cost computation");
    }
    if (rightChild == nullptr) {
        throw std::logic_error("Cannot have a null pointer child for right children cost computation");
    }
    if (leftChild->cost == -1.0) {
        throw std::logic_error("Left child cost not initialized!");
    }
    if (rightChild->cost == -1.0) {
        throw std::logic_error("Right child cost not initialized!");
    }
    setCost(leftChild->cost + rightChild->cost);
}

void Node::propagateUpCostsParentOneSided() {
    if (cost == -1.0) {
        throw std::logic_error(
            "Cost of node should be computed before updating parent's costs. Insert at least a representative or "
            "point!");
    }
    Node* current = this;
    while (current->parent != nullptr) {
        Node* const up = current->parent;
        const bool siblingIsRight = up->leftChild == current;
        Node* const sibling = siblingIsRight ? up->rightChild : up->leftChild;
        if (sibling->cost == -1.0) {
            throw std::logic_error(siblingIsRight
                                       ? "Cost of right child is not initialized. Should call this method once "
                                         "costs are set."
                                       : "Cost of left child is not initialized. Should call this method once "
                                         "costs are set.");
        }
        up->setCost(sibling->cost + current->cost);
        current = up;
    }
}

void Node::resetNode() {
    if (ownsChildren) {
        delete leftChild;
        delete rightChild;
        ownsChildren = false;
    }
    representative = nullptr;
    leftChild = nullptr;
    rightChild = nullptr;
    parent = nullptr;
    points.clear();
}
