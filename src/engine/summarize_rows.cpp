// summarizeRows: the coreset's reduction of one batch, without its levels and threads.
#include <algorithm>

#include "coreset_checks.h"
#include "coreset_private.h"
#include "mervane/WeightedCoreset.h"
#include "mervane/tree_reducer.h"

namespace mervane {

WeightedPoints summarizeRows(const double* rows, std::size_t n, std::size_t d, const double* weights, std::size_t k,
                             std::uint64_t seed) {
    if (k == 0) throw std::invalid_argument("Capacity must be at least 1");
    const std::size_t factor = std::min(WeightedCoreset::kMaxBufferFactor, std::max<std::size_t>(1, (n + k - 1) / k));
    checkSettings(k, 2, factor);
    WeightedPoints summary;
    summary.dimension = d;
    if (n == 0) return summary;
    if (d == 0) throw std::invalid_argument("Rows must have at least one coordinate");
    checkTotal(checkRows(rows, n, d, weights).incoming);

    // The coreset's two levels: `run` is its buffer, `summary` its upper bucket.
    const std::size_t runRows = factor * k;
    WeightedPoints run, reduced, carried;
    run.dimension = reduced.dimension = carried.dimension = d;
    reserveRows(run, std::min(n, runRows), d);
    Engine engine(seed);
    TreeReducer reducer;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = weights == nullptr ? 1.0 : weights[i];
        if (!(w > 0.0)) continue;
        run.coordinates.insert(run.coordinates.end(), rows + i * d, rows + (i + 1) * d);
        run.weights.push_back(w);
        if (run.size() < runRows) continue;
        // A full run: its seeds are drawn in the coreset's order, the run's before the fold's.
        const bool reduce = factor > 1, fold = summary.size() != 0;
        const std::uint64_t runSeed = reduce ? engine() : 0;
        const std::uint64_t foldSeed = fold ? engine() : 0;
        WeightedPoints* up = &run;
        if (reduce) {
            reduced.clear();
            Engine runEngine(runSeed);
            reducer.reduce(run, k, runEngine, reduced);
            up = &reduced;
        }
        if (fold) {
            carried.clear();
            carried.append(*up);
            carried.append(summary);
            summary.clear();
            Engine foldEngine(foldSeed);
            reducer.reduce(carried, k, foldEngine, summary);
        } else {
            summary.swapRows(*up);
        }
        run.clear();
    }

    // What the coreset's points() reads: the buffer's rows and the upper bucket's, reduced to k.
    WeightedPoints all;
    all.dimension = d;
    all.append(run);
    all.append(summary);
    all.materialize();
    if (all.size() <= k) return all;
    Engine readEngine(engine() ^ kReadKey);
    WeightedPoints out;
    out.dimension = d;
    reducer.reduce(all, k, readEngine, out);
    return out;
}

}  // namespace mervane
