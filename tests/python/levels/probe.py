"""Run as a script (natively, with MERVANE_SIMD set, or under an emulated processor): streams fixed
rows through the engine, clusters the summary and passes over the rows, and prints, as the last
line, the level that did it and a digest of every array and saved image it made. No NumPy linear
algebra: the BLAS is set up for the host, not for the emulated processor."""

import hashlib
import json
import sys

import numpy as np

import mervane
import mervane_sklearn
from mervane_sklearn import _engine

digest = hashlib.sha256()


def add(*arrays):
    for a in arrays:
        digest.update(np.ascontiguousarray(a).tobytes())


rng = np.random.default_rng(20270104)
# Widths with tails past every lane count (2, 4, 8 doubles) and one of a few lanes only.
for d in (3, 16, 67):
    rows = rng.normal(size=(6000, d)) * rng.uniform(0.5, 4.0, size=d)
    weights = rng.uniform(0.5, 2.0, size=len(rows))
    coreset = _engine.WeightedCoreset(120, seed=d)
    for part in np.array_split(np.arange(len(rows)), 3):
        coreset.insert(rows[part], weights[part])
    coreset.insert(rows[:500].astype(np.float32))
    other = _engine.WeightedCoreset.load(coreset.save())
    other.insert(rows[-700:])
    coreset.merge(other)
    points, point_weights = coreset.points()[:2]
    add(*coreset.points())
    digest.update(coreset.save())
    centres, labels, cost, _ = _engine.weighted_kmeans(points, point_weights, 5, seed=1, n_init=2)
    add(centres, labels, np.float64(cost))
    add(*(a for a in _engine.lloyd_pass(rows, weights, centres, labels=True, distances=True)))
    add(*(a for a in _engine.lloyd_pass(rows.astype(np.float32), None, centres, labels=True, distances=True)))

# The store draws its own seeds: it is run for its instructions, not its bits.
store = mervane.ClusteredPoints(8, 40)
store.insertVectors(rng.normal(size=(2000, 16)), 2000)
assert store.getRepresentatives().shape[1] == 16

print(
    json.dumps(
        {
            "level": mervane_sklearn.__simd__,
            "engine": _engine.__file__,
            "store": mervane.__file__,
            "digest": digest.hexdigest(),
        }
    ),
    file=sys.stdout,
)
