"""The cosine metric (spherical k-means): rows normalised as they arrive, and the centres' use and
figures in cosine distance, 1 - cos(x, c). Light: NumPy only, for the command as for the estimator.

For unit rows x and unit centres c, 1 - cos(x, c) = |x - c|^2 / 2. The coreset of the normalised
rows is the Euclidean one, which holds for every set of centres, so for unit centres as well: every
Euclidean figure of it (the estimate, the certified bound) is twice the cosine one."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

METRICS = ("euclidean", "cosine")


class ZeroRowError(ValueError):
    """A zero row given with the cosine metric; `row` is its index in the batch."""

    def __init__(self, row: int) -> None:
        super().__init__(
            f"row {row} of X is zero: with metric='cosine' every row needs a direction "
            "(drop the zero rows, or use metric='euclidean')"
        )
        self.row = row


def check_metric(metric: Any) -> str:
    if not (isinstance(metric, str) and metric in METRICS):
        raise ValueError(f"metric must be 'euclidean' or 'cosine', got {metric!r}")
    return metric


def normalised(X: NDArray[Any]) -> NDArray[Any]:
    """The rows of X (2-D, float32 or float64) scaled to unit norm, in X's type; X itself is left as
    it is. A zero row has no direction and is refused; NaN and infinite values pass through as NaN,
    for the engine to refuse with the row that holds them.

    The squared norms are summed in X's own type: squares add without cancellation, so float32's
    sums are within about 1e-7 of the exact ones, and a pass in float64 would cost five times the
    engine's own work on the batch. Rows whose squared norm leaves the type's normal range (values
    so large that it overflows, or so small that it underflows) are scaled by their largest value
    first, in float64."""
    info = np.finfo(X.dtype)
    with np.errstate(over="ignore", under="ignore", divide="ignore", invalid="ignore"):
        squares = np.einsum("ij,ij->i", X, X)
        out = X / np.sqrt(squares)[:, None]
        odd = np.flatnonzero(~((squares >= info.tiny / info.eps) & (squares <= info.max)))
        if odd.size:
            part = np.asarray(X[odd], dtype=np.float64)
            largest = np.abs(part).max(axis=1)
            zero = odd[largest == 0]
            if zero.size:
                raise ZeroRowError(int(zero[0]))
            part /= largest[:, None]
            part /= np.sqrt(np.einsum("ij,ij->i", part, part))[:, None]
            out[odd] = part
    return out


def unit_rows(centers: NDArray[np.float64]) -> NDArray[np.float64]:
    """Centres scaled to unit norm; a zero one (which no clustering gives) left as it is."""
    norms = np.linalg.norm(centers, axis=1)
    return centers / np.where(norms > 0, norms, 1.0)[:, None]


def cosine_distances(X: NDArray[np.float64], centers: NDArray[np.float64]) -> NDArray[np.float64]:
    """1 - cos(x, c) of every row of X against every unit centre, shape (n, k), within [0, 2]."""
    return np.clip(1.0 - normalised(X) @ centers.T, 0.0, 2.0)
