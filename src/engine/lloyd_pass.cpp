#include "mervane/lloyd_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <Eigen/Dense>

#include "mervane/distance.h"
#include "worker_pool.h"

namespace mervane {

namespace {

// Rows per block of the blocked product: large enough for it to run near the machine's peak,
// small enough that a block's products stay in cache.
constexpr std::size_t kBlockRows = 256;
// Rows per chunk: the unit of threads' work and of the order in which sums add. One thread takes
// a chunk's blocks in order, and chunks are added in their order; a chunk is long enough that
// handing sums over from thread to thread costs little beside it.
constexpr std::size_t kChunkRows = 16 * kBlockRows;
// Below these, every distance is measured exactly: the screen's bookkeeping would cost more than
// it spares.
constexpr std::size_t kScreenFromK = 4;
constexpr std::size_t kScreenFromKD = 64;
constexpr std::size_t kNoChunk = std::numeric_limits<std::size_t>::max();
// The screen's products are taken by a kernel of its own rather than the general matrix product:
// the centres, transposed and padded to whole vectors, in tiles, each tile against a group of rows
// in registers while the rows' coordinates are broadcast against it. The general product packs its
// operands for every block; with few centres that bookkeeping is a large part of its work (at
// k = 20 it ran at half its rate at k = 100), and the tiles were faster at every k measured, up to
// 4000 (one thread, 384 float features: 1.6x at k = 20 and at 100, 1.2x at 500 and at 4000; 784
// features, k = 2000: 1.3x). Eigen's product also stored its AVX-512 packing buffers at the 32-byte
// alignment the library pins, which AddressSanitizer's checks refused at large k.
// A tile's width, two vectors of AVX-512 (the last tile may be half), and the rows it is taken
// against at once: 8, 16 vectors of sums where the build has AVX-512 (half its registers), fewer
// where its vectors are narrower and more of them make a tile.
template <typename S>
constexpr std::size_t tileWidth = 128 / sizeof(S);
template <typename S>
constexpr std::size_t groupRows =
    std::max<std::size_t>(1, std::min<std::size_t>(8, 16 * Eigen::internal::packet_traits<S>::size / tileWidth<S>));

void refuse(const std::string& why) { throw std::invalid_argument("lloydPass: " + why); }

// The screen: a block of rows against all centres in one matrix product in the rows' precision
// (S: float for float rows, double for double rows), the expanded form |x|^2 + |c|^2 - 2 x.c. Its
// error is at most gamma_d |x| |c| for the product in any order of summation, fused or not, plus
// the rounding of the norms and of the expanded form's own sum in S: below margin =
// 2 (d + 10) u (|x|^2 + |c|max^2) + absolute, u the unit roundoff of S, the absolute part covering
// products that underflow. Float rows are scaled by a
// power of two (exact) when the centres' coordinates lie far from 1, so that neither end of
// float's range is near; a row whose scaled norm could overflow the product is measured exactly.
// Every centre whose screened value, give or take the margin and the exact distance's own rounding,
// could beat the best is then measured exactly, so no label depends on the product's rounding,
// which differs between instruction sets and libraries.
template <typename S>
struct Screen {
    static constexpr double kUnit = std::is_same_v<S, float> ? 0x1.0p-24 : 0x1.0p-53;
    static constexpr double kAbsolute = std::is_same_v<S, float> ? 0x1.0p-60 : 0x1.0p-1000;
    // Scaled squared norms beyond this are measured exactly: their products could overflow S.
    static constexpr double kLargest = std::is_same_v<S, float> ? 0x1.0p200 : 0x1.0p1000;

    // The centres, scaled, in S, transposed in tiles (d x each tile's width), zero-padded to width:
    // k rounded up to whole vectors. Their squared norms (in double from the S values, then in S),
    // the padding's infinite.
    std::vector<S> transposed;
    std::size_t width = 0;
    std::vector<S> norms;
    double largestNorm = 0.0;
    double scale = 1.0;
    bool copyRows = false;  // float rows scaled into a block of their own, not read where they lie
    double relative = 0.0;
    // The exact distance's rounding, relative to its size (at most about d 2^-53), with room.
    double room = 0.0;

