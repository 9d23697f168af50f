"""Stream a million points through a mervane store, cluster its representatives, compare.

The points arrive in batches and are never held all at once: the store keeps at most
buckets x capacity of them, and k-means runs on its few representatives. Next to that, k-means runs
on all the points in memory, and, as a yardstick for the summary, on a uniform sample of the stream
as large as the summary. For each data set the demo prints the throughput of each way, the memory
it needed and the k-means cost of its centres over the whole data, and it draws the data, the
representatives and the centres into a PNG.

Data sets: a Gaussian mixture generated batch by batch (10^6 points by default), and the pixels of
the two photographs that scikit-learn ships inside its package (546,560 RGB colours, read from the
installed package, nothing downloaded), where k-means picks a 16-colour palette.

    python examples/stream_demo.py           # the defaults below
    python examples/stream_demo.py --help    # every parameter
"""

import argparse
import concurrent.futures
import multiprocessing
import resource
import sys
import time
from dataclasses import dataclass

import numpy as np


# --- data sets --------------------------------------------------------------------------------
# A data set is walked several times (by the store, by the full-data k-means, by the cost
# evaluation), so it is described by a small picklable recipe whose batches come out the same on
# every walk, rather than by an array.


@dataclass(frozen=True)
class GaussianMixture:
    """Components of unequal weight and spread, centres drawn in a box where some of them overlap."""

    n_points: int
    dim: int
    k: int
    seed: int

    @property
    def name(self):
        return f"Gaussian mixture, {self.n_points:,} x {self.dim}, k={self.k}"

    def parameters(self):
        rng = np.random.default_rng([self.seed, 0])
        means = rng.uniform(-10.0, 10.0, size=(self.k, self.dim))
        weights = rng.dirichlet(np.full(self.k, 2.0))
        scales = rng.uniform(0.5, 2.0, size=self.k)
        return means, weights, scales

    def batches(self, rows):
        means, weights, scales = self.parameters()
        for start in range(0, self.n_points, rows):
            m = min(rows, self.n_points - start)
            rng = np.random.default_rng([self.seed, 1, start])  # batch by batch, same every walk
            labels = rng.choice(self.k, size=m, p=weights)
            yield means[labels] + scales[labels, None] * rng.standard_normal((m, self.dim))


@dataclass(frozen=True)
class PhotoPixels:
    """RGB colours in [0, 1] of scikit-learn's two bundled sample photographs, in raster order:
    a stream whose order is far from random (sky first), which merge-and-reduce must not mind."""

    k: int = 16
    dim: int = 3

    @staticmethod
    def pixels():
        from sklearn.datasets import load_sample_images  # reads the JPEGs inside the package

        return np.concatenate([image.reshape(-1, 3) for image in load_sample_images().images])

    @property
    def n_points(self):
        return len(self.pixels())

    @property
    def name(self):
        return f"Photo pixels (RGB), {self.n_points:,} x {self.dim}, k={self.k}"

    def batches(self, rows):
        pixels = self.pixels()
        for start in range(0, len(pixels), rows):
            yield pixels[start : start + rows].astype(np.float64) / 255.0


# --- the two ways of clustering ------------------------------------------------------------------


@dataclass
class Outcome:
    centres: np.ndarray
    seconds: float  # time spent clustering, data generation and loading excluded
    representatives: np.ndarray | None = None
    peak_memory: int = 0  # bytes the process's peak resident set grew by while clustering
    n_buckets: int = 0
    capacity: int = 0
    cost: float = 0.0  # k-means cost of the centres over the whole data


def stream_and_cluster(data, n_buckets, capacity, batch_rows, n_init, seed):
    """Feeds the data batch by batch to one store, then runs k-means on its representatives."""
    import mervane
    from sklearn.cluster import KMeans
    from tqdm import tqdm

    store = mervane.ClusteredPoints(n_buckets, capacity)
    busy = 0.0
    with tqdm(total=data.n_points, unit="pt", unit_scale=True, desc="  streaming", file=sys.stderr) as bar:
        for batch in data.batches(batch_rows):
            start = time.perf_counter()
            store.insertVectors(batch, len(batch))  # rows are points: the count equals the row count
            busy += time.perf_counter() - start
            bar.update(len(batch))
    start = time.perf_counter()
    reps = store.getRepresentatives()
    centres = KMeans(data.k, n_init=n_init, random_state=seed).fit(reps).cluster_centers_
    busy += time.perf_counter() - start
    return Outcome(centres, busy, representatives=reps, n_buckets=n_buckets, capacity=capacity)


