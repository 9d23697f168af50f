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
depend on the order, is better; better still is the coreset's clustering carried on by Lloyd's
iterations over a uniform sample of the stream's rows (a reservoir), which the order does not sway
either and whose rows are not blurred. The estimator keeps all three and reads, when the centres
are asked for, the one of least estimated cost over the stream (the coreset's estimate, which
prices any centres within a few percent); ``centers_source_`` says which won.

Each epoch's clusters are kept as cells (their exact weight, mean and spread), which between
them hold every row: they bound the cost of any centres, nearly exactly for centres close to the
tracked ones, far tighter than the coreset's own sets do.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._lloyd import LloydPass, directions, lloyd_steps
from ._nearest import cost, nearest_centers

# Rows before the centres start, kept for their start: enough for a fair start at k, few against a
# stream that deserves the tracking.
_WARM_ROWS_PER_CLUSTER = 40
_WARM_ROWS_MIN = 10_000
# An epoch ends when the stream has grown by half since it began. Shorter epochs give more steps
# and noisier ones: on the text embeddings at k = 100 to 500, growth by half cost 0.3-0.6% less than
# doubling on both orders, and a quarter slightly less again when shuffled, more when sorted.
_GROWTH = 1.5
# How much of a centre's past weight still counts one epoch later: halved every epoch.
_MEMORY = 0.5
# Lloyd iterations of the start over the warm-up's rows: the epochs' steps do the rest.
_START_ITERATIONS = 10
# The uniform sample of the stream: rows per cluster, at least, and Lloyd iterations over it when
# the centres are read. On the text embeddings sorted by package, 10 iterations from the coreset's
# clustering reach 0.2-0.5% of what 20 reach at half their time.
_SAMPLE_ROWS_PER_CLUSTER = 40
_SAMPLE_ROWS_MIN = 20_000
_SAMPLE_ITERATIONS = 10
# How much cheaper the sample's centres must be priced to replace the tracked ones: the estimate
# errs by up to half a percent between two such candidates (on Gaussian noise at k = 20 it put the
# sample's 0.4% below the tracked ones where they cost 0.25% more), and the tracked centres' cells
# bound their cost within a fraction of a percent, which the sample's centres, cutting through the
# cells, lose. Where the tracked centres have drifted the sample's win by 2% and more.
_SAMPLE_MARGIN = 0.01
# The most the warm-up's rows kept for the start may take: 10,000 rows of 784 doubles fit.
_WARM_BYTES = 64 << 20
# Centres of other parts' streams that a merge keeps as candidates, at most: each is priced when the
# centres are read, and a tree of merges would otherwise gather one per part.
_MAX_MERGED_CANDIDATES = 8
# The cells kept for the bound, at most this many per cluster and this many bytes of means: past
# either, the older cells are merged into as many as there are clusters (see Cells.fold).
_CELLS_PER_CLUSTER = 8
_CELLS_BYTES = 64 << 20


def warm_rows(n_clusters: int) -> int:
    """Rows of the stream after which the tracked centres start."""
    return max(_WARM_ROWS_MIN, _WARM_ROWS_PER_CLUSTER * n_clusters)


