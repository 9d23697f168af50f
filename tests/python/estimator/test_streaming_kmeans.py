import pickle

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.estimator_checks import parametrize_with_checks
from support import cost, stream

from mervane_sklearn import StreamingKMeans

# Checks that cannot hold for a summary-based estimator, each with its reason.
EXPECTED_FAILED_CHECKS = {
    # As for scikit-learn's own KMeans: a k-means start drawn from different points (a row given
    # twice against once with weight 2) may end in another local optimum. The weights themselves are
    # exact: the engine's tests show that zero weights equal removal and that weight is preserved.
    "check_sample_weight_equivalence_on_dense_data": "k-means from a random start is not invariant to "
    "repeating rows instead of weighting them",
}


# With metric="cosine" a zero row, which has no direction, is refused; the dtypes check draws
# small integers, zero rows among them.
COSINE_FAILED_CHECKS = {"check_estimators_dtypes": "the cosine metric refuses zero rows"}


@parametrize_with_checks(
    [
        StreamingKMeans(n_clusters=3, coreset_size=50, n_init=2, random_state=0),
        StreamingKMeans(n_clusters=3, coreset_size=50, n_init=2, random_state=0, metric="cosine"),
    ],
    expected_failed_checks=lambda est: (
        EXPECTED_FAILED_CHECKS | (COSINE_FAILED_CHECKS if est.metric == "cosine" else {})
    ),
)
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


def test_centres_from_the_stream_cost_about_what_full_data_centres_cost():
    X = unequal_mixture(40000, seed=1)
    full = KMeans(10, n_init=3, random_state=0).fit(X)
    est = stream(StreamingKMeans(10, coreset_size=400, n_init=3, random_state=0), X)
    # Seeded data and seeds: the figure is fixed; a weighted summary lands within a few percent.
    assert cost(X, est.cluster_centers_) / full.inertia_ < 1.05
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


@pytest.mark.parametrize(
    "change", [{"n_clusters": 5}, {"max_iter": 1}, {"tol": 1e3}, {"n_init": 1}, {"init": "tree"}], ids=str
)
def test_a_clustering_parameter_changed_after_the_centres_were_read_clusters_again(change):
    # The centres are kept until a parameter of their clustering changes; then they, and n_iter_,
    # are a fresh estimator's with that parameter (the same seed and stream give the same coreset).
    # The coreset's clustering alone, which each of these changes: the centres tracked over the
    # stream or moved over its sample could win both before and after.
    X = unequal_mixture(6000, seed=2)
    params = {"n_clusters": 4, "coreset_size": 200, "n_init": 3, "tol": 0.0, "random_state": 0, "stream_centers": False}
    est = stream(StreamingKMeans(**params), X)
    before = est.cluster_centers_, est.n_iter_
    est.set_params(**change)
    fresh = stream(StreamingKMeans(**{**params, **change}), X)
    np.testing.assert_array_equal(est.cluster_centers_, fresh.cluster_centers_)
    assert est.n_iter_ == fresh.n_iter_
    assert est.inertia_ == fresh.inertia_
    assert before[0].shape != fresh.cluster_centers_.shape or not np.array_equal(before[0], fresh.cluster_centers_)


def test_a_coreset_of_fewer_distinct_rows_than_clusters_is_clustered_as_kmeans_would():
    """Copies of three rows kept in several levels: six coreset rows, three distinct. The tree finds
    only three leaves to start from; the centres then come as KMeans's k-means++ gives them, with
    its warning."""
    X = np.repeat(np.array([[0.0, 0.0], [5.0, 0.0], [0.0, 5.0]]), 40, axis=0)
    est = StreamingKMeans(4, coreset_size=10, buffer_factor=1, init="tree", random_state=0)
    for at in range(0, len(X), 10):
        est.partial_fit(X[at : at + 10])
    assert len(est.coreset_means_) >= 4
    with pytest.warns(ConvergenceWarning, match="distinct clusters"):
        centres = est.cluster_centers_
    assert centres.shape == (4, 2)
    assert est.inertia_ == pytest.approx(0.0, abs=1e-20)


@pytest.mark.parametrize("random_state", [7, np.random.RandomState(7)])
def test_a_pickled_estimator_continues_the_stream_exactly(random_state):
    X = unequal_mixture(9000, seed=3)
    est = StreamingKMeans(5, coreset_size=150, n_init=2, random_state=random_state)
    stream(est, X[:4000])
    est.cluster_centers_  # noqa: B018  (reading mid-stream changes nothing either)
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


