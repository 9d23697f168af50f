"""Stream clustering side by side: mervane against what a user would pick instead.

Every configuration runs in a fresh subprocess (so peak memory is its own), on the same data. Two
streams: "mixture", a Gaussian mixture of 20 clusters of unequal sizes, five of them small and far
from the rest, generated batch by batch from a fixed seed and never stored (except by the full-data
reference); and "photos", the 546,560 pixel colours of scikit-learn's two sample photographs in
raster order (k=16), a stream that is far from shuffled.

Methods
  estimator    mervane_sklearn.StreamingKMeans(k, coreset_size=m) fed through partial_fit, then
               its cluster_centers_ (weighted KMeans over the coreset)
  mervane      ClusteredPoints(nBuckets, m) fed with insertVectors, then getRepresentatives(),
               then KMeans(k) on the representatives (unweighted)
  minibatch    MiniBatchKMeans(k, batch_size=1024, n_init=3) fed through partial_fit
  birch        Birch(threshold=sqrt(d)) fed through partial_fit, global step to k clusters at the end
               (small n of the mixture only: it is slow)
  reservoir    a uniform reservoir sample of m rows, then KMeans(k) on it
  reference    KMeans(k, n_init=10) on the whole data, where it fits

Figures: streaming throughput (points per second over the insertion loop only), peak resident
memory (and its growth over the process after imports), the extraction time (what it takes to get
centres once the stream has ended) and quality = k-means cost of the final centres on the whole
data / the reference's cost. Throughput and memory are medians over --repeat runs.

    python3 -m bench.quality.compare              # the default grid, writes bench/quality/RESULTS.md and .png
    python3 -m bench.quality.compare --grid quick # a small grid to check the harness
    python3 -m bench.quality.compare --grid full  # adds n = 10^7 and the long runs left out by default
    python3 -m bench.quality.compare one mervane 1000000 16 1000   # one run, JSON on stdout
    python3 -m bench.quality.compare one estimator 0 3 1000 --stream photos

Needs mervane, scikit-learn, threadpoolctl and matplotlib (pip install -r bench/requirements.txt).
BLAS and OpenMP are pinned to one thread for every method, as mervane runs on one.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import io
import json
import math
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from bench.common import ROOT, kmeans_cost, load, photo_pixels

K = 20
PHOTO_K = 16
BATCH = 10_000
SEED = 2026
HERE = Path(__file__).resolve().parent


# --------------------------------------------------------------------------------------------
# Data


def mixture(d: int):
    """Centres, spreads and weights of the mixture: 15 clusters of unequal sizes in a box, 5 small
    ones far away, all of unit spread."""
    rng = np.random.default_rng([SEED, d])
    centres = rng.uniform(-10, 10, size=(K, d))
    far = rng.normal(size=(5, d))
    centres[15:] = 40 * far / np.linalg.norm(far, axis=1, keepdims=True)
    spreads = np.ones(K)
    weights = np.concatenate([rng.uniform(1, 10, size=15), np.full(5, 0.02)])
    return centres, spreads, weights / weights.sum()


def clusters(stream: str) -> int:
    return PHOTO_K if stream == "photos" else K


def shape(stream: str, n: int, d: int):
    """(n, d) of the stream: the photos have theirs whatever is asked."""
    return (546_560, 3) if stream == "photos" else (n, d)


def batches(n: int, d: int, stream: str = "mixture"):
    """The stream, batch after batch; the same rows on every call."""
    if stream == "photos":
        pixels = photo_pixels()
        for start in range(0, len(pixels), BATCH):
            yield pixels[start : start + BATCH]
        return
    centres, spreads, weights = mixture(d)
    for b, start in enumerate(range(0, n, BATCH)):
        size = min(BATCH, n - start)
        rng = np.random.default_rng([SEED, d, b])
        labels = rng.choice(K, size=size, p=weights)
        yield centres[labels] + spreads[labels, None] * rng.standard_normal((size, d))


def cost(n: int, d: int, centres: np.ndarray, stream: str = "mixture") -> float:
    """Sum of squared distances of the whole stream to the nearest centre."""
    return sum(kmeans_cost(x, centres) for x in batches(n, d, stream))


# --------------------------------------------------------------------------------------------
# One run


def final_kmeans(points: np.ndarray, k: int) -> np.ndarray:
    from sklearn.cluster import KMeans

    return KMeans(n_clusters=k, n_init=10, random_state=0).fit(points).cluster_centers_


def timed_feed(feed, n, d, stream):
    """Seconds spent in feed(batch) over the stream's batches, generation left out."""
    insert = 0.0
    for x in batches(n, d, stream):
        t = time.perf_counter()
        feed(x)
        insert += time.perf_counter() - t
    return insert


