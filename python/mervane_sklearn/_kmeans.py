"""StreamingKMeans: k-means of a stream of any length, from a weighted coreset of it."""

from __future__ import annotations

import contextlib
import numbers
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, ClusterMixin, TransformerMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import euclidean_distances
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

from ._clustering import Clustering, auto_buffer_factor, cluster_summary
from ._coreset import CoresetSummary, WeightedCoreset, as_weights, check_int, row_dtype
from ._cosine import check_metric, cosine_distances, normalised
from ._lloyd import LloydPass, lloyd
from ._nearest import cost, nearest_centers
from ._stream_centers import Tracker, cheapest, coreset_start


class _CentersCache:
    """The centres last computed from the coreset, and what they were computed from. Held in a
    mutable box so that reading the centres after new data refreshes them without adding or
    replacing attributes of the estimator."""

    # Set once version, key and coreset_key say what they were computed from; read only then.
    summary: CoresetSummary
    centers: NDArray[np.float64]
    coreset: Clustering

    def __init__(self) -> None:
        self.version = -1
        self.key: tuple[Any, ...] | None = None
        self.inertia = 0.0
        self.inertia_bound = 0.0
        self.n_iter = 0
        self.source = "coreset"
        # What the coreset's own clustering at one k (`coreset`), which the tracked centres started
        # from or were priced against, was computed with.
        self.coreset_key: tuple[Any, ...] | None = None
        # Whether the centres were refined over rows, their inertia then measured on those rows.
        self.exact = False


