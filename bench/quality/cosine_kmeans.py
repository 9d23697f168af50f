"""Spherical k-means of a stream against FAISS's spherical k-means of every row in memory.

For each data set, order (shuffled, or as stored) and k: one pass of StreamingKMeans(metric="cosine")
with its defaults (coreset of 1,000, batches of 10^4), the same pass with metric="euclidean" (the
speed it must match), and faiss.Kmeans(spherical=True) on all the normalised rows (25 iterations,
one start, as FAISS defaults). The table gives the cosine cost over all rows, sum of 1 - max cos,
of our centres divided by FAISS's, and the two passes' times (fit and first read of the centres,
medians of --repeats alternated runs; FAISS's, one run).

    python3 -m bench.quality.cosine_kmeans [--k 20 100 500] [--only texts fashion pixels] [--threads 1] [--repeats 3]

"texts" are the text embeddings of bench/quality/text_corpus.py (in build/real_data/), stored
package by package.
"""

import argparse
import time

import numpy as np
from threadpoolctl import threadpool_limits

from bench.common import REAL_DATA, fashion_mnist, have_fashion_mnist, load, photo_pixels, text_embeddings
from mervane_sklearn import StreamingKMeans


def unit(X):
    X = np.asarray(X, dtype=np.float32)
    norms = np.linalg.norm(X, axis=1, keepdims=True)
    return X[norms[:, 0] > 0] / norms[norms[:, 0] > 0]


def cosine_cost(U, centres, chunk=8192):
    """Sum over the unit rows U of 1 - the greatest cosine to a centre."""
    C = np.asarray(centres, dtype=np.float32)
    total = 0.0
    for at in range(0, len(U), chunk):
        total += float((1.0 - (U[at : at + chunk] @ C.T).max(axis=1).astype(np.float64)).sum())
    return total


def one_pass(X, k, metric, seed):
    start = time.perf_counter()
    est = StreamingKMeans(k, metric=metric, random_state=seed)
    for at in range(0, len(X), 10_000):
        est.partial_fit(X[at : at + 10_000])
    centres = est.cluster_centers_
    return centres, time.perf_counter() - start


def data_sets(only):
    if "texts" in only and (REAL_DATA / "X.npy").exists():
        # As collected: package by package, the order of a stream sorted by a category.
        yield "texts", text_embeddings()[0]
    if "fashion" in only and have_fashion_mnist():
        yield "fashion", fashion_mnist().astype(np.float32)
    if "pixels" in only:
        yield "pixels", photo_pixels().astype(np.float32)


def main():
    import faiss

    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, nargs="+", default=[20, 100, 500])
    parser.add_argument("--only", nargs="+", default=["fashion", "pixels"])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    faiss.omp_set_num_threads(args.threads)
    print(load())
    print(f"{'data':>8} {'order':>9} {'k':>4} {'cost/FAISS':>10} {'cosine s':>9} {'euclid s':>9} {'FAISS s':>8}")
    with threadpool_limits(args.threads):
        for name, X in data_sets(args.only):
            X = X[np.linalg.norm(X, axis=1) > 0]
            for order in ("shuffled", "ordered"):
                rows = X[np.random.default_rng(0).permutation(len(X))] if order == "shuffled" else X
                U = unit(rows)
                for k in args.k:
                    times, centres = {"cosine": [], "euclidean": []}, {}
                    for _ in range(args.repeats):
                        for metric in times:
                            centres[metric], seconds = one_pass(rows, k, metric, 0)
                            times[metric].append(seconds)
                    ours = centres["cosine"]
                    cosine_s, euclid_s = (float(np.median(times[m])) for m in ("cosine", "euclidean"))
                    start = time.perf_counter()
                    km = faiss.Kmeans(U.shape[1], k, niter=25, spherical=True, seed=0, max_points_per_centroid=10**9)
                    km.train(U)
                    faiss_s = time.perf_counter() - start
                    ratio = cosine_cost(U, ours) / cosine_cost(U, km.centroids)
                    print(
                        f"{name:>8} {order:>9} {k:>4} {ratio:10.4f} {cosine_s:9.2f} {euclid_s:9.2f} {faiss_s:8.2f}",
                        flush=True,
                    )
    print(load())


if __name__ == "__main__":
    main()
