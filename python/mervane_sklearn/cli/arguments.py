"""mervane-cluster: k-means of a file too large for memory, in one pass.

The file is read batch by batch into a StreamingKMeans, which keeps a weighted coreset of bounded
size; every requested k is then clustered from that coreset, without reading the data again. With
--labels a second pass assigns each row to its nearest centre and measures the exact cost per k.

    mervane-cluster points.npy --k 20 -o centres.npy
    mervane-cluster table.csv --columns x y z --k 5 10 20 40 -o centres.csv --labels labels.npy

Inputs: .npy (memory-mapped), .csv and .tsv (a first row that is not numeric is a header), .jsonl
(JSON lines), .parquet, .arrow/.feather; several files, a directory or a glob are read as one
stream. Text and .npy may be compressed (.gz, .bz2, .zst, .lz4) or come from a pipe ("-", with
--format). With --scheduler or --workers every file is summarised by a task of its own on a Dask
cluster.

    zcat events.csv.gz | mervane-cluster - --format csv --all-numeric --k 8 -o centres.csv
    mervane-cluster logs/ --exclude id --k 8 -o centres.npy        # logs/*.jsonl.gz
    mervane-cluster parts/ --columns x y --k 8 --workers 2 -o centres.csv
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from ..readers import format_names, known_types, streamed_formats


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _names(items: Sequence[str]) -> list[str]:
    """Column names given as separate arguments or separated by commas."""
    return [c.strip() for item in items for c in item.split(",") if c.strip()]


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The command's request; a usage error exits as argparse does, with status 2."""
    p = argparse.ArgumentParser(
        prog="mervane-cluster",
        description=__doc__.split(": ", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "input",
        metavar="INPUT",
        nargs="+",
        help=f"a {known_types()} file, one point per row, maybe compressed; or several, a directory, a glob; "
        "or - for standard input",
    )
    p.add_argument(
        "--k",
        type=_positive,
        nargs="+",
        required=True,
        metavar="K",
        help="number(s) of clusters, all from the same pass",
    )
    p.add_argument(
        "-o",
        "--output",
        metavar="CENTRES",
        help="centres, .npy or .csv; with several k one file per k, e.g. CENTRES_k20.npy",
    )
    p.add_argument(
        "--format",
        choices=format_names(),
        metavar="FORMAT",
        help=f"the input's format where no suffix says it; needed for standard input ({streamed_formats()})",
    )
    selection = p.add_mutually_exclusive_group()
    selection.add_argument(
        "--columns",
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
        "--coreset-size",
        type=_positive,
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
        type=_positive,
        metavar="ROWS",
        help="rows read at a time (default: 10000, fewer for rows of over 104 columns: at most 2**20 values a batch)",
    )
    p.add_argument(
        "--seed",
        type=int,
        default=None,
        help="seed of the coreset and of k-means: same seed, same file, same result (default: none)",
    )
    p.add_argument(
        "--coreset",
        metavar="FILE.npz",
        help="also write the coreset: arrays 'points', 'weights', 'means' and 'spreads'",
    )
    p.add_argument(
        "--labels",
        metavar="FILE",
        help="a second pass writes each row's cluster (from 0) to FILE (.npy, or .csv/.txt one per line); "
        "not from standard input, which is read once",
    )
    p.add_argument(
        "--elbow",
        metavar="PNG",
        help="the elbow plot (cost against k) with several k; default: beside the centres, CENTRES_elbow.png",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    dask = p.add_mutually_exclusive_group()
    dask.add_argument(
        "--scheduler", metavar="ADDRESS", help="summarise on this Dask cluster, one task per file, e.g. tcp://host:8786"
    )
    dask.add_argument(
        "--workers", type=_positive, metavar="N", help="summarise on a Dask cluster of N worker processes started here"
    )
    args = p.parse_args(argv)
    if args.columns:
        args.columns = _names(args.columns)
    args.exclude = _names(args.exclude)
    args.k = sorted(set(args.k))
    return args
