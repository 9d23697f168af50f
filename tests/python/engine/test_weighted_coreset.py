import pickle

import numpy as np
import pytest

from mervane_sklearn import WeightedCoreset


@pytest.fixture
def rows():
    return np.random.default_rng(0).normal(size=(5000, 4))


def test_points_summarize_the_stream_by_weight(rows):
    weights = np.arange(len(rows)) % 3 + 0.5
    c = WeightedCoreset(100, n_buckets=4, random_state=0)
    for at in range(0, len(rows), 700):
        assert c.insert(rows[at : at + 700], weights[at : at + 700]) is c
    points, w = c.points()
    assert points.shape == (100, 4) and w.shape == (100,)
    assert c.total_weight == pytest.approx(weights.sum()) and w.sum() == pytest.approx(weights.sum())
    assert (w > 0).all() and c.n_features == 4 and c.capacity == 100 and c.n_buckets == 4
    # Every point is one of the rows.
    assert all((rows == p).all(axis=1).any() for p in points)
    # Scalar weights apply to every row; a fresh coreset has no features.
    assert WeightedCoreset(5).insert(rows[:3], 2.0).total_weight == 6.0
    assert WeightedCoreset(5).n_features is None


def test_pickling_keeps_the_random_stream(rows):
    a = WeightedCoreset(50, random_state=np.random.RandomState(3)).insert(rows[:2000])
    b = pickle.loads(pickle.dumps(a))
    a.insert(rows[2000:])
    b.insert(rows[2000:])
    for x, y in zip(a.points(), b.points(), strict=True):
        np.testing.assert_array_equal(x, y)
    c = WeightedCoreset(50).merge(a).merge(b)
    assert c.total_weight == pytest.approx(2 * len(rows))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda c: c.insert([[1.0, 2.0]]), ValueError, "dimension 4"),
        (lambda c: c.insert(np.ones(4)), ValueError, "2-D"),
        (lambda c: c.insert([["a", "b", "c", "d"]]), TypeError, "numbers"),
        (lambda c: c.insert({"x": 1}), TypeError, "numbers"),
        (lambda c: c.insert(np.full((2, 4), np.nan)), ValueError, "Row 0 has a NaN"),
        (lambda c: c.insert(np.ones((2, 4)), [1.0, -2.0]), ValueError, "Weight of row 1 is negative"),
        (lambda c: c.insert(np.ones((2, 4)), [1.0]), ValueError, "shape"),
        (lambda c: c.insert(np.ones((2, 4)), ["x", "y"]), TypeError, "sample_weight"),
        (lambda c: c.merge(object()), TypeError, "WeightedCoreset"),
        (lambda c: c.merge(WeightedCoreset(5).insert(np.ones((1, 2)))), ValueError, "dimension"),
    ],
)
def test_refusals_change_nothing(rows, call, error, match):
    c = WeightedCoreset(30, random_state=1).insert(rows[:100])
    before = pickle.dumps(c)
    with pytest.raises(error, match=match):
        call(c)
    assert pickle.dumps(c) == before


@pytest.mark.parametrize(
    "args, error",
    [((0,), ValueError), ((2.5,), TypeError), ((True,), TypeError), ((10,), None)],
)
def test_construction(args, error):
    if error is None:
        assert WeightedCoreset(*args, n_buckets=2).capacity == 10
    else:
        with pytest.raises(error):
            WeightedCoreset(*args)
    with pytest.raises(ValueError, match="n_buckets"):
        WeightedCoreset(10, n_buckets=49)


def test_damaged_state_is_refused(rows):
    c = WeightedCoreset(30).insert(rows[:100])
    state = c.__getstate__()["engine"]
    for damaged in (state[:-1], state[:40], b"", state[:100] + bytes([state[100] ^ 1]) + state[101:]):
        with pytest.raises(ValueError, match="Not a saved coreset"):
            WeightedCoreset.__new__(WeightedCoreset).__setstate__({"engine": damaged})
