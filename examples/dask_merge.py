"""Summarise the partitions of a Dask array on many workers, merge the summaries, cluster.

Summaries of disjoint parts of a stream merge by inserting one summary's representatives into
another store. Here every row-partition of a `dask.array` is summarised by a store of its own on
whichever worker holds it, only the representatives (at most `capacity` rows per partition) travel
back to the driver, and the driver inserts them into one final store whose representatives it
clusters with k-means.

    python examples/dask_merge.py                                # a local cluster of 2 worker processes
    python examples/dask_merge.py --scheduler tcp://HOST:8786    # an existing cluster

With --scheduler the workers of that cluster do the summarising: they need mervane and NumPy
installed, not this file (its functions travel with the tasks).

Representatives carry no weight: each partition's summary counts as much as any other's in the
merge, so partitions should be of similar size (equal-sized chunks, as `dask.array` makes them).
"""

import argparse
import sys

import numpy as np

import mervane

# Rows handed to the store per call: the store copies what it is given, so a partition is fed in
# slices to keep that copy small whatever the partition's size.
SLICE_ROWS = 10_000


# --- merge logic ---------------------------------------------------------------------------------


def summarize_block(block, n_buckets, capacity):
    """The representatives of one partition (one point per row): at most `capacity` of its rows."""
    block = np.asarray(block, dtype=np.float64)
    store = mervane.ClusteredPoints(n_buckets, capacity)
    for start in range(0, len(block), SLICE_ROWS):
        part = block[start : start + SLICE_ROWS]
        store.insertVectors(part, len(part))  # the count equals the row count: rows are points
    return store.getRepresentatives()


def merge_summaries(summaries, n_buckets, capacity):
    """One summary of the union: every summary's representatives inserted into a final store."""
    store = mervane.ClusteredPoints(n_buckets, capacity)
    for reps in summaries:
        if len(reps):  # an empty partition's summary has shape (0, 0)
            store.insertVectors(reps, len(reps))
    return store.getRepresentatives()


def cluster(points, k, seed=0, n_init=10):
    """k-means centres of the points, best of `n_init` k-means++ starts."""
    from sklearn.cluster import KMeans

    return KMeans(k, n_init=n_init, random_state=seed).fit(points).cluster_centers_


def on_workers(function):
    """`function` as a Dask delayed function whose code travels with its tasks, so that workers need
    mervane and NumPy but not this file. (Dask sends a script's own functions that way anyway, but
    refers to those of an imported module by name, which workers could not resolve.)"""
    import cloudpickle
    import dask

    module = sys.modules[function.__module__]
    if module.__name__ != "__main__":
        cloudpickle.register_pickle_by_value(module)
    return dask.delayed(cloudpickle.loads, pure=True)(cloudpickle.dumps(function))


def summarize_partitions(client, x, n_buckets, capacity, timeout=None):
    """Summaries of the row-partitions of the 2-D dask array `x`, each computed on a worker.
    With a timeout in seconds, raises TimeoutError rather than wait longer for the workers."""
    from dask.base import tokenize
    from dask.distributed import wait

    x = x.rechunk({1: -1})  # whole points in every partition
    summarize = on_workers(summarize_block)
    name = f"summarize-{tokenize(x.name, n_buckets, capacity)}"  # how the tasks show on the dashboard
    blocks = x.to_delayed().ravel()
    tasks = [summarize(block, n_buckets, capacity, dask_key_name=(name, i)) for i, block in enumerate(blocks)]
    futures = client.compute(tasks)
    wait(futures, timeout=timeout)
    return client.gather(futures)


def merge_and_cluster(client, x, k, n_buckets, capacity, seed=0, timeout=None):
    """Returns the merged representatives and their k-means centres."""
    summaries = summarize_partitions(client, x, n_buckets, capacity, timeout)
    merged = merge_summaries(summaries, n_buckets, capacity)
    return merged, cluster(merged, k, seed)


