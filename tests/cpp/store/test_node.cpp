#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "mervane/Node.h"
#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NodeBasics, FreshNode) {
    Node node;
    EXPECT_EQ(node.getCost(), -1.0);
    EXPECT_EQ(node.getSize(), 0u);
    EXPECT_TRUE(node.isLeaf());
    EXPECT_EQ(node.getRandomChild(), &node);
    EXPECT_EQ(node.getRepresentative(), nullptr);
    EXPECT_TRUE(node.ownsRng);
    EXPECT_FALSE(node.ownsChildren);
    EXPECT_GE(node.points.capacity(), 10u);
    EXPECT_GE(Node(500).points.capacity(), 500u);
}

TEST(NodeBasics, IsInInterval) {
    struct Case {
        double value, lower, upper;
        bool inclusive, expected;
    };
    const Case cases[] = {
        {1.0, 0.0, 1.0, true, true},   {1.0, 0.0, 1.0, false, false}, {0.0, 0.0, 0.0, true, true},
        {0.0, 0.0, 0.0, false, false}, {0.5, 0.0, 1.0, false, true},  {1.5, 0.0, 1.0, true, false},
        {0.5, kNaN, 1.0, true, false}, {0.5, 0.0, kNaN, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Node::isInInterval(c.value, c.lower, c.upper, c.inclusive), c.expected)
            << c.value << " in [" << c.lower << ", " << c.upper << "] inclusive=" << c.inclusive;
    }
    expectThrowWithMessage<std::invalid_argument>([] { Node::isInInterval(0.5, 1.0, 0.0, true); },
                                                  "Max should be greater or equal than min");
}

TEST(NodeFilling, RepresentativeAndPoints) {
    PointBag bag;
    Point* p = bag.make({0, 0});
    Point* q = bag.make({3, 0});
    Node node;
    node.setRepresentative(p, EUCLIDEAN);
    EXPECT_EQ(node.getCost(), 0.0);
    EXPECT_EQ(p->distanceToRepresentative, -1.0);  // the representative's cache is left alone
    node.addPoint(q, EUCLIDEAN);
    EXPECT_EQ(node.getCost(), 9.0);
    EXPECT_EQ(node.getSize(), 2u);
    EXPECT_EQ(node.points, (std::vector<Point*>{p, q}));
    EXPECT_EQ(q->distanceToRepresentative, 3.0);

    // A known distance is trusted without measuring.
    Node other;
    other.setRepresentative(p, EUCLIDEAN);
    Point::resetDistanceCount();
    other.addPoint(q, 2.0, EUCLIDEAN);
    EXPECT_EQ(Point::getDistanceCount(), 0u);
    EXPECT_EQ(other.getCost(), 4.0);
    EXPECT_EQ(q->distanceToRepresentative, 2.0);

    // The representative again: appended, no cost.
    other.addPoint(p, EUCLIDEAN);
    EXPECT_EQ(other.getCost(), 4.0);
    EXPECT_EQ(other.getSize(), 3u);

    expectThrowWithMessage<std::logic_error>([&] { other.setRepresentative(p, EUCLIDEAN); },
                                             "This point is already representative of this node");
    other.setRepresentative(q, EUCLIDEAN);
    EXPECT_EQ(other.getCost(), 0.0);
    EXPECT_EQ(other.points.back(), q);
    EXPECT_EQ(other.getRepresentative(), q);
}

