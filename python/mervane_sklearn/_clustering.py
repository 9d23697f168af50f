"""The clustering of a coreset by the engine, and a stream's summary as the command keeps it: the
parts of StreamingKMeans that need neither scikit-learn nor SciPy, so that the command never loads
them. The estimator clusters through the same function, so both give the same centres."""

from __future__ import annotations

import warnings
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from . import _engine
from ._coreset import CoresetSummary, WeightedCoreset, check_int, check_random_state, seed_from
from ._cosine import check_metric, normalised, unit_rows
from ._stream_centers import Tracker, cheapest, coreset_start

# StreamingKMeans's defaults, which the command's summary shares.
DEFAULTS: dict[str, Any] = {
    "n_buckets": 16,
    "buffer_factor": "auto",
    "init": "auto",
    "n_init": "auto",
    "max_iter": 300,
    "tol": 1e-4,
}


class Clustering(NamedTuple):
    """The centres of one k-means run over a coreset, and their cost over the stream it summarizes:
    the sample's estimate and the means' certified bound."""

    centers: NDArray[np.float64]
    inertia: float
    inertia_bound: float
    n_iter: int


def auto_buffer_factor(buffer_factor: int | str, n_features: int, coreset_size: int) -> int:
    """The buffer factor "auto" stands for. A larger buffer shares a reduction's bookkeeping among
    more rows and carries up the levels less often: in few dimensions most of a reduction's time is
    bookkeeping, so 32 up to 4 features and 128 // n_features up to 16. In more, a buffer pays while
    its double rows take up to about 8 MB (the reduction fetches rows ahead, so that point lies
    beyond a core's own cache): with the default coreset, 32 up to 32 features and 16 up to 64.
    Never less than 8, nor more than 32."""
    if isinstance(buffer_factor, str):
        by_features = 128 // n_features
        by_bytes = (8 << 20) // (coreset_size * n_features * 8)
        return min(32, max(8, by_features, by_bytes))
    return buffer_factor


