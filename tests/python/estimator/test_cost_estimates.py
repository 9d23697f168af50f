"""The estimator's figures of cost: inertia_ estimates the cost of its centres over the whole stream
and inertia_bound_ bounds it, both from the coreset."""

import numpy as np
import pytest
from support import blobs, cost

from mervane_sklearn import StreamingKMeans


# Seeded: the figures are fixed. A sample of 300 estimates within a few percent here (the benchmark
# measures it over real streams); the bound is certified and, with leaves that rarely straddle two
# centres, close. With 100 rows for 30 centres many leaves straddle two: the bound is some 7% above
# the cost and the estimate some 9% below it, so that the two told apart (swapped, the bound is
# below the cost).
@pytest.mark.parametrize(("coreset_size", "k", "estimated_within"), [(300, 12, 0.03), (100, 30, 0.10)])
def test_the_estimate_and_the_bound_hold_the_fitted_centres_cost_between_them(coreset_size, k, estimated_within):
    X = blobs(60_000, 12, 6, seed=4)
    w = np.random.default_rng(5).uniform(0.5, 3.0, len(X))
    # The coreset's own figures: the tracked centres and the sample's have their own tests.
    est = StreamingKMeans(k, coreset_size=coreset_size, n_init=3, random_state=0, stream_centers=False)
    for at in range(0, len(X), 5000):
        est.partial_fit(X[at : at + 5000], sample_weight=w[at : at + 5000])
    true = cost(X, est.cluster_centers_, w)
    assert est.inertia_ == pytest.approx(true, rel=estimated_within)
    assert true * (1 - 1e-9) <= est.inertia_bound_ <= true * 1.10
