"""The one nearest-centre pass behind predict, score, the command's labels and the coreset's prices:
against a plain reference, its bits across threads and row types, the cosine metric, its refusals."""

import numpy as np
import pytest
from support import blobs
from support import cost as reference_cost
from threadpoolctl import threadpool_limits

from mervane_sklearn import StreamingKMeans
from mervane_sklearn._cosine import normalised, unit_rows
from mervane_sklearn._nearest import cost, nearest_centers


@pytest.fixture(scope="module")
def data():
    """Rows of several of the engine's chunks (4096 rows), each the float32 it rounds to, weights,
    and centres near some of them."""
    X = blobs(20_000, 12, 24, seed=4).astype(np.float32).astype(np.float64)
    rng = np.random.default_rng(4)
    return X, rng.uniform(0.5, 3.0, len(X)), X[rng.choice(len(X), 12, replace=False)] + 0.1


@pytest.mark.parametrize("weighted", [False, True])
def test_labels_and_costs_are_the_plain_nearest_centre_and_its_weighted_distance(data, weighted):
    X, w, C = data
    w = w if weighted else None
    labels, costs, total = nearest_centers(X, C, w)
    d2 = ((X[:, None, :] - C[None, :, :]) ** 2).sum(-1)
    np.testing.assert_array_equal(labels, d2.argmin(1))
    np.testing.assert_allclose(costs, d2.min(1) * (1.0 if w is None else w), rtol=1e-12)
    assert total == pytest.approx(reference_cost(X, C, w), rel=1e-12)
    assert cost(X, C, w) == total


def test_the_same_bits_on_any_threads_and_for_float32_rows(data):
    X, w, C = data
    with threadpool_limits(limits=1, user_api="mervane"):
        one = nearest_centers(X, C, w)
    with threadpool_limits(limits=4, user_api="mervane"):
        four = nearest_centers(X, C, w)
        single = nearest_centers(X.astype(np.float32), C, w)
    for got in (four, single):
        np.testing.assert_array_equal(got[0], one[0])
        assert got[1].tobytes() == one[1].tobytes() and got[2] == one[2]


def test_cosine_costs_are_half_the_euclidean_ones_of_unit_rows(data):
    X, w, C = data
    U, V = normalised(X), unit_rows(C)
    labels, costs, total = nearest_centers(U, V, w, metric="cosine")
    euclidean = nearest_centers(U, V, w)
    np.testing.assert_array_equal(labels, (U @ V.T).argmax(1))
    assert costs.tobytes() == (euclidean[1] / 2).tobytes() and total == euclidean[2] / 2
    np.testing.assert_allclose(costs, w * (1 - (U @ V.T).max(1)), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "rows, weights, centers, metric, message",
    [
        (np.ones((3, 2)), None, np.ones((2, 3)), "euclidean", "centers have 3 features, the rows 2"),
        (np.ones((3, 2)), np.ones(2), np.ones((2, 2)), "euclidean", "one value per row"),
        (np.ones((3, 2)), -np.ones(3), np.ones((2, 2)), "euclidean", "Weight of row 0 is negative"),
        (np.ones((3, 2)), None, np.full((2, 2), np.nan), "euclidean", "centre 0 has a NaN"),
        (np.ones((3, 2)), None, np.ones((2, 2)), "manhattan", "metric must be"),
    ],
)
def test_refusals(rows, weights, centers, metric, message):
    with pytest.raises(ValueError, match=message):
        nearest_centers(rows, centers, weights, metric)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_the_estimator_predicts_scores_and_prices_through_it(data, metric):
    X, w, _ = data
    # The coreset's own prices (stream_centers=False): the tracked cells' bound has tests of its own.
    est = StreamingKMeans(
        12, coreset_size=300, random_state=0, metric=metric, refine_fit=False, stream_centers=False
    ).fit(X, sample_weight=w)
    rows = normalised(X) if metric == "cosine" else X
    labels, _, total = nearest_centers(rows, est.cluster_centers_, w, metric)
    np.testing.assert_array_equal(est.predict(X), nearest_centers(rows, est.cluster_centers_, None, metric)[0])
    np.testing.assert_array_equal(est.labels_, labels)
    assert est.score(X, sample_weight=w) == -total
    scale = 0.5 if metric == "cosine" else 1.0
    summary = est._summary_cache().summary
    assert est.inertia_ == cost(summary.points, est.cluster_centers_, summary.weights) * scale
    bound = cost(summary.means, est.cluster_centers_, summary.weights) + summary.spreads.sum()
    assert est.inertia_bound_ == bound * scale


def test_the_score_of_a_refined_fit_is_its_inertia_to_the_bit(data):
    X, w, _ = data
    est = StreamingKMeans(12, coreset_size=300, random_state=0).fit(X, sample_weight=w)
    assert est.inertia_is_exact_ and est.score(X, sample_weight=w) == -est.inertia_
