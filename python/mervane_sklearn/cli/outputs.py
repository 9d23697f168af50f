"""The command's outputs: where they go, and how they are written so that a run that fails writes
nothing: every file is written beside its destination and moved into place at the end."""

from __future__ import annotations

import argparse
import contextlib
import os
import tempfile
from collections.abc import Sequence
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from .._errors import InputError

if TYPE_CHECKING:
    from .._clustering import StreamSummary
    from .._coreset import CoresetSummary
    from .._kmeans import StreamingKMeans

CENTRE_SUFFIXES = (".npy", ".csv")
LABEL_SUFFIXES = (".npy", ".csv", ".txt")


def per_k_path(path: str | os.PathLike[str], k: int, several: bool) -> Path:
    """With several k, one file per k: centres.npy -> centres_k20.npy."""
    path = Path(path)
    return path.with_name(f"{path.stem}_k{k}{path.suffix}") if several else path


def check_destination(path: str | os.PathLike[str], suffixes: Sequence[str], what: str) -> Path:
    """A destination of a known type in a directory that exists."""
    path = Path(path)
    if path.suffix.lower() not in suffixes:
        raise InputError(
            f"{path}: unknown {what} type {path.suffix or '(no suffix)'!r}; expected {', '.join(suffixes)}"
        )
    if not path.parent.is_dir():
        raise InputError(f"{path}: no such directory {str(path.parent)!r}")
    if path.is_dir():
        raise InputError(f"{path}: is a directory")
    return path


def check_writable(path: Path) -> None:
    """Refuses a destination whose directory does not take new files, as found by making one there
    (permissions alone do not tell: a read-only file system, or root on /sys); said of the
    destination, not of the temporary file its output is written to first."""
    try:
        handle, probe = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=path.parent)
    except OSError as e:
        raise InputError(f"{path}: cannot be written: {e.strerror}") from None
    os.close(handle)
    os.unlink(probe)


