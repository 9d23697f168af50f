"""Summarize the partitions of a Dask array on many workers, merge the summaries by weight, cluster.

`mervane_sklearn.dask.summarize` fits a clone of a StreamingKMeans on every row-partition of a
`dask.array`, on whichever worker holds it: a weighted coreset of at most `coreset_size` points,
whose weights add up to the partition's row count. Only those summaries travel back to the driver,
which merges them into one and clusters the merged coreset. Since every point carries the weight
of the rows it stands for, a partition of a thousand rows counts a thousand times less than one of
a million, so partitions of any size merge correctly. The partitions here differ a hundredfold.

    python examples/dask_merge.py                                # a local cluster of 2 worker processes
    python examples/dask_merge.py --scheduler tcp://HOST:8786    # an existing cluster

With --scheduler the workers of that cluster do the summarizing: they need mervane installed.
"""

import argparse
import sys

import numpy as np

from mervane_sklearn import StreamingKMeans
from mervane_sklearn.dask import summarize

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


def partition_sizes(n_points, n_partitions, ratio):
    """Row counts of the partitions, growing geometrically so that the last is `ratio` times the first."""
    growth = ratio ** (np.arange(n_partitions) / max(n_partitions - 1, 1))
    sizes = np.floor(n_points * growth / growth.sum()).astype(int)
    sizes[-1] += n_points - sizes.sum()
    return tuple(int(s) for s in sizes)


def mixture_array(centres, partition_rows, seed=0):
    """A dask array of draws from equal-weight unit-variance Gaussians around the centres, in
    partitions of the given row counts, generated on the workers."""
    import dask.array as da

    rng = da.random.default_rng(seed)
    n_points = sum(partition_rows)
    labels = rng.integers(len(centres), size=n_points, chunks=(tuple(partition_rows),))
    noise = rng.standard_normal((n_points, centres.shape[1]), chunks=(tuple(partition_rows), -1))
    return da.from_array(centres)[labels] + noise


def kmeans_cost(points, centres):
    """Sum of squared distances of the points to their nearest centre."""
    from sklearn.metrics import pairwise_distances_argmin_min

    return float((pairwise_distances_argmin_min(points, centres)[1] ** 2).sum())


# --- command line ----------------------------------------------------------------------------------


def local_cluster(workers):
    """Worker processes on this machine, listening on the loopback interface only."""
    from dask.distributed import LocalCluster

    # The scheduler serves HTTP even without the dashboard; port 0 takes a free port rather than
    # the usual one, which may be taken.
    return LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    )


def parse_args(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="scheduler of an existing cluster, e.g. tcp://host:8786; by default a local cluster is started",
    )
    p.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    p.add_argument("--points", type=int, default=400_000, help="points of the mixture")
    p.add_argument("--partitions", type=int, default=8, help="row-partitions of the dask array")
    p.add_argument("--ratio", type=float, default=100.0, help="rows of the largest partition / rows of the smallest")
    p.add_argument("--dim", type=int, default=5, help="dimension of the points")
    p.add_argument("--clusters", type=int, default=8, help="components of the mixture, and k of the k-means")
    p.add_argument(
        "--separation", type=float, default=12.0, help="least distance between two centres, in standard deviations"
    )
    p.add_argument("--coreset-size", type=int, default=500, help="weighted points per summary")
    p.add_argument("--seed", type=int, default=0, help="seed of the data, the summaries and k-means")
    args = p.parse_args(argv)
    for name in ("workers", "points", "partitions", "dim", "clusters", "coreset_size"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.ratio < 1:
        p.error("--ratio must be at least 1")
    if args.points < args.partitions * args.ratio:
        p.error("--points must be at least --partitions x --ratio: every partition needs a row")
    return args


def main(argv=None):
    args = parse_args(argv)
    from dask.distributed import Client
    from sklearn.cluster import KMeans

    centres = separated_centres(args.clusters, args.dim, args.separation, args.seed)
    sizes = partition_sizes(args.points, args.partitions, args.ratio)
    x = mixture_array(centres, sizes, args.seed)
    cluster_ = None if args.scheduler else local_cluster(args.workers)
    try:
        with Client(args.scheduler or cluster_) as client:
            print(
                f"scheduler {client.scheduler.address}, {len(client.scheduler_info()['workers'])} workers", flush=True
            )
            merged = summarize(
                x, StreamingKMeans(args.clusters, coreset_size=args.coreset_size, random_state=args.seed), client=client
            )
            data = x.compute()  # only for the comparison below: the merge never needs it
    finally:
        if cluster_ is not None:
            cluster_.close()

    found = merged.cluster_centers_
    print(
        f"{args.points:,} points in {len(sizes)} partitions of {min(sizes):,} to {max(sizes):,} rows "
        f"-> {len(merged.coreset_weights_):,} merged weighted points "
        f"(total weight {merged.coreset_weights_.sum():,.0f}) -> {len(found)} centres"
    )
    full = KMeans(args.clusters, n_init=10, random_state=args.seed).fit(data)
    print(
        f"k-means cost over all points: merged summaries {kmeans_cost(data, found):.6g}, "
        f"k-means on all points {full.inertia_:.6g} (ratio {kmeans_cost(data, found) / full.inertia_:.4f})"
    )
    gaps = np.linalg.norm(centres[:, None, :] - found[None, :, :], axis=2).min(1)
    covered = (gaps < args.separation / 4).sum()
    print(f"{covered} of {args.clusters} true centres have a found centre within a quarter of the separation")
    return 0 if covered == args.clusters else 1


if __name__ == "__main__":
    sys.exit(main())
