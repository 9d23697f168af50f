// The Lloyd pass: against a plain reference step from the same centres, its bits across threads
// and parts, where empty centres stay, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mervane/distance.h"
#include "mervane/lloyd_pass.h"
#include "mervane/random_engine.h"

namespace {

using mervane::Engine;
using mervane::lloydPass;
using mervane::PassOptions;
using mervane::PassSums;
using mervane::uniform01;

struct Data {
    std::size_t n = 0, d = 0, k = 0;
    std::vector<double> rows, weights, centres;
    std::vector<float> rows32;
};

// n rows around k centres at `offset` from the origin, `scale` wide, each row the float it rounds
// to (so that the float and double passes see the same values); the centres are rows perturbed.
// With `lattice`, rows and centres are small integers: equal distances, and so ties, abound.
Data make(std::size_t n, std::size_t d, std::size_t k, double offset, double scale, bool lattice, std::uint64_t seed,
          double spread = 10.0) {
    Engine e(seed);
    Data out;
    out.n = n;
    out.d = d;
    out.k = k;
    const auto value = [&](double spread) {
        const double v = lattice ? std::floor(uniform01(e) * 5.0) - 2.0 : offset + scale * spread * uniform01(e);
        return static_cast<double>(static_cast<float>(v));
    };
    std::vector<double> truth(k * d);
    for (double& c : truth) c = value(spread);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = (i * 7) % k;
        for (std::size_t t = 0; t < d; ++t) {
            const double v =
                lattice ? value(0.0) : static_cast<double>(static_cast<float>(truth[c * d + t] + value(1.0) - offset));
            out.rows.push_back(v);
            out.rows32.push_back(static_cast<float>(v));
        }
        out.weights.push_back(std::floor(1.0 + 9.0 * uniform01(e)));
    }
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t t = 0; t < d; ++t) {
            out.centres.push_back(lattice ? value(0.0) : out.rows[j * 13 % n * d + t] + scale * 0.25 * uniform01(e));
        }
    }
    return out;
}

// The plain step: every row against every centre by the exact distance, the first of the nearest
// taken, the sums added in row order.
struct Reference {
    PassSums sums;
    std::vector<std::uint32_t> labels;
    std::vector<double> distances;
};

Reference reference(const Data& x, bool weighted) {
    Reference r{PassSums(x.k, x.d), {}, {}};
    for (std::size_t i = 0; i < x.n; ++i) {
        const double* row = x.rows.data() + i * x.d;
        std::uint32_t best = 0;
        double distance = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < x.k; ++j) {
            const double e = mervane::squaredDistance(row, x.centres.data() + j * x.d, x.d);
            if (e < distance) {
                distance = e;
                best = static_cast<std::uint32_t>(j);
            }
        }
        const double w = weighted ? x.weights[i] : 1.0;
        for (std::size_t t = 0; t < x.d; ++t) r.sums.sums[best * x.d + t] += w * row[t];
        r.sums.weights[best] += w;
        r.sums.costs[best] += w * distance;
        r.labels.push_back(best);
        r.distances.push_back(distance);
    }
    return r;
}

struct Outcome {
    PassSums sums;
    std::vector<std::uint32_t> labels;
    std::vector<double> distances;
};

Outcome run(const Data& x, bool weighted, bool single, std::size_t threads, std::size_t from = 0,
            std::size_t to = std::numeric_limits<std::size_t>::max()) {
    to = std::min(to, x.n);
    Outcome r{PassSums(x.k, x.d), std::vector<std::uint32_t>(to - from), std::vector<double>(to - from)};
    PassOptions options;
    options.threads = threads;
    options.labels = r.labels.data();
    options.distances = r.distances.data();
    const double* w = weighted ? x.weights.data() + from : nullptr;
    if (single) {
        lloydPass(x.rows32.data() + from * x.d, to - from, x.d, w, x.centres.data(), x.k, r.sums, options);
    } else {
        lloydPass(x.rows.data() + from * x.d, to - from, x.d, w, x.centres.data(), x.k, r.sums, options);
    }
    return r;
}

void expectClose(const std::vector<double>& a, const std::vector<double>& b, double relative) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], relative * (std::abs(b[i]) + 1e-300)) << i;
}

struct Case {
    const char* name;
    std::size_t n, d, k;
    double offset, scale;
    bool lattice, weighted, single;
    double spread = 10.0;
};

