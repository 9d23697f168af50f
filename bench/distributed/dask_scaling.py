"""mervane_sklearn.dask.summarize on one and on two worker processes, and the command on Dask.

1. Rows/s of `summarize` on a dask array of 10^7 x 16 (a mixture of 20 Gaussians) in 16 chunks,
   held in the workers' memory before the clock starts, on an already started LocalCluster of 2
   worker processes of one thread each against one of 1 such worker; runs alternate between the
   two clusters and medians are compared. The cost of each result's centres over all rows is
   compared with that of one StreamingKMeans fed every row in one process.
2. The per-task overhead: `summarize` on 64 chunks of 10 rows, whose work is nothing, divided by
   the tasks (on the cluster of 2 workers).
3. The command on a directory of 8 Parquet files (2,000,000 x 16 together) with --workers 2 against
   the command in one process: the cost of the centres over all rows.

    python3 -m bench.distributed.dask_scaling            # about two minutes
    python3 -m bench.distributed.dask_scaling --rounds 5
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench.common import kmeans_cost, load

K, DIM, CHUNKS, ROWS = 20, 16, 16, 10_000_000


def mixture(rows, chunks, seed):
    import dask.array as da

    centres = np.random.default_rng(seed).uniform(0, 20, size=(K, DIM))
    rng = da.random.default_rng(seed)
    labels = rng.integers(K, size=rows, chunks=rows // chunks)
    return da.from_array(centres)[labels] + rng.standard_normal((rows, DIM), chunks=(rows // chunks, -1))


def cost(x, centres):
    """The k-means cost of the centres over every row of the dask array x, block by block on the
    workers."""

    def block(b):
        return np.array([kmeans_cost(b, centres)])

    return float(x.map_blocks(block, drop_axis=1, dtype=float, chunks=(1,)).sum().compute())


def cluster(workers):
    from distributed import Client, LocalCluster

    c = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    )
    return c, Client(c)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", choices=["summarize", "command"], help="run one of the two parts")
    p.add_argument("--rows", type=int, default=ROWS, help="rows of the dask array (a quick check: 100000)")
    args = p.parse_args()
    print(f"{load()} at the start")
    if args.only != "command":
        scaling(args.rounds, args.rows)
    if args.only != "summarize":
        command()
    print(f"{load()} at the end")


def scaling(rounds, rows):
    from distributed import wait

    from mervane_sklearn import StreamingKMeans
    from mervane_sklearn.dask import summarize

    template = StreamingKMeans(K, random_state=0)
    clusters = {n: cluster(n) for n in (1, 2)}
    arrays = {}
    for n, (_, client) in clusters.items():
        arrays[n] = client.persist(mixture(rows, CHUNKS, seed=1))
        wait(arrays[n])
    rates, models = {1: [], 2: []}, {}
    for _ in range(rounds):
        for n, (_, client) in clusters.items():
            start = time.perf_counter()
            models[n] = summarize(arrays[n], template, client=client)
            rates[n].append(rows / (time.perf_counter() - start))
    for n in clusters:
        print(
            f"summarize, {n} worker(s): median {statistics.median(rates[n]) / 1e6:.2f} million rows/s "
            f"(runs {', '.join(f'{r / 1e6:.2f}' for r in rates[n])})"
        )
    speedup = statistics.median(rates[2]) / statistics.median(rates[1])
    print(f"2 workers / 1 worker: {speedup:.2f}x")

    _, client = clusters[2]
    tiny = client.persist(mixture(64 * 10, 64, seed=2))
    wait(tiny)
    overhead = []
    for _ in range(5):
        start = time.perf_counter()
        summarize(tiny, StreamingKMeans(2, coreset_size=5, random_state=0), client=client)
        overhead.append((time.perf_counter() - start) / 64)
    print(f"per-task overhead (64 tasks of 10 rows on 2 workers): median {statistics.median(overhead) * 1e3:.1f} ms")

    # One process, every row: the reference cost.
    x = arrays[2]
    alone = StreamingKMeans(K, random_state=0)
    for block in x.to_delayed().ravel():
        part = block.compute()
        for s in range(0, len(part), 10_000):
            alone.partial_fit(part[s : s + 10_000])
    reference = cost(x, alone.cluster_centers_)
    for n in clusters:
        print(
            f"cost of the centres, {n} worker(s) / one process: {cost(x, models[n].cluster_centers_) / reference:.4f}"
        )
    for c, client in clusters.values():
        client.close()
        c.close()


def command():
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as results:
        import pyarrow as pa
        import pyarrow.parquet as pq

        rng = np.random.default_rng(3)
        centres = rng.uniform(0, 20, size=(K, DIM))
        parts = []
        for i in range(8):
            part = centres[rng.integers(K, size=250_000)] + rng.standard_normal((250_000, DIM))
            pq.write_table(pa.table({f"x{j}": part[:, j] for j in range(DIM)}), Path(tmp) / f"part{i}.parquet")
            parts.append(part)
        data = np.vstack(parts)
        costs = {}
        for name, extra in (("one process", []), ("--workers 2", ["--workers", "2"])):
            out = Path(results) / f"c{len(costs)}.npy"
            start = time.perf_counter()
            subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "mervane_sklearn",
                    tmp,
                    "--k",
                    str(K),
                    "-q",
                    "--seed",
                    "0",
                    "-o",
                    str(out),
                    *extra,
                ],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            seconds = time.perf_counter() - start
            costs[name] = kmeans_cost(data, np.load(out))
            print(f"command on 8 Parquet files, {name}: {seconds:.1f} s, cost {costs[name]:.6g}")
        print(f"cost --workers 2 / one process: {costs['--workers 2'] / costs['one process']:.4f}")


if __name__ == "__main__":
    main()
