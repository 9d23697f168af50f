"""Delimited text: .csv (commas) and .tsv (tabs), with or without a header row."""

from __future__ import annotations

import csv
import os
from collections.abc import Generator, Iterator, Sequence
from pathlib import Path
from typing import BinaryIO

import numpy as np
import pyarrow as pa

from .._errors import InputError
from .base import Batch, FileReader
from .cells import column_label, is_number, pick_columns, suggest_columns
from .record_batches import rebatched

DELIMITERS = {".csv": ",", ".tsv": "\t"}

# pyarrow parses a CSV in blocks of this many bytes, on its own threads; rows are then gathered
# into batches of the requested size. Larger blocks cost memory, smaller ones speed.
CSV_BLOCK_BYTES = 1 << 20


class CsvReader(FileReader):
    """CSV or TSV through pyarrow's streaming reader. When pyarrow refuses a block, or a value is
    not finite, the rest of the file is read again by Python's csv module, which finds the line,
    the column and the text at fault (or, for what Python reads and pyarrow does not, such as
    "1_000", carries on). The rows are counted only by reading them: n_rows is None."""

    suffixes = tuple(DELIMITERS)
    shown_as = tuple(DELIMITERS)

    def __init__(self, path: Path, columns: Sequence[str] | None, header: bool | None) -> None:
        self.path, self.delimiter = path, DELIMITERS[path.suffix.lower()]
        rows = self._rows()
        try:
            first, first_line = next(rows, (None, 0))
            second = next(rows, (None, 0))
        finally:
            rows.close()
        if first is None:
            raise InputError(f"{path}: the file is empty")
        if header is None:  # a first row that is not all numbers names the columns
            header = not all(is_number(cell) for cell in first)
        self.has_header = header
        # pyarrow skips this many lines (blank ones included) before the data
        self.skip_lines = first_line if header else first_line - 1
        self.width = len(first)
        self.names = [name.strip() for name in first] if header else None
        if columns is None and self.names is not None and second[0] is not None and len(second[0]) == self.width:
            cells, line = second
            text = [c for c, cell in enumerate(cells) if not is_number(cell)]
            if text:
                c = text[0]
                refused = f"{column_label(c, self.names)} holds text ({cells[c]!r} on line {line})"
                raise suggest_columns(path, refused, [c for c in range(self.width) if c not in text], self.names)
        self.columns = pick_columns(columns, self.names, self.width, path)
        self.n_rows = None
        self._estimate = self._estimate_rows()

    def _estimate_rows(self) -> int | None:
        """Rows to expect, from the size of the file and the lines of its first 64 KiB."""
        size = os.path.getsize(self.path)
        with open(self.path, "rb") as f:
            head = f.read(1 << 16)
        lines = head.count(b"\n")
        if not lines or len(head) == size:
            return None
        return round(size / (len(head) / lines)) - self.skip_lines

    def estimated_rows(self) -> int | None:
        return self._estimate

    def _lines(self, f: BinaryIO) -> Iterator[str]:
        for raw in f:
            try:
                yield raw.decode("utf-8")
            except UnicodeDecodeError:
                raise InputError(f"{self.path}: not UTF-8 text") from None

    def _rows(self) -> Generator[tuple[list[str], int], None, None]:
        """(cells, line number) of every non-blank row, the header included: the slow path."""
        with open(self.path, "rb") as f:
            reader = csv.reader(self._lines(f), delimiter=self.delimiter)
            try:
                for cells in reader:
                    if cells:
                        yield cells, reader.line_num
            except csv.Error as e:
                raise InputError(f"{self.path}: line {reader.line_num}: {e}") from None

    def batches(self, rows: int) -> Iterator[Batch]:
        delivered = 0
        try:
            for batch, start in rebatched(self._record_batches(), rows):
                if not np.isfinite(batch).all():
                    break  # the slow path names the line
                delivered = start + len(batch)
                yield batch
            else:
                return
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, UnicodeDecodeError):
            pass
        yield from self._slow_batches(rows, delivered)

    def _record_batches(self) -> Iterator[pa.RecordBatch]:
        from pyarrow import csv as pacsv

        internal = [f"c{i}" for i in range(self.width)]
        wanted = [internal[c] for c in self.columns]
        reader = pacsv.open_csv(
            self.path,
            read_options=pacsv.ReadOptions(
                column_names=internal, skip_rows=self.skip_lines, block_size=CSV_BLOCK_BYTES
            ),
            parse_options=pacsv.ParseOptions(delimiter=self.delimiter),
            # Every cell of a selected column must be a number: no text counts as missing.
            convert_options=pacsv.ConvertOptions(
                column_types=dict.fromkeys(wanted, pa.float64()),
                include_columns=wanted,
                null_values=[],
                strings_can_be_null=False,
                quoted_strings_can_be_null=False,
            ),
        )
        with reader:
            yield from reader

    def _slow_batches(self, rows: int, skip: int) -> Iterator[Batch]:
        """The data rows from the `skip`-th on, converted by Python, a chunk of `rows` at a time."""
        rows_iter = self._rows()
        if self.has_header:
            next(rows_iter)
        n = 0
        chunk: list[list[str]] = []
        lines: list[int] = []
        for cells, line in rows_iter:
            n += 1
            if n <= skip:
                continue
            chunk.append(cells)
            lines.append(line)
            if len(chunk) == rows:
                yield self._convert(chunk, lines)
                chunk, lines = [], []
        if chunk:
            yield self._convert(chunk, lines)

    def _convert(self, chunk: Sequence[list[str]], lines: Sequence[int]) -> Batch:
        if any(len(cells) != self.width for cells in chunk):
            i = next(i for i, cells in enumerate(chunk) if len(cells) != self.width)
            raise InputError(
                f"{self.path}: line {lines[i]} has {len(chunk[i])} fields where the first row has {self.width}"
            )
        picked = [[cells[c] for c in self.columns] for cells in chunk]
        try:
            batch = np.array(picked, dtype=np.float64).reshape(len(picked), len(self.columns))
        except ValueError:
            for i, cells in enumerate(picked):
                for j, cell in enumerate(cells):
                    if not is_number(cell):
                        raise InputError(
                            f"{self.path}: line {lines[i]}, {self._label(j)}: {cell!r} is not a number"
                        ) from None
            raise
        finite = np.isfinite(batch)
        if not finite.all():
            i, j = np.argwhere(~finite)[0]
            raise InputError(f"{self.path}: line {lines[i]}, {self._label(j)}: {batch[i, j]} is not a finite number")
        return batch

    def _label(self, j: int) -> str:
        """The label of the j-th selected column."""
        return column_label(self.columns[j], self.names)
