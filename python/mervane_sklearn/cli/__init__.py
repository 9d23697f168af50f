"""The mervane-cluster command (its usage: arguments.py).

arguments parses the request; command runs it in steps; passes reads the input, once to summarize
it and again for the labels; outputs writes the files, all or none; report prints the table of
cost against k and draws the elbow plot.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from collections.abc import Sequence
from types import FrameType

from .._errors import InputError
from .arguments import parse_args
from .command import run

__all__ = ["main", "parse_args", "run"]

EXIT_BAD_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 128 + signal.SIGTERM


class Terminated(BaseException):
    """SIGTERM (from kill, timeout, a batch scheduler), raised where the run is, so that it ends as
    Ctrl-C ends it: every temporary file removed on the way out."""


def _terminate(signum: int, frame: FrameType | None) -> None:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one must not cut the clean-up short
    raise Terminated


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = parse_args(argv)
    except SystemExit as stop:  # --help, or a usage error argparse has already reported
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
    # Signal handlers belong to the main thread; a caller on another thread keeps its own.
    here = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if here else None
    try:
        return _run(args)
    finally:
        if here:
            signal.signal(signal.SIGTERM, previous)


def _run(args: argparse.Namespace) -> int:
    try:
        return run(args)
    except InputError as e:
        message = str(e)
    except OSError as e:  # unreadable input, a full disk, a destination that cannot be written
        message = f"{e.filename}: {e.strerror}" if e.filename and e.strerror else str(e)
    except MemoryError:
        message = "out of memory: try a smaller --batch-size or --coreset-size"
    except KeyboardInterrupt:
        print("mervane-cluster: interrupted, nothing written", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Terminated:
        print("mervane-cluster: terminated, nothing written", file=sys.stderr)
        return EXIT_TERMINATED
    print(f"mervane-cluster: {message}", file=sys.stderr)
    return EXIT_BAD_INPUT