def sample_and_cluster(data, size, batch_rows, n_init, seed):
    """The yardstick for the summary: a uniform sample of the stream of the same size, kept in
    bounded memory in one pass (the points with the smallest of independent random keys), then
    k-means on it."""
    from sklearn.cluster import KMeans

    rng = np.random.default_rng([seed, 3])
    keys, kept = np.empty(0), np.empty((0, data.dim))
    busy = 0.0
    for batch in data.batches(batch_rows):
        start = time.perf_counter()
        keys, kept = np.concatenate([keys, rng.random(len(batch))]), np.concatenate([kept, batch])
        if len(keys) > size:
            smallest = np.argpartition(keys, size)[:size]
            keys, kept = keys[smallest], kept[smallest]
        busy += time.perf_counter() - start
    start = time.perf_counter()
    centres = KMeans(data.k, n_init=n_init, random_state=seed).fit(kept).cluster_centers_
    return Outcome(centres, busy + time.perf_counter() - start)


def cluster_everything(data, batch_rows, n_init, seed):
    """k-means on all points at once: the data must fit in memory."""
    from sklearn.cluster import KMeans
    from tqdm import tqdm

    points = np.empty((data.n_points, data.dim))
    filled = 0
    with tqdm(total=data.n_points, unit="pt", unit_scale=True, desc="  loading  ", file=sys.stderr) as bar:
        for batch in data.batches(batch_rows):
            points[filled : filled + len(batch)] = batch
            filled += len(batch)
            bar.update(len(batch))
    start = time.perf_counter()
    centres = KMeans(data.k, n_init=n_init, random_state=seed).fit(points).cluster_centers_
    return Outcome(centres, time.perf_counter() - start)


def _peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux reports KiB


def _measured(work, *args):
    # Libraries are imported, and k-means run once on a few points (its first call imports more and
    # starts threads), before anything is measured, so that time and memory are the work's own.
    import mervane  # noqa: F401
    import tqdm  # noqa: F401
    from sklearn.cluster import KMeans

    KMeans(2, n_init=1).fit(np.arange(8.0).reshape(4, 2))
    before = _peak_rss()
    outcome = work(*args)
    outcome.peak_memory = _peak_rss() - before
    return outcome


def in_fresh_process(work, *args):
    """Runs work(*args) in a new process: a process's peak memory only ever grows, so each way of
    clustering gets a process of its own for its peak to be its own."""
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        return pool.submit(_measured, work, *args).result()


# --- evaluation ------------------------------------------------------------------------------------


def costs_and_sample(data, centre_sets, batch_rows, sample_size, seed):
    """The k-means cost (sum of squared distances to the nearest centre) of each set of centres
    over the whole data, walked batch by batch, and a uniform sample of the data for the picture."""
    rng = np.random.default_rng([seed, 2])
    keep = min(1.0, sample_size / data.n_points)
    totals = np.zeros(len(centre_sets))
    sample = []
    for batch in data.batches(batch_rows):
        for i, centres in enumerate(centre_sets):
            d2 = (batch**2).sum(1)[:, None] - 2.0 * batch @ centres.T + (centres**2).sum(1)[None, :]
            totals[i] += np.maximum(d2.min(1), 0.0).sum()
        sample.append(batch[rng.random(len(batch)) < keep])
    return totals, np.concatenate(sample)


@dataclass
class Result:
    data: object
    streamed: Outcome
    uniform: Outcome
    full: Outcome
    sample: np.ndarray


def run(data, args):
    print(f"\n{data.name}", flush=True)
    streamed = in_fresh_process(stream_and_cluster, data, args.buckets, args.capacity, args.batch, args.n_init, args.seed)
    uniform = in_fresh_process(sample_and_cluster, data, args.capacity, args.batch, args.n_init, args.seed)
    full = in_fresh_process(cluster_everything, data, args.batch, args.n_init, args.seed)
    outcomes = [streamed, uniform, full]
    costs, sample = costs_and_sample(data, [o.centres for o in outcomes], max(args.batch, 100_000), args.sample, args.seed)
    for outcome, cost in zip(outcomes, costs):
        outcome.cost = cost
    return Result(data, streamed, uniform, full, sample)


def mib(n_bytes):
    return f"{n_bytes / 2**20:,.1f} MiB"


def table(results):
    header = f"{'':38}{'points/s':>11}{'seconds':>9}{'peak memory':>13}{'k-means cost':>14}{'cost / full':>13}"
    lines = [header, "-" * len(header)]
    for r in results:
        lines.append(r.data.name)
        rows = (
            (f"  mervane {r.streamed.n_buckets} x {r.streamed.capacity:,}, k-means", r.streamed),
            (f"  uniform sample of {r.streamed.capacity:,}, k-means", r.uniform),
            ("  k-means on all points", r.full),
        )
        for label, o in rows:
            lines.append(
                f"{label:38}{r.data.n_points / o.seconds:>11,.0f}{o.seconds:>9.2f}{mib(o.peak_memory):>13}"
                f"{o.cost:>14.5g}{o.cost / r.full.cost:>13.3f}"
            )
    return "\n".join(lines)


