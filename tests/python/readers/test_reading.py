"""Reading files and pipes for the command and the Dask module: the fast path and the one that
locates faults agree, whatever the source (a file, a compressed file, standard input); several
files make one stream; the columns are those selected."""

import bz2
import csv
import gzip
import io
import json
import re
import sys

import numpy as np
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

from mervane_sklearn.readers import InputError, Selection, open_input, sources, text

ROWS = 2_000


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(3)
    return np.round(rng.normal(size=(ROWS, 3)), 6)


def read_all(reader, rows):
    batches = list(reader.batches(rows))
    assert all(len(b) == rows for b in batches[:-1]) and 0 < len(batches[-1]) <= rows
    return np.vstack(batches)


@pytest.fixture
def small_blocks(monkeypatch):
    """Pieces of 4 KiB: a file of a few hundred rows spans many, so a fault lies in a piece after
    the first, past rows already handed on."""
    monkeypatch.setattr(sources, "PIECE_BYTES", 1 << 12)


@pytest.fixture
def stdin(monkeypatch):
    """Makes standard input hold the bytes given."""

    def feed(data):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))

    return feed


def compressed(data, suffix):
    """`data` compressed as the suffix says: gzip and bzip2 by Python's modules, the others by
    pyarrow's writer."""
    if suffix == ".gz":
        return gzip.compress(data)
    if suffix == ".bz2":
        return bz2.compress(data)
    out = pa.BufferOutputStream()
    with pa.CompressedOutputStream(out, {".zst": "zstd", ".lz4": "lz4"}[suffix]) as stream:
        stream.write(data)
    return out.getvalue().to_pybytes()


def store(path, data):
    """Writes `data` to `path`, compressed where its last suffix names a compression."""
    suffix = path.suffix.lower()
    path.write_bytes(compressed(data, suffix) if suffix in (".gz", ".bz2", ".zst", ".lz4") else data)


def content(fmt, table):
    """The table as the bytes of a file of the format: x, y, z; floats written to round-trip."""
    if fmt == "npy":
        out = io.BytesIO()
        np.save(out, table)
        return out.getvalue()
    if fmt in ("jsonl", "ndjson"):
        return "".join(json.dumps({"x": x, "y": y, "z": z}) + "\n" for x, y, z in table.tolist()).encode()
    delimiter = "\t" if fmt == "tsv" else ","
    lines = [delimiter.join(["x", "y", "z"])] + [delimiter.join(map(repr, row)) for row in table.tolist()]
    return "".join(line + "\n" for line in lines).encode()


# Where the bytes come from: a file as it is, a compressed file, or standard input, maybe compressed.
SOURCES = ["file", "file.gz", "file.zst", "pipe", "gzip pipe"]


def given(source, name, data, tmp_path, stdin):
    """The input holding `data` as `source` says (a path, or "-"), and how messages name it."""
    if source.endswith("pipe"):
        stdin(gzip.compress(data) if source == "gzip pipe" else data)
        return "-", "<stdin>"
    path = tmp_path / (name + source.removeprefix("file"))
    store(path, data)
    return path, str(path)


def opened(inp, fmt, columns=None):
    return open_input(inp, columns, format=fmt if inp == "-" else None)


def write_csv(path, points, lines_before=(), delimiter=","):
    with open(path, "w") as f:
        f.writelines(line + "\n" for line in lines_before)
        f.write(delimiter.join(["x", "y", "z"]) + "\n")
        for row in points:
            f.write(delimiter.join(repr(float(v)) for v in row) + "\n")


@pytest.mark.parametrize("rows", [1, 333, ROWS, 5_000])
def test_csv_rows_come_whole_and_in_order_in_batches_of_the_size_asked(
    table, tmp_path, small_blocks, rows, monkeypatch
):
    write_csv(tmp_path / "t.csv", table, lines_before=["", ""])  # blank lines before the header are skipped
    # A clean file never takes the slow path, which would give the same rows ten times slower.
    monkeypatch.setattr(text.CsvReader, "_slow", lambda *a: pytest.fail("slow path taken on a clean file"))
    np.testing.assert_array_equal(read_all(open_input(tmp_path / "t.csv"), rows), table)


