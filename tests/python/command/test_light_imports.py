"""The command summarizes and clusters with the engine alone: its process never loads scikit-learn,
SciPy or pandas (together more than a second and 150 MB before the first row), whatever it writes."""

import subprocess
import sys

import numpy as np

HEAVY = ("sklearn", "scipy", "pandas")


def _modules_after(code: str) -> str:
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]  # after what the command printed


def test_a_run_with_every_output_loads_none_of_the_heavy_libraries(tmp_path):
    rng = np.random.default_rng(0)
    rows = np.vstack([rng.normal(loc=c, size=(700, 3)) for c in (0.0, 8.0, 16.0)])
    np.save(tmp_path / "data.npy", rows)
    np.savetxt(tmp_path / "data.csv", rows, delimiter=",", header="a,b,c", comments="")
    for name in ("data.npy", "data.csv"):
        out = tmp_path / name.replace(".", "_")
        argv = [
            str(tmp_path / name),
            "--k",
            "2",
            "3",
            "-q",
            "--seed",
            "1",
            "-o",
            f"{out}_c.npy",
            "--labels",
            f"{out}_l.npy",
            "--coreset",
            f"{out}_s.npz",
        ]
        code = (
            "import sys\n"
            "from mervane_sklearn.cli import main\n"
            f"status = main({argv!r})\n"
            f"print(status, sorted(m for m in {HEAVY!r} if m in sys.modules))\n"
        )
        assert _modules_after(code) == "0 []", name
        labels = np.load(f"{out}_l_k3.npy")
        assert len({(i // 700, label) for i, label in enumerate(labels)}) == 3


def test_too_few_distinct_rows_for_k_are_refused_without_them(tmp_path):
    # Three distinct rows, many times over: the coreset holds copies, which k-means cannot split
    # into five; the command says so in its own line, with no warning of scikit-learn's.
    np.save(tmp_path / "data.npy", np.repeat(np.eye(3), 50, axis=0))
    argv = [str(tmp_path / "data.npy"), "--k", "2", "5", "-q", "-o", str(tmp_path / "c.npy")]
    code = (
        "import sys, contextlib, io\n"
        "from mervane_sklearn.cli import main\n"
        "with contextlib.redirect_stderr(io.StringIO()) as err:\n"
        f"    status = main({argv!r})\n"
        "print(repr(err.getvalue()))\n"
        f"print(status, sorted(m for m in {HEAVY!r} if m in sys.modules))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    err, modules = done.stdout.strip().splitlines()[-2:]
    assert modules == "1 []"
    assert err == repr(f"mervane-cluster: --k 5 needs at least 5 distinct points; the coreset of {argv[0]} has 3\n")
    assert not list(tmp_path.glob("c*"))


def test_help_answers_without_them():
    code = (
        "import sys\n"
        "from mervane_sklearn.cli import main\n"
        "import contextlib, io\n"
        "with contextlib.redirect_stdout(io.StringIO()) as text:\n"
        "    status = main(['--help'])\n"
        f"print(status, 'usage' in text.getvalue(), sorted(m for m in {HEAVY!r} if m in sys.modules))\n"
    )
    assert _modules_after(code) == "0 True []"
