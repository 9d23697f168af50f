// Coverage-guided fuzzing of the streaming store (libFuzzer, with AddressSanitizer and
// UndefinedBehaviorSanitizer).
//
// The input bytes build one store, with a tiny, medium or large capacity, and then drive a sequence
// of calls on it: matrices of arbitrary shape and nPoints (rows, columns, neither, zero) whose
// dimension may change from call to call, holding NaN, infinities, huge and tiny magnitudes, zero
// rows and heavy duplicates; single points (the store's own, a caller's, null, empty); reads of the
// representatives; and now and then a full reduction, the flattened output, a union of an arbitrary
// range of buckets, or the store forgetting its points.
//
// Every call's outcome except the random choice of representatives is decided by the checks that
// precede insertion, so the harness predicts it: which exception with which message, or success,
// and how far a matrix gets. After every call it checks what must hold whatever the random draws
// were: the store is unchanged by a refusal and by every read; a refusal part-way through a matrix
// keeps exactly the earlier rows; every point held or returned is an inserted row; no bucket holds
// more than bucketCapacity points; a read returns at most bucketCapacity representatives; the node
// pool comes back fresh. A broken check aborts with a message, in every build type (no assert()).
// A refusal is followed by a fresh read, which must succeed.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mervane/ClusteredPoints.h"

