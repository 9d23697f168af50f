"""Lloyd passes over the rows from the coreset's centres: fit's iterations, refine's one pass per
call, and what each does to the estimator's attributes."""

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.exceptions import NotFittedError

from mervane_sklearn import StreamingKMeans
from mervane_sklearn._lloyd import LloydPass


def mixture(n, d=6, k=12, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    truth = rng.normal(scale=3.0, size=(k, d))
    return (truth[rng.integers(0, k, n)] + rng.normal(size=(n, d))).astype(dtype)


def nearest(X, centers):
    squared = ((X[:, None, :].astype(np.float64) - centers[None, :, :]) ** 2).sum(axis=2)
    return squared.argmin(axis=1), squared.min(axis=1)


def plain_step(X, w, centers):
    """One Lloyd step written out: labels, the cost of `centers`, and the means (empty centres stay)."""
    labels, squared = nearest(X, centers)
    new = centers.copy()
    for j in range(len(centers)):
        mine = labels == j
        if w[mine].sum() > 0:
            new[j] = (w[mine, None] * X[mine]).sum(axis=0) / w[mine].sum()
    return labels, float(w @ squared), new


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fit_iterates_lloyd_from_the_coresets_centres_as_kmeans_does(dtype):
    X = mixture(6000, dtype=dtype)
    start = StreamingKMeans(12, refine_fit=False, random_state=0).fit(X)
    est = StreamingKMeans(12, random_state=0).fit(X)
    km = KMeans(12, init=start.cluster_centers_, n_init=1, algorithm="lloyd").fit(X)
    np.testing.assert_array_equal(est.labels_, km.labels_)
    np.testing.assert_allclose(est.cluster_centers_, km.cluster_centers_, rtol=1e-5, atol=1e-5)
    assert est.n_iter_ == km.n_iter_
    labels, squared = nearest(X, est.cluster_centers_)
    np.testing.assert_array_equal(est.labels_, labels)
    assert est.inertia_is_exact_ and not start.inertia_is_exact_
    assert est.inertia_ == pytest.approx(squared.sum(), rel=1e-9)
    # To rounding: the start may already be Lloyd's fixed point (the sample of 6,000 rows is all of
    # them), and the sums are added in another order.
    assert est.inertia_ <= nearest(X, start.cluster_centers_)[1].sum() * (1 + 1e-12)
    # The bound stays certified for the refined centres.
    assert est.inertia_bound_ >= est.inertia_ * (1 - 1e-9)


def test_refine_is_one_lloyd_step_per_call_over_the_batches():
    X = mixture(5000, seed=1)
    w = np.random.default_rng(2).uniform(0.5, 2.0, len(X))
    est = StreamingKMeans(12, coreset_size=200, refine_fit=False, random_state=0).fit(X, sample_weight=w)
    centers = est.cluster_centers_
    for passes in (1, 2):
        labels, _, new = plain_step(X, w, centers)
        batches = [(X[at : at + 700], w[at : at + 700]) for at in range(0, len(X), 700)]
        assert est.refine(iter(batches)) is est
        np.testing.assert_allclose(est.cluster_centers_, new, rtol=1e-12, atol=1e-12)
        # The pass's clusters around their new centres.
        spread = sum(w[labels == j] @ ((X[labels == j] - new[j]) ** 2).sum(axis=1) for j in range(12))
        assert est.inertia_ == pytest.approx(spread, rel=1e-9)
        assert est.n_iter_ == passes and est.inertia_is_exact_
        assert not hasattr(est, "labels_")
        centers = new
    # New data clusters the coreset afresh.
    est.partial_fit(X[:100])
    assert not est.inertia_is_exact_


def test_a_refused_batch_leaves_the_estimator_as_it_was():
    X = mixture(3000, seed=3)
    est = StreamingKMeans(5, coreset_size=100, random_state=0).fit(X)
    before = est.cluster_centers_.copy(), est.inertia_, est.n_iter_
    spoilt = X[:50].copy()
    spoilt[7, 2] = np.nan
    for batches, match in [
        ([X[:100], X[:10, :3]], "features"),
        ([X[:100], spoilt], "Row 7 has a NaN"),
        ([(X[:100], -np.ones(100))], "negative"),
        ([], "positive weight"),
    ]:
        with pytest.raises(ValueError, match=match):
            est.refine(batches)
        np.testing.assert_array_equal(est.cluster_centers_, before[0])
        assert (est.inertia_, est.n_iter_) == before[1:]
    with pytest.raises(NotFittedError):
        StreamingKMeans(3).refine([X])


@pytest.mark.parametrize("dtype, offset", [(np.float64, 1e8), (np.float32, 1e3)])
def test_predict_and_score_measure_exactly_whatever_the_offset(dtype, offset):
    # Rows far from the origin: the expanded form would lose the digits that decide near ties.
    X = (mixture(4000, seed=4) + offset).astype(dtype)
    est = StreamingKMeans(12, random_state=0).fit(X)
    labels, squared = nearest(X, est.cluster_centers_)
    np.testing.assert_array_equal(est.predict(X), labels)
    assert est.score(X) == pytest.approx(-squared.sum(), rel=1e-12)
    # Passes over parts merge into the pass over the whole.
    halves, other = LloydPass(est.cluster_centers_), LloydPass(est.cluster_centers_)
    halves.add(X[:1000])
    other.add(X[1000:])
    assert halves.merge(other).cost == pytest.approx(squared.sum(), rel=1e-12)
