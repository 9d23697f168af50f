"""Stream clustering side by side: mervane's StreamingKMeans against what a user would pick instead.

Three streams go batch by batch through five ways of getting k-means centres, each in a process of
its own (so that its peak memory is its own):

  StreamingKMeans          mervane_sklearn.StreamingKMeans.partial_fit per batch: a weighted coreset
                           of --coreset-size points, clustered once at the end
  MiniBatchKMeans          scikit-learn's MiniBatchKMeans.partial_fit per batch
  uniform sample           a uniform sample of the stream as large as the coreset, then k-means
  store, unweighted        mervane.ClusteredPoints (the low-level store): its representatives carry
                           no weights, k-means runs on them as they are
  k-means on all points    scikit-learn's KMeans with every point in memory: the reference

Streams: a mixture of 10 Gaussian components of spread 0.5 to 2 (shuffled), the pixel colours of
the two photographs that scikit-learn ships, in raster order (sky first: a stream far from
shuffled), and a mixture of 20 clusters of which 3 are tiny and far from the rest. For each the demo
prints points/s, peak memory and the k-means cost of every method's centres over the whole stream
divided by that of k-means on all points. Pictures: the data's 2-D projection with every method's
centres, and an elbow plot (cost against k) from one pass, the coreset's estimate and certified
upper bound of its centres' cost, next to those centres' true cost and the full-data curve.

    python examples/stream_demo.py           # the defaults below, a few minutes on 2 cores
    python examples/stream_demo.py --help    # every parameter
"""

import argparse
import concurrent.futures
import contextlib
import multiprocessing
import os
import resource
import sys
import time
from dataclasses import dataclass, field

import numpy as np

# --- streams ---------------------------------------------------------------------------------------
# A stream is walked several times (by each method, by the cost evaluation), so it is a small
# picklable recipe whose batches come out the same on every walk rather than an array.


BLOCK = 4096  # rows generated at a time


def rebatch(blocks, rows):
    """The rows of the blocks again, in batches of `rows` (the last one shorter)."""
    pending, held = [], 0
    for block in blocks:
        pending.append(block)
        held += len(block)
        while held >= rows:
            joined = np.concatenate(pending)
            yield joined[:rows]
            pending, held = [joined[rows:]], held - rows
    if held:
        yield np.concatenate(pending)


@dataclass(frozen=True)
class SpreadMixture:
    """Gaussian components of unequal weight and of spread 0.5 to 2, means drawn in a box where
    some overlap; every point drawn independently, so the stream is shuffled."""

    n_points: int = 300_000
    dim: int = 10
    k: int = 10
    seed: int = 0

    @property
    def name(self):
        return f"{self.k} components of spread 0.5 to 2, {self.n_points:,} x {self.dim}, shuffled, k={self.k}"

    def parameters(self):
        rng = np.random.default_rng([self.seed, 0])
        means = rng.uniform(-10.0, 10.0, size=(self.k, self.dim))
        weights = rng.dirichlet(np.full(self.k, 2.0))
        spreads = rng.uniform(0.5, 2.0, size=self.k)
        return means, weights, spreads

    def blocks(self):
        """The points in blocks of fixed size, each from a generator of its own, so that every
        walk gives the same points whatever its batch size."""
        means, weights, spreads = self.parameters()
        for start in range(0, self.n_points, BLOCK):
            m = min(BLOCK, self.n_points - start)
            rng = np.random.default_rng([self.seed, 1, start])
            labels = rng.choice(self.k, size=m, p=weights)
            yield means[labels] + spreads[labels, None] * rng.standard_normal((m, self.dim))

    def batches(self, rows):
        return rebatch(self.blocks(), rows)


FAR = 100.0


@dataclass(frozen=True)
class FarClusters(SpreadMixture):
    """k unit-spread clusters: all but `n_far` of them in a box 20 wide (whose corners lie 40 from
    its centre in 16 dimensions), the `n_far` others tiny (0.1% of the points each) and far away,
    100 from the box's centre."""

    n_points: int = 300_000
    dim: int = 16
    k: int = 20
    n_far: int = 3
    far_share: float = 0.001

    @property
    def name(self):
        return f"{self.k} clusters, {self.n_far} tiny and far, {self.n_points:,} x {self.dim}, k={self.k}"

    def parameters(self):
        rng = np.random.default_rng([self.seed, 2])
        means = rng.uniform(-10.0, 10.0, size=(self.k, self.dim))
        far = rng.normal(size=(self.n_far, self.dim))
        means[self.k - self.n_far :] = FAR * far / np.linalg.norm(far, axis=1, keepdims=True)
        weights = rng.uniform(1.0, 10.0, size=self.k)
        near = self.k - self.n_far
        weights[:near] *= (1.0 - self.n_far * self.far_share) / weights[:near].sum()
        weights[near:] = self.far_share
        return means, weights / weights.sum(), np.ones(self.k)

    def far_means(self):
        return self.parameters()[0][self.k - self.n_far :]


