"""The command on a Dask cluster (--scheduler): a task per file, the result of one process, a
failing task reported as the command reports bad input."""

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pytest.importorskip("dask.distributed")


from support import cost  # noqa: E402

from mervane_sklearn import cli  # noqa: E402

# Dask warns when making the workers' scratch directories takes over a second, which a loaded
# machine may well do; that says nothing about the command, so it is no error here. Other warnings are.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Creating scratch directories is taking a surprisingly long time:UserWarning"
)


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def parquet_dir(tmp_path):
    """Eight Parquet files of three blobs, of unequal sizes."""
    rng = np.random.default_rng(2)
    centres = np.array([[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [0.0, 10.0, 0.0]])
    (tmp_path / "parts").mkdir()
    for i, n in enumerate([100, 200, 400, 800, 1600, 800, 400, 100]):
        points = centres[rng.integers(3, size=n)] + 0.3 * rng.normal(size=(n, 3))
        pq.write_table(
            pa.table({"x": points[:, 0], "y": points[:, 1], "z": points[:, 2]}), tmp_path / "parts" / f"p{i}.parquet"
        )
    return tmp_path


def test_the_command_on_a_cluster_runs_a_task_per_file_and_matches_one_process(client, parquet_dir, capsys):
    from distributed import get_task_stream

    data = np.vstack([pq.read_table(p).to_pandas().to_numpy() for p in sorted((parquet_dir / "parts").iterdir())])
    argv = [parquet_dir / "parts", "--k", 3, "--seed", 5, "-q"]
    with get_task_stream(client) as tasks:
        code, out, err = run([*argv, "--scheduler", client.scheduler.address, "-o", parquet_dir / "dask.npy"], capsys)
    assert code == 0, err
    assert len({t["key"] for t in tasks.data if "mervane-file" in str(t["key"])}) == 8
    assert f"{len(data):,} rows x 3 columns" in out
    assert run([*argv, "-o", parquet_dir / "one.npy"], capsys)[0] == 0
    on_dask, alone = cost(data, np.load(parquet_dir / "dask.npy")), cost(data, np.load(parquet_dir / "one.npy"))
    assert on_dask == pytest.approx(alone, rel=0.01)


@pytest.mark.parametrize(
    "y, extra, message",
    [
        ([1.0, None, 3.0], [], "row 2, column 1 ('y'): missing value"),
        ([1.0, 0.0, 3.0], ["--metric", "cosine"], "data row 2 is zero: --metric cosine needs rows with a direction"),
    ],
    ids=["a missing value", "a zero row with --metric cosine"],
)
def test_a_failing_task_is_one_clear_error_and_nothing_is_written(client, parquet_dir, capsys, y, extra, message):
    x = [1.0, 0.0, 3.0] if extra else [1.0, 2.0, 3.0]
    pq.write_table(pa.table({"x": x, "y": y, "z": x}), parquet_dir / "parts" / "p9.parquet")
    before = sorted(p.name for p in parquet_dir.iterdir())
    code, out, err = run(
        [
            parquet_dir / "parts",
            "--k",
            3,
            "--scheduler",
            client.scheduler.address,
            "-o",
            parquet_dir / "c.npy",
            "--coreset",
            parquet_dir / "c.npz",
            *extra,
        ],
        capsys,
    )
    assert code == 1 and out == ""
    assert err == f"mervane-cluster: {parquet_dir / 'parts' / 'p9.parquet'}: {message}\n"
    assert sorted(p.name for p in parquet_dir.iterdir()) == before
