"""One Lloyd pass of the engine against one Lloyd iteration of scikit-learn's KMeans on the same rows.

For each (k, d) the rows (Gaussian blobs, float32 and float64) are passed once through the engine's
``lloyd_pass`` (labels, sums, weights and exact costs) and once through scikit-learn's own
iteration ``lloyd_iter_chunked_dense`` (labels and new centres, the body of KMeans's loop), from the
same centres; medians of --repeat runs, one thread each, then every core the process may use
(scikit-learn's BLAS on one thread inside each of its OpenMP threads, as KMeans runs it). Prints
the seconds per pass and the ratio mervane / scikit-learn.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8-14 \\
        python -m bench.speed.lloyd_pass_speed --rows 200000 --repeat 5
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
from sklearn.cluster._k_means_lloyd import lloyd_iter_chunked_dense
from threadpoolctl import threadpool_limits

from mervane_sklearn import _engine


def rows(n: int, d: int, k: int, dtype: type, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    truth = rng.normal(scale=4.0, size=(k, d))
    X = (truth[rng.integers(0, k, n)] + rng.normal(size=(n, d))).astype(dtype)
    return X, X[rng.choice(n, k, replace=False)].astype(np.float64)


def median_time(run, repeat: int) -> float:
    run()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def sklearn_pass(X: np.ndarray, centers: np.ndarray, threads: int):
    weights = np.ones(X.shape[0], dtype=X.dtype)
    old = centers.astype(X.dtype)
    new = np.empty_like(old)
    in_clusters = np.zeros(old.shape[0], dtype=X.dtype)
    labels = np.empty(X.shape[0], dtype=np.int32)
    shift = np.zeros(old.shape[0], dtype=X.dtype)
    return lambda: lloyd_iter_chunked_dense(X, weights, old, new, in_clusters, labels, shift, threads)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--shapes", default="20x16,20x384,100x64,100x384,1000x384")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{args.rows} rows; load {os.getloadavg()[0]:.2f}; cores {cores}")
    print("k     d     dtype    threads  mervane s  sklearn s  ratio")
    for shape in args.shapes.split(","):
        k, d = (int(v) for v in shape.split("x"))
        for dtype in (np.float32, np.float64):
            X, centers = rows(args.rows, d, k, dtype)
            for threads in (1, cores):
                with threadpool_limits(threads, user_api="mervane"):
                    ours = median_time(lambda X=X, c=centers: _engine.lloyd_pass(X, None, c, labels=True), args.repeat)
                # As KMeans runs its iterations: OpenMP threads over chunks, BLAS on one thread in each.
                with threadpool_limits(1, user_api="blas"):
                    theirs = median_time(sklearn_pass(X, centers, threads), args.repeat)
                name = np.dtype(dtype).name
                print(f"{k:<5} {d:<5} {name:8} {threads:<8} {ours:9.4f}  {theirs:9.4f}  {ours / theirs:5.2f}")


if __name__ == "__main__":
    main()
