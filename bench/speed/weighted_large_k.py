"""k-means at large k, the use of k-means to train vector indexes: StreamingKMeans against
MiniBatchKMeans and, when installed (pip install faiss-cpu), FAISS's Kmeans, each with its defaults,
on one thread each (threadpoolctl; FAISS through its own omp setting).

The whole job: 10^6 float32 rows of 64 dimensions from a mixture of 20 unit Gaussian blobs (the rows
of bench/speed/weighted_speed.py; --blobs changes it), streamed in
batches of 10^4 (StreamingKMeans, MiniBatchKMeans) or given at once (FAISS, which needs the data in
memory), then the k = 1000 centres; the table gives seconds and the k-means cost of the centres over
all rows, relative to the lowest.

    python3 -m bench.speed.weighted_large_k [--rows 1000000] [--k 1000] [--coreset-size 20000] [--blobs 20]
"""

import argparse
import time

import numpy as np
from sklearn.cluster import MiniBatchKMeans
from threadpoolctl import threadpool_limits

from bench.common import blobs, chunks, kmeans_cost, load, streamed
from mervane_sklearn import StreamingKMeans


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--k", type=int, default=1000)
    parser.add_argument("--coreset-size", type=int, default=20_000)
    parser.add_argument("--blobs", type=int, default=20)
    args = parser.parse_args()
    print(f"{load()} at the start")
    X = blobs(args.rows, 64, args.blobs, seed=0, dtype=np.float32)
    results = {}
    with threadpool_limits(limits=1):
        results["StreamingKMeans"] = streamed(
            StreamingKMeans(args.k, coreset_size=args.coreset_size, random_state=0), chunks(X)
        )
        results["MiniBatchKMeans"] = streamed(MiniBatchKMeans(args.k, random_state=0), chunks(X))
        try:
            import faiss
        except ImportError:
            print("FAISS not installed (pip install faiss-cpu): left out")
        else:
            faiss.omp_set_num_threads(1)
            start = time.perf_counter()
            km = faiss.Kmeans(64, args.k, seed=0)
            km.train(X)
            results["FAISS Kmeans"] = (time.perf_counter() - start, km.centroids)
    print(f"{load()} at the end")
    costs = {name: kmeans_cost(X, centres) for name, (_, centres) in results.items()}
    best = min(costs.values())
    print(f"{args.rows:,} x 64 float32, k = {args.k}, one thread each")
    print(f"{'method':<18}{'seconds':>9}{'cost':>14}{'cost / lowest':>15}")
    for name, (seconds, _) in results.items():
        print(f"{name:<18}{seconds:>9.2f}{costs[name]:>14.4g}{costs[name] / best:>15.3f}")


if __name__ == "__main__":
    main()