@dataclass(frozen=True)
class PhotoPixels:
    """RGB colours in [0, 1] of scikit-learn's two bundled sample photographs, in raster order,
    read from the installed package (nothing downloaded); k-means picks a k-colour palette."""

    k: int = 16
    dim: int = 3
    limit: int | None = None  # only the first pixels, for quick checks

    def pixels(self):
        from sklearn.datasets import load_sample_images

        pixels = np.concatenate([image.reshape(-1, 3) for image in load_sample_images().images])
        return pixels[: self.limit]

    @property
    def n_points(self):
        return len(self.pixels())

    @property
    def name(self):
        return f"photo pixels (RGB) in raster order, {self.n_points:,} x {self.dim}, k={self.k}"

    def batches(self, rows):
        pixels = self.pixels()
        for start in range(0, len(pixels), rows):
            yield pixels[start : start + rows].astype(np.float64) / 255.0


# --- the methods -----------------------------------------------------------------------------------
# Each returns its centres and the seconds it spent (generating the stream's batches excluded).


@dataclass
class Outcome:
    centres: np.ndarray
    seconds: float
    peak_memory: int = 0  # bytes the process's peak resident set grew by while it ran
    cost: float = 0.0  # k-means cost of the centres over the whole stream


def _timed_feed(data, batch_rows, consume):
    busy = 0.0
    for batch in data.batches(batch_rows):
        start = time.perf_counter()
        consume(batch)
        busy += time.perf_counter() - start
    return busy


def streaming_kmeans(data, settings):
    from mervane_sklearn import StreamingKMeans

    model = StreamingKMeans(
        data.k, coreset_size=settings.coreset_size, n_init=settings.n_init, random_state=settings.seed
    )
    busy = _timed_feed(data, settings.batch, model.partial_fit)
    start = time.perf_counter()
    centres = model.cluster_centers_
    return Outcome(centres, busy + time.perf_counter() - start)


def minibatch_kmeans(data, settings):
    from sklearn.cluster import MiniBatchKMeans

    model = MiniBatchKMeans(data.k, n_init=settings.n_init, random_state=settings.seed)
    busy = _timed_feed(data, settings.batch, model.partial_fit)
    return Outcome(model.cluster_centers_, busy)


def uniform_sample(data, settings):
    """A uniform sample of the stream as large as the coreset, kept in bounded memory in one pass
    (the points with the smallest of independent random keys), then k-means on it."""
    from sklearn.cluster import KMeans

    rng = np.random.default_rng([settings.seed, 3])
    size = settings.coreset_size
    kept = {"keys": np.empty(0), "points": np.empty((0, data.dim))}

    def keep(batch):
        keys = np.concatenate([kept["keys"], rng.random(len(batch))])
        points = np.concatenate([kept["points"], batch])
        if len(keys) > size:
            smallest = np.argpartition(keys, size)[:size]
            keys, points = keys[smallest], points[smallest]
        kept["keys"], kept["points"] = keys, points

    busy = _timed_feed(data, settings.batch, keep)
    start = time.perf_counter()
    centres = KMeans(data.k, n_init=settings.n_init, random_state=settings.seed).fit(kept["points"]).cluster_centers_
    return Outcome(centres, busy + time.perf_counter() - start)


