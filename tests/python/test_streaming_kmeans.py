import pickle

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.utils.estimator_checks import parametrize_with_checks

from mervane_sklearn import StreamingKMeans

# Checks that cannot hold for a summary-based estimator, each with its reason.
EXPECTED_FAILED_CHECKS = {
    # As for scikit-learn's own KMeans: a k-means start drawn from different points (a row given
    # twice against once with weight 2) may end in another local optimum. The weights themselves are
    # exact: the engine's tests show that zero weights equal removal and that weight is preserved.
    "check_sample_weight_equivalence_on_dense_data": "k-means from a random start is not invariant to "
    "repeating rows instead of weighting them",
}


@parametrize_with_checks([StreamingKMeans(n_clusters=3, coreset_size=50, n_init=2, random_state=0)],
                         expected_failed_checks=lambda est: EXPECTED_FAILED_CHECKS)
def test_scikit_learn_conventions(estimator, check):
    check(estimator)


def unequal_mixture(n, seed):
    """Ten Gaussian components of spread 0.5 to 2 in 5 dimensions, shuffled: wide components draw
    far more unweighted representatives than their share, so weights matter here."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-20, 20, size=(10, 5))
    spread = np.linspace(0.5, 2.0, 10)
    labels = rng.integers(0, 10, n)
    return centres[labels] + rng.normal(size=(n, 5)) * spread[labels, None]


def kmeans_cost(X, centres):
    return ((X[:, None, :] - centres[None, :, :]) ** 2).sum(-1).min(1).sum()


def stream(est, X, batch=2000):
    for at in range(0, len(X), batch):
        est.partial_fit(X[at:at + batch])
    return est


def test_centres_from_the_stream_cost_about_what_full_data_centres_cost():
    X = unequal_mixture(40000, seed=1)
    full = KMeans(10, n_init=3, random_state=0).fit(X)
    est = stream(StreamingKMeans(10, coreset_size=400, n_init=3, random_state=0), X)
    # Seeded data and seeds: the figure is fixed; a weighted summary lands within a few percent.
    assert kmeans_cost(X, est.cluster_centers_) / full.inertia_ < 1.05
    assert est.coreset_points_.shape == (400, 5)
    np.testing.assert_allclose(est.coreset_weights_.sum(), len(X))


def test_k_changes_after_the_pass_without_the_data():
    X = unequal_mixture(6000, seed=2)
    est = stream(StreamingKMeans(4, coreset_size=200, n_init=2, random_state=0), X)
    coreset = est.coreset_points_
    costs = []
    for k in (2, 5, 10):
        est.set_params(n_clusters=k)
        assert est.cluster_centers_.shape == (k, 5)
        assert est.transform(X[:3]).shape == (3, k)
        costs.append(est.inertia_)
    assert costs == sorted(costs, reverse=True)
    np.testing.assert_array_equal(est.coreset_points_, coreset)


@pytest.mark.parametrize("random_state", [7, np.random.RandomState(7)])
def test_a_pickled_estimator_continues_the_stream_exactly(random_state):
    X = unequal_mixture(9000, seed=3)
    est = StreamingKMeans(5, coreset_size=150, n_init=2, random_state=random_state)
    stream(est, X[:4000])
    est.cluster_centers_  # reading mid-stream changes nothing either
    copy = pickle.loads(pickle.dumps(est))
    stream(est, X[4000:])
    stream(copy, X[4000:])
    np.testing.assert_array_equal(copy.coreset_points_, est.coreset_points_)
    np.testing.assert_array_equal(copy.coreset_weights_, est.coreset_weights_)
    np.testing.assert_array_equal(copy.cluster_centers_, est.cluster_centers_)


def test_same_seed_and_batches_give_the_same_model_and_fit_starts_afresh():
    X = unequal_mixture(5000, seed=4)
    a = stream(StreamingKMeans(3, coreset_size=100, n_init=1, random_state=5), X)
    b = stream(StreamingKMeans(3, coreset_size=100, n_init=1, random_state=5), X)
    np.testing.assert_array_equal(a.coreset_points_, b.coreset_points_)
    np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)
    assert not hasattr(a, "labels_")
    once = StreamingKMeans(3, coreset_size=100, n_init=1, random_state=5).fit(X)
    a.fit(X)
    np.testing.assert_array_equal(a.coreset_weights_, once.coreset_weights_)
    np.testing.assert_array_equal(a.labels_, once.labels_)
    assert a.coreset_weights_.sum() == pytest.approx(len(X))


def test_merging_parts_of_very_different_sizes_counts_each_by_its_weight():
    X = unequal_mixture(30000, seed=5)
    small = StreamingKMeans(10, coreset_size=300, n_init=3, random_state=1).fit(X[:3000])
    large = StreamingKMeans(10, coreset_size=300, n_init=3, random_state=2).fit(X[3000:])
    merged = StreamingKMeans(10, coreset_size=300, n_init=3, random_state=3).merge(small).merge(large)
    assert merged.n_features_in_ == 5
    assert merged.coreset_weights_.sum() == pytest.approx(len(X))
    full = KMeans(10, n_init=3, random_state=0).fit(X)
    assert kmeans_cost(X, merged.cluster_centers_) / full.inertia_ < 1.05
    assert merged.merge(small) is merged and merged.coreset_weights_.sum() == pytest.approx(33000)


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: StreamingKMeans(0).fit(np.ones((5, 2))), ValueError, "n_clusters must be >= 1"),
        (lambda: StreamingKMeans("3").fit(np.ones((5, 2))), TypeError, "n_clusters must be an integer"),
        (lambda: StreamingKMeans(2, coreset_size=0).fit(np.ones((5, 2))), ValueError, "coreset_size"),
        (lambda: StreamingKMeans(2, n_buckets=1).partial_fit(np.ones((5, 2))), ValueError, "n_buckets"),
        (lambda: StreamingKMeans(2, tol=-1.0).partial_fit(np.ones((5, 2))), ValueError, "tol"),
        (lambda: StreamingKMeans(2).fit(np.eye(3), sample_weight=[1, -1, 1]), ValueError, "negative"),
        (lambda: StreamingKMeans(2).fit(np.eye(3), sample_weight=[1, 1]), ValueError, "sample_weight"),
        (lambda: StreamingKMeans(2).fit([[1.0, np.nan], [1, 2], [3, 4]]), ValueError, "NaN"),
        (lambda: StreamingKMeans(2).fit(np.eye(3)).partial_fit(np.eye(4)), ValueError, "3 features"),
        (lambda: StreamingKMeans(2).fit(np.eye(3)).merge(StreamingKMeans(2).fit(np.eye(4))), ValueError, "features"),
        (lambda: StreamingKMeans(2).merge(KMeans(2)), TypeError, "StreamingKMeans"),
        (lambda: StreamingKMeans(2).merge(StreamingKMeans(2)), AttributeError, "not fitted"),
        (lambda: StreamingKMeans(5).partial_fit(np.eye(3)).cluster_centers_, ValueError, "fewer than n_clusters"),
    ],
)
def test_refusals(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_a_refused_batch_leaves_the_model_as_it_was():
    X = unequal_mixture(3000, seed=6)
    est = stream(StreamingKMeans(3, coreset_size=100, random_state=0), X)
    before = pickle.dumps(est._coreset)
    bad = X[:10].copy()
    bad[9, 4] = np.inf
    with pytest.raises(ValueError):
        est.partial_fit(bad)
    with pytest.raises(ValueError, match="negative"):
        est.partial_fit(X[:10], sample_weight=-np.ones(10))
    assert pickle.dumps(est._coreset) == before
