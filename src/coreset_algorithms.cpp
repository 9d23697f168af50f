#include "mervane/coreset_algorithms.h"

#include <limits>
#include <memory>
#include <random>
#include <stdexcept>

namespace coreset {

namespace {
// Point-list capacity a pool node keeps between reductions (in pointers).
constexpr std::size_t kRetainedListCapacity = 32;
}  // namespace

std::set<Point*> treeCoresetReduceOptim(std::vector<Point*>* points, unsigned int m, std::vector<Node*>& nodePool,
                                        Distance distance) {
    const std::vector<Point*>& input = *points;
    const std::size_t n = input.size();
    if (m >= n) {
        return std::set<Point*>(input.begin(), input.end());
    }
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("Cannot reduce more than 2147483647 points at once");
    }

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

    // 1. The first representative, uniformly among the inputs. It is drawn from the root's own
    //    independently seeded stream: opening a random device for every reduction cost more than a
    //    tenth of the whole insertion path (the device's setup probes the processor each time).
    std::uniform_int_distribution<int> pick(0, static_cast<int>(n) - 1);
    const auto first = static_cast<std::size_t>(pick(root->rng->engine));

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
    return std::set<Point*>(chosen.begin(), chosen.end());
}

std::set<Point*> treeCoresetReduce(std::vector<Point*>* points, unsigned int m, Distance distance) {
    std::vector<Node*> noPool;
    return treeCoresetReduceOptim(points, m, noPool, distance);
}

}  // namespace coreset
