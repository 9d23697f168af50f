// Coverage-guided fuzzing of the weighted coreset (libFuzzer, with AddressSanitizer and
// UndefinedBehaviorSanitizer).
//
// The first byte chooses between two harnesses:
// - loading: the rest of the input is offered to WeightedCoreset::load as a saved image, as it is
//   (first byte below 16) or with its checksum recomputed (16 to 31), so that the fuzzer reaches
//   the checks of every field behind the checksum; or (32 to 47) as an image without its magic,
//   engine state and checksum, which the harness puts in, so that mutations land on the header and
//   the buckets rather than on the engine's six kilobytes of text. Whatever it holds, loading either refuses with
//   std::invalid_argument or yields a coreset that keeps every invariant, saves back to the very
//   same bytes (an image of the older format: to bytes that load and save back to themselves), and
//   takes further rows. The seeds in fuzz/corpus_weighted are saved images of both formats.
// - operations (first byte 48 and above): the input builds a coreset (capacity 1 to 64, 2 to 6
//   buckets, buffer factor 1 to 4, 1 to 3 threads, a seed) and drives a sequence of insertions
//   (double or single precision, any shape, NaN, infinities, huge magnitudes, duplicates, zero,
//   negative and non-finite weights), merges (with another coreset or itself), reads, save-and-load round
//   trips and loads of altered images. The harness predicts every refusal from the input (a total
//   weight that would pass WeightedCoreset::kMaxTotalWeight included), checks that a refusal
//   changes nothing (the saved image is the same), that an accepted batch adds its weight, and
//   after every call that no bucket is over capacity and a read returns at most `capacity` rows of
//   positive, finite weight whose sum is the total, with finite means and spreads that are >= 0.
// A broken check aborts with a message, in every build type.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mervane/WeightedCoreset.h"

using mervane::WeightedCoreset;
using mervane::WeightedPoints;

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken check: %s\n", what);
        std::abort();
    }
}

bool close(double a, double b) {
    return std::isfinite(a) && std::isfinite(b) &&
           std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b)) + 1e-300;
}

bool fits(double total) { return total <= WeightedCoreset::kMaxTotalWeight; }

// The checksum the saved form ends with, recomputed over the bytes before it.
std::string resealed(std::string s) {
    if (s.size() < 8) return s;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i + 8 < s.size(); ++i) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 0x100000001b3ULL;
    }
    for (int i = 0; i < 8; ++i) s[s.size() - 8 + i] = static_cast<char>((h >> (8 * i)) & 0xff);
    return s;
}

void checkInvariants(const WeightedCoreset& c) {
    require(c.bucketSize(0) < c.capacity() * c.bufferFactor(), "bucket 0 rests below its size");
    for (std::size_t level = 1; level < c.bucketCount(); ++level) {
        require(c.bucketSize(level) <= c.capacity(), "no bucket over capacity");
    }
    const WeightedPoints p = c.points();
    require(p.size() <= c.capacity(), "a read returns at most capacity points");
    require(p.size() == 0 || p.dimension == c.dimension(), "points have the coreset's dimension");
    double sum = 0.0;
    for (double w : p.weights) {
        require(w > 0.0 && std::isfinite(w), "weights are positive and finite");
        sum += w;
    }
    require(p.size() == 0 || (p.means.size() == p.coordinates.size() && p.spreads.size() == p.size()),
            "a read has means and spreads");
    for (double y : p.means) require(std::isfinite(y), "means are finite");
    for (double s : p.spreads) require(s >= 0.0, "spreads are >= 0");
    const WeightedPoints held = c.heldPoints();
    for (double w : held.weights) require(w > 0.0 && std::isfinite(w), "held weights are positive and finite");
    for (double y : held.means) require(std::isfinite(y), "held means are finite");
    for (double s : held.spreads) require(s >= 0.0, "held spreads are >= 0");
    require(close(sum, c.totalWeight()), "a read keeps the total weight");
    require(c.points().coordinates == p.coordinates, "reads are deterministic");
}

double value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return in.ConsumeBool() ? INFINITY : -INFINITY;
        case 2: return in.ConsumeBool() ? 1e300 : -1e-300;
        case 3: return 0.0;
        default: return static_cast<double>(in.ConsumeIntegralInRange<int>(-8, 8));
    }
}

double weight(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 12)) {
        case 0: return -1.0;
        case 1: return std::numeric_limits<double>::quiet_NaN();
        case 2: return INFINITY;
        case 3: return 0.0;
        case 4: return 1e300;
        default: return static_cast<double>(in.ConsumeIntegralInRange<int>(1, 5)) * 0.5;
    }
}