# --- picture -------------------------------------------------------------------------------------


def projection(sample):
    """The two principal axes of the sample (the identity in 2-D)."""
    mean = sample.mean(0)
    if sample.shape[1] <= 2:
        return lambda x: x - mean
    axes = np.linalg.svd(sample - mean, full_matrices=False)[2][:2]
    return lambda x: (x - mean) @ axes.T


def draw(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from PIL import Image  # comes with matplotlib

    fig, panels = plt.subplots(1, len(results), figsize=(5.6 * len(results), 5.0), dpi=96, squeeze=False)
    for ax, r in zip(panels[0], results):
        project = projection(r.sample)
        s = project(r.sample)
        colours = np.clip(r.sample, 0, 1) if isinstance(r.data, PhotoPixels) else "0.6"
        ax.scatter(s[:, 0], s[:, 1], s=2, c=colours, alpha=0.5, linewidths=0, label=f"data ({len(s):,}-point sample)", rasterized=True)
        reps = project(r.streamed.representatives)
        ax.scatter(reps[:, 0], reps[:, 1], s=6, c="tab:blue", linewidths=0, label=f"{len(reps):,} representatives")
        full = project(r.full.centres)
        ax.scatter(full[:, 0], full[:, 1], s=110, facecolors="none", edgecolors="black", linewidths=1.4, label="centres, k-means on all points")
        ours = project(r.streamed.centres)
        ax.scatter(ours[:, 0], ours[:, 1], s=60, c="tab:red", marker="x", linewidths=2, label="centres, k-means on representatives")
        ax.set_title(r.data.name, fontsize=10)
        if r.data.dim > 2:
            ax.set_xlabel("first principal axis")
            ax.set_ylabel("second principal axis")
        ax.legend(loc="best", fontsize=7, markerscale=1.5, framealpha=0.85)
    fig.tight_layout()
    fig.canvas.draw()
    image = Image.fromarray(np.asarray(fig.canvas.buffer_rgba())).convert("RGB")
    plt.close(fig)
    # 256 colours lose nothing visible here and keep the file a fraction of the full-colour size.
    image.quantize(256).save(path, optimize=True)


# --- command line ----------------------------------------------------------------------------------


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--points", type=int, default=1_000_000, help="points of the Gaussian mixture")
    p.add_argument("--dim", type=int, default=10, help="dimension of the Gaussian mixture")
    p.add_argument("--clusters", type=int, default=10, help="components of the mixture, and k of its k-means")
    p.add_argument("--palette", type=int, default=16, help="k of the k-means over the photo pixels")
    p.add_argument("--no-photos", action="store_true", help="leave out the photo pixels")
    p.add_argument("--buckets", type=int, default=12, help="buckets of the store")
    p.add_argument("--capacity", type=int, default=1000, help="bucket capacity: the number of representatives")
    p.add_argument("--batch", type=int, default=10_000, help="points per insertion")
    p.add_argument("--n-init", type=int, default=3, help="k-means restarts (the best is kept), the same in every run")
    p.add_argument("--seed", type=int, default=0, help="seed of the data and of k-means (the store draws its own randomness)")
    p.add_argument("--sample", type=int, default=6000, help="points of the data drawn in the picture")
    p.add_argument("--png", default="stream_demo.png", help="where to write the picture")
    args = p.parse_args(argv)
    for name in ("points", "dim", "clusters", "palette", "buckets", "capacity", "batch", "n_init", "sample"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.capacity < max(args.clusters, 0 if args.no_photos else args.palette):
        p.error("--capacity must be at least the k of every k-means: k-means runs on the representatives")
    if args.points < args.clusters:
        p.error("--points must be at least --clusters")
    return args


def main(argv=None):
    args = parse_args(argv)
    datasets = [GaussianMixture(args.points, args.dim, args.clusters, args.seed)]
    if not args.no_photos:
        datasets.append(PhotoPixels(args.palette))
    results = [run(data, args) for data in datasets]
    print()
    print(table(results))
    print(
        "\npoints/s: points divided by the time spent summarising and clustering (generating and"
        "\nloading the data excluded); peak memory: growth of the process's peak resident set during"
        "\nthe run, the data held in memory included; k-means cost: sum of squared distances of all"
        "\npoints to their nearest centre, and its ratio to that of k-means on all points."
    )
    draw(results, args.png)
    print(f"\npicture: {args.png}")


if __name__ == "__main__":
    main()
