"""One pass of StreamingKMeans on real data against what a user would pick instead.

Data sets: "texts", the docstrings of the installed Python packages embedded by
sentence-transformers/all-MiniLM-L6-v2 (384 dimensions, unit rows; made once by
bench/quality/text_corpus.py) and "fashion", Fashion-MNIST's 70,000 images of 784 pixels (Debian's
dataset-fashion-mnist), both as float32. Each is streamed in batches of 10,000 rows, shuffled
(a permutation drawn from the seed) and ordered (sorted by category: the texts' package, the
images' class), as real streams come.

Methods, each at n_clusters = k:
  StreamingKMeans   mervane_sklearn.StreamingKMeans(k, random_state=seed) with its defaults (or
                    --coreset-size / --param), fed through partial_fit, then cluster_centers_
                    (in brackets in the table: centers_source_, where its centres came from)
  MiniBatchKMeans   scikit-learn's, its defaults (random_state=seed), partial_fit over the same
                    batches
  reservoir         a uniform sample of as many rows as the coreset holds (what a reservoir keeps
                    of the stream in the same memory), clustered by KMeans(k, n_init=3)
  FAISS             faiss.Kmeans(d, k) with its defaults, trained on all rows in memory
  KMeans            scikit-learn's KMeans(k, n_init=3, random_state=0) on all rows: the reference

Figures: the k-means cost of each method's centres over all rows divided by the reference's (exact,
float64, one blocked pass over the rows for all methods at once); for StreamingKMeans also its own
estimate inertia_ and certified bound inertia_bound_ divided by its true cost; and the whole job's
seconds (every batch through partial_fit, then the centres) of the two streaming methods on one
thread and on all the cores the process may use (threadpoolctl). Medians over the seeds, the
worst seed (farthest from 1) in brackets. The reference's and FAISS's centres are computed once per
data set and k and kept in build/real_data/ (KMeans at k = 1000 takes minutes).

    python3 -m bench.quality.real_data                               # both data sets, k = 20, 100, 500, 1000
    python3 -m bench.quality.real_data --only texts --k 100 --seeds 0
    python3 -m bench.quality.real_data --order ordered --coreset-size 5000
    python3 -m bench.quality.real_data --param n_init=3 --param buffer_factor=16
    python3 -m bench.quality.real_data --json results.json           # every run's figures as well
    python3 -m bench.quality.real_data --tables a.json b.json        # the tables of saved runs

Needs mervane, scikit-learn, threadpoolctl and faiss-cpu (pip install -r bench/requirements.txt).
Pin it to the cores it may use (taskset): "all cores" are those.
"""

from __future__ import annotations

import argparse
import ast
import hashlib
import json
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

from bench.common import (
    REAL_DATA,
    chunks,
    fashion_mnist,
    fashion_mnist_labels,
    have_fashion_mnist,
    kmeans_costs,
    load,
    streamed,
    text_embeddings,
    uniform_rows,
)

BATCH = 10_000
KS = (20, 100, 500, 1000)
# k above rows / MIN_ROWS_PER_CLUSTER is left out: too few rows per cluster to say much.
MIN_ROWS_PER_CLUSTER = 50
ORDERS = ("shuffled", "ordered")
DATASETS = ("texts", "fashion")


# --- data ------------------------------------------------------------------------------------------


def dataset(name: str) -> tuple[np.ndarray, np.ndarray]:
    """Rows (C-contiguous float32) and the category of every row."""
    if name == "texts":
        X, categories = text_embeddings()
    elif name == "fashion":
        if not have_fashion_mnist():
            raise FileNotFoundError("no Fashion-MNIST: apt-get install dataset-fashion-mnist")
        X, categories = fashion_mnist(), fashion_mnist_labels()
    else:
        raise ValueError(f"unknown data set {name!r}: one of {', '.join(DATASETS)}")
    return np.ascontiguousarray(X, dtype=np.float32), categories


def fingerprint(X: np.ndarray) -> str:
    """Names the reference files: a rebuilt data set gets references of its own."""
    return hashlib.sha1(X.data).hexdigest()[:12]


def stream_order(categories: np.ndarray, order: str, seed: int) -> np.ndarray:
    if order == "shuffled":
        return np.random.default_rng(seed).permutation(len(categories))
    if order == "ordered":
        return np.argsort(categories, kind="stable")
    raise ValueError(f"unknown order {order!r}: one of {', '.join(ORDERS)}")


# --- the reference, FAISS --------------------------------------------------------------------------


