"""Distortion of weighted coresets: how faithfully a summary prices k-means solutions on the full data.

A weighted summary (points P, weights w) of data X has, for a candidate solution S (a set of
centres), the ratio r = cost_w(P, S) / cost(X, S), where cost_w(P, S) = sum_i w_i min_c |p_i - c|^2.
Its distortion is the largest max(r, 1/r) over the candidates: 1 is perfect, 1.05 means some
candidate is priced 5% off. The candidates are the usual ones of published coreset evaluations:

  * 5 weighted k-means++ seedings (D^2 sampling with the weights, no Lloyd steps) on the summary
    itself, seeds 0..4. They are solutions the summary would lead a clustering algorithm to, so a
    summary that misprices them misleads exactly where it matters.
  * on the benchmark instance (esa) also its block solutions: every coreset point is snapped to
    its nearest benchmark point; for each block a and eps in {0.01, 0.05, 0.1, 0.3, 0.5} the
    solution has one centre per cluster of block a (the k^(alpha-1) points sharing the block's
    digit) that holds at least (1 - eps) k^(alpha-1) of the summary's weight. The centre is the
    cluster's mean over all the data (--block-means coreset: its weighted mean in the summary).
    A summary that under-represents a cluster is caught because that cluster's centre is left out
    and its points are priced at the distance to other clusters.

Methods, each run with seeds 0..N-1 (--seeds N):

  ours         mervane_sklearn.WeightedCoreset(size, random_state=seed), fed in file order in
               batches of 10^4 rows, then its weighted sample points().
  ours-means   the same coreset's summary() means with their weights (shown when the installed
               package has summary()). For information only: the means are not points of the data
               and not a coreset in the strict sense, so this is a different kind of summary.
  sensitivity  static sensitivity sampling (two passes over all the data, not streaming): k-means++
               seeding of k centres on all the data (scikit-learn's kmeans_plusplus, which takes the
               best of a few draws per centre), every point charged
               d^2(p) / cost(its cluster) + 1 / |its cluster|, size rows drawn i.i.d. in proportion,
               each weighted 1 / (size * probability).
  sens-d2      the same with a rough solution of plain D^2 sampling (one draw per centre), the
               textbook k-means++ seeding: a worse rough solution, hence other sensitivities.
  uniform      size rows drawn uniformly without replacement, each weighted n / size.

Instances (streamed in the order they are generated or stored):

  esa        the benchmark of arXiv 2207.00966: n = k^alpha points in alpha*k dimensions, k=10,
             alpha=6; point i has, in block a, the centred simplex vertex e_j - 1/k, j = digit a of
             i in base k (digit 0 the least significant). k=10, size 2000. --quick: k=5, alpha=5,
             size 200.
  outlier    50,000 x 50: 49,995 points at (1..1), the last 5 at -1000 U[0,1)^50, U[0,1) jitter on
             every coordinate. k=100, size 4000.
  geometric  floor(100 k / 2^i) points at e_i while that is >= 1 (14 vertices, 19,995 points in
             100 dimensions), U[0, 0.001) noise. k=100, size 4000.
  gaussian   50,000 x 50 in 50 clusters, grouped by cluster, of imbalanced sizes
             |c_(i+1)| = (points left) / (50 - i) * exp(5 rho), rho ~ U[-0.5, 0.5]; centres N(0, I),
             the points' centres centred and multiplied by 1000, plus N(0, 500 I) noise.
             k=100, size 4000.
  fashion    Fashion-MNIST, 70,000 x 784 / 255, train then test, unshuffled. k=10, size 1000.
             Needs Debian's dataset-fashion-mnist package; skipped when absent.
  pixels     the RGB colours / 255 of scikit-learn's two sample photographs in raster order.
             k=16, size 1000.

    python3 -m bench.quality.coreset_distortion [--only esa outlier ...] [--seeds 3] [--quick]
                                                [--block-means data|coreset]

Columns: instance; n x d; k; summary size; for each method the median distortion over the seeds and
(in brackets) the worst; ours-sens and ours-d2, the median of ours minus the median of sensitivity
and of sens-d2 (negative: ours is the more faithful); then the median seconds each method took to
build its summary (ours: all the inserts and the read; the candidates' evaluation is not timed). On
esa a second line splits the medians into the seedings' and the block solutions' share.
"""

import os

# Two cores, shared: one BLAS pool of two threads, set before numpy loads its library.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "2")

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cluster import kmeans_plusplus  # noqa: E402

from bench.common import (  # noqa: E402
    fashion_mnist,
    have_fashion_mnist,
    kmeans_costs,
    nearest_centres,
    photo_pixels,
    uniform_rows,
)
from mervane_sklearn import WeightedCoreset  # noqa: E402

BATCH = 10_000
SEEDINGS = 5
BLOCK_EPS = (0.01, 0.05, 0.1, 0.3, 0.5)


class Instance:
    def __init__(self, X, k, size, esa=None):
        self.X, self.k, self.size, self.esa = X, k, size, esa