// The exact path (few centres) and the screened one in each precision; rows far from the origin,
// where the expanded form cancels most digits (crowded: centres nearly as near as each other, so
// that the product's rounding would decide); coordinates of 1e-30, which float rows are scaled
// from; ties everywhere on the lattice.
const Case kCases[] = {
    {"exact_path", 700, 2, 3, 0.0, 1.0, false, true, false},
    {"screened_double", 700, 40, 50, 0.0, 1.0, false, true, false},
    {"screened_float", 700, 40, 50, 0.0, 1.0, false, false, true},
    {"far_from_origin", 600, 16, 20, 1e4, 1.0, false, true, false},
    {"far_from_origin_float", 600, 16, 20, 1e3, 1.0, false, true, true},
    {"crowded_far_double", 600, 16, 40, 1e7, 1.0, false, true, false, 0.1},
    {"crowded_far_float", 600, 16, 40, 1e3, 1.0, false, true, true, 0.1},
    {"tiny_float", 600, 24, 12, 0.0, 1e-30, false, true, true},
    {"ties_double", 900, 9, 30, 0.0, 1.0, true, false, false},
    {"ties_float", 900, 9, 30, 0.0, 1.0, true, true, true},
    // The screen's width is k rounded up to whole vectors, in tiles of two: one vector with one
    // lane of padding and a short last group of rows; several, crowded, and many coordinates; many
    // tiles.
    {"tiled_one_lane_of_padding_float", 263, 7, 15, 0.0, 1.0, false, true, true},
    {"tiled_crowded_far_double", 600, 16, 32, 1e7, 1.0, false, true, false, 0.1},
    {"tiled_crowded_far_float", 600, 16, 32, 1e3, 1.0, false, true, true, 0.1},
    {"tiled_wide_rows_double", 500, 300, 17, 0.0, 1.0, false, false, false},
    {"tiled_wide_rows_float", 500, 300, 17, 0.0, 1.0, false, true, true},
    {"many_tiles_double", 300, 12, 4100, 0.0, 1.0, false, true, false},
    {"many_tiles_float", 300, 12, 4100, 0.0, 1.0, false, false, true},
};

class AgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstReference, EqualsAPlainStepFromTheSameCentres) {
    const Case& c = GetParam();
    const Data x = make(c.n, c.d, c.k, c.offset, c.scale, c.lattice, 11, c.spread);
    const Reference want = reference(x, c.weighted);
    const Outcome got = run(x, c.weighted, c.single, 1);
    EXPECT_EQ(got.labels, want.labels);
    EXPECT_EQ(got.distances, want.distances);
    // Within one chunk (4096 rows) the sums add in the rows' order: the same bits.
    EXPECT_EQ(got.sums.sums, want.sums.sums);
    EXPECT_EQ(got.sums.weights, want.sums.weights);
    EXPECT_EQ(got.sums.costs, want.sums.costs);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgainstReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LloydPass, SameBitsForAnyThreadCount) {
    // Two tiles of the screen (40 centres, the second half-wide) and one (20).
    for (const auto& [single, k] : {std::pair{false, 40}, {true, 40}, {false, 20}, {true, 20}}) {
        const Data x = make(60000, 32, static_cast<std::size_t>(k), 0.0, 1.0, false, 21);
        const Outcome one = run(x, true, single, 1);
        for (const std::size_t threads : {2, 3, 8}) {
            const Outcome many = run(x, true, single, threads);
            EXPECT_EQ(many.sums.sums, one.sums.sums) << threads;
            EXPECT_EQ(many.sums.weights, one.sums.weights) << threads;
            EXPECT_EQ(many.sums.costs, one.sums.costs) << threads;
            EXPECT_EQ(many.labels, one.labels) << threads;
        }
    }
}

// A block's rows are screened in groups; a short last group's values pass through a spare buffer.
// Here the last block holds 5 rows, all at the last centre (the last lane of the last tile), and
// the block before left other values where theirs go.
TEST(LloydPass, AShortLastGroupOfRowsFindsTheLastCentre) {
    const std::size_t k = 32, d = 8, n = 256 + 5;
    std::vector<double> centres(k * d, 0.0), rows(n * d, 0.0);
    for (std::size_t j = 0; j < k; ++j) centres[j * d] = 10.0 * static_cast<double>(j);
    for (std::size_t i = 256; i < n; ++i) rows[i * d] = centres[(k - 1) * d] + 0.5;
    const std::vector<float> rows32(rows.begin(), rows.end());
    for (const bool single : {false, true}) {
        PassSums sums(k, d);
        std::vector<std::uint32_t> labels(n);
        PassOptions options;
        options.labels = labels.data();
        if (single) {
            lloydPass(rows32.data(), n, d, nullptr, centres.data(), k, sums, options);
        } else {
            lloydPass(rows.data(), n, d, nullptr, centres.data(), k, sums, options);
        }
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(labels[i], i < 256 ? 0u : k - 1) << i << (single ? " float" : "");
    }
}

TEST(LloydPass, PartsMergedEqualOnePart) {
    const Data x = make(10000, 12, 25, 0.0, 1.0, false, 31);
    const Outcome whole = run(x, true, false, 2);
    // Cut where a chunk of 4096 rows ends, the parts' chunks are the whole's and their sums add to
    // its bits; anywhere else, to rounding. A pass over batches into the same sums is the same
    // reduction.
    for (const std::size_t cut : {std::size_t{8192}, std::size_t{5000}}) {
        Outcome first = run(x, true, false, 3, 0, cut);
        const Outcome second = run(x, true, false, 1, cut);
        PassSums chained = first.sums;
        lloydPass(x.rows.data() + cut * x.d, x.n - cut, x.d, x.weights.data() + cut, x.centres.data(), x.k, chained);
        first.sums.merge(second.sums);
        expectClose(first.sums.sums, whole.sums.sums, 1e-12);
        expectClose(first.sums.costs, whole.sums.costs, 1e-12);
        expectClose(chained.sums, whole.sums.sums, 1e-12);
        EXPECT_EQ(first.sums.weights, whole.sums.weights);  // integer weights: exact in any order
        if (cut % 4096 == 0) {
            EXPECT_EQ(first.sums.sums, whole.sums.sums);
        }
    }
}

