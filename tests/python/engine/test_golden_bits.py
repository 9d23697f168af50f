"""The engine and the store give the same bits, case by case, as when golden_bits.json was recorded.

Each case below runs seeded inputs through one part of the native code and hashes what comes out
(SHA-256 over every array's dtype, shape and bytes): a saved image of the weighted coreset, the
centres, labels, cost and iterations of the engine's weighted k-means, the sums, costs, labels and
distances of a Lloyd pass, the store's representatives and StreamingKMeans's centres. A change
that moves a single bit of any of them, a different rounding, order of summation or instruction
set, fails its case; a change meant to keep the bits (a refactoring, another build) passes only if
it does.

    MERVANE_RECORD_GOLDEN=1 python -m pytest tests/python/engine/test_golden_bits.py

records the hashes anew, for a change that is meant to move them.
"""

import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest

import mervane
from mervane_sklearn import StreamingKMeans, _engine

GOLDEN = Path(__file__).with_name("golden_bits.json")
RECORD = os.environ.get("MERVANE_RECORD_GOLDEN") == "1"
recorded: dict[str, str] = {}


def digest(*values):
    h = hashlib.sha256()
    for value in values:
        if isinstance(value, bytes):
            h.update(b"bytes")
            h.update(value)
            continue
        a = np.ascontiguousarray(value)
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()


def rows(seed, n, d, dtype=np.float64, unit=False):
    """Clustered rows: 12 centres of spread 3 with noise of 1, so that k-means has structure to find
    and the seeding's draws are not all alike."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(12, d))
    X = centres[rng.integers(0, 12, size=n)] + rng.normal(size=(n, d))
    if unit:
        X /= np.linalg.norm(X, axis=1, keepdims=True)
    return X.astype(dtype)


def weights(seed, n):
    w = np.random.default_rng(seed + 1000).exponential(size=n)
    w[::17] = 0.0  # rows of weight 0 take part in the pass but not in the means
    return w


# The coreset: float64 and float32 rows, with and without weights, in dimensions that take the
# unrolled distances (16, 64) and the generic one (784), enough rows for the cascade to reduce.
CORESETS = [
    (np.float64, 16, False, 6000),
    (np.float32, 16, True, 6000),
    (np.float64, 64, True, 4000),
    (np.float32, 64, False, 4000),
    (np.float64, 784, False, 1500),
    (np.float32, 784, True, 1500),
]


def coreset_case(dtype, d, weighted, n):
    X = rows(d, n, d, dtype)
    c = _engine.WeightedCoreset(60, 6, 4, 12345)
    for at in range(0, n, 700):  # batches that do not line up with the buffer
        c.insert(X[at : at + 700], weights(d, n)[at : at + 700] if weighted else None)
    return digest(c.save(), *c.points())


# The weighted k-means: few dimensions (the column store and dense paths), the unrolled and the
# generic distance, few centres and many (the blocked assignment, k past the separation test),
# both starts, both metrics.
KMEANS = [
    (2, 5, "k-means++", "euclidean", False, 3000),
    (3, 40, "k-means++", "euclidean", True, 3000),
    (16, 8, "k-means++", "euclidean", True, 3000),
    (16, 150, "k-means++", "euclidean", False, 3000),
    (64, 40, "k-means++", "euclidean", True, 2000),
    (64, 100, "tree", "euclidean", False, 2000),
    (64, 12, "k-means++", "cosine", True, 2000),
    (784, 10, "k-means++", "euclidean", False, 800),
    (784, 40, "tree", "cosine", True, 800),
]


def kmeans_case(d, k, init, metric, weighted, n):
    X = rows(d + 1, n, d, unit=metric == "cosine")
    w = weights(d, n) if weighted else None
    centres, labels, cost, iterations = _engine.weighted_kmeans(
        X, w, k, init=init, n_init=3, max_iter=50, seed=7, metric=metric
    )
    return digest(centres, labels, np.float64(cost), np.int64(iterations))


# One Lloyd pass of float64 and float32 rows against centres drawn from them.
PASSES = [
    (np.float64, 16, 8, False),
    (np.float32, 16, 40, True),
    (np.float64, 64, 100, True),
    (np.float32, 64, 5, False),
    (np.float32, 784, 30, True),
]


def pass_case(dtype, d, k, weighted):
    n = 3000 if d < 784 else 1000
    X = rows(d + 2, n, d, dtype)
    centres = X[np.random.default_rng(d).choice(n, size=k, replace=False)].astype(np.float64)
    sums, mass, costs, labels, distances = _engine.lloyd_pass(
        X, weights(d, n) if weighted else None, centres, labels=True, distances=True
    )
    return digest(sums, mass, costs, labels, distances)


# The store draws its reductions from the system's entropy, so only what it returns without
# reducing has fixed bits: the points copied in and handed back, as a set of rows (they come in
# the store's memory order).
STORES = [(16, 90), (64, 50), (784, 20)]


def store_case(d, n):
    store = mervane.ClusteredPoints(4, 100)
    X = rows(d + 3, n, d)
    store.insertVectors(X, n)
    got = store.getRepresentatives()
    return digest(got[np.lexsort(got.T[::-1])])


# The estimator end to end: batches of float32 and float64 rows, both metrics. Its centres only:
# inertia_ is measured through NumPy's products, whose last bit follows the BLAS kernel the machine
# picks (OPENBLAS_CORETYPE), not the engine.
ESTIMATORS = [
    (np.float64, 16, 6, "euclidean"),
    (np.float32, 64, 10, "euclidean"),
    (np.float32, 64, 8, "cosine"),
]


def estimator_case(dtype, d, k, metric):
    X = rows(d + 4, 8000, d, dtype)
    model = StreamingKMeans(n_clusters=k, coreset_size=200, metric=metric, random_state=11)
    for at in range(0, len(X), 2000):
        model.partial_fit(X[at : at + 2000])
    return digest(model.cluster_centers_)


def name(kind, case):
    parts = [np.dtype(p).name if isinstance(p, type) else str(p) for p in case]
    return f"{kind}-" + "-".join(parts)


CASES = (
    [(name("coreset", c), coreset_case, c) for c in CORESETS]
    + [(name("kmeans", c), kmeans_case, c) for c in KMEANS]
    + [(name("pass", c), pass_case, c) for c in PASSES]
    + [(name("store", c), store_case, c) for c in STORES]
    + [(name("estimator", c), estimator_case, c) for c in ESTIMATORS]
)


@pytest.fixture(scope="module", autouse=True)
def record_at_the_end():
    yield
    if RECORD:
        GOLDEN.write_text(json.dumps(dict(sorted(recorded.items())), indent=1) + "\n")


@pytest.mark.parametrize("key, run, case", CASES, ids=[key for key, _, _ in CASES])
def test_the_same_bits_as_recorded(key, run, case):
    got = run(*case)
    if RECORD:
        recorded[key] = got
        return
    golden = json.loads(GOLDEN.read_text())
    assert key in golden, f"no hash recorded for {key}: run with MERVANE_RECORD_GOLDEN=1"
    assert got == golden[key], f"{key}: the bits differ from those recorded"
