// The coreset tree: a binary tree whose leaves are clusters, each with a representative point, and
// whose nodes carry the clusters' costs (sums of squared distances to the representatives).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "mervane/Point.h"

// Uniform doubles in [lower, upper) from a 32-bit Mersenne Twister seeded once from the standard
// random device ("default" token). The engine keeps 32-bit words (2.5 KB of state; the standard
// std::mt19937 type stores its words as 64-bit integers on this platform, twice that) but yields
// exactly the std::mt19937 sequence. The device is opened only to take the seed.
class RandomGenerator {
public:
    using Engine = std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                                                0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>;

    RandomGenerator(double lower, double upper);
    virtual ~RandomGenerator() = default;

    // The next value of the distribution: uniform in [lower, upper).
    virtual double getRandom();

    Engine engine;
    std::uniform_real_distribution<double> distribution;
};

// One node of the coreset tree. A leaf holds points (never owned) and a representative among them;
// an internal node holds no points and its cost is the sum of its children's costs.
class Node {
public:
    std::vector<Point*> points;  // leaf: its points in insertion order, representative first; internal: empty
    Point* representative;       // leaf's representative; null on a fresh or internal node
    Node* leftChild;             // after a split: the child holding the new representative; null on a leaf
    Node* rightChild;            // after a split: the child keeping the old representative; null on a leaf
    Node* parent;                // null at the root
    RandomGenerator* rng;        // this node's random source, owned while ownsRng is set
    unsigned int size;           // successful addPoint calls since construction; never lowered
    double cost;                 // -1.0: not computed; leaf: sum of squared distances to the representative;
                                 // internal: left cost + right cost
    bool ownsChildren;           // set when splitNode allocated the children; then reset/destruction frees them
    bool ownsRng;                // the destructor frees rng only while set

    explicit Node(unsigned int capacity);
    Node();
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    unsigned int getSize() const;
    double getCost() const;
    void setCost(double cost);
    Point* getRepresentative() const;
    bool isLeaf() const { return leftChild == nullptr && rightChild == nullptr; }
    void setParent(Node* parent);
    void setAsChild(Node* child, bool isLeft);
    void setRng(RandomGenerator* rng);

    void setRepresentative(Point* point, Distance distance);
    // knownDistance: the point's distance to the representative, or NaN to have it measured.
    void addPoint(Point* point, const double& knownDistance, const Distance& distance);
    void addPoint(Point* point, const Distance& distance);

    // Descends to a leaf, taking each child with probability proportional to its cost.
    Node* getRandomChild();
    // The same descent, drawing for two levels at a time.
    Node* getRandomChildOptim();

    static bool isInInterval(double value, double lower, double upper, bool inclusive);
    // Draws a point of this leaf with probability proportional to its squared distance to the representative.
    Point* selectNewClusterRep(Distance distance);
    // Splits this leaf around a newly drawn representative; left and right may be null, in which case
    // the node allocates (and owns) its children. Returns the new representative.
    Point* splitNode(Distance distance, Node* left, Node* right);

    void updateCostBasedOnChildren();
    void propagateUpCostsParentOneSided();

    // Back to a fresh leaf, keeping the capacity of the point list, the cost, size and generator.
    void resetNode();
};