    template <typename T>
    void setUp(const double* given, std::size_t k, std::size_t d) {
        double largest = 0.0;
        for (std::size_t i = 0; i < k * d; ++i) largest = std::max(largest, std::abs(given[i]));
        if (std::is_same_v<S, float> && largest > 0.0) {
            const int exponent = std::ilogb(largest);
            if (exponent < -20 || exponent > 40) scale = std::ldexp(1.0, 40 - exponent);
        }
        copyRows = std::is_same_v<T, float> && scale != 1.0;
        const std::size_t lanes = 64 / sizeof(S), tile = tileWidth<S>;
        width = (k + lanes - 1) / lanes * lanes;
        // Tile by tile, each d x its width; the padding's values are infinite: never the least,
        // never within a limit.
        transposed.assign(d * width, S(0));
        norms.assign(width, std::numeric_limits<S>::infinity());
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t from = j / tile * tile, w = std::min(tile, width - from);
            double norm = 0.0;
            for (std::size_t t = 0; t < d; ++t) {
                const S v = static_cast<S>(given[j * d + t] * scale);
                transposed[from * d + t * w + (j - from)] = v;
                norm += static_cast<double>(v) * static_cast<double>(v);
            }
            norms[j] = static_cast<S>(norm);
            largestNorm = std::max(largestNorm, norm);
        }
        relative = 2.0 * static_cast<double>(d + 10) * kUnit;
        room = 3.0 * static_cast<double>(d + 8) * 0x1.0p-50;
    }

    // The value below which a centre could be the nearest of a row of scaled squared norm
    // scaledNorm whose least screened value is best, in S, rounded up (by more than half an S ulp
    // before rounding to nearest): no centre within the threshold is left out. NaN where the
    // threshold is not a number.
    S limit(double scaledNorm, double best) const {
        const double margin = relative * (scaledNorm * (1.0 + relative) + largestNorm) + kAbsolute;
        const double high = scaledNorm + best + margin;
        const double threshold = best + 2.0 * margin + room * std::abs(high);
        return static_cast<S>(std::is_same_v<S, float> ? threshold + std::abs(threshold) * 0x1.0p-22 : threshold);
    }
};

// groupRows<S> rows x[] against one tile of W transposed centres `ct` (d x W): |c|^2 - 2 x.c into
// out (a row every `stride` values). The sums stay in registers, in Eigen's vectors of the build's
// instruction set: written as plain loops, the compiler took doubles' rows across the lanes, in
// shuffles and spills (3-15x slower). Eigen fuses its multiply-adds where the build has them; the
// screen's margin allows for any rounding of the product.
template <typename S, std::size_t W>
void tileValues(const S* const* x, std::size_t d, const S* ct, const S* norms, S* out, std::size_t stride) {
    using Packet = typename Eigen::internal::packet_traits<S>::type;
    constexpr std::size_t kLanes = Eigen::internal::packet_traits<S>::size;
    static_assert(W % kLanes == 0, "a tile is whole vectors");
    constexpr std::size_t kVectors = W / kLanes;
    constexpr std::size_t kGroupRows = groupRows<S>;
    static_assert(kGroupRows * kVectors <= 32, "the sums of a group fit in the registers");
    namespace ei = Eigen::internal;
    Packet acc[kGroupRows][kVectors];
    for (auto& row : acc) {
        for (Packet& a : row) a = ei::pset1<Packet>(S(0));
    }
    for (std::size_t t = 0; t < d; ++t) {
        Packet c[kVectors];
        for (std::size_t v = 0; v < kVectors; ++v) c[v] = ei::ploadu<Packet>(ct + t * W + v * kLanes);
        for (std::size_t r = 0; r < kGroupRows; ++r) {
            const Packet xv = ei::pset1<Packet>(x[r][t]);
            for (std::size_t v = 0; v < kVectors; ++v) acc[r][v] = ei::pmadd(xv, c[v], acc[r][v]);
        }
    }
    const Packet minusTwo = ei::pset1<Packet>(S(-2));
    for (std::size_t r = 0; r < kGroupRows; ++r) {
        for (std::size_t v = 0; v < kVectors; ++v) {
            const Packet n = ei::ploadu<Packet>(norms + v * kLanes);
            ei::pstoreu(out + r * stride + v * kLanes, ei::pmadd(minusTwo, acc[r][v], n));
        }
    }
}

// The screen of `count` rows (row-major, d coordinates, in S, their squared norms in `norms`)
// against the centres of a tiled screen: their values |c|^2 - 2 x.c into `values` (row-major,
// the screen's width per row, the padding infinite) and, for each row, the one centre within its
// limit, or -1 where there are several or the limit is not a number (the row is then decided from
// its values). The decision is the general path's, made on rows of whole vectors, where the least
// value and the count vectorise.
template <typename S>
void tiledScreen(const S* rows, const S* norms, std::size_t count, std::size_t d, const Screen<S>& sc, S* values,
                 std::int32_t* single) {
    constexpr std::size_t lanes = 64 / sizeof(S), tile = tileWidth<S>, kGroupRows = groupRows<S>;
    const std::size_t width = sc.width;
    // The rows of a short last group are read again and their values written past the block's
    // rows, into the workspace's spare rows.
    S spare[kGroupRows * tile];
    for (std::size_t r0 = 0; r0 < count; r0 += kGroupRows) {
        const std::size_t g = std::min(kGroupRows, count - r0);
        const S* x[kGroupRows];
        for (std::size_t r = 0; r < kGroupRows; ++r) x[r] = rows + (r0 + std::min(r, g - 1)) * d;
        for (std::size_t from = 0; from < width; from += tile) {
            const S* ct = sc.transposed.data() + from * d;
            const S* cn = sc.norms.data() + from;
            const bool whole = g == kGroupRows;
            S* out = whole ? values + r0 * width + from : spare;
            const std::size_t stride = whole ? width : tile;
            if (width - from >= tile) {
                tileValues<S, tile>(x, d, ct, cn, out, stride);
            } else if constexpr (tile > lanes) {
                tileValues<S, lanes>(x, d, ct, cn, out, stride);
            }
            if (!whole) {
                const std::size_t w = std::min(tile, width - from);
                for (std::size_t r = 0; r < g; ++r) {
                    std::copy(spare + r * tile, spare + r * tile + w, values + (r0 + r) * width + from);
                }
            }
        }
        for (std::size_t r = 0; r < g; ++r) {
            const S* row = values + (r0 + r) * width;
            const Eigen::Map<const Eigen::Array<S, Eigen::Dynamic, 1>> all(row, static_cast<Eigen::Index>(width));
            const S limit = sc.limit(static_cast<double>(norms[r0 + r]), static_cast<double>(all.minCoeff()));
            std::int32_t within = 0, first = static_cast<std::int32_t>(width);
            for (std::size_t j = 0; j < width; ++j) {
                const std::int32_t in = row[j] <= limit;
                within += in;
                first = std::min(first, in ? static_cast<std::int32_t>(j) : static_cast<std::int32_t>(width));
            }
            single[r0 + r] = within == 1 ? first : -1;
        }
    }
}

template <typename T>
using Precision = std::conditional_t<std::is_same_v<T, float>, float, double>;

template <typename T>
struct Batch {
    using S = Precision<T>;
    const T* rows;
    std::size_t n, d;
    const double* weights;
    const double* centres;
    std::size_t k;
    bool screened;
    Screen<S> screen;
    std::uint32_t* labels;
    double* distances;
};

// A chunk's sums. Only the centres a chunk touched are reset and added, so a chunk's bookkeeping
// costs at most its rows' worth of coordinates.
struct ChunkSums {
    PassSums sums;
    std::vector<std::uint32_t> touched;
    std::vector<char> isTouched;

