"""The centres tracked over the stream beside the coreset (stream_centers), and the choice between
them and the coreset's clustering."""

import pickle

import numpy as np
import pytest
from support import cost, stream

from mervane_sklearn import StreamingKMeans, _stream_centers
from mervane_sklearn._stream_centers import StreamCenters, start_on, warm_rows


def overlapping_mixture(n, seed, ordered=False):
    """Eight Gaussian components in 16 dimensions whose centres lie 0.6 standard deviations apart
    per coordinate: clusters that overlap, as real embeddings' do, where a summary of 100 rows
    blurs the boundaries. Ordered: sorted by component, as a stream that drifts."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(8, 16)) * 0.6
    labels = rng.integers(0, 8, n)
    X = centres[labels] + rng.normal(size=(n, 16))
    return X[np.argsort(labels, kind="stable")] if ordered else X


def lloyd_epochs(X, start, seen):
    """A plain reference: epochs from `seen` rows on, each ending when the stream has grown by half,
    and at the end of each every centre at the mean of the rows nearest to it and of its old
    position, which weighs what it took in the epoch before plus half its weight before that (kept
    where it took none)."""
    centres, past, at = start.copy(), np.zeros(len(start)), 0
    while at < len(X):
        rows = int(1.5 * seen) - seen
        take = min(len(X) - at, rows)
        part = X[at : at + take]
        nearest = ((part[:, None, :] - centres[None, :, :]) ** 2).sum(-1).argmin(1)
        if take == rows:  # a full epoch steps; the one in progress does not yet
            took = np.bincount(nearest, minlength=len(centres)).astype(float)
            for j in np.flatnonzero(took):
                centres[j] = (past[j] * centres[j] + part[nearest == j].sum(0)) / (past[j] + took[j])
            past = past / 2 + took
        at, seen = at + take, seen + take
    return centres


@pytest.mark.parametrize("cuts", [[6000], [1000, 2999, 3001, 700], [17, 5983]], ids=["one batch", "uneven", "tiny"])
def test_the_tracked_centres_take_a_step_each_time_the_stream_grows_by_half(cuts):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(6000, 3)) + rng.integers(0, 4, size=(6000, 1)) * 3.0
    start = X[:4].copy()
    tracked = StreamCenters(start, rows=500)
    at = 0
    for size in cuts:
        tracked.add(X[at : at + size], None)
        at += size
    # Epochs end at 750, 1125, 1687, 2530, 3795 and 5692 rows seen; 808 rows are in progress.
    assert tracked.steps == 6 and tracked.rows == 6500 and tracked.weights.sum() == 808
    # Where batches are cut changes only the order of the sums' additions.
    np.testing.assert_allclose(tracked.centers, lloyd_epochs(X, start, 500), rtol=1e-12)


def test_weights_count_in_the_means_and_a_centre_without_rows_keeps_its_place():
    X = np.array([[0.0], [1.0], [10.0], [11.0]])
    tracked = StreamCenters(np.array([[0.0], [10.0], [100.0]]), rows=8)
    tracked.add(X, np.array([1.0, 3.0, 0.0, 2.0]))
    np.testing.assert_array_equal(tracked.centers, [[0.75], [11.0], [100.0]])
    # The next epoch's step weighs the old position by the weight taken before: 4 at 0.75 and 6
    # rows at 3 give 2.1.
    tracked.add(np.full((6, 1), 3.0), None)
    np.testing.assert_allclose(tracked.centers, [[2.1], [11.0], [100.0]], rtol=1e-15)


@pytest.mark.parametrize("ordered, source, below", [(False, "stream", 0.88), (True, "sample", 0.94)])
def test_the_centres_are_the_cheapest_of_the_tracked_the_sampled_and_the_coresets(ordered, source, below):
    """Seeded data and seeds, so the outcome is fixed. Shuffled: the tracked centres cost 12.5% less
    than the coreset's clustering. Ordered: the epochs drag the tracked centres after the drift (1%
    to 1.5% above the coreset's clustering), and the coreset's clustering moved over the uniform
    sample of the stream, which the order does not sway, wins at 7% below it."""
    X = overlapping_mixture(60000, seed=0, ordered=ordered)
    on = stream(StreamingKMeans(8, coreset_size=100, random_state=0), X, batch=5000)
    off = stream(StreamingKMeans(8, coreset_size=100, random_state=0, stream_centers=False), X, batch=5000)
    assert on.centers_source_ == source and off.centers_source_ == "coreset"
    kept = cost(X, on.cluster_centers_)
    assert kept < below * cost(X, off.cluster_centers_)
    if ordered:
        assert kept < 0.95 * min(cost(X, c) for c, _, _ in on._tracker.candidates())
    # All priced by the same summary: the kept centres' estimate is the lowest; the bound is the
    # lower of the summary's and the tracked cells'.
    summary = on._summary_cache().summary
    tracked = [summary.estimate(c) for c, _, _ in on._tracker.candidates()]
    assert on.inertia_ == summary.estimate(on.cluster_centers_) <= min([off.inertia_, *tracked])
    assert on.inertia_bound_ == min(summary.bound(on.cluster_centers_), on._tracker.bound(on.cluster_centers_))


def test_another_k_after_the_pass_comes_from_the_coreset_and_a_merge_keeps_the_parts_candidates():
    X = overlapping_mixture(80000, seed=1)
    halves = [stream(StreamingKMeans(8, coreset_size=100, random_state=s), X[s::2], batch=5000) for s in (0, 1)]
    merged = StreamingKMeans(8, coreset_size=100, random_state=2).merge(halves[0]).merge(halves[1])
    assert merged.centers_source_ == "stream"
    # Another k: the coreset's clustering, moved over the merged sample of both halves' rows.
    merged.set_params(n_clusters=5)
    assert merged.centers_source_ == "sample" and merged.cluster_centers_.shape == (5, 16)
    assert merged._tracker.sample.seen == len(X)
    # Turned off after the pass, the tracked centres are no longer offered.
    assert halves[0].set_params(stream_centers=False).centers_source_ == "coreset"


@pytest.mark.parametrize("ordered, within", [(False, 1.01), (True, 1.30)], ids=["shuffled", "ordered"])
def test_the_cells_bound_the_cost_of_any_centres_and_nearly_that_of_the_kept_ones(monkeypatch, ordered, within):
    """Every row given is in one cell (the warm-up's batches, the one that passes it, the epochs,
    the epoch in progress), so the cells bound the cost of any centres. Few cells per cluster are
    kept here, so that the older ones are merged, as a long stream's are. Seeded: shuffled, the
    tracked centres are kept and the cells bound their cost within 0.3%, where the coreset's bound
    is 42% above it; ordered, the centres moved over the sample are kept, which cut through the
    tracked centres' cells as through the coreset's sets: the bound is 25% above."""
    monkeypatch.setattr(_stream_centers, "_CELLS_PER_CLUSTER", 3)
    X = overlapping_mixture(60000, seed=5, ordered=ordered)
    w = np.random.default_rng(6).uniform(0.5, 2.0, len(X))
    est = StreamingKMeans(8, coreset_size=100, random_state=0)
    for at in range(0, len(X), 3333):  # the warm-up ends inside a batch
        est.partial_fit(X[at : at + 3333], sample_weight=w[at : at + 3333])
    tracker = est._tracker
    assert tracker.all_cells().weights.shape[0] <= 3 * 8 + 8
    rng = np.random.default_rng(7)
    others = [X[rng.choice(len(X), 8)], X[rng.choice(len(X), 3)], est._clustering_at(5).centers, X[:1] + 10.0]
    for centres in others:
        assert cost(X, centres, w) <= tracker.bound(centres) * (1 + 1e-12)
    true = cost(X, est.cluster_centers_, w)
    assert true * (1 - 1e-12) <= est.inertia_bound_ <= within * true
    assert est.inertia_bound_ <= est._summary_cache().summary.bound(est.cluster_centers_)


def test_the_cells_bound_only_where_they_hold_every_row(monkeypatch):
    """A warm-up of rows too wide for its bytes ends where they are full, so that every row is kept
    until the start and in a cell. A part merged in whose centres never started has rows in no
    cell: the bound is then the coreset's. Two tracked parts merged keep both parts' cells."""
    X = overlapping_mixture(60000, seed=8)
    monkeypatch.setattr(_stream_centers, "_WARM_BYTES", 1000 * 16 * 8)
    capped = stream(StreamingKMeans(8, coreset_size=100, random_state=0), X)
    monkeypatch.undo()
    true = cost(X, capped.cluster_centers_)
    assert true * (1 - 1e-12) <= capped._tracker.bound(capped.cluster_centers_) <= 1.03 * true
    halves = [stream(StreamingKMeans(8, coreset_size=100, random_state=s), X[s::2]) for s in (0, 1)]
    merged = StreamingKMeans(8, coreset_size=100, random_state=2).merge(halves[0]).merge(halves[1])
    true = cost(X, merged.cluster_centers_)
    assert true * (1 - 1e-12) <= merged._tracker.bound(merged.cluster_centers_) <= 1.03 * true
    small = stream(StreamingKMeans(8, coreset_size=100, random_state=3), X[:500])
    merged.merge(small)
    assert merged._tracker.bound(merged.cluster_centers_) is None
    assert merged.inertia_bound_ == merged._summary_cache().summary.bound(merged.cluster_centers_)


def test_tracking_starts_after_the_warm_up_and_a_pickle_continues_it_exactly():
    X = overlapping_mixture(warm_rows(8) + 15000, seed=2)
    est = stream(StreamingKMeans(8, coreset_size=100, random_state=3), X[: warm_rows(8) - 1], batch=warm_rows(8) - 1)
    assert est._tracker.stream is None
    est.partial_fit(X[warm_rows(8) - 1 : warm_rows(8)])  # the batch that passes the warm-up starts it
    assert est._tracker.stream.rows == warm_rows(8) and est._tracker.stream.weights.sum() == 0
    # From the coreset's clustering carried on over every row of the warm-up, the batches before
    # the last one's included.
    start = start_on(X[: warm_rows(8)], None, est._cached(est._summary_cache(), 8).centers, est.tol)
    np.testing.assert_array_equal(est._tracker.stream.centers, start)
    assert est._tracker.warm == []
    stream(est, X[warm_rows(8) : warm_rows(8) + 5000], batch=5000)
    est.cluster_centers_  # noqa: B018  (reading mid-stream changes nothing)
    copy = pickle.loads(pickle.dumps(est))
    stream(est, X[warm_rows(8) + 5000 :], batch=5000)
    stream(copy, X[warm_rows(8) + 5000 :], batch=5000)
    np.testing.assert_array_equal(copy._tracker.stream.centers, est._tracker.stream.centers)
    np.testing.assert_array_equal(copy.cluster_centers_, est.cluster_centers_)
    # A refused batch changes nothing, the tracked sums included.
    before = pickle.dumps(est)
    with pytest.raises(ValueError, match="NaN"):
        est.partial_fit(np.full((3, 16), np.nan))
    assert pickle.dumps(est) == before


@pytest.mark.parametrize("cap, kept", [(None, 10_000), (1000 * 16 * 8, 1000)], ids=["the warm-up", "the bytes"])
def test_the_rows_kept_for_the_start_are_the_warm_ups_or_what_the_bytes_allow(monkeypatch, cap, kept):
    """A fit of every row at once keeps only the warm-up's rows for the start, and rows of many
    features only as many as the byte cap holds (here 1,000 rows of 16 doubles)."""
    if cap is not None:
        monkeypatch.setattr(_stream_centers, "_WARM_BYTES", cap)
    seen = []
    start = _stream_centers.start_on
    monkeypatch.setattr(_stream_centers, "start_on", lambda rows, *rest: seen.append(len(rows)) or start(rows, *rest))
    assert warm_rows(8) == 10_000
    StreamingKMeans(8, coreset_size=100, random_state=0).fit(overlapping_mixture(30_000, seed=4))
    assert seen == [kept]


def test_with_the_cosine_metric_the_tracked_centres_are_unit_and_priced_in_cosine_distance():
    """The same overlapping mixture, read as directions: each step normalises its means, and the
    kept centres' estimate is the coreset's of unit centres, halved (1 - cos = |x - c|^2 / 2).
    Seeded: the tracked centres cost 16% less than the coreset's spherical clustering."""
    X = overlapping_mixture(60000, seed=0) + 0.5  # off the origin, so that directions cluster
    on = stream(StreamingKMeans(8, coreset_size=100, random_state=0, metric="cosine"), X, batch=5000)
    off = stream(
        StreamingKMeans(8, coreset_size=100, random_state=0, metric="cosine", stream_centers=False), X, batch=5000
    )
    assert on.centers_source_ == "stream" and on._tracker.stream.spherical
    np.testing.assert_allclose(np.linalg.norm(on.cluster_centers_, axis=1), 1.0, rtol=1e-12)
    assert on.inertia_ == on._summary_cache().summary.estimate(on.cluster_centers_) / 2 < off.inertia_
    assert -on.score(X) < 0.95 * -off.score(X)
    # The cells of unit rows bound the cosine cost as they bound the Euclidean: halved.
    assert -on.score(X) * (1 - 1e-12) <= on.inertia_bound_ <= 1.03 * -on.score(X)


