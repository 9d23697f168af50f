"""One installation, three builds of the native modules: the level chosen when they load, forced
with MERVANE_SIMD, refused above the processor, and the same bits from each. Emulated processors
(Debian's qemu-user) show that the lower builds run where the wider instructions are missing."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _mervane_simd
import mervane_sklearn

PROBE = Path(__file__).with_name("probe.py")
QEMU = shutil.which("qemu-x86_64")
needs_qemu = pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 (Debian's qemu-user) is not installed")
CPU = _mervane_simd.supported()
RUNNABLE = _mervane_simd.LEVELS[: _mervane_simd.LEVELS.index(CPU) + 1]


def run(*prefix, simd=None, check=True):
    env = {k: v for k, v in os.environ.items() if k != "MERVANE_SIMD"}
    if simd is not None:
        env["MERVANE_SIMD"] = simd
    done = subprocess.run([*prefix, sys.executable, str(PROBE)], env=env, capture_output=True, text=True, timeout=600)
    if not check:
        return done
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def native():
    return run()


def test_the_highest_level_the_processor_runs_is_loaded(native):
    assert native["level"] == CPU == RUNNABLE[-1]
    # This process's own, which the suite's runs at each level choose.
    assert mervane_sklearn.__simd__ == (os.environ.get("MERVANE_SIMD") or CPU)
    for module in ("engine", "store"):
        assert Path(native[module]).parent.name == CPU


@pytest.mark.parametrize("level", _mervane_simd.LEVELS)
def test_every_level_gives_the_same_bits(level, native):
    if level not in RUNNABLE:
        pytest.skip(f"this processor does not run {level}")
    forced = run(simd=level)
    assert forced["level"] == level and Path(forced["engine"]).parent.name == level
    assert Path(forced["store"]).parent.name == level
    assert forced["digest"] == native["digest"]


@needs_qemu
@pytest.mark.parametrize(("model", "level"), [("SandyBridge", "baseline"), ("Haswell", "avx2")])
def test_an_emulated_processor_loads_its_own_level_with_the_same_bits(model, level, native):
    emulated = run(QEMU, "-cpu", model)
    assert emulated["level"] == level
    assert emulated["digest"] == native["digest"]


@needs_qemu
@pytest.mark.parametrize(("model", "level"), [("SandyBridge", "avx2"), ("Haswell", "avx512")])
def test_a_level_the_processor_lacks_is_refused_before_anything_runs(model, level):
    done = run(QEMU, "-cpu", model, simd=level, check=False)
    assert done.returncode == 1  # an ImportError, not an illegal instruction (-4)
    assert f"ImportError: MERVANE_SIMD={level} needs " in done.stderr and "which this processor lacks" in done.stderr


@needs_qemu
def test_a_processor_below_the_baseline_gets_an_import_error_not_an_illegal_instruction():
    # A Core 2 (Conroe): SSSE3 but no SSE4.1, SSE4.2 or POPCNT. NumPy is not imported on the way.
    code = "import mervane"
    done = subprocess.run([QEMU, "-cpu", "Conroe", sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 1
    assert "ImportError: mervane needs a processor with x86-64-v2: SSE4.2, POPCNT" in done.stderr


# (forced, what the processor runs, what is installed) -> the level, or the start of the refusal.
@pytest.mark.parametrize(
    ("forced", "cpu", "built", "expected"),
    [
        ("", "avx512", ("baseline", "avx2", "avx512"), "avx512"),
        ("", "avx2", ("baseline", "avx2", "avx512"), "avx2"),
        ("", "avx512", ("baseline", "avx2"), "avx2"),
        ("baseline", "avx512", ("baseline", "avx2", "avx512"), "baseline"),
        ("avx2", "avx2", ("baseline", "avx2"), "avx2"),
        ("avx512", "avx2", ("baseline", "avx2", "avx512"), "MERVANE_SIMD=avx512 needs x86-64-v4"),
        ("sse", "avx512", ("baseline", "avx2", "avx512"), "MERVANE_SIMD='sse' is not a level"),
        ("avx512", "avx512", ("baseline", "avx2"), "MERVANE_SIMD=avx512: this installation was built for"),
        ("", "", ("baseline",), "mervane needs a processor with x86-64-v2: SSE4.2, POPCNT; this one lacks them"),
    ],
)
def test_the_choice_of_level(forced, cpu, built, expected):
    if expected in _mervane_simd.LEVELS:
        assert _mervane_simd._choose(forced, cpu, built) == expected
    else:
        with pytest.raises(ImportError, match="^" + expected.replace("(", r"\(")):
            _mervane_simd._choose(forced, cpu, built)


def test_show_config_names_the_level_and_how_it_was_chosen(capsys, monkeypatch):
    monkeypatch.delenv("MERVANE_SIMD", raising=False)
    mervane_sklearn.show_config()
    out = capsys.readouterr().out
    assert f"instruction level: {mervane_sklearn.__simd__} (" in out
    assert "chosen by: the processor" in out and f"processor supports: {CPU}" in out
    assert "levels installed: baseline, avx2, avx512" in out