    ChunkSums(std::size_t k, std::size_t d) : sums(k, d), isTouched(k, 0) { touched.reserve(std::min(k, kChunkRows)); }

    void clear() {
        for (const std::uint32_t j : touched) {
            std::fill_n(sums.sums.begin() + static_cast<std::ptrdiff_t>(std::size_t{j} * sums.dimension),
                        sums.dimension, 0.0);
            sums.weights[j] = 0.0;
            sums.costs[j] = 0.0;
            isTouched[j] = 0;
        }
        touched.clear();
    }
};

// One thread's room: a block's products, and the sums of the chunk it works on.
template <typename S>
struct Workspace {
    using Matrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Matrix products, copy;
    Eigen::Matrix<S, Eigen::Dynamic, 1> norms;
    std::vector<std::int32_t> single;  // each row's one candidate, or -1
    ChunkSums* own = nullptr;

    Workspace(std::size_t d, bool screened, bool copyRows, std::size_t width) {
        if (screened) {
            products.resize(static_cast<Eigen::Index>(kBlockRows), static_cast<Eigen::Index>(width));
            norms.resize(static_cast<Eigen::Index>(kBlockRows));
            single.resize(kBlockRows);
        }
        if (copyRows) copy.resize(static_cast<Eigen::Index>(kBlockRows), static_cast<Eigen::Index>(d));
    }
};

// The nearest centre of row x and its exact squared distance, measuring every centre.
template <typename T>
std::pair<std::uint32_t, double> nearestExactly(const T* x, const double* centres, std::size_t k, std::size_t d) {
    std::uint32_t best = 0;
    double bestDistance = squaredDistance(x, centres, d);
    for (std::size_t j = 1; j < k; ++j) {
        const double e = squaredDistance(x, centres + j * d, d);
        if (e < bestDistance) {
            bestDistance = e;
            best = static_cast<std::uint32_t>(j);
        }
    }
    return {best, bestDistance};
}

// Refuses a row with a NaN or infinite coordinate (one whose distances are not finite).
template <typename T>
void checkRow(const T* x, std::size_t d, std::size_t i) {
    for (std::size_t t = 0; t < d; ++t) {
        if (!std::isfinite(static_cast<double>(x[t]))) {
            refuse("Row " + std::to_string(i) + " has a NaN or infinite coordinate");
        }
    }
}

template <typename T>
void checkWeight(const Batch<T>& b, std::size_t i) {
    const double w = b.weights[i];
    if (!std::isfinite(w)) refuse("Weight of row " + std::to_string(i) + " is NaN or infinite");
    if (w < 0.0) refuse("Weight of row " + std::to_string(i) + " is negative");
}

// Assigns rows begin .. begin + count - 1 and gathers them into the workspace's chunk sums.
template <typename T>
void assignBlock(const Batch<T>& b, Workspace<Precision<T>>& ws, std::size_t begin, std::size_t count) {
    using S = Precision<T>;
    using Matrix = typename Workspace<S>::Matrix;
    const std::size_t d = b.d, k = b.k;
    const Screen<S>& sc = b.screen;
    const T* block = b.rows + begin * d;
    if (b.screened) {
        const S* x = reinterpret_cast<const S*>(block);
        if (sc.copyRows) {
            for (std::size_t i = 0; i < count * d; ++i) ws.copy.data()[i] = static_cast<S>(block[i] * sc.scale);
            x = ws.copy.data();
        }
        const Eigen::Map<const Matrix> xs(x, static_cast<Eigen::Index>(count), static_cast<Eigen::Index>(d));
        ws.norms.head(static_cast<Eigen::Index>(count)) = xs.rowwise().squaredNorm();
        tiledScreen(x, ws.norms.data(), count, d, sc, ws.products.data(), ws.single.data());
    }
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t i = begin + r;
        const T* x = block + r * d;
        if (b.weights) checkWeight(b, i);
        const double w = b.weights ? b.weights[i] : 1.0;
        std::uint32_t label = 0;
        double distance = 0.0;
        // The screen's norm (in S, any order: it only sizes the margin, which allows for its
        // rounding) is NaN or infinite where a coordinate is, or where the row is too large for
        // the product; such rows are measured exactly.
        const double scaledNorm = b.screened ? static_cast<double>(ws.norms[static_cast<Eigen::Index>(r)]) : 0.0;
        if (!b.screened || !(scaledNorm <= Screen<S>::kLargest)) {
            std::tie(label, distance) = nearestExactly(x, b.centres, k, d);
            if (!std::isfinite(distance)) checkRow(x, d, i);
        } else {
            const auto values = ws.products.row(static_cast<Eigen::Index>(r)).head(static_cast<Eigen::Index>(k));
            // The least value first (a vectorised reduction), then the centres within the margin
            // of it: one alone is the nearest, found by a scan that stops there; several are
            // measured exactly. The screen has found the one already, or said there are more.
            if (ws.single[r] >= 0) {
                label = static_cast<std::uint32_t>(ws.single[r]);
                distance = squaredDistance(x, b.centres + std::size_t{label} * d, d);
            } else {
                const S limit = sc.limit(scaledNorm, static_cast<double>(values.minCoeff()));
                distance = std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < k; ++j) {
                    if (values[static_cast<Eigen::Index>(j)] > limit) continue;
                    const double e = squaredDistance(x, b.centres + j * d, d);
                    if (e < distance) {
                        distance = e;
                        label = static_cast<std::uint32_t>(j);
                    }
                }
                // Nothing within the limit (a threshold that is not a number): every centre.
                if (!(distance < std::numeric_limits<double>::infinity())) {
                    std::tie(label, distance) = nearestExactly(x, b.centres, k, d);
                }
            }
        }
        if (b.labels) b.labels[i] = label;
        if (b.distances) b.distances[i] = distance;
        ChunkSums& own = *ws.own;
        if (!own.isTouched[label]) {
            own.isTouched[label] = 1;
            own.touched.push_back(label);
        }
        double* sum = own.sums.sums.data() + std::size_t{label} * d;
        if (b.weights) {
            for (std::size_t t = 0; t < d; ++t) sum[t] += w * static_cast<double>(x[t]);
            own.sums.costs[label] += w * distance;
        } else {
            for (std::size_t t = 0; t < d; ++t) sum[t] += static_cast<double>(x[t]);
            own.sums.costs[label] += distance;
        }
        own.sums.weights[label] += w;
    }
}