TEST(NodeFailures, MessagesInCheckingOrder) {
    PointBag bag;
    Point* p = bag.make({0.0});
    Node leaf;
    Node internal;
    Node a, b;
    internal.setAsChild(&a, true);
    internal.setAsChild(&b, false);

    expectThrowWithMessage<std::invalid_argument>([&] { leaf.setCost(-0.5); }, "Cost cannot be negative");
    expectThrowWithMessage<std::invalid_argument>([&] { leaf.setParent(nullptr); }, "Parent cannot be a null pointer.");
    expectThrowWithMessage<std::invalid_argument>([&] { leaf.setAsChild(nullptr, true); },
                                                  "Target node cannot be a null pointer");
    expectThrowWithMessage<std::logic_error>([&] { internal.setRepresentative(nullptr, EUCLIDEAN); },
                                             "Setting a representative on a non leaf node does not make sense.");
    expectThrowWithMessage<std::invalid_argument>([&] { leaf.setRepresentative(nullptr, EUCLIDEAN); },
                                                  "Cannot set null pointer as representative");
    expectThrowWithMessage<std::logic_error>([&] { internal.addPoint(nullptr, EUCLIDEAN); },
                                             "Adding a point only makes sense on a leaf node!");
    expectThrowWithMessage<std::invalid_argument>([&] { leaf.addPoint(nullptr, EUCLIDEAN); },
                                                  "New point cannot be a null pointer!");
    expectThrowWithMessage<std::logic_error>([&] { leaf.addPoint(p, EUCLIDEAN); },
                                             "Set a representative before adding a new point to this node!");
    expectThrowWithMessage<std::logic_error>([&] { internal.selectNewClusterRep(EUCLIDEAN); },
                                             "Selecting a new cluster representative only makes sense on a leaf node!");
    expectThrowWithMessage<std::logic_error>([&] { internal.splitNode(EUCLIDEAN, nullptr, nullptr); },
                                             "Splitting node only makes sense on leaf nodes!");
    expectThrowWithMessage<std::logic_error>([&] { leaf.updateCostBasedOnChildren(); },
                                             "Cannot have a null pointer child for left children cost computation");
    Node halfLinked, onlyChild;
    halfLinked.setAsChild(&onlyChild, true);
    expectThrowWithMessage<std::logic_error>([&] { halfLinked.updateCostBasedOnChildren(); },
                                             "Cannot have a null pointer child for right children cost computation");
    expectThrowWithMessage<std::logic_error>([&] { internal.updateCostBasedOnChildren(); },
                                             "Left child cost not initialized!");
    a.setCost(1.0);
    expectThrowWithMessage<std::logic_error>([&] { internal.updateCostBasedOnChildren(); },
                                             "Right child cost not initialized!");
    expectThrowWithMessage<std::logic_error>(
        [&] { b.propagateUpCostsParentOneSided(); },
        "Cost of node should be computed before updating parent's costs. Insert at least a representative or point!");
    b.setCost(2.0);
    a.cost = -1.0;
    expectThrowWithMessage<std::logic_error>(
        [&] { b.propagateUpCostsParentOneSided(); },
        "Cost of left child is not initialized. Should call this method once costs are set.");
    a.setCost(1.0);
    b.cost = -1.0;
    expectThrowWithMessage<std::logic_error>(
        [&] { a.propagateUpCostsParentOneSided(); },
        "Cost of right child is not initialized. Should call this method once costs are set.");

    // A negative cost on a leaf with a representative is an internal inconsistency.
    leaf.setRepresentative(p, EUCLIDEAN);
    leaf.cost = -2.0;
    expectThrowWithMessage<std::runtime_error>([&] { leaf.addPoint(p, EUCLIDEAN); },
                                               "Cost should not be negative if representative was set");
    EXPECT_EQ(leaf.points.size(), 1u);  // nothing changed
}

TEST(NodeSelection, DrawsFollowSquaredDistanceIntervals) {
    PointBag bag;
    Point* rep = bag.make({0, 0});
    Point* a = bag.make({1, 0});  // squared distance 1
    Point* b = bag.make({0, 2});  // squared distance 4
    Point* c = bag.make({1, 0});  // squared distance 1, same place as a
    std::vector<std::unique_ptr<ScriptedGenerator>> keep;
    struct Case {
        double draw;
        Point* expected;
    };
    // Widths: rep 0, a 1/6, b 4/6, c 1/6; a draw on a boundary goes to the earlier point.
    const Case cases[] = {{0.0, rep}, {1e-12, a}, {1.0 / 6.0, a}, {0.1667, b}, {0.8, b}, {0.84, c}, {0.99, c}};
    for (const auto& k : cases) {
        Node leaf;
        leaf.setRepresentative(rep, EUCLIDEAN);
        for (Point* p : {a, b, c}) leaf.addPoint(p, EUCLIDEAN);
        ASSERT_EQ(leaf.getCost(), 6.0);
        script(leaf, {k.draw}, keep);
        EXPECT_EQ(leaf.selectNewClusterRep(EUCLIDEAN), k.expected) << "draw " << k.draw;
    }
}

