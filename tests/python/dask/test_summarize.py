"""mervane_sklearn.dask on a local cluster of two worker processes: partitions summarized where they
lie and merged by weight; the example that shows it."""

import os
import pickle
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pytest.importorskip("dask.distributed")
pytest.importorskip("dask.dataframe")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from support import cost  # noqa: E402

from mervane_sklearn import StreamingKMeans  # noqa: E402
from mervane_sklearn.dask import summarize  # noqa: E402

EXAMPLE = Path(__file__).resolve().parents[3] / "examples" / "dask_merge.py"
# Dask warns when making the workers' scratch directories takes over a second, which a loaded
# machine may well do; that says nothing about the merge, so it is no error here. Other warnings are.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Creating scratch directories is taking a surprisingly long time:UserWarning"
)

# Seconds to wait for the workers: the work takes a second or two, so reaching this means the
# cluster is stuck, and the test fails instead of hanging the run.
TIMEOUT = 120


def two_squares(n_small, n_large, seed):
    """Points spread uniformly over two unit squares far apart, the first holding n_small of them,
    the second n_large. k-means with k=8 gives each square centres in proportion to the square
    root of its share of the points (cost ~ n / centres per square): 2 and 6 at 1:9. A merge that
    counted each partition's summary alike would split them 4 and 4, a cost about 1.25 times as high."""
    rng = np.random.default_rng(seed)
    small = rng.uniform(0.0, 1.0, size=(n_small, 2))
    large = rng.uniform(0.0, 1.0, size=(n_large, 2)) + [10.0, 0.0]
    return small, large


def test_partitions_of_very_unequal_size_merge_by_weight(client):
    k = 8
    small, large = two_squares(2_000, 18_000, seed=11)
    data = np.vstack([small, large])
    x = da.from_array(data, chunks=((2_000, 18_000), 2))  # one partition per square, 1:9
    template = StreamingKMeans(k, coreset_size=200, random_state=4)

    merged = summarize(x, template, client=client, timeout=TIMEOUT)

    assert not hasattr(template, "coreset_weights_"), "the estimator given is a template, left unfitted"
    assert merged.coreset_weights_.sum() == pytest.approx(len(data))
    full = KMeans(k, n_init=10, random_state=0).fit(data).inertia_
    # Seeded, so the figure is fixed; 1.05 leaves room for a coreset of 200 per square, far below the
    # 1.25 of a merge that ignored the partitions' sizes.
    assert cost(data, merged.cluster_centers_) / full < 1.05
    # The fixture bites: both summaries' points pooled without their weights, as a merge that
    # counted every partition alike would pool them, do pay for it.
    per_part = [StreamingKMeans(k, coreset_size=200, random_state=4).fit(part) for part in (small, large)]
    unweighted = (
        KMeans(k, n_init=10, random_state=0).fit(np.vstack([m.coreset_points_ for m in per_part])).cluster_centers_
    )
    assert cost(data, unweighted) / full > 1.1
    # Seeded, the same collection gives the same result.
    again = summarize(x, template, client=client, timeout=TIMEOUT)
    np.testing.assert_array_equal(again.cluster_centers_, merged.cluster_centers_)