@contextlib.contextmanager
def _native_stdout_silenced():
    """Sends what native code prints to file descriptor 1 to /dev/null meanwhile (Python's
    redirect_stdout does not reach it)."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def store_unweighted(data, settings):
    """The low-level store: its representatives, then k-means on them as if each stood for as many
    points as any other."""
    from sklearn.cluster import KMeans

    import mervane

    with _native_stdout_silenced():  # the store prints its settings
        store = mervane.ClusteredPoints(settings.store_buckets, settings.coreset_size)
    busy = _timed_feed(data, settings.batch, lambda batch: store.insertVectors(batch, len(batch)))
    start = time.perf_counter()
    reps = store.getRepresentatives()
    centres = KMeans(data.k, n_init=settings.n_init, random_state=settings.seed).fit(reps).cluster_centers_
    return Outcome(centres, busy + time.perf_counter() - start)


def all_points(data, settings):
    from sklearn.cluster import KMeans

    points = np.concatenate(list(data.batches(max(settings.batch, 100_000))))
    start = time.perf_counter()
    centres = KMeans(data.k, n_init=settings.n_init, random_state=settings.seed).fit(points).cluster_centers_
    return Outcome(centres, time.perf_counter() - start)


METHODS = {
    "StreamingKMeans": streaming_kmeans,
    "MiniBatchKMeans": minibatch_kmeans,
    "uniform sample": uniform_sample,
    "store, unweighted": store_unweighted,
    "k-means on all points": all_points,
}


def _status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def _start_peak():
    """Where the method's memory starts: the resident set now, after the peak is reset to it
    (Linux: writing 5 to clear_refs), so that what imports held briefly does not count. Without
    that, the peak so far, and the growth of the peak is all that is measured."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return _status_kib("VmRSS") * 1024
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux reports KiB


def _peak_rss():
    try:
        return _status_kib("VmHWM") * 1024
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measured(method, data, settings):
    # Libraries are imported, and k-means run once on a few points (its first call imports more and
    # starts threads), before anything is measured, so that time and memory are the method's own.
    from sklearn.cluster import KMeans, MiniBatchKMeans  # noqa: F401

    import mervane  # noqa: F401
    import mervane_sklearn  # noqa: F401

    KMeans(2, n_init=1).fit(np.arange(8.0).reshape(4, 2))
    before = _start_peak()
    outcome = METHODS[method](data, settings)
    outcome.peak_memory = _peak_rss() - before
    return outcome


def in_fresh_process(function, *args):
    """Runs function(*args) in a new process: a process's peak memory only ever grows."""
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        return pool.submit(function, *args).result()


# --- evaluation ------------------------------------------------------------------------------------


def _nearest_sq(batch, centres):
    """Squared distance of every row to its nearest centre: the nearest found with the fast form
    |x|^2 - 2 x.c + |c|^2 (|x|^2 left out, the same for every centre), the distance then taken from
    the differences, which keeps the digits the fast form cancels when rows lie far from the origin."""
    nearest = ((centres**2).sum(1)[None, :] - 2.0 * batch @ centres.T).argmin(1)
    diff = batch - centres[nearest]
    return np.einsum("ij,ij->i", diff, diff)


def costs_and_sample(data, centre_sets, sample_size, seed, batch_rows=100_000):
    """The k-means cost (sum of squared distances to the nearest centre) of each set of centres
    over the whole stream, walked batch by batch, and a uniform sample of the stream for the picture."""
    rng = np.random.default_rng([seed, 4])
    keep = min(1.0, sample_size / data.n_points)
    totals = np.zeros(len(centre_sets))
    sample = []
    for batch in data.batches(batch_rows):
        for i, centres in enumerate(centre_sets):
            totals[i] += _nearest_sq(batch, centres).sum()
        sample.append(batch[rng.random(len(batch)) < keep])
    return totals, np.concatenate(sample)


def far_found(data, centres):
    """How many of the tiny far clusters have a centre within 3 of their mean (their points lie
    within about 4 of it, the other clusters 60 or more away)."""
    if not isinstance(data, FarClusters):
        return None
    gaps = np.linalg.norm(data.far_means()[:, None, :] - centres[None, :, :], axis=2).min(1)
    return int((gaps < 3.0).sum())


@dataclass
class Result:
    data: object
    outcomes: dict
    sample: np.ndarray
    found: dict = field(default_factory=dict)


def compare(data, settings, methods=tuple(METHODS), fresh=True):
    print(f"\n{data.name}", flush=True)
    outcomes = {}
    for method in methods:
        print(f"  {method} ...", end="", flush=True)
        outcomes[method] = (
            in_fresh_process(measured, method, data, settings) if fresh else measured(method, data, settings)
        )
        print(f" {outcomes[method].seconds:.1f} s", flush=True)
    costs, sample = costs_and_sample(data, [o.centres for o in outcomes.values()], settings.sample, settings.seed)
    for outcome, cost in zip(outcomes.values(), costs, strict=True):
        outcome.cost = cost
    return Result(data, outcomes, sample, {m: far_found(data, o.centres) for m, o in outcomes.items()})


