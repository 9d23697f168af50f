"""mervane-cluster: k-means of a file too large for memory, in one pass.

The file is read batch by batch into a StreamingKMeans, which keeps a weighted coreset of bounded
size; every requested k is then clustered from that coreset, without reading the data again. With
--labels a second pass assigns each row to its nearest centre and measures the exact cost per k.

    mervane-cluster points.npy --k 20 -o centres.npy
    mervane-cluster table.csv --columns x y z --k 5 10 20 40 -o centres.csv --labels labels.npy

Inputs: .npy (memory-mapped), .csv and .tsv (a first row that is not numeric is a header), .jsonl
(JSON lines), .parquet, .arrow/.feather; several files, a directory or a glob are read as one
stream. Text and .npy may be compressed (.gz, .bz2, .zst, .lz4) or come from a pipe ("-", with
--format). With --scheduler or --workers every file is summarized by a task of its own on a Dask
cluster. A coreset saved by --coreset (.npz) is clustered again for other k without the rows.

    zcat events.csv.gz | mervane-cluster - --format csv --all-numeric --k 8 -o centres.csv
    mervane-cluster logs/ --exclude id --k 8 -o centres.npy        # logs/*.jsonl.gz
    mervane-cluster parts/ --columns x y --k 8 --workers 2 -o centres.csv
    mervane-cluster coreset.npz --k 30 50 -o centres.npy
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Sequence
from importlib.metadata import PackageNotFoundError, version
from typing import Any

from ..readers import format_names, known_types, streamed_formats

# What the engine's seeds take: an unsigned 32-bit number.
SEED_RANGE = (0, 2**32 - 1)
# The engine keeps coreset_size x (levels + buffer factor) rows, which must stay below 2**32: with
# the 16 levels and a buffer factor of up to 32 that the command's coreset uses.
MAX_CORESET_SIZE = (2**32 - 1) // (16 + 32)
# Far beyond any memory, and within every index type a batch's array takes.
MAX_BATCH_ROWS = 2**31 - 1
# The options that take several values: a value list that swallowed the input gives it back.
SEVERAL = ("k", "columns", "exclude")


def whole_number(low: int, high: int | None = None) -> Callable[[str], int]:
    """The type of a numeric option: an integer in [low, high], refused in one line otherwise."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, not {value}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"must be at most {high:,}, not {value:,}")
        return value

    return parse


