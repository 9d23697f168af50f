"""The weighted coreset, as a Python object: argument checking and pickling around the engine."""

from __future__ import annotations

import numbers
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine
from ._nearest import cost


def check_int(name: str, value: Any, low: int, high: int | None = None) -> int:
    """``value`` as an int in [low, high]: TypeError for a non-integer, ValueError out of range."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    value = int(value)
    if value < low or (high is not None and value > high):
        bound = f">= {low}" if high is None else f"between {low} and {high}"
        raise ValueError(f"{name} must be {bound}, got {value}")
    return value


def check_random_state(random_state: Any) -> np.random.RandomState:
    """The RandomState a scikit-learn ``random_state`` stands for, as scikit-learn's function of
    the same name gives it (None: NumPy's global one; an int: a new one seeded with it; a
    RandomState: itself), without loading scikit-learn."""
    if random_state is None or random_state is np.random:
        return np.random.mtrand._rand
    if isinstance(random_state, numbers.Integral):
        return np.random.RandomState(int(random_state))
    if isinstance(random_state, np.random.RandomState):
        return random_state
    raise ValueError(f"{random_state!r} cannot be used to seed a numpy.random.RandomState instance")


def seed_from(random_state: Any) -> int:
    """A 64-bit engine seed drawn from a scikit-learn ``random_state`` (None, int or RandomState)."""
    high, low = check_random_state(random_state).randint(0, 2**32, size=2, dtype=np.uint64)
    return (int(high) << 32) | int(low)


# Values of these types are exact in float32, so such rows go to the engine as float32: it keeps
# them at half the memory of float64 and computes with the same values (images of uint8 pixels
# mostly come this way).
_EXACT_IN_FLOAT32 = (np.float32, np.uint8, np.int8, np.uint16, np.int16, np.bool_)


def row_dtype(X: Any) -> type[np.floating]:
    """The type rows of ``X`` reach the engine as: float32 where every value of X's type is exact in
    float32, float64 otherwise."""
    return np.float32 if getattr(X, "dtype", None) in _EXACT_IN_FLOAT32 else np.float64


def as_rows(X: Any) -> NDArray[np.float64] | NDArray[np.float32]:
    """``X`` as a C-contiguous 2-D float64 array, or float32 where its values are exact in float32
    (the engine keeps those rows as float32, so no float64 copy of the batch is made); TypeError for
    what is not numeric."""
    if hasattr(X, "toarray") or hasattr(X, "tocsr"):
        raise TypeError("sparse input is not supported; pass a dense array")
    dtype = row_dtype(X)
    try:
        rows = np.ascontiguousarray(X, dtype=dtype)
    except (TypeError, ValueError) as error:
        raise TypeError(f"X must be a 2-D array of numbers: {error}") from None
    if rows.ndim != 2:
        raise ValueError(f"X must be a 2-D array (n_samples, n_features), got {rows.ndim} dimension(s)")
    return rows


def as_weights(sample_weight: Any, n: int) -> NDArray[np.float64] | None:
    """``sample_weight`` as n float64 values (a scalar applies to every row), or None."""
    if sample_weight is None:
        return None
    try:
        weights = np.asarray(sample_weight, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"sample_weight must be numbers: {error}") from None
    if weights.ndim == 0:
        return np.full(n, float(weights))
    if weights.shape != (n,):
        raise ValueError(f"sample_weight.shape == {weights.shape}, expected {(n,)}")
    return np.ascontiguousarray(weights)


class CoresetSummary(NamedTuple):
    """A coreset's rows, each standing for a set of input rows (shapes for n rows of d features).

    points : ndarray (n, d)
        One input row of each set, drawn in proportion to weight: a weighted sample of the stream.
    weights : ndarray (n,)
        The sets' total weights; they add up to the weight inserted.
    means : ndarray (n, d)
        The sets' weighted means.
    spreads : ndarray (n,)
        The sets' weighted sums of squared distances to their means (``inf`` where unknown).
    """

    points: NDArray[np.float64]
    weights: NDArray[np.float64]
    means: NDArray[np.float64]
    spreads: NDArray[np.float64]

    def estimate(self, centers: ArrayLike) -> float:
        """Unbiased estimate of the k-means cost of ``centers`` (k, d) over everything inserted:
        sum of w d(point, centers)^2."""
        return cost(self.points, centers, self.weights)

    def bound(self, centers: ArrayLike) -> float:
        """Upper bound of the k-means cost of ``centers`` over everything inserted, for any centres:
        sum of w d(mean, centers)^2 + spread (each set sent whole to the centre nearest its mean
        costs at least as much as each row going to its own nearest centre)."""
        return cost(self.means, centers, self.weights) + float(self.spreads.sum())


class WeightedCoreset:
    """A weighted merge-and-reduce coreset of a stream of vectors.

    Parameters
    ----------
    capacity : int
        At most this many weighted points summarize the stream (``points()``).
    n_buckets : int, default=16
        Levels of the merge-and-reduce cascade, 2 to 48. Levels fill only as the stream grows
        (level i summarizes about ``2**(i-1) * buffer_factor * capacity`` rows), and once all are
        occupied the last one absorbs the rest.
    buffer_factor : int, default=8
        New rows are buffered, ``buffer_factor * capacity`` of them, and reduced to ``capacity``
        at once when the buffer is full; 1 carries every ``capacity`` new rows up the cascade as
        they are. A larger buffer streams faster (a reduction costs about the same per row whatever
        its size, and the levels above see fewer rows) and takes more memory. Memory is bounded by
        ``(n_buckets + 1 + r) * capacity`` rows of ``2 * n_features + 2`` doubles (sample, mean,
        weight, spread) and ``b * buffer_factor * capacity`` buffered input rows of
        ``n_features + 1`` doubles (``n_features`` float32 values and a double for float32 input,
        which is kept as it came), with ``r = b = 1`` for one thread and ``r = threads + 2``,
        ``b = threads + 3`` for more (one fewer of each where a buffer's coordinates take more than
        8 MiB), threads being the engine's (every core by default, capped by
        threadpoolctl's ``threadpool_limits``).
    random_state : None, int or numpy.random.RandomState
        Seeds the coreset's random engine; an int makes every result reproducible bit for bit.
    """

    def __init__(self, capacity: int, *, n_buckets: int = 16, buffer_factor: int = 8, random_state: Any = None) -> None:
        capacity = check_int("capacity", capacity, 1)
        n_buckets = check_int("n_buckets", n_buckets, 2, _engine.MAX_BUCKETS)
        buffer_factor = check_int("buffer_factor", buffer_factor, 1, _engine.MAX_BUFFER_FACTOR)
        self._engine = _engine.WeightedCoreset(capacity, n_buckets, buffer_factor, seed_from(random_state))

    def insert(self, X: ArrayLike, sample_weight: ArrayLike | None = None) -> WeightedCoreset:
        """Adds the rows of X (n_samples, n_features) with their weights (non-negative, finite;
        1 each by default). Rows of weight 0 contribute nothing. A refused batch changes nothing."""
        rows = as_rows(X)
        self._insert(rows, as_weights(sample_weight, rows.shape[0]))
        return self

    def _insert(self, rows: NDArray[np.float64] | NDArray[np.float32], weights: NDArray[np.float64] | None) -> None:
        """Rows and weights validated by the caller, as ``insert`` validates them (C-contiguous 2-D
        float64 or float32 rows, n float64 weights or None), straight to the engine."""
        self._engine.insert(rows, weights)

    def merge(self, other: WeightedCoreset) -> WeightedCoreset:
        """Absorbs every weighted point of ``other`` (same number of features)."""
        if not isinstance(other, WeightedCoreset):
            raise TypeError(f"can only merge a WeightedCoreset, got {type(other).__name__}")
        self._engine.merge(other._engine)
        return self

    def points(self) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The current weighted sample: at most ``capacity`` input rows (n, n_features) and their
        weights (n,), a coreset in the strict sense. Reading changes nothing: the same call gives
        the same arrays, and the stream continues exactly as without it."""
        return self.summary()[:2]

    def summary(self) -> CoresetSummary:
        """The current summary with means and spreads as well (see ``CoresetSummary``); the same
        rows as ``points()``. Reading changes nothing."""
        return CoresetSummary(*self._engine.points())

    @property
    def total_weight(self) -> float:
        """The weight inserted so far (up to rounding)."""
        return self._engine.total_weight

    @property
    def n_features(self) -> int | None:
        """Coordinates per point; None before the first rows."""
        return self._engine.dimension or None

    @property
    def capacity(self) -> int:
        return self._engine.capacity

    @property
    def n_buckets(self) -> int:
        return self._engine.n_buckets

    @property
    def buffer_factor(self) -> int:
        return self._engine.buffer_factor

    def __getstate__(self) -> dict[str, bytes]:
        return {"engine": self._engine.save()}

    def __setstate__(self, state: dict[str, bytes]) -> None:
        self._engine = _engine.WeightedCoreset.load(state["engine"])

    def __repr__(self) -> str:
        return (
            f"WeightedCoreset(capacity={self.capacity}, n_buckets={self.n_buckets}, "
            f"buffer_factor={self.buffer_factor}, n_features={self.n_features}, "
            f"total_weight={self.total_weight:g})"
        )