class StreamingKMeans(ClassNamePrefixFeaturesOutMixin, TransformerMixin, ClusterMixin, BaseEstimator):
    """k-means clustering of a stream, in memory that does not grow with it.

    Every batch given to ``partial_fit`` (or the whole of X given to ``fit``) enters a weighted
    merge-and-reduce coreset of at most ``coreset_size`` rows, each standing for a set of rows of the
    stream with their total weight, their mean, their spread around it and one of them drawn in
    proportion to weight. The centres are a weighted k-means of the sets' means (the engine's own,
    in C++: greedy k-means++ or the tree's start, then Lloyd's iterations pruned by bounds),
    computed when they are first read after new data or a change of parameters, so
    ``set_params(n_clusters=k)`` after the pass clusters again without the
    data. Coresets of different estimators merge (``merge``), so parts of a stream can be
    summarized apart, in any sizes, and combined by weight.

    Parameters
    ----------
    n_clusters : int, default=8
        Number of centres.
    coreset_size : int, default=1000
        Weighted points that summarize the stream; larger is more accurate and slower.
    n_buckets : int, default=16
        Levels of the merge-and-reduce cascade (2 to 48).
    buffer_factor : int or "auto", default="auto"
        New rows are buffered, ``buffer_factor * coreset_size`` of them, and reduced at once. "auto"
        takes 32 up to 4 features and ``128 // n_features`` up to 16, or more while the buffer's
        double rows take up to about 8 MB (with the default coreset: 32 up to 32 features, 16 up
        to 64), 8 at least and 32 at most. A larger buffer streams faster until it outgrows the
        processor's cache, and makes the first read after the stream longer (it reduces the
        buffered rows with the levels). Memory is
        bounded by ``(n_buckets + 1 + r) * coreset_size`` rows of ``2 * n_features + 2`` doubles
        and ``b * buffer_factor * coreset_size`` buffered rows of ``n_features + 1`` doubles
        (float32 rows are kept as float32: ``n_features`` floats and a double), with
        ``r = b = 1`` for one thread and ``r = threads + 2``, ``b = threads + 3`` for more (one
        fewer of each where a buffer's coordinates take more than 8 MiB),
        buffer_factor being the factor in effect and threads the engine's: every core by default,
        capped by threadpoolctl's ``threadpool_limits`` or ``OMP_NUM_THREADS``. Any number of
        threads gives the same result.
    init : {"auto", "k-means++", "tree"}, default="auto"
        How each restart over the coreset starts. "k-means++": greedy k-means++ (the best of
        2 + ln k candidates per centre, as scikit-learn's KMeans). "tree": the means of the leaves
        of a reduction of the coreset to ``n_clusters`` rows by the coreset's own tree (greedy splits
        of the costliest leaf at a point drawn as k-means++ draws, within that leaf): cheaper at
        large k, but its runs end in worse local optima (up to 13 % above k-means++'s cost on a
        mixture with small far clusters, nearly twice it with 1000 clusters). "auto": k-means++
        while s <= 10^10 (s as for ``n_init``), "tree" beyond.
    n_init : int or "auto", default="auto"
        Restarts over the coreset (the one of least cost is kept). "auto" sets them by the size of
        the clustering, s = coreset rows x ``n_clusters`` x features: 30 while s <= 10^5, where a
        restart takes well under a millisecond and few dimensions make local optima common; 10 up
        to s = 10^7; fewer beyond (one at 10^8), so that large k stays quick.
    max_iter, tol
        Lloyd iterations per restart, and the convergence tolerance as scikit-learn's KMeans means
        it: a restart stops when the centres move, in sum of squared shifts, by at most tol times
        the mean variance of the coreset's means (weighted by the coreset's weights), or when no
        mean changes cluster. The restarts run on the engine's threads (see buffer_factor); any
        number of threads gives the same centres.
    metric : {"euclidean", "cosine"}, default="euclidean"
        "cosine": spherical k-means, for embeddings compared by cosine similarity. Rows are
        normalised as they arrive (a zero row, which has no direction, is refused); the centres are
        unit rows, the weighted means of their clusters re-normalised after each Lloyd step, seeded
        by k-means++ on cosine distance; ``predict`` assigns by greatest cosine, ``transform`` gives
        cosine distances 1 - cos, and ``score``, ``inertia_`` and ``inertia_bound_`` are sums of
        weighted cosine distances. The bound stays certified: for unit x and c,
        1 - cos(x, c) = |x - c|^2 / 2, and the coreset of the normalised rows, which bounds the
        Euclidean cost of every set of centres, bounds it for unit centres too. Fixed once the
        stream starts (fit again to change it); coresets of different metrics do not merge.
    random_state : None, int or numpy.random.RandomState
        Seeds the coreset and the clustering; an int makes fitting reproducible.
    stream_centers : bool, default=True
        Also refine ``n_clusters`` centres from every row as the stream goes by: the first
        ``max(10000, 40 * n_clusters)`` rows (at most 64 MiB) are kept, and the coreset's clustering carried on by
        Lloyd's iterations over them starts the centres;
        each later row goes to its nearest centre, and whenever the stream has grown by half every
        centre moves to the mean of the rows it took and of its old position, weighted by what it
        took before. A uniform sample of the stream's rows is kept too (``max(20000, 40 *
        n_clusters)`` of them, at most 64 MiB), and when the centres are read the coreset's
        clustering is carried on by up to 10 Lloyd iterations over it. The tracked centres, these
        and the coreset's own clustering are priced by the coreset's estimate and the cheapest is
        kept (``centers_source_``; the sample's must be 1% cheaper than the tracked ones, whose
        price the estimate tells less surely apart). On a shuffled stream of many dimensions the
        tracked centres come near k-means on all rows, where the coreset's lose several percent;
        on a stream that drifts they follow the drift, and the sample's, which the order does not
        sway, win. Costs one nearest-centre search per row (``n_clusters * n_features``
        multiply-adds), ``2 * n_clusters * n_features`` doubles and the cells (below), the
        sample, and the warm-up's rows (at most 64 MiB of them) until the centres start. Only the
        ``n_clusters`` set when the stream passes the warm-up is tracked; any other k comes from
        the coreset's clustering, carried on over the sample where that is priced lower.
    refine_fit : bool, default=True
        Whether ``fit`` goes on from the coreset's centres with Lloyd's iterations over X itself,
        as KMeans iterates (until ``tol`` or ``max_iter`` passes over X): better centres, from a
        start that k-means++ restarts rarely reach, at the cost of those passes. False keeps the
        coreset's centres, as ``partial_fit`` does. Data read again in batches is refined by
        ``refine(batches)``, one pass per call.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
    labels_ : ndarray of shape (n_samples,)
        Label of each row of the X given to ``fit`` (not set by ``partial_fit`` or ``merge``).
    inertia_ : float
        After ``fit`` with ``refine_fit=True``: the exact cost of ``cluster_centers_`` over X. After
        ``refine(batches)``: the exact cost over those rows of the pass's clusters around the
        centres they moved to (at least the cost of ``cluster_centers_`` there, equal once a pass
        moves no row). Otherwise: an estimate of the k-means cost of ``cluster_centers_`` over the
        whole stream (the weighted sum of squared distances of every row to its closest centre),
        from the weighted sample: ``sum(coreset_weights_ * d(coreset_points_, centres)**2)``.
        Unbiased: on average over the sample's draws it is the stream's cost.
    inertia_bound_ : float
        Upper bound of that cost, certified for any centres: the cost if every set of rows went
        whole to the centre nearest its mean, for the coreset's sets (``sum(coreset_weights_ *
        d(coreset_means_, centres)**2) + sum(coreset_spread_)``) or, lower where they hold every
        row, for the clusters of the tracked centres' epochs (``stream_centers``), whose exact
        means, weights and spreads the tracking keeps. ``inf`` when the coreset holds rows of
        unknown spread and no cells hold every row (loaded from a pickle of an earlier version).
        With metric="cosine", both are in cosine distance, half the Euclidean figures of the
        normalised rows: ``sum(w * (1 - cos))``.
    n_iter_ : int
        Lloyd iterations of the best restart over the coreset, or the epochs' Lloyd steps of the
        tracked centres when they were kept; once refined, the passes over the rows instead (those
        of ``fit``, or one per ``refine`` call).
    centers_source_ : {"coreset", "stream", "sample", "refined"}
        Where ``cluster_centers_`` come from: the coreset's clustering, the centres tracked over
        the stream, or the coreset's clustering carried on over the uniform sample of the stream
        (both ``stream_centers``), whichever the coreset's estimate prices lowest; "refined" once
        Lloyd's iterations over rows (``fit``, ``refine``) moved them on.
    inertia_is_exact_ : bool
        Whether ``inertia_`` was measured over rows (refined) or estimated from the coreset.
    coreset_points_ : ndarray of shape (n_coreset, n_features)
    coreset_weights_ : ndarray of shape (n_coreset,)
        The weighted sample: rows of the stream whose weights add up to the stream's total weight,
        a coreset in the strict sense, for running another clustering on it.
    coreset_means_ : ndarray of shape (n_coreset, n_features)
        The weighted mean of the rows each coreset row stands for.
    coreset_spread_ : ndarray of shape (n_coreset,)
        The weighted sum of squared distances of those rows to their mean.
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X had feature names
    """

    feature_names_in_: NDArray[np.str_]  # set by validation, when X had feature names

    def __init__(
        self,
        n_clusters: int = 8,
        *,
        coreset_size: int = 1000,
        n_buckets: int = 16,
        buffer_factor: int | str = "auto",
        init: str = "auto",
        n_init: int | str = "auto",
        max_iter: int = 300,
        tol: float = 1e-4,
        metric: str = "euclidean",
        random_state: Any = None,
        stream_centers: bool = True,
        refine_fit: bool = True,
    ) -> None:
        self.n_clusters = n_clusters
        self.coreset_size = coreset_size
        self.n_buckets = n_buckets
        self.buffer_factor = buffer_factor
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.metric = metric
        self.random_state = random_state
        self.stream_centers = stream_centers
        self.refine_fit = refine_fit

    # -- fitting ---------------------------------------------------------------------------------

    def fit(self, X: ArrayLike, y: Any = None, sample_weight: ArrayLike | None = None) -> StreamingKMeans:
        """Summarizes X afresh and clusters it, then (``refine_fit=True``) iterates Lloyd's algorithm
        over X from the coreset's centres; sets ``labels_``. A refused X leaves the estimator as it
        was, the model of an earlier fit included."""
        with self._undone_if_refused():
            for name in ("_coreset", "labels_"):
                self.__dict__.pop(name, None)
            X = self._add(X, sample_weight)
            if not self._coreset.total_weight > 0:
                raise ValueError("Sample weights must contain at least one non-zero number.")
            n = self._summary_cache().summary.points.shape[0]
            if n < self.n_clusters:
                # Said of what the user passed: X's rows, or the coreset_size that keeps fewer.
                if X.shape[0] < self.n_clusters:
                    raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={self.n_clusters}.")
                if self.coreset_size < self.n_clusters:
                    raise ValueError(
                        f"coreset_size={self.coreset_size} should be >= n_clusters={self.n_clusters}: the "
                        f"coreset keeps at most coreset_size of the n_samples={X.shape[0]} as weighted points"
                    )
                raise ValueError(
                    f"X's n_samples={X.shape[0]} hold {n} distinct weighted points in the coreset, fewer than "
                    f"n_clusters={self.n_clusters}"
                )
            weights = as_weights(sample_weight, X.shape[0])
            # The passes are Euclidean Lloyd steps, whose means are no unit centres: a cosine
            # clustering keeps the coreset's.
            if self.refine_fit and self._metric == "euclidean":
                c = self._clustered()
                centers, self.labels_, inertia, n_iter = lloyd(X, weights, c.centers, self.max_iter, self.tol)
                self._refined(centers, inertia, n_iter)
            else:
                # X is validated already: predict would validate it a second time.
                self.labels_ = nearest_centers(X, self.cluster_centers_, weights)[0]
        return self

    def refine(self, batches: Any) -> StreamingKMeans:
        """One Lloyd pass over data read again: every row of every batch (an array, or a pair of
        an array and its sample weights) goes to its nearest centre, then each centre moves to the
        weighted mean of its rows (one that took none stays). ``inertia_`` becomes the exact cost
        of the pass's clusters around the new centres, ``n_iter_`` counts the passes. New data
        (``partial_fit``, ``merge``) or new parameters cluster the coreset afresh. A refused batch
        leaves the estimator as it was. Returns self."""
        check_is_fitted(self)
        if self._stream_metric() == "cosine":
            raise ValueError(
                "refine runs Euclidean Lloyd passes, whose centres are not unit vectors: it does not "
                "apply to metric='cosine' yet"
            )
        c = self._clustered()
        one = LloydPass(c.centers)
        for batch in batches:
            X, weight = batch if isinstance(batch, tuple) else (batch, None)
            X = self._check_batch(X, first=False)
            one.add(X, as_weights(weight, X.shape[0]))
        if not one.weights.sum() > 0:
            raise ValueError("refine needs rows of positive weight: the batches held none")
        self._refined(one.next_centers(), one.next_cost(), (c.n_iter if c.exact else 0) + 1)
        self.__dict__.pop("labels_", None)
        return self

    def _refined(self, centers: NDArray[np.float64], inertia: float, n_iter: int) -> None:
        """Puts centres refined over rows in the cache, for the current data and parameters."""
        c = self._clustered()
        c.centers, c.inertia, c.n_iter, c.exact, c.source = centers, inertia, n_iter, True, "refined"
        c.inertia_bound = c.summary.bound(centers)
        tracker = self._followed()
        found = None if tracker is None else tracker.bound(centers)
        if found is not None:
            c.inertia_bound = min(c.inertia_bound, found)

    def partial_fit(self, X: ArrayLike, y: Any = None, sample_weight: ArrayLike | None = None) -> StreamingKMeans:
        """Adds a batch to the summary; no clustering happens until the centres are read. A refused
        batch leaves the estimator as it was."""
        self._add(X, sample_weight)
        return self

    def _add(self, X: Any, sample_weight: Any) -> NDArray[np.float64] | NDArray[np.float32]:
        """partial_fit, returning the batch as validated. The batch and its weights are validated
        here, once, and reach the engine through the coreset's _insert as they are: the coreset's
        insert would convert them a second time. The engine's own checks stay, for its direct callers."""
        if hasattr(self, "_coreset"):
            # The engine refuses a batch before it changes anything.
            X = self._check_batch(X, first=False)
            if self._stream_metric() == "cosine":
                X = normalised(X)
            weights = as_weights(sample_weight, X.shape[0])
            self._coreset._insert(X, weights)
        else:
            # Validating a first batch records its features on the estimator before the engine has
            # seen it, and an empty coreset put in place would pass for a fitted model: the fresh
            # state takes the batch before it goes in place, and a refusal undoes the rest.
            with self._undone_if_refused():
                self._check_params()
                X = self._check_batch(X, first=True)
                if self.metric == "cosine":
                    X = normalised(X)
                fresh = self._fresh_state(X.shape[1])
                weights = as_weights(sample_weight, X.shape[0])
                fresh["_coreset"]._insert(X, weights)
                self.__dict__.update(fresh)
        self._version += 1
        self.__dict__.pop("labels_", None)
        self._follow(X, weights)
        return X

    def _follow(self, X: NDArray[Any], weights: NDArray[np.float64] | None) -> None:
        """Gives a batch the coreset has taken to the tracked centres (see stream_centers)."""
        tracker = self.__dict__.get("_tracker")
        if tracker is not None and self.stream_centers:
            k = self.n_clusters
            tracker.add(
                X,
                weights,
                k,
                self.tol,
                lambda: coreset_start(lambda: self._cached(self._summary_cache(), k)),
                metric=self._metric,
            )

    def _check_batch(self, X: Any, first: bool) -> NDArray[np.float64] | NDArray[np.float32]:
        """Validates a batch, float32 kept as float32 and small integers made float32 (the engine takes
        them without a float64 copy).
        A stream's batches are mostly float arrays already, and the general validation costs as much
        as summarizing a batch of 10^4 rows; such arrays take a short path with the same refusals
        (the engine itself refuses NaN and infinite values, naming the row)."""
        if (
            not first
            and type(X) is np.ndarray
            and X.dtype in (np.float64, np.float32)
            and X.ndim == 2
            and X.shape[0] > 0
            and X.flags.c_contiguous
            and not hasattr(self, "feature_names_in_")
        ):
            if X.shape[1] != self.n_features_in_:
                raise ValueError(
                    f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                    f"{self.n_features_in_} features as input."
                )
            return X
        dtype = np.float32 if row_dtype(X) is np.float32 else [np.float64, np.float32]
        return validate_data(self, X, dtype=dtype, order="C", reset=first)

    def merge(self, other: StreamingKMeans) -> StreamingKMeans:
        """Absorbs the coreset of another fitted StreamingKMeans with the same number of features;
        an unfitted estimator takes the other's features. Returns self."""
        if not isinstance(other, StreamingKMeans):
            raise TypeError(f"can only merge a StreamingKMeans, got {type(other).__name__}")
        check_is_fitted(other)
        if hasattr(self, "_coreset"):
            if other.n_features_in_ != self.n_features_in_:
                raise ValueError(
                    f"other has {other.n_features_in_} features, but this StreamingKMeans "
                    f"is expecting {self.n_features_in_} features"
                )
            self._check_same_metric(other, self._stream_metric())
            self._coreset.merge(other._coreset)
            self._take_candidates(other)
        else:
            with self._undone_if_refused():
                self._check_params()
                self._check_same_metric(other, self.metric)
                fresh = self._fresh_state(other.n_features_in_)
                fresh["_coreset"].merge(other._coreset)
                self.__dict__.update(fresh, n_features_in_=other.n_features_in_)
                self._take_candidates(other)
                if hasattr(other, "feature_names_in_"):
                    self.feature_names_in_ = other.feature_names_in_
        self._version += 1
        self.__dict__.pop("labels_", None)
        return self

    def _take_candidates(self, other: StreamingKMeans) -> None:
        mine, theirs = self.__dict__.get("_tracker"), other.__dict__.get("_tracker")
        if mine is not None and theirs is not None:
            mine.take(theirs)

    @contextlib.contextmanager
    def _undone_if_refused(self) -> Any:
        """Puts the estimator back as it was when the block raises: its attributes, and the draws a
        fresh state takes from a RandomState given as random_state, so that a refused call does not
        change what the same seed and the same later calls give."""
        attributes = dict(self.__dict__)
        rng = self.random_state if isinstance(self.random_state, np.random.RandomState) else None
        drawn = None if rng is None else rng.get_state()
        try:
            yield
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(attributes)
            if rng is not None and drawn is not None:
                rng.set_state(drawn)
            raise

    @staticmethod
    def _check_same_metric(other: StreamingKMeans, metric: str) -> None:
        # A coreset of normalised rows and one of rows as they came summarize different streams.
        if other._metric != metric:
            raise ValueError(
                f"other summarized its stream with metric={other._metric!r}, this StreamingKMeans with "
                f"metric={metric!r}: coresets of different metrics cannot be merged"
            )

    def _stream_metric(self) -> str:
        """The metric the coreset was built with, which the parameter must still name: its rows
        were normalised, or not, as they arrived."""
        if self.metric != self._metric:
            raise ValueError(
                f"metric={self.metric!r}, but this StreamingKMeans summarized its stream with "
                f"metric={self._metric!r}: fit it again to change the metric"
            )
        return self._metric

    def _check_params(self) -> None:
        """Every parameter but the coreset's integers, which the coreset checks."""
        check_metric(self.metric)
        if isinstance(self.buffer_factor, str) and self.buffer_factor != "auto":
            raise ValueError(f"buffer_factor must be 'auto' or an int, got {self.buffer_factor!r}")
        check_int("n_clusters", self.n_clusters, 1)
        if not (isinstance(self.init, str) and self.init in ("auto", "k-means++", "tree")):
            raise ValueError(f"init must be 'auto', 'k-means++' or 'tree', got {self.init!r}")
        if not (isinstance(self.n_init, str) and self.n_init == "auto"):
            check_int("n_init", self.n_init, 1)
        check_int("max_iter", self.max_iter, 1)
        if isinstance(self.tol, bool) or not isinstance(self.tol, numbers.Real):
            raise TypeError(f"tol must be a real number, got {type(self.tol).__name__}")
        if not self.tol >= 0:
            raise ValueError(f"tol must be >= 0, got {self.tol}")

    def _buffer_factor(self, n_features: int) -> int:
        """The buffer factor "auto" stands for (see auto_buffer_factor)."""
        return auto_buffer_factor(self.buffer_factor, n_features, self.coreset_size)

    def _fresh_state(self, n_features: int) -> dict[str, Any]:
        """The state a stream of n_features starts from, without touching the estimator; the
        caller has checked the parameters (the coreset checks its own)."""
        check_int("coreset_size", self.coreset_size, 1)
        rng = check_random_state(self.random_state)
        coreset = WeightedCoreset(
            self.coreset_size, n_buckets=self.n_buckets, buffer_factor=self._buffer_factor(n_features), random_state=rng
        )
        seed = int(rng.randint(0, 2**31 - 1))
        return {
            "_coreset": coreset,
            "_kmeans_seed": seed,
            "_version": 0,
            "_cache": _CentersCache(),
            "_tracker": Tracker(seed),
            "_metric": self.metric,
        }

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "_coreset")

    # -- the clustering of the coreset ---------------------------------------------------------------

    def _summary_cache(self) -> _CentersCache:
        """The cache, its summary brought up to the coreset's data (the centres may be stale)."""
        check_is_fitted(self)
        c = self._cache
        if c.version != self._version:
            c.summary = self._coreset.summary()
            c.version = self._version
        return c

    def _clustered(self) -> _CentersCache:
        """The cache, its summary and its centres brought up to the data and the parameters."""
        c = self._summary_cache()
        key = (*self._key(self.n_clusters), self.stream_centers)
        if c.key != key:
            self._check_params()
            (c.centers, c.inertia, c.inertia_bound, c.n_iter), c.source = self._best(c, self.n_clusters)
            c.key, c.exact = key, False
        return c

    def _key(self, n_clusters: int) -> tuple[Any, ...]:
        """What a clustering of the coreset into n_clusters was computed from."""
        return (self._version, n_clusters, self.init, self.n_init, self.max_iter, self.tol, self.metric)

    def _best(self, c: _CentersCache, n_clusters: int) -> tuple[Clustering, str]:
        """The coreset's clustering into n_clusters, or the centres tracked over the stream (this
        estimator's, or those merged in) where the coreset's estimate prices them lower."""
        tracker = self._followed()
        if tracker is None:
            return cheapest(self._cached(c, n_clusters), c.summary, [], self._stream_metric())
        metric = self._stream_metric()
        return cheapest(
            self._cached(c, n_clusters),
            c.summary,
            tracker.candidates(),
            metric,
            tracker.bound,
            lambda start: tracker.sampled(start, self.tol, metric),
        )

    def _followed(self) -> Tracker | None:
        """The tracker of the stream, where stream_centers has it follow the rows."""
        tracker = self.__dict__.get("_tracker")
        return tracker if tracker is not None and self.stream_centers else None

    def _cached(self, c: _CentersCache, n_clusters: int) -> Clustering:
        """The coreset's clustering into n_clusters, computed once for the summary and parameters:
        the tracked centres start from it, and reading the centres then prices them against it."""
        key = self._key(n_clusters)
        if c.coreset_key != key:
            c.coreset, c.coreset_key = self._cluster(c.summary, n_clusters), key
        return c.coreset

    def _clustering_at(self, n_clusters: int) -> Clustering:
        """The clustering of the coreset into `n_clusters`, every other parameter and the seed being
        the estimator's: to the bit what ``set_params(n_clusters=...)`` and reading the centres would
        give, without changing the estimator or copying it. The command clusters each k it is asked
        for from the one summary this way."""
        self._check_params()
        check_int("n_clusters", n_clusters, 1)
        return self._best(self._summary_cache(), n_clusters)[0]

    def _cluster(self, summary: CoresetSummary, n_clusters: int) -> Clustering:
        """A weighted k-means of the summary's means into n_clusters by the engine, started and
        restarted as the parameters say for the size of the clustering, and its cost over the
        stream."""
        return cluster_summary(
            summary,
            n_clusters,
            init=self.init,
            n_init=self.n_init,
            max_iter=self.max_iter,
            tol=self.tol,
            seed=self._kmeans_seed,
            duplicates=ConvergenceWarning,
            coreset_size=self.coreset_size,
            metric=self._stream_metric(),
        )

    @property
    def cluster_centers_(self) -> NDArray[np.float64]:
        return self._clustered().centers

    @property
    def inertia_(self) -> float:
        return self._clustered().inertia

    @property
    def inertia_bound_(self) -> float:
        return self._clustered().inertia_bound

    @property
    def n_iter_(self) -> int:
        return self._clustered().n_iter

    @property
    def centers_source_(self) -> str:
        return self._clustered().source

    @property
    def inertia_is_exact_(self) -> bool:
        return self._clustered().exact

    @property
    def coreset_points_(self) -> NDArray[np.float64]:
        return self._summary_cache().summary.points

    @property
    def coreset_weights_(self) -> NDArray[np.float64]:
        return self._summary_cache().summary.weights

    @property
    def coreset_means_(self) -> NDArray[np.float64]:
        return self._summary_cache().summary.means

    @property
    def coreset_spread_(self) -> NDArray[np.float64]:
        return self._summary_cache().summary.spreads

    @property
    def _n_features_out(self) -> int:
        return self.cluster_centers_.shape[0]

    # -- using the centres ---------------------------------------------------------------------------

    def predict(self, X: ArrayLike) -> NDArray[np.intp]:
        """Index of the closest centre of each row (metric="cosine": of greatest cosine)."""
        centers = self.cluster_centers_
        rows = validate_data(self, X, dtype=[np.float64, np.float32], order="C", reset=False)
        if self._metric == "cosine":
            # The nearest unit centre to any row is the one of greatest cosine; normalising changes
            # no label, but refuses a zero row, which has no direction to compare.
            rows = normalised(rows)
        return nearest_centers(rows, centers, metric=self._metric)[0]

    def transform(self, X: ArrayLike) -> NDArray[np.float64]:
        """Euclidean distance of each row to every centre, shape (n_samples, n_clusters);
        metric="cosine": cosine distance 1 - cos."""
        centers = self.cluster_centers_
        rows = validate_data(self, X, dtype=np.float64, reset=False)
        if self._metric == "cosine":
            return cosine_distances(rows, centers)
        return euclidean_distances(rows, centers)

    def score(self, X: ArrayLike, y: Any = None, sample_weight: ArrayLike | None = None) -> float:
        """Opposite of the (weighted) sum of squared distances of the rows of X to their closest
        centre, as KMeans.score; metric="cosine": of their cosine distances to it."""
        centers = self.cluster_centers_
        rows = validate_data(self, X, dtype=[np.float64, np.float32], order="C", reset=False)
        if self._metric == "cosine":
            rows = normalised(rows)
        return -cost(rows, centers, as_weights(sample_weight, rows.shape[0]), self._metric)