@pytest.mark.parametrize("form", ["float64", "float32", "list", "Fortran order"])
def test_fit_labels_each_row_as_predict_does_whatever_the_form_of_X(form):
    """fit labels the rows as it validated them (float32 kept as float32), not as predict would
    validate them again: the labels must be those predict gives all the same."""
    X = unequal_mixture(3000, seed=8)
    X = {"float64": X, "float32": X.astype(np.float32), "list": X.tolist(), "Fortran order": np.asfortranarray(X)}[form]
    est = StreamingKMeans(6, coreset_size=100, n_init=1, random_state=0).fit(X)
    np.testing.assert_array_equal(est.labels_, est.predict(X))


def test_merging_parts_of_very_different_sizes_counts_each_by_its_weight():
    X = unequal_mixture(30000, seed=5)
    small = StreamingKMeans(10, coreset_size=300, n_init=3, random_state=1).fit(X[:3000])
    large = StreamingKMeans(10, coreset_size=300, n_init=3, random_state=2).fit(X[3000:])
    merged = StreamingKMeans(10, coreset_size=300, n_init=3, random_state=3).merge(small).merge(large)
    assert merged.n_features_in_ == 5
    assert merged.coreset_weights_.sum() == pytest.approx(len(X))
    full = KMeans(10, n_init=3, random_state=0).fit(X)
    assert cost(X, merged.cluster_centers_) / full.inertia_ < 1.05
    assert merged.merge(small) is merged and merged.coreset_weights_.sum() == pytest.approx(33000)


def dense_core_and_sparse_wings(n, seed):
    """96% of the rows in four tight blobs 3 apart, 4% spread over four wide squares 50 away. A
    summary gives the wide squares most of its points, for they hold most of the spread, so k-means
    over its points without their weights spends its centres there and lumps the blobs together."""
    rng = np.random.default_rng(seed)
    n_dense = int(0.96 * n)
    blobs = np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 3.0], [3.0, 3.0]])
    squares = np.array([[50.0, 0.0], [0.0, 50.0], [-50.0, 0.0], [0.0, -50.0]])
    dense = blobs[rng.integers(0, 4, n_dense)] + 0.1 * rng.normal(size=(n_dense, 2))
    sparse = squares[rng.integers(0, 4, n - n_dense)] + rng.uniform(-10.0, 10.0, size=(n - n_dense, 2))
    X = np.vstack([dense, sparse])
    rng.shuffle(X)
    return X


@pytest.mark.parametrize("init", ["k-means++", "tree"])
def test_the_centres_weigh_the_coreset_where_unweighted_clustering_fails(init):
    X = dense_core_and_sparse_wings(20000, seed=12)
    est = stream(StreamingKMeans(8, coreset_size=200, init=init, n_init=5, random_state=0), X, batch=5000)
    full = KMeans(8, n_init=5, random_state=0).fit(X).inertia_
    # The same KMeans on the same rows the estimator clusters, without their weights. Seeded, so
    # the figures are fixed: about 1.0 with the weights, over 2.2 without.
    clustered = getattr(est, "coreset_means_", est.coreset_points_)
    unweighted = KMeans(8, n_init=5, random_state=0).fit(clustered).cluster_centers_
    assert cost(X, unweighted) / full > 1.8
    assert cost(X, est.cluster_centers_) / full < 1.05


@pytest.mark.parametrize("add", ["partial_fit", "merge"])
def test_the_centres_follow_data_added_after_they_were_read(add):
    X = unequal_mixture(2000, seed=8)
    est = StreamingKMeans(3, coreset_size=100, n_init=2, random_state=0).fit(X)
    assert np.abs(est.cluster_centers_).max() < 50
    # Ten times as many rows 1000 away: any k-means of the stream has a centre among them.
    far = 1000.0 + np.random.default_rng(9).normal(size=(20000, 5))
    if add == "partial_fit":
        est.partial_fit(far)
    else:
        est.merge(StreamingKMeans(3, coreset_size=100, random_state=1).fit(far))
    assert np.abs(est.cluster_centers_ - 1000.0).max(1).min() < 5.0


