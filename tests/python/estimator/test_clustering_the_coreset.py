"""How the estimator clusters its coreset: on one thread, with a start and restarts for the size of
the clustering, from a buffer sized for the number of features."""

import numpy as np
import pytest
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_info

from mervane_sklearn import StreamingKMeans, _kmeans


class RecordingKMeans(KMeans):
    """KMeans that notes its start, its restarts and the thread pools' sizes while it fits."""

    calls = []

    def fit(self, X, y=None, sample_weight=None):
        pools = {info["user_api"]: info["num_threads"] for info in threadpool_info()}
        RecordingKMeans.calls.append(("tree" if callable(self.init) else self.init, self.n_init, pools))
        return super().fit(X, y, sample_weight=sample_weight)


@pytest.mark.parametrize(
    ("coreset_size", "k", "d", "init", "n_init"),
    [
        (1000, 16, 3, "k-means++", 30),  # small and low-dimensional: thirty
        (1000, 20, 16, "k-means++", 10),  # the default case: ten restarts
        (2000, 100, 16, "k-means++", 10),
        (5000, 200, 10, "k-means++", 10),  # 10^7 x 1: exactly the budget of ten
        (5000, 200, 20, "tree", 5),
        (4000, 1000, 64, "tree", 1),  # large k: one, from the tree
    ],
)
def test_the_coreset_is_clustered_on_one_thread_with_a_start_and_restarts_for_its_size(
    monkeypatch, coreset_size, k, d, init, n_init
):
    monkeypatch.setattr(_kmeans, "KMeans", RecordingKMeans)
    RecordingKMeans.calls = []
    X = np.random.default_rng(6).normal(size=(3 * coreset_size, d))
    est = StreamingKMeans(k, coreset_size=coreset_size, max_iter=2, random_state=0).partial_fit(X)
    centres = est.cluster_centers_
    assert len(RecordingKMeans.calls) == 1
    start, restarts, pools = RecordingKMeans.calls[0]
    assert (start, restarts) == (init, n_init)
    assert pools and all(n == 1 for n in pools.values()), pools
    # The command clusters every k it is asked for from one estimator set to its first k: the start,
    # the restarts and the centres are those of that k all the same.
    again = est.set_params(n_clusters=2)._clustering_at(k)
    assert RecordingKMeans.calls[1][:2] == (init, n_init)
    np.testing.assert_array_equal(again.centers, centres)


@pytest.mark.parametrize(
    ("buffer_factor", "d", "engine_factor"),
    [
        ("auto", 2, 32),
        ("auto", 5, 25),
        ("auto", 16, 8),
        ("auto", 300, 8),
        (3, 2, 3),
    ],
)
def test_the_buffer_grows_in_few_dimensions_unless_given(buffer_factor, d, engine_factor):
    est = StreamingKMeans(2, coreset_size=20, buffer_factor=buffer_factor).partial_fit(np.ones((4, d)))
    assert est._coreset.buffer_factor == engine_factor
    assert est.get_params()["buffer_factor"] == buffer_factor


@pytest.mark.parametrize("n_init", ["some", 0, 2.5])
def test_n_init_is_a_positive_integer_or_auto(n_init):
    X = np.random.default_rng(7).normal(size=(50, 2))
    with pytest.raises((ValueError, TypeError), match="n_init"):
        StreamingKMeans(2, coreset_size=20, n_init=n_init).fit(X)
