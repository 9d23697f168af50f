"""The mervane-cluster command: every input format, from files or a pipe, several k from one pass,
labels, the columns of wide tables, bad input."""

import gzip
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from mervane_sklearn import cli
from mervane_sklearn.cli import report
from mervane_sklearn.readers import InputReader

# Three blobs of spread 0.3 whose centres lie 10 apart: any sane clustering with k=3 finds each
# centre to within a few hundredths, so 0.5 is a tolerance no correct run comes near.
CENTRES = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [0.0, 10.0, 0.0]])
N_ROWS = 900


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.default_rng(5)
    truth = np.repeat(np.arange(3), N_ROWS // 3)
    rng.shuffle(truth)
    return CENTRES[truth] + 0.3 * rng.standard_normal((N_ROWS, 3)), truth


def write_csv(path, points, delimiter=",", header=("x", "y", "z"), extra=None):
    """Points as text; `extra` puts a column of words first, which --columns must leave out."""
    with open(path, "w") as f:
        if header:
            f.write(delimiter.join((["name"] if extra else []) + list(header)) + "\n")
        for i, row in enumerate(points):
            cells = [repr(float(v)) for v in row]
            f.write(delimiter.join(([f"row{i}"] if extra else []) + cells) + "\n")


def write_parquet(path, points, extra=False):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    columns = {"x": points[:, 0], "y": points[:, 1], "z": points[:, 2]}
    if extra:
        columns = {"name": [f"row{i}" for i in range(len(points))], **columns}
    # Row groups smaller than a batch and batches smaller than the file: rows cross both borders.
    pq.write_table(pa.table(columns), path, row_group_size=250)


def write_npy(path, points, extra=False):
    if extra:  # a column of noise in the middle, left out with indices
        points = np.insert(points, 1, 1000.0 * np.arange(len(points)), axis=1)
    np.save(path, points)


def write_jsonl(path, points, extra=False):
    """Points as JSON lines; `extra` adds a field of text and a nested object, which --columns must
    leave out. Compressed where the name ends in .gz."""
    lines = []
    for i, (x, y, z) in enumerate(points.tolist()):
        fields = {"name": f"row{i}", "x": x, "meta": {"id": i}, "y": y, "z": z} if extra else {"x": x, "y": y, "z": z}
        lines.append(json.dumps(fields) + "\n")
    data = "".join(lines).encode()
    path.write_bytes(gzip.compress(data) if path.suffix == ".gz" else data)


def write_json_array(path, points, extra=False):
    """Points as a JSON array of objects, one a line as a dump with indent gives them."""
    objects = [
        {"name": f"row{i}", "x": x, "meta": {"id": i}, "y": y, "z": z} if extra else {"x": x, "y": y, "z": z}
        for i, (x, y, z) in enumerate(points.tolist())
    ]
    path.write_text(json.dumps(objects, indent=1))


def write_gzip_csv(path, points, extra=False):
    write_csv(path.with_suffix(""), points, extra=extra)
    path.write_bytes(gzip.compress(path.with_suffix("").read_bytes()))
    path.with_suffix("").unlink()


# (file name, writer, the --columns that pick x, y, z when the writer adds a column, other arguments)
# Without a header, a first column of words would pass for one: --no-header says it is not.
INPUTS = {
    "npy": ("data.npy", write_npy, ["0", "2", "3"], []),
    "csv with header": ("data.csv", lambda p, x, extra=False: write_csv(p, x, extra=extra), ["x", "y", "z"], []),
    "tsv without header": (
        "data.tsv",
        lambda p, x, extra=False: write_csv(p, x, "\t", header=None, extra=extra),
        ["1,2", "3"],
        ["--no-header"],
    ),
    "parquet": ("data.parquet", write_parquet, ["x", "y", "z"], []),
    "json lines": ("data.jsonl", write_jsonl, ["x", "y", "z"], []),
    "gzip csv": ("data.csv.gz", write_gzip_csv, ["x", "y", "z"], []),
    "gzip json lines": ("data.jsonl.gz", write_jsonl, ["1", "y", "4"], []),  # fields by index too
    "json array": ("data.json", write_json_array, ["x", "y", "z"], []),
    "semicolons": (
        "data.csv",
        lambda p, x, extra=False: write_csv(p, x, ";", extra=extra),
        ["x", "y", "z"],
        ["--delimiter", ";"],
    ),
}


@pytest.fixture
def terminal(capsys, monkeypatch):
    """Standard error as a terminal, where the progress bar is drawn (capsys's stands for a log). Its
    class is patched: capsys puts another of them in place between the fixtures and the test."""
    monkeypatch.setattr(type(sys.stderr), "isatty", lambda self: True)


def bar_lines(err):
    return err.replace("\r", "\n").splitlines()


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def assert_found(found, tolerance=0.5):
    gaps = np.linalg.norm(CENTRES[:, None, :] - found[None, :, :], axis=2).min(1)
    assert found.shape == (3, 3) and (gaps < tolerance).all(), gaps


@pytest.mark.parametrize("extra", [False, True], ids=["all columns", "--columns"])
@pytest.mark.parametrize("kind", INPUTS)
def test_each_format_gives_the_centres(kind, extra, blobs, tmp_path, capsys):
    name, write, columns, options = INPUTS[kind]
    write(tmp_path / name, blobs[0], extra=extra)
    argv = [tmp_path / name, "--k", 3, "-o", tmp_path / "centres.npy", "--seed", 1, "--batch-size", 400, "-q", *options]
    if extra:
        argv += ["--columns", *columns]
    code, out, err = run(argv, capsys)
    assert code == 0, err
    assert_found(np.load(tmp_path / "centres.npy"))
    assert f"{N_ROWS:,} rows x 3 columns" in out


@pytest.mark.parametrize("name", ["data.csv", "data.json"])
def test_rows_with_gaps_are_dropped_and_counted(name, blobs, tmp_path, capsys):
    # Every tenth row loses a value: an empty cell or null, NA, nan, inf by turns.
    gaps = ["", "NA", "nan", "inf"] if name.endswith(".csv") else [None]
    rows = [[repr(v) for v in row] for row in blobs[0].tolist()]
    for i in range(0, N_ROWS, 10):
        rows[i][i % 3] = gaps[(i // 10) % len(gaps)]
    if name.endswith(".csv"):
        (tmp_path / name).write_text("x,y,z\n" + "".join(",".join(row) + "\n" for row in rows))
    else:
        objects = [dict(zip("xyz", (None if v is None else float(v) for v in row), strict=True)) for row in rows]
        (tmp_path / name).write_text(json.dumps(objects))
    argv = [tmp_path / name, "--k", 3, "-o", tmp_path / "centres.npy", "--seed", 1, "--batch-size", 400, "-q"]
    code, _, err = run(argv, capsys)
    assert code == 1 and "is not a" in err
    code, out, err = run([*argv, "--drop-missing"], capsys)
    assert code == 0, err
    assert f"{N_ROWS - N_ROWS // 10:,} rows x 3 columns" in out
    assert f"dropped {N_ROWS // 10:,} rows with a missing or non-finite value" in out
    assert_found(np.load(tmp_path / "centres.npy"))


def test_several_k_from_one_pass_with_labels_coreset_and_elbow(blobs, tmp_path, capsys, monkeypatch):
    points, truth = blobs
    write_csv(tmp_path / "data.csv", points)
    passes = []
    batches = InputReader.batches
    monkeypatch.setattr(InputReader, "batches", lambda reader, rows: (passes.append(rows), batches(reader, rows))[1])
    argv = [
        tmp_path / "data.csv",
        "--k",
        5,
        2,
        3,
        "-o",
        tmp_path / "c.csv",
        "--coreset",
        tmp_path / "core.npz",
        "--labels",
        tmp_path / "labels.npy",
        "--seed",
        3,
        "--batch-size",
        128,
        "-q",
    ]
    code, out, err = run(argv, capsys)
    assert code == 0, err
    assert len(passes) == 2, "one pass for every k, one more for the labels"

    for k in (2, 3, 5):
        centres = np.loadtxt(tmp_path / f"c_k{k}.csv", delimiter=",", skiprows=1, ndmin=2)
        assert centres.shape == (k, 3)
        assert (tmp_path / f"c_k{k}.csv").read_text().startswith("x,y,z\n")
        labels = np.load(tmp_path / f"labels_k{k}.npy")
        # Each row's label is the nearest of the written centres.
        nearest = np.linalg.norm(points[:, None, :] - centres[None, :, :], axis=2).argmin(1)
        np.testing.assert_array_equal(labels, nearest)
        # The table's last column is the exact cost the second pass measured; the bound before it
        # holds it from above (the centres were written with 17 digits, the table with 6).
        row = next(line.split() for line in out.splitlines() if line.split()[:1] == [str(k)])
        exact = (np.linalg.norm(points - centres[nearest], axis=1) ** 2).sum()
        assert float(row[-1]) == pytest.approx(exact, rel=1e-5)
        assert float(row[-2]) >= exact * (1 - 1e-5)
    assert_found(np.loadtxt(tmp_path / "c_k3.csv", delimiter=",", skiprows=1))
    # The labels of k=3 are the blobs, up to the clusters' numbering.
    labels = np.load(tmp_path / "labels_k3.npy")
    assert len({(t, label) for t, label in zip(truth, labels, strict=True)}) == 3

    core = np.load(tmp_path / "core.npz")
    assert core["points"].shape[1] == 3 and core["points"].shape == core["means"].shape
    assert core["points"].shape[0] == core["weights"].shape[0] == core["spreads"].shape[0]
    assert core["weights"].sum() == pytest.approx(N_ROWS)
    assert (tmp_path / "c_elbow.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # The same seed on the same file gives the same centres, byte for byte.
    argv2 = [
        tmp_path / "data.csv",
        "--k",
        2,
        3,
        5,
        "-o",
        tmp_path / "again.csv",
        "--seed",
        3,
        "--batch-size",
        128,
        "-q",
    ]
    assert run(argv2, capsys)[0] == 0
    assert (tmp_path / "again_k5.csv").read_bytes() == (tmp_path / "c_k5.csv").read_bytes()


def test_labels_as_text_one_per_row(blobs, tmp_path, capsys):
    np.save(tmp_path / "data.npy", blobs[0])
    argv = [tmp_path / "data.npy", "--k", 3, "--labels", tmp_path / "labels.txt", "--seed", 0, "-q"]
    code, _, err = run(argv, capsys)
    assert code == 0, err
    labels = np.loadtxt(tmp_path / "labels.txt", dtype=int)
    assert labels.shape == (N_ROWS,) and len({(t, label) for t, label in zip(blobs[1], labels, strict=True)}) == 3


def test_each_k_is_what_the_estimator_gives_at_that_k(blobs, tmp_path, capsys):
    """The command clusters every k from the one summary: its centres and its table are, to the bit,
    those of a StreamingKMeans fed the same batches with the same seed and set to that k. A coreset
    of 40 is reduced many times over and k=5 splits the blobs, so a wrong seed or parameter shows."""
    from mervane_sklearn import StreamingKMeans

    np.save(tmp_path / "data.npy", blobs[0])
    argv = [tmp_path / "data.npy", "--k", 5, 2, 3, "--coreset-size", 40, "--batch-size", 128, "--seed", 8]
    code, out, err = run([*argv, "-o", tmp_path / "c.npy", "-q"], capsys)
    assert code == 0, err
    est = StreamingKMeans(2, coreset_size=40, random_state=8)
    for at in range(0, N_ROWS, 128):
        est.partial_fit(blobs[0][at : at + 128])
    rows = {line.split()[0]: line.split() for line in out.splitlines()[2:5]}
    for k in (2, 3, 5):
        est.set_params(n_clusters=k)
        np.testing.assert_array_equal(np.load(tmp_path / f"c_k{k}.npy"), est.cluster_centers_)
        assert rows[str(k)][1] == f"{est.inertia_:.6g}" and rows[str(k)][-1] == f"{est.inertia_bound_:.6g}"


def test_metric_cosine_is_the_estimators_and_labels_by_cosine(tmp_path, capsys):
    """--metric cosine: to the bit the centres and figures of StreamingKMeans(metric="cosine") fed
    the same batches, and the second pass labels each row by greatest cosine and measures its cost
    in 1 - cos, whatever the rows' lengths."""
    from mervane_sklearn import StreamingKMeans

    rng = np.random.default_rng(3)
    axes = rng.normal(size=(4, 6))
    points = (axes[rng.integers(0, 4, N_ROWS)] + 0.3 * rng.normal(size=(N_ROWS, 6))) * rng.uniform(0.2, 5, (N_ROWS, 1))
    np.save(tmp_path / "data.npy", points)
    argv = [tmp_path / "data.npy", "--k", 4, "--coreset-size", 60, "--batch-size", 128, "--seed", 2, "--metric"]
    code, out, err = run([*argv, "cosine", "-o", tmp_path / "c.npy", "--labels", tmp_path / "l.npy", "-q"], capsys)
    assert code == 0, err
    est = StreamingKMeans(4, coreset_size=60, random_state=2, metric="cosine")
    for at in range(0, N_ROWS, 128):
        est.partial_fit(points[at : at + 128])
    centres = np.load(tmp_path / "c.npy")
    np.testing.assert_array_equal(centres, est.cluster_centers_)
    cosines = (points / np.linalg.norm(points, axis=1, keepdims=True)) @ centres.T
    np.testing.assert_array_equal(np.load(tmp_path / "l.npy"), cosines.argmax(axis=1))
    row = out.splitlines()[2].split()
    assert row[1] == f"{est.inertia_:.6g}" and row[-2] == f"{est.inertia_bound_:.6g}"
    assert float(row[-1]) == pytest.approx((1 - cosines.max(axis=1)).sum(), rel=1e-5)


def test_the_labelling_bar_counts_to_the_rows_the_first_pass_read(blobs, tmp_path, capsys, terminal):
    # Text says how many rows it holds only once read: the second pass knows it from the first.
    write_csv(tmp_path / "data.csv", blobs[0])
    code, _, err = run([tmp_path / "data.csv", "--k", 3, "--labels", tmp_path / "l.npy", "--seed", 0], capsys)
    assert code == 0, err
    last = err.replace("\r", "\n").splitlines()[-1]
    assert last.startswith("labelling") and f"{N_ROWS}/{N_ROWS}" in last, last


def _text(content):
    return lambda path: path.write_text(content)


def _npy(array):
    return lambda path: np.save(path, array)


def _parquet_with_null(path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    pq.write_table(pa.table({"a": [1.0, 2.0, None, 4.0], "b": [1.0, 2.0, 3.0, 4.0]}), path)


def _parquet_with_words(path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    pq.write_table(pa.table({"a": [1.0, 2.0, 3.0], "name": ["x", "y", "z"]}), path)


def _parquet(**columns):
    def make(path):
        pa = pytest.importorskip("pyarrow")
        pq = pytest.importorskip("pyarrow.parquet")
        # Row groups of 3 against batches of 4: a batch's first row is no multiple of either.
        pq.write_table(pa.table(columns), path, row_group_size=3)

    return make


def _text_with_bad_line(line, text, delimiter=",", header=True):
    """Twelve rows of numbers with a blank fourth line, so that file lines and data rows differ,
    and `text` as line `line` of the file."""
    lines = (["a,b"] if header else []) + [f"{i},{i + 1}" for i in range(12)]
    lines.insert(3, "")
    lines[line - 1] = text
    return _text("\n".join(lines).replace(",", delimiter) + "\n")


def _past_first_batch(values, at, bad):
    values = np.array(values, dtype=np.float64)
    values[at] = bad
    return values


GOOD_CSV = "a,b\n1,2\n3,4\n5,6\n7,8\n"


def _coreset():
    def make(path):
        with open(path, "wb") as f:
            np.savez(f, points=np.eye(3), weights=np.ones(3), means=np.eye(3), spreads=np.zeros(3))

    return make


PAST_FIRST_BATCH = ["--batch-size", "4"]

# (input file name, how to make it (None: not made), extra arguments, exit code, part of the message)
BAD_INPUT = {
    "missing file": ("gone.csv", None, [], 1, "gone.csv: no such file"),
    "unknown suffix": ("data.xlsx", _text("1,2\n"), [], 1, "unknown input type '.xlsx'"),
    "non-numeric cell": (
        "data.csv",
        _text("a,b\n1,2\n3,x\n5,6\n"),
        [],
        1,
        "line 3, column 1 ('b'): 'x' is not a number",
    ),
    "empty cell": ("data.csv", _text("1,2\n3,\n"), [], 1, "line 2, column 1: '' is not a number"),
    "NaN cell": ("data.tsv", _text("1\t2\n3\t4\nnan\t6\n"), [], 1, "line 3, column 0: nan is not a finite number"),
    "infinite value in npy": (
        "data.npy",
        _npy(np.array([[1.0, 2.0], [3.0, np.inf]])),
        [],
        1,
        "row 2, column 1: inf is not a finite number",
    ),
    "ragged csv": ("data.csv", _text("1,2,3\n4,5,6\n7,8\n"), [], 1, "line 3 has 2 fields where the first row has 3"),
    "empty csv": ("data.csv", _text(""), [], 1, "data.csv: the file is empty"),
    "header only": ("data.csv", _text("a,b\n"), [], 1, "data.csv: no data rows"),
    "npy without rows": ("data.npy", _npy(np.empty((0, 3))), [], 1, "data.npy: no data rows"),
    "npy of one dimension": ("data.npy", _npy(np.arange(5.0)), [], 1, "expected 2 dimensions"),
    "npy of strings": ("data.npy", _npy(np.array([["a", "b"]])), [], 1, "not real numbers"),
    "not an npy file": ("data.npy", _text("hello"), [], 1, "data.npy: not a readable .npy array"),
    "empty npy file": ("data.npy", _text(""), [], 1, "data.npy: not a readable .npy array"),
    "parquet missing value": ("data.parquet", _parquet_with_null, [], 1, "row 3, column 0 ('a'): missing value"),
    "parquet column of words": (
        "data.parquet",
        _parquet_with_words,
        [],
        1,
        "column 1 ('name') holds string, not numbers",
    ),
    # Batches of 4 rows: each bad cell lies in a later batch, where its place counts the rows before.
    "npy, later batch": (
        "data.npy",
        _npy(_past_first_batch(np.arange(20.0).reshape(10, 2), (6, 1), np.inf)),
        PAST_FIRST_BATCH,
        1,
        "data.npy: row 7, column 1: inf is not a finite number",
    ),
    "non-numeric cell, later batch": (
        "data.csv",
        _text_with_bad_line(10, "9,x"),
        PAST_FIRST_BATCH,
        1,
        "data.csv: line 10, column 1 ('b'): 'x' is not a number",
    ),
    "NaN cell, later batch": (
        "data.tsv",
        _text_with_bad_line(11, "nan,1", header=False, delimiter="\t"),
        PAST_FIRST_BATCH,
        1,
        "data.tsv: line 11, column 0: nan is not a finite number",
    ),
    "parquet missing value, later batch": (
        "data.parquet",
        _parquet(a=[1.0, 2, 3, 4, 5, 6, None, 8], b=np.arange(8.0)),
        PAST_FIRST_BATCH,
        1,
        "data.parquet: row 7, column 0 ('a'): missing value",
    ),
    "parquet infinite value, later batch": (
        "data.parquet",
        _parquet(a=np.arange(8.0), b=_past_first_batch(np.arange(8.0), 5, -np.inf)),
        PAST_FIRST_BATCH,
        1,
        "data.parquet: row 6, column 1 ('b'): -inf is not a finite number",
    ),
    "unknown column": ("data.csv", _text(GOOD_CSV), ["--columns", "c"], 1, "no column 'c' (its columns are a, b)"),
    "column index out of range": ("data.csv", _text(GOOD_CSV), ["--columns", "2"], 1, "column index 2 out of range"),
    "more clusters than points": (
        "data.csv",
        _text(GOOD_CSV),
        ["--k", "9"],
        1,
        "--k 9 needs at least 9 distinct points",
    ),
    "unknown output suffix": ("data.csv", _text(GOOD_CSV), ["-o", "centres.txt"], 1, "unknown output type '.txt'"),
    "output in a missing directory": ("data.csv", _text(GOOD_CSV), ["-o", "nowhere/c.npy"], 1, "no such directory"),
    "k of 0": ("data.csv", _text(GOOD_CSV), ["--k", "0"], 2, "must be at least 1"),
    # Standard input ("-") holds what `make` wrote.
    "a pipe without --format": ("-", _text(GOOD_CSV), [], 1, "<stdin>: standard input has no name to tell its format"),
    "an empty pipe": ("-", _text(""), ["--format", "csv"], 1, "<stdin>: standard input is empty"),
    "labels from a pipe": (
        "-",
        _text(GOOD_CSV),
        ["--format", "csv", "--labels", "labels.npy"],
        1,
        "--labels needs a second pass over the input, and standard input can be read only once",
    ),
    "a pipe to Dask": ("-", _text(GOOD_CSV), ["--format", "csv", "--workers", "2"], 1, "standard input is no file"),
    "parquet from a pipe": (
        "-",
        _parquet(a=np.arange(8.0)),
        ["--format", "parquet"],
        1,
        "<stdin>: parquet cannot be read from standard input",
    ),
    "non-numeric cell from a pipe, later batch": (
        "-",
        _text_with_bad_line(10, "9,x"),
        ["--format", "csv", *PAST_FIRST_BATCH],
        1,
        "<stdin>: line 10, column 1 ('b'): 'x' is not a number",
    ),
    "a JSON line that is not an object, from a pipe": (
        "-",
        _text('{"a": 1, "b": 2}\n{"a": 3, "b": 4}\n[5, 6]\n'),
        ["--format", "jsonl"],
        1,
        "<stdin>: line 3: a list is not a JSON object",
    ),
    "a nested JSON object": (
        "data.jsonl",
        _text('{"a": 1, "pos": {"x": 1}}\n'),
        [],
        1,
        "data.jsonl: field 'pos' holds an object on line 1, not numbers; the numeric columns are a",
    ),
    "not gzip": ("data.csv.gz", _text(GOOD_CSV), [], 1, "data.csv.gz: cannot decompress the gzip data"),
    "a truncated gzip file": (
        "data.csv.gz",
        lambda path: path.write_bytes(gzip.compress(GOOD_CSV.encode())[:-12]),
        [],
        1,
        "data.csv.gz: cannot decompress the gzip data (Truncated",
    ),
    "a compressed parquet file": (
        "data.parquet.gz",
        _text(""),
        [],
        1,
        "data.parquet.gz: parquet is read by seeking in its file, which a compressed file does not allow",
    ),
    "unknown type in a compressed file": (
        "data.xlsx.gz",
        _text(""),
        [],
        1,
        "unknown input type '.xlsx' inside the .gz file",
    ),
    "--columns and --all-numeric": (
        "data.csv",
        _text(GOOD_CSV),
        ["--columns", "a", "--all-numeric"],
        2,
        "argument --all-numeric: not allowed with argument --columns",
    ),
    "a column named and excluded": (
        "data.csv",
        _text(GOOD_CSV),
        ["--columns", "a,b", "--exclude", "1"],
        1,
        "data.csv: column 1 ('b') is both in --columns and in --exclude",
    ),
    "an unknown excluded column": ("data.csv", _text(GOOD_CSV), ["--exclude", "c"], 1, "no column 'c'"),
    "every numeric column of none": (
        "data.csv",
        _text("name,city\nx,y\n"),
        ["--all-numeric"],
        1,
        "data.csv: no column holds numbers (column 0 ('name') holds text ('x' on line 2))",
    ),
    "unknown --format": ("data.csv", _text(GOOD_CSV), ["--format", "xls"], 2, "argument --format: invalid choice"),
    "npy of no columns": ("data.npy", _npy(np.empty((5, 0))), [], 1, "data.npy: the input has no columns"),
    "a missing directory": ("gone/", None, [], 1, "gone: no such file or directory"),
    # Every k is checked, the largest too, before anything is written.
    "more clusters than points, the largest of several k": (
        "data.csv",
        _text(GOOD_CSV),
        ["--k", "2", "9"],
        1,
        "--k 9 needs at least 9 distinct points",
    ),
    "more clusters than distinct rows": (
        "data.csv",
        _text("a,b\n" + "1,1\n2,2\n3,3\n" * 4),
        ["--k", "2", "5"],
        1,
        "--k 5 needs at least 5 distinct points; the coreset of data.csv has 3",
    ),
    "more clusters than the coreset keeps": (
        "data.csv",
        _text(GOOD_CSV),
        ["--k", "50", "--coreset-size", "40"],
        1,
        "--k 50 needs at least 50 distinct points, and the coreset keeps at most --coreset-size 40",
    ),
    # Every destination is checked before the pass, the labels' too.
    "unknown labels suffix": ("data.csv", _text(GOOD_CSV), ["--labels", "labels.xyz"], 1, "unknown labels type '.xyz'"),
    "labels in a missing directory": (
        "data.csv",
        _text(GOOD_CSV),
        ["--labels", "nowhere/l.npy"],
        1,
        "no such directory",
    ),
    "an unwritable directory": (
        "data.csv",
        _text(GOOD_CSV),
        ["--labels", "/sys/l.npy"],
        1,
        "/sys/l.npy: cannot be written",
    ),
    "centres over the input": (
        "data.npy",
        _npy(np.eye(4)),
        ["-o", "data.npy"],
        1,
        "data.npy: -o would replace the input",
    ),
    "labels over the input": (
        "data.csv",
        _text(GOOD_CSV),
        ["--labels", "./data.csv"],
        1,
        "--labels would replace the input",
    ),
    "centres over a link to the input": (
        "data.npy",
        lambda path: (np.save(path, np.eye(4)), (path.parent / "link.npy").symlink_to(path)),
        ["-o", "link.npy"],
        1,
        "link.npy: -o would replace the input (data.npy)",
    ),
    "centres and labels at one path, through a link": (
        "data.csv",
        lambda path: (path.write_text(GOOD_CSV), (path.parent / "here").symlink_to(path.parent)),
        ["-o", "here/same.npy", "--labels", "same.npy"],
        1,
        "same.npy: both -o and --labels would write it",
    ),
    "centres and labels at one path, one file per k": (
        "data.csv",
        _text(GOOD_CSV),
        ["--k", "2", "3", "-o", "c.csv", "--labels", "c.csv"],
        1,
        "c_k2.csv: both -o and --labels would write it",
    ),
    "an option given twice": ("data.csv", _text(GOOD_CSV), ["-k", "3", "--k", "4"], 2, "-k/--k: given twice"),
    "k not a number": ("data.csv", _text(GOOD_CSV), ["--k", "2", "x"], 2, "argument -k/--k: 'x' is not a whole number"),
    "negative seed": ("data.csv", _text(GOOD_CSV), ["--seed", "-1"], 2, "argument --seed: must be at least 0, not -1"),
    "seed beyond 32 bits": ("data.csv", _text(GOOD_CSV), ["--seed", "4294967296"], 2, "must be at most 4,294,967,295"),
    "batch size of 0": (
        "data.csv",
        _text(GOOD_CSV),
        ["--batch-size", "0"],
        2,
        "argument --batch-size: must be at least 1",
    ),
    "coreset size beyond the engine's": (
        "data.csv",
        _text(GOOD_CSV),
        ["--coreset-size", "1000000000"],
        2,
        "argument --coreset-size: must be at most 89,478,485, not 1,000,000,000",
    ),
    "a coreset file and --labels": (
        "core.npz",
        _coreset(),
        [],
        1,
        "core.npz: --labels does not apply to a coreset file",
    ),
    "a coreset file and --passes": ("core.npz", _coreset(), ["--passes", "2"], 1, "--passes does not apply to a"),
    "an npz that is no coreset": (
        "core.npz",
        lambda path: np.savez(path, points=np.eye(3)),
        [],
        1,
        "core.npz: not a coreset saved by --coreset: no array 'weights'",
    ),
    "--delimiter for JSON": (
        "data.jsonl",
        _text('{"a": 1}\n'),
        ["--delimiter", ";"],
        1,
        "--delimiter is for delimited",
    ),
    "--delimiter of two characters": ("data.csv", _text(GOOD_CSV), ["--delimiter", ";;"], 1, "must be one character"),
    "--drop-missing with --labels": (
        "data.csv",
        _text(GOOD_CSV),
        ["--drop-missing"],
        1,
        "--labels writes a label for every row of the input, and --drop-missing leaves some out",
    ),
    "text is no missing value": (
        "-",
        _text_with_bad_line(10, "9,x"),
        ["--format", "csv", "--drop-missing", *PAST_FIRST_BATCH],
        1,
        "<stdin>: line 10, column 1 ('b'): 'x' is not a number",
    ),
    "a JSON array cut short": (
        "data.json",
        _text('[{"a": 1, "b": 2},\n{"a": 3, "b": 4}'),
        [],
        1,
        "data.json: line 2: the JSON array is not closed before the end",
    ),
    "a zero row with --metric cosine": (
        "data.csv",
        _text("a,b\n1,2\n0,0\n3,4\n"),
        ["--metric", "cosine"],
        1,
        "data.csv: data row 2 is zero: --metric cosine needs rows with a direction",
    ),
    "--passes with --metric cosine": (
        "data.csv",
        _text(GOOD_CSV),
        ["--passes", "2", "--metric", "cosine"],
        1,
        "--passes runs Euclidean Lloyd passes",
    ),
    "unknown --metric": ("data.csv", _text(GOOD_CSV), ["--metric", "l1"], 2, "argument --metric: invalid choice"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_is_one_line_and_writes_nothing(case, tmp_path, capsys, monkeypatch):
    name, make, extra, exit_code, message = BAD_INPUT[case]
    monkeypatch.chdir(tmp_path)
    if make:
        make(tmp_path / name)
    (tmp_path / "old.npy").write_bytes(b"kept")  # an earlier result the failed run must leave alone
    before = {p.name for p in tmp_path.iterdir()}
    # Labels need a second pass, which standard input cannot give: its own case asks for them.
    labels = ["--labels", "labels.npy"]
    if name == "-":
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO((tmp_path / name).read_bytes())))
        labels = []
    # A case's own --k, -o, --labels or --coreset takes the place of the default (an option is given once).
    defaults = {"--k": ["2"], "-o": ["old.npy"], "--labels": labels[1:], "--coreset": ["c.npz"]}
    argv = [name, *(a for o, v in defaults.items() if v and o not in extra for a in (o, *v)), "-q", *extra]
    code, _, err = run(argv, capsys)
    assert code == exit_code
    # A usage error comes as argparse reports it: the usage, then the one line saying what is wrong.
    assert message in err.splitlines()[-1] and err.splitlines()[-1].startswith("mervane-cluster: ")
    assert "Traceback" not in err and (exit_code == 2 or err.count("\n") == 1), err
    assert {p.name for p in tmp_path.iterdir()} == before
    assert (tmp_path / "old.npy").read_bytes() == b"kept"


@pytest.mark.parametrize("missing", ["distributed", "matplotlib"])
def test_a_missing_extra_is_named(missing, tmp_path, capsys, monkeypatch):
    np.save(tmp_path / "data.npy", np.arange(20.0).reshape(10, 2))
    monkeypatch.setitem(sys.modules, missing, None)  # import fails as if not installed
    if missing == "distributed":
        argv = [tmp_path / "data.npy", "--k", 2, "--workers", 2, "-o", tmp_path / "c.npy"]
        expected = "pip install 'dask[dataframe,distributed]'"
    else:
        argv = [tmp_path / "data.npy", "--k", 2, 3, "--elbow", tmp_path / "elbow.png", "-q"]
        expected = "pip install matplotlib"
    code, _, err = run(argv, capsys)
    assert code == 1 and expected in err and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.npy"]


def test_python_dash_m_runs_the_command(tmp_path):
    np.save(tmp_path / "data.npy", np.arange(40.0).reshape(20, 2))
    ok = subprocess.run(
        [
            sys.executable,
            "-m",
            "mervane_sklearn",
            str(tmp_path / "data.npy"),
            "--k",
            "2",
            "-q",
            "-o",
            str(tmp_path / "c.npy"),
        ],
        capture_output=True,
        text=True,
    )
    assert ok.returncode == 0, ok.stderr
    assert np.load(tmp_path / "c.npy").shape == (2, 2)
    bad = subprocess.run(
        [sys.executable, "-m", "mervane_sklearn", str(tmp_path / "gone.npy"), "--k", "2"],
        capture_output=True,
        text=True,
    )
    assert bad.returncode == 1 and bad.stderr.startswith("mervane-cluster: ") and "Traceback" not in bad.stderr


def test_a_terminal_is_no_input(tmp_path):
    # `-` typed at a prompt with nothing piped in: refused at once rather than waiting on the keyboard.
    import pty

    leader, follower = pty.openpty()
    try:
        refused = subprocess.run(
            [sys.executable, "-m", "mervane_sklearn", "-", "--format", "csv", "--k", "2", "-q"],
            stdin=follower,
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        os.close(leader)
        os.close(follower)
    assert refused.returncode == 1
    assert refused.stderr == "mervane-cluster: <stdin>: standard input is a terminal, not data: pipe the data in\n"


def test_a_failure_after_outputs_were_written_removes_them_all(blobs, tmp_path, capsys, monkeypatch):
    # The elbow plot is the last output made: by then the centres, the coreset and the labels exist
    # as temporary files, and a full disk at that point must take every one of them away.
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt
    from matplotlib.figure import Figure

    np.save(tmp_path / "data.npy", blobs[0])
    (tmp_path / "c_k2.npy").write_bytes(b"kept")

    def disk_full(figure, path, *args, **kwargs):
        # Said of the file written, the temporary one: the message must name the destination.
        raise OSError(28, "No space left on device", str(path))

    monkeypatch.setattr(Figure, "savefig", disk_full)
    argv = [
        tmp_path / "data.npy",
        "--k",
        2,
        3,
        "-o",
        tmp_path / "c.npy",
        "--coreset",
        tmp_path / "core.npz",
        "--labels",
        tmp_path / "labels.csv",
        "-q",
    ]
    code, out, err = run(argv, capsys)
    assert code == 1 and err == f"mervane-cluster: {tmp_path / 'c_elbow.png'}: No space left on device\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c_k2.npy", "data.npy"]
    assert (tmp_path / "c_k2.npy").read_bytes() == b"kept" and out == ""
    assert not plt.get_fignums(), "the figure that could not be written is still open"


@pytest.mark.parametrize("content", ["a,b\n1,2\n3,x\n", "iata,lat\n00M,31.9\n"], ids=["bad cell", "text column"])
def test_a_refusal_prints_its_line_and_no_progress_bar(content, tmp_path, capsys, terminal):
    (tmp_path / "data.csv").write_text(content)
    # No -q: the bar is wanted.
    code, out, err = run([tmp_path / "data.csv", "--k", 2, "-o", tmp_path / "c.npy"], capsys)
    assert code == 1 and out == "" and err.count("\n") == 1 and err.startswith("mervane-cluster: "), err


def test_the_progress_bar_counts_the_rows_of_every_file(blobs, tmp_path, capsys, terminal):
    for i, part in enumerate(np.array_split(blobs[0], 3)):
        write_parquet(tmp_path / f"part{i}.parquet", part)
    code, out, err = run([tmp_path, "--k", 3, "--batch-size", 100, "-o", tmp_path / "c.npy", "--seed", 0], capsys)
    assert code == 0, err
    # The total is every file's from the first batch on, not the first file's grown as rows come.
    drawn = [line for line in bar_lines(err) if line.startswith("reading")]
    assert all(f"/{N_ROWS} " in line for line in drawn) and len(drawn) >= 2, drawn
    assert f"{N_ROWS}/{N_ROWS}" in drawn[-1]
    assert f"{tmp_path}: {N_ROWS:,} rows x 3 columns" in out
    assert_found(np.load(tmp_path / "c.npy"))


def test_the_elbow_plots_k_on_whole_numbers(monkeypatch, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from mervane_sklearn import StreamingKMeans

    ticks = []
    monkeypatch.setattr(Figure, "savefig", lambda fig, *a, **k: ticks.extend(fig.axes[0].get_xticks()))
    model = StreamingKMeans(2, coreset_size=50, random_state=0).fit(np.random.default_rng(0).normal(size=(500, 2)))
    report.draw_elbow(tmp_path / "e.png", {k: model._clustering_at(k) for k in (2, 3, 4)}, "title")
    assert matplotlib.get_backend().lower() == "agg"
    assert ticks and all(float(t).is_integer() for t in ticks), ticks


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_a_pipe_gives_the_centres_the_file_gives(fmt, blobs, tmp_path, capsys):
    # The same rows in the same batches with the same seed: the same centres, to the bit, whether
    # the file is named or its gzip stream comes down a pipe (a real one, to another process).
    path = tmp_path / f"data.{fmt}"
    (write_csv if fmt == "csv" else write_jsonl)(path, blobs[0])
    options = ["--k", "3", "--seed", "4", "--batch-size", "128", "-q"]
    code, _, err = run([path, *options, "-o", tmp_path / "named.npy"], capsys)
    assert code == 0, err
    piped = subprocess.run(
        [sys.executable, "-m", "mervane_sklearn", "-", "--format", fmt, *options, "-o", str(tmp_path / "piped.npy")],
        input=gzip.compress(path.read_bytes()),
        capture_output=True,
    )
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout.decode().startswith(f"<stdin>: {N_ROWS:,} rows x 3 columns")
    assert (tmp_path / "piped.npy").read_bytes() == (tmp_path / "named.npy").read_bytes()


def test_every_numeric_column_or_all_but_some(blobs, tmp_path, capsys):
    # A table with a column of text: --all-numeric leaves it out and says so on one line; --exclude
    # leaves it out by name; both read the same numbers as naming the others.
    write_csv(tmp_path / "data.csv", blobs[0], extra=True)
    options = ["--k", "3", "--seed", "2", "-q"]
    code, out, err = run([tmp_path / "data.csv", "--all-numeric", *options, "-o", tmp_path / "every.csv"], capsys)
    assert code == 0, err
    assert "left out, not numbers: name\n" in out and f"{N_ROWS:,} rows x 3 columns" in out
    assert run([tmp_path / "data.csv", "--exclude", "name", *options, "-o", tmp_path / "but.csv"], capsys)[0] == 0
    assert run([tmp_path / "data.csv", "--columns", "x,y,z", *options, "-o", tmp_path / "named.csv"], capsys)[0] == 0
    named = (tmp_path / "named.csv").read_bytes()
    assert (tmp_path / "every.csv").read_bytes() == (tmp_path / "but.csv").read_bytes() == named
    assert named.startswith(b"x,y,z\n")
    assert_found(np.loadtxt(tmp_path / "named.csv", delimiter=",", skiprows=1))


@pytest.mark.parametrize("source", ["compressed file", "pipe"])
def test_the_progress_bar_of_rows_not_known_ahead(source, blobs, tmp_path, capsys, monkeypatch, terminal):
    # A compressed file's rows are not known before it is read, its size is: the bar counts its
    # bytes read to the end, the rows beside. A pipe has no size: the bar counts rows, to no total.
    write_gzip_csv(tmp_path / "data.csv.gz", blobs[0])
    inp = [tmp_path / "data.csv.gz"]
    if source == "pipe":
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO((tmp_path / "data.csv.gz").read_bytes())))
        inp = ["-", "--format", "csv"]
    code, _, err = run([*inp, "--k", 3, "--batch-size", 100, "-o", tmp_path / "c.npy", "--seed", 0], capsys)
    assert code == 0, err
    last = err.replace("\r", "\n").splitlines()[-1]
    if source == "pipe":
        assert last.startswith(f"reading: {N_ROWS} rows [") and "%" not in last, last
    else:
        from tqdm import tqdm

        size = tqdm.format_sizeof((tmp_path / "data.csv.gz").stat().st_size, divisor=1024)
        assert last.startswith("reading: 100%") and f"{size}/{size}" in last, last
        assert f"{N_ROWS:,} rows]" in last, last


@pytest.mark.parametrize("on_terminal", [True, False], ids=["terminal", "log"])
def test_the_bar_of_an_estimate_ends_at_100_percent_and_only_on_a_terminal(on_terminal, tmp_path, capsys, monkeypatch):
    # A text file's rows are estimated from its first 64 KiB, where these rows are shorter than the
    # rest: the estimate is some 10% short, and the bar still ends at what was read, 100%.
    rng = np.random.default_rng(3)
    short, long = np.round(rng.normal(size=(2000, 3)), 2), rng.normal(size=(4000, 3))
    write_csv(tmp_path / "data.csv", np.vstack([short, long]))
    monkeypatch.setattr(sys.stderr, "isatty", lambda: on_terminal)
    code, _, err = run([tmp_path / "data.csv", "-k", 3, "--batch-size", 500, "-o", tmp_path / "c.npy"], capsys)
    assert code == 0, err
    if not on_terminal:
        assert err == "", err
        return
    last = bar_lines(err)[-1]
    assert last.startswith("reading: 100%") and "6.00k/6.00k" in last, last


@pytest.mark.parametrize("given", ["directory", "glob"])
def test_labels_of_many_files_are_those_of_their_own_rows(given, blobs, tmp_path, capsys):
    """--labels reads a directory or glob of files a second time: each row's label must be the
    nearest centre of that very row, so the second pass must take the files in the first pass's
    order. The files differ in size and each holds mostly one blob, so in any other order most
    rows would get the label of another row's blob."""
    points, truth = blobs
    ordered = points[np.argsort(truth, kind="stable")]
    (tmp_path / "parts").mkdir()
    for i, part in enumerate(np.split(ordered, [120, 330, 600, 610])):
        np.save(tmp_path / "parts" / f"part-{i}.npy", part)
    source = {"directory": tmp_path / "parts", "glob": tmp_path / "parts" / "part-*.npy"}[given]
    argv = [source, "--k", 3, "-o", tmp_path / "c.npy", "--labels", tmp_path / "labels.npy", "--seed", 2]
    code, _, err = run([*argv, "--batch-size", 128, "-q"], capsys)
    assert code == 0, err
    centres = np.load(tmp_path / "c.npy")
    nearest = np.linalg.norm(ordered[:, None, :] - centres[None, :, :], axis=2).argmin(1)
    np.testing.assert_array_equal(np.load(tmp_path / "labels.npy"), nearest)


# The same request written in the orders users write it: the input after options of several values
# is given back by them. (arguments around the input, given as IN)
ORDERS = {
    "input first": ["IN", "--columns", "x", "y", "z", "--k", "3"],
    "--k before the input": ["--columns", "x,y,z", "--k", "3", "IN"],
    "-k": ["-k", "3", "IN", "--columns", "x", "y", "z"],
    "--columns before the input": ["-k", "3", "--columns", "x", "y", "z", "IN"],
    "--exclude before the input": ["-k", "3", "--exclude", "name", "IN"],
    "the input between options": ["--columns", "x", "y", "z", "IN", "-k", "3"],
}


@pytest.mark.parametrize("order", ORDERS)
def test_options_in_any_order(order, blobs, tmp_path, capsys):
    write_csv(tmp_path / "data.csv", blobs[0], extra=True)
    options = ["--seed", "6", "-q"]
    code, _, err = run(
        [tmp_path / "data.csv", "--columns", "x,y,z", "-k", 3, *options, "-o", tmp_path / "a.npy"], capsys
    )
    assert code == 0, err
    argv = [str(tmp_path / "data.csv") if a == "IN" else a for a in ORDERS[order]]
    code, out, err = run([*argv, *options, "-o", tmp_path / "b.npy"], capsys)
    assert code == 0, err
    assert (tmp_path / "b.npy").read_bytes() == (tmp_path / "a.npy").read_bytes()


def test_version_and_a_run_that_saves_no_centres(blobs, tmp_path, capsys):
    from importlib.metadata import version

    code, out, _ = run(["--version"], capsys)
    assert code == 0 and out == f"mervane-cluster {version('mervane')}\n"
    np.save(tmp_path / "data.npy", blobs[0])
    code, out, err = run([tmp_path / "data.npy", "-k", 3, "-q"], capsys)
    assert code == 0 and err == "mervane-cluster: no -o CENTRES given: the centres will not be saved\n"
    assert "cost (estimate)" in out and sorted(p.name for p in tmp_path.iterdir()) == ["data.npy"]


def test_a_saved_coreset_clusters_again_as_the_run_that_saved_it(blobs, tmp_path, capsys):
    # Clustered from its coreset file, every k is to the bit what the run over the rows gives with
    # the same seed: k=3 as the run that saved the coreset, k=5 as one asked for 5.
    np.save(tmp_path / "data.npy", blobs[0])
    options = ["--seed", "9", "--coreset-size", "60", "-q"]
    first = [tmp_path / "data.npy", "-k", 3, *options, "-o", tmp_path / "a.npy", "--coreset", tmp_path / "core.npz"]
    assert run(first, capsys)[0] == 0
    assert run([tmp_path / "data.npy", "-k", 5, *options, "-o", tmp_path / "five.npy"], capsys)[0] == 0
    code, out, err = run([tmp_path / "core.npz", "-k", 3, 5, *options, "-o", tmp_path / "again.npy"], capsys)
    assert code == 0, err
    assert (tmp_path / "again_k3.npy").read_bytes() == (tmp_path / "a.npy").read_bytes()
    assert (tmp_path / "again_k5.npy").read_bytes() == (tmp_path / "five.npy").read_bytes()
    assert out.startswith(f"{tmp_path / 'core.npz'}: {N_ROWS:,} rows x 3 columns, coreset of 60 weighted points")
    # A coreset of normalised rows is clustered again by cosine when the metric is given again.
    cosine = [*options, "--metric", "cosine"]
    assert run([tmp_path / "data.npy", "-k", 3, *cosine, "--coreset", tmp_path / "unit.npz"], capsys)[0] == 0
    assert run([tmp_path / "unit.npz", "-k", 3, *cosine, "-o", tmp_path / "unit.npy"], capsys)[0] == 0
    np.testing.assert_allclose(np.linalg.norm(np.load(tmp_path / "unit.npy"), axis=1), 1.0, rtol=1e-12)


def test_a_closed_pipe_ends_the_run_quietly(blobs, tmp_path):
    # `| head -1` having read its line: the reader is gone before the table is printed. The files are
    # written by then; nothing is said and the run succeeds.
    np.save(tmp_path / "data.npy", blobs[0])
    reading, writing = os.pipe()
    os.close(reading)
    try:
        done = subprocess.run(
            [sys.executable, "-m", "mervane_sklearn", str(tmp_path / "data.npy"), "-k", "2", "3", "-q"]
            + ["-o", str(tmp_path / "c.npy")],
            stdout=writing,
            stderr=subprocess.PIPE,
            text=True,
            timeout=300,
        )
    finally:
        os.close(writing)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert np.load(tmp_path / "c_k3.npy").shape == (3, 3)


# The labels' pass slowed down, so that a signal arrives during it; SIGINT as a terminal delivers it,
# even where the test runs in the background of a shell that ignores it for its children.
SLOW_LABELS = """
import signal, sys, time
from mervane_sklearn.cli import main, passes
signal.signal(signal.SIGINT, signal.default_int_handler)
write = passes.LabelWriter.write
def slow(self, labels):
    write(self, labels)
    time.sleep(0.05)
passes.LabelWriter.write = slow
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("signal_name, status, said", [("SIGTERM", 143, "terminated"), ("SIGINT", 130, "interrupted")])
def test_a_signal_during_the_run_removes_every_temporary_file(signal_name, status, said, blobs, tmp_path):
    import signal
    import time

    np.save(tmp_path / "data.npy", np.tile(blobs[0], (20, 1)))
    argv = [str(tmp_path / "data.npy"), "-k", "2", "3", "-o", str(tmp_path / "c.npy"), "--batch-size", "100"]
    argv += ["--labels", str(tmp_path / "l.npy"), "--coreset", str(tmp_path / "core.npz"), "-q"]
    child = subprocess.Popen([sys.executable, "-c", SLOW_LABELS, *argv], stderr=subprocess.PIPE, text=True)
    try:
        # The labels' pass has begun once its temporary files are there, the centres' beside them.
        deadline = time.monotonic() + 120
        while len(list(tmp_path.glob(".*.part"))) < 5 and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.02)
        assert len(list(tmp_path.glob(".*.part"))) == 5, "the labels' pass did not start"
        child.send_signal(getattr(signal, signal_name))
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == status and err == f"mervane-cluster: {said}, nothing written\n", err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.npy"]


def test_a_truncated_gzip_breaks_off_after_the_same_line_from_a_file_and_a_pipe(tmp_path, capsys, monkeypatch):
    # 2.5 MB of text cut short in its third MiB: the pipe's head, read first to learn the columns,
    # must not shift where its reads end against the file's, or the line said would differ.
    rows = np.random.default_rng(1).normal(size=(40_000, 3))
    write_csv(tmp_path / "data.csv", rows)
    packed = gzip.compress((tmp_path / "data.csv").read_bytes())
    (tmp_path / "cut.csv.gz").write_bytes(packed[: len(packed) * 9 // 10])
    said = []
    for source in ("file", "pipe"):
        inp = [tmp_path / "cut.csv.gz"]
        if source == "pipe":
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO((tmp_path / "cut.csv.gz").read_bytes())))
            inp = ["-", "--format", "csv"]
        code, _, err = run([*inp, "-k", 3, "-q", "-o", tmp_path / "c.npy"], capsys)
        assert code == 1 and "the gzip data breaks off after line " in err, err
        said.append(err.split("after line ")[1].split()[0])
    assert said[0] == said[1] and int(said[0].replace(",", "")) > 20_000, said


def test_the_first_k_is_tracked_over_a_long_stream_as_the_estimator_tracks_it(tmp_path, capsys):
    """Past the warm-up the command tracks centres for its smallest k as StreamingKMeans does for
    its n_clusters, and prices them against the coreset's the same way: to the bit the same
    centres, whichever wins, for that k and for a k clustered from the coreset alone."""
    from mervane_sklearn import StreamingKMeans

    rng = np.random.default_rng(0)
    X = rng.normal(size=(8, 16))[rng.integers(0, 8, 45000)] * 0.6 + rng.normal(size=(45000, 16))
    np.save(tmp_path / "data.npy", X)
    argv = [tmp_path / "data.npy", "--k", 12, 8, "--coreset-size", 100, "--batch-size", 5000, "--seed", 3]
    code, _, err = run([*argv, "-o", tmp_path / "c.npy", "-q"], capsys)
    assert code == 0, err
    est = StreamingKMeans(8, coreset_size=100, random_state=3)
    for at in range(0, len(X), 5000):
        est.partial_fit(X[at : at + 5000])
    assert est.centers_source_ == "stream"
    for k in (8, 12):
        est.set_params(n_clusters=k)
        np.testing.assert_array_equal(np.load(tmp_path / f"c_k{k}.npy"), est.cluster_centers_)
