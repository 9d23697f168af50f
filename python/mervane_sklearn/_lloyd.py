"""Lloyd passes over rows that can be read again: the engine's pass over each batch, from fixed
centres, the batches' sums added in the order they come. Needs neither scikit-learn nor SciPy, so
that the command uses it too."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _engine


def as_rows(X: Any) -> NDArray[np.float64] | NDArray[np.float32]:
    """X as the engine reads it: float32 or float64 as it is, anything else as float64; C order."""
    X = np.asarray(X)
    return np.ascontiguousarray(X, dtype=X.dtype if X.dtype in (np.float32, np.float64) else np.float64)


class LloydPass:
    """The sums of one pass from `centers`: every row of every batch given to ``add`` goes to its
    nearest centre (exact squared distances, the lowest-numbered among equally near ones), and each
    centre gathers the weighted sum of its rows, their weight and their cost. Passes over parts of
    the data merge (``merge``): in a fixed order of parts, the same bits whatever finished first."""

    def __init__(self, centers: NDArray[np.float64]) -> None:
        self.centers = np.ascontiguousarray(centers, dtype=np.float64)
        k, d = self.centers.shape
        self.sums = np.zeros((k, d))
        self.weights = np.zeros(k)
        self.costs = np.zeros(k)

    def add(self, X: Any, sample_weight: NDArray[np.float64] | None = None, *, labels: bool = False) -> Any:
        """Adds a batch; returns its labels when asked, else None. A refused batch adds nothing."""
        sums, weights, costs, found, _ = _engine.lloyd_pass(as_rows(X), sample_weight, self.centers, labels=labels)
        self.sums += sums
        self.weights += weights
        self.costs += costs
        return found

    def merge(self, other: LloydPass) -> LloydPass:
        if other.centers.shape != self.centers.shape:
            raise ValueError(
                f"a pass from centres of shape {other.centers.shape} cannot join one of {self.centers.shape}"
            )
        self.sums += other.sums
        self.weights += other.weights
        self.costs += other.costs
        return self

    @property
    def cost(self) -> float:
        """The exact cost of the centres the pass started from, over every row it saw."""
        return float(self.costs.sum())

    def next_centers(self) -> NDArray[np.float64]:
        """Each centre moved to the weighted mean of its rows; a centre that took no weight keeps
        its place, so that label j keeps meaning centre j."""
        new = self.centers.copy()
        taken = self.weights > 0
        new[taken] = self.sums[taken] / self.weights[taken, None]
        return new

    def spreads(self) -> NDArray[np.float64]:
        """Each centre's rows' weighted sum of squared distances to their own mean: the centre's
        cost less its weight times the square of the mean's distance from it (0 for a centre that
        took no row)."""
        moved = ((self.next_centers() - self.centers) ** 2).sum(axis=1)
        return np.maximum(self.costs - self.weights * moved, 0.0)

    def next_cost(self) -> float:
        """The cost of this pass's clusters around ``next_centers()``, the sum of their
        ``spreads()``. At least the cost of those centres over the same rows, which a further pass
        would reassign; equal to it when that pass moves no row."""
        return float(self.spreads().sum())


def directions(means: NDArray[np.float64], previous: NDArray[np.float64], rows: NDArray[np.bool_]) -> None:
    """Spherical k-means's step, in place: the `rows` of `means` scaled to unit norm, those of them
    whose mean is zero, which has no direction, put back where `previous` had them."""
    norms = np.linalg.norm(means, axis=1)
    unit = rows & (norms > 0)
    means[unit] /= norms[unit, None]
    means[rows & ~unit] = previous[rows & ~unit]


def lloyd_steps(
    X: Any,
    sample_weight: NDArray[np.float64] | None,
    centers: NDArray[np.float64],
    max_iter: int,
    tol: float,
    spherical: bool = False,
) -> tuple[NDArray[np.float64], int]:
    """The centres after up to max_iter of Lloyd's steps over X from `centers`, stopping as
    ``lloyd`` does (no row changed cluster, or the centres moved by at most tol x the mean variance
    of X's columns), without the pass that would price them, and the passes run. Float32 rows are
    read as they are, never widened into a copy. spherical: the rows are unit and each step's means
    are normalised (a mean of zero, which has no direction, leaves its centre where it was)."""
    X = as_rows(X)
    threshold = tol * float(np.mean(np.var(X, axis=0, dtype=np.float64))) if X.shape[0] else 0.0
    previous = None
    passes = 0
    while passes < max_iter:
        passes += 1
        one = LloydPass(centers)
        labels = one.add(X, sample_weight, labels=True)
        if previous is not None and np.array_equal(labels, previous):
            break
        new = one.next_centers()
        if spherical:
            directions(new, centers, np.ones(len(new), dtype=bool))
        shift = float(((new - centers) ** 2).sum())
        centers, previous = new, labels
        if shift <= threshold:
            break
    return centers, passes


def lloyd(
    X: Any, sample_weight: NDArray[np.float64] | None, centers: NDArray[np.float64], max_iter: int, tol: float
) -> tuple[NDArray[np.float64], NDArray[np.intp], float, int]:
    """Lloyd's iterations over X in memory from `centers`, as scikit-learn's KMeans iterates: until
    no row changes cluster, the centres move by at most tol x the mean variance of X's columns in
    sum of squared shifts, or max_iter passes. Returns the centres, each row's label and the exact
    cost of those centres (from one more pass unless nothing moved), and the passes run."""
    X = as_rows(X)
    threshold = tol * float(np.mean(np.var(X, axis=0))) if X.shape[0] else 0.0
    previous = None
    for n_iter in range(1, max_iter + 1):
        one = LloydPass(centers)
        labels = one.add(X, sample_weight, labels=True)
        if previous is not None and np.array_equal(labels, previous):
            return centers, labels, one.cost, n_iter
        new = one.next_centers()
        shift = float(((new - centers) ** 2).sum())
        centers, previous = new, labels
        if shift <= threshold:
            break
    final = LloydPass(centers)
    labels = final.add(X, sample_weight, labels=True)
    return centers, labels, final.cost, n_iter
