"""How the estimator clusters its coreset: by the engine, with a start and restarts for the size of
the clustering, from a buffer sized for the number of features."""

import numpy as np
import pytest

from mervane_sklearn import StreamingKMeans, _clustering


@pytest.mark.parametrize(
    ("coreset_size", "k", "d", "init", "n_init"),
    [
        (1000, 16, 3, "k-means++", 30),  # small and low-dimensional: thirty
        (1000, 20, 16, "k-means++", 10),  # the default case: ten restarts
        (2000, 100, 16, "k-means++", 10),
        (5000, 200, 10, "k-means++", 10),  # 10^7 x 1: exactly the budget of ten
        (5000, 200, 20, "k-means++", 5),
        (4000, 1000, 64, "k-means++", 1),  # large k: one
    ],
)
def test_the_coreset_is_clustered_once_with_a_start_and_restarts_for_its_size(
    monkeypatch, coreset_size, k, d, init, n_init
):
    calls = []
    weighted_kmeans = _clustering._engine.weighted_kmeans

    def recording(rows, weights, k, init, n_init, *args):
        calls.append((init, n_init))
        return weighted_kmeans(rows, weights, k, init, n_init, *args)

    monkeypatch.setattr(_clustering._engine, "weighted_kmeans", recording)
    X = np.random.default_rng(6).normal(size=(3 * coreset_size, d))
    # The coreset's clustering alone: tracked centres would start from a k-means of the rows too.
    est = StreamingKMeans(k, coreset_size=coreset_size, max_iter=2, random_state=0, stream_centers=False).partial_fit(X)
    centres = est.cluster_centers_
    assert est.inertia_ > 0  # from the same clustering
    assert calls == [(init, n_init)]
    # The command clusters every k it is asked for from one estimator set to its first k: the start,
    # the restarts and the centres are those of that k all the same.
    # (It may come from the clustering cached for that k.)
    again = est.set_params(n_clusters=2)._clustering_at(k)
    assert set(calls) == {(init, n_init)}
    np.testing.assert_array_equal(again.centers, centres)


@pytest.mark.parametrize(
    ("size", "given", "expected"),
    [
        (10**5, ("auto", "auto"), (30, "k-means++")),
        (10**5 + 1, ("auto", "auto"), (10, "k-means++")),
        (10**8, ("auto", "auto"), (1, "k-means++")),
        (10**10, ("auto", "auto"), (1, "k-means++")),
        (10**10 + 1, ("auto", "auto"), (1, "tree")),  # beyond, the seeding would take seconds
        (10**11, (4, "k-means++"), (4, "k-means++")),  # given values are kept
        (10, (2, "tree"), (2, "tree")),
    ],
)
def test_auto_restarts_and_start_follow_the_size_of_the_clustering(size, given, expected):
    assert _clustering.auto_restarts(*given, size) == expected


@pytest.mark.parametrize(
    ("buffer_factor", "d", "coreset_size", "engine_factor"),
    [
        ("auto", 2, 20, 32),
        ("auto", 5, 20, 32),
        ("auto", 32, 1000, 32),
        ("auto", 33, 1000, 31),
        ("auto", 64, 1000, 16),
        ("auto", 65, 1000, 16),
        ("auto", 129, 1000, 8),
        ("auto", 5, 20000, 25),  # a large coreset: the rule by features alone
        ("auto", 64, 20000, 8),
        (3, 2, 20, 3),
    ],
)
def test_the_buffer_grows_in_few_dimensions_unless_given(buffer_factor, d, coreset_size, engine_factor):
    est = StreamingKMeans(2, coreset_size=coreset_size, buffer_factor=buffer_factor).partial_fit(np.ones((4, d)))
    assert est._coreset.buffer_factor == engine_factor
    assert est.get_params()["buffer_factor"] == buffer_factor


@pytest.mark.parametrize("n_init", ["some", 0, 2.5])
def test_n_init_is_a_positive_integer_or_auto(n_init):
    X = np.random.default_rng(7).normal(size=(50, 2))
    with pytest.raises((ValueError, TypeError), match="n_init"):
        StreamingKMeans(2, coreset_size=20, n_init=n_init).fit(X)