// Adds a chunk's sums to the pass's and resets them.
void mergeChunk(ChunkSums& chunk, PassSums& into) {
    const std::size_t d = into.dimension;
    for (const std::uint32_t j : chunk.touched) {
        double* from = chunk.sums.sums.data() + std::size_t{j} * d;
        double* to = into.sums.data() + std::size_t{j} * d;
        for (std::size_t t = 0; t < d; ++t) {
            to[t] += from[t];
            from[t] = 0.0;
        }
        into.weights[j] += chunk.sums.weights[j];
        into.costs[j] += chunk.sums.costs[j];
        chunk.sums.weights[j] = 0.0;
        chunk.sums.costs[j] = 0.0;
        chunk.isTouched[j] = 0;
    }
    chunk.touched.clear();
}

// The chunks on `threads` threads (the caller's included), each chunk's sums added to `into` in
// chunk order. A thread whose chunk is done before the chunks ahead of it parks the chunk's sums
// and goes on with spare ones: whoever adds the chunk ahead adds the parked ones that follow it.
// Waiting its turn instead, each thread waited on the one before it to wake, which at a few hundred
// microseconds a chunk held 7 threads to 3 times one's rate. Only with no spare sums left does a
// thread wait. A chunk refused or failed stops the merging; every chunk before it is still checked,
// so the failure reported is that of the lowest-numbered chunk whatever the threads.
template <typename T>
void runChunks(const Batch<T>& b, PassSums& into, std::size_t threads) {
    using S = Precision<T>;
    const std::size_t chunks = (b.n + kChunkRows - 1) / kChunkRows;
    threads = std::max<std::size_t>(1, std::min(threads, chunks));
    // Every workspace and sums before any work: an allocation that fails leaves nothing half done.
    // Two chunks' sums a thread: its own and one spare.
    std::vector<Workspace<S>> spaces;
    spaces.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) spaces.emplace_back(b.d, b.screened, b.screen.copyRows, b.screen.width);
    std::vector<ChunkSums> sums;
    const std::size_t spare = threads > 1 ? threads : 0;
    sums.reserve(threads + spare);
    for (std::size_t t = 0; t < threads + spare; ++t) sums.emplace_back(b.k, b.d);
    std::vector<ChunkSums*> free;
    free.reserve(sums.size());
    for (std::size_t t = 0; t < threads; ++t) spaces[t].own = &sums[t];
    for (std::size_t t = threads; t < sums.size(); ++t) free.push_back(&sums[t]);
    std::vector<ChunkSums*> parked(chunks, nullptr);

    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable turn;
    std::size_t merged = 0;  // chunks added so far
    std::size_t failedChunk = kNoChunk;
    std::exception_ptr failure;
    std::size_t running = 0;
    // Adds the chunks from `merged` on whose sums are parked (holding the mutex).
    const auto mergeParked = [&] {
        while (merged < chunks && parked[merged] != nullptr) {
            mergeChunk(*parked[merged], into);
            free.push_back(parked[merged]);
            parked[merged] = nullptr;
            ++merged;
        }
    };
    const auto work = [&](Workspace<S>& ws) {
        for (std::size_t chunk = next++; chunk < chunks; chunk = next++) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (chunk > failedChunk) return;
            }
            const std::size_t end = std::min(b.n, (chunk + 1) * kChunkRows);
            try {
                for (std::size_t begin = chunk * kChunkRows; begin < end; begin += kBlockRows) {
                    assignBlock(b, ws, begin, std::min(kBlockRows, end - begin));
                }
            } catch (...) {
                std::lock_guard<std::mutex> hold(mutex);
                if (chunk < failedChunk) {
                    failedChunk = chunk;
                    failure = std::current_exception();
                }
                turn.notify_all();
                // The sums are no longer zero, and no later chunk of this thread will count.
                return;
            }
            std::unique_lock<std::mutex> hold(mutex);
            if (failedChunk != kNoChunk) {
                // Nothing more is added; the chunks before the failure are still checked.
                ws.own->clear();
                continue;
            }
            if (merged != chunk && !free.empty()) {
                parked[chunk] = ws.own;
                ws.own = free.back();
                free.pop_back();
                continue;
            }
            turn.wait(hold, [&] { return merged == chunk || failedChunk != kNoChunk; });
            if (failedChunk != kNoChunk) {
                ws.own->clear();
                continue;
            }
            mergeChunk(*ws.own, into);
            merged = chunk + 1;
            mergeParked();
            turn.notify_all();
        }
    };
    std::condition_variable done;
    for (std::size_t h = 1; h < threads; ++h) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            ++running;
        }
        try {
            Workspace<S>* ws = &spaces[h];
            WorkerPool::shared().submit(
                [&, ws] {
                    work(*ws);
                    std::lock_guard<std::mutex> hold(mutex);
                    if (--running == 0) done.notify_all();
                },
                threads - 1);
        } catch (...) {  // no thread could be started: the others do the rest
            std::lock_guard<std::mutex> hold(mutex);
            --running;
            break;
        }
    }
    work(spaces[0]);
    std::unique_lock<std::mutex> hold(mutex);
    done.wait(hold, [&] { return running == 0; });
    if (failure) std::rethrow_exception(failure);
}

