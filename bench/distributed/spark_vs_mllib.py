"""mervane_sklearn.spark.summarize against Spark ML's KMeans, on one Spark session and DataFrame.

1. 2,000,000 x 16 rows of a mixture of 20 Gaussians in 16 partitions, as Spark ML's `features`
   vector column, cached (and counted) before any clock starts; k=20 on local[2]. Runs alternate
   between summarize + reading the centres and pyspark.ml.clustering.KMeans(k=20).fit with its
   defaults (k-means||, initSteps 2, maxIter 20), each timed once untimed first; medians are
   compared. The cost of each one's centres over all rows is set beside the cost of one
   StreamingKMeans fed every row in one process.
2. summarize on local[1] against local[2]: one Spark context per process, so each run is a process
   of its own (building and caching the same DataFrame, one untimed summarize, then one timed), and
   the processes alternate between the two masters.

    python3 -m bench.distributed.spark_vs_mllib            # about ten minutes on 2 idle cores
    python3 -m bench.distributed.spark_vs_mllib --rounds 5
    python3 -m bench.distributed.spark_vs_mllib --only scaling
    python3 -m bench.distributed.spark_vs_mllib --only mllib --passes 2   # a Lloyd pass after the coreset

Spark ML's KMeans is run with its defaults but for k and the seed; summarize with StreamingKMeans's
defaults but for k and the seed. The machine's load average is printed at the start and the end.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

K, DIM, PARTITIONS, ROWS = 20, 16, 16, 2_000_000
SEED = 1


def part(i: int) -> np.ndarray:
    """The rows of partition i: the same on the executors, which build the DataFrame, and here."""
    centres = np.random.default_rng(SEED).uniform(0, 20, size=(K, DIM))
    rng = np.random.default_rng([SEED, i])
    n = ROWS // PARTITIONS
    return centres[rng.integers(K, size=n)] + rng.standard_normal((n, DIM))


def session(master: str):
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)  # the executors' Python: this one
    spark = (
        SparkSession.builder.master(master)
        .appName("mervane-bench")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def frame(spark):
    """The mixture as a cached DataFrame of one `features` vector column, one partition per part()."""
    import pyarrow as pa
    from pyspark.ml.functions import array_to_vector

    def build(batches):
        for batch in batches:
            for i in batch.column(0).to_pylist():
                points = part(i)
                for s in range(0, len(points), 10_000):
                    chunk = points[s : s + 10_000]
                    values = pa.array(chunk.ravel())
                    yield pa.record_batch(
                        [pa.ListArray.from_arrays(np.arange(0, chunk.size + 1, DIM, dtype=np.int32), values)],
                        names=["x"],
                    )

    df = spark.range(PARTITIONS, numPartitions=PARTITIONS).mapInArrow(build, "x array<double>")
    df = df.select(array_to_vector("x").alias("features")).cache()
    assert df.count() == ROWS
    assert df.rdd.getNumPartitions() == PARTITIONS
    return df


def listed(seconds: list[float]) -> str:
    return ", ".join(f"{t:.2f}" for t in seconds)


def timed_summarize(df, passes: int = 1):
    from mervane_sklearn import StreamingKMeans
    from mervane_sklearn.spark import summarize

    start = time.perf_counter()
    model = summarize(df, StreamingKMeans(K, random_state=0), passes=passes)
    centres = model.cluster_centers_
    return time.perf_counter() - start, centres


def timed_mllib(df):
    from pyspark.ml.clustering import KMeans

    start = time.perf_counter()
    model = KMeans(k=K, seed=0).fit(df)
    centres = np.array(model.clusterCenters())
    return time.perf_counter() - start, centres, model.summary.numIter


def against_mllib(rounds: int, passes: int = 1) -> None:
    spark = session("local[2]")
    try:
        df = frame(spark)
        timed_summarize(df, passes)
        timed_mllib(df)  # both warmed up: Python workers started, the JVM's code compiled
        ours, theirs = [], []
        for _ in range(rounds):
            seconds, centres = timed_summarize(df, passes)
            ours.append(seconds)
            seconds, mllib_centres, iterations = timed_mllib(df)
            theirs.append(seconds)
    finally:
        spark.stop()
    data = np.vstack([part(i) for i in range(PARTITIONS)])
    from bench.common import kmeans_cost as cost
    from mervane_sklearn import StreamingKMeans

    alone = StreamingKMeans(K, random_state=0)
    for s in range(0, len(data), 10_000):
        alone.partial_fit(data[s : s + 10_000])
    reference = cost(data, alone.cluster_centers_)
    spark_cost, our_cost = cost(data, mllib_centres), cost(data, centres)
    print(f"summarize (passes={passes}) + centres: median {statistics.median(ours):.2f} s (runs {listed(ours)})")
    print(f"Spark ML KMeans.fit: median {statistics.median(theirs):.2f} s (runs {listed(theirs)}), {iterations} iters")
    print(f"speed-up: {statistics.median(theirs) / statistics.median(ours):.1f}x")
    print(
        f"cost over all rows: summarize {our_cost:.6g}, Spark ML {spark_cost:.6g} (ratio {our_cost / spark_cost:.4f}), "
        f"one StreamingKMeans in one process {reference:.6g} (summarize / it: {our_cost / reference:.4f})"
    )


def empty_tasks(spark) -> float:
    """The seconds of one job of PARTITIONS Arrow tasks that do nothing: what Spark itself spends
    to run a Python task, the floor under any job of as many tasks."""
    import pyarrow as pa

    def nothing(batches):
        for _ in batches:
            pass
        yield pa.record_batch([pa.array([1])], names=["n"])

    tasks = spark.range(PARTITIONS, numPartitions=PARTITIONS)
    tasks.mapInArrow(nothing, "n long").collect()  # the Python workers started
    start = time.perf_counter()
    tasks.mapInArrow(nothing, "n long").collect()
    return time.perf_counter() - start


def child(master: str) -> None:
    """One run of the scaling part: prints the seconds of a job of empty tasks, then those of one
    summarize after one untimed."""
    spark = session(master)
    try:
        df = frame(spark)
        print(empty_tasks(spark))
        timed_summarize(df)
        print(timed_summarize(df)[0])
    finally:
        spark.stop()


def scaling(rounds: int) -> None:
    seconds = {"local[1]": [], "local[2]": []}
    empty = {"local[1]": [], "local[2]": []}
    for _ in range(rounds):
        for master in seconds:
            done = subprocess.run(
                [sys.executable, "-m", "bench.distributed.spark_vs_mllib", "--child", master],
                capture_output=True,
                text=True,
                check=True,
            )
            *_, nothing, summarized = done.stdout.strip().splitlines()
            empty[master].append(float(nothing))
            seconds[master].append(float(summarized))
    medians = {master: statistics.median(runs) for master, runs in seconds.items()}
    floors = {master: statistics.median(runs) for master, runs in empty.items()}
    for master, runs in seconds.items():
        print(
            f"summarize on {master}: median {medians[master]:.2f} s "
            f"({ROWS / medians[master] / 1e6:.2f} million rows/s; runs {listed(runs)}); "
            f"{PARTITIONS} empty Arrow tasks: median {floors[master]:.2f} s (runs {listed(empty[master])})"
        )
    print(
        f"local[2] / local[1]: {medians['local[1]'] / medians['local[2]']:.2f}x "
        f"(empty tasks alone: {floors['local[1]'] / floors['local[2]']:.2f}x)"
    )


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", choices=["mllib", "scaling"], help="run one of the two parts")
    p.add_argument("--passes", type=int, default=1, help="summarize's passes over the DataFrame (against Spark ML)")
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.child)
        return
    print(f"load average {os.getloadavg()[0]:.2f} at the start")
    if args.only != "scaling":
        against_mllib(args.rounds, args.passes)
    if args.only != "mllib":
        scaling(args.rounds)
    print(f"load average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
