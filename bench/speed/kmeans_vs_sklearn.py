"""Best of five k-means runs: mervane's getBestClusters against scikit-learn on the same points.

Draws 10^5 points of dimension 16 around 20 Gaussian centres, writes them as raw float64 for
bench_kmeans, runs its benchmarks (pruned against plain Lloyd, and getBestClusters(5, ...)), times
scikit-learn's KMeans(n_clusters=20, init="k-means++", n_init=5, algorithm="elkan") on the same
points, and prints medians and the ratio. Both sides are also scored by the sum of squared
distances of the points to the returned centres.

scikit-learn is needed for this benchmark only (pip install scikit-learn):

    python3 -m bench.speed.kmeans_vs_sklearn --bench build/release/bench/cpp/bench_kmeans
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_info, threadpool_limits

from bench.common import blobs, kmeans_cost, load


def run_native(bench, points_path, centres_path, d, repetitions):
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        subprocess.run(
            [
                bench,
                f"--points={points_path}",
                f"--dim={d}",
                f"--centres-out={centres_path}",
                f"--benchmark_repetitions={repetitions}",
                "--benchmark_report_aggregates_only=true",
                f"--benchmark_out={report.name}",
                "--benchmark_out_format=json",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        with open(report.name) as f:
            results = json.load(f)["benchmarks"]
    medians = {}
    for r in results:
        if r.get("aggregate_name") == "median":
            medians[r["run_name"]] = r
    return medians


def time_sklearn(points, k, repetitions, threads):
    seconds, cpu, models = [], [], []  # the last fitted model is kept for scoring
    with threadpool_limits(limits=threads):
        for _ in range(repetitions):
            model = KMeans(n_clusters=k, init="k-means++", n_init=5, algorithm="elkan")
            begin, begin_cpu = time.perf_counter(), time.process_time()
            model.fit(points)
            seconds.append(time.perf_counter() - begin)
            cpu.append(time.process_time() - begin_cpu)
            models.append(model)
    return statistics.median(seconds), statistics.median(cpu), models[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default="build/release/bench/cpp/bench_kmeans", help="the bench_kmeans program")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--d", type=int, default=16)
    parser.add_argument("--centres", type=int, default=20, help="Gaussian centres the points are drawn around")
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()
    k = 20  # fixed in bench_kmeans

    print(f"{load()} at the start")
    points = blobs(args.n, args.d, args.centres, args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        points_path = os.path.join(tmp, "points.f64")
        centres_path = os.path.join(tmp, "centres.f64")
        np.ascontiguousarray(points, dtype=np.float64).tofile(points_path)
        native = run_native(args.bench, points_path, centres_path, args.d, args.repetitions)
        native_centres = np.fromfile(centres_path, dtype=np.float64).reshape(k, args.d)

    cores = os.cpu_count()
    sk_all, sk_all_cpu, model_all = time_sklearn(points, k, args.repetitions, cores)
    sk_one, sk_one_cpu, _ = time_sklearn(points, k, args.repetitions, 1)
    pools = ", ".join(f"{p['internal_api']} ({p['num_threads']} threads)" for p in threadpool_info())

    pruned = native["KMeans/pruned/real_time"]
    plain = native["KMeans/plain/real_time"]
    best = native["BestOfFiveRuns/real_time"]
    ms = 1e-3  # benchmark times are in milliseconds
    print(
        f"{args.n} points, d = {args.d}, {args.centres} Gaussian centres, k = {k}; "
        f"medians of {args.repetitions} repetitions"
    )
    print(f"kMeans, same start centroids ({int(plain['passes'])} passes, same clusters):")
    for name, r in (("pruned", pruned), ("plain", plain)):
        print(
            f"  {name:7s} {r['real_time']:9.1f} ms  cpu {r['cpu_time']:9.1f} ms  "
            f"{r['distances']:13,.0f} distance evaluations"
        )
    print(
        f"  plain / pruned: {plain['real_time'] / pruned['real_time']:.2f}x wall time, "
        f"{plain['cpu_time'] / pruned['cpu_time']:.2f}x cpu time, "
        f"{plain['distances'] / pruned['distances']:.1f}x distance evaluations"
    )
    mine, mine_cpu = best["real_time"] * ms, best["cpu_time"] * ms
    print("best of five seeded runs (wall time, CPU time of all threads):")
    print(f"  getBestClusters(5, ...)        {mine:7.3f} s  cpu {mine_cpu:7.3f} s  (1 thread)")
    print(
        f"  scikit-learn, {cores} threads       {sk_all:7.3f} s  cpu {sk_all_cpu:7.3f} s  "
        f"ratio mervane / scikit-learn: wall {mine / sk_all:.2f}, cpu {mine_cpu / sk_all_cpu:.2f}"
    )
    print(
        f"  scikit-learn, 1 thread         {sk_one:7.3f} s  cpu {sk_one_cpu:7.3f} s  "
        f"ratio mervane / scikit-learn: wall {mine / sk_one:.2f}, cpu {mine_cpu / sk_one_cpu:.2f}"
    )
    print(
        f"  sum of squared distances to the centres: mervane {kmeans_cost(points, native_centres):.6g}, "
        f"scikit-learn {kmeans_cost(points, model_all.cluster_centers_):.6g} "
        f"(its best run took {model_all.n_iter_} iterations)"
    )
    print(f"  thread pools: {pools}; scikit-learn {__import__('sklearn').__version__}")
    print(f"{load()} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
