"""Parquet files and Arrow IPC files (Feather version 2): typed, named columns in record batches."""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path

import pyarrow as pa

from .._errors import InputError
from .base import Batch, FileReader
from .cells import check_finite, column_label, pick_columns, suggest_columns
from .record_batches import is_numeric_type, rebatched


class _ArrowReader(FileReader):
    """What Parquet and Arrow IPC files share: a schema with names and types, and record batches."""

    def _setup(self, path: Path, schema: pa.Schema, columns: Sequence[str] | None, n_rows: int) -> None:
        self.path = path
        self.names = list(schema.names)
        self.width = len(self.names)
        if columns is None:
            refused = [c for c in range(self.width) if not is_numeric_type(schema.field(c).type)]
            if refused:
                c = refused[0]
                raise suggest_columns(
                    path,
                    f"{column_label(c, self.names)} holds {schema.field(c).type}, not numbers",
                    [c for c in range(self.width) if c not in refused],
                    self.names,
                )
        self.columns = pick_columns(columns, self.names, self.width, path)
        for c in self.columns:
            kind = schema.field(c).type
            if not is_numeric_type(kind):
                raise InputError(
                    f"{path}: {column_label(c, self.names)} holds {kind}, not numbers (pick columns with --columns)"
                )
        self.n_rows = n_rows

    def _record_batches(self, rows: int) -> Iterator[pa.RecordBatch]:
        """The selected columns' record batches, of any sizes (about `rows` rows where the file lets
        the reader choose)."""
        raise NotImplementedError

    def batches(self, rows: int) -> Iterator[Batch]:
        for batch, start in rebatched(self._checked(self._record_batches(rows)), rows):
            check_finite(batch, start, self.path, self.columns, self.names)
            yield batch

    def _checked(self, record_batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        """The record batches, refused at the first missing value."""
        start = 0
        for rb in record_batches:
            for j, column in enumerate(rb.columns):
                if column.null_count:
                    row = column.is_null().to_numpy(zero_copy_only=False).argmax()
                    raise InputError(
                        f"{self.path}: row {start + row + 1}, {column_label(self.columns[j], self.names)}: "
                        "missing value"
                    )
            start += rb.num_rows
            yield rb


class ParquetReader(_ArrowReader):
    suffixes = (".parquet", ".pq")
    shown_as = (".parquet",)
    dataset_format = "parquet"

    def __init__(self, path: Path, columns: Sequence[str] | None, header: bool | None = None) -> None:
        import pyarrow.parquet as pq

        try:
            self.file = pq.ParquetFile(path)
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"{path}: not a readable Parquet file ({e})") from None
        self._setup(path, self.file.schema_arrow, columns, self.file.metadata.num_rows)

    def _record_batches(self, rows: int) -> Iterator[pa.RecordBatch]:
        selected = [self.file.schema_arrow.names[c] for c in self.columns]
        return self.file.iter_batches(batch_size=rows, columns=selected)


class IpcReader(_ArrowReader):
    """An Arrow IPC file (Feather version 2), memory-mapped; its record batches are read one at a time."""

    suffixes = (".arrow", ".feather", ".ipc")
    shown_as = (".arrow/.feather",)
    dataset_format = "ipc"

    def __init__(self, path: Path, columns: Sequence[str] | None, header: bool | None = None) -> None:
        try:
            self.source = pa.memory_map(str(path))
            self.file = pa.ipc.open_file(self.source)
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"{path}: not a readable Arrow IPC file ({e})") from None
        n_rows = sum(self.file.get_batch(i).num_rows for i in range(self.file.num_record_batches))
        self._setup(path, self.file.schema, columns, n_rows)

    def _record_batches(self, rows: int) -> Iterator[pa.RecordBatch]:
        for i in range(self.file.num_record_batches):
            yield self.file.get_batch(i).select(self.columns)
