"""k-means of data spread over a Dask cluster: every partition summarized where it lies, the
summaries merged by weight.

    import dask.dataframe as dd
    from mervane_sklearn import StreamingKMeans
    from mervane_sklearn.dask import summarize

    frame = dd.read_parquet("parts/", columns=["x", "y", "z"])
    model = summarize(frame, StreamingKMeans(20, random_state=0))
    model.cluster_centers_

A clone of the estimator is fitted on every partition, on the worker that holds it; only its
coreset, a few thousand weighted points, travels back to the client, where the coresets are merged
(StreamingKMeans.merge) and clustered. Each point carries the weight of the rows it stands for, so
partitions of any sizes merge correctly. With ``passes=N`` the collection is read N - 1 more times:
each Lloyd pass maps the partitions to their sums from the current centres, merged in partition
order on the client. Needs Dask: pip install 'dask[dataframe,distributed]'.
"""

from __future__ import annotations

import contextlib
import uuid
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from ._cosine import ZeroRowError
from ._errors import InputError
from .readers import FilePart, PartReader, Selection

if TYPE_CHECKING:
    import dask.array
    import dask.dataframe
    import pandas
    from dask.delayed import Delayed
    from distributed import Client

    from ._kmeans import StreamingKMeans
    from ._lloyd import LloydPass

    # What summarize takes: a dask array of one point per row, or a dask DataFrame of numeric columns.
    Collection = dask.array.Array | dask.dataframe.DataFrame

# Rows handed to the estimator per call: a partition is fed in slices, so that the copy made of
# each (to float64, contiguous) stays small whatever the partition's size.
SLICE_ROWS = 10_000


def _seeds(random_state: Any, n: int) -> list[Any]:
    """A seed per partition from an integer seed: equal seeds on equal data would draw the same
    points everywhere, harmless but needlessly correlated. Anything else is left to each clone."""
    if isinstance(random_state, (int, np.integer)):
        return np.random.SeedSequence(int(random_state)).generate_state(n).tolist()
    return [random_state] * n


def fit_partition(block: ArrayLike | pandas.DataFrame, template: StreamingKMeans, seed: Any) -> StreamingKMeans | None:
    """A clone of `template` fitted on the rows of one partition, or None for a partition without
    rows. Its centres are never computed here: only the coreset matters, and the clustering runs
    once, on the client."""
    from sklearn.base import clone

    if hasattr(block, "to_numpy"):  # a pandas DataFrame
        block = block.to_numpy(dtype=np.float64)
    block = np.asarray(block)
    if len(block) == 0:
        return None
    model = clone(template).set_params(random_state=seed)
    for start in range(0, len(block), SLICE_ROWS):
        model.partial_fit(block[start : start + SLICE_ROWS])
    return model


def fit_file(
    part: FilePart,
    template: StreamingKMeans,
    seed: Any,
    columns: Selection | Sequence[str] | None,
    header: bool | None,
    batch_rows: int,
    format: str | None = None,
) -> StreamingKMeans | None:
    """A clone of `template` fitted on one file of an input, read on the worker, or None for a
    file without rows."""
    from sklearn.base import clone

    model = clone(template).set_params(random_state=seed)
    fitted, rows = False, 0
    for batch in PartReader(part, columns, header, format).batches(batch_rows):
        try:
            model.partial_fit(batch)
        except ZeroRowError as zero:
            where = f"{part.path}: data row {rows + zero.row + 1}"
            raise InputError(f"{where} is zero: --metric cosine needs rows with a direction") from None
        fitted, rows = True, rows + len(batch)
    return model if fitted else None


def pass_partition(block: ArrayLike | pandas.DataFrame, centers: np.ndarray) -> LloydPass | None:
    """One Lloyd pass's sums over the rows of one partition from `centers`, or None for a partition
    without rows."""
    from ._lloyd import LloydPass

    if hasattr(block, "to_numpy"):  # a pandas DataFrame
        block = block.to_numpy(dtype=np.float64)
    block = np.asarray(block)
    if len(block) == 0:
        return None
    one = LloydPass(centers)
    for start in range(0, len(block), SLICE_ROWS):
        one.add(block[start : start + SLICE_ROWS])
    return one


def refine(
    model: StreamingKMeans, parts: Sequence[Delayed], passes: int, client: Client | None, timeout: float | None
) -> StreamingKMeans:
    """`passes` Lloyd passes over the partitions from the model's centres, each a task per partition
    whose sums merge in partition order (the same bits whatever finished first); the model takes
    the centres after the last only if every pass succeeded."""
    import dask

    from ._lloyd import LloydPass

    centers, n_iter, inertia = model.cluster_centers_, 0, 0.0
    run = dask.delayed(pass_partition, pure=True)
    for number in range(1, passes + 1):
        call = uuid.uuid4().hex
        tasks = [run(part, centers, dask_key_name=f"mervane-pass-{call}-{i}") for i, part in enumerate(parts)]
        total = LloydPass(centers)
        for one in _run(tasks, client, timeout):
            if one is not None:
                total.merge(one)
        centers, inertia, n_iter = total.next_centers(), total.next_cost(), number
    model._refined(centers, inertia, n_iter)
    return model


def merge(summaries: Iterable[StreamingKMeans | None], estimator: StreamingKMeans) -> StreamingKMeans:
    """A clone of `estimator` holding the union of the summaries' coresets, each point with its weight."""
    from sklearn.base import clone

    merged = clone(estimator)
    for summary in summaries:
        if summary is not None:
            merged.merge(summary)
    return merged


