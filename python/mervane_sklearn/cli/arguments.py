"""mervane-cluster: k-means of a file too large for memory, in one pass.

The file is read batch by batch into a StreamingKMeans, which keeps a weighted coreset of bounded
size; every requested k is then clustered from that coreset, without reading the data again. With
--labels a second pass assigns each row to its nearest centre and measures the exact cost per k.

    mervane-cluster points.npy --k 20 -o centres.npy
    mervane-cluster table.csv --columns x y z --k 5 10 20 40 -o centres.csv --labels labels.npy

Inputs: .npy (memory-mapped), .csv and .tsv (a first row that is not numeric is a header),
.parquet, .arrow/.feather; several files, a directory or a glob are read as one stream. With
--scheduler or --workers every file is summarised by a task of its own on a Dask cluster.

    mervane-cluster parts/ --columns x y --k 8 --workers 2 -o centres.csv
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from ..readers import known_types


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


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
        help=f"a {known_types()} file, one point per row; or several, a directory, a glob",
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
        "--columns",
        nargs="+",
        metavar="COL",
        help="the columns to cluster: names (csv with a header, parquet) or indices from 0; commas also separate",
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
        help="a second pass writes each row's cluster (from 0) to FILE (.npy, or .csv/.txt one per line)",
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
        args.columns = [c.strip() for item in args.columns for c in item.split(",") if c.strip()]
    args.k = sorted(set(args.k))
    return args
