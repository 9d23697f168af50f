"""How partial_fit scales with the engine's threads: every batch of 10,000 rows of a Gaussian mixture
(20 components) through StreamingKMeans.partial_fit (defaults, n_clusters=20, so the tracked
centres' passes too; the final clustering is not timed), on one thread and on every core the
process may use, in alternated rounds. Prints the rows per second of each, the speed-up and the
share of the ideal (speed-up / cores; the target is 0.6 and more).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8-14 \\
        python3 -m bench.speed.partial_fit_threads [--rows 500000] [--rounds 3] [--dims 16 64 384]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

from bench.common import blobs, chunks, load


def fed(make, batches) -> float:
    model = make()
    start = time.perf_counter()
    for batch in batches:
        model.partial_fit(batch)
    return time.perf_counter() - start


def main() -> None:
    from threadpoolctl import threadpool_limits

    from mervane_sklearn import StreamingKMeans

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dims", type=int, nargs="+", default=[16, 64, 384])
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"# {load()} at the start; medians of {args.rounds} alternated rounds")
    print(f"| d | 1 thread rows/s | {cores} threads rows/s | speed-up | speed-up / cores |")
    print("|---|---|---|---|---|")
    for d in args.dims:
        batches = [b.astype("float32") for b in chunks(blobs(args.rows, d, 20, seed=d))]
        times: dict[int, list[float]] = {1: [], cores: []}
        for r in range(args.rounds):
            for threads in (1, cores) if r % 2 == 0 else (cores, 1):
                with threadpool_limits(threads):
                    times[threads].append(fed(lambda: StreamingKMeans(20, random_state=0), batches))
        one, many = (statistics.median(times[t]) for t in (1, cores))
        print(
            f"| {d} | {args.rows / one:,.0f} | {args.rows / many:,.0f} | {one / many:.2f} | {one / many / cores:.2f} |",
            flush=True,
        )
    print(f"# {load()} at the end")


if __name__ == "__main__":
    main()