def _partitions(collection: Collection) -> list[Delayed]:
    """The row-partitions of a two-dimensional dask array or of a dask DataFrame, as delayed objects."""
    import dask.array as da

    if isinstance(collection, da.Array):
        if collection.ndim != 2:
            raise ValueError(
                f"expected a two-dimensional dask array, one point per row; got {collection.ndim} dimensions"
            )
        return list(collection.rechunk({1: -1}).to_delayed().ravel())  # whole points in every partition
    dtypes = getattr(collection, "dtypes", None)
    if dtypes is None or not hasattr(collection, "to_delayed"):
        raise TypeError(f"expected a dask array or a dask DataFrame, got {type(collection).__name__}")
    from pandas.api.types import is_bool_dtype, is_numeric_dtype

    refused = [str(name) for name, kind in dtypes.items() if not (is_numeric_dtype(kind) or is_bool_dtype(kind))]
    if refused:
        numeric = [str(name) for name in dtypes.index if str(name) not in refused]
        raise ValueError(f"columns {', '.join(refused)} hold no numbers; select numeric ones, e.g. frame[{numeric!r}]")
    return list(collection.to_delayed())


def _client(client: Client | None) -> Client | None:
    if client is not None:
        return client
    from distributed import default_client

    try:
        return default_client()
    except ValueError:
        return None  # no cluster: Dask's own scheduler on this machine


def _run(tasks: Sequence[Delayed], client: Client | None, timeout: float | None) -> Sequence[StreamingKMeans | None]:
    """The tasks' results; the first task to fail stops the others, and its error is raised here."""
    import dask

    client = _client(client)
    if client is None:
        return dask.compute(*tasks)
    from distributed import as_completed

    futures = client.compute(tasks)
    try:
        for done in as_completed(futures, timeout=timeout):
            if done.status == "error":
                done.result()  # raises the task's own exception
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)  # the rest would be wasted work
        raise


def summarize(
    collection: Collection,
    estimator: StreamingKMeans,
    *,
    client: Client | None = None,
    timeout: float | None = None,
    passes: int = 1,
) -> StreamingKMeans:
    """`estimator`'s clone fitted on every row-partition of `collection` (a dask array with one
    point per row, or a dask DataFrame of numeric columns) on the workers, and the clones' coresets
    merged by weight on the client: the fitted clone of `estimator` that results is returned,
    `estimator` itself left as it was.

    With an integer random_state every partition gets a seed of its own drawn from it, so the same
    collection gives the same result. Runs on `client`, or the default Dask client, or without one
    on Dask's local scheduler; `timeout` (seconds) bounds the wait for the workers.

    `passes` > 1 reads the collection passes - 1 more times, Lloyd passes from the coreset's
    centres as ``StreamingKMeans.refine`` makes them (``inertia_`` then exact, ``n_iter_`` the
    passes). A task that fails in any pass raises its error here, and nothing is returned."""
    import dask

    from ._coreset import check_int

    check_int("passes", passes, 1)
    parts = _partitions(collection)
    fit = dask.delayed(fit_partition, pure=True)
    seeds = _seeds(estimator.get_params()["random_state"], len(parts))
    call = uuid.uuid4().hex  # keys of their own: a call never waits on, or cancels, another's tasks
    tasks = [
        fit(part, estimator, seed, dask_key_name=f"mervane-summarize-{call}-{i}")
        for i, (part, seed) in enumerate(zip(parts, seeds, strict=True))
    ]
    model = merge(_run(tasks, client, timeout), estimator)
    return refine(model, parts, passes - 1, client, timeout) if passes > 1 else model


def summarize_files(
    parts: Sequence[FilePart],
    estimator: StreamingKMeans,
    *,
    columns: Selection | Sequence[str] | None = None,
    header: bool | None = None,
    batch_rows: int = 10_000,
    client: Client | None = None,
    timeout: float | None = None,
    format: str | None = None,
) -> StreamingKMeans:
    """Like summarize, for files: one task per FilePart, which reads its file on the worker (so the
    workers must see the files at the same paths). `columns` and `header` select what is read of
    each file as the command's options do; `format` names the files' format where their suffixes
    do not."""
    import dask

    fit = dask.delayed(fit_file, pure=True)
    seeds = _seeds(estimator.get_params()["random_state"], len(parts))
    call = uuid.uuid4().hex
    tasks = [
        fit(part, estimator, seed, columns, header, batch_rows, format, dask_key_name=f"mervane-file-{call}-{i}")
        for i, (part, seed) in enumerate(zip(parts, seeds, strict=True))
    ]
    return merge(_run(tasks, client, timeout), estimator)


@contextlib.contextmanager
def connect(scheduler: str | None = None, workers: int | None = None) -> Iterator[Client]:
    """A client of the cluster at `scheduler`, or of a cluster of `workers` processes of one thread
    each, started here on the loopback interface and closed on the way out."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise InputError("running on Dask needs Dask: pip install 'dask[dataframe,distributed]'") from None
    if scheduler:
        try:
            client = Client(scheduler, timeout=30)
        except OSError as e:
            raise InputError(f"no Dask scheduler at {scheduler} ({e})") from None
        with client:
            yield client
        return
    # The scheduler serves HTTP even without the dashboard; port 0 takes a free port rather than
    # the usual one, which may be taken.
    with (
        LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client
