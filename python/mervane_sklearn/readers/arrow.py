"""Parquet files and Arrow IPC files (Feather version 2): typed, named columns in record batches."""

from __future__ import annotations

from collections.abc import Iterable, Iterator

import pyarrow as pa

from .._errors import InputError
from .base import Batch, FileReader
from .cells import Selection, check_finite, column_label, select
from .record_batches import as_matrix, is_numeric_type, rebatched
from .sources import Source


class _ArrowReader(FileReader):
    """What Parquet and Arrow IPC files share: a schema with names and types, and record batches."""

    def _setup(self, schema: pa.Schema, selection: Selection, n_rows: int) -> None:
        self.names = list(schema.names)
        self.width = len(self.names)
        kinds = [None if is_numeric_type(t) else f"holds {t}, not numbers" for t in schema.types]
        self.columns, self.skipped = select(selection, self.names, self.width, kinds, self.name)
        self.n_rows = n_rows
        self.keeps_missing = selection.drop_missing

    def _record_batches(self, rows: int) -> Iterator[pa.RecordBatch]:
        """The selected columns' record batches, of any sizes (about `rows` rows where the file lets
        the reader choose)."""
        raise NotImplementedError

    def batches(self, rows: int) -> Iterator[Batch]:
        matrices = (as_matrix(rb, self.keeps_missing) for rb in self._checked(self._record_batches(rows)))
        for batch, start in rebatched(matrices, rows):
            check_finite(batch, start, self.name, self.columns, self.names, self.keeps_missing)
            yield batch

    def _checked(self, record_batches: Iterable[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        """The record batches, refused at the first missing value."""
        start = 0
        for rb in record_batches:
            for j, column in enumerate(rb.columns):
                if column.null_count and not self.keeps_missing:
                    row = column.is_null().to_numpy(zero_copy_only=False).argmax()
                    raise InputError(
                        f"{self.name}: row {start + row + 1}, {column_label(self.columns[j], self.names)}: "
                        "missing value"
                    )
            start += rb.num_rows
            yield rb


class ParquetReader(_ArrowReader):
    suffixes = (".parquet", ".pq")
    shown_as = (".parquet",)
    dataset_format = "parquet"

    def __init__(self, source: Source, selection: Selection, header: bool | None = None) -> None:
        import pyarrow.parquet as pq

        self.source, self.name = source, source.name
        try:
            self.file = pq.ParquetFile(source.path)
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"{self.name}: not a readable Parquet file ({e})") from None
        self._setup(self.file.schema_arrow, selection, self.file.metadata.num_rows)

    def _record_batches(self, rows: int) -> Iterator[pa.RecordBatch]:
        selected = [self.file.schema_arrow.names[c] for c in self.columns]
        return self.file.iter_batches(batch_size=rows, columns=selected)


class IpcReader(_ArrowReader):
    """An Arrow IPC file (Feather version 2), memory-mapped; its record batches are read one at a time."""

    suffixes = (".arrow", ".feather", ".ipc")
    shown_as = (".arrow/.feather",)
    dataset_format = "ipc"

    def __init__(self, source: Source, selection: Selection, header: bool | None = None) -> None:
        self.source, self.name = source, source.name
        try:
            self.mapped = pa.memory_map(str(source.path))
            self.file = pa.ipc.open_file(self.mapped)
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"{self.name}: not a readable Arrow IPC file ({e})") from None
        n_rows = sum(self.file.get_batch(i).num_rows for i in range(self.file.num_record_batches))
        self._setup(self.file.schema, selection, n_rows)

    def _record_batches(self, rows: int) -> Iterator[pa.RecordBatch]:
        for i in range(self.file.num_record_batches):
            yield self.file.get_batch(i).select(self.columns)
