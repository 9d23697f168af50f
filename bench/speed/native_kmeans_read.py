"""The time to read ``cluster_centers_`` after a stream: the coreset's summary, its clustering by the
engine (k = 20, coreset of 1000, the estimator's defaults: 30 restarts at d = 2, 10 at 16 and 64)
and the cost estimate and bound, against scikit-learn's KMeans clustering the same summary with
the same restarts, as the estimator did before. One thread each; rounds alternate the two and the
table gives medians, with the time of the pass (every batch of 10^4 through ``partial_fit``)
and the read's processor time, which a loaded machine disturbs less than its wall-clock time.

    python3 -m bench.speed.native_kmeans_read [--rows 500000] [--rounds 7] [--dims 2 16 64] [--k 20]
"""

import argparse
import time

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

from bench.common import blobs, chunks, load
from mervane_sklearn import StreamingKMeans


def one_round(data, k, seed):
    est = StreamingKMeans(k, random_state=seed)
    start = time.perf_counter()
    for batch in data:
        est.partial_fit(batch)
    fitted, cpu = time.perf_counter(), time.process_time()
    est.cluster_centers_  # noqa: B018  (the read being timed)
    read, read_cpu = time.perf_counter(), time.process_time() - cpu
    summary = est._cache.summary  # the summary the read clustered
    n_init = 30 if summary.means.size * k <= 10**5 else max(1, min(10, 10**8 // (summary.means.size * k)))
    start_km = time.perf_counter()
    KMeans(k, n_init=n_init, random_state=seed).fit(summary.means, sample_weight=summary.weights)
    km = time.perf_counter() - start_km
    return fitted - start, read - fitted, km, read_cpu, n_init


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--dims", type=int, nargs="*", default=[2, 16, 64])
    parser.add_argument("--k", type=int, default=20)
    args = parser.parse_args()
    print(f"{load()} at the start")
    print(
        f"{'d':>4}{'n_init':>8}{'pass s':>10}{'read ms (wall':>14}{'cpu)':>12}"
        f"{'KMeans on the summary ms':>26}{'ratio':>8}"
    )
    with threadpool_limits(limits=1):
        for d in args.dims:
            data = list(chunks(blobs(args.rows, d, args.k, seed=d)))
            rounds = [one_round(data, args.k, seed) for seed in range(args.rounds)]
            fit, read, km, cpu = (np.median([r[i] for r in rounds]) for i in range(4))
            print(
                f"{d:>4}{rounds[0][4]:>8}{fit:>10.3f}{read * 1e3:>14.2f}{cpu * 1e3:>12.2f}{km * 1e3:>26.2f}"
                f"{km / read:>8.1f}",
                flush=True,
            )
    print(f"{load()} at the end")


if __name__ == "__main__":
    main()
