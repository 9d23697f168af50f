"""Centres for a known n_clusters refined from every row of the stream, beside the coreset.

The coreset keeps what any k needs, but its k-means is fitted on the means of its sets, and in many
dimensions those sets are wider than a cluster: the centres it gives lose several percent of cost
on real embeddings, more as the stream grows. A k known while the stream runs can use every row
instead. The coreset's clustering, carried on by Lloyd's iterations over the warm-up's rows, starts
k centres; from then on each row goes to its nearest centre and each centre gathers the exact sum
and weight of its rows (the engine's Lloyd pass), and at the end of an epoch every centre moves to
the mean of what it gathered, where the rows it took in earlier epochs count too (those of the
epoch before in full, older ones half as much per epoch of age): a Lloyd step over the epoch's rows
that remembers where the centre stood. Each epoch is half as long as the stream before it, so the
last full one covers about a third of the stream, and the centres keep improving at the rate of
Lloyd's iterations while each row is read once.

On a shuffled stream each epoch is a fair sample of the data and the steps converge to centres
nearly as good as k-means on all rows. On a stream that drifts (sorted by a category, say) an epoch
sees only part of the data and its step drags centres after it; the memory of earlier epochs holds
them back (on the text embeddings sorted by package, k = 100: 1.2% lower cost than a plain step,
against 0.2% higher when shuffled), and where the drag still wins, the coreset, which does not
depend on the order, is better. The estimator keeps both and reads, when the centres are asked for,
the one of least estimated cost over the stream (the coreset's estimate, which prices any centres
within a few percent); ``centers_source_`` says which won.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._lloyd import LloydPass, lloyd_steps

# Rows before the centres start, kept for their start: enough for a fair start at k, few against a
# stream that deserves the tracking.
_WARM_ROWS_PER_CLUSTER = 20
_WARM_ROWS_MIN = 10_000
# An epoch ends when the stream has grown by half since it began. Shorter epochs give more steps
# and noisier ones: on the text embeddings at k = 100 to 500, growth by half cost 0.3-0.6% less than
# doubling on both orders, and a quarter slightly less again when shuffled, more when sorted.
_GROWTH = 1.5
# How much of a centre's past weight still counts one epoch later: halved every epoch.
_MEMORY = 0.5
# Lloyd iterations of the start over the warm-up's rows: the epochs' steps do the rest.
_START_ITERATIONS = 10
# The most the warm-up's rows kept for the start may take: 10,000 rows of 784 doubles fit.
_WARM_BYTES = 64 << 20
# Centres of other parts' streams that a merge keeps as candidates, at most: each is priced when the
# centres are read, and a tree of merges would otherwise gather one per part.
_MAX_MERGED_CANDIDATES = 8


def warm_rows(n_clusters: int) -> int:
    """Rows of the stream after which the tracked centres start."""
    return max(_WARM_ROWS_MIN, _WARM_ROWS_PER_CLUSTER * n_clusters)


class StreamCenters:
    """The tracked centres of one n_clusters, with the sums of the epoch in progress.

    centers : ndarray (k, d)
        The centres the epoch's rows are assigned to.
    epoch : LloydPass
        The epoch's pass from them: the weighted sum (``sums``, (k, d)) and the weight
        (``weights``, (k,)) of the rows each centre has taken in this epoch.
    past : ndarray (k,)
        The weight of the rows each centre took in earlier epochs, that of each halved at every
        later step: what its position stands for when it steps.
    rows : int
        Rows of the stream seen so far, warm-up included; the epoch ends when it reaches
        ``epoch_end`` (1.5 times the rows seen when the epoch began).
    steps : int
        Epochs completed: the Lloyd steps the centres have taken.
    spherical : bool
        The rows are unit (metric="cosine") and so is every centre: each step's means are
        normalised, as spherical k-means's are.
    """

    spherical = False

    def __init__(self, centers: NDArray[np.float64], rows: int, spherical: bool = False) -> None:
        self.spherical = spherical
        self.n_clusters = centers.shape[0]
        self.centers = np.array(centers, dtype=np.float64, order="C")
        self.epoch = LloydPass(self.centers)
        self.past = np.zeros(self.n_clusters)
        self.rows = rows
        self.epoch_end = int(_GROWTH * rows)
        self.steps = 0

    def add(self, X: NDArray[Any], sample_weight: NDArray[np.float64] | None) -> None:
        """Takes a batch: its rows up to the epoch's end are gathered, the centres step, and the
        rest goes to the next epoch, so that where the batches are cut changes nothing but the
        order in which sums are added."""
        at = 0
        while at < X.shape[0]:
            take = min(X.shape[0] - at, self.epoch_end - self.rows)
            self.epoch.add(X[at : at + take], None if sample_weight is None else sample_weight[at : at + take])
            self.rows += take
            at += take
            if self.rows >= self.epoch_end:
                self.centers = self.stepped()
                self.past = _MEMORY * self.past + self.weights
                self.epoch = LloydPass(self.centers)
                self.steps += 1
                self.epoch_end = int(_GROWTH * self.rows)

    @property
    def sums(self) -> NDArray[np.float64]:
        return self.epoch.sums

    @property
    def weights(self) -> NDArray[np.float64]:
        return self.epoch.weights

    def stepped(self) -> NDArray[np.float64]:
        """The centres after a step over the epoch's rows so far: each centre at the mean of its
        rows and of its position weighted by its past, one that took no row where it was."""
        out = self.centers.copy()
        took = self.weights > 0
        past = self.past[took, None]
        out[took] = (past * self.centers[took] + self.sums[took]) / (past + self.weights[took, None])
        if self.spherical:
            # A mean of zero has no direction: its centre stays where it was.
            norms = np.linalg.norm(out, axis=1)
            moved = took & (norms > 0)
            out[moved] /= norms[moved, None]
            out[took & ~moved] = self.centers[took & ~moved]
        return out

    def candidates(self) -> list[NDArray[np.float64]]:
        """The centres worth pricing: those of the last completed epoch, and those stepped over the
        epoch in progress when it holds rows (a short epoch's step is noisier; the price decides)."""
        found = [self.centers]
        if self.weights.sum() > 0:
            found.append(self.stepped())
        return found


class Tracker:
    """What a summary keeps of the centres tracked over its stream: the rows of the warm-up until
    they start, the tracked centres, and the candidates merged in from other parts (with the Lloyd
    steps each took)."""

    def __init__(self) -> None:
        self.rows = 0
        self.warm: list[tuple[NDArray[Any], NDArray[np.float64] | None]] = []
        self.stream: StreamCenters | None = None
        self.merged: list[tuple[NDArray[np.float64], int]] = []

    def add(
        self,
        X: NDArray[Any],
        weights: NDArray[np.float64] | None,
        n_clusters: int,
        tol: float,
        clustering: Callable[[], NDArray[np.float64] | None],
        metric: str = "euclidean",
    ) -> None:
        """Gives a batch the coreset has taken to the tracked centres or, until they start, keeps
        it. Once the stream passes its warm-up they start from the coreset's clustering
        (`clustering()`, None while it cannot be had) carried on by Lloyd's iterations over the
        rows kept: after the batch that passes the warm-up, which the coreset holds by then, so
        that a refused batch has changed nothing."""
        if self.stream is not None:
            self.stream.add(X, weights)
            return
        # Rows kept: the warm-up's, as far as _WARM_BYTES hold them (a fit of all rows at once, or
        # rows of thousands of features, keep no more).
        kept = sum(x.shape[0] for x, _ in self.warm)
        room = min(warm_rows(n_clusters), max(1, _WARM_BYTES // max(1, X.shape[1] * X.itemsize))) - kept
        if room > 0:
            self.warm.append((X[:room].copy(), None if weights is None else weights[:room].copy()))
        self.rows += X.shape[0]
        if self.rows >= warm_rows(n_clusters):
            rows = np.concatenate([x for x, _ in self.warm])
            w = (
                None
                if all(w is None for _, w in self.warm)
                else np.concatenate([np.ones(x.shape[0]) if w is None else w for x, w in self.warm])
            )
            self.warm = []
            centers = start_on(rows, w, clustering(), tol, metric)
            if centers is not None:
                self.stream = StreamCenters(centers, self.rows, spherical=metric == "cosine")

    def candidates(self) -> list[tuple[NDArray[np.float64], int]]:
        own = [] if self.stream is None else [(c, self.stream.steps) for c in self.stream.candidates()]
        return own + self.merged

    def take(self, other: Tracker) -> None:
        """Keeps other's centres (its latest, and those merged into it) as candidates: priced over
        the merged coreset when the centres are read, they win where the parts were alike
        (partitions of a shuffled data set). The most recent are kept."""
        latest = [] if other.stream is None else [(other.stream.candidates()[-1], other.stream.steps)]
        self.merged = (self.merged + latest + other.merged)[-_MAX_MERGED_CANDIDATES:]


def start_on(
    rows: NDArray[Any],
    weights: NDArray[np.float64] | None,
    centers: NDArray[np.float64] | None,
    tol: float,
    metric: str = "euclidean",
) -> NDArray[np.float64] | None:
    """The centres the tracking starts from: `centers` (the coreset's clustering) carried on by
    up to 10 Lloyd iterations over the warm-up's own rows, or None without them (the next batch
    tries again, with its own rows). The coreset's means are blurred in many dimensions, and its clustering
    with them; a few iterations over the rows themselves undo most of it: on the text
    embeddings, k = 100, the tracked centres then end 0.9% nearer k-means on all rows, at k = 500
    1.1%, for less than a k-means of the rows from its own seeding would cost. metric="cosine":
    the rows are unit and the iterations spherical."""
    if centers is None:
        return None
    # The engine's pass rather than its weighted k-means: float32 rows are read as they are, and a
    # step is one pass with nothing else to set up (at k = 100, 384 float32 features: half the time).
    try:
        return lloyd_steps(rows, weights, centers, _START_ITERATIONS, tol, spherical=metric == "cosine")
    except ValueError:
        return None


def coreset_start(cluster: Callable[[], Any]) -> NDArray[np.float64] | None:
    """The coreset's clustering, ``cluster()``, for the tracked centres to start from, or None
    while the coreset holds fewer distinct rows than clusters (refused, or warned of and
    duplicated)."""
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            centers = cluster().centers
        except ValueError:
            return None
    return None if warned else centers


def cheapest(
    best: Any, summary: Any, candidates: list[tuple[NDArray[np.float64], int]], metric: str = "euclidean"
) -> tuple[Any, str]:
    """The clustering `best` of the coreset, or the candidate of n_clusters centres that the
    coreset's estimate prices lower, with where it came from ("coreset" or "stream"). For
    metric="cosine" the candidates are unit centres of unit rows, priced as the coreset's own:
    1 - cos = |x - c|^2 / 2, half the Euclidean figures."""
    scale = 0.5 if metric == "cosine" else 1.0
    source = "coreset"
    for centers, steps in candidates:
        if centers.shape != best.centers.shape:
            continue
        estimate = summary.estimate(centers) * scale
        if estimate < best.inertia:
            best = type(best)(centers, estimate, summary.bound(centers) * scale, steps)
            source = "stream"
    return best, source