def test_the_cosine_metric_travels_to_every_partition(client):
    # Rows of lengths 0.2 to 5: kept as they came, by a clone that lost the metric, they would show.
    rng = np.random.default_rng(6)
    data = (rng.normal(size=(6, 5))[rng.integers(0, 6, 9_000)] + 0.3 * rng.normal(size=(9_000, 5))) * rng.uniform(
        0.2, 5.0, (9_000, 1)
    )
    x = da.from_array(data, chunks=((1_000, 3_000, 5_000), 5))
    merged = summarize(x, StreamingKMeans(6, coreset_size=100, metric="cosine", random_state=2), client=client)
    assert merged.metric == "cosine" and merged.coreset_weights_.sum() == pytest.approx(len(data))
    np.testing.assert_allclose(np.linalg.norm(merged.coreset_points_, axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(merged.cluster_centers_, axis=1), 1.0, rtol=1e-12)
    cosines = (data / np.linalg.norm(data, axis=1, keepdims=True)) @ merged.cluster_centers_.T
    np.testing.assert_array_equal(merged.predict(data), cosines.argmax(axis=1))


def test_a_dataframe_of_parquet_files_with_an_empty_partition(client, tmp_path):
    rng = np.random.default_rng(7)
    centres = np.array([[0.0, 0.0], [20.0, 0.0], [0.0, 20.0]])
    sizes = [3_000, 0, 500, 6_500]
    for i, n in enumerate(sizes):
        points = centres[rng.integers(3, size=n)] + rng.normal(size=(n, 2))
        pq.write_table(
            pa.table(
                {"name": [f"r{j}" for j in range(n)], "x": points[:, 0], "y": points[:, 1]},
                schema=pa.schema([("name", pa.string()), ("x", pa.float64()), ("y", pa.float64())]),
            ),
            tmp_path / f"part{i}.parquet",
        )
    frame = dd.read_parquet(tmp_path, columns=["x", "y"])
    assert frame.npartitions == len(sizes)

    merged = summarize(frame, StreamingKMeans(3, coreset_size=100, random_state=0), client=client, timeout=TIMEOUT)

    assert merged.coreset_weights_.sum() == pytest.approx(sum(sizes))
    gaps = np.linalg.norm(centres[:, None] - merged.cluster_centers_[None], axis=2).min(1)
    assert (gaps < 0.5).all(), gaps
    with pytest.raises(
        ValueError, match=r"columns name hold no numbers; select numeric ones, e.g. frame\[\['x', 'y'\]\]"
    ):
        summarize(dd.read_parquet(tmp_path), StreamingKMeans(3), client=client)


def test_calls_back_to_back_on_the_same_collection_each_complete(client):
    # Each call's tasks are its own: a finished call tidying up must not cancel the next one's. With
    # keys shared between calls, thirty calls showed a cancelled one within the first few.
    x = client.persist(da.from_array(np.random.default_rng(0).normal(size=(640, 2)), chunks=(10, 2)))
    for _ in range(30):
        model = summarize(x, StreamingKMeans(2, coreset_size=5, random_state=0), client=client, timeout=TIMEOUT)
        assert model.coreset_weights_.sum() == pytest.approx(640)


def test_the_example_runs_on_the_cluster(client):
    done = subprocess.run(
        [
            sys.executable,
            str(EXAMPLE),
            "--scheduler",
            client.scheduler.address,
            "--points",
            "20000",
            "--partitions",
            "4",
            "--ratio",
            "10",
        ],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    assert "8 of 8 true centres" in done.stdout


def test_the_result_follows_the_partitions_not_the_order_they_finish_in(client, tmp_path):
    """The first partition holds almost three times the rows of all the others together, so on the
    cluster it finishes after some of them, whichever worker runs it and whenever. Merged as they
    finish, the summaries would give another result than merged in partition order, as Dask's local
    scheduler merges them (run here in a process of its own, where no client exists)."""
    sizes = (60_000, 400, 3_000, 150, 12_000, 900, 5_000, 60)
    X = np.random.default_rng(31).normal(size=(sum(sizes), 4)) * [1.0, 2.0, 3.0, 4.0]
    np.save(tmp_path / "X.npy", X)
    template = StreamingKMeans(4, coreset_size=100, random_state=32)
    code = (
        "import sys, pickle, numpy as np, dask.array as da\n"
        "from mervane_sklearn import StreamingKMeans\n"
        "from mervane_sklearn.dask import summarize\n"
        f"x = da.from_array(np.load(sys.argv[1]), chunks=({sizes!r}, 4))\n"
        "model = summarize(x, StreamingKMeans(4, coreset_size=100, random_state=32))\n"
        "sys.stdout.buffer.write(pickle.dumps((model._coreset.__getstate__(), model.cluster_centers_)))\n"
    )
    local = subprocess.run([sys.executable, "-c", code, tmp_path / "X.npy"], capture_output=True, timeout=TIMEOUT)
    assert local.returncode == 0, local.stderr.decode()
    image, centres = pickle.loads(local.stdout)

    x = da.from_array(X, chunks=(sizes, 4))
    for _ in range(3):
        model = summarize(x, template, client=client, timeout=TIMEOUT)
        assert model._coreset.__getstate__() == image
        np.testing.assert_array_equal(model.cluster_centers_, centres)


def test_every_partition_draws_from_a_seed_of_its_own(client, monkeypatch):
    """Partitions holding the same rows, summarized with seeds drawn from the estimator's: the
    partitions' summaries differ from one another, and a second call draws them all again."""
    import mervane_sklearn.dask as on_dask

    block = np.random.default_rng(33).normal(size=(2_000, 3))
    x = da.from_array(np.vstack([block] * 4), chunks=(2_000, 3))
    calls, merge = [], on_dask.merge

    def recording(summaries, estimator):
        calls.append(list(summaries))
        return merge(calls[-1], estimator)

    monkeypatch.setattr(on_dask, "merge", recording)
    for _ in range(2):
        summarize(x, StreamingKMeans(3, coreset_size=30, random_state=34), client=client, timeout=TIMEOUT)
    first, second = ([s.coreset_points_.tobytes() for s in summaries] for summaries in calls)
    assert len(set(first)) == 4, "partitions of the same rows drew the same points"
    assert first == second


def test_a_failing_task_cancels_the_tasks_not_yet_started(client, tmp_path):
    """Twelve partitions on two workers: whichever starts first fails at once, and every other holds
    its worker until released after the error has been raised. The error is the task's own; the
    tasks still waiting for a worker then never start, where without a cancellation all would run
    to the end (the error's traceback, kept here as a caller may keep it, holds their futures). At
    most two tasks per worker (the one it runs and the one it keeps ready) may have started before
    the cancellation reaches it, whichever order Dask gives the partitions."""
    first, gate = tmp_path / "first", tmp_path / "gate"

    def part(i):
        try:
            os.close(os.open(first, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            (tmp_path / f"started-{i}").touch()
            for _ in range(1200):  # a minute at most
                if gate.exists():
                    break
                time.sleep(0.05)
            return np.full((50, 2), float(i))
        raise ValueError("a partition that cannot be read")

    x = da.concatenate([da.from_delayed(dask.delayed(part)(i), shape=(50, 2), dtype=np.float64) for i in range(12)])
    with pytest.raises(ValueError) as failed:
        summarize(x, StreamingKMeans(2, coreset_size=5, random_state=0), client=client, timeout=TIMEOUT)
    gate.touch()

    def settled():
        waiting = client.run_on_scheduler(
            lambda dask_scheduler: [
                t.key
                for t in dask_scheduler.tasks.values()
                if t.state in ("waiting", "queued", "no-worker", "processing")
            ]
        )
        return not waiting and not any(client.run(lambda dask_worker: dask_worker.state.executing_count).values())

    for _ in range(TIMEOUT * 10):
        if settled():
            break
        time.sleep(0.1)
    started = len(list(tmp_path.glob("started-*")))
    assert started <= 4, f"{started} of the 11 tasks behind the failing one started"
    assert str(failed.value) == "a partition that cannot be read"