def test_score_weighs_each_rows_squared_distance_to_its_nearest_centre():
    X = unequal_mixture(3000, seed=10)
    est = StreamingKMeans(4, coreset_size=100, n_init=2, random_state=0).fit(X)
    rows = X[:200]
    weights = np.random.default_rng(11).uniform(0.0, 3.0, len(rows))
    nearest = ((rows[:, None, :] - est.cluster_centers_[None, :, :]) ** 2).sum(-1).min(1)
    assert est.score(rows, sample_weight=weights) == pytest.approx(-(nearest @ weights), rel=1e-9)
    assert est.score(rows) == pytest.approx(-nearest.sum(), rel=1e-9)
    assert est.score(rows, sample_weight=weights) != pytest.approx(est.score(rows), rel=1e-3)
    assert est.score(rows, sample_weight=2.0) == pytest.approx(2.0 * est.score(rows), rel=1e-12)


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: StreamingKMeans(0).fit(np.ones((5, 2))), ValueError, "n_clusters must be >= 1"),
        (lambda: StreamingKMeans("3").fit(np.ones((5, 2))), TypeError, "n_clusters must be an integer"),
        (lambda: StreamingKMeans(2, coreset_size=0).fit(np.ones((5, 2))), ValueError, "coreset_size"),
        (lambda: StreamingKMeans(2, n_buckets=1).partial_fit(np.ones((5, 2))), ValueError, "n_buckets"),
        (lambda: StreamingKMeans(2, tol=-1.0).partial_fit(np.ones((5, 2))), ValueError, "tol"),
        (lambda: StreamingKMeans(2, init="random").fit(np.ones((5, 2))), ValueError, "init"),
        (lambda: StreamingKMeans(2, buffer_factor="big").fit(np.ones((5, 2))), ValueError, "buffer_factor"),
        (lambda: StreamingKMeans(2, buffer_factor=0).fit(np.ones((5, 2))), ValueError, "buffer_factor"),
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


def snapshot(est):
    """What a refused call must leave as it was: the estimator's attributes and, pickled, all their
    values (the coreset's saved bytes, the clustering, a RandomState's position among them)."""
    return sorted(vars(est)), pickle.dumps(est)


def named_table(X):
    pa = pytest.importorskip("pyarrow")
    return pa.table({name: X[:, j] for j, name in enumerate("abc")})


def with_value(at, value):
    X = np.arange(15.0).reshape(5, 3)
    X[at] = value
    return X


ROWS = np.arange(15.0).reshape(5, 3)
# First batch: partial_fit on an unfitted estimator; later: on a fitted one; fit and refit: fit on
# an unfitted and on a fitted one. (where refused, batch, sample_weight, part of the message)
REFUSED = {
    "negative weight": ({"first", "later", "fit", "refit"}, ROWS, -np.ones(5), "negative"),
    "NaN weight": ({"first", "later", "fit", "refit"}, ROWS, [1, 1, np.nan, 1, 1], "NaN"),
    "weights of another length": ({"first", "later", "fit", "refit"}, ROWS, np.ones(4), "sample_weight"),
    "NaN value": ({"first", "later", "fit", "refit"}, with_value((3, 1), np.nan), None, "NaN"),
    "infinite value": ({"first", "later", "fit", "refit"}, with_value((4, 2), np.inf), None, "infinit"),
    "no rows": ({"first", "later", "fit", "refit"}, np.empty((0, 3)), None, "0 sample"),
    # Validating a batch with column names records them before the engine has seen the weights.
    "named columns, negative weight": ({"first", "fit", "refit"}, "named", -np.ones(5), "negative"),
    "another width": ({"later"}, np.ones((5, 4)), None, "4 features"),
    "all weights zero": ({"fit", "refit"}, ROWS, np.zeros(5), "non-zero"),
    "fewer distinct rows than n_clusters": ({"fit", "refit"}, ROWS[:1], None, "n_clusters=2"),
}


@pytest.mark.parametrize(
    "call, batch, weights, match",
    [
        pytest.param(call, batch, weights, match, id=f"{call}: {name}")
        for name, (where, batch, weights, match) in REFUSED.items()
        for call in sorted(where)
    ],
)
def test_a_refused_call_leaves_the_estimator_as_it_was(call, batch, weights, match):
    # A RandomState as seed: building a fresh coreset draws from it, and a refused call must not.
    est = StreamingKMeans(2, coreset_size=20, n_init=1, random_state=np.random.RandomState(0))
    if call in ("later", "refit"):
        stream(est, unequal_mixture(300, seed=6)[:, :3], batch=100)
        est.cluster_centers_  # noqa: B018  (the clustering is part of the state)
    before = snapshot(est)
    X = named_table(ROWS) if isinstance(batch, str) else batch
    with pytest.raises(ValueError, match=match):
        if call in ("first", "later"):
            est.partial_fit(X, sample_weight=weights)
        else:
            est.fit(X, sample_weight=weights)
    assert snapshot(est) == before
    # Still usable as it was: an unfitted estimator takes any width, a fitted one its own.
    est.partial_fit(np.ones((2, 3)))
    assert est.n_features_in_ == 3 and not hasattr(est, "feature_names_in_")