def auto_restarts(n_init: int | str, init: str, size: int) -> tuple[int, str]:
    """The restarts and the start that n_init="auto" and init="auto" stand for, by the size of the
    clustering, size = coreset rows x n_clusters x features. Restarts: 30 while size <= 10^5, where
    one takes well under a millisecond and few dimensions make local optima common; 10 up to
    10^7; fewer beyond (one from 10^8), so that large k stays quick. Start: k-means++ up to 10^10,
    the tree's leaf means beyond, where the seeding's time (about size x ln k multiply-adds) would
    pass seconds."""
    if n_init == "auto":
        n_init = 30 if size <= 10**5 else max(1, min(10, 10**8 // size))
    if init == "auto":
        init = "k-means++" if size <= 10**10 else "tree"
    return int(n_init), init


def cluster_summary(
    summary: CoresetSummary,
    n_clusters: int,
    *,
    init: str,
    n_init: int | str,
    max_iter: int,
    tol: float,
    seed: int,
    duplicates: type[Warning] | None = None,
    coreset_size: int | None = None,
    metric: str = "euclidean",
) -> Clustering:
    """A weighted k-means of the summary's means into n_clusters by the engine, started and
    restarted as the parameters say for the size of the clustering, and its cost over the stream.
    Fewer distinct means than n_clusters give every distinct mean as a centre, some twice, with a
    warning of the class `duplicates` (the estimator's is scikit-learn's, which this module does not
    load); without one they are refused. metric="cosine": the summary is of normalised rows, the
    k-means spherical and the cost in cosine distance (see _cosine)."""
    if summary.means.shape[0] < n_clusters:
        remedy = (
            f"raise coreset_size={coreset_size} to at least n_clusters"
            if coreset_size is not None and coreset_size < n_clusters
            else "feed more data or lower n_clusters"
        )
        raise ValueError(
            f"the coreset holds {summary.means.shape[0]} distinct weighted points, fewer than "
            f"n_clusters={n_clusters}: {remedy}"
        )
    n_init, init = auto_restarts(n_init, init, summary.means.size * n_clusters)
    try:
        centers, _, _, n_iter = _engine.weighted_kmeans(
            summary.means, summary.weights, n_clusters, init, n_init, max_iter, tol, seed, metric
        )
    except ValueError:
        distinct = np.unique(summary.means[summary.weights > 0], axis=0)
        if len(distinct) >= n_clusters:
            raise
        if duplicates is None:
            raise ValueError(
                f"the coreset holds {len(distinct)} distinct points, fewer than n_clusters={n_clusters}"
            ) from None
        # As scikit-learn's KMeans does with duplicate rows: every distinct row a centre, some twice,
        # and its warning.
        warnings.warn(
            f"Number of distinct clusters ({len(distinct)}) found smaller than n_clusters ({n_clusters}). "
            "Possibly due to duplicate points in X.",
            duplicates,
            stacklevel=3,
        )
        centers, n_iter = distinct[np.arange(n_clusters) % len(distinct)], 1
        if metric == "cosine":
            centers = unit_rows(centers)
    if metric == "cosine":
        # For unit rows and centres 1 - cos = |x - c|^2 / 2: the Euclidean estimate and bound of
        # the normalised rows' coreset, halved.
        return Clustering(centers, summary.estimate(centers) / 2, summary.bound(centers) / 2, int(n_iter))
    return Clustering(centers, summary.estimate(centers), summary.bound(centers), int(n_iter))


class StreamSummary:
    """The summary of a stream that the command keeps: to the bit the coreset of a StreamingKMeans
    with the same parameters fed the same batches, the centres it tracks over the stream at
    n_clusters, and every k clustered from it as that estimator clusters it at that k (the same
    seed rule: the coreset's seed, then the clustering's, drawn from ``random_state``). Batches are
    the readers' float arrays, which need none of the estimator's validation; the engine refuses
    NaN and infinite values itself."""

    def __init__(
        self, n_clusters: int, *, coreset_size: int = 1000, random_state: Any = None, metric: str = "euclidean"
    ) -> None:
        self.n_clusters = n_clusters
        self.coreset_size = coreset_size
        self.random_state = random_state
        self.metric = check_metric(metric)
        self._summary: CoresetSummary | None = None
        self._tracker = Tracker()

    def partial_fit(self, X: NDArray[Any]) -> StreamSummary:
        X = np.ascontiguousarray(X, dtype=X.dtype if X.dtype in (np.float32, np.float64) else np.float64)
        if self.metric == "cosine":
            X = normalised(X)
        if not hasattr(self, "_coreset"):
            check_int("coreset_size", self.coreset_size, 1)
            rng = check_random_state(self.random_state)
            coreset = WeightedCoreset(
                self.coreset_size,
                n_buckets=DEFAULTS["n_buckets"],
                buffer_factor=auto_buffer_factor(DEFAULTS["buffer_factor"], X.shape[1], self.coreset_size),
                random_state=rng,
            )
            seed = int(rng.randint(0, 2**31 - 1))
            coreset.insert(X)
            self._coreset, self._kmeans_seed, self.n_features_in_ = coreset, seed, X.shape[1]
            self._tracker.seed = seed
        else:
            self._coreset.insert(X)
        self._summary = None
        k = self.n_clusters
        self._tracker.add(
            X,
            None,
            k,
            DEFAULTS["tol"],
            lambda: coreset_start(lambda: self._cluster(self.summary(), k)),
            metric=self.metric,
        )
        return self

    @classmethod
    def saved(cls, summary: CoresetSummary, *, random_state: Any = None, metric: str = "euclidean") -> StreamSummary:
        """A summary saved by an earlier run (the command's --coreset), clustered as that run
        clustered its coreset: the same seed draws the coreset's seed first, then the clustering's,
        so every k comes out as that run's coreset gave it (the centres it tracked over its rows are
        not saved)."""
        self = cls(1, coreset_size=len(summary.weights), random_state=random_state, metric=metric)
        rng = check_random_state(random_state)
        seed_from(rng)
        self._kmeans_seed, self.n_features_in_ = int(rng.randint(0, 2**31 - 1)), summary.points.shape[1]
        self._summary = summary
        return self

    def summary(self) -> CoresetSummary:
        if self._summary is None:
            self._summary = self._coreset.summary()
        return self._summary

    def _clustering_at(self, n_clusters: int) -> Clustering:
        summary = self.summary()
        return cheapest(
            self._cluster(summary, n_clusters),
            summary,
            self._tracker.candidates(),
            self.metric,
            self._tracker.bound,
            lambda start: self._tracker.sampled(start, DEFAULTS["tol"], self.metric),
        )[0]

    def _cluster(self, summary: CoresetSummary, n_clusters: int) -> Clustering:
        return cluster_summary(
            summary,
            n_clusters,
            init=DEFAULTS["init"],
            n_init=DEFAULTS["n_init"],
            max_iter=DEFAULTS["max_iter"],
            tol=DEFAULTS["tol"],
            seed=self._kmeans_seed,
            metric=self.metric,
        )

    @property
    def coreset_points_(self) -> NDArray[np.float64]:
        return self.summary().points

    @property
    def coreset_weights_(self) -> NDArray[np.float64]:
        return self.summary().weights

    @property
    def coreset_means_(self) -> NDArray[np.float64]:
        return self.summary().means

    @property
    def coreset_spread_(self) -> NDArray[np.float64]:
        return self.summary().spreads