def elbow(data, ks, settings):
    """Cost against k from one pass, for every k after a single pass: StreamingKMeans' estimate of
    its centres' cost (inertia_, from the coreset's weighted sample) and its certified upper bound
    (inertia_bound_, from the means and spreads); the true cost of those centres over the whole
    stream; and that of k-means on all points."""
    from sklearn.cluster import KMeans

    from mervane_sklearn import StreamingKMeans

    model = StreamingKMeans(
        ks[0], coreset_size=settings.coreset_size, n_init=settings.n_init, random_state=settings.seed
    )
    for batch in data.batches(settings.batch):
        model.partial_fit(batch)
    points = np.concatenate(list(data.batches(100_000)))
    curves = {
        "estimate (one pass)": [],
        "upper bound (one pass)": [],
        "those centres, over all points": [],
        "k-means on all points": [],
    }
    for k in ks:
        model.set_params(n_clusters=k)
        curves["estimate (one pass)"].append(model.inertia_)
        curves["upper bound (one pass)"].append(model.inertia_bound_)
        curves["those centres, over all points"].append(_nearest_sq(points, model.cluster_centers_).sum())
        full = KMeans(k, n_init=settings.n_init, random_state=settings.seed).fit(points)
        curves["k-means on all points"].append(full.inertia_)
    return {name: np.array(values) for name, values in curves.items()}


# --- report ----------------------------------------------------------------------------------------


def mib(n_bytes):
    return f"{n_bytes / 2**20:,.1f} MiB"


def table(results):
    any_far = any(v is not None for r in results for v in r.found.values())
    header = f"{'':26}{'points/s':>12}{'seconds':>9}{'peak memory':>13}{'cost / full':>13}" + (
        f"{'far found':>11}" if any_far else ""
    )
    lines = [header, "-" * len(header)]
    for r in results:
        lines.append(r.data.name)
        full = r.outcomes["k-means on all points"].cost if "k-means on all points" in r.outcomes else None
        for method, o in r.outcomes.items():
            ratio = f"{o.cost / full:>13.3f}" if full else f"{'-':>13}"
            found = r.found[method]
            far = (f"{found:>9}/{r.data.n_far}" if found is not None else f"{'':>11}") if any_far else ""
            lines.append(
                f"  {method:24}{r.data.n_points / o.seconds:>12,.0f}{o.seconds:>9.2f}"
                f"{mib(o.peak_memory):>13}{ratio}{far}"
            )
    return "\n".join(lines)


LEGEND = (
    "points/s: points divided by the seconds spent summarizing and clustering (generating or loading\n"
    "the stream excluded); peak memory: the most the process's resident memory grew by during the run,\n"
    "the data held in memory included; cost / full: the k-means cost of the centres (sum of squared\n"
    "distances of all points to their nearest centre) divided by that of k-means on all points; far\n"
    "found: tiny far clusters with a centre within 3 of their mean."
)


# --- pictures --------------------------------------------------------------------------------------

STYLE = {
    "k-means on all points": dict(marker="o", s=120, facecolors="none", edgecolors="black", linewidths=1.4),
    "StreamingKMeans": dict(marker="x", s=70, c="tab:red", linewidths=2),
    "MiniBatchKMeans": dict(marker="^", s=45, facecolors="none", edgecolors="tab:blue", linewidths=1.3),
    "uniform sample": dict(marker="+", s=80, c="tab:green", linewidths=1.6),
    "store, unweighted": dict(marker="D", s=30, facecolors="none", edgecolors="tab:orange", linewidths=1.3),
}


def projection(sample):
    """The two principal axes of the sample (the identity in 2-D)."""
    mean = sample.mean(0)
    if sample.shape[1] <= 2:
        return lambda x: x - mean
    axes = np.linalg.svd(sample - mean, full_matrices=False)[2][:2]
    return lambda x: (x - mean) @ axes.T


def _save(fig, path):
    import matplotlib.pyplot as plt
    from PIL import Image  # comes with matplotlib

    fig.tight_layout()
    fig.canvas.draw()
    image = Image.fromarray(np.asarray(fig.canvas.buffer_rgba())).convert("RGB")
    plt.close(fig)
    # 256 colours lose nothing visible here and keep the file a fraction of the full-colour size.
    image.quantize(256).save(path, optimize=True)


