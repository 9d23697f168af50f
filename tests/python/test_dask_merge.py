"""Summaries merged across worker processes: examples/dask_merge.py on a local Dask cluster."""

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("dask.distributed")
pytest.importorskip("sklearn")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "dask_merge.py"
# Dask warns when making the workers' scratch directories takes over a second, which a loaded
# machine may well do; that says nothing about the merge, so it is no error here. Other warnings are.
pytestmark = pytest.mark.filterwarnings("ignore:Creating scratch directories is taking a surprisingly long time:UserWarning")

# Seconds to wait for the workers: the work takes a second or two, so reaching this means the
# cluster is stuck, and the test fails instead of hanging the run.
TIMEOUT = 120


@pytest.fixture(scope="module")
def dask_merge():
    """The example, imported as a module (it is no package) so that its functions can be called."""
    found = importlib.util.spec_from_file_location("dask_merge", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    try:
        found.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[found.name]


@pytest.fixture(scope="module")
def client(dask_merge):
    from dask.distributed import Client

    with dask_merge.local_cluster(2) as cluster, Client(cluster) as client:
        yield client


def row_set(a):
    return {tuple(row) for row in a}


def test_partitions_summarised_on_both_workers_merge_to_cover_every_cluster(dask_merge, client):
    from dask.distributed import get_task_stream

    k, dim, separation = 6, 4, 12.0
    centres = dask_merge.separated_centres(k, dim, separation, seed=7)
    x = dask_merge.mixture_array(centres, 24_000, 3_000, seed=7)  # 8 partitions of 3,000
    data = client.compute(x).result(timeout=TIMEOUT)

    with get_task_stream(client) as tasks:
        merged, found = dask_merge.merge_and_cluster(client, x, k, n_buckets=6, capacity=200, timeout=TIMEOUT)

    workers = {t["worker"] for t in tasks.data if t["key"][0].startswith("summarize-")}
    assert len(workers) == 2, "every partition should be summarised on a worker, and both have some"
    assert merged.shape == (200, dim)
    assert row_set(merged) <= row_set(data), "representatives are rows of the data, unchanged"
    assert found.shape == (k, dim)
    # Covered: every true centre has a found centre within a quarter of the separation. The
    # clusters have unit variance and lie 12 standard deviations apart: a cluster left without
    # representatives would dominate the cost of every reduction, so each keeps dozens, whose mean
    # lands well within 1 of its centre; k-means++ seeding, best of 10, does not merge clusters so
    # far apart. A false failure takes many unlikely draws at once.
    gaps = np.linalg.norm(centres[:, None, :] - found[None, :, :], axis=2).min(1)
    assert (gaps < separation / 4).all(), gaps


def test_merging_keeps_every_point_of_summaries_that_fit_and_skips_empty_ones(dask_merge, rng):
    parts = [rng.normal(size=(50, 3)) for _ in range(3)]
    summaries = [dask_merge.summarize_block(p, 4, 200) for p in parts] + [np.empty((0, 0))]
    merged = dask_merge.merge_summaries(summaries, 4, 200)
    assert merged.shape == (150, 3) and row_set(merged) == row_set(np.vstack(parts))


def test_a_partition_larger_than_one_insertion_reaches_its_store_whole(dask_merge, rng):
    # The store is fed in slices: the last, short slice here sits 1,000 standard deviations away, so
    # its 5 points carry nearly all the cost and a reduction to 50 representatives keeps some of
    # them unless they never arrived (the chance that none is kept is negligible).
    near = rng.normal(size=(dask_merge.SLICE_ROWS, 2))
    far = 1000.0 + rng.normal(size=(5, 2))
    reps = dask_merge.summarize_block(np.vstack([near, far]), 4, 50)
    assert reps.shape == (50, 2)
    assert row_set(reps) <= row_set(near) | row_set(far)
    assert row_set(reps) & row_set(far)