TEST(NodeSelection, FailuresAndTheRoundingFallback) {
    PointBag bag;
    Point* rep = bag.make({0.0});
    Point* same = bag.make({0.0});
    Point* a = bag.make({1.0});
    std::vector<std::unique_ptr<ScriptedGenerator>> keep;

    Node alone;
    alone.setRepresentative(rep, EUCLIDEAN);
    expectThrowWithMessage<std::logic_error>(
        [&] { alone.selectNewClusterRep(EUCLIDEAN); },
        "Call selectNewCluster only once at least one non representative point is available.");

    Node coinciding;  // cost 0: nothing can be drawn
    coinciding.setRepresentative(rep, EUCLIDEAN);
    coinciding.addPoint(same, EUCLIDEAN);
    expectThrowWithMessage<std::range_error>(
        [&] { coinciding.selectNewClusterRep(EUCLIDEAN); },
        "Should have selected at least a point, but probability never fell within normalized cost intervals");

    // Normalised widths whose rounded sum (0.9999999999999998 here) stays below the largest draw the
    // generator can give: the last point with a width is taken instead of failing.
    Node shortSum;
    shortSum.setRepresentative(rep, EUCLIDEAN);
    std::vector<Point*> far;
    for (double x : {6.3, 5.4, 3.4, 2.4}) {
        far.push_back(bag.make({x}));
        shortSum.addPoint(far.back(), EUCLIDEAN);
    }
    shortSum.addPoint(same, EUCLIDEAN);
    script(shortSum, {0.9999999999999999}, keep);
    EXPECT_EQ(shortSum.selectNewClusterRep(EUCLIDEAN), far.back());

    // A representative appended behind points it did not measure: the walk measures afresh rather
    // than trust distances cached against the earlier representative (a: 1 cached, 0.9 now).
    Point* b = bag.make({0.1});
    Point* c = bag.make({1.1});
    Node rebased;
    rebased.setRepresentative(rep, EUCLIDEAN);
    rebased.addPoint(a, EUCLIDEAN);
    rebased.setRepresentative(b, EUCLIDEAN);
    rebased.addPoint(c, EUCLIDEAN);  // cost 1 against b
    script(rebased, {0.9}, keep);    // widths rep 0.01, a 0.81 (1.0 if cached), b 0, c 1
    EXPECT_EQ(rebased.selectNewClusterRep(EUCLIDEAN), c);

    // A NaN cost (a zero vector under COSINE) keeps the range error.
    Point* origin = bag.make({0.0, 0.0});
    Point* x = bag.make({1.0, 2.0});
    Node nanCost;
    nanCost.setRepresentative(origin, COSINE);
    nanCost.addPoint(x, COSINE);
    EXPECT_TRUE(std::isnan(nanCost.getCost()));
    EXPECT_THROW(nanCost.selectNewClusterRep(COSINE), std::range_error);
}

// Leaf [R, N, p] whose scripted draw picks N; returns the split's outcome.
struct SplitFixture {
    PointBag bag;
    std::vector<std::unique_ptr<ScriptedGenerator>> keep;
    Node root;
    Point *r, *n, *p, *q;
    SplitFixture() {
        r = bag.make({0, 0});
        n = bag.make({2, 0});  // squared distance 4
        p = bag.make({1, 1});  // equidistant from R and N: stays with R
        q = bag.make({2, 1});  // nearer to N
        root.setRepresentative(r, EUCLIDEAN);
        for (Point* x : {n, p, q}) root.addPoint(x, EUCLIDEAN);
        // widths: n 4/11, p 2/11, q 5/11
        script(root, {0.2}, keep);
    }
};

TEST(NodeSplit, BorrowedChildren) {
    SplitFixture f;
    Node left, right;
    EXPECT_EQ(f.root.splitNode(EUCLIDEAN, &left, &right), f.n);
    EXPECT_FALSE(f.root.ownsChildren);
    EXPECT_FALSE(f.root.isLeaf());
    EXPECT_TRUE(f.root.points.empty());
    EXPECT_EQ(f.root.getRepresentative(), nullptr);
    EXPECT_EQ(f.root.getSize(), 4u);
    EXPECT_EQ(left.points, (std::vector<Point*>{f.n, f.q}));
    EXPECT_EQ(right.points, (std::vector<Point*>{f.r, f.p}));
    EXPECT_EQ(left.parent, &f.root);
    EXPECT_EQ(left.getCost(), 1.0);
    EXPECT_NEAR(right.getCost(), 2.0, 1e-15);
    EXPECT_EQ(f.root.getCost(), left.getCost() + right.getCost());
    EXPECT_EQ(f.q->distanceToRepresentative, 1.0);

    f.root.resetNode();  // only unlinks borrowed children
    EXPECT_TRUE(f.root.isLeaf());
    EXPECT_EQ(left.points.size(), 2u);
}