def draw_centres(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, panels = plt.subplots(1, len(results), figsize=(5.6 * len(results), 5.2), dpi=96, squeeze=False)
    for ax, r in zip(panels[0], results, strict=True):
        project = projection(r.sample)
        s = project(r.sample)
        colours = np.clip(r.sample, 0, 1) if isinstance(r.data, PhotoPixels) else "0.6"
        ax.scatter(
            s[:, 0],
            s[:, 1],
            s=2,
            c=colours,
            alpha=0.5,
            linewidths=0,
            label=f"data ({len(s):,}-point sample)",
            rasterized=True,
        )
        for method, o in r.outcomes.items():
            c = project(o.centres)
            ax.scatter(
                c[:, 0],
                c[:, 1],
                label=f"{method} ({o.cost / r.outcomes['k-means on all points'].cost:.3f})"
                if "k-means on all points" in r.outcomes
                else method,
                **STYLE[method],
            )
        ax.set_title(r.data.name, fontsize=9)
        ax.set_xlabel("first principal axis")
        ax.set_ylabel("second principal axis")
        ax.legend(
            loc="best", fontsize=7, markerscale=0.8, framealpha=0.85, title="centres (cost / full)", title_fontsize=7
        )
    _save(fig, path)


def draw_elbow(data, ks, curves, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.4), dpi=96)
    for (name, values), marker in zip(curves.items(), "ovsx", strict=True):
        ax.plot(ks, values, marker=marker, label=name, fillstyle="none")
    ax.set_yscale("log")
    ax.set_xlabel("k")
    ax.set_ylabel("k-means cost over the stream")
    ax.set_title(f"elbow from one pass: {data.name}", fontsize=8)
    ax.legend(fontsize=8)
    ax.grid(alpha=0.3, which="both")
    _save(fig, path)


# --- command line ----------------------------------------------------------------------------------


def parse_args(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter
    )
    p.add_argument("--points", type=int, default=300_000, help="points of each mixture")
    p.add_argument(
        "--streams",
        nargs="+",
        choices=("spread", "photos", "far"),
        default=["spread", "photos", "far"],
        help="the streams to run",
    )
    p.add_argument(
        "--coreset-size",
        type=int,
        default=1000,
        help="coreset size, uniform sample size, and the store's bucket capacity",
    )
    p.add_argument("--store-buckets", type=int, default=12, help="buckets of the store")
    p.add_argument("--batch", type=int, default=10_000, help="points per batch")
    p.add_argument(
        "--n-init", type=int, default=10, help="k-means restarts (the best is kept), the same for every method"
    )
    p.add_argument(
        "--seed",
        type=int,
        default=0,
        help="seed of the streams and of every method (the store draws its own randomness)",
    )
    p.add_argument(
        "--elbow-k",
        type=int,
        nargs="*",
        default=[2, 4, 6, 8, 10, 12, 16],
        help="k of the elbow plot (none: no elbow plot)",
    )
    p.add_argument("--sample", type=int, default=6000, help="points of the data drawn in the picture")
    p.add_argument("--png", default="stream_demo.png", help="the picture of the centres")
    p.add_argument("--elbow-png", default="stream_demo_elbow.png", help="the elbow plot")
    args = p.parse_args(argv)
    for name in ("points", "coreset_size", "store_buckets", "batch", "n_init", "sample"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if any(k < 1 for k in args.elbow_k):
        p.error("--elbow-k values must be at least 1")
    if args.coreset_size < max(k for k in [20, 16, 10, *args.elbow_k]):
        p.error("--coreset-size must be at least the largest k: k-means runs on the summaries")
    if args.points < 1000:
        p.error("--points must be at least 1000")
    return args


def streams(args):
    chosen = {
        "spread": SpreadMixture(args.points, seed=args.seed),
        "photos": PhotoPixels(),
        "far": FarClusters(args.points, seed=args.seed),
    }
    return [chosen[name] for name in args.streams]


def main(argv=None):
    args = parse_args(argv)
    results = [compare(data, args) for data in streams(args)]
    print()
    print(table(results))
    print("\n" + LEGEND)
    draw_centres(results, args.png)
    print(f"\npicture of the centres: {args.png}")
    if args.elbow_k:
        data = SpreadMixture(args.points, seed=args.seed)
        ks = sorted(set(args.elbow_k))
        print(f"\nelbow: one pass over {data.name}, then k = {', '.join(map(str, ks))}", flush=True)
        curves = elbow(data, ks, args)
        print(f"{'k':>4}" + "".join(f"{name:>34}" for name in curves))
        for i, k in enumerate(ks):
            print(f"{k:>4}" + "".join(f"{values[i]:>34.5g}" for values in curves.values()))
        draw_elbow(data, ks, curves, args.elbow_png)
        print(f"elbow plot: {args.elbow_png}")


if __name__ == "__main__":
    main()
