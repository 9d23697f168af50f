// The saved form of a WeightedCoreset. Little-endian throughout:
//   8 bytes  magic "mervWCS\0"
//   u32      format version (2)
//   u64      capacity, bucket count, buffer factor, dimension
//   u64      length of the engine's state text, then the text (the standard library's own
//            representation of the engine, read back and written again to prove it canonical)
//   per bucket: u64 row count, u64 kind (0: input rows, each its own mean with spread 0, which an
//            empty bucket always is; 1: summary rows), then rows x dimension coordinates, rows
//            weights and, for kind 1, rows x dimension means and rows spreads (IEEE doubles)
//   u64      FNV-1a hash of every byte before it
// Format 1 had neither the kind nor the means and spreads.
// Loading checks the hash and then every field on its own, so that neither an accidental change nor
// a crafted image yields a coreset that breaks an invariant.
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "mervane/WeightedCoreset.h"

namespace mervane {

namespace {

constexpr char kMagic[8] = {'m', 'e', 'r', 'v', 'W', 'C', 'S', '\0'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kVersionWithoutSpreads = 1;

std::uint64_t fnv1a(const char* data, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

class Writer {
public:
    void bytes(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    std::string& str() { return out_; }

private:
    std::string out_;
};

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("Not a saved coreset: " + why); }

class Reader {
public:
    Reader(const char* data, std::size_t n) : data_(data), left_(n) {}
    const char* take(std::size_t n) {
        if (n > left_) refuse("truncated");
        const char* p = data_;
        data_ += n;
        left_ -= n;
        return p;
    }
    std::uint32_t u32() {
        const auto* p = reinterpret_cast<const unsigned char*>(take(4));
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    std::uint64_t u64() {
        const auto* p = reinterpret_cast<const unsigned char*>(take(8));
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::size_t left() const { return left_; }

private:
    const char* data_;
    std::size_t left_;
};

std::string engineText(const Engine& engine) {
    std::ostringstream text;
    text << engine;
    return text.str();
}

}  // namespace

std::string WeightedCoreset::save() const {
    finish();
    Writer w;
    w.bytes(kMagic, sizeof kMagic);
    w.u32(kVersion);
    w.u64(capacity_);
    w.u64(buckets_.size());
    w.u64(bufferFactor_);
    w.u64(dimension_);
    const std::string state = engineText(engine_);
    w.u64(state.size());
    w.bytes(state.data(), state.size());
    for (const WeightedPoints& bucket : buckets_) {
        w.u64(bucket.size());
        w.u64(bucket.isRaw() ? 0 : 1);
        // Rows kept in single precision are saved as their double values: the image does not
        // depend on how the rows were stored.
        for (float v : bucket.floatCoordinates) w.f64(v);
        for (double v : bucket.coordinates) w.f64(v);
        for (double v : bucket.weights) w.f64(v);
        for (double v : bucket.means) w.f64(v);
        for (double v : bucket.spreads) w.f64(v);
    }
    w.u64(fnv1a(w.str().data(), w.str().size()));
    return std::move(w.str());
}

WeightedCoreset WeightedCoreset::load(const std::string& bytes) {
    if (bytes.size() < sizeof kMagic + 4 + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        refuse("unknown header");
    }
    Reader r(bytes.data(), bytes.size());
    r.take(sizeof kMagic);
    const std::uint32_t version = r.u32();
    if (version != kVersion && version != kVersionWithoutSpreads) {
        refuse("format version " + std::to_string(version) + ", this build reads versions " +
               std::to_string(kVersionWithoutSpreads) + " and " + std::to_string(kVersion));
    }
    {
        Reader tail(bytes.data() + bytes.size() - 8, 8);
        if (tail.u64() != fnv1a(bytes.data(), bytes.size() - 8)) refuse("checksum mismatch (truncated or altered)");
    }

    const std::uint64_t capacity = r.u64();
    const std::uint64_t nBuckets = r.u64();
    const std::uint64_t bufferFactor = r.u64();
    const std::uint64_t dimension = r.u64();
    if (capacity == 0 || nBuckets < 2 || nBuckets > kMaxBuckets || bufferFactor < 1 ||
        bufferFactor > kMaxBufferFactor || capacity > ((std::uint64_t{1} << 32) - 1) / (nBuckets + bufferFactor)) {
        refuse("capacity, bucket count or buffer factor out of range");
    }
    // Every size below is a product of these fields, which a crafted image chooses: each product is
    // checked by division before it is taken, so that none wraps around into a small number that
    // would pass the checks. A summary row of this dimension, 2 x (dimension + 1) doubles, must have a
    // size in bytes at all.
    if (dimension > std::numeric_limits<std::size_t>::max() / (2 * sizeof(double)) - 1) {
        refuse("dimension out of range");
    }
    const std::uint64_t stateLength = r.u64();
    if (stateLength > r.left()) refuse("truncated");
    const std::string state(r.take(static_cast<std::size_t>(stateLength)), static_cast<std::size_t>(stateLength));
    Engine engine;
    {
        std::istringstream text(state);
        text >> engine;
        if (!text || engineText(engine) != state) refuse("bad random engine state");
    }

    WeightedCoreset coreset(static_cast<std::size_t>(capacity), static_cast<std::size_t>(nBuckets),
                            static_cast<std::size_t>(bufferFactor), engine);
    coreset.dimension_ = static_cast<std::size_t>(dimension);
    double total = 0.0;
    for (std::uint64_t level = 0; level < nBuckets; ++level) {
        WeightedPoints& bucket = coreset.buckets_[level];
        bucket.dimension = coreset.dimension_;
        const std::uint64_t rows = r.u64();
        // Bucket 0 is reduced as soon as it is full, so it never rests at its size.
        if (level == 0 ? rows >= capacity * bufferFactor : rows > capacity) refuse("bucket over capacity");
        if (rows != 0 && dimension == 0) refuse("points without a dimension");
        const std::uint64_t kind = version == kVersion ? r.u64() : 1;
        if (kind > 1 || (kind == 1 && rows == 0 && version == kVersion)) refuse("unknown kind of bucket");
        // Values per row, which the dimension's bound keeps from wrapping; rows x perRow values must
        // be there to read.
        const std::uint64_t perRow = (kind == 1 && version == kVersion ? 2 : 1) * (dimension + 1);
        if (rows != 0 && perRow > r.left() / sizeof(double) / rows) refuse("truncated");
        bucket.coordinates.resize(static_cast<std::size_t>(rows * dimension));
        bucket.weights.resize(static_cast<std::size_t>(rows));
        for (double& v : bucket.coordinates) {
            v = r.f64();
            if (!std::isfinite(v)) refuse("NaN or infinite coordinate");
        }
        for (double& v : bucket.weights) {
            v = r.f64();
            if (!(v > 0.0) || !std::isfinite(v)) refuse("weight not positive and finite");
        }
        if (version == kVersionWithoutSpreads) {
            // Rows summarized before spreads were kept: their mean is taken to be their sample,
            // and their spread is unknown, so the bound says so.
            bucket.means = bucket.coordinates;
            bucket.spreads.assign(bucket.weights.size(), std::numeric_limits<double>::infinity());
        } else if (kind == 1) {
            bucket.means.resize(bucket.coordinates.size());
            bucket.spreads.resize(bucket.weights.size());
            for (double& v : bucket.means) {
                v = r.f64();
                if (!std::isfinite(v)) refuse("NaN or infinite mean");
            }
            for (double& v : bucket.spreads) {
                v = r.f64();
                if (!(v >= 0.0)) refuse("spread negative or NaN");
            }
        }
        total += std::accumulate(bucket.weights.begin(), bucket.weights.end(), 0.0);
    }
    if (!(total <= kMaxTotalWeight)) refuse("total weight too large");
    coreset.total_ = total;
    coreset.reduced_.dimension = coreset.dimension_;
    for (std::size_t level = 1; level < coreset.buckets_.size(); ++level) {
        if (coreset.buckets_[level].size() != 0) coreset.occupied_ |= std::uint64_t{1} << level;
    }
    r.u64();  // the checksum, verified above
    if (r.left() != 0) refuse("trailing bytes");
    return coreset;
}

}  // namespace mervane
