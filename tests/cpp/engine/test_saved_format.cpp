// The saved image: a round trip continues the stream, and loading refuses every damaged image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"
#include "weighted_support.h"

using mervane::Engine;
using mervane::WeightedCoreset;
using mervane::WeightedPoints;
using namespace engine_test;

namespace {

// The FNV-1a hash the saved form ends with, so that a test can alter a field and re-seal it.
std::uint64_t seal(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i + 8 < s.size(); ++i) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string resealed(std::string s) {
    const std::uint64_t h = seal(s);
    for (int i = 0; i < 8; ++i) s[s.size() - 8 + i] = static_cast<char>((h >> (8 * i)) & 0xff);
    return s;
}

}  // namespace

TEST_F(WeightedCoresetTest, SaveAndLoadContinueTheStreamExactly) {
    WeightedCoreset a(40, 5, 4, 12);
    a.insert(rows.data(), 3000, d, weights.data());
    WeightedCoreset b = WeightedCoreset::load(a.save());
    EXPECT_EQ(b.save(), a.save());
    a.insert(rows.data() + 3000 * d, 3000, d, weights.data() + 3000);
    b.insert(rows.data() + 3000 * d, 3000, d, weights.data() + 3000);
    EXPECT_EQ(b.save(), a.save());
    EXPECT_EQ(b.points().coordinates, a.points().coordinates);
    // An empty coreset round-trips too.
    EXPECT_EQ(WeightedCoreset::load(WeightedCoreset(7, 2, 4, 1).save()).save(), WeightedCoreset(7, 2, 4, 1).save());
}

TEST_F(WeightedCoresetTest, LoadRefusesDamagedBytes) {
    WeightedCoreset a(20, 3, 4, 12);
    a.insert(rows.data(), 70, d, weights.data());
    const std::string good = a.save();
    const auto refused = [](const std::string& bytes) {
        try {
            WeightedCoreset::load(bytes);
        } catch (const std::invalid_argument&) {
            return true;
        }
        return false;
    };
    // Every truncation, and a changed bit anywhere.
    for (std::size_t n = 0; n < good.size(); ++n) ASSERT_TRUE(refused(good.substr(0, n))) << n;
    for (std::size_t i = 0; i < good.size(); i += 7) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x10);
        ASSERT_TRUE(refused(bad)) << i;
    }
    EXPECT_TRUE(refused(good + "x"));
    EXPECT_TRUE(refused(resealed(good + std::string(8, '\0'))));

    EXPECT_FALSE(refused(resealed(good)));
}

namespace {

// A saved image written field by field, so that each of the loader's checks past the checksum can
// be met by an image that is sound in every other respect.
struct Image {
    std::uint32_t version = 2;
    std::uint64_t capacity = 2, buckets = 3, factor = 2, dimension = 1;
    struct Bucket {
        std::uint64_t kind;
        std::vector<double> x, w, y, s;
    };
    std::vector<Bucket> rows = {{0, {0.5}, {1.0}, {}, {}},
                                {1, {1.0, 3.0}, {2.0, 5.0}, {1.5, 2.5}, {0.5, 2.0}},
                                {1, {7.0, 9.0}, {40.0, 80.0}, {7.5, 9.0}, {3.0, 0.0}}};

    std::string bytes() const {
        std::string out("mervWCS\0", 8);
        const auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
        };
        const auto u64 = [&](std::uint64_t v) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
        };
        const auto f64 = [&](double v) {
            std::uint64_t b;
            std::memcpy(&b, &v, 8);
            u64(b);
        };
        u32(version);
        for (std::uint64_t v : {capacity, buckets, factor, dimension}) u64(v);
        std::ostringstream engine;
        engine << Engine(1);
        u64(engine.str().size());
        out += engine.str();
        for (const Bucket& b : rows) {
            u64(b.w.size());
            if (version >= 2) u64(b.kind);
            for (const auto* values : {&b.x, &b.w, &b.y, &b.s})
                for (double v : *values) f64(v);
        }
        u64(0);
        return resealed(out);
    }
};

}  // namespace