template <typename T>
void pass(const T* rows, std::size_t n, std::size_t d, const double* weights, const double* centres, std::size_t k,
          PassSums& into, const PassOptions& options) {
    if (d == 0) refuse("rows must have at least one coordinate");
    if (k == 0) refuse("k must be at least 1");
    if (k >= (std::size_t{1} << 32)) refuse("k must be below 2^32");
    if (options.threads == 0) refuse("threads must be at least 1");
    if (into.k != k || into.dimension != d || into.sums.size() != k * d || into.weights.size() != k ||
        into.costs.size() != k) {
        refuse("the sums are for " + std::to_string(into.k) + " centres of " + std::to_string(into.dimension) +
               " coordinates, not " + std::to_string(k) + " of " + std::to_string(d));
    }
    if (centres == nullptr) refuse("no centres");
    for (std::size_t i = 0; i < k * d; ++i) {
        if (!std::isfinite(centres[i])) refuse("centre " + std::to_string(i / d) + " has a NaN or infinite coordinate");
    }
    if (n == 0) return;
    Batch<T> b{rows,
               n,
               d,
               weights,
               centres,
               k,
               k >= kScreenFromK && k * d >= kScreenFromKD,
               {},
               options.labels,
               options.distances};
    if (b.screened) b.screen.template setUp<T>(centres, k, d);
    // Into a copy, swapped in once every chunk is added: a refusal or failure leaves `into` whole.
    PassSums result = into;
    runChunks(b, result, options.threads);
    into = std::move(result);
}

}  // namespace

