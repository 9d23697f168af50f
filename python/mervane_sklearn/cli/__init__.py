"""The mervane-cluster command (its usage: arguments.py).

arguments parses the request; command runs it in steps; passes reads the input, once to summarise
it and again for the labels; outputs writes the files, all or none; report prints the table of
cost against k and draws the elbow plot.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from .._errors import InputError
from .arguments import parse_args
from .command import run

__all__ = ["main", "parse_args", "run"]

EXIT_BAD_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = parse_args(argv)
    except SystemExit as stop:  # --help, or a usage error argparse has already reported
        return stop.code if isinstance(stop.code, int) else EXIT_USAGE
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
    print(f"mervane-cluster: {message}", file=sys.stderr)
    return EXIT_BAD_INPUT