def cells_limit(n_clusters: int, n_features: int) -> int:
    """Cells kept before the older ones are merged: 8 per cluster, as far as 64 MiB of means hold
    them, and at least two per cluster."""
    return max(2 * n_clusters, min(_CELLS_PER_CLUSTER * n_clusters, _CELLS_BYTES // (8 * n_features)))


def sample_rows(n_clusters: int, n_features: int, itemsize: int) -> int:
    """Rows the uniform sample of the stream keeps: 40 per cluster and at least 20,000 (on the text
    embeddings sorted by package, k = 100, 20,000 rows gave 1.2% above k-means on all rows where
    10,000 gave 2.1%), as far as 64 MiB hold them."""
    wanted = max(_SAMPLE_ROWS_MIN, _SAMPLE_ROWS_PER_CLUSTER * n_clusters)
    return max(1, min(wanted, _WARM_BYTES // max(1, n_features * itemsize)))


class Reservoir:
    """A uniform sample of the stream's rows (Vitter's algorithm R), with their weights: the t-th
    row (from 0) takes the place of a row drawn from the `size` kept with probability size / (t +
    1). Each row's draw comes from one generator in the stream's order, so where the batches are
    cut changes nothing. The stream's order does not matter to it either, which is what it is kept
    for: the centres tracked over a stream that drifts follow the drift, and the coreset's means
    are blurred, while k-means over a uniform sample of the rows is neither.

    rows : ndarray (filled, d)
        The sample, in the dtype of the stream's first batch.
    weights : ndarray (filled,)
    seen : int
        Rows offered so far.
    """

    def __init__(self, size: int, seed: int) -> None:
        self.size = size
        self.seen = 0
        self.rng = np.random.default_rng([seed, 0x5A4D])
        # Made for the first batch, in its dtype.
        self.rows: NDArray[Any] = np.empty((0, 0))
        self.weights = np.empty(0)

    @property
    def filled(self) -> int:
        return min(self.seen, self.rows.shape[0])

    def add(self, X: NDArray[Any], weights: NDArray[np.float64] | None) -> None:
        if self.rows.shape[0] == 0:
            self.rows = np.empty((self.size, X.shape[1]), dtype=X.dtype)
            self.weights = np.empty(self.size)
        w = np.ones(X.shape[0]) if weights is None else weights
        fill = min(max(self.size - self.seen, 0), X.shape[0])
        self.rows[self.seen : self.seen + fill] = X[:fill]
        self.weights[self.seen : self.seen + fill] = w[:fill]
        if fill < X.shape[0]:
            seen = self.seen + fill + np.arange(X.shape[0] - fill)
            slot = self.rng.integers(0, seen + 1)
            taken = np.flatnonzero(slot < self.size)
            # Of rows drawn to the same slot the last stays, as one by one.
            last = taken[::-1][np.unique(slot[taken][::-1], return_index=True)[1]]
            self.rows[slot[last]] = X[fill + last]
            self.weights[slot[last]] = w[fill + last]
        self.seen += X.shape[0]

    def merge(self, other: Reservoir) -> None:
        """Makes this a uniform sample of both streams: how many of each stream's rows it holds
        is drawn as a sample of the union would hold them (hypergeometric), and those rows are
        drawn from each one's sample, itself uniform."""
        if other.filled == 0:
            return
        if self.filled == 0:
            self.rows, self.weights, self.seen = other.rows.copy(), other.weights.copy(), other.seen
            self.size = other.size
            return
        total = min(self.size, self.seen + other.seen)
        mine = int(self.rng.hypergeometric(self.seen, other.seen, total))
        mine = min(max(mine, total - other.filled), self.filled)
        a = np.sort(self.rng.choice(self.filled, mine, replace=False))
        b = np.sort(self.rng.choice(other.filled, total - mine, replace=False))
        rows = np.empty((self.size, self.rows.shape[1]), dtype=self.rows.dtype)
        rows[:mine], rows[mine:total] = self.rows[a], other.rows[b]
        weights = np.empty(self.size)
        weights[:mine], weights[mine:total] = self.weights[a], other.weights[b]
        self.rows, self.weights, self.seen = rows, weights, self.seen + other.seen

    def centers(
        self, start: NDArray[np.float64], tol: float, metric: str = "euclidean"
    ) -> tuple[NDArray[np.float64], int] | None:
        """`start` carried on by up to 10 Lloyd iterations over the sample (the engine's pass, over
        the rows as they are kept, float32 ones too), with the iterations run, or None while it
        holds fewer rows than twice the clusters (too few to say anything). They stop as KMeans's
        do; metric="cosine": each step's means normalised."""
        if self.filled < 2 * start.shape[0]:
            return None
        rows, weights = self.rows[: self.filled], self.weights[: self.filled]
        return lloyd_steps(rows, weights, start, _SAMPLE_ITERATIONS, tol, spherical=metric == "cosine")


class Cells:
    """The stream's rows cut into cells, each summarised exactly: the clusters of each epoch's pass
    (and of the warm-up's rows around the start), which between them hold every row the tracking
    has seen once. A cell of weight W, mean m and spread s (the weighted sum of its rows' squared
    distances to m) costs W |m - c|^2 + s at any centre c, and at least that much less whatever its
    rows gain by going to different centres: the sum over cells of their cost at their nearest
    centre bounds the stream's cost of any centres from above. The coreset gives a bound of the
    same form from its sets, but those are cut by its reductions, without regard to the clusters,
    and are wide in many dimensions; a pass's clusters are the Voronoi cells of centres near the
    final ones, so most of them go whole to one centre and the bound is nearly the cost itself.

    means : ndarray (n, d)
    weights : ndarray (n,)
    spreads : ndarray (n,)
        The cells; ``weight`` is their total, the weight of the rows they hold.
    """

    def __init__(self, d: int, limit: int) -> None:
        self.limit = limit
        self.means = np.empty((0, d))
        self.weights = np.empty(0)
        self.spreads = np.empty(0)
        self.weight = 0.0

    def add_pass(self, one: LloydPass) -> None:
        """Adds the clusters of a pass: each centre's rows, around their mean; the spread is their
        cost at the centre less their weight times the square of the mean's distance from it."""
        took = one.weights > 0
        self._append(one.next_centers()[took], one.weights[took], one.spreads()[took])
        self.weight += float(one.weights.sum())

    def add_cells(self, other: Cells) -> None:
        self._append(other.means, other.weights, other.spreads)
        self.weight += other.weight

    def _append(self, means: NDArray[np.float64], weights: NDArray[np.float64], spreads: NDArray[np.float64]) -> None:
        self.means = np.concatenate([self.means, means])
        self.weights = np.concatenate([self.weights, weights])
        self.spreads = np.concatenate([self.spreads, spreads])

    def fold(self, centers: NDArray[np.float64], keep: int) -> None:
        """Past `limit` cells, merges all but the newest `keep` into one per centre, each old cell
        going to the centre nearest its mean: the merged cell's spread is its parts' spreads plus
        each part's weight times its mean's squared distance to the merged mean, so the cells stay
        exact and the bound valid, only less tight."""
        old = self.weights.shape[0] - keep
        if self.weights.shape[0] <= self.limit or old <= centers.shape[0]:
            return
        means, weights, spreads = self.means[:old], self.weights[:old], self.spreads[:old]
        nearest = nearest_centers(means, centers)[0]
        k, d = centers.shape
        w = np.bincount(nearest, weights=weights, minlength=k)
        sums = np.zeros((k, d))
        np.add.at(sums, nearest, weights[:, None] * means)
        used = w > 0
        merged = np.zeros((k, d))
        merged[used] = sums[used] / w[used, None]
        gap = ((means - merged[nearest]) ** 2).sum(axis=1)
        spread = np.bincount(nearest, weights=spreads + weights * gap, minlength=k)
        self.means = np.concatenate([merged[used], self.means[old:]])
        self.weights = np.concatenate([w[used], self.weights[old:]])
        self.spreads = np.concatenate([spread[used], self.spreads[old:]])

    def bound(self, centers: NDArray[np.float64]) -> float:
        """Upper bound of the cost of `centers` over the cells' rows: each cell whole at the centre
        nearest its mean."""
        if self.weights.shape[0] == 0:
            return 0.0
        return cost(self.means, centers, self.weights) + float(self.spreads.sum())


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
        self.cells = Cells(centers.shape[1], cells_limit(*centers.shape))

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
                self.cells.add_pass(self.epoch)
                self.cells.fold(self.epoch.centers, keep=int((self.weights > 0).sum()))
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
            directions(out, self.centers, took)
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

    def __init__(self, seed: int = 0) -> None:
        self.seed = seed
        self.sample: Reservoir | None = None
        self.rows = 0
        self.warm: list[tuple[NDArray[Any], NDArray[np.float64] | None]] = []
        self.stream: StreamCenters | None = None
        self.merged: list[tuple[NDArray[np.float64], int]] = []
        # The weight of every row given, and the cells of other parts merged in: the cells bound
        # the cost only while they hold all of it.
        self.weight = 0.0
        self.merged_cells: Cells | None = None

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
        self.weight += float(X.shape[0] if weights is None else weights.sum())
        if self.sample is None:
            self.sample = Reservoir(sample_rows(n_clusters, X.shape[1], X.itemsize), self.seed)
        self.sample.add(X, weights)
        if self.stream is not None:
            self.stream.add(X, weights)
            return
        # Rows kept: the warm-up's; it ends sooner where _WARM_BYTES hold fewer (rows of thousands
        # of features), so that every row before the start is kept and in a cell.
        limit = min(warm_rows(n_clusters), max(1, _WARM_BYTES // max(1, X.shape[1] * X.itemsize)))
        room = limit - sum(x.shape[0] for x, _ in self.warm)
        if room > 0:
            self.warm.append((X[:room].copy(), None if weights is None else weights[:room].copy()))
        self.rows += X.shape[0]
        if self.rows >= limit:
            rows = np.concatenate([x for x, _ in self.warm])
            w = (
                None
                if all(w is None for _, w in self.warm)
                else np.concatenate([np.ones(x.shape[0]) if w is None else w for x, w in self.warm])
            )
            self.warm = []
            centers = start_on(rows, w, clustering(), tol, metric)
            if centers is not None:
                # The warm-up's rows are cells too, the clusters of the start; the rows of the
                # batch past them are the first epoch's.
                start = LloydPass(centers)
                start.add(rows, w)
                rest = max(room, 0)
                self.stream = StreamCenters(centers, self.rows - (X.shape[0] - rest), spherical=metric == "cosine")
                self.stream.cells.add_pass(start)
                if rest < X.shape[0]:
                    self.stream.add(X[rest:], None if weights is None else weights[rest:])

    def candidates(self) -> list[tuple[NDArray[np.float64], int, str]]:
        own = [] if self.stream is None else [(c, self.stream.steps) for c in self.stream.candidates()]
        return [(c, steps, "stream") for c, steps in own + self.merged]

    def sampled(
        self, start: NDArray[np.float64], tol: float, metric: str = "euclidean"
    ) -> tuple[NDArray[np.float64], int] | None:
        """The centres `start` moves to over the uniform sample of the stream and the iterations
        it took, or None without one."""
        return None if self.sample is None else self.sample.centers(start, tol, metric)

    def take(self, other: Tracker) -> None:
        """Keeps other's centres (its latest, and those merged into it) as candidates: priced over
        the merged coreset when the centres are read, they win where the parts were alike
        (partitions of a shuffled data set). The most recent are kept. Other's cells join these,
        for the bound."""
        latest = [] if other.stream is None else [(other.stream.candidates()[-1], other.stream.steps)]
        self.merged = (self.merged + latest + other.merged)[-_MAX_MERGED_CANDIDATES:]
        self.weight += other.weight
        if other.sample is not None:
            if self.sample is None:
                self.sample = Reservoir(other.sample.size, self.seed)
            self.sample.merge(other.sample)
        theirs = other.all_cells()
        if theirs is not None:
            if self.merged_cells is None:
                self.merged_cells = Cells(theirs.means.shape[1], theirs.limit)
            self.merged_cells.add_cells(theirs)
            self.merged_cells.fold(self.merged[-1][0], keep=0)

    def all_cells(self) -> Cells | None:
        """Every cell this tracker holds (its own, those of the epoch in progress, those merged
        in), or None when it holds none."""
        parts = [] if self.merged_cells is None else [self.merged_cells]
        if self.stream is not None:
            parts.append(self.stream.cells)
            if self.stream.weights.sum() > 0:
                current = Cells(self.stream.centers.shape[1], self.stream.cells.limit)
                current.add_pass(self.stream.epoch)
                parts.append(current)
        if not parts:
            return None
        out = Cells(parts[0].means.shape[1], max(p.limit for p in parts))
        for p in parts:
            out.add_cells(p)
        return out

    def bound(self, centers: NDArray[np.float64]) -> float | None:
        """Upper bound of the cost of any `centers` over every row given, from the cells, or None
        when some rows are in no cell (a warm-up whose start could not be had, a part merged in
        whose centres never started)."""
        cells = self.all_cells()
        if cells is None or not abs(cells.weight - self.weight) <= 1e-9 * self.weight:
            return None
        return cells.bound(np.asarray(centers, dtype=np.float64))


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
        return lloyd_steps(rows, weights, centers, _START_ITERATIONS, tol, spherical=metric == "cosine")[0]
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
    best: Any,
    summary: Any,
    candidates: list[tuple[NDArray[np.float64], int, str]],
    metric: str = "euclidean",
    cells: Callable[[NDArray[np.float64]], float | None] | None = None,
    sampled: Callable[[NDArray[np.float64]], tuple[NDArray[np.float64], int] | None] | None = None,
) -> tuple[Any, str]:
    """The clustering `best` of the coreset, or the candidate that the coreset's estimate prices
    lower, with where it came from ("coreset", "stream" or "sample"). The candidates are the
    tracked centres of n_clusters, and `sampled(centers)`, the coreset's clustering carried on
    over the uniform sample of the stream (any k). For metric="cosine" the candidates are unit
    centres of unit rows, priced as the coreset's own: 1 - cos = |x - c|^2 / 2, half the Euclidean
    figures. `cells`, a tracker's bound, gives the kept centres' bound where it is lower than the
    coreset's (both hold)."""
    scale = 0.5 if metric == "cosine" else 1.0
    found = None if sampled is None else sampled(best.centers)
    if found is not None:
        candidates = [*candidates, (*found, "sample")]
    source = "coreset"
    for centers, steps, where in candidates:
        if centers.shape != best.centers.shape:
            continue
        estimate = summary.estimate(centers) * scale
        if estimate < best.inertia * (1 - _SAMPLE_MARGIN if (where, source) == ("sample", "stream") else 1):
            best = type(best)(centers, estimate, summary.bound(centers) * scale, steps)
            source = where
    return tightened(best, cells, scale), source


def tightened(best: Any, cells: Callable[[NDArray[np.float64]], float | None] | None, scale: float = 1.0) -> Any:
    """`best` with the lower of its bound and the cells' (`cells(centers)`, None where the cells
    do not hold every row); an estimate above the bound is brought down to it, since the cost is
    not above."""
    found = None if cells is None else cells(best.centers)
    if found is None:
        return best
    bound = min(best.inertia_bound, found * scale)
    return best._replace(inertia=min(best.inertia, bound), inertia_bound=bound)