TEST(NodeSplit, OwnedChildrenAndCostsUpTheTree) {
    SplitFixture f;
    EXPECT_EQ(f.root.splitNode(EUCLIDEAN, nullptr, nullptr), f.n);
    ASSERT_TRUE(f.root.ownsChildren);
    Node* right = f.root.rightChild;
    // Split the right leaf [R, p] again: only p can be drawn.
    EXPECT_EQ(right->splitNode(EUCLIDEAN, nullptr, nullptr), f.p);
    EXPECT_EQ(right->getCost(), 0.0);
    EXPECT_EQ(f.root.getCost(), f.root.leftChild->getCost() + right->getCost());
    EXPECT_EQ(f.root.getCost(), 1.0);
    f.root.resetNode();  // frees the owned subtree (checked by the sanitizer build)
    EXPECT_FALSE(f.root.ownsChildren);
    EXPECT_TRUE(f.root.isLeaf());
}

TEST(NodeSplit, TriangleShortcutSkipsDistances) {
    // R at 0, N far away at 100, 50 points near R: each is placed by its cached distance alone.
    PointBag bag;
    Point* r = bag.make({0.0});
    Node root;
    root.setRepresentative(r, EUCLIDEAN);
    for (int i = 0; i < 50; ++i) root.addPoint(bag.make({0.01 * i}), EUCLIDEAN);
    Point* n = bag.make({100.0});
    root.addPoint(n, EUCLIDEAN);
    std::vector<std::unique_ptr<ScriptedGenerator>> keep;
    script(root, {0.9999}, keep);  // n holds almost all the cost
    Point::resetDistanceCount();
    EXPECT_EQ(root.splitNode(EUCLIDEAN, nullptr, nullptr), n);
    // The walk reads the cached distances and measures only the representative itself; the split
    // then measures the two representatives' distance and nothing else.
    EXPECT_EQ(Point::getDistanceCount(), 1u + 1u);
    EXPECT_EQ(root.rightChild->points.size(), 51u);
}

TEST(NodeDescent, ScriptedPaths) {
    // root -> (A: cost 1, B: cost 3); A -> (A1: 1, A2: 0); B -> (B1: 1, B2: 2)
    Node root, A, B, A1, A2, B1, B2;
    root.setAsChild(&A, true);
    root.setAsChild(&B, false);
    A.setAsChild(&A1, true);
    A.setAsChild(&A2, false);
    B.setAsChild(&B1, true);
    B.setAsChild(&B2, false);
    A1.setCost(1);
    A2.setCost(0);
    B1.setCost(1);
    B2.setCost(2);
    A.updateCostBasedOnChildren();
    B.updateCostBasedOnChildren();
    root.updateCostBasedOnChildren();
    ASSERT_EQ(root.getCost(), 4.0);
    B1.propagateUpCostsParentOneSided();  // a computed root changes nothing
    EXPECT_EQ(root.getCost(), 4.0);

    std::vector<std::unique_ptr<ScriptedGenerator>> keep;
    ScriptedGenerator* gRoot = script(root, {0.2, 0.3, 0.9}, keep);
    ScriptedGenerator* gA = script(A, {0.5}, keep);
    ScriptedGenerator* gB = script(B, {0.3, 0.5}, keep);
    EXPECT_EQ(root.getRandomChild(), &A1);  // 0.2*4 - 1 <= 0, then 0.5*1 - 1 <= 0
    EXPECT_EQ(root.getRandomChild(), &B1);  // 0.3*4 - 1 > 0, then 0.3*3 - 1 <= 0
    EXPECT_EQ(root.getRandomChild(), &B2);  // 0.9*4 - 1 > 0, then 0.5*3 - 1 > 0
    EXPECT_EQ(gRoot->calls, 3);
    EXPECT_EQ(gA->calls, 1);
    EXPECT_EQ(gB->calls, 2);

    // Two levels at a time: all three generators advance on every step.
    EXPECT_EQ(root.getRandomChildOptim(), &A1);  // root 0.2 -> A, A 0.5 -> A1
    EXPECT_EQ(gRoot->calls, 4);
    EXPECT_EQ(gA->calls, 2);
    EXPECT_EQ(gB->calls, 3);
}

TEST(NodeGenerator, SetRngOwnership) {
    Node node;
    RandomGenerator* own = node.rng;
    node.setRng(own);
    EXPECT_TRUE(node.ownsRng);
    EXPECT_EQ(node.rng, own);
    RandomGenerator shared(0.0, 1.0);
    {
        Node borrower;
        borrower.setRng(&shared);  // destroys its own generator
        EXPECT_FALSE(borrower.ownsRng);
    }
    const double r = shared.getRandom();  // still alive after the borrower's destruction
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
}

TEST(NodeGenerator, MatchesTheStandardMersenneTwister) {
    RandomGenerator::Engine compact(12345u);
    std::mt19937 standard(12345u);
    std::uniform_real_distribution<double> u1(0.0, 1.0), u2(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(u1(compact), u2(standard));
    }
}

}  // namespace