def references(name: str, X: np.ndarray, k: int) -> dict:
    """Cost and centres of KMeans (n_init=3) and FAISS on all rows, made once and kept."""
    path = REAL_DATA / f"reference-{name}-{fingerprint(X)}-k{k}.npz"
    if path.exists():
        with np.load(path) as saved:
            return {key: saved[key] for key in saved.files}
    import faiss
    from sklearn.cluster import KMeans

    print(f"  reference for {name} at k = {k} (kept in {path.name})", flush=True)
    start = time.perf_counter()
    kmeans = KMeans(k, n_init=3, random_state=0).fit(X).cluster_centers_
    kmeans_seconds = time.perf_counter() - start
    start = time.perf_counter()
    model = faiss.Kmeans(X.shape[1], k)
    model.train(X)
    faiss_seconds = time.perf_counter() - start
    kmeans_cost, faiss_cost = kmeans_costs(X, [kmeans, model.centroids])
    out = {
        "kmeans": kmeans,
        "faiss": model.centroids.astype(np.float64),
        "kmeans_cost": np.float64(kmeans_cost),
        "faiss_cost": np.float64(faiss_cost),
        "kmeans_seconds": np.float64(kmeans_seconds),
        "faiss_seconds": np.float64(faiss_seconds),
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path.with_suffix(".tmp.npz"), **out)
    path.with_suffix(".tmp.npz").replace(path)
    return out


# --- one run ---------------------------------------------------------------------------------------


def timed_stream(make, batches: list[np.ndarray], threads: int | None):
    """The model, the seconds of its whole job (every batch, then the centres) and its centres, on
    `threads` threads (None: as many as the process may use)."""
    from threadpoolctl import threadpool_limits

    model = make()
    with threadpool_limits(threads if threads is not None else len(os.sched_getaffinity(0))):
        seconds, centres = streamed(model, batches)
    return model, seconds, np.asarray(centres, dtype=np.float64)


def run(X: np.ndarray, categories: np.ndarray, k: int, seed: int, order: str, params: dict, reference: dict) -> dict:
    from sklearn.cluster import KMeans, MiniBatchKMeans

    from mervane_sklearn import StreamingKMeans

    # The batches are made before the clock starts: what is timed is the methods' own work.
    permuted = X[stream_order(categories, order, seed)]
    batches = [np.ascontiguousarray(batch) for batch in chunks(permuted, BATCH)]
    del permuted

    def streaming():
        return StreamingKMeans(k, random_state=seed, **params)

    def minibatch():
        return MiniBatchKMeans(k, random_state=seed)

    ours, ours_one, centres = timed_stream(streaming, batches, 1)
    ours_all, ours_all_seconds, centres_all = timed_stream(streaming, batches, None)
    _, mbk_one, mbk_centres = timed_stream(minibatch, batches, 1)
    _, mbk_all, _ = timed_stream(minibatch, batches, None)
    size = ours.get_params()["coreset_size"]
    sample = uniform_rows(X, min(size, len(X)), seed)
    reservoir = KMeans(k, n_init=3, random_state=seed).fit(sample).cluster_centers_
    true, mbk, res = kmeans_costs(X, [centres, mbk_centres, reservoir])
    ref = float(reference["kmeans_cost"])
    return {
        "k": k,
        "seed": seed,
        "order": order,
        "coreset_size": size,
        "streaming": true / ref,
        "inertia": ours.inertia_ / true,
        "bound": ours.inertia_bound_ / true,
        "minibatch": mbk / ref,
        "reservoir": res / ref,
        "faiss": float(reference["faiss_cost"]) / ref,
        "streaming_seconds_one": ours_one,
        "streaming_seconds_all": ours_all_seconds,
        "minibatch_seconds_one": mbk_one,
        "minibatch_seconds_all": mbk_all,
        # Which of the estimator's candidate centres it gave, where it says.
        "source": getattr(ours, "centers_source_", "coreset"),
        # The engine promises the same centres for any number of threads.
        "threads_agree": bool(np.array_equal(centres, centres_all)),
    }


# --- the table -------------------------------------------------------------------------------------


def _ratio(runs: list[dict], key: str) -> str:
    values = [r[key] for r in runs]
    median = f"{statistics.median(values):.3f}"
    if len(values) == 1:
        return median
    worst = max(values, key=lambda v: abs(v - 1.0))
    return f"{median} [{worst:.3f}]"


def _seconds(runs: list[dict], key: str) -> str:
    one = statistics.median(r[f"{key}_seconds_one"] for r in runs)
    many = statistics.median(r[f"{key}_seconds_all"] for r in runs)
    return f"{one:.2f} / {many:.2f}"


