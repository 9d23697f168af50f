"""Speed of StreamingKMeans against MiniBatchKMeans, measured as users run them.

The whole job: every batch of 10^4 rows of a Gaussian mixture through ``partial_fit``, then reading
``cluster_centers_`` (for MiniBatchKMeans the centres are there already). MiniBatchKMeans runs with
its defaults; StreamingKMeans with its own (coreset of 1000). Each setting is timed in rounds that
alternate the two, and every round gives a paired ratio, MiniBatchKMeans time / StreamingKMeans
time (above 1 when StreamingKMeans is faster); the tables give the medians.

- "threads": one thread each (threadpoolctl caps BLAS, OpenMP and mervane's engine alike), and
  every library's default (all cores on both sides);
- "scaling": StreamingKMeans alone with 1, 2, ... engine threads, rows/s and the speed-up over one
  thread, with the serial fraction that Amdahl's law fits to the largest count (s = (T/S - 1) /
  (T - 1)) and the speed-ups it projects for 8 and 32 cores.

Check that the machine is idle first (uptime): a loaded machine measures the load. --busy keeps one
core busy with another process throughout, as a shared machine or a Dask worker's neighbours do.

    python3 -m bench.speed.weighted_speed [--rows 1000000] [--rounds 5] [--dims 2 16 64] [--k 20 100] [--busy]
"""

import argparse
import multiprocessing
import os

import numpy as np
from sklearn.cluster import MiniBatchKMeans
from threadpoolctl import threadpool_limits

from bench.common import blobs, chunks, load, streamed
from mervane_sklearn import StreamingKMeans


def spin():
    while True:
        pass


def batches(n, d, k, seed):
    return list(chunks(blobs(n, d, k, seed)))


def whole_job(model, data):
    return streamed(model, data)[0]


def paired(data, k, rounds, limit, job=whole_job):
    """Median rows/s of each and the median paired ratio, alternating which goes first; `job`
    gives the seconds a model takes over the data."""
    ours, theirs, ratios = [], [], []
    with threadpool_limits(limits=limit):
        for r in range(rounds):
            est, mbk = StreamingKMeans(k, random_state=r), MiniBatchKMeans(k, random_state=r)
            if r % 2 == 0:
                a, b = job(est, data), job(mbk, data)
            else:
                b, a = job(mbk, data), job(est, data)
            ours.append(a)
            theirs.append(b)
            ratios.append(b / a)
    n = sum(len(b) for b in data)
    return n / np.median(ours), n / np.median(theirs), np.median(ratios), ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dims", type=int, nargs="*", default=[2, 16, 64])
    parser.add_argument("--k", type=int, nargs="*", default=[20, 100])
    parser.add_argument("--busy", action="store_true", help="keep one core busy with another process")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    if args.busy:
        multiprocessing.Process(target=spin, daemon=True).start()
        print("one core kept busy by another process")

    print(f"{load()} at the start")
    print(
        f"whole job, {args.rows:,} rows in batches of 10^4, {cores} cores, medians of {args.rounds} alternated rounds"
    )
    print(
        f"{'k':>5}{'d':>5}{'threads':>9}{'StreamingKMeans rows/s':>24}{'MiniBatchKMeans rows/s':>24}"
        f"{'ratio':>8}   paired ratios"
    )
    for k in args.k:
        for d in args.dims:
            data = batches(args.rows, d, k, seed=d)
            for limit, label in ((1, "1 each"), (None, "default")):
                ours, theirs, ratio, ratios = paired(data, k, args.rounds, limit)
                print(
                    f"{k:>5}{d:>5}{label:>9}{ours:>24,.0f}{theirs:>24,.0f}{ratio:>8.2f}   "
                    + " ".join(f"{x:.2f}" for x in ratios),
                    flush=True,
                )

    print(f"\nscaling: StreamingKMeans (k={args.k[0]}, d=16), engine threads 1..{cores}")
    data = batches(args.rows, 16, args.k[0], seed=16)
    counts = list(range(1, cores + 1))
    times = {t: [] for t in counts}
    for r in range(args.rounds):
        for t in counts if r % 2 == 0 else counts[::-1]:
            with threadpool_limits(limits=1), threadpool_limits(limits=t, user_api="mervane"):
                times[t].append(whole_job(StreamingKMeans(args.k[0], random_state=r), data))
    base = np.median(times[1])
    print(f"{'threads':>8}{'rows/s':>14}{'speed-up':>10}")
    for t in counts:
        print(f"{t:>8}{args.rows / np.median(times[t]):>14,.0f}{base / np.median(times[t]):>10.2f}")
    if cores > 1:
        speedup = base / np.median(times[cores])
        serial = (cores / speedup - 1) / (cores - 1)
        print(
            f"serial fraction (Amdahl, from {cores} threads): {serial:.3f}; projected speed-up: "
            + ", ".join(f"{n} cores {1 / (serial + (1 - serial) / n):.2f}x" for n in (8, 32))
        )
    print(f"{load()} at the end")


if __name__ == "__main__":
    main()
