"""Delimited text: .csv (commas) and .tsv (tabs), with or without a header row, from a file (maybe
compressed) or a pipe."""

from __future__ import annotations

import csv
import re
import sys
from collections.abc import Callable, Iterator, Sequence

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv

from .._errors import InputError
from .base import Batch, FileReader
from .cells import MISSING, Kind, Selection, column_label, is_missing, is_number, select
from .record_batches import as_matrix, rebatched
from .sources import Piece, Source, head_size, pieces

DELIMITERS = {".csv": ",", ".tsv": "\t"}
BOM = b"\xef\xbb\xbf"

# pyarrow parses a piece in blocks of this many bytes, on its own threads.
BLOCK_BYTES = 1 << 20
# Data rows looked at before reading to tell the columns of numbers from those of text.
SAMPLE_ROWS = 100


# Possessive quantifiers came with Python 3.11 and match three times as fast as the form that stands
# in for them, but 3.11's early releases cut some pieces wrongly with them (3.11.2, Debian 12's own
# Python, ends a record inside a quoted field): from 3.12 on, where they are settled.
POSSESSIVE = sys.version_info >= (3, 12)


def records_pattern(delimiter: str, possessive: bool = POSSESSIVE) -> re.Pattern[bytes]:
    """The longest run of whole records at the start of CSV text, read as Python's csv module and
    pyarrow read it: a quote opens a quoted field only where a field starts (after a delimiter, a
    newline or at the start), a doubled quote within one is a quote, and any other quote (a height
    such as 5'11") is text. Each part is matched atomically (by possessive quantifiers, or the
    lookahead-and-backreference form of an atomic group), so a record left open at the end gives up
    in linear time."""
    d = re.escape(delimiter.encode())
    if possessive:
        plain = rb'[^"\n]++'
        quoted = rb"(?<![^" + d + rb'\n])"[^"]*+(?:""[^"]*+)*+"'
        stray = rb"(?<=[^" + d + rb'\n])"++'
        return re.compile(rb"(?:(?:" + plain + rb"|" + quoted + rb"|" + stray + rb")*+\n)*+")
    plain = rb'(?=(?P<plain>[^"\n]+))(?P=plain)'
    quoted = rb"(?<![^" + d + rb'\n])"(?=(?P<inside>[^"]*(?:""[^"]*)*))(?P=inside)"'
    stray = rb"(?<=[^" + d + rb'\n])(?=(?P<stray>"+))(?P=stray)'
    return re.compile(rb"(?:(?:" + plain + rb"|" + quoted + rb"|" + stray + rb")*\n)*")


def record_cut(delimiter: str, possessive: bool = POSSESSIVE) -> Callable[[bytes | bytearray], int]:
    """Where a piece of CSV that starts with a record may end: after its last whole record, or
    after its last newline when no record ends within it (a quoted field left open, which the
    parser then reports where the input ends).

    Where every quote that the count of quotes before it would make an opening one stands where a
    field starts (or right after a quote: a doubled one), the parity of that count is the parser's
    state, and the cut is found at the speed of counting; a quote within an unquoted field breaks
    that, and the piece is matched record by record instead, several times slower."""
    records = records_pattern(delimiter, possessive)
    # What may stand before an opening quote.
    before_opening = np.frombuffer(f'{delimiter}\n"'.encode(), np.uint8)

    def cut(data: bytes | bytearray) -> int:
        end = data.rfind(b"\n") + 1
        if not end or b'"' not in data:
            return end
        view = np.frombuffer(data, np.uint8)  # released on return: the caller then shortens `data`
        openings = np.flatnonzero(view == ord('"'))[0::2]
        if np.isin(view[openings[openings > 0] - 1], before_opening).all():
            return counted_cut(data, end) or end
        match = records.match(data)
        return (match.end() if match else 0) or end

    return cut


def counted_cut(data: bytes | bytearray, end: int) -> int:
    """After the last newline (at or before `end`) with an even number of quotes before it; 0 where
    none has."""
    quotes = data.count(b'"', 0, end)
    while end and quotes % 2:
        previous = data.rfind(b"\n", 0, end - 1) + 1
        quotes -= data.count(b'"', previous, end)
        end = previous
    return end


