"""k-means of a Spark DataFrame in one pass: every partition summarized on its executor, the
summaries merged by weight on the driver.

    from mervane_sklearn import StreamingKMeans
    from mervane_sklearn import spark as mspark

    frame = spark.read.parquet("parts/")  # a `features` vector column, or numeric columns
    model = mspark.summarize(frame, StreamingKMeans(20, random_state=0))
    model.cluster_centers_
    labelled = mspark.predict(frame, model)  # adds `prediction`, as a Spark ML model's transform

A clone of the estimator is fitted on the rows of every partition, inside the executor's Python
worker, from the Arrow batches Spark hands it (mapInArrow: no pandas, no Python row objects); only
the fitted clone, its coreset of a few thousand weighted points, travels back to the driver, which
merges the clones in partition order (StreamingKMeans.merge) and clusters the result. Each point
carries the weight of the rows it stands for, so partitions of any sizes merge correctly, and the
data is read once. Needs pyspark (pip install pyspark, or the clone's '.[spark]' extra); every
executor needs mervane too.
"""

from __future__ import annotations

import pickle
from collections.abc import Iterator, Sequence
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa

from .dask import merge

if TYPE_CHECKING:
    from pyspark import TaskContext
    from pyspark.sql import Column, DataFrame

# The kinds of column selection: one Spark ML vector column (pyspark.ml.linalg.VectorUDT), one
# array column, or numeric columns, each a feature.
VECTOR, ARRAY, NUMERIC = "vector", "array", "numeric"

# What a partition's task sends back: at most one row, the fitted clone pickled, or the reason
# the partition was refused.
_RESULT_SCHEMA = "partition int, rows long, width int, model binary, error string"


class _Refused(ValueError):
    """A value the summary cannot take, found on an executor; its message names the column, the
    partition and the row, and travels back to the driver as the partition's result."""


# --- choosing the columns (on the driver) -------------------------------------------------------------


def _is_numeric(kind: Any) -> bool:
    from pyspark.sql.types import BooleanType, NumericType

    return isinstance(kind, (NumericType, BooleanType))


def _select(df: DataFrame, columns: str | Sequence[str] | None) -> tuple[str, list[str], list[Column]]:
    """The kind of selection, the column names and the expressions handed to the executors: a vector
    column as arrays of double, an array column as arrays of float or double, numeric columns as
    double. By default a column named `features` (Spark ML's convention), else every numeric one."""
    from pyspark.ml.linalg import VectorUDT
    from pyspark.sql.types import ArrayType, DoubleType, FloatType

    fields = {f.name: f.dataType for f in df.schema.fields}
    if columns is None:
        if "features" in fields:
            names = ["features"]
        else:
            names = [name for name, kind in fields.items() if _is_numeric(kind)]
            if not names:
                listed = ", ".join(f"{name} ({kind.simpleString()})" for name, kind in fields.items())
                raise ValueError(
                    f"no column named features and no numeric column to summarize; the columns are {listed}"
                )
    else:
        names = [columns] if isinstance(columns, str) else list(columns)
        if not names:
            raise ValueError("columns is empty: name the columns to summarize")
        missing = [name for name in names if name not in fields]
        if missing:
            raise ValueError(f"no column {missing[0]!r}; the DataFrame's columns are {', '.join(fields)}")
        if len(set(names)) != len(names):
            raise ValueError(f"a column is selected twice in {names}")
    kinds = [fields[name] for name in names]
    if len(names) == 1 and isinstance(kinds[0], VectorUDT):
        # As arrays, dense, made on the JVM: Spark's own Arrow conversion of its vector type is
        # several times slower (and sparse vectors come out dense). A null stays a null.
        from pyspark.ml.functions import vector_to_array
        from pyspark.sql.functions import when

        column = df[names[0]]
        return VECTOR, names, [when(column.isNotNull(), vector_to_array(column)).alias(names[0])]
    if len(names) == 1 and isinstance(kinds[0], ArrayType) and _is_numeric(kinds[0].elementType):
        keep = isinstance(kinds[0].elementType, (DoubleType, FloatType))
        column = df[names[0]] if keep else df[names[0]].cast(ArrayType(DoubleType()))
        return ARRAY, names, [column]
    refused = [(name, kind) for name, kind in zip(names, kinds, strict=True) if not _is_numeric(kind)]
    if refused:
        name, kind = refused[0]
        if isinstance(kind, (VectorUDT, ArrayType)):
            raise ValueError(
                f"column {name!r} holds {kind.simpleString()}: a vector or array column must be the "
                f"only one selected, e.g. columns={name!r}"
            )
        raise ValueError(
            f"column {name!r} holds {kind.simpleString()}, not numbers; select numeric columns, a "
            f"vector column or an array column"
        )
    return NUMERIC, names, [df[name].cast(DoubleType()).alias(name) for name in names]