def run_estimator(n, d, m, stream):
    from mervane_sklearn import StreamingKMeans

    model = StreamingKMeans(clusters(stream), coreset_size=m, n_init=10, random_state=0)
    insert = timed_feed(model.partial_fit, n, d, stream)
    t = time.perf_counter()
    centres = model.cluster_centers_
    return insert, time.perf_counter() - t, centres, {}


def run_mervane(n, d, m, stream):
    import mervane

    n_buckets = max(2, math.ceil(math.log2(max(n / m, 1))) + 2)
    with contextlib.redirect_stdout(io.StringIO()):
        store = mervane.ClusteredPoints(n_buckets, m)
    insert = timed_feed(lambda x: store.insertVectors(x, x.shape[0]), n, d, stream)
    t = time.perf_counter()
    reps = store.getRepresentatives()
    centres = final_kmeans(reps, clusters(stream))
    return insert, time.perf_counter() - t, centres, {"buckets": n_buckets}


def run_minibatch(n, d, m, stream):
    from sklearn.cluster import MiniBatchKMeans

    model = MiniBatchKMeans(n_clusters=clusters(stream), batch_size=1024, n_init=3, random_state=0)
    insert = timed_feed(model.partial_fit, n, d, stream)
    return insert, 0.0, model.cluster_centers_, {}


def run_birch(n, d, m, stream):
    from sklearn.cluster import Birch

    # The default threshold (0.5), and even half the clusters' radius, leaves most rows of these
    # unit-spread clusters in subclusters of their own, and the global step then needs memory
    # quadratic in their number (23 GB at n = 10^5, d = 16); a threshold of the clusters' radius
    # keeps Birch usable. The global clustering runs once, at the end, rather than after every
    # batch as n_clusters=20 during partial_fit would.
    model = Birch(n_clusters=None, threshold=math.sqrt(d))
    insert = timed_feed(model.partial_fit, n, d, stream)
    t = time.perf_counter()
    model.set_params(n_clusters=clusters(stream))
    model.partial_fit()
    labels, sub = model.subcluster_labels_, model.subcluster_centers_
    centres = np.array([sub[labels == j].mean(axis=0) for j in np.unique(labels)])
    return insert, time.perf_counter() - t, centres, {"subclusters": int(sub.shape[0])}


def run_reservoir(n, d, m, stream):
    rng = np.random.default_rng([SEED, 7])
    sample = np.empty((m, d))
    seen = 0
    insert = 0.0
    for x in batches(n, d, stream):
        t = time.perf_counter()
        fill = min(max(m - seen, 0), x.shape[0])
        sample[seen : seen + fill] = x[:fill]
        rest = np.arange(seen + fill, seen + x.shape[0])
        if rest.size:
            slot = rng.integers(0, rest + 1)
            keep = slot < m
            sample[slot[keep]] = x[fill:][keep]
        seen += x.shape[0]
        insert += time.perf_counter() - t
    t = time.perf_counter()
    centres = final_kmeans(sample[: min(m, seen)], clusters(stream))
    return insert, time.perf_counter() - t, centres, {}


def run_reference(n, d, m, stream):
    from sklearn.cluster import KMeans

    t = time.perf_counter()
    data = np.concatenate(list(batches(n, d, stream)))
    insert = time.perf_counter() - t
    t = time.perf_counter()
    centres = KMeans(n_clusters=clusters(stream), n_init=10, random_state=0).fit(data).cluster_centers_
    return insert, time.perf_counter() - t, centres, {}


METHODS = {
    "estimator": run_estimator,
    "mervane": run_mervane,
    "minibatch": run_minibatch,
    "birch": run_birch,
    "reservoir": run_reservoir,
    "reference": run_reference,
}