def estimate_rows(source: Source, head: bytes, skip_lines: int) -> int | None:
    """Rows to expect, from the size of a file read as it is and the lines of its first bytes;
    None for a compressed file or standard input, whose size says nothing of the rows."""
    if source.path is None or source.compression is not None or source.size is None:
        return None
    lines = head.count(b"\n")
    if not lines or len(head) >= source.size:
        return None
    return round(source.size / (len(head) / lines)) - skip_lines


def text_lines(text: str) -> Iterator[str]:
    """The lines of `text`, each with its newline: lines end at "\\n" only, as the pieces count them."""
    lines = text.split("\n")
    for line in lines[:-1]:
        yield line + "\n"
    if lines[-1]:
        yield lines[-1]


class CsvReader(FileReader):
    """CSV or TSV, a piece of whole lines at a time (sources.pieces), each parsed by pyarrow. When
    pyarrow refuses a piece, or a value in it is not finite, Python's csv module reads that piece
    again and finds the line, the column and the text at fault (or, for what Python reads and
    pyarrow does not, such as "1_000", carries on). The rows are counted only by reading them:
    n_rows is None."""

    suffixes = tuple(DELIMITERS)
    shown_as = tuple(DELIMITERS)
    streams = True
    delimited = True

    def __init__(self, source: Source, selection: Selection, header: bool | None) -> None:
        self.source, self.name = source, source.name
        self.delimiter = selection.delimiter or DELIMITERS.get(source.suffix or "", ",")
        self.keeps_missing = selection.drop_missing
        self._cut = record_cut(self.delimiter)
        head, rows = self._head()
        if not rows:
            raise InputError(f"{self.name}: {'standard input' if source.path is None else 'the file'} is empty")
        first, first_line = rows[0]
        if header is None:  # a first row that is not all numbers names the columns
            header = not all(is_number(cell) for cell in first)
        # The lines before the data, blank ones and the header
        self.skip_lines = first_line if header else 0
        self.width = len(first)
        self.names = [name.strip() for name in first] if header else None
        data_rows = [(cells, line) for cells, line in rows[1 if header else 0 :] if len(cells) == self.width]
        self.columns, self.skipped = select(selection, self.names, self.width, self._kinds(data_rows), self.name)
        self.n_rows = None
        self._estimate = estimate_rows(source, head, self.skip_lines)
        internal = [f"c{i}" for i in range(self.width)]
        wanted = [internal[c] for c in self.columns]
        # A piece with a quote in it may hold newlines within quoted fields, which pyarrow then has
        # to be told of (splitting a piece into blocks at any newline would cut such a field);
        # only then, as it slows the split.
        self._quoted_parse = pacsv.ParseOptions(delimiter=self.delimiter, newlines_in_values=True)
        self._arrow_options = {
            "parse_options": pacsv.ParseOptions(delimiter=self.delimiter),
            # Every cell of a selected column must be a number: no text counts as missing, but with
            # --drop-missing the empty cell and the usual spellings of a missing value.
            "convert_options": pacsv.ConvertOptions(
                column_types=dict.fromkeys(wanted, pa.float64()),
                include_columns=wanted,
                null_values=list(MISSING) if self.keeps_missing else [],
                strings_can_be_null=False,
                quoted_strings_can_be_null=self.keeps_missing,
            ),
        }
        self._internal = internal

    def _head(self) -> tuple[bytes, list[tuple[list[str], int]]]:
        """The first bytes of the input, and the rows of its whole lines: at least two, and up to
        SAMPLE_ROWS data rows where the first MiB holds them."""
        n = head_size()
        while True:
            head = self.source.head(n)
            ended = len(head) < n
            whole = head if ended else head[: self._cut(head)]
            rows = []
            for row in self._rows(Piece(whole.removeprefix(BOM), 1)):
                rows.append(row)
                if len(rows) > SAMPLE_ROWS:
                    break
            if ended or len(rows) > SAMPLE_ROWS or (len(rows) >= 2 and n >= BLOCK_BYTES):
                return head, rows
            n *= 4

    def _kinds(self, rows: Sequence[tuple[list[str], int]]) -> list[Kind]:
        """Of each column, whether its first cell that is not empty is a number (None) or text."""
        kinds: list[Kind] = []
        for c in range(self.width):
            cell, line = next(((cells[c], line) for cells, line in rows if not self._gap(cells[c])), ("", 0))
            kinds.append(None if not line or is_number(cell) else f"holds text ({cell!r} on line {line})")
        return kinds

    def _gap(self, cell: str) -> bool:
        """Whether a cell says nothing of its column's kind: empty, or missing with --drop-missing."""
        return is_missing(cell) if self.keeps_missing else not cell.strip()

    def estimated_rows(self) -> int | None:
        return self._estimate

    def _rows(self, piece: Piece) -> Iterator[tuple[list[str], int]]:
        """(cells, line number) of every non-blank row of the piece: the slow path."""
        try:
            text = piece.data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise InputError(f"{self.name}: line {piece.line_at(e.start)}: not UTF-8 text") from None
        reader = csv.reader(text_lines(text), delimiter=self.delimiter)
        try:
            for cells in reader:
                if cells:
                    yield cells, piece.first_line + reader.line_num - 1
        except csv.Error as e:
            raise InputError(f"{self.name}: line {piece.first_line + reader.line_num - 1}: {e}") from None

    def batches(self, rows: int) -> Iterator[Batch]:
        for batch, _ in rebatched(self._matrices(), rows):
            yield batch

    def _matrices(self) -> Iterator[Batch]:
        """The selected columns of every data row, a piece at a time."""
        skip = self.skip_lines
        first = True
        for piece in pieces(self.source, self._cut):
            if first and piece.data.startswith(BOM):
                piece = Piece(piece.data[len(BOM) :], piece.first_line)
            first = False
            if skip:
                newlines = piece.data.count(b"\n")
                if newlines < skip:
                    skip -= newlines
                    continue
                rest, skip = piece.after_lines(skip), 0
                if rest is None:
                    continue
                piece = rest
            yield from self._parse(piece)

    def _parse(self, piece: Piece) -> list[Batch]:
        """The piece's rows: by pyarrow, or where it refuses them or a value is not finite, by Python."""
        try:
            matrices = self._fast(piece, BLOCK_BYTES)
        except pa.ArrowInvalid as e:
            if "straddling" not in str(e):  # else a line longer than a block: the whole piece is one
                return [self._slow(piece)]
            try:
                matrices = self._fast(piece, len(piece.data) + 1)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                return [self._slow(piece)]
        except pa.ArrowNotImplementedError:
            return [self._slow(piece)]
        if self.keeps_missing or all(np.isfinite(m).all() for m in matrices):
            return matrices
        return [self._slow(piece)]

    def _fast(self, piece: Piece, block_bytes: int) -> list[Batch]:
        options = self._arrow_options
        if b'"' in piece.data:
            options = {**options, "parse_options": self._quoted_parse}
        table = pacsv.read_csv(
            pa.py_buffer(piece.data),
            read_options=pacsv.ReadOptions(column_names=self._internal, block_size=block_bytes),
            **options,
        )
        return [as_matrix(rb, self.keeps_missing) for rb in table.to_batches()]

    def _slow(self, piece: Piece) -> Batch:
        """The piece's rows converted by Python, which names the line, column and text at fault."""
        chunk: list[list[str]] = []
        lines: list[int] = []
        for cells, line in self._rows(piece):
            chunk.append(cells)
            lines.append(line)
        return self._convert(chunk, lines)

    def _convert(self, chunk: Sequence[list[str]], lines: Sequence[int]) -> Batch:
        if any(len(cells) != self.width for cells in chunk):
            i = next(i for i, cells in enumerate(chunk) if len(cells) != self.width)
            raise InputError(
                f"{self.name}: line {lines[i]} has {len(chunk[i])} fields where the first row has {self.width}"
            )
        picked = [[cells[c] for c in self.columns] for cells in chunk]
        if self.keeps_missing:
            picked = [["nan" if is_missing(cell) else cell for cell in cells] for cells in picked]
        try:
            batch = np.array(picked, dtype=np.float64).reshape(len(picked), len(self.columns))
        except ValueError:
            for i, cells in enumerate(picked):
                for j, cell in enumerate(cells):
                    if not is_number(cell):
                        raise InputError(
                            f"{self.name}: line {lines[i]}, {self._label(j)}: {cell!r} is not a number"
                        ) from None
            raise
        finite = np.isfinite(batch)
        if not self.keeps_missing and not finite.all():
            i, j = np.argwhere(~finite)[0]
            raise InputError(f"{self.name}: line {lines[i]}, {self._label(j)}: {batch[i, j]} is not a finite number")
        return batch

    def _label(self, j: int) -> str:
        """The label of the j-th selected column."""
        return column_label(self.columns[j], self.names)