# --- rows from Arrow (on the executors) --------------------------------------------------------------


def _first(mask: np.ndarray) -> int:
    return int(np.flatnonzero(mask)[0])


def _refuse_cell(rows: np.ndarray, nulls: Any, where: Any, names: list[str] | None) -> None:
    """Refuses the first null, NaN or infinity of `rows` in row-major order, if there is one.
    `nulls(row, col)` tells whether a cell that is not finite was a null (which reads as NaN)."""
    bad = ~np.isfinite(rows)
    if not bad.any():
        return
    row, col = divmod(_first(bad.ravel()), rows.shape[1])
    null = nulls(row, col)
    if names is None:
        raise _Refused(
            f"{where(row)}: element {col + 1} is " + ("null" if null else f"{rows[row, col]}, not a finite number")
        )
    raise _Refused(f"{where(row, names[col])}: " + ("null" if null else f"{rows[row, col]} is not a finite number"))


def _numeric_rows(batch: pa.RecordBatch, where: Any) -> np.ndarray:
    """A record batch of double columns as a row-major float64 array."""
    if not any(column.null_count for column in batch.columns):
        rows = batch.to_tensor(row_major=True).to_numpy()
        _refuse_cell(rows, lambda row, col: False, where, batch.schema.names)
        return rows
    rows = np.column_stack([column.to_numpy(zero_copy_only=False) for column in batch.columns])  # nulls as NaN
    _refuse_cell(rows, lambda row, col: not batch.column(col)[row].is_valid, where, batch.schema.names)
    return rows  # not reached: a null reads as NaN, which is refused


def _values(n: int) -> str:
    return "1 value" if n == 1 else f"{n} values"


def _check_widths(lengths: np.ndarray, nulls: np.ndarray, width: int | None, where: Any, expected: str) -> int:
    """The width of a batch of vectors whose lengths are `lengths`: `width` when known (from the
    partition's earlier rows, or the model's centres), else the first vector's; the first null or
    vector of another width is refused."""
    if width is None and not nulls.all():
        width = int(lengths[_first(~nulls)])
    other = ~nulls & (lengths != width)
    found = [(_first(mask), mask) for mask in (nulls, other) if mask.any()]
    if found:
        row, mask = min(found, key=lambda f: f[0])
        if mask is nulls:
            raise _Refused(f"{where(row)}: null where a vector is needed")
        raise _Refused(f"{where(row)}: {_values(lengths[row])} where {expected} {width}")
    return width  # type: ignore[return-value]


def _lists_as_rows(lists: pa.ListArray, width: int | None, where: Any, expected: str) -> np.ndarray:
    """A list array of numbers, every list of the same length, as a row-major array (float32 lists
    stay float32: the engine takes them without a float64 copy)."""
    lengths = np.asarray(lists.value_lengths().fill_null(0))
    width = _check_widths(lengths, np.asarray(lists.is_null()), width, where, expected)
    values = lists.flatten()
    rows = values.to_numpy(zero_copy_only=False).reshape(len(lists), width)  # nulls as NaN
    _refuse_cell(rows, lambda row, col: not values[row * width + col].is_valid, where, None)
    return rows


