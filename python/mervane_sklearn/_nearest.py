"""Each row's nearest centre and what it costs there, the one assignment behind predict, score,
``labels_`` where no Lloyd pass gives them, the command's labels and the coreset's prices of any
centres (its estimate and its bound): the engine's, exact and the same bits on any number of
threads. Light: NumPy only, for the command as for the estimator."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _engine
from ._lloyd import as_rows


def nearest_centers(
    X: Any, centers: Any, sample_weight: NDArray[np.float64] | None = None, metric: str = "euclidean"
) -> tuple[NDArray[np.intp], NDArray[np.float64], float]:
    """Each row's nearest centre (the lowest-numbered among equally near ones), each row's cost
    there, w |x - c|^2, and their total: to the bit a Lloyd pass's cost over the rows, the centres'
    costs added as ``LloydPass.cost`` adds them (so ``score(X)`` after ``fit(X)`` is ``-inertia_``
    to the last bit). metric="cosine": the rows are unit (the caller normalised them) and so are
    the centres; the nearest is the centre of greatest cosine, a row's cost w (1 - cos) =
    w |x - c|^2 / 2."""
    centers = np.ascontiguousarray(centers, dtype=np.float64)
    labels, costs, per_center = _engine.nearest_centers(as_rows(X), sample_weight, centers, metric)
    assert costs is not None
    return labels, costs, float(per_center.sum())


def cost(X: Any, centers: Any, sample_weight: NDArray[np.float64] | None = None, metric: str = "euclidean") -> float:
    """The total cost of `centers` over the rows: sum of w |x - nearest centre|^2 (metric="cosine":
    sum of w (1 - cos) over unit rows)."""
    centers = np.ascontiguousarray(centers, dtype=np.float64)
    return float(_engine.nearest_centers(as_rows(X), sample_weight, centers, metric, costs=False)[2].sum())
