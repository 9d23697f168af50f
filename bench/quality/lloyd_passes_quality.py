"""The cost after Lloyd passes from the coreset's centres, against KMeans on all rows in memory.

The rows (an .npy of one point per row, e.g. the text embeddings of bench.quality.text_corpus) are
streamed shuffled in batches of 10,000 into StreamingKMeans (refine_fit=False), then refined with
``refine`` over the same batches, one pass at a time. Each cost is that of the centres over every
row (exact), divided by KMeans's (n_init=3, all rows in memory); medians over --seeds.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8-14 \\
        python -m bench.quality.lloyd_passes_quality /work/real_data/X.npy --k 20 100
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
from sklearn.cluster import KMeans

from mervane_sklearn import StreamingKMeans
from mervane_sklearn._lloyd import LloydPass


def cost(X: np.ndarray, centers: np.ndarray) -> float:
    one = LloydPass(centers)
    one.add(X)
    return one.cost


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("data")
    parser.add_argument("--k", type=int, nargs="+", default=[20, 100])
    parser.add_argument("--coreset-size", type=int, nargs="+", default=[1000, 20000])
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--fit", action="store_true", help="also fit(X), Lloyd over X until tol")
    args = parser.parse_args()
    X = np.ascontiguousarray(np.load(args.data))
    print(f"{args.data}: {X.shape[0]:,} x {X.shape[1]} {X.dtype}; load {os.getloadavg()[0]:.1f}")
    for k in args.k:
        start = time.perf_counter()
        reference = cost(X, KMeans(k, n_init=3, random_state=0).fit(X).cluster_centers_)
        print(f"k={k}: KMeans on all rows, n_init 3: cost {reference:.6g} ({time.perf_counter() - start:.1f} s)")
        for size in args.coreset_size:
            ratios: list[list[float]] = [[] for _ in range(args.passes + 1)]
            for seed in range(args.seeds):
                order = np.random.default_rng(seed).permutation(len(X))
                batches = [X[order[at : at + 10_000]] for at in range(0, len(X), 10_000)]
                model = StreamingKMeans(k, coreset_size=size, refine_fit=False, random_state=seed)
                for batch in batches:
                    model.partial_fit(batch)
                ratios[0].append(cost(X, model.cluster_centers_) / reference)
                for number in range(1, args.passes + 1):
                    model.refine(batches)
                    ratios[number].append(cost(X, model.cluster_centers_) / reference)
            line = "  ".join(f"{n} pass(es) {statistics.median(r):.4f}" for n, r in enumerate(ratios))
            print(f"k={k}, coreset {size}: {line}")
            if args.fit:
                fitted = [
                    cost(X, StreamingKMeans(k, coreset_size=size, random_state=seed).fit(X).cluster_centers_)
                    / reference
                    for seed in range(args.seeds)
                ]
                print(f"k={k}, coreset {size}: fit (Lloyd until tol) {statistics.median(fitted):.4f}")
    print(f"load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