def one(method: str, n: int, d: int, m: int, stream: str = "mixture") -> dict:
    import sklearn.cluster  # noqa: F401  (imported before the baseline is read)
    from threadpoolctl import threadpool_limits

    if method == "estimator":
        import mervane_sklearn  # noqa: F401
    n, d = shape(stream, n, d)
    with threadpool_limits(1):
        baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        insert, extract, centres, extra = METHODS[method](n, d, m, stream)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        quality_cost = cost(n, d, np.asarray(centres), stream)
    return {
        "method": method,
        "stream": stream,
        "n": n,
        "d": d,
        "m": m,
        "points_per_s": n / insert if method != "reference" else None,
        "extract_s": extract,
        "peak_rss_mib": peak / 1024,
        "rss_growth_mib": (peak - baseline) / 1024,
        "cost": quality_cost,
        **extra,
    }


# --------------------------------------------------------------------------------------------
# The grid


def grid(size: str):
    """(method, stream, n, d, m) runs: throughput and memory scaling at d=16, quality across d and
    m, and the raster-ordered photos. "default" leaves out what takes longest (n = 10^7, d=2 and 64
    at n = 10^5, m = 200 and 5000 at n = 10^5, Birch beyond d=16); "full" runs everything."""
    streaming = ("estimator", "mervane", "reservoir")
    if size == "quick":
        return [(meth, "mixture", 100_000, 16, 1000) for meth in METHODS] + [
            (meth, "photos", 0, 3, 1000) for meth in METHODS if meth != "birch"
        ]
    full = size == "full"
    runs = []
    for d in (2, 16, 64):
        for n in (100_000, 1_000_000):
            if not full and d != 16 and n != 1_000_000:
                continue
            runs.append(("reference", "mixture", n, d, 0))
            runs.append(("minibatch", "mixture", n, d, 0))
            for m in (200, 1000, 5000) if d == 16 and (full or n == 1_000_000) else (1000,):
                runs += [(meth, "mixture", n, d, m) for meth in streaming]
        if full or d == 16:
            runs.append(("birch", "mixture", 100_000, d, 0))
    runs += [("reference", "photos", 0, 3, 0), ("minibatch", "photos", 0, 3, 0)]
    runs += [(meth, "photos", 0, 3, 1000) for meth in streaming]
    if full:
        runs += [(meth, "mixture", 10_000_000, 16, 1000) for meth in ("estimator", "mervane")] + [
            ("minibatch", "mixture", 10_000_000, 16, 0)
        ]
    return runs