@pytest.mark.parametrize(
    "rows, coreset_size, call, message",
    [
        pytest.param(4, 1000, "fit", "n_samples=4 should be >= n_clusters=10.", id="fewer rows than clusters"),
        pytest.param(
            1000,
            5,
            "fit",
            "coreset_size=5 should be >= n_clusters=10: the coreset keeps at most coreset_size of the n_samples=1000",
            id="a coreset smaller than the clusters",
        ),
        pytest.param(
            1000, 5, "partial_fit", "fewer than n_clusters=10: raise coreset_size=5", id="read after partial_fit"
        ),
    ],
)
def test_too_few_points_for_the_clusters_are_said_of_what_was_passed(rows, coreset_size, call, message):
    # The coreset's own size is no number the user gave: the message names X's rows or coreset_size.
    X = unequal_mixture(rows, seed=4)
    est = StreamingKMeans(10, coreset_size=coreset_size, random_state=0)
    with pytest.raises(ValueError) as refused:
        if call == "fit":
            est.fit(X)
        else:
            est.partial_fit(X).cluster_centers_  # noqa: B018
    assert message in str(refused.value) and "n_samples=5 " not in str(refused.value), refused.value


def out_of_memory(coreset, other):
    raise MemoryError("std::bad_alloc")


@pytest.mark.parametrize(
    "fitted, other, spoil, error",
    [
        pytest.param(False, "fitted", "engine", MemoryError, id="unfitted: the engine cannot take the other"),
        pytest.param(False, "fitted", "parameters", ValueError, id="unfitted: own parameters refused"),
        pytest.param(False, "unfitted", None, AttributeError, id="unfitted: the other unfitted"),
        pytest.param(False, "KMeans", None, TypeError, id="unfitted: the other no StreamingKMeans"),
        pytest.param(True, "4 features", None, ValueError, id="fitted: the other of another width"),
        pytest.param(True, "fitted", "engine", MemoryError, id="fitted: the engine cannot take the other"),
    ],
)
def test_a_refused_merge_leaves_the_estimator_as_it_was(fitted, other, spoil, error, monkeypatch):
    from mervane_sklearn._coreset import WeightedCoreset

    X = unequal_mixture(300, seed=7)[:, :3]
    est = StreamingKMeans(2, coreset_size=20, n_init=1, random_state=np.random.RandomState(0))
    if fitted:
        est.fit(X)
    other = {
        "fitted": lambda: StreamingKMeans(2, coreset_size=20, random_state=1).fit(X),
        "4 features": lambda: StreamingKMeans(2, coreset_size=20, random_state=1).fit(np.eye(4)),
        "unfitted": lambda: StreamingKMeans(2),
        "KMeans": lambda: KMeans(2),
    }[other]()
    if spoil == "engine":  # as when it cannot allocate the other's rows
        monkeypatch.setattr(WeightedCoreset, "merge", out_of_memory)
    elif spoil == "parameters":
        est.set_params(n_clusters=0)
    before = snapshot(est)
    with pytest.raises(error):
        est.merge(other)
    assert snapshot(est) == before


def test_a_merge_keeps_the_moments_of_both_streams_and_the_bound_on_their_cost():
    """The merged coreset's rows stand for every weighted row of both streams with their means and
    spreads: sum w, sum w y and sum w |y|^2 + sum s are those of the rows (a merge of samples alone
    keeps only sum w), and inertia_bound_ is at least the exact cost of the centres over them. The
    first merge takes the path of an unfitted estimator, the second that of a fitted one."""
    rng = np.random.default_rng(21)
    A, B = unequal_mixture(7000, seed=22), unequal_mixture(3000, seed=23) + 5.0
    wa, wb = rng.uniform(0.5, 3.0, len(A)), rng.uniform(0.5, 3.0, len(B))
    a = StreamingKMeans(6, coreset_size=80, random_state=1).fit(A, sample_weight=wa)
    b = StreamingKMeans(6, coreset_size=80, random_state=2).fit(B, sample_weight=wb)
    merged = StreamingKMeans(6, coreset_size=80, random_state=3).merge(a).merge(b)

    X, w = np.vstack([A, B]), np.concatenate([wa, wb])
    weights, means, spreads = merged.coreset_weights_, merged.coreset_means_, merged.coreset_spread_
    assert weights.sum() == pytest.approx(w.sum(), rel=1e-12)
    np.testing.assert_allclose(weights @ means, w @ X, rtol=1e-10)
    assert weights @ (means**2).sum(1) + spreads.sum() == pytest.approx(w @ (X**2).sum(1), rel=1e-10)
    nearest = ((X[:, None, :] - merged.cluster_centers_[None, :, :]) ** 2).sum(-1).min(1)
    assert merged.inertia_bound_ >= (w @ nearest) * (1 - 1e-9)