def esa_benchmark(k, alpha):
    """Point i, block a: the vertex e_j - 1/k of the centred simplex, j = (i // k^a) % k."""
    n = k**alpha
    X = np.full((n, alpha * k), -1.0 / k)
    rows = np.arange(n)
    for a in range(alpha):
        X[rows, a * k + (rows // k**a) % k] += 1.0
    return X


def esa(quick):
    k, alpha, size = (5, 5, 200) if quick else (10, 6, 2000)
    return Instance(esa_benchmark(k, alpha), k, size, esa=(k, alpha))


def outlier(quick):
    rng = np.random.default_rng(0)
    X = np.ones((50_000, 50))
    X[-5:] = -1000.0 * rng.random((5, 50))
    X += rng.random(X.shape)
    return Instance(X, 100, 4000)


def geometric(quick):
    k = d = 100
    counts = []
    while (count := 100 * k // 2 ** len(counts)) >= 1:
        counts.append(count)
    X = np.repeat(np.eye(d)[: len(counts)], counts, axis=0)
    X += np.random.default_rng(0).uniform(0.0, 0.001, X.shape)
    return Instance(X, k, 4000)


def gaussian(quick):
    rng = np.random.default_rng(0)
    n, d, c = 50_000, 50, 50
    sizes, left = [], n
    for i in range(c):
        if i == c - 1:
            size = left
        else:
            size = int(left / (c - i) * np.exp(5.0 * rng.uniform(-0.5, 0.5)))
            # Every later cluster keeps at least one point.
            size = min(max(size, 1), left - (c - 1 - i))
        sizes.append(size)
        left -= size
    means = np.repeat(rng.normal(size=(c, d)), sizes, axis=0)
    means -= means.mean(0)
    means *= 1000.0
    return Instance(means + rng.normal(scale=np.sqrt(500.0), size=(n, d)), 100, 4000)


def fashion(quick):
    return Instance(fashion_mnist().astype(np.float64) / 255.0, 10, 1000)


def pixels(quick):
    return Instance(photo_pixels(), 16, 1000)


DATA = {
    "esa": esa,
    "outlier": outlier,
    "geometric": geometric,
    "gaussian": gaussian,
    "fashion": fashion,
    "pixels": pixels,
}


def draw(rng, mass, size=None):
    """Indices drawn i.i.d. in proportion to mass (non-negative, positive sum). Searching the
    cumulative sum avoids Generator.choice's demand that probabilities add to 1 to the last bit."""
    cumulative = np.cumsum(mass)
    u = rng.random(size) * cumulative[-1]
    return np.minimum(np.searchsorted(cumulative, u, side="right"), len(mass) - 1)


def d2_seeding(P, w, k, rng):
    """Weighted k-means++ seeding of k centres among the rows of P, without Lloyd steps."""
    chosen = [int(draw(rng, w))]
    d2 = ((P - P[chosen[0]]) ** 2).sum(1)
    for _ in range(1, k):
        mass = w * d2
        # Every weighted point already a centre (fewer distinct points than k): draw by weight.
        chosen.append(int(draw(rng, mass if mass.sum() > 0 else w)))
        d2 = np.minimum(d2, ((P - P[chosen[-1]]) ** 2).sum(1))
    return P[chosen]


def block_solutions(P, w, k, alpha, coreset_means):
    digits = P.reshape(len(P), alpha, k).argmax(2)
    cluster = k ** (alpha - 1)
    sets, seen = [], set()
    for a in range(alpha):
        mass = np.bincount(digits[:, a], weights=w, minlength=k)
        for eps in BLOCK_EPS:
            kept = tuple(np.flatnonzero(mass >= (1.0 - eps) * cluster))
            if not kept or (a, kept) in seen:
                continue
            seen.add((a, kept))
            if coreset_means:
                centres = [np.average(P[digits[:, a] == i], axis=0, weights=w[digits[:, a] == i]) for i in kept]
            else:
                # Over all the data the other blocks of a cluster average to 0 (every vertex of a
                # centred simplex equally often), so the mean is block a's vertex and zeros.
                centres = np.zeros((len(kept), alpha * k))
                centres[:, a * k : (a + 1) * k] = -1.0 / k
                centres[np.arange(len(kept)), a * k + np.array(kept)] += 1.0
            sets.append(np.asarray(centres))
    return sets


def distortions(X, P, w, inst, coreset_means):
    """Distortion over the seedings and over the block solutions (nan without them)."""
    sets = [d2_seeding(P, w, inst.k, np.random.default_rng(s)) for s in range(SEEDINGS)]
    if inst.esa is not None:
        sets += block_solutions(P, w, *inst.esa, coreset_means)
    # All candidates in one pass over the data.
    full, summary = kmeans_costs(X, sets), kmeans_costs(P, sets, w)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = summary / full
        dist = np.where((full == 0) & (summary == 0), 1.0, np.maximum(r, 1.0 / r))
    return dist[:SEEDINGS].max(), dist[SEEDINGS:].max() if len(dist) > SEEDINGS else np.nan


def ours(X, size, seed):
    coreset = WeightedCoreset(size, random_state=seed)
    for at in range(0, len(X), BATCH):
        coreset.insert(X[at : at + BATCH])
    P, w = coreset.points()
    return coreset, (np.asarray(P), np.asarray(w))


def ours_means(coreset):
    """The sets' means with their weights, or None from a package without summary()."""
    if not hasattr(coreset, "summary"):
        return None
    summary = coreset.summary()
    return np.asarray(summary.means), np.asarray(summary.weights)


def sensitivity(X, k, size, seed, local_trials=None):
    seeds, _ = kmeans_plusplus(X, k, random_state=seed, n_local_trials=local_trials)
    labels, d2 = nearest_centres(X, seeds)
    cluster_cost = np.bincount(labels, weights=d2, minlength=k)
    cluster_size = np.bincount(labels, minlength=k)
    share = np.divide(d2, cluster_cost[labels], out=np.zeros_like(d2), where=cluster_cost[labels] > 0)
    mass = share + 1.0 / cluster_size[labels]
    idx = draw(np.random.default_rng(seed), mass, size)
    return X[idx], mass.sum() / (size * mass[idx])


def uniform(X, size, seed):
    return uniform_rows(X, size, seed), np.full(size, len(X) / size)


def fmt(values):
    values = np.asarray(values, dtype=float)
    if values.size == 0 or np.all(np.isnan(values)):
        return f"{'-':>18}"
    return f"{np.nanmedian(values):>9.4f} ({np.nanmax(values):.4f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="+", choices=list(DATA), default=list(DATA))
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a small esa instance (k=5, alpha=5) for smoke tests")
    parser.add_argument(
        "--block-means",
        choices=("data", "coreset"),
        default="data",
        help="centres of the esa block solutions: the clusters' means over all the data "
        "(as the benchmark's evaluation has them) or their weighted means in the summary",
    )
    args = parser.parse_args()
    coreset_means = args.block_means == "coreset"

    methods = ["ours", "ours-means", "sensitivity", "sens-d2", "uniform"]
    print(
        f"{'instance':<10}{'n x d':>15}{'k':>5}{'size':>6}"
        + "".join(f"{m:>18}" for m in methods)
        + f"{'ours-sens':>11}{'ours-d2':>9}{'s ours':>8}{'s sens':>8}{'s unif':>8}"
    )
    print(f"{'':<36}" + f"{'median (worst)':>18}" * len(methods), flush=True)
    for name in args.only:
        if name == "fashion" and not have_fashion_mnist():
            print(f"{name:<10} skipped: apt-get install dataset-fashion-mnist")
            continue
        started = time.perf_counter()
        inst = DATA[name](args.quick)
        X = inst.X
        seeding = {m: [] for m in methods}
        blocks = {m: [] for m in methods}
        seconds = {m: [] for m in methods}
        for seed in range(args.seeds):
            start = time.perf_counter()
            coreset, sample = ours(X, inst.size, seed)
            seconds["ours"].append(time.perf_counter() - start)
            means = ours_means(coreset)
            start = time.perf_counter()
            sens = sensitivity(X, inst.k, inst.size, seed)
            seconds["sensitivity"].append(time.perf_counter() - start)
            sens_d2 = sensitivity(X, inst.k, inst.size, seed, local_trials=1)
            start = time.perf_counter()
            unif = uniform(X, inst.size, seed)
            seconds["uniform"].append(time.perf_counter() - start)
            for method, summary in (
                ("ours", sample),
                ("ours-means", means),
                ("sensitivity", sens),
                ("sens-d2", sens_d2),
                ("uniform", unif),
            ):
                if summary is not None:
                    s, b = distortions(X, *summary, inst, coreset_means)
                    seeding[method].append(s)
                    blocks[method].append(b)
        worst = {m: np.fmax(seeding[m], blocks[m]) for m in methods}
        gap = np.median(worst["ours"]) - np.median(worst["sensitivity"])
        gap_d2 = np.median(worst["ours"]) - np.median(worst["sens-d2"])
        print(
            f"{name:<10}{f'{len(X)} x {X.shape[1]}':>15}{inst.k:>5}{inst.size:>6}"
            + "".join(fmt(worst[m]) for m in methods)
            + f"{gap:>+11.4f}{gap_d2:>+9.4f}"
            + "".join(f"{np.median(seconds[m]):>8.2f}" for m in ("ours", "sensitivity", "uniform")),
            flush=True,
        )
        if inst.esa is not None:
            k, alpha = inst.esa
            print(f"{f'  seedings (k={k}, alpha={alpha})':<36}" + "".join(fmt(seeding[m]) for m in methods))
            print(f"{f'  block solutions ({args.block_means} means)':<36}" + "".join(fmt(blocks[m]) for m in methods))
        print(f"{'':<10}{time.perf_counter() - started:.0f} s for the instance, evaluation included", flush=True)


if __name__ == "__main__":
    main()