def table(name: str, n: int, d: int, runs: list[dict], cores: int | str) -> str:
    lines = [
        f"{name}: {n:,} x {d}, batches of {BATCH:,}; cost over all rows / KMeans on all rows (n_init=3); "
        f"seconds on 1 / {cores} threads",
        "",
        "| k | order | StreamingKMeans | inertia_ / true | inertia_bound_ / true | MiniBatchKMeans "
        "| reservoir | FAISS | StreamingKMeans s | MiniBatchKMeans s |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for k in sorted({r["k"] for r in runs}):
        for order in ORDERS:
            group = [r for r in runs if r["k"] == k and r["order"] == order]
            if not group:
                continue
            cells = [_ratio(group, key) for key in ("streaming", "inertia", "bound", "minibatch", "reservoir")]
            sources = sorted({r.get("source", "coreset") for r in group})
            cells[0] += f" ({'/'.join(sources)})"
            cells += [f"{group[0]['faiss']:.3f}", _seconds(group, "streaming"), _seconds(group, "minibatch")]
            lines.append(f"| {k} | {order} | " + " | ".join(cells) + " |")
    if not all(r["threads_agree"] for r in runs):
        lines += ["", "StreamingKMeans gave different centres on one thread and on all of them in some runs."]
    return "\n".join(lines)


# --- main ------------------------------------------------------------------------------------------


def parse_param(text: str) -> tuple[str, object]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected name=value, got {text!r}")
    try:
        return name, ast.literal_eval(value)
    except (ValueError, SyntaxError):
        return name, value  # a string such as init=tree


def print_tables(saved: list[dict]) -> None:
    """The tables of saved runs (--json files), one per data set, the runs of all files together."""
    runs: dict[str, list[dict]] = {}
    shapes, cores = {}, set()
    for one in saved:
        cores.add(one["cores"])
        for name, group in one["results"].items():
            runs.setdefault(name, []).extend(group)
            shapes[name] = one["shapes"][name]
    print(
        "\n\n".join(
            table(name, *shapes[name], group, "/".join(map(str, sorted(cores)))) for name, group in runs.items()
        )
    )


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", choices=DATASETS, action="append", help="one data set (repeat for more)")
    parser.add_argument("--k", type=int, nargs="+", default=list(KS), help="numbers of clusters (%(default)s)")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2], help="seeds (%(default)s)")
    parser.add_argument("--order", choices=ORDERS, action="append", help="one stream order (repeat for more)")
    parser.add_argument("--coreset-size", type=int, help="StreamingKMeans's coreset_size (and the reservoir's rows)")
    parser.add_argument(
        "--param",
        type=parse_param,
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="another StreamingKMeans keyword argument (repeat for more)",
    )
    parser.add_argument("--json", type=Path, help="also write every run's figures to this file, run by run")
    parser.add_argument(
        "--tables", type=Path, nargs="+", metavar="JSON", help="print the tables of the runs saved in these files"
    )
    args = parser.parse_args(argv)
    if args.tables:
        print_tables([json.loads(path.read_text()) for path in args.tables])
        return
    params = dict(args.param)
    if args.coreset_size is not None:
        params["coreset_size"] = args.coreset_size
    cores = len(os.sched_getaffinity(0))
    print(f"# {' '.join(sys.argv)}", flush=True)
    print(f"# {load()}; StreamingKMeans parameters {params or 'defaults'}", flush=True)
    saved = {"argv": sys.argv, "params": params, "cores": cores, "shapes": {}, "results": {}}
    for name in args.only or DATASETS:
        X, categories = dataset(name)
        saved["shapes"][name] = X.shape
        runs = saved["results"][name] = []
        for k in args.k:
            if k * MIN_ROWS_PER_CLUSTER > len(X):
                print(f"  {name}: k = {k} left out ({len(X):,} rows)", flush=True)
                continue
            reference = references(name, X, k)
            for order in args.order or ORDERS:
                for seed in args.seeds:
                    runs.append(run(X, categories, k, seed, order, params, reference))
                    r = runs[-1]
                    print(
                        f"  {name} k={k} {order} seed={seed}: {r['streaming']:.4f} (inertia_ {r['inertia']:.4f}, "
                        f"bound {r['bound']:.4f}), MiniBatchKMeans {r['minibatch']:.4f}, reservoir "
                        f"{r['reservoir']:.4f}; {r['streaming_seconds_one']:.2f} s against "
                        f"{r['minibatch_seconds_one']:.2f} s",
                        flush=True,
                    )
                    if args.json:
                        args.json.write_text(json.dumps(saved, indent=1))
    print(f"# {load()}")
    print()
    print_tables([json.loads(json.dumps(saved))])


if __name__ == "__main__":
    main()
