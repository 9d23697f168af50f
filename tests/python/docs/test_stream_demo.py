"""examples/stream_demo.py on tiny streams: its streams, its comparison, its table and pictures."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("matplotlib")

EXAMPLE = Path(__file__).resolve().parents[3] / "examples" / "stream_demo.py"


@pytest.fixture(scope="module")
def demo():
    """The example, imported from its folder (it is no package) so that its functions can be
    called; the folder stays on the path meanwhile, which the comparison's spawned processes inherit
    and need to unpickle the example's functions."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        yield importlib.import_module(EXAMPLE.stem)
    finally:
        sys.modules.pop(EXAMPLE.stem, None)
        sys.path.remove(str(EXAMPLE.parent))


def tiny_streams(demo):
    return [demo.SpreadMixture(3_000, seed=1), demo.FarClusters(3_000, seed=1), demo.PhotoPixels(limit=4_000)]


@pytest.mark.parametrize("which", range(3))
def test_every_walk_of_a_stream_gives_the_same_batches(demo, which):
    data = tiny_streams(demo)[which]
    first = np.concatenate(list(data.batches(700)))
    again = np.concatenate(list(data.batches(1_000)))
    np.testing.assert_array_equal(first, again)
    assert first.shape == (data.n_points, data.dim) and np.isfinite(first).all()


def test_far_clusters_are_tiny_and_far(demo):
    data = demo.FarClusters(200_000, seed=2)
    means, weights, _ = data.parameters()
    assert weights.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(weights[-3:], 0.001)
    np.testing.assert_allclose(np.linalg.norm(data.far_means(), axis=1), demo.FAR)
    points = np.concatenate(list(data.batches(50_000)))
    near_far = np.linalg.norm(points[:, None, :] - data.far_means()[None], axis=2).min(1) < 8.0
    # 200 points expected per far cluster, 600 in all (binomial, sd 24): 450 to 750 is over 6 sd.
    assert 450 < near_far.sum() < 750


def test_comparison_runs_every_method_and_prices_its_centres_over_the_whole_stream(demo, tmp_path):
    settings = demo.parse_args(
        ["--points", "3000", "--coreset-size", "300", "--store-buckets", "4", "--batch", "500", "--sample", "500"]
    )
    results = [demo.compare(data, settings, fresh=False) for data in tiny_streams(demo)]
    for r in results:
        assert list(r.outcomes) == list(demo.METHODS)
        points = np.concatenate(list(r.data.batches(10_000)))
        for o in r.outcomes.values():
            assert o.centres.shape == (r.data.k, r.data.dim) and o.seconds > 0
            direct = (np.linalg.norm(points[:, None, :] - o.centres[None], axis=2).min(1) ** 2).sum()
            assert o.cost == pytest.approx(direct, rel=1e-9)
    assert [r.found["StreamingKMeans"] is not None for r in results] == [False, True, False]
    text = demo.table(results)
    assert text.count("StreamingKMeans") == 3 and "far found" in text
    demo.draw_centres(results, tmp_path / "centres.png")
    assert (tmp_path / "centres.png").read_bytes()[:4] == b"\x89PNG"


def test_main_measures_each_method_in_a_process_of_its_own_and_draws_the_elbow(demo, tmp_path, capsys):
    demo.main(
        [
            "--points",
            "2000",
            "--streams",
            "far",
            "--coreset-size",
            "200",
            "--elbow-k",
            "2",
            "5",
            "--png",
            str(tmp_path / "c.png"),
            "--elbow-png",
            str(tmp_path / "e.png"),
        ]
    )
    out = capsys.readouterr().out
    table = out[out.index("points/s") :]
    assert all(method in table for method in demo.METHODS)
    assert "MiB" in table and "/3" in table
    elbow = out[out.index("elbow: one pass") :].splitlines()
    assert [line.split()[0] for line in elbow[2:4]] == ["2", "5"]
    assert (tmp_path / "c.png").exists() and (tmp_path / "e.png").exists()
