"""StreamingKMeans(metric="cosine"): spherical k-means of a stream of embeddings. Unit centres,
assignments and figures by cosine against brute force, the certified bound for any unit centres,
and the refusals: zero rows, metrics that differ between merged coresets or after the stream began."""

import pickle

import numpy as np
import pytest

from mervane_sklearn import StreamingKMeans, _engine
from mervane_sklearn._cosine import normalised


def embeddings(n, d, k, seed, dtype=np.float64):
    """Rows around k directions, of norms from 0.5 to 3 (which the cosine metric must ignore)."""
    rng = np.random.default_rng(seed)
    axes = rng.normal(size=(k, d))
    X = axes[rng.integers(0, k, n)] + 0.4 * rng.normal(size=(n, d))
    return (X * rng.uniform(0.5, 3.0, (n, 1))).astype(dtype)


def unit(X):
    X = np.asarray(X, dtype=np.float64)
    return X / np.linalg.norm(X, axis=1, keepdims=True)


def cosines(X, centres):
    return unit(X) @ unit(centres).T


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("k, d, init", [(5, 3, "k-means++"), (20, 48, "k-means++"), (40, 16, "tree")])
def test_unit_centres_and_every_figure_by_cosine(k, d, init, dtype):
    X = embeddings(20_000, d, k, seed=k + d, dtype=dtype)
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(X))
    est = StreamingKMeans(k, coreset_size=400, init=init, metric="cosine", random_state=0).fit(X, sample_weight=w)
    C = est.cluster_centers_
    np.testing.assert_allclose(np.linalg.norm(C, axis=1), 1.0, rtol=1e-12)
    cos = cosines(X, C)
    brute = cos.argmax(axis=1)
    # Ties within rounding are all but impossible on continuous data; a handful is allowed for.
    assert (est.predict(X) == brute).mean() > 0.9999
    assert (est.labels_ == brute).mean() > 0.9999
    np.testing.assert_allclose(est.transform(X[:500]), 1.0 - cos[:500], atol=1e-6 if dtype is np.float32 else 1e-12)
    true = float(w @ (1.0 - cos.max(axis=1)))
    assert -est.score(X, sample_weight=w) == pytest.approx(true, rel=1e-9)
    # The estimate within a few percent (seeded: the figures are fixed), the bound certified. Its
    # slack, the spread of leaves that straddle clusters, is as large as the Euclidean bound's over
    # the same unit rows: up to 1.6x here, with 10 coreset rows per cluster at k = 40.
    assert est.inertia_ == pytest.approx(true, rel=0.03)
    assert true * (1 - 1e-9) <= est.inertia_bound_ <= true * 2.0


def test_the_clustering_is_the_engines_spherical_kmeans_of_the_normalised_rows():
    X = embeddings(3000, 8, 6, seed=3)
    scaled = X * np.random.default_rng(2).uniform(0.1, 10.0, (len(X), 1))
    a, b = (StreamingKMeans(6, coreset_size=200, metric="cosine", random_state=5) for _ in range(2))
    for at in range(0, len(X), 1000):
        a.partial_fit(X[at : at + 1000])
        b.partial_fit(unit(scaled[at : at + 1000]))
    # The same directions in, the same summary and centres out, whatever the rows' lengths.
    np.testing.assert_allclose(a.coreset_means_, b.coreset_means_, atol=1e-12)
    np.testing.assert_allclose(a.cluster_centers_, b.cluster_centers_, atol=1e-12)
    assert np.linalg.norm(a.coreset_points_, axis=1) == pytest.approx(1.0, rel=1e-12)
    euclidean = StreamingKMeans(6, coreset_size=200, random_state=5).fit(X)
    assert not np.allclose(euclidean.cluster_centers_, a.cluster_centers_)


def test_the_bound_holds_for_any_unit_centres():
    """The bound is certified, not estimated: it must hold for every set of unit centres, far
    from the data or close to it. 300 seeded sets (k from 1 to 40; random directions, and rows of
    the stream slightly moved); a deterministic inequality, so no false failure is possible beyond
    rounding, which the 1e-9 allows for."""
    X = embeddings(30_000, 12, 15, seed=8)
    w = np.random.default_rng(9).uniform(0.2, 5.0, len(X))
    est = StreamingKMeans(15, coreset_size=150, metric="cosine", random_state=1)
    for at in range(0, len(X), 2500):
        est.partial_fit(X[at : at + 2500], sample_weight=w[at : at + 2500])
    means, weights, spread = est.coreset_means_, est.coreset_weights_, est.coreset_spread_
    rng = np.random.default_rng(10)
    for trial in range(300):
        k = int(rng.integers(1, 41))
        if trial % 2:
            C = unit(rng.normal(size=(k, 12)))
        else:
            C = unit(X[rng.integers(0, len(X), k)] + 0.05 * rng.normal(size=(k, 12)))
        d2 = ((means[:, None, :] - C[None, :, :]) ** 2).sum(-1).min(1)
        bound = (weights @ d2 + spread.sum()) / 2
        true = float(w @ (1.0 - cosines(X, C).max(axis=1)))
        assert true <= bound * (1 + 1e-9), (trial, k)