# (format, what line 302 of the file says, the message after the input's name). Line 1 of a CSV is
# its header (JSON lines have none); line 302 lies far past the first piece of 4 KiB and the first
# batch of 100 rows, so that rows have been handed on before it fails.
FAULTS = {
    "text": ("csv", "1.0,oops,2.0", "line 302, column 1 ('y'): 'oops' is not a number"),
    "empty cell": ("csv", "1.0,,2.0", "line 302, column 1 ('y'): '' is not a number"),
    "NaN": ("csv", "1.0,2.0,nan", "line 302, column 2 ('z'): nan is not a finite number"),
    "infinity": ("csv", "-inf,2.0,1.0", "line 302, column 0 ('x'): -inf is not a finite number"),
    "ragged": ("csv", "1.0,2.0", "line 302 has 2 fields where the first row has 3"),
    "not UTF-8": ("csv", b"1.0,\xff,2.0".decode("latin-1"), "line 302: not UTF-8 text"),
    "a JSON line that is not an object": ("jsonl", "[1.0, 2.0, 3.0]", "line 302: a list is not a JSON object"),
    "text in a JSON field": ("jsonl", '{"x": 1, "y": "oops", "z": 2}', "line 302, field 'y': 'oops' is not a number"),
    "missing JSON field": ("jsonl", '{"x": 1.5, "z": 2}', "line 302: no field 'y'"),
    "null in JSON": ("jsonl", '{"x": 1, "y": null, "z": 2}', "line 302, field 'y': null is not a number"),
    "nested JSON object": (
        "jsonl",
        '{"x": 1, "y": {"v": 2}, "z": 2}',
        "line 302, field 'y': an object is not a number",
    ),
    "true in JSON": ("jsonl", '{"x": true, "y": 1, "z": 2}', "line 302, field 'x': true is not a number"),
    "NaN in JSON": ("jsonl", '{"x": 1, "y": 1, "z": NaN}', "line 302, field 'z': nan is not a finite number"),
    "not JSON": ("jsonl", '{"x": 1, "y": 2', "line 302: not JSON (Expecting ',' delimiter at column 16)"),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("fault", FAULTS)
def test_a_fault_deep_in_the_text_is_named_by_line_field_and_text(fault, source, table, tmp_path, small_blocks, stdin):
    fmt, line, message = FAULTS[fault]
    lines = content(fmt, table).decode().splitlines(keepends=True)
    lines[301] = line + "\n"
    inp, name = given(source, f"t.{fmt}", "".join(lines).encode("latin-1"), tmp_path, stdin)
    with pytest.raises(InputError) as refused:  # when the file is opened, or while it is read
        for _ in opened(inp, fmt).batches(100):
            pass
    assert str(refused.value) == f"{name}: {message}"


def _truncated(data):
    return data[: len(data) // 2]


def _bad_second_member(data):
    return gzip.compress(data) + gzip.compress(b"1,2,3\n")[:10] + b"\xff" * 64


# (file name, the bytes stored from the file's content, what the message says). Given as a pipe,
# the same bytes come on standard input.
STREAM_FAULTS = {
    "gzip member that does not inflate": (
        "t.csv.gz",
        _bad_second_member,
        r"the gzip data breaks off after line [\d,]+ \(.+\)",
    ),
    "truncated gzip": ("t.csv.gz", lambda d: _truncated(gzip.compress(d)), r"gzip data breaks off after line [\d,]+"),
    # bzip2 decodes blocks of 900 kB whole: the file is one block, of which nothing can be read.
    "truncated bzip2": ("t.tsv.bz2", lambda d: _truncated(bz2.compress(d)), r"cannot decompress the bz2 data \(.+\)"),
    # zstd decodes blocks of up to 128 KiB whole: half the file may hold none.
    "truncated zstd": (
        "t.jsonl.zst",
        lambda d: _truncated(compressed(d, ".zst")),
        r"(cannot decompress the zstd data|the zstd data breaks off after line [\d,]+) \(.+\)",
    ),
    "truncated .npy": (
        "t.npy.gz",
        lambda d: gzip.compress(_truncated(d)),
        r"the array's header says 2,000 rows; the data ends after [\d,]+$",
    ),
    "empty": ("t.csv", lambda d: b"", r"(the file|standard input) is empty$"),
    "empty JSON lines": ("t.jsonl", lambda d: b"\n\n", r"(the file|standard input) is empty$"),
    "empty .npy": ("t.npy.gz", lambda d: gzip.compress(b""), r"(the file|standard input) is empty$"),
}


@pytest.mark.parametrize("where", ["file", "pipe"])
@pytest.mark.parametrize("fault", STREAM_FAULTS)
def test_a_broken_or_empty_stream_is_refused_with_how_far_it_was_read(
    fault, where, table, tmp_path, small_blocks, stdin
):
    name, stored, message = STREAM_FAULTS[fault]
    fmt = name.split(".")[1]
    data = stored(content(fmt, table))
    if where == "pipe":
        stdin(data)
        inp, shown = "-", "<stdin>"
    else:
        inp = tmp_path / name
        inp.write_bytes(data)
        shown = str(inp)
    with pytest.raises(InputError) as refused:
        for _ in opened(inp, fmt).batches(100):
            pass
    assert str(refused.value).startswith(f"{shown}: ")
    assert re.search(message, str(refused.value)), str(refused.value)


def test_what_python_reads_and_pyarrow_does_not_is_read_all_the_same(table, tmp_path, small_blocks):
    # "1_0" is ten to Python's float and no number to pyarrow: the rows from the refused block on
    # come through the slow path, none lost or repeated.
    write_csv(tmp_path / "t.csv", table)
    lines = (tmp_path / "t.csv").read_text().splitlines(keepends=True)
    lines[500] = "1_0,2,3\n"
    (tmp_path / "t.csv").write_text("".join(lines))
    expected = table.copy()
    expected[499] = [10, 2, 3]
    np.testing.assert_array_equal(read_all(open_input(tmp_path / "t.csv"), 128), expected)


def test_text_columns_without_columns_name_the_numeric_ones(tmp_path):
    (tmp_path / "airports.csv").write_text(
        "iata,name,latitude,longitude\n00M,Thigpen,31.95,-89.23\n00R,Livingston,30.68,-95.01\n"
    )
    with pytest.raises(InputError) as refused:
        open_input(tmp_path / "airports.csv")
    assert str(refused.value) == (
        f"{tmp_path / 'airports.csv'}: column 0 ('iata') holds text ('00M' on line 2); "
        "the numeric columns are latitude, longitude: pick them with --columns latitude longitude, "
        "or take every numeric column with --all-numeric"
    )
    reader = open_input(tmp_path / "airports.csv", ["latitude", "longitude"])
    np.testing.assert_array_equal(read_all(reader, 10), [[31.95, -89.23], [30.68, -95.01]])


def test_parquet_with_text_columns_names_the_numeric_ones(tmp_path):
    pq.write_table(pa.table({"name": ["a", "b"], "x": [1.0, 2.0], "n": [1, 2]}), tmp_path / "t.parquet")
    with pytest.raises(
        InputError,
        match=r"column 0 \('name'\) holds string, not numbers; "
        r"the numeric columns are x, n: pick them with --columns x n, or take every numeric column",
    ):
        open_input(tmp_path / "t.parquet")


def write_wide(path, rows=50):
    """A table of numbers a, b, c between a date and a city, in the format of the file's suffix:
    the city is quoted text with a comma in CSV, an object in JSON lines. Returns a, b, c."""
    rng = np.random.default_rng(7)
    numbers = np.round(rng.normal(size=(rows, 3)), 4)
    dates = [f"2024-01-{i % 28 + 1:02d}" for i in range(rows)]
    fmt = sources.split_name(path)[0]
    if fmt == ".parquet":
        columns = {"date": dates, "a": numbers[:, 0], "b": numbers[:, 1], "c": numbers[:, 2], "city": ["Paris"] * rows}
        pq.write_table(pa.table(columns), path)
    elif fmt == ".jsonl":
        store(
            path,
            "".join(
                json.dumps({"date": d, "a": a, "b": b, "c": c, "city": {"name": "Paris"}}) + "\n"
                for d, (a, b, c) in zip(dates, numbers.tolist(), strict=True)
            ).encode(),
        )
    else:
        sep, city = ("\t", "Paris") if fmt == ".tsv" else (",", '"Paris, FR"')
        lines = [sep.join(["date", "a", "b", "c", "city"])]
        lines += [sep.join([d, *map(repr, row), city]) for d, row in zip(dates, numbers.tolist(), strict=True)]
        store(path, "".join(line + "\n" for line in lines).encode())
    return numbers


# (selection, the columns read, those left out for holding no numbers)
SELECTIONS = {
    "every numeric column": ({"all_numeric": True}, ["a", "b", "c"], ["date", "city"]),
    "all but the text": ({"exclude": ("date", "city")}, ["a", "b", "c"], []),
    "every numeric one but one": ({"all_numeric": True, "exclude": ("b",)}, ["a", "c"], ["date", "city"]),
    "all but some, by index": ({"exclude": ("0", "4")}, ["a", "b", "c"], []),
    "named, others excluded": ({"columns": ("c", "a"), "exclude": ("date",)}, ["c", "a"], []),
}
# A column as messages name it: by its number and name in tables, as a field in JSON lines.
CITY, B = r"(column 4 \('city'\)|field 'city')", r"(column 2 \('b'\)|field 'b')"
REFUSED_SELECTIONS = {
    "a text column left in": (
        {"exclude": ("date",)},
        CITY + r" holds .+; the numeric columns are a, b, c: pick them with --columns a b c, "
        "or take every numeric column with --all-numeric",
    ),
    "named and excluded": ({"columns": ("a", "b"), "exclude": ("b",)}, B + " is both in --columns and in --exclude"),
    "named and every numeric": ({"columns": ("a",), "all_numeric": True}, "give one of them"),
    "a named text column": ({"columns": ("a", "city")}, CITY + r" holds .+ \(pick columns with --columns\)"),
    "no such column": ({"exclude": ("q",)}, r"no column 'q' \(its columns are date, a, b, c, city\)"),
    "nothing left": ({"exclude": ("date", "a", "b", "c", "city")}, "--exclude leaves no column"),
}


@pytest.mark.parametrize("name", ["t.csv", "t.tsv.gz", "t.parquet", "t.jsonl"])
@pytest.mark.parametrize("case", SELECTIONS)
def test_the_columns_of_a_wide_table_are_those_selected(case, name, tmp_path):
    kwargs, read, left_out = SELECTIONS[case]
    numbers = write_wide(tmp_path / name)
    reader = open_input(tmp_path / name, Selection(**kwargs))
    assert reader.selected_names == read and reader.skipped_names == left_out
    np.testing.assert_array_equal(read_all(reader, 16), numbers[:, ["abc".index(c) for c in read]])


@pytest.mark.parametrize("name", ["t.csv", "t.tsv.gz", "t.parquet", "t.jsonl"])
@pytest.mark.parametrize("case", REFUSED_SELECTIONS)
def test_a_selection_that_cannot_be_read_is_refused_before_reading(case, name, tmp_path):
    kwargs, message = REFUSED_SELECTIONS[case]
    write_wide(tmp_path / name)
    with pytest.raises(InputError, match=message):
        open_input(tmp_path / name, Selection(**kwargs))


@pytest.mark.parametrize("name", ["t.csv", "t.jsonl.gz"])
def test_a_wide_table_with_a_text_column_is_told_to_take_every_numeric_one(name, tmp_path):
    data = {"date": ["2024-01-01", "2024-01-02"], **{f"v{i}": [float(i), i + 0.5] for i in range(23)}}
    rows = [dict(zip(data, values, strict=True)) for values in zip(*data.values(), strict=True)]
    if name.startswith("t.csv"):
        text = ",".join(data) + "\n" + "".join(",".join(map(str, row.values())) + "\n" for row in rows)
    else:
        text = "".join(json.dumps(row) + "\n" for row in rows)
    store(tmp_path / name, text.encode())
    date = (
        "column 0 ('date') holds text ('2024-01-01' on line 2)"
        if name == "t.csv"
        else ("field 'date' holds '2024-01-01' on line 1, not numbers")
    )
    with pytest.raises(InputError) as refused:
        open_input(tmp_path / name)
    assert str(refused.value) == (
        f"{tmp_path / name}: {date}; 23 columns hold numbers (v0, v1, v2, ...): take them all with --all-numeric, "
        "or leave out the others with --exclude date"
    )
    assert open_input(tmp_path / name, Selection(all_numeric=True)).n_columns == 23


# Text beside the numbers that a cut by counting quotes would split: notes of several lines,
# quoted, with doubled quotes; and an unquoted height (5'11") whose quote opens nothing, before a
# quoted note of two lines.
NOTES = {
    "quoted newlines": ("note", lambda i: f'"row {i}\nsays ""hi""\n\n"'),
    "stray quote, then a quoted newline": ("height,name,note", lambda i: f'5\'{i % 12}",Sam "{i}","row {i}\nends"'),
}


@pytest.mark.parametrize(("names", "note"), NOTES.values(), ids=NOTES)
def test_text_columns_do_not_split_rows_wherever_the_pieces_end(names, note, table, tmp_path, small_blocks):
    # Pieces of 4 KiB: the file spans dozens, so a piece cut within a record shows as a row of too
    # few fields. Python's csv module says what the rows are.
    lines = [f"{names},x,y,z"] + [f"{note(i)}," + ",".join(map(repr, row)) for i, row in enumerate(table.tolist())]
    text = "\n".join(lines) + "\n"
    (tmp_path / "t.csv").write_text(text)
    expected = np.array([[float(v) for v in row[-3:]] for row in list(csv.reader(io.StringIO(text)))[1:]])
    np.testing.assert_array_equal(expected, table)
    reader = open_input(tmp_path / "t.csv", ["x", "y", "z"])
    np.testing.assert_array_equal(read_all(reader, 100), expected)


def write_table(path, table):
    """The table in the format of the file's suffix (before a compression's)."""
    frame = pa.table({"x": table[:, 0], "y": table[:, 1], "z": table[:, 2]})
    fmt = sources.split_name(path)[0].lstrip(".")
    if fmt in ("parquet", "pq"):
        pq.write_table(frame, path, row_group_size=97)
    elif fmt in ("arrow", "feather", "ipc"):
        feather.write_feather(frame, path, chunksize=97)
    else:
        store(path, content(fmt, table))


SUFFIXES = [".npy", ".csv", ".tsv", ".jsonl", ".ndjson", ".parquet", ".pq", ".arrow", ".feather", ".ipc", ".CSV"]
COMPRESSED = [".csv.gz", ".tsv.bz2", ".jsonl.zst", ".ndjson.lz4", ".npy.gz", ".CSV.GZ"]


@pytest.mark.parametrize("suffix", SUFFIXES + COMPRESSED)
def test_every_suffix_of_a_format_opens_it(suffix, table, tmp_path):
    write_table(tmp_path / f"t{suffix}", table)
    np.testing.assert_array_equal(read_all(open_input(tmp_path / f"t{suffix}"), 500), table)


# Standard input is recognised as compressed by its first bytes, for every compression.
@pytest.mark.parametrize("compression", [None, ".gz", ".bz2", ".zst", ".lz4"], ids=str)
@pytest.mark.parametrize("fmt", ["csv", "tsv", "jsonl", "npy"])
def test_standard_input_gives_what_the_file_gives_once(fmt, compression, table, small_blocks, stdin):
    data = content(fmt, table)
    stdin(compressed(data, compression) if compression else data)
    # The bytes of an .npy array say what they are; text needs its format named.
    reader = open_input("-", format=None if fmt == "npy" else fmt)
    assert reader.label == "<stdin>" and reader.total_bytes is None
    assert reader.n_rows == (ROWS if fmt == "npy" else None)
    np.testing.assert_array_equal(read_all(reader, 128), table)
    with pytest.raises(InputError, match="<stdin>: standard input can be read only once"):
        next(reader.batches(128))


def test_standard_input_is_read_alone(table, tmp_path, stdin):
    write_table(tmp_path / "t.csv", table)
    stdin(content("csv", table))
    with pytest.raises(InputError, match="standard input is read alone: give it as the only input"):
        open_input([tmp_path / "t.csv", "-"], format="csv")


@pytest.mark.parametrize("name", ["t.csv", "t.jsonl.gz", "t.tsv", "t.ndjson"])
def test_a_byte_order_mark_is_no_part_of_the_first_cell(name, table, tmp_path):
    fmt = name.split(".")[1]
    expected = table[:, [0, 2]]
    data = content(fmt, table)
    columns = ["x", "z"]
    if fmt == "tsv":  # no header, and a first cell that Python reads and pyarrow does not
        data = b"1_0\t2\t3\n" + data.split(b"\n", 1)[1]
        expected = np.vstack([[10.0, 3.0], expected])
        columns = ["0", "2"]
    if fmt == "ndjson":  # a fault in the first piece, which Python then reads from the first line
        lines = data.split(b"\n")
        lines[2] = b'{"x": "oops", "y": 1, "z": 2}'
        data = b"\n".join(lines)
    store(tmp_path / name, b"\xef\xbb\xbf" + data)
    if fmt == "ndjson":
        with pytest.raises(InputError, match="line 3, field 'x': 'oops' is not a number"):
            read_all(open_input(tmp_path / name, columns), 500)
        return
    np.testing.assert_array_equal(read_all(open_input(tmp_path / name, columns), 500), expected)


def write_formats(directory, table, parts):
    """The table as parts of every format, named so that sorting keeps their order."""
    pieces = np.array_split(table, parts)
    for fmt in ("csv", "parquet", "feather", "npy", "csv.gz", "jsonl.bz2"):
        (directory / fmt).mkdir()
        for i, piece in enumerate(pieces):
            write_table(directory / fmt / f"part-{i:02d}.{fmt}", piece)


@pytest.mark.parametrize("fmt", ["csv", "parquet", "feather", "npy", "csv.gz", "jsonl.bz2"])
@pytest.mark.parametrize("given", ["directory", "glob", "paths"])
def test_many_files_are_one_stream_in_order(fmt, given, table, tmp_path):
    write_formats(tmp_path, table, parts=7)
    directory = tmp_path / fmt
    inputs = {
        "directory": [directory],
        "glob": [str(directory / f"part-*.{fmt}")],
        "paths": sorted(directory.iterdir()),
    }[given]
    reader = open_input(inputs)
    assert len(reader.parts) == 7
    # The rows are known before any is read where the files record them; text is counted only by
    # reading it, and reading it does not change what the reader says.
    known = None if fmt.startswith(("csv", "jsonl")) else ROWS
    assert reader.n_rows == known
    np.testing.assert_array_equal(read_all(reader, 250), table)  # batches cross the files' borders
    assert reader.n_rows == known
    # Where the rows are not known ahead, a compressed file's progress is told by its bytes.
    if fmt.endswith((".gz", ".bz2")):
        assert reader.estimated_rows() is None
        assert reader.bytes_read() == reader.total_bytes == sum(p.stat().st_size for p in directory.iterdir())


def test_hive_partition_keys_are_columns_only_when_named(table, tmp_path):
    for year, piece in zip((2019, 2020), np.array_split(table, 2), strict=True):
        (tmp_path / f"year={year}").mkdir()
        pq.write_table(pa.table({"x": piece[:, 0], "y": piece[:, 1]}), tmp_path / f"year={year}" / "part.parquet")
    plain = open_input(tmp_path)
    assert plain.selected_names == ["x", "y"]
    np.testing.assert_array_equal(read_all(plain, 300), table[:, :2])
    keyed = open_input(tmp_path, ["year", "y"])
    assert keyed.selected_names == ["year", "y"]
    got = read_all(keyed, 300)
    np.testing.assert_array_equal(got[:, 1], table[:, 1])
    np.testing.assert_array_equal(got[:, 0], np.repeat([2019.0, 2020.0], [ROWS // 2, ROWS // 2]))


@pytest.mark.parametrize(
    "case, make, message",
    [
        (
            "mixed formats",
            lambda d: (np.save(d / "a.npy", np.ones((2, 2))), (d / "b.csv").write_text("1,2\n")),
            "mixes file types (.csv, .npy)",
        ),
        (
            "other columns",
            lambda d: ((d / "a.csv").write_text("x,y\n1,2\n"), (d / "b.csv").write_text("x,z\n1,2\n")),
            "b.csv: its columns (x, z) are not those of",
        ),
        (
            "bad last file",
            lambda d: ((d / "a.csv").write_text("x,y\n1,2\n"), (d / "b.csv").write_text("")),
            "b.csv: the file is empty",
        ),
        ("empty directory", lambda d: (d / "notes.txt").write_text("hello"), "holds no .npy, .csv"),
    ],
)
def test_an_input_of_many_files_is_checked_whole_before_reading(case, make, message, tmp_path):
    make(tmp_path)
    with pytest.raises(InputError, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        open_input(tmp_path)


def test_no_glob_match_is_an_error(tmp_path):
    with pytest.raises(InputError, match="no file matches"):
        open_input(str(tmp_path / "*.parquet"))


def _parquet_with_gaps(path):
    pq.write_table(pa.table({"a": [1.0, None, 3.0, np.nan, 5.0], "b": [1.0, 2.0, 3.0, 4.0, 5.0]}), path)


# Rows with gaps, as each format writes them: the rows that --drop-missing keeps (of a, b) and how
# many it drops. Text in a numeric column is still no number (see the command's refusals).
GAPS = {
    "csv: empty, NA, null, nan, inf": (
        "t.csv",
        b"a,b\n1,1\n,2\n3,NA\n4,null\n5,nan\n6,inf\n7,7\n",
        [[1, 1], [7, 7]],
        5,
    ),
    "csv: quoted empty and spaces": ("t.csv", b'a,b\n1,1\n"",2\n3, \n4,4\n', [[1, 1], [4, 4]], 2),
    "semicolons (--delimiter ';')": ("t.csv", b"a;b\n1;1\n2;\n3;3\n", [[1, 1], [3, 3]], 1),
    "json lines: null and no field": (
        "t.jsonl",
        b'{"a": 1, "b": 1}\n{"a": null, "b": 2}\n{"b": 3}\n{"a": 4, "b": 4}\n',
        [[1, 1], [4, 4]],
        2,
    ),
    "json array": ("t.json", b'[{"a": 1, "b": 1},\n {"a": null, "b": 2},\n {"a": 3, "b": 3}]', [[1, 1], [3, 3]], 1),
    "npy NaN": ("t.npy", None, [[1, 1], [3, 3]], 1),
    "parquet null and NaN": ("t.parquet", _parquet_with_gaps, [[1, 1], [3, 3], [5, 5]], 2),
}


@pytest.mark.parametrize("case", GAPS)
def test_rows_with_gaps_are_dropped_and_counted(case, tmp_path):
    name, data, kept, dropped = GAPS[case]
    path = tmp_path / name
    if data is None:
        np.save(path, np.array([[1.0, 1.0], [np.nan, 2.0], [3.0, 3.0]]))
    elif callable(data):
        data(path)
    else:
        path.write_bytes(data)
    delimiter = ";" if case.startswith("semicolons") else None
    reader = open_input(path, Selection(delimiter=delimiter, drop_missing=True))
    np.testing.assert_array_equal(np.vstack(list(reader.batches(2))), kept)
    assert reader.dropped == dropped
    # Without the option the first gap is refused.
    with pytest.raises(InputError):
        list(open_input(path, Selection(delimiter=delimiter)).batches(2))


def test_a_json_array_reads_as_its_json_lines_do_wherever_the_pieces_end(table, tmp_path, small_blocks, stdin):
    objects = [{"x": x, "y": y, "z": z} for x, y, z in table.tolist()]
    for layout, dumped in {"one line": json.dumps(objects), "indented": json.dumps(objects, indent=2)}.items():
        (tmp_path / "t.json").write_text(dumped)
        np.testing.assert_array_equal(read_all(open_input(tmp_path / "t.json"), 300), table, err_msg=layout)
        # Named by its suffix or by --format, whichever of the two JSON formats: the text tells.
        (tmp_path / "t.jsonl").write_text(dumped)
        np.testing.assert_array_equal(read_all(open_input(tmp_path / "t.jsonl"), 300), table, err_msg=layout)
    stdin(gzip.compress(dumped.encode()))
    np.testing.assert_array_equal(read_all(open_input("-", format="json"), 300), table)