TEST(LloydPass, CostAndNextCentresEmptyCentresStay) {
    // Two rows near the origin, one centre there and one far away that takes no row.
    const std::vector<double> rows = {1.0, 0.0, 3.0, 0.0};
    const std::vector<double> weights = {1.0, 3.0};
    const std::vector<double> centres = {0.0, 0.0, 100.0, 100.0};
    PassSums sums(2, 2);
    lloydPass(rows.data(), 2, 2, weights.data(), centres.data(), 2, sums);
    EXPECT_EQ(sums.cost(), 1.0 + 3.0 * 9.0);  // the cost of the centres given
    EXPECT_EQ(sums.centres(centres.data()), (std::vector<double>{2.5, 0.0, 100.0, 100.0}));
    // Rows of weight 0 get labels and weigh nothing.
    const std::vector<double> none = {0.0, 0.0};
    PassSums zero(2, 2);
    std::vector<std::uint32_t> labels(2, 9);
    PassOptions options;
    options.labels = labels.data();
    lloydPass(rows.data(), 2, 2, none.data(), centres.data(), 2, zero, options);
    EXPECT_EQ(labels, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(zero.centres(centres.data()), centres);
    EXPECT_EQ(zero.cost(), 0.0);
}

TEST(LloydPass, RefusalsChangeNothing) {
    const Data x = make(20000, 8, 10, 0.0, 1.0, false, 41);
    PassSums sums(x.k, x.d);
    lloydPass(x.rows.data(), 100, x.d, nullptr, x.centres.data(), x.k, sums);
    const PassSums before = sums;
    const auto expectRefused = [&](auto call, const std::string& words) {
        try {
            call();
            ADD_FAILURE() << "not refused: " << words;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
        EXPECT_EQ(sums.sums, before.sums);
        EXPECT_EQ(sums.costs, before.costs);
    };
    std::vector<double> rows = x.rows, weights = x.weights, centres = x.centres;
    // A NaN in row 700 and in every chunk of 4096 rows after its own: the lowest is named whatever
    // thread saw which first (eight threads, ten times: a reported later row would show at once).
    rows[700 * x.d] = std::numeric_limits<double>::infinity();
    for (std::size_t i = 5000; i < x.n; i += 4096) rows[i * x.d + 3] = std::numeric_limits<double>::quiet_NaN();
    PassOptions threads;
    threads.threads = 8;
    for (int repeat = 0; repeat < 10; ++repeat) {
        expectRefused([&] { lloydPass(rows.data(), x.n, x.d, nullptr, x.centres.data(), x.k, sums, threads); },
                      "Row 700 has a NaN or infinite coordinate");
    }
    std::vector<float> rows32 = x.rows32;
    rows32[19999 * x.d] = std::numeric_limits<float>::quiet_NaN();
    expectRefused([&] { lloydPass(rows32.data(), x.n, x.d, nullptr, x.centres.data(), x.k, sums, threads); },
                  "Row 19999 has");
    weights[5] = -1.0;
    expectRefused([&] { lloydPass(x.rows.data(), x.n, x.d, weights.data(), x.centres.data(), x.k, sums); },
                  "Weight of row 5 is negative");
    weights[5] = std::numeric_limits<double>::quiet_NaN();
    expectRefused([&] { lloydPass(x.rows.data(), x.n, x.d, weights.data(), x.centres.data(), x.k, sums); },
                  "Weight of row 5 is NaN or infinite");
    centres[9 * x.d + 1] = -std::numeric_limits<double>::infinity();
    expectRefused([&] { lloydPass(x.rows.data(), x.n, x.d, nullptr, centres.data(), x.k, sums); },
                  "centre 9 has a NaN or infinite coordinate");
    expectRefused([&] { lloydPass(x.rows.data(), x.n, x.d, nullptr, x.centres.data(), x.k - 1, sums); },
                  "the sums are for 10 centres of 8 coordinates, not 9 of 8");
    expectRefused([&] { lloydPass(x.rows.data(), x.n, 0, nullptr, x.centres.data(), x.k, sums); },
                  "at least one coordinate");
    expectRefused([&] { lloydPass(x.rows.data(), x.n, x.d, nullptr, x.centres.data(), 0, sums); },
                  "k must be at least 1");
    PassOptions none;
    none.threads = 0;
    expectRefused([&] { lloydPass(x.rows.data(), x.n, x.d, nullptr, x.centres.data(), x.k, sums, none); },
                  "threads must be at least 1");
    expectRefused([&] { sums.merge(PassSums(x.k, x.d + 1)); }, "cannot join");
}

}  // namespace