@pytest.mark.parametrize(
    "dtype, scale",
    [(np.float32, 1.0), (np.float32, 1e-30), (np.float32, 1e30), (np.float64, 1e-300), (np.float64, 1e300)],
)
def test_rows_of_any_length_become_their_directions(dtype, scale):
    """Squared norms that underflow or overflow in the rows' type neither make a row zero (and
    refused) nor infinite (and zero once divided)."""
    X = embeddings(500, 6, 3, seed=7, dtype=dtype)
    scaled = X.copy()
    scaled[::7] *= dtype(scale)
    U = normalised(scaled)
    assert U.dtype == dtype
    np.testing.assert_allclose(U, unit(X), rtol=1e-6, atol=1e-7)


ZERO = np.vstack([np.ones((4, 3)), np.zeros((1, 3)), np.ones((4, 3))])


@pytest.mark.parametrize("call", ["fit", "partial_fit first", "partial_fit later", "predict", "transform", "score"])
def test_a_zero_row_is_refused_and_nothing_is_inserted(call):
    est = StreamingKMeans(2, coreset_size=50, metric="cosine", random_state=0)
    if call not in ("fit", "partial_fit first"):
        est.fit(embeddings(500, 3, 2, seed=0))
    before = pickle.dumps(est)
    with pytest.raises(ValueError, match=r"row 4 of X is zero: with metric='cosine' every row needs a direction"):
        if call.startswith("partial_fit"):
            est.partial_fit(ZERO)
        else:
            getattr(est, call)(ZERO)
    assert pickle.dumps(est) == before


@pytest.mark.parametrize("fitted", [True, False])
def test_coresets_of_different_metrics_do_not_merge(fitted):
    X = embeddings(1000, 4, 3, seed=2)
    cosine = StreamingKMeans(3, coreset_size=50, metric="cosine", random_state=0).fit(X)
    euclidean = StreamingKMeans(3, coreset_size=50, random_state=0).fit(X)
    for this, other in [(cosine, euclidean), (euclidean, cosine)]:
        target = this if fitted else StreamingKMeans(3, coreset_size=50, metric=this.metric)
        before = pickle.dumps(target)
        with pytest.raises(ValueError, match="coresets of different metrics cannot be merged"):
            target.merge(other)
        assert pickle.dumps(target) == before
    # The same metric merges, and the merged model is still spherical.
    merged = StreamingKMeans(3, coreset_size=50, metric="cosine").merge(cosine).merge(cosine)
    assert merged.coreset_weights_.sum() == pytest.approx(2 * len(X))
    np.testing.assert_allclose(np.linalg.norm(merged.cluster_centers_, axis=1), 1.0, rtol=1e-12)


def test_the_metric_is_fixed_once_the_stream_starts_and_must_be_known():
    X = embeddings(1000, 4, 3, seed=4)
    est = StreamingKMeans(3, coreset_size=50, metric="cosine", random_state=0).fit(X)
    centres = est.cluster_centers_
    est.set_params(metric="euclidean")
    for use in (lambda: est.cluster_centers_, lambda: est.partial_fit(X), lambda: est.predict(X)):
        with pytest.raises(ValueError, match="fit it again to change the metric"):
            use()
    est.set_params(metric="cosine")
    np.testing.assert_array_equal(est.cluster_centers_, centres)
    assert pickle.loads(pickle.dumps(est)).predict(X).tolist() == est.predict(X).tolist()
    # Fitting again starts a new stream, in the new metric.
    assert np.linalg.norm(est.set_params(metric="euclidean").fit(X).cluster_centers_, axis=1).max() > 1.5
    with pytest.raises(ValueError, match="metric must be 'euclidean' or 'cosine', got 'manhattan'"):
        StreamingKMeans(3, metric="manhattan").fit(X)
    with pytest.raises(ValueError, match="metric must be 'euclidean' or 'cosine'"):
        _engine.weighted_kmeans(unit(X), None, 3, metric="dot")
    with pytest.raises(ValueError, match="norm at most 1"):
        _engine.weighted_kmeans(X, None, 3, metric="cosine")


def test_fit_keeps_unit_centres_and_refine_is_refused():
    """The Lloyd passes of fit and refine step to Euclidean means: a cosine estimator keeps its
    spherical centres from fit, and refine says it does not apply rather than leave the sphere."""
    X = embeddings(3000, 8, 4, seed=5)
    est = StreamingKMeans(4, coreset_size=100, metric="cosine", random_state=0).fit(X)
    np.testing.assert_allclose(np.linalg.norm(est.cluster_centers_, axis=1), 1.0, rtol=1e-12)
    centres = est.cluster_centers_
    with pytest.raises(ValueError, match="does not apply to metric='cosine'"):
        est.refine([X])
    np.testing.assert_array_equal(est.cluster_centers_, centres)
