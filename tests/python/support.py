"""What the Python tests share: the exact k-means cost they check results against, the blobs they
cluster and feeding an estimator a stream. The cost is measured here from the differences, apart
from the engine's own code, so that it can judge it."""

from __future__ import annotations

import numpy as np

# Rows per block of the reference cost: blocks of (rows, k, d) differences stay small.
_BLOCK_ENTRIES = 1 << 22


def cost(X, centres, weights=None):
    """The (weighted) k-means cost of `centres` over the rows of X: sum of w |x - nearest centre|^2,
    every distance from the differences, in float64."""
    X = np.asarray(X, dtype=np.float64)
    centres = np.asarray(centres, dtype=np.float64)
    rows = max(1, _BLOCK_ENTRIES // max(1, centres.size))
    d2 = np.concatenate(
        [((X[at : at + rows, None, :] - centres[None, :, :]) ** 2).sum(-1).min(1) for at in range(0, len(X), rows)]
        or [np.zeros(0)]
    )
    return float(d2.sum() if weights is None else d2 @ np.asarray(weights, dtype=np.float64))


def blobs(n, k, d, seed, spread=1.0):
    """k Gaussian blobs far more numerous than a small coreset can give a row each, so that its
    leaves straddle blobs; in the order generated, blob by blob (a stream that drifts)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-30, 30, size=(k, d))
    labels = np.sort(rng.integers(0, k, n))
    return centres[labels] + spread * rng.normal(size=(n, d))


def stream(est, X, batch=2000):
    """`est` fed the rows of X through partial_fit in batches of `batch` rows; returns it."""
    for at in range(0, len(X), batch):
        est.partial_fit(X[at : at + batch])
    return est
