import numpy as np
import pytest

import mervane


def distinct_points(rng, n, d):
    """n random points in general position, with the point's index as first coordinate so that
    every returned row can be traced back to its input."""
    return np.column_stack([np.arange(n, dtype=np.float64), rng.normal(size=(n, d - 1))])


def assert_rows_are_inputs(reps, points):
    """Every row is one of the input points, and no input comes back twice."""
    idx = reps[:, 0].astype(np.int64)
    assert np.array_equal(idx, reps[:, 0]) and idx.min() >= 0 and idx.max() < len(points)
    np.testing.assert_array_equal(reps, points[idx])
    assert len(np.unique(idx)) == len(idx)


def test_an_empty_store_returns_a_0_by_0_float64_array():
    reps = mervane.ClusteredPoints(4, 100).getRepresentatives()
    assert reps.dtype == np.float64 and reps.shape == (0, 0)


@pytest.mark.parametrize("n, d", [(1, 1), (50, 3), (1000, 3), (250, 17)])
def test_the_returned_array_adopts_the_native_buffer(store, rng, n, d):
    store.insertVectors(distinct_points(rng, n, d), n)
    reps = store.getRepresentatives()

    assert type(reps) is np.ndarray and reps.dtype == np.float64
    assert reps.shape == (min(n, 100), d)
    assert reps.flags.f_contiguous and reps.flags.writeable and reps.flags.aligned
    # No copy into a NumPy allocation: the array is the only holder of the native matrix, which it
    # frees when collected. It is no view of another array.
    assert type(reps.base).__name__ == "PyCapsule"

    # Every call hands over a buffer of its own; writing into one leaves the store untouched.
    again = store.getRepresentatives()
    assert not np.shares_memory(reps, again)
    reps[:] = np.nan
    assert np.isfinite(store.getRepresentatives()).all()


def test_up_to_capacity_every_point_comes_back_exactly_on_every_call(store, rng, assert_same_rows):
    points = rng.normal(size=(50, 3))
    store.insertVectors(points, 50)
    for _ in range(3):
        assert_same_rows(store.getRepresentatives(), points)


def test_three_points_come_back_as_three_rows(assert_same_rows):
    store = mervane.ClusteredPoints(2, 8)
    store.insertVectors(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), 3)
    assert_same_rows(store.getRepresentatives(), [[1, 2], [3, 4], [5, 6]])


def test_beyond_capacity_the_summary_is_capacity_rows_of_inputs(store, rng):
    points = distinct_points(rng, 1000, 3)
    store.insertVectors(points, 1000)
    reps = store.getRepresentatives()
    assert reps.shape == (100, 3)
    assert_rows_are_inputs(reps, points)


def test_every_call_draws_a_fresh_summary(store, rng):
    points = distinct_points(rng, 1000, 3)
    store.insertVectors(points, 1000)
    draws = {tuple(np.sort(store.getRepresentatives()[:, 0])) for _ in range(5)}
    # The store holds about 200 points here and each reduction keeps 100 of them; two draws share
    # only about 60 points on average, so five identical draws are far less likely than 1e-12.
    assert len(draws) > 1
    # Reading never changes the store: it still summarizes the same points.
    assert_rows_are_inputs(store.getRepresentatives(), points)


def test_well_separated_clusters_are_all_represented(rng):
    # Five tight clusters 1000 apart, one of them only 10 points among 1000. Every reduction draws
    # points with weights proportional to squared distances: about 1e6 for a point of a cluster not
    # yet represented against a few units for the others, so while a cluster of the input is
    # missing, each of the 15 or more remaining draws finds one with a probability above 0.999.
    # Losing a cluster in any of the store's few dozen reductions is less likely than 1e-40.
    sizes = [10, 240, 250, 250, 250]
    centres = 1000.0 * np.array([[0, 0], [1, 0], [0, 1], [1, 1], [2, 2]])
    points = np.vstack([c + rng.normal(scale=0.5, size=(s, 2)) for c, s in zip(centres, sizes, strict=True)])
    order = rng.permutation(len(points))
    store = mervane.ClusteredPoints(3, 20)
    for batch in np.array_split(points[order], 10):
        store.insertVectors(batch, len(batch))

    reps = store.getRepresentatives()
    assert reps.shape == (20, 2)
    nearest = np.argmin(((reps[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2), axis=1)
    assert set(nearest) == set(range(len(centres)))


def test_a_long_stream_stays_summarized_by_capacity_rows(rng):
    # 100,000 points through three buckets of 20: thousands of cascades, the last bucket absorbing
    # most of them. Throughput and memory are measured by the benchmarks, not here.
    store = mervane.ClusteredPoints(3, 20)
    points = distinct_points(rng, 100_000, 4)
    for i, batch in enumerate(np.array_split(points, 100)):
        store.insertVectors(batch, len(batch))
        if i % 25 == 24:
            reps = store.getRepresentatives()
            assert reps.shape == (20, 4)
            assert_rows_are_inputs(reps, points)
