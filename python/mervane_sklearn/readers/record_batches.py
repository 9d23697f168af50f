"""Arrow record batches, as pyarrow reads them from CSV, JSON lines, Parquet and IPC files, turned
into float64 arrays of the number of rows asked for."""

from __future__ import annotations

from collections.abc import Iterable, Iterator

import numpy as np
import pyarrow as pa

from .base import Batch


def is_numeric_type(kind: pa.DataType) -> bool:
    return pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)


def as_matrix(record_batch: pa.RecordBatch, nulls: bool = False) -> Batch:
    """A record batch of numeric columns as a C-ordered float64 array, converted in one go; `nulls`:
    a missing value becomes NaN (else pyarrow refuses it)."""
    if not all(pa.types.is_float64(t) for t in record_batch.schema.types):
        record_batch = pa.record_batch(
            [c.cast(pa.float64()) for c in record_batch.columns], names=record_batch.schema.names
        )
    if record_batch.num_columns == 0:
        return np.empty((record_batch.num_rows, 0))
    return record_batch.to_tensor(null_to_nan=nulls, row_major=True).to_numpy()


def rebatched(matrices: Iterable[Batch], rows: int) -> Iterator[tuple[Batch, int]]:
    """Float64 arrays of any numbers of rows as arrays of exactly `rows` rows (the last one shorter),
    each filled in place from the arrays it spans; yields (array, index of its first row)."""
    out, filled, start = None, 0, 0
    for matrix in matrices:
        if len(matrix) == 0:
            continue
        if out is None and len(matrix) == rows:  # as it comes: no copy
            yield matrix, start
            start += rows
            continue
        taken = 0
        while taken < len(matrix):
            if out is None:
                out, filled = np.empty((rows, matrix.shape[1])), 0
            n = min(rows - filled, len(matrix) - taken)
            out[filled : filled + n] = matrix[taken : taken + n]
            filled += n
            taken += n
            if filled == rows:
                yield out, start
                start += rows
                out = None
    if out is not None:
        yield out[:filled], start
