"""Resident memory of StreamingKMeans over a long stream: 10^7 rows of 16 coordinates in batches
of 10^4, generated batch by batch, with the process's resident set printed at 10^5, 10^6 and 10^7
rows (and the centres read at each point, so the clustering's memory is counted too), and what the
stream added to it.

    python3 -m bench.memory.weighted_memory [--rows 10000000] [--dim 16] [--k 20] [--float32]

With --float32 the rows are drawn once, 2 x 10^5 of them, and every batch takes 10^4 of them at
random (as float32, the way embeddings come): drawing 10^7 rows of hundreds of coordinates would
take longer than the stream, and memory does not depend on the values.

--fashion instead streams Fashion-MNIST (70,000 x 784, Debian's dataset-fashion-mnist) as float32
into StreamingKMeans(10) with its defaults, and prints what the whole pass added to the resident
set, with the engine's threads (every core by default, or --threads).

    python3 -m bench.memory.weighted_memory --fashion [--threads 1]
"""

import argparse

import numpy as np
from threadpoolctl import threadpool_limits

from bench.common import chunks, fashion_mnist, resident_mib
from mervane_sklearn import StreamingKMeans


def fashion(threads):
    X = fashion_mnist().astype(np.float32)
    before = resident_mib()
    est = StreamingKMeans(10, random_state=0)
    with threadpool_limits(limits=threads, user_api="mervane"):
        for batch in chunks(X):
            est.partial_fit(batch)
        added = resident_mib() - before
    print(f"Fashion-MNIST float32, engine threads {threads or 'default'}: {added:.1f} MiB added by the pass")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--k", type=int, default=20)
    parser.add_argument("--float32", action="store_true")
    parser.add_argument("--fashion", action="store_true")
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    if args.fashion:
        fashion(args.threads)
        return
    rng = np.random.default_rng(0)
    centres = rng.uniform(-10, 10, size=(20, args.dim))
    pool = None
    if args.float32:
        pool = (centres[rng.integers(0, 20, 200_000)] + rng.normal(size=(200_000, args.dim))).astype(np.float32)
    est = StreamingKMeans(args.k, random_state=0)
    marks = {10**5, 10**6, 10**7, args.rows}
    before = resident_mib()
    print(f"{'rows':>12}{'resident MiB':>14}{'added MiB':>11}")
    for done in range(10_000, args.rows + 1, 10_000):
        if pool is None:
            batch = centres[rng.integers(0, 20, 10_000)] + rng.normal(size=(10_000, args.dim))
        else:
            batch = pool[rng.integers(0, len(pool), 10_000)]
        est.partial_fit(batch)
        if done in marks:
            _ = est.cluster_centers_  # the clustering's memory counts too
            print(f"{done:>12,}{resident_mib():>14.1f}{resident_mib() - before:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