def same_file(a: Path, b: Path) -> bool:
    """Whether the two paths name one file once links are followed (symbolic or hard)."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return False


def check_no_clash(destinations: Sequence[tuple[str, Path]], inputs: Sequence[Path]) -> None:
    """Refuses an output that would replace an input, or that another output writes too: either
    would lose data the user holds or asked for."""
    for i, (what, path) in enumerate(destinations):
        for source in inputs:
            if same_file(path, source):
                shown = "" if str(source) == str(path) else f" ({source})"
                raise InputError(f"{path}: {what} would replace the input{shown}; write it elsewhere")
        for other_what, other in destinations[:i]:
            if same_file(path, other):
                raise InputError(f"{path}: both {other_what} and {what} would write it; give each its own path")


def elbow_destination(args: argparse.Namespace) -> Path | None:
    """Where the elbow plot goes: as --elbow says, or with several k beside the centres."""
    if args.elbow:
        return check_destination(args.elbow, (".png",), "plot")
    if len(args.k) > 1 and args.output:
        out = Path(args.output)
        return out.with_name(f"{out.stem}_elbow.png")
    return None


class PendingOutputs:
    """Outputs written to temporary files beside their destinations and moved into place together
    by commit(), so that a run that fails leaves no file half written (and no earlier file
    replaced): leaving the with block removes whatever was not committed."""

    def __init__(self) -> None:
        self.pending: list[tuple[Path, Path]] = []  # (temporary path, destination)

    def new(self, destination: str | os.PathLike[str]) -> Path:
        destination = Path(destination)
        try:
            handle, temporary = tempfile.mkstemp(prefix=f".{destination.name}.", suffix=".part", dir=destination.parent)
        except OSError as e:  # said of the destination: the temporary file is no name the user knows
            raise InputError(f"{destination}: cannot be written: {e.strerror}") from None
        os.close(handle)
        self.pending.append((Path(temporary), destination))
        return Path(temporary)

    def commit(self) -> None:
        for temporary, destination in self.pending:
            os.replace(temporary, destination)
        self.pending = []

    def said_of_destination(self, error: OSError) -> OSError:
        """The error, naming the destination where it names a temporary file: the user gave the one
        and never saw the other."""
        named = {str(temporary): destination for temporary, destination in self.pending}
        if error.filename is None or str(error.filename) not in named:
            return error
        return OSError(error.errno, error.strerror, str(named[str(error.filename)]))

    def discard(self) -> None:
        for temporary, _ in self.pending:
            with contextlib.suppress(OSError):
                temporary.unlink()
        self.pending = []

    def __enter__(self) -> PendingOutputs:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.discard()


def write_matrix(
    path: Path, suffix: str, matrix: NDArray[np.float64], names: Sequence[str] | None = None, fmt: str = "%.17g"
) -> None:
    if suffix == ".npy":
        with open(path, "wb") as f:  # a file object: np.save would append .npy to a name
            np.save(f, matrix)
    else:
        header = ",".join(names) if names is not None else ""
        np.savetxt(path, matrix, delimiter=",", fmt=fmt, header=header, comments="")


def write_coreset(path: Path, model: StreamingKMeans | StreamSummary) -> None:
    with open(path, "wb") as f:
        np.savez(
            f,
            points=model.coreset_points_,
            weights=model.coreset_weights_,
            means=model.coreset_means_,
            spreads=model.coreset_spread_,
        )


CORESET_ARRAYS = ("points", "weights", "means", "spreads")


def read_coreset(path: Path) -> CoresetSummary:
    """A coreset as write_coreset saved it, checked as the engine would check its rows."""
    from .._coreset import CoresetSummary

    try:
        with np.load(path, allow_pickle=False) as saved:
            missing = [name for name in CORESET_ARRAYS if name not in saved.files]
            if missing:
                raise InputError(
                    f"{path}: not a coreset saved by --coreset: no array {missing[0]!r} "
                    f"(it holds {', '.join(saved.files) or 'none'})"
                )
            arrays = {name: np.ascontiguousarray(saved[name], dtype=np.float64) for name in CORESET_ARRAYS}
    except (ValueError, OSError, EOFError) as e:
        if isinstance(e, OSError) and e.filename:
            raise
        raise InputError(f"{path}: not a readable .npz file ({e})") from None
    points, weights, means, spreads = (arrays[name] for name in CORESET_ARRAYS)
    n = len(weights)
    if points.ndim != 2 or means.shape != points.shape or weights.shape != (n,) or spreads.shape != (n,):
        raise InputError(
            f"{path}: the coreset's arrays do not agree: points {points.shape}, weights {weights.shape}, "
            f"means {means.shape}, spreads {spreads.shape}"
        )
    if n == 0 or points.shape[1] == 0:
        raise InputError(f"{path}: the coreset holds no points")
    if not (np.isfinite(points).all() and np.isfinite(means).all() and np.isfinite(weights).all()):
        raise InputError(f"{path}: the coreset holds a value that is not a finite number")
    if (weights < 0).any() or not weights.sum() > 0 or (spreads < 0).any():
        raise InputError(f"{path}: the coreset's weights or spreads are negative, or its weights add up to 0")
    return CoresetSummary(points, weights, means, spreads)


class LabelWriter:
    """Each row's cluster, written batch by batch during the second pass."""

    def __init__(self, path: Path, suffix: str, n_rows: int) -> None:
        self.suffix = suffix
        if suffix == ".npy":
            self.array = np.lib.format.open_memmap(path, mode="w+", dtype=np.int32, shape=(n_rows,))
            self.filled = 0
        else:
            self.file = open(path, "w")

    def write(self, labels: NDArray[np.integer]) -> None:
        if self.suffix == ".npy":
            self.array[self.filled : self.filled + len(labels)] = labels
            self.filled += len(labels)
        else:
            self.file.write("\n".join(map(str, labels.tolist())) + "\n")

    def close(self) -> None:
        if self.suffix == ".npy":
            self.array.flush()
            del self.array
        else:
            self.file.close()