def subprocess_run(config, timeout):
    method, stream, n, d, m = config
    cmd = [sys.executable, "-m", __spec__.name, "one", method, str(n), str(d), str(m), "--stream", stream]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=True, cwd=ROOT)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as failure:
        print(f"{config}: {type(failure).__name__}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def collect(runs, repeat, timeout):
    results = []
    for config in runs:
        reps = 1 if config[0] in ("reference", "birch") else repeat
        samples = [r for r in (subprocess_run(config, timeout) for _ in range(reps)) if r is not None]
        if not samples:
            continue
        merged = dict(samples[0])
        for key in ("points_per_s", "extract_s", "peak_rss_mib", "rss_growth_mib", "cost"):
            values = [s[key] for s in samples if s[key] is not None]
            merged[key] = statistics.median(values) if values else None
        results.append(merged)
        print(json.dumps(merged), file=sys.stderr)
    return results


def with_quality(results):
    refs = {(r["stream"], r["n"], r["d"]): r["cost"] for r in results if r["method"] == "reference"}
    for r in results:
        ref = refs.get((r["stream"], r["n"], r["d"]))
        r["quality"] = r["cost"] / ref if ref else None
    return results


def environment(load_at_start: str) -> str:
    import sklearn
    from threadpoolctl import threadpool_info

    cpu = next(
        (line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
        platform.processor(),
    )
    blas = ", ".join(
        f"{i['internal_api']} {i.get('version')} ({i.get('architecture', '-')})" for i in threadpool_info()
    )
    return (
        f"- date: {datetime.date.today().isoformat()}; {load_at_start} at the start, {load()} at the end\n"
        f"- machine: {cpu}, {os.cpu_count()} cores, Python {platform.python_version()}\n"
        f"- numpy {np.__version__}, scikit-learn {sklearn.__version__}; libraries: {blas}; all pinned to 1 thread\n"
        f"- data: mixture = {K} unit-spread clusters of unequal sizes (5 small and far), seed {SEED}; photos = the "
        f"546,560 pixels of scikit-learn's sample photographs in raster order, k={PHOTO_K}; batches of {BATCH} rows\n"
    )


def fmt(value, pattern):
    return "-" if value is None else format(value, pattern)


def write_report(results, path: Path, grid_name: str, load_at_start: str):
    lines = [
        "# Stream clustering, side by side",
        "",
        f"Produced by `python3 -m bench.quality.compare --grid {grid_name}` (medians of repeated runs, each in a fresh "
        "process).",
        "",
        environment(load_at_start),
        "quality = k-means cost of the method's k centres on the whole stream / cost of full-data KMeans(n_init=10).",
        "estimator = mervane_sklearn.StreamingKMeans (weighted coreset); "
        "mervane = the store's unweighted representatives.",
        "",
        "| method | stream | n | d | m | points/s | peak RSS MiB | RSS growth MiB | extraction s | quality |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in results:
        lines.append(
            f"| {r['method']} | {r['stream']} | {r['n']:,} | {r['d']} | {r['m'] or '-'} "
            f"| {fmt(r['points_per_s'], ',.0f')} | {r['peak_rss_mib']:.0f} | {r['rss_growth_mib']:.1f} "
            f"| {r['extract_s']:.3f} | {fmt(r['quality'], '.4f')} |"
        )
    path.write_text("\n".join(lines) + "\n")


def plot(results, prefix: Path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 5.2), gridspec_kw={"width_ratios": [1, 1, 1.2]})
    streaming = [
        r
        for r in results
        if r["stream"] == "mixture"
        and r["d"] == 16
        and r["method"] in ("estimator", "mervane", "minibatch")
        and r["m"] in (0, 1000)
    ]
    for method in ("estimator", "mervane", "minibatch"):
        rows = sorted((r for r in streaming if r["method"] == method), key=lambda r: r["n"])
        ns = [r["n"] for r in rows]
        axes[0].plot(ns, [r["points_per_s"] for r in rows], marker="o", label=method)
        axes[1].plot(ns, [r["peak_rss_mib"] for r in rows], marker="o", label=method)
    for ax, title in zip(axes[:2], ("throughput (points/s), d=16", "peak RSS (MiB), d=16"), strict=True):
        ax.set_xscale("log")
        ax.set_title(title)
        ax.set_xlabel("n")
        ax.legend()
    quality = [
        r
        for r in results
        if r["quality"] is not None and (r["n"] == 1_000_000 or r["stream"] == "photos") and r["method"] != "reference"
    ]
    labels = [
        f"{r['method']}, {'photos' if r['stream'] == 'photos' else 'd=' + str(r['d'])}, m={r['m'] or '-'}"
        for r in quality
    ]
    colours = {
        "estimator": "tab:blue",
        "mervane": "tab:orange",
        "minibatch": "tab:green",
        "reservoir": "tab:red",
        "birch": "tab:purple",
    }
    axes[2].barh(range(len(quality)), [r["quality"] for r in quality], color=[colours[r["method"]] for r in quality])
    axes[2].set_yticks(range(len(quality)), labels, fontsize=6)
    axes[2].invert_yaxis()
    axes[2].axvline(1.0, color="black", linewidth=0.8)
    axes[2].set_xscale("log")
    axes[2].set_title("quality (cost / reference), n=10^6 and the photos")
    fig.tight_layout()
    fig.savefig(f"{prefix}.png", dpi=80)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    single = sub.add_parser("one", help="one run, JSON on stdout")
    single.add_argument("method", choices=sorted(METHODS))
    single.add_argument("n", type=int)
    single.add_argument("d", type=int)
    single.add_argument("m", type=int)
    single.add_argument("--stream", choices=("mixture", "photos"), default="mixture")
    parser.add_argument(
        "--grid",
        choices=("quick", "default", "full"),
        default="default",
        help="quick: a small grid to check the harness; full: adds n = 10^7 and the rest (see grid())",
    )
    parser.add_argument("--repeat", type=int, default=3, help="runs per configuration (median)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds before a run is abandoned")
    parser.add_argument("--out", type=Path, default=HERE / "RESULTS.md")
    args = parser.parse_args()
    if args.command == "one":
        print(json.dumps(one(args.method, args.n, args.d, args.m, args.stream)))
        return
    load_at_start = load()
    results = with_quality(collect(grid(args.grid), args.repeat, args.timeout))
    write_report(results, args.out, args.grid, load_at_start)
    plot(results, args.out.with_suffix(""))
    print(args.out.read_text())


if __name__ == "__main__":
    main()
