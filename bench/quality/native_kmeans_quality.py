"""The engine's weighted k-means against scikit-learn's KMeans, both clustering the same coreset.

For every stream of bench/quality/weighted_quality.py and seed: one pass of StreamingKMeans (coreset of
--size rows, batches of 10^4), then the coreset's means and weights clustered twice with the same
k, restarts (the estimator's n_init="auto" rule), max_iter and tol: by the engine
(mervane_sklearn._engine.weighted_kmeans) and by KMeans(sample_weight=...). The table gives the
k-means cost over all rows of the engine's centres divided by that of KMeans's (median and worst
over the seeds) and the two clustering times (medians, one thread each). --large adds the k = 1000
case: 10^6 x 64 float32 rows from 1000 unit Gaussian blobs, coreset 20000, one restart each.

    python3 -m bench.quality.native_kmeans_quality [--seeds 5] [--only spread far pixels fashion] [--large]
"""

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from bench.common import blobs, have_fashion_mnist, kmeans_cost  # noqa: E402
from bench.quality.weighted_quality import DATA  # noqa: E402
from mervane_sklearn import StreamingKMeans  # noqa: E402
from mervane_sklearn._engine import weighted_kmeans  # noqa: E402


def n_init_auto(n, d, k):
    size = n * d * k
    return 30 if size <= 10**5 else max(1, min(10, 10**8 // size))


def compare(X, k, size, seed, n_init=None):
    est = StreamingKMeans(k, coreset_size=size, random_state=seed)
    for at in range(0, len(X), 10_000):
        est.partial_fit(X[at : at + 10_000])
    summary = est._coreset.summary()
    means, weights = summary.means, summary.weights
    n_init = n_init or n_init_auto(*means.shape, k)
    start = time.perf_counter()
    ours = weighted_kmeans(means, weights, k, "k-means++", n_init, 300, 1e-4, seed)[0]
    ours_s = time.perf_counter() - start
    start = time.perf_counter()
    theirs = KMeans(k, n_init=n_init, random_state=seed).fit(means, sample_weight=weights).cluster_centers_
    theirs_s = time.perf_counter() - start
    return kmeans_cost(X, ours) / kmeans_cost(X, theirs), ours_s, theirs_s, n_init


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--only", nargs="*", choices=list(DATA), default=list(DATA))
    parser.add_argument("--large", action="store_true")
    args = parser.parse_args()
    print(f"{'data':<10}{'k':>6}{'n_init':>7}{'cost ratio median':>19}{'worst':>8}{'engine s':>10}{'KMeans s':>10}")
    cases = [(name, None) for name in args.only] + ([("blobs", 1000)] if args.large else [])
    with threadpool_limits(limits=1):
        for name, k in cases:
            if name == "fashion" and not have_fashion_mnist():
                print(f"{name:<10} skipped: apt-get install dataset-fashion-mnist")
                continue
            if name == "blobs":
                X, size, n_init = blobs(1_000_000, 64, k, 0, np.float32), 20_000, 1
            else:
                X, _, k = DATA[name](np.random.default_rng(0))
                size, n_init = args.size, None
            rows = [compare(X, k, size, seed, n_init) for seed in range(args.seeds)]
            ratios, ours, theirs = (np.array([r[i] for r in rows]) for i in range(3))
            print(
                f"{name:<10}{k:>6}{rows[0][3]:>7}{np.median(ratios):>19.4f}{ratios.max():>8.4f}"
                f"{np.median(ours):>10.4f}{np.median(theirs):>10.4f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
