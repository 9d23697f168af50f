"""mervane-cluster --passes: Lloyd passes over the input after the coreset's, for every k, the
labels from the last of them, and the pipe refused."""

import io
import re
import sys

import numpy as np
import pytest

from mervane_sklearn import cli
from mervane_sklearn.readers import InputReader


def run(argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def lloyd_step(X, centers):
    squared = ((X[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2)
    labels = squared.argmin(axis=1)
    new = centers.copy()
    for j in range(len(centers)):
        if (labels == j).any():
            new[j] = X[labels == j].mean(axis=0)
    return labels, squared.min(axis=1).sum(), new


@pytest.fixture(scope="module")
def points():
    rng = np.random.default_rng(7)
    truth = rng.normal(scale=3.0, size=(6, 4))
    return truth[rng.integers(0, 6, 3000)] + rng.normal(size=(3000, 4))


def test_passes_are_lloyd_steps_from_the_coresets_centres_and_label_in_the_last(points, tmp_path, capsys, monkeypatch):
    np.save(tmp_path / "x.npy", points)
    common = [tmp_path / "x.npy", "--k", 3, 6, "--seed", 2, "--batch-size", 500, "-q", "--coreset-size", 100]
    code, _, err = run([*common, "-o", tmp_path / "c1.npy"], capsys)
    assert code == 0, err
    reads = []
    batches = InputReader.batches
    monkeypatch.setattr(InputReader, "batches", lambda reader, rows: (reads.append(rows), batches(reader, rows))[1])
    code, out, err = run([*common, "--passes", 3, "-o", tmp_path / "c3.npy", "--labels", tmp_path / "l.npy"], capsys)
    assert code == 0, err
    assert len(reads) == 3, "the coreset's pass and two Lloyd passes; the labels from the last"
    for k in (3, 6):
        centers = np.load(tmp_path / f"c1_k{k}.npy")
        printed = [float(v) for v in re.findall(rf"Lloyd pass \d/2, k={k}: cost over all rows (\S+)", out)]
        for number in range(2):
            labels, cost, centers = lloyd_step(points, centers)
            assert printed[number] == pytest.approx(cost, rel=1e-5)  # printed to six digits
        np.testing.assert_allclose(np.load(tmp_path / f"c3_k{k}.npy"), centers, rtol=1e-10, atol=1e-10)
        np.testing.assert_array_equal(np.load(tmp_path / f"l_k{k}.npy"), labels)


def test_passes_refuse_a_pipe_before_reading_it(capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b"1,2\n3,4\n")))
    code, out, err = run(["-", "--format", "csv", "--k", 1, "--passes", 2], capsys)
    assert code != 0 and out == ""
    assert "--passes needs to read the input again" in err
