"""The coreset as a summary of cost: the sample's estimate, the means' bound, and the arrays behind them."""

from pathlib import Path

import numpy as np
from support import blobs, cost

from mervane_sklearn import WeightedCoreset

FORMAT_1_IMAGE = Path(__file__).resolve().parents[2] / "data" / "weighted_v1.bin"


def test_the_bound_holds_for_any_centres_and_the_estimate_is_unbiased():
    """The bound for random centre sets of several sizes, over coresets too small for the blobs;
    the estimate's mean over 400 independent coresets against the exact cost of fixed centres,
    within 6 standard errors (a false failure has probability below 1e-8)."""
    X = blobs(4000, 40, 3, seed=6)
    rng = np.random.default_rng(7)
    candidates = [rng.uniform(-30, 30, size=(k, 3)) for k in (1, 3, 10, 40)]
    exact = np.array([cost(X, c) for c in candidates])
    estimates = []
    for seed in range(400):
        coreset = WeightedCoreset(25, n_buckets=3, buffer_factor=2, random_state=seed)
        for part in np.array_split(X, 7):
            coreset.insert(part)
        summary = coreset.summary()
        bounds = np.array([summary.bound(c) for c in candidates])
        assert (bounds >= exact * (1 - 1e-9)).all()
        estimates.append([summary.estimate(c) for c in candidates])
    estimates = np.array(estimates)
    mean, error = estimates.mean(0), estimates.std(0, ddof=1) / np.sqrt(len(estimates))
    assert (np.abs(mean - exact) < 6 * error).all(), (mean / exact, error / exact)


def test_the_summary_arrays_describe_the_stream():
    """points are rows of the stream; weights, means and spreads keep its weight, its weighted sum
    and its weighted sum of squares, which a swap of any two arrays would break."""
    X = blobs(5000, 30, 4, seed=8) + 1000.0
    w = np.random.default_rng(9).uniform(0.1, 2.0, len(X))
    coreset = WeightedCoreset(40, random_state=1).insert(X[:3000], w[:3000])
    other = WeightedCoreset(60, random_state=2).insert(X[3000:], w[3000:])
    summary = coreset.merge(other).summary()
    n = len(summary.weights)
    assert summary.points.shape == summary.means.shape == (n, 4) and summary.spreads.shape == (n,) and n <= 40
    assert np.isin(summary.points.view([("", float)] * 4), X.view([("", float)] * 4)).all()
    np.testing.assert_allclose(summary.weights.sum(), w.sum(), rtol=1e-12)
    np.testing.assert_allclose(summary.weights @ summary.means, w @ X, rtol=1e-12)
    np.testing.assert_allclose(
        summary.weights @ (summary.means**2).sum(1) + summary.spreads.sum(), w @ (X**2).sum(1), rtol=1e-11
    )
    points, weights = coreset.points()
    np.testing.assert_array_equal(points, summary.points)
    np.testing.assert_array_equal(weights, summary.weights)


def test_an_image_saved_before_spreads_were_kept_loads_with_an_unknown_bound():
    coreset = WeightedCoreset.__new__(WeightedCoreset)
    coreset.__setstate__({"engine": FORMAT_1_IMAGE.read_bytes()})
    assert coreset.total_weight == 231.0
    coreset.insert(np.zeros((3, 2)))
    summary = coreset.summary()
    centres = np.zeros((1, 2))
    assert summary.bound(centres) == np.inf
    assert np.isfinite(summary.estimate(centres))