def _batch_rows(
    batch: pa.RecordBatch,
    kind: str,
    width: int | None,
    where: Any,
    expected: str = "the rows before it in the partition have",
) -> np.ndarray:
    if kind == NUMERIC:
        return _numeric_rows(batch, where)
    return _lists_as_rows(batch.column(0), width, where, expected)


def _partition_rows(
    batches: Iterator[pa.RecordBatch],
    kind: str,
    column: str,
    partition: int,
    width: int | None = None,
    expected: str = "the rows before it in the partition have",
) -> Iterator[np.ndarray]:
    """The partition's non-empty batches as row arrays, each of `width` columns (by default the
    first batch's), bad values refused with the column, the row and the partition named."""
    seen = 0
    for batch in batches:
        if batch.num_rows == 0:
            continue

        def where(row: int, name: str = column, first: int = seen) -> str:
            return f"column {name!r}, row {first + row + 1} of partition {partition}"

        rows = _batch_rows(batch, kind, width, where, expected)
        width, seen = rows.shape[1], seen + batch.num_rows
        yield rows


def _partition_seed(random_state: int, partition: int) -> int:
    """A seed of the partition's own from an integer seed: the partition's child of the seed's
    SeedSequence, computed where the partition runs, so that no count of the partitions is needed
    beforehand (which for some plans would be a job of its own)."""
    return int(np.random.SeedSequence(random_state, spawn_key=(partition,)).generate_state(1)[0])


def _task() -> TaskContext:
    """The context of the Spark task running the caller: these functions run only inside one."""
    from pyspark import TaskContext

    task = TaskContext.get()
    if task is None:
        raise RuntimeError("this runs inside a Spark task only")
    return task


def _summarize_partition(
    batches: Iterator[pa.RecordBatch], template: Any, kind: str, column: str
) -> Iterator[pa.RecordBatch]:
    """mapInArrow's function: a clone of `template` fitted on the partition's batches, as one row of
    _RESULT_SCHEMA; none for a partition without rows. Bad values end the partition with a row
    naming them instead."""
    from pyspark import cloudpickle
    from sklearn.base import clone
    from threadpoolctl import threadpool_limits

    task = _task()
    partition = task.partitionId()
    random_state = template.get_params()["random_state"]
    if isinstance(random_state, (int, np.integer)) and not isinstance(random_state, bool):
        random_state = _partition_seed(int(random_state), partition)
    model, seen, width = None, 0, None

    def result(error: str | None = None) -> pa.RecordBatch:
        # cloudpickle (Spark's own) rather than pickle: an estimator class defined in a notebook or a
        # script travels by value, as Spark sends the function itself; the driver unpickles either.
        blob = (
            None if error is not None or model is None else cloudpickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
        )
        return pa.record_batch(
            [
                pa.array([partition], pa.int32()),
                pa.array([seen], pa.int64()),
                pa.array([width], pa.int32()),
                pa.array([blob], pa.binary()),
                pa.array([error], pa.string()),
            ],
            schema=_ARROW_RESULT,
        )

    # Spark counts a task as using spark.task.cpus cores; the engine's threads and BLAS's keep to
    # that, rather than each task taking every core of the machine.
    with threadpool_limits(limits=task.cpus()):
        try:
            for rows in _partition_rows(batches, kind, column, partition):
                if model is None:
                    model = clone(template).set_params(random_state=random_state)
                try:
                    model.partial_fit(rows)
                except (ValueError, TypeError) as e:
                    raise _Refused(f"partition {partition}: {e}") from None
                width, seen = rows.shape[1], seen + rows.shape[0]
        except _Refused as e:
            yield result(str(e))
            return
    if model is not None:
        yield result()


