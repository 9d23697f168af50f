"""Chooses, once per process, which build of mervane's native modules it loads.

The wheel carries the store (``mervane``) and the engine (``mervane_sklearn._engine``) built for
three instruction levels, each in a folder of its own: ``baseline`` (x86-64-v2: SSE4.2, POPCNT),
``avx2`` (x86-64-v3: AVX2, FMA, BMI2) and ``avx512`` (x86-64-v4: AVX-512 F, CD, VL, DQ, BW). The
highest one the processor reports is loaded, unless ``MERVANE_SIMD`` names a level; every level
gives the same bits. Nothing of a level runs before this choice: its files are opened only here.
"""

from __future__ import annotations

import importlib.util
import os

LEVELS = ("baseline", "avx2", "avx512")
DESCRIPTIONS = {
    "baseline": "x86-64-v2: SSE4.2, POPCNT",
    "avx2": "x86-64-v3: AVX2, FMA, BMI2",
    "avx512": "x86-64-v4: AVX-512 F, CD, VL, DQ, BW",
}
STEMS = ("mervane", "_engine")
_chosen: str | None = None


def module_file(level: str, stem: str) -> str | None:
    """The file of the extension `stem` built for `level`, if installed. Found through the import
    system, as the level's folder holds no package of its own (an editable install keeps it apart
    from this file)."""
    try:
        found = importlib.util.find_spec(f"{__name__}.{level}.{stem}")
    except ModuleNotFoundError:
        return None
    return found.origin if found is not None else None


def available() -> tuple[str, ...]:
    """The levels this installation holds a build of, lowest first."""
    return tuple(level for level in LEVELS if all(module_file(level, stem) for stem in STEMS))


def supported() -> str:
    """The highest level the processor and its operating system support ('' below the baseline),
    from the processor's own report (cpuid), not from /proc/cpuinfo, which an emulator does not
    rewrite."""
    from . import _cpu

    return _cpu.simd_level()


def chosen() -> str:
    """The level this process loads: ``MERVANE_SIMD`` if set, else the highest one both the
    processor and this installation have. Refused (ImportError) where that cannot run here."""
    global _chosen
    if _chosen is None:
        _chosen = _choose(os.environ.get("MERVANE_SIMD", "").strip().lower(), supported(), available())
    return _chosen


def _choose(forced: str, cpu: str, built: tuple[str, ...]) -> str:
    if not cpu:
        raise ImportError(f"mervane needs a processor with {DESCRIPTIONS['baseline']}; this one lacks them")
    runnable = [level for level in built if LEVELS.index(level) <= LEVELS.index(cpu)]
    if not forced:
        if not runnable:
            raise ImportError("this mervane installation holds no build of its native modules")
        return runnable[-1]
    if forced not in LEVELS:
        raise ImportError(f"MERVANE_SIMD={forced!r} is not a level: use one of {', '.join(LEVELS)}, or unset it")
    if LEVELS.index(forced) > LEVELS.index(cpu):
        raise ImportError(
            f"MERVANE_SIMD={forced} needs {DESCRIPTIONS[forced]}, which this processor lacks: "
            f"it runs {', '.join(LEVELS[: LEVELS.index(cpu) + 1])}"
        )
    if forced not in built:
        raise ImportError(f"MERVANE_SIMD={forced}: this installation was built for {', '.join(built)} only")
    return forced


def load(name: str, stem: str):
    """The module `name` from the chosen level's build of the extension `stem`."""
    path = module_file(chosen(), stem)
    if path is None:
        raise ImportError(f"this mervane installation has no {chosen()} build of {stem}")
    where = importlib.util.spec_from_file_location(name, path)
    if where is None or where.loader is None:
        raise ImportError(f"{path} cannot be loaded as the module {name}")
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module
