"""JSON lines (.jsonl, .ndjson): one JSON object a line, its numeric fields the columns, from a file
(maybe compressed) or a pipe; and a JSON array of such objects (.json, or any of these suffixes
where the text starts with "["), laid out in lines or not.

The fields are those of the first objects, in the order they first appear; a field that later
objects add is not read. A selected field must be a number in every object: a missing field, null,
text, true/false, a list or a nested object is refused, named by its line and field (with
--drop-missing, a missing field or null drops the row instead).
"""

from __future__ import annotations

import codecs
import itertools
import json
import re
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.json as pajson

from .._errors import InputError
from .base import Batch, FileReader
from .cells import Kind, Selection, select
from .record_batches import as_matrix, rebatched
from .sources import Piece, Source, head_size, pieces
from .text import BLOCK_BYTES, BOM, SAMPLE_ROWS, estimate_rows


def shown(value: Any) -> str:
    """A JSON value as messages show it."""
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, str):
        return repr(value)
    return json.dumps(value)


def is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


SPACE = re.compile(r"[ \t\r\n]*")
# Objects of a JSON array converted at a time.
ARRAY_ROWS = 4096


class JsonLinesReader(FileReader):
    """JSON lines, a piece of whole lines at a time (sources.pieces), each parsed by pyarrow's JSON
    reader into the selected fields as float64. Where pyarrow refuses a piece, or a value in it is
    missing or not finite, Python's json module reads that piece again and names the line and the
    field at fault. The rows are counted only by reading them: n_rows is None."""

    names: list[str]  # a JSON object's keys name every field

    suffixes = (".jsonl", ".ndjson", ".json")
    shown_as = (".jsonl", ".ndjson", ".json")
    streams = True

    def __init__(self, source: Source, selection: Selection, header: bool | None = None) -> None:
        self.source, self.name = source, source.name
        self.keeps_missing = selection.drop_missing
        # An array of objects is read by Python alone (pyarrow reads JSON lines only).
        self.array = source.head(head_size()).removeprefix(BOM).lstrip().startswith(b"[")
        head, objects = self._head()
        if not objects:
            raise InputError(f"{self.name}: {'standard input' if source.path is None else 'the file'} is empty")
        names: dict[str, None] = {}
        for obj, _ in objects:
            names.update(dict.fromkeys(obj))
        self.names = list(names)
        self.width = len(self.names)
        self.columns, self.skipped = select(
            selection, self.names, self.width, self._kinds(objects), self.name, self._field
        )
        self.n_rows = None
        # The lines of an array say nothing of its objects.
        self._estimate = None if self.array else estimate_rows(source, head, 0)
        selected = [self.names[c] for c in self.columns]
        self._parse_options = pajson.ParseOptions(
            explicit_schema=pa.schema([(key, pa.float64()) for key in selected]), unexpected_field_behavior="ignore"
        )

    def _field(self, c: int) -> str:
        return f"field {self.names[c]!r}"

    def _head(self) -> tuple[bytes, list[tuple[dict[str, Any], int]]]:
        """The first bytes of the input and the objects of its first lines, with their numbers."""
        n = head_size()
        while True:
            head = self.source.head(n)
            ended = len(head) < n
            if self.array:
                text = codecs.getincrementaldecoder("utf-8")("replace").decode(head.removeprefix(BOM), ended)
                objects = []
                for obj in self._array_objects([text], complete=ended):
                    objects.append(obj)
                    if len(objects) >= SAMPLE_ROWS:
                        break
                if ended or len(objects) >= SAMPLE_ROWS or (objects and n >= BLOCK_BYTES):
                    return head, objects
                n *= 4
                continue
            whole = head if ended else head[: head.rfind(b"\n") + 1]
            objects = list(self._objects(Piece(whole.removeprefix(BOM), 1), SAMPLE_ROWS))
            if ended or len(objects) >= SAMPLE_ROWS or (objects and n >= BLOCK_BYTES):
                return head, objects
            n *= 4

    def _kinds(self, objects: Sequence[tuple[dict[str, Any], int]]) -> list[Kind]:
        """Of each field, whether its first value that is not null is a number (None) or what else."""
        kinds: list[Kind] = []
        for key in self.names:
            value, line = next(((obj[key], line) for obj, line in objects if obj.get(key) is not None), (None, 0))
            if not line:
                kinds.append(f"is null or missing on the first {len(objects)} lines")
            else:
                kinds.append(None if is_number(value) else f"holds {shown(value)} on line {line}, not numbers")
        return kinds

    def estimated_rows(self) -> int | None:
        return self._estimate

    def _objects(self, piece: Piece, limit: int | None = None) -> Iterator[tuple[dict[str, Any], int]]:
        """(object, line number) of every non-blank line of the piece: the slow path."""
        try:
            text = piece.data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise InputError(f"{self.name}: line {piece.line_at(e.start)}: not UTF-8 text") from None
        count = 0
        for i, line in enumerate(text.split("\n")):
            if not line.strip():
                continue
            number = piece.first_line + i
            try:
                obj = json.loads(line)
            except json.JSONDecodeError as e:
                raise InputError(f"{self.name}: line {number}: not JSON ({e.msg} at column {e.colno})") from None
            if not isinstance(obj, dict):
                raise InputError(f"{self.name}: line {number}: {shown(obj)} is not a JSON object")
            yield obj, number
            count += 1
            if count == limit:
                return

    def batches(self, rows: int) -> Iterator[Batch]:
        for batch, _ in rebatched(self._matrices(), rows):
            yield batch

    def _array_objects(self, texts: Iterable[str], complete: bool = True) -> Iterator[tuple[dict[str, Any], int]]:
        """(object, number of the line it starts on) of every element of a JSON array, from its text
        in parts; `complete`: the parts are the whole input, else (the first bytes) the array may
        stop anywhere."""
        decoder = json.JSONDecoder()
        parts = iter(texts)
        text, at, line, ended = "", 0, 1, False
        expect = "["  # then "value or ]", "value", ", or ]", "end"
        while True:
            blank = SPACE.match(text, at)
            assert blank is not None  # the pattern matches the empty string too
            space = blank.end()
            line += text.count("\n", at, space)
            at = space
            if at == len(text) and not ended:
                given, at = next(parts, None), 0
                ended = given is None
                text = given or ""
                continue
            if at == len(text):
                if expect == "end" or not complete:
                    return
                raise InputError(f"{self.name}: line {line}: the JSON array is not closed before the end")
            char = text[at]
            if expect == "[":
                if char != "[":
                    raise InputError(f"{self.name}: line {line}: not a JSON array")
                at, expect = at + 1, "value or ]"
            elif expect == "value or ]" and char == "]" or expect == ", or ]" and char == "]":
                at, expect = at + 1, "end"
            elif expect == ", or ]":
                if char != ",":
                    raise InputError(f"{self.name}: line {line}: not JSON (expecting ',' or ']' after an object)")
                at, expect = at + 1, "value"
            elif expect == "end":
                raise InputError(f"{self.name}: line {line}: more text after the JSON array")
            else:
                try:
                    obj, end = decoder.raw_decode(text, at)
                except json.JSONDecodeError as e:
                    if not ended:  # the object may go on in the next part
                        following = next(parts, None)
                        ended = following is None
                        text, at = text[at:] + (following or ""), 0
                        continue
                    if not complete:
                        return
                    where = line + text.count("\n", at, e.pos)
                    raise InputError(f"{self.name}: line {where}: not JSON ({e.msg})") from None
                if not isinstance(obj, dict):
                    raise InputError(f"{self.name}: line {line}: {shown(obj)} is not a JSON object")
                yield obj, line
                line += text.count("\n", at, end)
                at, expect = end, ", or ]"

    def _texts(self) -> Iterator[str]:
        """The input as text, a piece at a time."""
        first = True
        for piece in pieces(self.source):
            data = piece.data.removeprefix(BOM) if first else piece.data
            first = False
            try:
                yield data.decode("utf-8")
            except UnicodeDecodeError as e:
                raise InputError(f"{self.name}: line {piece.line_at(e.start)}: not UTF-8 text") from None

    def _matrices(self) -> Iterator[Batch]:
        if self.array:
            objects = self._array_objects(self._texts())
            while chunk := list(itertools.islice(objects, ARRAY_ROWS)):
                yield self._convert(chunk)
            return
        first = True
        for piece in pieces(self.source):
            if first and piece.data.startswith(BOM):
                piece = Piece(piece.data[len(BOM) :], piece.first_line)
            first = False
            yield from self._parse(piece)

    def _parse(self, piece: Piece) -> list[Batch]:
        """The piece's rows: by pyarrow, or where it refuses them or a value is missing or not
        finite, by Python."""
        for block_bytes in (BLOCK_BYTES, len(piece.data) + 1):  # the second for lines longer than a block
            try:
                table = pajson.read_json(
                    pa.py_buffer(piece.data),
                    read_options=pajson.ReadOptions(block_size=block_bytes),
                    parse_options=self._parse_options,
                )
            except pa.ArrowInvalid as e:
                if "straddling" in str(e):
                    continue
                break
            if not self.keeps_missing and any(column.null_count for column in table.columns):
                break
            matrices = [as_matrix(rb, self.keeps_missing) for rb in table.to_batches()]
            if self.keeps_missing or all(np.isfinite(m).all() for m in matrices):
                return matrices
            break
        return [self._slow(piece)]

    def _slow(self, piece: Piece) -> Batch:
        """The piece's rows converted by Python, which names the line and field at fault."""
        return self._convert(self._objects(piece))

    def _convert(self, objects: Iterable[tuple[dict[str, Any], int]]) -> Batch:
        keys = [self.names[c] for c in self.columns]
        rows: list[list[float]] = []
        for obj, line in objects:
            row = []
            for key in keys:
                if self.keeps_missing and obj.get(key) is None:
                    row.append(float("nan"))
                    continue
                if key not in obj:
                    raise InputError(f"{self.name}: line {line}: no field {key!r}")
                value = obj[key]
                if not is_number(value):
                    raise InputError(f"{self.name}: line {line}, field {key!r}: {shown(value)} is not a number")
                try:
                    number = float(value)
                except OverflowError:
                    number = float("inf")
                if not np.isfinite(number) and not self.keeps_missing:
                    raise InputError(f"{self.name}: line {line}, field {key!r}: {value} is not a finite number")
                row.append(number)
            rows.append(row)
        return np.array(rows, dtype=np.float64).reshape(len(rows), len(keys))