// Inserts a fuzzed batch and checks the outcome against the prediction.
void insertBatch(WeightedCoreset& c, FuzzedDataProvider& in) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 150);
    std::size_t d = c.dimension() != 0 && in.ConsumeIntegralInRange<int>(0, 7) != 0
                        ? c.dimension()
                        : in.ConsumeIntegralInRange<std::size_t>(0, 5);
    const bool weighted = in.ConsumeBool();
    std::vector<double> rows(n * d), weights(n, 1.0);
    bool refused = false;
    double added = 0.0;
    const bool clean = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            rows[i * d + j] = clean ? static_cast<double>(in.ConsumeIntegralInRange<int>(-20, 20)) : value(in);
            refused |= !std::isfinite(rows[i * d + j]);
        }
        if (weighted) weights[i] = clean ? static_cast<double>(in.ConsumeIntegralInRange<int>(0, 3)) : weight(in);
        refused |= !std::isfinite(weights[i]) || weights[i] < 0.0;
        if (std::isfinite(weights[i]) && weights[i] > 0.0) added += weights[i];
    }
    if (n > 0) refused |= d == 0 || (c.dimension() != 0 && d != c.dimension());
    // Some batches come in single precision, which the coreset keeps as it came while its buffer
    // holds only such rows: values a float holds (NaN and infinities included) pass as they are.
    bool single = in.ConsumeIntegralInRange<int>(0, 2) == 0;
    for (double v : rows) single &= !(std::fabs(v) > std::numeric_limits<float>::max()) || std::isinf(v);
    const std::vector<float> narrow(single ? rows.begin() : rows.end(), rows.end());
    const std::string before = c.save();
    const double total = c.totalWeight();
    refused |= n > 0 && !fits(total + added);
    try {
        if (single) {
            c.insert(narrow.data(), n, d, weighted ? weights.data() : nullptr);
        } else {
            c.insert(rows.data(), n, d, weighted ? weights.data() : nullptr);
        }
        require(!refused, "an invalid batch is refused");
        require(close(c.totalWeight(), total + added), "an accepted batch adds its weight");
    } catch (const std::invalid_argument&) {
        require(refused, "a valid batch is accepted");
        require(c.save() == before, "a refusal changes nothing");
    }
}

WeightedCoreset build(FuzzedDataProvider& in) {
    const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::size_t buckets = in.ConsumeIntegralInRange<std::size_t>(2, 6);
    const std::size_t factor = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    WeightedCoreset c(capacity, buckets, factor, in.ConsumeIntegral<std::uint64_t>());
    c.setThreads(in.ConsumeIntegralInRange<std::size_t>(1, 3));
    return c;
}

void loading(const std::string& bytes) {
    try {
        WeightedCoreset c = WeightedCoreset::load(bytes);
        const std::string saved = c.save();
        if (bytes[8] == 1) {
            require(WeightedCoreset::load(saved).save() == saved, "an image of the older format converts for good");
        } else {
            require(saved == bytes, "a loaded image saves back to the same bytes");
        }
        checkInvariants(c);
        // Rows for three buffers of a loaded coreset, unless its buffer alone would take more than a
        // few megabytes (a valid image may declare a capacity of millions).
        const double bufferValues = static_cast<double>(c.capacity()) * c.bufferFactor() * (c.dimension() + 1);
        if (c.dimension() != 0 && bufferValues <= 1 << 20 &&
            fits(c.totalWeight() + 3.0 * c.capacity() * c.bufferFactor())) {
            const std::size_t n = 3 * c.capacity() * c.bufferFactor();
            std::vector<double> rows(n * c.dimension(), 1.5);
            c.insert(rows.data(), n, c.dimension());
            checkInvariants(c);
        }
    } catch (const std::invalid_argument&) {
    }
}

void operations(FuzzedDataProvider& in) {
    WeightedCoreset c = build(in);
    for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0: {
                WeightedCoreset other = build(in);
                insertBatch(other, in);
                const std::string before = c.save();
                const double total = c.totalWeight() + other.totalWeight();
                const bool clash = other.heldCount() != 0 &&
                                   ((c.dimension() != 0 && c.dimension() != other.dimension()) || !fits(total));
                try {
                    c.merge(other);
                    require(!clash, "merging another dimension is refused");
                    require(close(c.totalWeight(), total), "a merge adds the other's weight");
                } catch (const std::invalid_argument&) {
                    require(clash, "a merge of the same dimension and a finite total is accepted");
                    require(c.save() == before, "a refused merge changes nothing");
                }
                break;
            }
            case 1: {
                const double total = 2 * c.totalWeight();
                const std::string before = c.save();
                try {
                    c.merge(c);
                    require(fits(total), "a merge past the largest total is refused");
                    require(close(c.totalWeight(), total), "merging itself doubles the weight");
                } catch (const std::invalid_argument&) {
                    require(!fits(total), "merging itself is accepted");
                    require(c.save() == before, "a refused merge changes nothing");
                }
                break;
            }
            case 2: {
                const std::string image = c.save();
                WeightedCoreset loaded = WeightedCoreset::load(image);
                require(loaded.save() == image, "save and load round-trip");
                c = std::move(loaded);
                break;
            }
            case 3: {
                std::string image = c.save();
                const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, image.size() - 1);
                image[at] = static_cast<char>(image[at] ^ (1 << in.ConsumeIntegralInRange<int>(0, 7)));
                bool refused = false;
                try {
                    WeightedCoreset::load(image);
                } catch (const std::invalid_argument&) {
                    refused = true;
                }
                require(refused, "an altered image is refused");
                break;
            }
            default: insertBatch(c, in);
        }
        checkInvariants(c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] < 32) {
        const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
        loading(data[0] < 16 ? bytes : resealed(bytes));
    } else if (data[0] < 48) {
        // version (4 bytes) and four header fields (32), then the buckets.
        const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
        const std::size_t header = std::min<std::size_t>(body.size(), 36);
        std::ostringstream engine;
        engine << mervane::Engine(1);
        std::string image("mervWCS", 8);
        image += body.substr(0, header);
        for (int i = 0; i < 8; ++i) image.push_back(static_cast<char>((engine.str().size() >> (8 * i)) & 0xff));
        image += engine.str();
        image += body.substr(header);
        image.append(8, '\0');
        loading(resealed(image));
    } else {
        FuzzedDataProvider in(data + 1, size - 1);
        operations(in);
    }
    return 0;
}
