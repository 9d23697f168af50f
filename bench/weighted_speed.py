"""Streaming speed of StreamingKMeans.partial_fit against MiniBatchKMeans.partial_fit.

Both take the same batches of 10^4 rows of a 20-component Gaussian mixture (k = 20, coreset size
1000, MiniBatchKMeans with batch_size=1024), on one thread (BLAS and OpenMP pinned with
threadpoolctl). Runs alternate between the two, and every round gives a paired ratio
(MiniBatchKMeans time / StreamingKMeans time, above 1 when StreamingKMeans is faster); the medians
are printed per dimension. The time is the pass alone: StreamingKMeans clusters its coreset when
the centres are first read, which is timed apart ("centres s").

    python3 bench/weighted_speed.py [--rows 1000000] [--rounds 5] [--dims 2 16 64] [--buffer-factor 8]
"""

import argparse
import time

import numpy as np
from sklearn.cluster import MiniBatchKMeans
from threadpoolctl import threadpool_limits

from mervane_sklearn import StreamingKMeans


def batches(n, d, seed, size=10_000):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(20, d))
    X = centres[rng.integers(0, 20, n)] + rng.normal(size=(n, d))
    return [np.ascontiguousarray(X[at:at + size]) for at in range(0, n, size)]


def timed_pass(model, data):
    start = time.perf_counter()
    for batch in data:
        model.partial_fit(batch)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dims", type=int, nargs="*", default=[2, 16, 64])
    parser.add_argument("--coreset-size", type=int, default=1000)
    parser.add_argument("--buffer-factor", type=int, default=8)
    args = parser.parse_args()
    print(f"{'d':>4}{'StreamingKMeans rows/s':>24}{'MiniBatchKMeans rows/s':>24}{'ratio (median)':>16}"
          f"{'ratios':>30}{'centres s':>11}")
    with threadpool_limits(1):
        for d in args.dims:
            data = batches(args.rows, d, seed=d)
            ours, theirs, ratios, centres = [], [], [], []
            for r in range(args.rounds):
                est = StreamingKMeans(20, coreset_size=args.coreset_size, buffer_factor=args.buffer_factor,
                                      random_state=r)
                mbk = MiniBatchKMeans(20, batch_size=1024, n_init=1, random_state=r)
                if r % 2 == 0:
                    a, b = timed_pass(est, data), timed_pass(mbk, data)
                else:
                    b, a = timed_pass(mbk, data), timed_pass(est, data)
                start = time.perf_counter()
                est.cluster_centers_
                centres.append(time.perf_counter() - start)
                ours.append(a)
                theirs.append(b)
                ratios.append(b / a)
            print(f"{d:>4}{args.rows / np.median(ours):>24,.0f}{args.rows / np.median(theirs):>24,.0f}"
                  f"{np.median(ratios):>16.2f}{' '.join(f'{x:.2f}' for x in ratios):>30}"
                  f"{np.median(centres):>11.2f}", flush=True)


if __name__ == "__main__":
    main()
