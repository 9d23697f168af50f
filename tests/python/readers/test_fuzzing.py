"""The text readers under generated input: any table written as CSV or JSON lines, however its
lines are laid out and wherever the pieces are cut, reads back exactly; any bytes at all, plain or
compressed, read or are refused with an InputError, never another exception."""

import csv
import gzip
import io
import json
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from mervane_sklearn.readers import InputError, open_input, sources
from mervane_sklearn.readers.text import POSSESSIVE, record_cut, text_lines

FUZZ = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])

tables = st.integers(1, 4).flatmap(
    lambda width: arrays(
        np.float64,
        st.tuples(st.integers(1, 60), st.just(width)),
        elements=st.floats(allow_nan=False, allow_infinity=False, width=64),
    )
)


def layout(fmt, table, blank_after, crlf, last_newline=True):
    """The table as CSV (with a header) or JSON lines, blank lines after the rows `blank_after`
    names, lines ending in \\r\\n where `crlf` says, the last one too where `last_newline` says."""
    names = [f"c{j}" for j in range(table.shape[1])]
    if fmt == "csv":
        rows = [",".join(names)] + [",".join(map(repr, row)) for row in table.tolist()]
    else:
        rows = [json.dumps(dict(zip(names, row, strict=True))) for row in table.tolist()]
    lines = []
    for i, row in enumerate(rows):
        lines.append(row)
        if i in blank_after:
            lines.append("")
    end = "\r\n" if crlf else "\n"
    text = "".join(line + end for line in lines)
    return (text if last_newline else text.rstrip("\r\n")).encode()


def read(data, fmt, piece_bytes, source, tmp_path):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sources, "PIECE_BYTES", piece_bytes)
        if source == "pipe":
            patch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
            reader = open_input("-", format=fmt)
        else:
            path = tmp_path / f"t.{fmt}{'.gz' if source == 'gzip file' else ''}"
            path.write_bytes(gzip.compress(data) if source == "gzip file" else data)
            reader = open_input(path)
        batches = list(reader.batches(7))
    return np.vstack(batches) if batches else np.empty((0, reader.n_columns))


@FUZZ
@given(
    table=tables,
    fmt=st.sampled_from(["csv", "jsonl"]),
    blank_after=st.sets(st.integers(0, 60), max_size=5),
    crlf=st.booleans(),
    last_newline=st.booleans(),
    piece_bytes=st.integers(16, 2048),
    source=st.sampled_from(["file", "gzip file", "pipe"]),
)
def test_any_table_reads_back_exactly_wherever_the_pieces_are_cut(
    table, fmt, blank_after, crlf, last_newline, piece_bytes, source, tmp_path
):
    data = layout(fmt, table, blank_after, crlf, last_newline)
    np.testing.assert_array_equal(read(data, fmt, piece_bytes, source, tmp_path), table)


@settings(max_examples=2000, deadline=None)
@given(
    text=st.text(alphabet='a"\n,;\t', max_size=40),
    delimiter=st.sampled_from([",", ";", "\t"]),
    possessive=st.booleans() if POSSESSIVE else st.just(False),  # both forms, where Python has both
)
def test_a_piece_of_csv_ends_where_pythons_csv_module_ends_a_record(text, delimiter, possessive):
    # Quotes anywhere: opening fields, doubled, closing, or text in the middle of an unquoted field.
    # The records Python's csv module reads from the text with more after it (so that a quoted
    # field still open at the end goes on): the piece ends after the last of them to end within
    # the text, or after its last newline where none does.
    lines = list(text_lines(text + "\nZ\n"))
    starts = np.cumsum([0] + [len(line) for line in lines])
    reader = csv.reader(lines, delimiter=delimiter)
    ends = [int(starts[reader.line_num]) for _ in reader]
    data = text.encode()
    whole = [end for end in ends if 0 < end <= len(data) and data[end - 1 : end] == b"\n"]
    assert record_cut(delimiter, possessive)(data) == (max(whole, default=0) or data.rfind(b"\n") + 1)


@FUZZ
@given(
    table=tables,
    fmt=st.sampled_from(["csv", "jsonl"]),
    edits=st.lists(st.tuples(st.floats(0, 1), st.binary(max_size=4)), min_size=1, max_size=4),
    piece_bytes=st.integers(16, 2048),
    source=st.sampled_from(["file", "gzip file", "pipe"]),
)
def test_damaged_text_is_read_or_refused_with_an_input_error(table, fmt, edits, piece_bytes, source, tmp_path):
    data = bytearray(layout(fmt, table, set(), False))
    for at, replacement in edits:
        i = int(at * len(data))
        data[i : i + len(replacement)] = replacement
    try:
        read(bytes(data), fmt, piece_bytes, source, tmp_path)
    except InputError:
        pass


@FUZZ
@given(
    data=st.binary(max_size=600),
    fmt=st.sampled_from(["csv", "jsonl", "npy"]),
    damage=st.tuples(st.floats(0, 1), st.binary(min_size=1, max_size=8)),
)
def test_damaged_compressed_streams_are_read_or_refused_with_an_input_error(data, fmt, damage, tmp_path):
    # Bytes of every kind behind gzip's header, and the gzip stream itself damaged somewhere.
    stream = bytearray(gzip.compress(data))
    at, replacement = damage
    i = int(at * len(stream))
    stream[i : i + len(replacement)] = replacement
    path = tmp_path / f"t.{fmt}.gz"
    path.write_bytes(bytes(stream))
    try:
        for _ in open_input(path).batches(5):
            pass
    except InputError:
        pass