def _pass_partition(
    batches: Iterator[pa.RecordBatch], centers: np.ndarray, kind: str, column: str
) -> Iterator[pa.RecordBatch]:
    """mapInArrow's function for a Lloyd pass: the partition's LloydPass from `centers` (pickled,
    in the model column of _RESULT_SCHEMA's one row); none for a partition without rows. Bad values
    end the partition with a row naming them instead."""
    from threadpoolctl import threadpool_limits

    from ._lloyd import LloydPass

    task = _task()
    partition = task.partitionId()
    one, seen, width = LloydPass(centers), 0, centers.shape[1]

    def result(error: str | None = None) -> pa.RecordBatch:
        blob = None if error is not None else pickle.dumps(one, protocol=pickle.HIGHEST_PROTOCOL)
        columns = [[partition], [seen], [width], [blob], [error]]
        return pa.record_batch(
            [pa.array(c, f.type) for c, f in zip(columns, _ARROW_RESULT, strict=True)], _ARROW_RESULT
        )

    with threadpool_limits(limits=task.cpus()):
        try:
            for rows in _partition_rows(batches, kind, column, partition, width, "the centres have"):
                try:
                    one.add(rows)
                except (ValueError, TypeError) as e:
                    raise _Refused(f"partition {partition}: {e}") from None
                seen += rows.shape[0]
        except _Refused as e:
            yield result(str(e))
            return
    if seen:
        yield result()


_ARROW_RESULT = pa.schema(
    [
        ("partition", pa.int32()),
        ("rows", pa.int64()),
        ("width", pa.int32()),
        ("model", pa.binary()),
        ("error", pa.string()),
    ]
)


# --- the calls ---------------------------------------------------------------------------------------


def _collect(job: DataFrame) -> list[SimpleNamespace]:
    """The partitions' result rows in partition order, not completion order; the first refusal
    raised as one ValueError."""
    # Collected as Arrow: the results are megabytes of pickled coresets, which Spark's conversion of
    # rows to Python objects turns over slowly, on the driver, after the last task.
    table = job.toArrow().sort_by("partition")
    results = [SimpleNamespace(**row) for row in table.to_pylist()]
    refused = [r for r in results if r.error is not None]
    if refused:
        others = f" (and {len(refused) - 1} other partition(s))" if len(refused) > 1 else ""
        raise ValueError(f"{refused[0].error}{others}")
    return results


def summarize(df: DataFrame, estimator: Any, *, columns: str | Sequence[str] | None = None, passes: int = 1) -> Any:
    """`estimator`'s clone fitted on every partition of the Spark DataFrame `df`, on the executors,
    and the clones' coresets merged by weight on the driver: the fitted clone of `estimator` that
    results is returned, `estimator` itself left as it was. The data is read once.

    The features are `columns`: one Spark ML vector column, one array column (of float or double),
    or numeric columns; by default the column named `features` if there is one, else every numeric
    column. With an integer random_state every partition gets a seed of its own drawn from it, so
    the same DataFrame, in the same partitions, gives the same result. A null, NaN, infinity or a
    vector of another width in any partition raises one ValueError naming the column, the partition
    and the row, and nothing is merged.

    `passes` > 1 reads the DataFrame passes - 1 more times: Lloyd passes from the coreset's
    centres, each partition's sums merged in partition order, as ``StreamingKMeans.refine`` makes
    them (``inertia_`` then exact, ``n_iter_`` the passes). A refusal in any pass raises one
    ValueError naming the pass, and nothing is returned."""
    from ._coreset import check_int

    check_int("passes", passes, 1)
    if not (hasattr(estimator, "partial_fit") and hasattr(estimator, "merge")):
        raise TypeError(
            f"expected an estimator whose summaries merge (StreamingKMeans), got {type(estimator).__name__}"
        )
    kind, names, selected = _select(df, columns)
    column = names[0]
    from functools import partial

    job = df.select(*selected).mapInArrow(
        partial(_summarize_partition, template=estimator, kind=kind, column=column), _RESULT_SCHEMA
    )
    results = _collect(job)
    if not results:
        raise ValueError(f"the DataFrame has no rows: nothing to summarize in {', '.join(names)}")
    widths = {r.width for r in results}
    if len(widths) > 1:
        first = results[0]
        other = next(r for r in results if r.width != first.width)
        raise ValueError(
            f"column {column!r}: partition {other.partition} holds vectors of {other.width} values "
            f"where partition {first.partition}'s hold {first.width}"
        )
    model = merge((pickle.loads(r.model) for r in results), estimator)
    if passes > 1:
        _refine(model, df.select(*selected), kind, column, passes - 1)
    return model