def sample_counts(make, n, seeds):
    """How often each of n rows (row i holds the value i) is in the sample `make(seed)` returns."""
    counts = np.zeros(n)
    for seed in range(seeds):
        reservoir = make(seed)
        assert reservoir.filled == reservoir.size
        kept = reservoir.rows[:, 0].astype(int)
        assert len(np.unique(kept)) == len(kept)
        np.testing.assert_array_equal(reservoir.weights, kept + 0.5)
        counts[kept] += 1
    return counts


def fed(reservoir, rows, cuts):
    at = 0
    for size in cuts:
        part = rows[at : at + size]
        reservoir.add(part, part[:, 0] + 0.5)
        at += size
    return reservoir


@pytest.mark.parametrize("merged", [False, True], ids=["one stream", "two streams merged"])
def test_the_sample_holds_every_row_with_the_same_chance(merged):
    """100 of 1,000 rows, over 3,000 seeds: each row is in the sample about 300 times (binomial,
    standard deviation 16.4). Every row within 5.5 deviations fails by chance with probability
    below 1e-4 over the 1,000 rows; a sample that kept early or late rows more (replacing at
    half the chance, keeping the first of the rows drawn to one slot in a batch, a merge that
    drew its share from one side) is off by far more. Merged: a stream of 700 rows and one of
    300, summarised apart."""
    rows = np.arange(1000, dtype=np.float64)[:, None]
    if merged:

        def make(seed):
            first = fed(_stream_centers.Reservoir(100, seed), rows[:700], [250, 450])
            return first.merge(fed(_stream_centers.Reservoir(100, seed + 10_000), rows[700:], [300])) or first

    else:

        def make(seed):
            return fed(_stream_centers.Reservoir(100, seed), rows, [30, 170, 1, 799])

    counts = sample_counts(make, 1000, 3000)
    sd = np.sqrt(3000 * 0.1 * 0.9)
    assert np.abs(counts - 300).max() < 5.5 * sd


def test_the_sample_does_not_depend_on_where_the_batches_are_cut():
    rows = np.random.default_rng(0).normal(size=(5000, 3)).astype(np.float32)
    one = fed(_stream_centers.Reservoir(300, 7), rows, [5000])
    other = fed(_stream_centers.Reservoir(300, 7), rows, [1, 298, 2, 1700, 2999])
    np.testing.assert_array_equal(one.rows, other.rows)
    np.testing.assert_array_equal(one.weights, other.weights)
    assert one.rows.dtype == np.float32 and one.seen == 5000
