"""Reading files for the command and the Dask module: the fast path and the one that locates
faults agree, several files make one stream."""

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

from mervane_sklearn.readers import InputError, open_input, sources, text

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


# (line to put in the file, its line number, message). The header is line 1; line 302 is data row
# 301, far past the first block of 4 KiB, so the fast path has handed on rows before it fails.
FAULTS = {
    "text": ("1.0,oops,2.0", 302, "t.csv: line 302, column 2 ('y'): 'oops' is not a number"),
    "empty cell": ("1.0,,2.0", 302, "t.csv: line 302, column 2 ('y'): '' is not a number"),
    "NaN": ("1.0,2.0,nan", 302, "t.csv: line 302, column 3 ('z'): nan is not a finite number"),
    "infinity": ("-inf,2.0,1.0", 302, "t.csv: line 302, column 1 ('x'): -inf is not a finite number"),
    "ragged": ("1.0,2.0", 302, "t.csv: line 302 has 2 fields where the first row has 3"),
    "not UTF-8": (b"1.0,\xff,2.0".decode("latin-1"), 302, "t.csv: line 302: not UTF-8 text"),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_fault_deep_in_a_csv_is_named_by_line_column_and_text(fault, table, tmp_path, small_blocks):
    text, line, message = FAULTS[fault]
    write_csv(tmp_path / "t.csv", table)
    lines = (tmp_path / "t.csv").read_text().splitlines(keepends=True)
    lines[line - 1] = text + "\n"
    (tmp_path / "t.csv").write_bytes("".join(lines).encode("latin-1"))
    with pytest.raises(InputError) as refused:
        for _ in open_input(tmp_path / "t.csv").batches(100):
            pass
    assert str(refused.value).endswith(message)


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
        f"{tmp_path / 'airports.csv'}: column 1 ('iata') holds text ('00M' on line 2); "
        "the numeric columns are latitude, longitude: pick them with --columns latitude longitude, "
        "or take every numeric column with --all-numeric"
    )
    reader = open_input(tmp_path / "airports.csv", ["latitude", "longitude"])
    np.testing.assert_array_equal(read_all(reader, 10), [[31.95, -89.23], [30.68, -95.01]])


def test_parquet_with_text_columns_names_the_numeric_ones(tmp_path):
    pq.write_table(pa.table({"name": ["a", "b"], "x": [1.0, 2.0], "n": [1, 2]}), tmp_path / "t.parquet")
    with pytest.raises(
        InputError,
        match=r"column 1 \('name'\) holds string, not numbers; "
        r"the numeric columns are x, n: pick them with --columns x n, or take every numeric column",
    ):
        open_input(tmp_path / "t.parquet")


def write_table(path, table):
    """The table in the format of the file's suffix."""
    frame = pa.table({"x": table[:, 0], "y": table[:, 1], "z": table[:, 2]})
    suffix = path.suffix.lower()
    if suffix == ".npy":
        np.save(path, table)
    elif suffix in (".csv", ".tsv"):
        pacsv.write_csv(frame, path, pacsv.WriteOptions(delimiter="," if suffix == ".csv" else "\t"))
    elif suffix in (".parquet", ".pq"):
        pq.write_table(frame, path, row_group_size=97)
    else:
        feather.write_feather(frame, path, chunksize=97)


@pytest.mark.parametrize("suffix", [".npy", ".csv", ".tsv", ".parquet", ".pq", ".arrow", ".feather", ".ipc", ".CSV"])
def test_every_suffix_of_a_format_opens_it(suffix, table, tmp_path):
    write_table(tmp_path / f"t{suffix}", table)
    np.testing.assert_array_equal(read_all(open_input(tmp_path / f"t{suffix}"), 500), table)


def write_formats(directory, table, parts):
    """The table as parts of every format, named so that sorting keeps their order."""
    pieces = np.array_split(table, parts)
    frames = [pa.table({"x": p[:, 0], "y": p[:, 1], "z": p[:, 2]}) for p in pieces]
    for fmt in ("csv", "parquet", "feather", "npy"):
        (directory / fmt).mkdir()
        for i, (piece, frame) in enumerate(zip(pieces, frames, strict=True)):
            path = directory / fmt / f"part-{i:02d}.{fmt}"
            if fmt == "csv":
                pacsv.write_csv(frame, path)
            elif fmt == "parquet":
                pq.write_table(frame, path, row_group_size=97)
            elif fmt == "feather":
                feather.write_feather(frame, path, chunksize=97)
            else:
                np.save(path, piece)


@pytest.mark.parametrize("fmt", ["csv", "parquet", "feather", "npy"])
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
    known = None if fmt == "csv" else ROWS
    assert reader.n_rows == known
    np.testing.assert_array_equal(read_all(reader, 250), table)  # batches cross the files' borders
    assert reader.n_rows == known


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
