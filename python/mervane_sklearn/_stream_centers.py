"""Centres for a known n_clusters refined from every row of the stream, beside the coreset.

The coreset keeps what any k needs, but its k-means is fitted on the means of its sets, and in
many dimensions those sets are wider than a cluster: the centres it gives lose several percent of
cost on real embeddings, more as the stream grows. A k known while the stream runs can use every
row instead. After a warm-up the coreset's own clustering starts k centres; from then on each row
goes to its nearest centre and each centre gathers the exact sum and weight of its rows (the
engine's Lloyd pass), and at the end of an epoch every centre moves to the mean of what it gathered:
one Lloyd step over that epoch's rows. Epochs double in length, so the last full one covers about
half the stream, and the centres keep improving at the rate of Lloyd's iterations while each row
is read once.

On a shuffled stream each epoch is a fair sample of the data and the steps converge to centres as
good as k-means on all rows. On a stream that drifts (sorted by a category, say) an epoch sees
only part of the data and its step drags centres after it; the coreset, which does not depend on
the order, is then better. The estimator keeps both and reads, when the centres are asked for, the
one of least estimated cost over the stream (the coreset's estimate, which prices any centres
within a few percent); ``centers_source_`` says which won.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _engine

# Rows read into the coreset before the centres start: enough that its clustering at k is a fair
# start, few against a stream that deserves the tracking.
_WARM_ROWS_PER_CLUSTER = 20
_WARM_ROWS_MIN = 20_000


def warm_rows(n_clusters: int) -> int:
    """Rows of the stream after which the centres start from the coreset's clustering."""
    return max(_WARM_ROWS_MIN, _WARM_ROWS_PER_CLUSTER * n_clusters)


class StreamCenters:
    """The tracked centres of one n_clusters, with the sums of the epoch in progress.

    centers : ndarray (k, d)
        The centres the epoch's rows are assigned to.
    sums : ndarray (k, d), weights : ndarray (k,)
        The weighted sum and the weight of the rows each centre has taken in this epoch.
    rows : int
        Rows of the stream seen so far, warm-up included; the epoch ends when it reaches
        ``epoch_end`` (twice the rows seen when the epoch began).
    steps : int
        Epochs completed: the Lloyd steps the centres have taken.
    """

    def __init__(self, centers: NDArray[np.float64], rows: int) -> None:
        self.n_clusters = centers.shape[0]
        self.centers = np.array(centers, dtype=np.float64, order="C")
        self.sums = np.zeros_like(self.centers)
        self.weights = np.zeros(self.n_clusters)
        self.rows = rows
        self.epoch_end = 2 * rows
        self.steps = 0

    def add(self, X: NDArray[Any], sample_weight: NDArray[np.float64] | None) -> None:
        """Takes a batch: its rows up to the epoch's end are gathered, the centres step, and the
        rest goes to the next epoch, so that where the batches are cut changes nothing but the
        order in which sums are added."""
        at = 0
        while at < X.shape[0]:
            take = min(X.shape[0] - at, self.epoch_end - self.rows)
            w = None if sample_weight is None else sample_weight[at : at + take]
            sums, weights = _engine.lloyd_pass(X[at : at + take], w, self.centers)[:2]
            self.sums += sums
            self.weights += weights
            self.rows += take
            at += take
            if self.rows >= self.epoch_end:
                self.centers = self.stepped()
                self.sums[:] = 0.0
                self.weights[:] = 0.0
                self.steps += 1
                self.epoch_end = 2 * self.rows

    def stepped(self) -> NDArray[np.float64]:
        """The centres after a Lloyd step over the epoch's rows so far: each centre at the mean of
        its rows, one that took none where it was."""
        out = self.centers.copy()
        took = self.weights > 0
        out[took] = self.sums[took] / self.weights[took, None]
        return out

    def candidates(self) -> list[NDArray[np.float64]]:
        """The centres worth pricing: those of the last completed epoch, and those stepped over the
        epoch in progress when it holds rows (a short epoch's step is noisier; the price decides)."""
        found = [self.centers]
        if self.weights.sum() > 0:
            found.append(self.stepped())
        return found