namespace {

[[noreturn]] void broken(const char* condition, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: invariant broken: %s %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define CHECK(cond) \
    do { \
        if (!(cond)) broken(#cond, __FILE__, __LINE__, ""); \
    } while (0)
#define CHECK_MSG(cond, detail) \
    do { \
        if (!(cond)) broken(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)

// Coordinates compared bit for bit: a stored point must be an exact copy of an inserted row.
using Key = std::vector<std::uint64_t>;

Key keyOf(const Eigen::VectorXd& v) {
    Key key(static_cast<std::size_t>(v.size()));
    if (!key.empty()) std::memcpy(key.data(), v.data(), key.size() * sizeof(double));
    return key;
}

Key keyOf(const Point* p) { return keyOf(*p->getDataRef()); }

// Bit-for-bit equality of two runs of doubles (memcmp must not see the null data of empty ones).
bool sameBits(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// ---- expected outcomes ------------------------------------------------------------------------

enum class Kind { None, LogicError, InvalidArgument, OutOfRange, Uninitialized, Unexpected };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::None: return "no exception";
        case Kind::LogicError: return "std::logic_error";
        case Kind::InvalidArgument: return "std::invalid_argument";
        case Kind::OutOfRange: return "std::out_of_range";
        case Kind::Uninitialized: return "UninitializedCoresetException";
        case Kind::Unexpected: return "an undocumented exception";
    }
    return "?";
}

struct Outcome {
    Kind kind = Kind::None;
    std::string message;  // compared only when not empty
};

// Runs f and classifies what it threw by exact type.
template <class F>
Outcome run(F&& f) {
    try {
        f();
        return {};
    } catch (const UninitializedCoresetException& e) {
        CHECK(e.getErrorNumber() == -12);
        CHECK(e.getErrorOffset() == -34);
        return {Kind::Uninitialized, e.what()};
    } catch (const std::exception& e) {
        const std::type_info& t = typeid(e);
        if (t == typeid(std::logic_error)) return {Kind::LogicError, e.what()};
        if (t == typeid(std::invalid_argument)) return {Kind::InvalidArgument, e.what()};
        if (t == typeid(std::out_of_range)) return {Kind::OutOfRange, e.what()};
        return {Kind::Unexpected, std::string(t.name()) + ": " + e.what()};
    } catch (...) {
        return {Kind::Unexpected, "a non-standard exception"};
    }
}

void expectOutcome(const Outcome& got, const Outcome& want) {
    const std::string detail = std::string("expected ") + kindName(want.kind) + " \"" + want.message + "\", got " +
                               kindName(got.kind) + " \"" + got.message + "\"";
    CHECK_MSG(got.kind == want.kind, detail);
    if (!want.message.empty()) CHECK_MSG(got.message == want.message, detail);
}

const char* const kOrientation = "The provided matrix has no dimension agreeing with the provided number of points.";
const char* const kZeroDimension = "Cannot add a point of 0 dimension";
const char* const kNull = "Cannot add a nullptr as point";
const char* const kFull = "Bucket 0 cannot be full before point insertion.";
const char* const kNonFinitePoint = "Cannot add a point with NaN or infinite coordinates";
const char* const kEmpty = "Coreset does not contain any point. Please add points before attempting to extract points.";

std::string dimensionMessage(long d, long stored) {
    return "Cannot add a point with this dimension (" + std::to_string(d) +
           ") when the first point had a different dimension (" + std::to_string(stored) + ")";
}

// Replaying an input with MERVANE_FUZZ_TRACE set writes every call, and the bucket sizes after it,
// to standard error.
const bool kTrace = std::getenv("MERVANE_FUZZ_TRACE") != nullptr;

// ---- the harness's view of the store ----------------------------------------------------------

struct Snapshot {
    std::vector<std::vector<Point*>> buckets;
    std::vector<unsigned int> counts;
    bool overflowed = false;
    std::map<Point*, Key> held;  // every non-null point, with its coordinates

    // The dimension is left out: a refused point may fix it (checked against the harness's own).
    bool sameBuckets(const Snapshot& o) const {
        return buckets == o.buckets && counts == o.counts && overflowed == o.overflowed;
    }
};

Snapshot snapshot(const ClusteredPoints& s) {
    Snapshot snap;
    for (const auto* b : s.buckets) {
        snap.buckets.push_back(*b);
        for (Point* p : *b) {
            if (p != nullptr) snap.held.emplace(p, keyOf(p));
        }
    }
    snap.counts = s.bucketCounts;
    snap.overflowed = s.overflowed;
    return snap;
}

std::vector<Point*> heldSorted(const Snapshot& snap) {
    std::vector<Point*> out;
    for (const auto& [p, key] : snap.held) out.push_back(p);
    return out;  // std::map keeps them in address order
}

std::size_t nullsIn(const std::vector<Point*>& bucket) {
    return static_cast<std::size_t>(std::count(bucket.begin(), bucket.end(), nullptr));
}

struct Harness {
    ClusteredPoints& store;
    unsigned int nBuckets;
    unsigned int capacity;
    int dimension = -1;                           // what the store's dimension must be
    bool overflowed = false;                      // what the store's flag must be
    bool forgot = false;                          // setAllToNullPtr was called: null slots are allowed
    std::set<Key> inserted;                       // every row or point the store accepted
    std::vector<Point*> forgotten;                // points the store forgot: disposed of by the harness
    std::vector<std::unique_ptr<Point>> foreign;  // points inserted without deleteOnCleanup: the harness's

    Harness(ClusteredPoints& store, unsigned int nBuckets, unsigned int capacity)
        : store(store), nBuckets(nBuckets), capacity(capacity) {}

    void trace(const std::string& call) const {
        if (!kTrace) return;
        std::string sizes;
        for (const auto* b : store.buckets) sizes += " " + std::to_string(b->size());
        std::fprintf(stderr, "%-60s -> buckets%s, dimension %d, overflowed %d\n", call.c_str(), sizes.c_str(),
                     store.dimension, static_cast<int>(store.overflowed));
    }

    // What holds between any two calls.
    void checkInvariants() const {
        CHECK(store.nBuckets == nBuckets && store.bucketCapacity == capacity);
        CHECK(store.buckets.size() == nBuckets && store.bucketCounts.size() == nBuckets);
        CHECK(store.nodePoolSize == 2 * capacity - 1 && store.nodePool.size() == store.nodePoolSize);
        CHECK(store.dimension == dimension);
        CHECK(store.overflowed == overflowed);
        std::set<Point*> seen;
        for (const auto* b : store.buckets) {
            CHECK(b->size() <= capacity);
            for (Point* p : *b) {
                if (p == nullptr) {
                    CHECK(forgot);
                    continue;
                }
                CHECK_MSG(seen.insert(p).second, "a point held twice");
                CHECK(p->getDataRef()->size() == dimension);
                CHECK_MSG(inserted.count(keyOf(p)) == 1, "a held point that is no inserted row");
            }
        }
        CHECK(seen.size() <= static_cast<std::size_t>(nBuckets) * capacity);
        // Every reduction, finished or failed, hands the pool back fresh.
        for (const Node* n : store.nodePool) {
            CHECK(n->isLeaf() && n->points.empty() && n->representative == nullptr && n->parent == nullptr);
        }
    }

    // Bucket 0's size after `rows` points are offered to a bucket 0 of size b0 holding `nulls` null
    // slots, and how many are accepted before one is refused as arriving at a full bucket 0.
    struct Fill {
        std::size_t accepted = 0, bucket0 = 0, cascades = 0;
    };
    Fill fill(std::size_t rows) const {
        Fill f;
        f.bucket0 = store.buckets[0]->size();
        std::size_t nulls = nullsIn(*store.buckets[0]);
        for (; f.accepted < rows; ++f.accepted) {
            if (f.bucket0 >= capacity) break;
            if (++f.bucket0 == capacity) {
                ++f.cascades;
                // A single bucket takes its own points back (without the forgotten slots); otherwise
                // bucket 0 is carried up and left empty.
                f.bucket0 = nBuckets == 1 ? f.bucket0 - nulls : 0;
                nulls = 0;
            }
        }
        return f;
    }

    // After a refused call that must not have changed anything, the store is as before and a fresh
    // read still works.
    void checkUnchanged(const Snapshot& before) {
        const Snapshot after = snapshot(store);
        CHECK_MSG(after.sameBuckets(before), "a refused call changed the store");
        CHECK(after.held == before.held);
        checkInvariants();
        readRepresentatives();
    }

    // After an insertion that accepted the first `accepted` of `rows`, with `cascades` cascades.
    void checkInsertion(const Snapshot& before, const std::vector<Key>& rows, const Fill& f) {
        const Snapshot after = snapshot(store);
        std::multiset<Key> offered(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(f.accepted));
        std::vector<Point*> fresh;
        for (const auto& [p, key] : after.held) {
            const auto old = before.held.find(p);
            if (old != before.held.end()) {
                CHECK_MSG(old->second == key, "a held point's coordinates changed");
                continue;
            }
            fresh.push_back(p);
            const auto match = offered.find(key);
            CHECK_MSG(match != offered.end(), "a new point that is none of the accepted rows");
            offered.erase(match);
        }
        for (std::size_t i = 0; i < f.accepted; ++i) inserted.insert(rows[i]);
        CHECK(store.buckets[0]->size() == f.bucket0);
        if (f.cascades > 0) overflowed = true;
        if (f.cascades == 0 || nBuckets == 1) {
            // Nothing was reduced: every earlier point is still there and every accepted row arrived.
            CHECK(fresh.size() == f.accepted);
            for (const auto& [p, key] : before.held) CHECK_MSG(after.held.count(p) == 1, "a point was lost");
        }
        if (f.cascades == 0) {
            // ... appended to bucket 0 in order, the other buckets untouched.
            for (unsigned int i = 1; i < nBuckets; ++i) CHECK(after.buckets[i] == before.buckets[i]);
            const auto& b0 = after.buckets[0];
            CHECK(std::equal(before.buckets[0].begin(), before.buckets[0].end(), b0.begin()));
            for (std::size_t i = 0; i < f.accepted; ++i) {
                CHECK(keyOf(b0[before.buckets[0].size() + i]) == rows[i]);
            }
        }
        checkInvariants();
    }

    // ---- reads ----

    void readRepresentatives() {
        const Snapshot before = snapshot(store);
        std::vector<Point*> reps;
        const Outcome o = run([&] { reps = store.getRepresentatives(); });
        expectOutcome(o, {});
        const Snapshot after = snapshot(store);
        CHECK_MSG(after.sameBuckets(before), "a read changed the store");
        checkReduction(before, reps);
        checkInvariants();
    }

    // What a reduction of the whole store gives back: at most bucketCapacity of the points held
    // before, by address, each once; all of them when they fit, else at least one.
    void checkReduction(const Snapshot& before, const std::vector<Point*>& result) const {
        CHECK(result.size() <= capacity);
        CHECK(std::is_sorted(result.begin(), result.end()));
        CHECK(std::adjacent_find(result.begin(), result.end()) == result.end());
        for (Point* p : result) CHECK_MSG(before.held.count(p) == 1, "a representative the store did not hold");
        const std::vector<Point*> all = heldSorted(before);
        if (all.size() <= capacity) {
            CHECK(result == all);
        } else {
            CHECK(!result.empty());
            checkCovered(before, result);
        }
    }

    // Fewer than bucketCapacity representatives of a larger set are allowed only when the tree's
    // cost reached 0: then every point lies on some representative, up to squares underflowing to 0.
    // Measured on the snapshot's coordinates: a full reduction has freed the points it dropped.
    void checkCovered(const Snapshot& before, const std::vector<Point*>& reps) const {
        if (reps.size() >= capacity || before.held.size() * reps.size() > 1000000) return;
        for (const auto& [p, key] : before.held) {
            Eigen::VectorXd v(static_cast<Eigen::Index>(key.size()));
            std::memcpy(v.data(), key.data(), key.size() * sizeof(double));
            bool covered = false;
            for (Point* r : reps) {
                const double d = Point::computeDistance(v, *r->getDataRef(), store.distance);
                if (d * d == 0) {
                    covered = true;
                    break;
                }
            }
            CHECK_MSG(covered, "fewer representatives than bucketCapacity while a point lies off all of them");
        }
    }

    void readMatrix() {
        const Snapshot before = snapshot(store);
        Eigen::MatrixXd m;
        expectOutcome(run([&] { m = store.getRepresentativesAsMatrix(); }), {});
        CHECK_MSG(snapshot(store).sameBuckets(before), "a read changed the store");
        CHECK(m.cols() == std::max(dimension, 0));
        CHECK(m.rows() <= capacity);
        std::multiset<Key> heldKeys;
        for (const auto& [p, key] : before.held) heldKeys.insert(key);
        std::multiset<Key> rowKeys;
        for (Eigen::Index r = 0; r < m.rows(); ++r) {
            Key key = keyOf(Eigen::VectorXd(m.row(r).transpose()));
            CHECK_MSG(heldKeys.count(key) > 0, "a returned row that is no held point");
            rowKeys.insert(std::move(key));
        }
        if (before.held.size() <= capacity) CHECK(rowKeys == heldKeys);
        checkInvariants();
    }

    void readUnion(int first, int last) {
        const Snapshot before = snapshot(store);
        std::vector<Point*> got;
        const Outcome o = run([&] { got = store.getUnionOfBuckets(first, last); });
        if (first < last && (first < 0 || last > static_cast<int>(nBuckets))) {
            expectOutcome(o, {Kind::OutOfRange, ""});  // the standard library's own text
        } else {
            expectOutcome(o, {});
            std::set<Point*> want;
            for (int i = first; i < last; ++i) {
                for (Point* p : before.buckets[static_cast<std::size_t>(i)]) {
                    if (p != nullptr) want.insert(p);
                }
            }
            CHECK(got == std::vector<Point*>(want.begin(), want.end()));
        }
        CHECK(snapshot(store).sameBuckets(before));
        checkInvariants();
    }

    // ---- changes ----

    void insertMatrix(Eigen::MatrixXd& matrix, unsigned int nPoints) {
        const Eigen::MatrixXd original = matrix;
        const Snapshot before = snapshot(store);
        const bool byRow = static_cast<Eigen::Index>(nPoints) == matrix.rows();
        const bool byCol = static_cast<Eigen::Index>(nPoints) == matrix.cols();

        std::vector<Key> rows;
        Outcome want;
        Fill f = fill(0);
        const auto nonFinite = (!matrix.array().isFinite()).count();
        const long d = byRow ? static_cast<long>(matrix.cols()) : static_cast<long>(matrix.rows());
        if (!byRow && !byCol) {
            want = {Kind::LogicError, kOrientation};
        } else if (nonFinite > 0) {
            want = {Kind::InvalidArgument,
                    "Matrix contains " + std::to_string(nonFinite) + " NaN or infinite values. Please fix them."};
        } else if (nPoints > 0 && d == 0) {
            want = {Kind::LogicError, kZeroDimension};
        } else if (nPoints > 0) {
            if (dimension == -1) dimension = static_cast<int>(d);  // fixed by the first row offered
            if (d != dimension) {
                want = {Kind::LogicError, dimensionMessage(d, dimension)};
            } else {
                for (unsigned int i = 0; i < nPoints; ++i) {
                    rows.push_back(byRow ? keyOf(Eigen::VectorXd(matrix.row(i).transpose()))
                                         : keyOf(Eigen::VectorXd(matrix.col(i))));
                }
                f = fill(rows.size());
                if (f.accepted < rows.size()) want = {Kind::LogicError, kFull};
            }
        }

        const Outcome got = run([&] { store.insertVectors(matrix, nPoints); });
        trace("insertVectors(" + std::to_string(matrix.rows()) + " x " + std::to_string(matrix.cols()) + ", " +
              std::to_string(nPoints) + "): " + kindName(got.kind) + " " + got.message);
        expectOutcome(got, want);
        CHECK_MSG(matrix.rows() == original.rows() && matrix.cols() == original.cols() &&
                      sameBits(matrix.data(), original.data(), static_cast<std::size_t>(original.size())),
                  "the caller's matrix changed");
        if (f.accepted > 0 || want.kind == Kind::None) {
            checkInsertion(before, rows, f);
            if (want.kind != Kind::None) readRepresentatives();
        } else {
            checkUnchanged(before);
        }
    }

    // ownership: 0 the store's (deleteOnCleanup), 1 the caller's.
    void insertSingle(std::unique_ptr<Point> point, bool callerKeeps) {
        const Snapshot before = snapshot(store);
        Outcome want;
        Fill f = fill(0);
        std::vector<Key> rows;
        if (!point) {
            want = {Kind::LogicError, kNull};
        } else {
            const long d = static_cast<long>(point->getDataRef()->size());
            if (d == 0) {
                want = {Kind::LogicError, kZeroDimension};
            } else {
                if (dimension == -1) dimension = static_cast<int>(d);
                if (d != dimension) {
                    want = {Kind::LogicError, dimensionMessage(d, dimension)};
                } else if (!point->getDataRef()->allFinite()) {
                    want = {Kind::InvalidArgument, kNonFinitePoint};
                } else {
                    rows.push_back(keyOf(point.get()));
                    f = fill(1);
                    if (f.accepted == 0) want = {Kind::LogicError, kFull};
                }
            }
        }
        Point* raw = point.get();
        const Outcome got = run([&] { store.insertPoint(raw); });
        trace(std::string("insertPoint: ") + kindName(got.kind) + " " + got.message);
        expectOutcome(got, want);
        if (want.kind == Kind::None) {
            // Accepted: the store disposes of it from now on, freeing it only when it is its own.
            if (callerKeeps) {
                foreign.push_back(std::move(point));
            } else {
                (void)point.release();
            }
            checkInsertion(before, rows, f);
        } else {
            // Refused: still the caller's, and freed by `point` going out of scope.
            checkUnchanged(before);
        }
    }

    void reduce() {
        const Snapshot before = snapshot(store);
        expectOutcome(run([&] { store.reduceBuckets(); }), {});
        trace("reduceBuckets");
        checkReduced(before);
    }

    void checkReduced(const Snapshot& before) {
        const Snapshot after = snapshot(store);
        if (!before.overflowed) {
            CHECK_MSG(after.sameBuckets(before), "a full reduction of a store that never overflowed changed it");
        } else {
            overflowed = false;
            CHECK(after.counts == before.counts);
            for (unsigned int i = 1; i < nBuckets; ++i) CHECK(after.buckets[i].empty());
            CHECK(nullsIn(after.buckets[0]) == 0);
            checkReduction(before, after.buckets[0]);
        }
        checkInvariants();
    }

    void flatten(std::size_t prefix) {
        const Snapshot before = snapshot(store);
        const std::vector<double> start(prefix, 42.0);
        std::vector<double> out = start;
        const Outcome o = run([&] { store.performUnionCoresetAndGetRepresentativesAsFlattenedArray(out); });
        trace(std::string("performUnionCoresetAndGetRepresentativesAsFlattenedArray: ") + kindName(o.kind));
        checkReduced(before);
        const auto& b0 = *store.buckets[0];
        std::vector<double> want = start;
        for (Point* p : b0) {
            if (p != nullptr) want.insert(want.end(), p->getDataRef()->data(), p->getDataRef()->data() + dimension);
        }
        if (want.size() == prefix) {
            expectOutcome(o, {Kind::Uninitialized, kEmpty});
        } else {
            expectOutcome(o, {});
        }
        CHECK(out.size() == want.size() && sameBits(out.data(), want.data(), out.size()));
        if (o.kind != Kind::None) readRepresentatives();
    }

    void forget() {
        const Snapshot before = snapshot(store);
        store.setAllToNullPtr();
        trace("setAllToNullPtr");
        forgot = true;
        for (const auto& [p, key] : before.held) forgotten.push_back(p);
        for (unsigned int i = 0; i < nBuckets; ++i) {
            CHECK(store.buckets[i]->size() == before.buckets[i].size());
            CHECK(nullsIn(*store.buckets[i]) == before.buckets[i].size());
        }
        CHECK(store.bucketCounts == before.counts);
        checkInvariants();
    }
};

// ---- input decoding ---------------------------------------------------------------------------

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values worth meeting: signed zeros, denormals, magnitudes whose squares underflow or overflow,
// the extremes, and the non-finite ones.
const double kPalette[] = {0.0,   -0.0,   1.0,   -1.0,  0.5,    3.0,   -7.25, 1e-300, 5e-324, 1e-160,
                           1e150, -1e150, 1e155, 1e200, -1e200, 1e300, kMax,  -kMax,  1e-10,  2.0,
                           100.0, kNaN,   kInf,  -kInf, 1e308,  -1e16, 1e16,  0.1,    -0.1,   4.0};

// splitmix64: cheap reproducible values for matrices larger than the input could spell out.
struct Mix {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// A matrix of n points of dimension d, laid out one per row or one per column.
Eigen::MatrixXd makeMatrix(FuzzedDataProvider& in, Eigen::Index n, Eigen::Index d, bool pointsInRows) {
    if (n == 0 || d == 0) {
        // No values; and rows of an empty matrix are not to be taken (Eigen offsets its null data).
        return pointsInRows ? Eigen::MatrixXd(n, d) : Eigen::MatrixXd(d, n);
    }
    Eigen::MatrixXd points(n, d);
    if (in.ConsumeBool()) {
        // Spelled out by the input, value by value.
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index j = 0; j < d; ++j) {
                const auto b = in.ConsumeIntegral<std::uint8_t>();
                constexpr std::size_t kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);
                points(i, j) = b < kPaletteSize ? kPalette[b] : static_cast<double>(static_cast<int>(b) - 160);
            }
        }
    } else {
        // Clusters at a chosen scale, with chosen rates of repeated rows, zero rows and non-finite values.
        Mix mix{in.ConsumeIntegral<std::uint64_t>()};
        const int exponent = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(-324, 308);
        const double scale = std::pow(10.0, exponent);
        const double repeatRate = in.PickValueInArray({0.0, 0.1, 0.5, 0.95, 1.0});
        const double zeroRate = in.PickValueInArray({0.0, 0.0, 0.05, 0.5});
        const int nonFinite = in.PickValueInArray({0, 0, 0, 1, 3});
        const auto nCentres = static_cast<Eigen::Index>(in.ConsumeIntegralInRange(1, 8));
        Eigen::MatrixXd centres(nCentres, d);
        for (Eigen::Index c = 0; c < nCentres; ++c) {
            for (Eigen::Index j = 0; j < d; ++j) centres(c, j) = (2 * mix.unit() - 1) * scale;
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            const double u = mix.unit();
            if (i > 0 && u < repeatRate) {
                points.row(i) = points.row(static_cast<Eigen::Index>(mix.below(static_cast<std::size_t>(i))));
            } else if (u < repeatRate + zeroRate) {
                points.row(i).setZero();
            } else {
                const auto c = static_cast<Eigen::Index>(mix.below(static_cast<std::size_t>(nCentres)));
                for (Eigen::Index j = 0; j < d; ++j) {
                    points(i, j) = centres(c, j) + (mix.unit() - 0.5) * 0.02 * scale;
                }
            }
        }
        if (n * d > 0) {
            for (int k = 0; k < nonFinite; ++k) {
                points(static_cast<Eigen::Index>(mix.below(static_cast<std::size_t>(n))),
                       static_cast<Eigen::Index>(mix.below(static_cast<std::size_t>(d)))) =
                    in.PickValueInArray({kNaN, kInf, -kInf});
            }
        }
    }
    if (pointsInRows) return points;
    return points.transpose();
}

void insertMatrixOp(FuzzedDataProvider& in, Harness& h) {
    // Mostly the store's own dimension, so that insertion gets deep; sometimes any other, 0 included.
    const Eigen::Index d = (h.dimension > 0 && in.ConsumeIntegralInRange(0, 3) != 0)
                               ? h.dimension
                               : static_cast<Eigen::Index>(in.ConsumeIntegralInRange(0, 24));
    Eigen::Index n;
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: n = 0; break;
        case 1: n = static_cast<Eigen::Index>(in.ConsumeIntegralInRange(0, 4096)); break;
        case 2:
        case 3: n = static_cast<Eigen::Index>(in.ConsumeIntegralInRange(1, 256)); break;
        default: n = static_cast<Eigen::Index>(in.ConsumeIntegralInRange(1, 16)); break;
    }
    // Keep each matrix (and so the whole run) small enough for the memory limit and for speed.
    if (d > 0) n = std::min<Eigen::Index>(n, 65536 / d);
    const bool pointsInRows = in.ConsumeBool();
    Eigen::MatrixXd matrix = makeMatrix(in, n, d, pointsInRows);
    unsigned int nPoints;
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            nPoints = static_cast<unsigned int>(pointsInRows ? matrix.cols() : matrix.rows());
            break;  // the other way
        case 1: nPoints = 0; break;
        case 2: nPoints = in.ConsumeIntegral<unsigned int>(); break;
        default: nPoints = static_cast<unsigned int>(n); break;
    }
    h.insertMatrix(matrix, nPoints);
}