class Once(argparse.Action):
    """Stores an option's value, refusing the option a second time: `--k 3 --k 4` would otherwise
    keep 4 without a word. The order in which options of several values came is noted, so that an
    input given after one of them can be taken back from its values."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option: str | None = None,
    ) -> None:
        given = namespace.__dict__.setdefault("_given", [])
        if self.dest in given:
            several = " (all its values after one of them)" if self.nargs == "+" else ""
            parser.error(f"argument {'/'.join(self.option_strings)}: given twice; give it once{several}")
        given.append(self.dest)
        setattr(namespace, self.dest, values)


def _names(items: Sequence[str]) -> list[str]:
    """Column names given as separate arguments or separated by commas."""
    return [c.strip() for item in items for c in item.split(",") if c.strip()]


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The command's request; a usage error exits as argparse does, with status 2."""
    p = argparse.ArgumentParser(
        prog="mervane-cluster",
        usage="%(prog)s INPUT [INPUT ...] -k K [K ...] [options]",
        description=__doc__.split(": ", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "input",
        metavar="INPUT",
        nargs="*",
        help=f"a {known_types()} file, one point per row, maybe compressed; or several, a directory, a glob; "
        "or - for standard input",
    )
    p.add_argument(
        "-k",
        "--k",
        action=Once,
        nargs="+",
        required=True,
        metavar="K",
        help="number(s) of clusters, all from the same pass; the input may follow (--k 3 data.csv)",
    )
    p.add_argument(
        "-o",
        "--output",
        action=Once,
        metavar="CENTRES",
        help="centres, .npy or .csv; with several k one file per k, e.g. CENTRES_k20.npy",
    )
    p.add_argument(
        "--format",
        action=Once,
        choices=format_names(),
        metavar="FORMAT",
        help=f"the input's format where no suffix says it; needed for standard input ({streamed_formats()})",
    )
    selection = p.add_mutually_exclusive_group()
    selection.add_argument(
        "--columns",
        action=Once,
        nargs="+",
        metavar="COL",
        help="the columns to cluster: names (csv with a header, jsonl, parquet) or indices from 0; "
        "commas also separate",
    )
    selection.add_argument(
        "--all-numeric",
        action="store_true",
        help="cluster every column of numbers, leaving out (and naming) those of text",
    )
    p.add_argument(
        "--exclude",
        action=Once,
        nargs="+",
        metavar="COL",
        default=[],
        help="leave out these columns (names or indices from 0); alone, cluster every other column",
    )
    header = p.add_mutually_exclusive_group()
    header.add_argument(
        "--header",
        dest="header",
        action="store_true",
        default=None,
        help="the csv's first row names the columns (default: guessed)",
    )
    header.add_argument("--no-header", dest="header", action="store_false", help="the csv's first row is data")
    p.add_argument(
        "--delimiter",
        metavar="CHAR",
        help="the character between the fields of delimited text, e.g. ';' or '|' (default: ',', tab for .tsv)",
    )
    p.add_argument(
        "--drop-missing",
        action="store_true",
        help="leave out (and count) the rows with a missing or non-finite value in a selected column: an empty "
        "cell, NA, null, NaN or inf in text, null or no field in JSON, NaN or a null elsewhere",
    )
    p.add_argument(
        "--coreset-size",
        type=whole_number(1, MAX_CORESET_SIZE),
        action=Once,
        default=1000,
        metavar="M",
        help="weighted points kept in memory (default: 1000)",
    )
    p.add_argument(
        "--metric",
        choices=("euclidean", "cosine"),
        default="euclidean",
        help="cosine: spherical k-means, for embeddings; rows are normalised as read, the centres are unit "
        "vectors and the costs sums of 1 - cos (default: euclidean)",
    )
    p.add_argument(
        "--batch-size",
        type=whole_number(1, MAX_BATCH_ROWS),
        action=Once,
        metavar="ROWS",
        help="rows read at a time (default: 10000, fewer for rows of over 104 columns: at most 2**20 values a batch)",
    )
    p.add_argument(
        "--seed",
        type=whole_number(*SEED_RANGE),
        action=Once,
        default=None,
        help="seed of the coreset and of k-means, from 0 to 2**32 - 1: same seed, same file, same result "
        "(default: none)",
    )
    p.add_argument(
        "--coreset",
        action=Once,
        metavar="FILE.npz",
        help="also write the coreset: arrays 'points', 'weights', 'means' and 'spreads'",
    )
    p.add_argument(
        "--labels",
        action=Once,
        metavar="FILE",
        help="a second pass writes each row's cluster (from 0) to FILE (.npy, or .csv/.txt one per line); "
        "not from standard input, which is read once",
    )
    p.add_argument(
        "--passes",
        type=whole_number(1),
        action=Once,
        default=1,
        metavar="N",
        help="read the input N times: after the coreset's pass, N - 1 Lloyd passes from its centres for every k, "
        "each printing the exact cost; --labels then come from the last (default: 1; not from standard input)",
    )
    p.add_argument(
        "--elbow",
        action=Once,
        metavar="PNG",
        help="the elbow plot (cost against k) with several k; default: beside the centres, CENTRES_elbow.png",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    dask = p.add_mutually_exclusive_group()
    dask.add_argument(
        "--scheduler",
        action=Once,
        metavar="ADDRESS",
        help="summarize on this Dask cluster, one task per file, e.g. tcp://host:8786",
    )
    dask.add_argument(
        "--workers",
        type=whole_number(1),
        action=Once,
        metavar="N",
        help="summarize on a Dask cluster of N worker processes started here",
    )
    p.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    args = p.parse_intermixed_args(argv)
    _take_back_input(p, args)
    if args.columns:
        args.columns = _names(args.columns)
    args.exclude = _names(args.exclude)
    to_k = whole_number(1)
    try:
        args.k = sorted({to_k(value) for value in args.k})
    except argparse.ArgumentTypeError as e:
        p.error(f"argument -k/--k: {e}")
    return args


def _take_back_input(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Options of several values take every value up to the next option, the input too when it
    comes after them (`--k 3 data.csv`, `--columns x y data.csv`). With no input left over, it is
    taken back: from --k, every value from the first that is no whole number on; else the last
    value of the last such option given."""
    given = [dest for dest in args.__dict__.pop("_given", []) if dest in SEVERAL]
    if args.input or not given:
        if not args.input:
            p.error("the following arguments are required: INPUT")
        return
    ks = args.k or []
    first_other = next((i for i, value in enumerate(ks) if not _is_whole(value)), None)
    if first_other is not None and first_other > 0:
        args.input, args.k = ks[first_other:], ks[:first_other]
        return
    names = [getattr(args, dest) for dest in given if dest != "k" and len(getattr(args, dest)) > 1]
    if not names:
        p.error("the following arguments are required: INPUT")
    args.input = [names[-1].pop()]


def _is_whole(text: str) -> bool:
    try:
        int(text)
    except ValueError:
        return False
    return True


def _version() -> str:
    try:
        return version("mervane")
    except PackageNotFoundError:  # run from a source tree
        return "(version unknown: not installed)"