def _refine(model: Any, df: DataFrame, kind: str, column: str, passes: int) -> None:
    """`passes` Lloyd passes over `df` from the model's centres; the model takes the centres after
    the last only if every pass succeeded."""
    from functools import partial

    from ._lloyd import LloydPass

    centers, inertia = model.cluster_centers_, 0.0
    for number in range(1, passes + 1):
        job = df.mapInArrow(partial(_pass_partition, centers=centers, kind=kind, column=column), _RESULT_SCHEMA)
        try:
            results = _collect(job)
        except ValueError as e:
            raise ValueError(f"Lloyd pass {number} of {passes}: {e}") from None
        total = LloydPass(centers)
        for r in results:
            total.merge(pickle.loads(r.model))
        centers, inertia = total.next_centers(), total.next_cost()
    model._refined(centers, inertia, passes)


def _nearest_batches(
    batches: Iterator[pa.Array], centers: np.ndarray, kind: str, names: list[str]
) -> Iterator[pa.Array]:
    """The Arrow UDF of predict: the index of each row's nearest centre, batch by batch."""
    from threadpoolctl import threadpool_limits

    from ._nearest import nearest_centers

    task = _task()
    partition = task.partitionId()
    seen, width = 0, centers.shape[1]
    with threadpool_limits(limits=task.cpus()):
        for batch in batches:

            def where(row: int, name: str = names[0], first: int = seen) -> str:
                return f"column {name!r}, row {first + row + 1} of partition {partition}"

            if kind == NUMERIC:
                fields = pa.RecordBatch.from_struct_array(batch)
                rows = _numeric_rows(fields, where)
            else:
                rows = _batch_rows(pa.record_batch([batch], names=["x"]), kind, width, where, "the centres have")
            seen += len(batch)
            # A model of the cosine metric has unit centres, and the nearest unit centre to any row
            # is the one of greatest cosine, whatever the row's length: no normalising needed.
            yield pa.array(nearest_centers(rows, centers)[0].astype(np.int32), pa.int32())


def predict(
    df: DataFrame, estimator: Any, output_col: str = "prediction", *, columns: str | Sequence[str] | None = None
) -> DataFrame:
    """`df` with a column `output_col` holding the index of each row's nearest centre of the fitted
    `estimator`, as a Spark ML clustering model's transform adds its prediction column. The features
    are chosen as by summarize. Lazy, as a transform: a row the centres cannot be compared with (a
    null, NaN, a vector of another width) fails the Spark job that reads it, naming the column, the
    partition and the row."""
    from pyspark.sql.functions import arrow_udf, struct
    from pyspark.sql.types import IntegerType
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator)
    centers = np.ascontiguousarray(estimator.cluster_centers_, dtype=np.float64)
    if output_col in df.columns:
        raise ValueError(f"the DataFrame already has a column {output_col!r}; choose another output_col")
    kind, names, selected = _select(df, columns)
    if kind == NUMERIC and len(names) != centers.shape[1]:
        raise ValueError(
            f"{len(names)} numeric columns ({', '.join(names)}), but the estimator was fitted on "
            f"{centers.shape[1]} features"
        )

    # Spark tells the kind of Arrow UDF from the annotations: batches in, batches out.
    def nearest(batches: Iterator[pa.Array]) -> Iterator[pa.Array]:
        return _nearest_batches(batches, centers, kind, names)

    argument = struct(*selected) if kind == NUMERIC else selected[0]
    # pyspark's stubs know an iterator UDF only with its functionType, which pyspark 4.1 tells from
    # the annotations instead.
    return df.withColumn(output_col, arrow_udf(nearest, IntegerType())(argument))  # type: ignore[call-overload]
