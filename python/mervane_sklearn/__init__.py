"""Streaming k-means for scikit-learn users, on mervane's weighted merge-and-reduce coreset.

``StreamingKMeans`` summarizes a stream of any length in bounded memory and clusters the summary
with the engine's own weighted k-means; ``WeightedCoreset`` is the summary itself, for users who
run their own clustering.
"""

from importlib import import_module
from importlib.metadata import PackageNotFoundError, version

# Light (no scikit-learn): a `threadpool_limits` block entered before the classes are first used
# must already see the engine's threads.
from . import _engine, _threads  # noqa: F401

try:
    __version__ = version("mervane")
except PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

__all__ = ["CoresetSummary", "StreamingKMeans", "WeightedCoreset", "__simd__", "__version__", "show_config"]

# The instruction level of the native modules this process loaded: "baseline", "avx2" or "avx512".
__simd__ = _engine.simd_level()


def show_config(file=None):
    """Prints which build of the native modules is in use, why, and what else the processor and
    this installation offer (to ``file``, default standard output)."""
    import os

    import _mervane_simd

    forced = os.environ.get("MERVANE_SIMD", "").strip()
    lines = [
        f"mervane {__version__}",
        f"instruction level: {__simd__} ({_mervane_simd.DESCRIPTIONS.get(__simd__, 'the build machine')})",
        "chosen by: " + (f"MERVANE_SIMD={forced}" if forced else "the processor (MERVANE_SIMD=LEVEL forces one)"),
        f"processor supports: {_mervane_simd.supported() or 'less than baseline'}",
        f"levels installed: {', '.join(_mervane_simd.available())}",
    ]
    print("\n".join(lines), file=file)


# The classes load scikit-learn, which takes most of a second: they are imported when first used,
# so that the command can start reading its input meanwhile.
_HOMES = {"CoresetSummary": "._coreset", "WeightedCoreset": "._coreset", "StreamingKMeans": "._kmeans"}


def __getattr__(name):
    if name in _HOMES:
        value = getattr(import_module(_HOMES[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