# --- data ----------------------------------------------------------------------------------------


def separated_centres(k, dim, separation, seed=0):
    """k centres in `dim` dimensions, every two at least `separation` apart."""
    rng = np.random.default_rng(seed)
    side = separation * max(2.0, 2.0 * k ** (1.0 / dim))
    centres = []
    while len(centres) < k:
        c = rng.uniform(0.0, side, size=dim)
        if all(np.linalg.norm(c - other) >= separation for other in centres):
            centres.append(c)
        else:
            side *= 1.001  # never stuck, however crowded
    return np.array(centres)


def mixture_array(centres, n_points, chunk_rows, seed=0):
    """A dask array of `n_points` draws from equal-weight unit-variance Gaussians around the
    centres, in partitions of `chunk_rows` rows generated on the workers."""
    import dask.array as da

    rng = da.random.default_rng(seed)
    labels = rng.integers(len(centres), size=n_points, chunks=chunk_rows)
    noise = rng.standard_normal((n_points, centres.shape[1]), chunks=(chunk_rows, -1))
    return da.from_array(centres)[labels] + noise


# --- command line ----------------------------------------------------------------------------------


def local_cluster(workers):
    """Worker processes on this machine, listening on the loopback interface only."""
    from dask.distributed import LocalCluster

    # The scheduler serves HTTP even without the dashboard; port 0 takes a free port rather than
    # the usual one, which may be taken.
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--scheduler", metavar="ADDRESS", help="scheduler of an existing cluster, e.g. tcp://host:8786; by default a local cluster is started")
    p.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    p.add_argument("--points", type=int, default=400_000, help="points of the mixture")
    p.add_argument("--partitions", type=int, default=8, help="row-partitions of the dask array")
    p.add_argument("--dim", type=int, default=5, help="dimension of the points")
    p.add_argument("--clusters", type=int, default=8, help="components of the mixture, and k of the k-means")
    p.add_argument("--separation", type=float, default=12.0, help="least distance between two centres, in standard deviations")
    p.add_argument("--buckets", type=int, default=8, help="buckets of every store")
    p.add_argument("--capacity", type=int, default=500, help="bucket capacity: representatives per summary")
    p.add_argument("--seed", type=int, default=0, help="seed of the data and of k-means (the stores draw their own randomness)")
    args = p.parse_args(argv)
    for name in ("workers", "points", "partitions", "dim", "clusters", "buckets", "capacity"):
        if getattr(args, name) < 1:
            p.error(f"--{name} must be at least 1")
    if args.capacity < args.clusters:
        p.error("--capacity must be at least --clusters: k-means runs on the representatives")
    return args


def main(argv=None):
    args = parse_args(argv)
    from dask.distributed import Client

    centres = separated_centres(args.clusters, args.dim, args.separation, args.seed)
    x = mixture_array(centres, args.points, -(-args.points // args.partitions), args.seed)
    cluster_ = None if args.scheduler else local_cluster(args.workers)
    try:
        with Client(args.scheduler or cluster_) as client:
            print(f"scheduler {client.scheduler.address}, {len(client.scheduler_info()['workers'])} workers", flush=True)
            merged, found = merge_and_cluster(client, x, args.clusters, args.buckets, args.capacity, args.seed)
    finally:
        if cluster_ is not None:
            cluster_.close()

    print(f"{args.points:,} points in {x.numblocks[0]} partitions -> {len(merged):,} merged representatives -> {len(found)} centres")
    gaps = np.linalg.norm(centres[:, None, :] - found[None, :, :], axis=2).min(1)
    for i, gap in enumerate(gaps):
        print(f"  true centre {i}: nearest found centre {gap:.3f} away")
    covered = (gaps < args.separation / 4).sum()
    print(f"{covered} of {args.clusters} true centres have a found centre within a quarter of the separation")
    return 0 if covered == args.clusters else 1


if __name__ == "__main__":
    sys.exit(main())
