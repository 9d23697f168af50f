"""summarize(..., passes=N): Lloyd passes over the partitions from the coreset's centres, their sums
merged in partition order, and a failure in a later pass."""

import numpy as np
import pytest

pytest.importorskip("dask.distributed")

import dask  # noqa: E402
import dask.array as da  # noqa: E402

from mervane_sklearn import StreamingKMeans  # noqa: E402
from mervane_sklearn.dask import summarize  # noqa: E402

TIMEOUT = 120


def test_passes_equal_refine_over_the_partitions_in_order(client):
    # Partitions of very unequal sizes finish out of order; the sums still merge in theirs.
    sizes = (6_000, 300, 2_000, 40, 3_000)
    rng = np.random.default_rng(41)
    truth = rng.normal(scale=3.0, size=(5, 4))
    X = truth[rng.integers(0, 5, sum(sizes))] + rng.normal(size=(sum(sizes), 4))
    x = da.from_array(X, chunks=(sizes, 4))
    template = StreamingKMeans(5, coreset_size=100, random_state=42)
    model = summarize(x, template, client=client, timeout=TIMEOUT, passes=3)
    # Each partition is one batch of the engine there, as each is here.
    local = summarize(x, template, client=client, timeout=TIMEOUT)
    parts = np.split(X, np.cumsum(sizes)[:-1])
    local.refine(parts).refine(parts)
    np.testing.assert_array_equal(model.cluster_centers_, local.cluster_centers_)
    assert (model.inertia_, model.n_iter_, model.inertia_is_exact_) == (local.inertia_, 2, True)
    assert not hasattr(template, "_coreset")


def test_a_failure_in_a_later_pass_raises_its_error_and_returns_nothing(client, tmp_path):
    read = tmp_path / "read"

    def part(i):
        if i == 2:
            if read.exists():
                raise ValueError("partition 2 cannot be read again")
            read.touch()
        return np.random.default_rng(i).normal(size=(100, 2))

    x = da.concatenate([da.from_delayed(dask.delayed(part)(i), shape=(100, 2), dtype=np.float64) for i in range(4)])
    with pytest.raises(ValueError, match="partition 2 cannot be read again"):
        summarize(x, StreamingKMeans(2, coreset_size=10, random_state=0), client=client, timeout=TIMEOUT, passes=2)
    with pytest.raises(ValueError, match="passes must be >= 1"):
        summarize(x, StreamingKMeans(2), client=client, passes=0)