void insertPointOp(FuzzedDataProvider& in, Harness& h) {
    const int what = in.ConsumeIntegralInRange(0, 9);
    if (what == 0) {
        h.insertSingle(nullptr, false);
        return;
    }
    const Eigen::Index d =
        (h.dimension > 0 && what > 2) ? h.dimension : static_cast<Eigen::Index>(in.ConsumeIntegralInRange(0, 6));
    auto v = std::make_unique<Eigen::VectorXd>(d);
    const bool repeat = !h.inserted.empty() && in.ConsumeBool();
    if (repeat && static_cast<Eigen::Index>(h.inserted.begin()->size()) == d) {
        // A point equal to one already inserted: duplicates are to be taken in like any other.
        std::memcpy(v->data(), h.inserted.begin()->data(), sizeof(double) * static_cast<std::size_t>(d));
    } else {
        for (Eigen::Index j = 0; j < d; ++j) (*v)[j] = in.PickValueInArray(kPalette);
    }
    const bool callerKeeps = in.ConsumeIntegralInRange(0, 3) == 0;
    h.insertSingle(std::make_unique<Point>(std::move(v), !callerKeeps), callerKeeps);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every store prints its construction line; the fuzzer's own reports go to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    unsigned int nBuckets = in.ConsumeIntegralInRange(0U, 12U);
    // Building a pool node opens a random device for its seed (tens of microseconds here), so the
    // large stores, with pools of up to 4095 nodes, are kept rare enough not to eat the run.
    unsigned int capacity;
    const int sizeClass = in.ConsumeIntegralInRange(0, 63);
    if (sizeClass == 0) {
        capacity = 0;
    } else if (sizeClass == 1) {
        capacity = in.ConsumeIntegralInRange(512U, 2048U);
    } else if (sizeClass < 14) {
        capacity = in.ConsumeIntegralInRange(9U, 96U);
    } else {
        capacity = in.ConsumeIntegralInRange(1U, 8U);
    }
    if (nBuckets == 0 || capacity == 0) {
        std::unique_ptr<ClusteredPoints> refused;
        const Outcome o = run([&] { refused = std::make_unique<ClusteredPoints>(nBuckets, capacity); });
        expectOutcome(o, {Kind::InvalidArgument, nBuckets == 0 ? "Number of buckets must be at least 1"
                                                               : "Bucket capacity must be at least 1"});
        return 0;
    }

    auto store = std::make_unique<ClusteredPoints>(nBuckets, capacity);
    Harness h(*store, nBuckets, capacity);
    h.checkInvariants();

    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange(0, 15)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5: insertMatrixOp(in, h); break;
            case 6:
            case 7: insertPointOp(in, h); break;
            case 8:
            case 9: h.readRepresentatives(); break;
            case 10:
            case 11: h.readMatrix(); break;
            case 12: h.readUnion(in.ConsumeIntegralInRange(-2, 14), in.ConsumeIntegralInRange(-2, 14)); break;
            case 13: h.reduce(); break;
            case 14: h.flatten(in.ConsumeIntegralInRange<std::size_t>(0, 3)); break;
            case 15:
                if (in.ConsumeIntegralInRange(0, 3) == 0) h.forget();
                break;
        }
    }

    // The store disposes of what it holds; the points it forgot are disposed of the same way here;
    // then the caller's own points go.
    store.reset();
    for (Point* p : h.forgotten) p->cleanupData();
    h.forgotten.clear();
    h.foreign.clear();
    return 0;
}