// Each check past the checksum, met by an image altered in that one field and re-sealed: the
// message names the check, so that none of them is covered by another one.
TEST(WeightedCoresetLoad, EveryFieldIsCheckedOnItsOwn) {
    const Image good;
    {
        const WeightedCoreset c = WeightedCoreset::load(good.bytes());
        EXPECT_EQ(c.save(), good.bytes());
        EXPECT_EQ(c.totalWeight(), 128.0);
    }
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(Image&)> alter;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"capacity 0", [](Image& i) { i.capacity = 0; }, "capacity, bucket count or buffer factor out of range"},
        {"one bucket",
         [](Image& i) {
             i.buckets = 1;
             i.rows.resize(1);
         },
         "capacity, bucket count or buffer factor out of range"},
        {"no buffer", [](Image& i) { i.factor = 0; }, "capacity, bucket count or buffer factor out of range"},
        {"full buffer at rest",
         [](Image& i) {
             i.rows[0] = {0, {1, 2, 3, 4}, {1, 1, 1, 1}, {}, {}};
         },
         "bucket over capacity"},
        {"upper bucket over capacity",
         [](Image& i) {
             i.rows[2] = {1, {1, 2, 3}, {1, 1, 1}, {1, 2, 3}, {0, 0, 0}};
         },
         "bucket over capacity"},
        {"rows without a dimension",
         [](Image& i) {
             i.dimension = 0;
             i.rows = {{0, {}, {1.0}, {}, {}}, {0, {}, {}, {}, {}}, {0, {}, {}, {}, {}}};
         },
         "points without a dimension"},
        // Dimensions whose row sizes wrap around 64 bits: 2 x (2^63 + 1) values per summary row is 2,
        // which the bytes of two weights and two spreads would satisfy; 2^64 - 1 + 1 is 0.
        {"summary rows whose size wraps around",
         [](Image& i) {
             i.dimension = std::uint64_t{1} << 63;
             i.rows = {{0, {}, {}, {}, {}}, {1, {}, {2.0, 5.0}, {}, {0.5, 2.0}}, {0, {}, {}, {}, {}}};
         },
         "dimension out of range"},
        {"input rows whose size wraps around",
         [](Image& i) {
             i.dimension = ~std::uint64_t{0};
             i.rows = {{0, {}, {1.0}, {}, {}}, {0, {}, {}, {}, {}}, {0, {}, {}, {}, {}}};
         },
         "dimension out of range"},
        {"unknown kind", [](Image& i) { i.rows[1].kind = 2; }, "unknown kind of bucket"},
        {"empty bucket of summary rows",
         [](Image& i) {
             i.rows[0] = {1, {}, {}, {}, {}};
         },
         "unknown kind of bucket"},
        {"zero weight in an upper bucket", [](Image& i) { i.rows[2].w[1] = 0.0; }, "weight not positive and finite"},
        {"infinite weight", [](Image& i) { i.rows[1].w[0] = inf; }, "weight not positive and finite"},
        {"NaN coordinate", [](Image& i) { i.rows[2].x[0] = nan; }, "NaN or infinite coordinate"},
        {"infinite mean", [](Image& i) { i.rows[1].y[1] = -inf; }, "NaN or infinite mean"},
        {"negative spread", [](Image& i) { i.rows[2].s[1] = -1e-300; }, "spread negative or NaN"},
        {"NaN spread", [](Image& i) { i.rows[1].s[0] = nan; }, "spread negative or NaN"},
        {"total weight that overflows",
         [](Image& i) {
             i.rows[1].w = {1e308, 1e308};
         },
         "total weight too large"},
        {"unknown version", [](Image& i) { i.version = 3; }, "format version 3, this build reads versions 1 and 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Image bad;
        k.alter(bad);
        try {
            WeightedCoreset::load(bad.bytes());
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Not a saved coreset: ") + k.message);
        }
    }
    // A spread that overflowed is a sound value: it loads, and bounds become +inf.
    Image overflowed;
    overflowed.rows[2].s[0] = inf;
    EXPECT_EQ(WeightedCoreset::load(overflowed.bytes()).save(), overflowed.bytes());
}

// An image of the format before spreads were kept: its rows load with their samples as means and
// unknown (+inf) spreads, continue the stream, and save in the current format.
TEST(WeightedCoresetLoad, FormatOneLoadsWithUnknownSpreads) {
    std::ifstream file(MERVANE_TEST_DATA_DIR "/weighted_v1.bin", std::ios::binary);
    ASSERT_TRUE(file) << "missing fixture";
    const std::string v1((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    WeightedCoreset c = WeightedCoreset::load(v1);
    EXPECT_EQ(c.totalWeight(), 231.0);  // 1 + 2 + ... + 21
    const WeightedPoints held = c.heldPoints();
    ASSERT_GT(held.size(), 0u);
    EXPECT_EQ(held.means, held.coordinates);
    for (double s : held.spreads) EXPECT_EQ(s, INFINITY);
    const std::vector<double> more = {1.0, 2.0, 3.0, 4.0};
    c.insert(more.data(), 2, 2);
    const WeightedPoints p = c.points();
    EXPECT_EQ(sum(p.weights), 233.0);
    EXPECT_EQ(sum(p.spreads), INFINITY);
    const std::string v2 = c.save();
    EXPECT_EQ(WeightedCoreset::load(v2).save(), v2);
}