PassSums::PassSums(std::size_t k_, std::size_t dimension_)
    : k(k_), dimension(dimension_), sums(k_ * dimension_, 0.0), weights(k_, 0.0), costs(k_, 0.0) {}

void PassSums::merge(const PassSums& other) {
    if (other.k != k || other.dimension != dimension || other.sums.size() != sums.size()) {
        throw std::invalid_argument("PassSums::merge: sums for " + std::to_string(other.k) + " centres of " +
                                    std::to_string(other.dimension) + " coordinates cannot join sums for " +
                                    std::to_string(k) + " of " + std::to_string(dimension));
    }
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += other.sums[i];
    for (std::size_t j = 0; j < k; ++j) {
        weights[j] += other.weights[j];
        costs[j] += other.costs[j];
    }
}

double PassSums::cost() const {
    double total = 0.0;
    for (const double c : costs) total += c;
    return total;
}

std::vector<double> PassSums::centres(const double* given) const {
    std::vector<double> next(given, given + k * dimension);
    for (std::size_t j = 0; j < k; ++j) {
        if (!(weights[j] > 0.0)) continue;
        for (std::size_t t = 0; t < dimension; ++t) next[j * dimension + t] = sums[j * dimension + t] / weights[j];
    }
    return next;
}

void lloydPass(const double* rows, std::size_t n, std::size_t d, const double* weights, const double* centres,
               std::size_t k, PassSums& into, const PassOptions& options) {
    pass(rows, n, d, weights, centres, k, into, options);
}

void lloydPass(const float* rows, std::size_t n, std::size_t d, const double* weights, const double* centres,
               std::size_t k, PassSums& into, const PassOptions& options) {
    pass(rows, n, d, weights, centres, k, into, options);
}

}  // namespace mervane
