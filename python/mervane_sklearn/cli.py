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
import contextlib
import copy
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

from ._errors import InputError
from .readers import ReadAhead, batch_rows, open_input, read_ahead_depth

EXIT_BAD_INPUT = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

CENTRE_SUFFIXES = (".npy", ".csv")
LABEL_SUFFIXES = (".npy", ".csv", ".txt")

# The command opens its input through this name, so that a test can watch the passes.
open_reader = open_input


# --- outputs -----------------------------------------------------------------------------------------


def per_k_path(path, k, several):
    """With several k, one file per k: centres.npy -> centres_k20.npy."""
    path = Path(path)
    return path.with_name(f"{path.stem}_k{k}{path.suffix}") if several else path


class PendingOutputs:
    """Outputs written to temporary files beside their destinations and moved into place together
    at the end, so that a run that fails leaves no file half written (and no earlier file replaced)."""

    def __init__(self):
        self.pending = []  # (temporary path, destination)

    def new(self, destination):
        destination = Path(destination)
        handle, temporary = tempfile.mkstemp(prefix=f".{destination.name}.", suffix=".part", dir=destination.parent)
        os.close(handle)
        self.pending.append((Path(temporary), destination))
        return Path(temporary)

    def commit(self):
        for temporary, destination in self.pending:
            os.replace(temporary, destination)
        self.pending = []

    def discard(self):
        for temporary, _ in self.pending:
            with contextlib.suppress(OSError):
                temporary.unlink()
        self.pending = []


def write_matrix(path, suffix, matrix, names=None, fmt="%.17g"):
    if suffix == ".npy":
        with open(path, "wb") as f:  # a file object: np.save would append .npy to a name
            np.save(f, matrix)
    else:
        header = ",".join(names) if names is not None else ""
        np.savetxt(path, matrix, delimiter=",", fmt=fmt, header=header, comments="")


class LabelWriter:
    """Each row's cluster, written batch by batch during the second pass."""

    def __init__(self, path, suffix, n_rows):
        self.suffix = suffix
        if suffix == ".npy":
            self.array = np.lib.format.open_memmap(path, mode="w+", dtype=np.int32, shape=(n_rows,))
            self.filled = 0
        else:
            self.file = open(path, "w")

    def write(self, labels):
        if self.suffix == ".npy":
            self.array[self.filled : self.filled + len(labels)] = labels
            self.filled += len(labels)
        else:
            self.file.write("\n".join(map(str, labels.tolist())) + "\n")

    def close(self):
        if self.suffix == ".npy":
            self.array.flush()
            del self.array
        else:
            self.file.close()


# --- the run -----------------------------------------------------------------------------------------


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="mervane-cluster",
        description=__doc__.split(": ", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "input",
        metavar="INPUT",
        nargs="+",
        help="a .npy, .csv, .tsv, .parquet or .arrow/.feather file, one point per row; or several, a directory, a glob",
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


def _check_destination(path, suffixes, what):
    path = Path(path)
    if path.suffix.lower() not in suffixes:
        raise InputError(
            f"{path}: unknown {what} type {path.suffix or '(no suffix)'!r}; expected {', '.join(suffixes)}"
        )
    if not path.parent.is_dir():
        raise InputError(f"{path}: no such directory {str(path.parent)!r}")
    return path


def _elbow_destination(args):
    if args.elbow:
        return _check_destination(args.elbow, (".png",), "plot")
    if len(args.k) > 1 and args.output:
        out = Path(args.output)
        return out.with_name(f"{out.stem}_elbow.png")
    return None


class _Progress:
    """The progress bar of a pass, over the rows of every file. It is drawn once the first batch
    has arrived, so a run refused on its first rows prints its one line and nothing else."""

    def __init__(self, reader, quiet, desc):
        self.reader, self.quiet, self.desc, self.bar = reader, quiet, desc, None

    def update(self, rows_so_far, rows):
        if self.bar is None:
            from tqdm import tqdm

            self.bar = tqdm(
                total=self.reader.estimated_rows(),
                unit=" rows",
                unit_scale=True,
                desc=self.desc,
                disable=self.quiet,
                file=sys.stderr,
                dynamic_ncols=True,
            )
        estimate = self.reader.estimated_rows()
        self.bar.total = max(estimate, rows_so_far) if estimate is not None else None
        self.bar.update(rows)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()


def first_pass(reader, model, batches, quiet):
    """Feeds the model every batch of `batches` (a ReadAhead of the reader's) and returns the rows."""
    rows = 0
    with batches, _Progress(reader, quiet, "reading") as bar:
        for batch in batches:
            model.partial_fit(batch)
            rows += len(batch)
            bar.update(rows, len(batch))
    return rows


def label_pass(reader, models, writers, batch_rows, quiet):
    """Writes each row's nearest centre (as predict finds it) and returns, for every k, the exact
    cost over all rows, which the second pass gives for free."""
    from sklearn.metrics import pairwise_distances_argmin_min

    costs = dict.fromkeys(models, 0.0)
    rows = 0
    with (
        ReadAhead(reader.batches(batch_rows), read_ahead_depth(batch_rows, reader.n_columns)) as batches,
        _Progress(reader, quiet, "labelling") as bar,
    ):
        for batch in batches:
            for k, model in models.items():
                labels, distances = pairwise_distances_argmin_min(batch, model.cluster_centers_)
                writers[k].write(labels)
                costs[k] += float(distances @ distances)
            rows += len(batch)
            bar.update(rows, len(batch))
    return costs


def table(models, exact=None):
    """The cost against k of each k's centres: the coreset sample's estimate, the certified upper
    bound from the leaves' means and spreads, and the cost over every row when a second pass
    measured it."""
    head = f"{'k':>6}  {'cost (estimate)':>16}  {'vs previous k':>13}  {'cost (bound)':>14}"
    lines = [head + (f"  {'cost (all rows)':>16}" if exact else "")]
    previous = None
    for k, model in models.items():
        cost = model.inertia_
        ratio = f"{cost / previous:13.3f}" if previous else f"{'':13}"
        line = f"{k:>6}  {cost:16.6g}  {ratio}  {model.inertia_bound_:14.6g}"
        lines.append(line + (f"  {exact[k]:16.6g}" if exact else ""))
        previous = cost
    return "\n".join(lines)


def draw_elbow(path, models, title, exact=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    ks = list(models)
    fig, ax = plt.subplots(figsize=(6, 4), dpi=96)
    ax.plot(ks, [models[k].inertia_ for k in ks], marker="o", label="estimate (coreset sample)")
    bounds = [models[k].inertia_bound_ for k in ks]
    if all(np.isfinite(bounds)):
        ax.plot(ks, bounds, marker="v", linestyle="--", label="upper bound (coreset means and spreads)")
    if exact:
        ax.plot(ks, [exact[k] for k in ks], marker="s", fillstyle="none", label="over all rows (second pass)")
    ax.legend(fontsize=8)
    ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    ax.set_xlabel("k")
    ax.set_ylabel("k-means cost")
    ax.set_title(title, fontsize=10)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, format="png")
    plt.close(fig)


def _have_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def run(args):
    # Everything that can be refused before the pass is refused before it.
    reader = open_reader(args.input, args.columns, args.header)
    rows_per_batch = batch_rows(args.batch_size, reader.n_columns)
    if args.output:
        _check_destination(args.output, CENTRE_SUFFIXES, "output")
    if args.labels:
        _check_destination(args.labels, LABEL_SUFFIXES, "labels")
    if args.coreset:
        _check_destination(args.coreset, (".npz",), "coreset")
    elbow = _elbow_destination(args)
    if elbow is not None and not _have_matplotlib():
        if args.elbow:
            raise InputError("the elbow plot needs matplotlib: pip install 'mervane[plot]'")
        print("mervane-cluster: no elbow plot without matplotlib (pip install 'mervane[plot]')", file=sys.stderr)
        elbow = None

    on_cluster = args.scheduler or args.workers
    # Reading starts now, while the estimator's modules load.
    batches = (
        None
        if on_cluster
        else ReadAhead(reader.batches(rows_per_batch), read_ahead_depth(rows_per_batch, reader.n_columns))
    )
    try:
        from mervane_sklearn import StreamingKMeans
    except BaseException:
        if batches is not None:
            batches.close()
        raise

    model = StreamingKMeans(args.k[0], coreset_size=args.coreset_size, random_state=args.seed)
    if on_cluster:
        from . import dask as on_dask

        with on_dask.connect(args.scheduler, args.workers) as client:
            model = on_dask.summarize_files(
                reader.parts, model, columns=args.columns, header=args.header, batch_rows=rows_per_batch, client=client
            )
        n_rows = round(model.coreset_weights_.sum()) if hasattr(model, "coreset_weights_") else 0
    else:
        n_rows = first_pass(reader, model, batches, args.quiet)
    if n_rows == 0:
        raise InputError(f"{reader.label}: no data rows")
    n_points = len(model.coreset_weights_)
    if args.k[-1] > n_points:
        raise InputError(
            f"--k {args.k[-1]} needs at least {args.k[-1]} distinct points; the coreset of {reader.label} has {n_points}"
        )

    # One copy of the estimator per k, each clustering the same coreset.
    models = {}
    for k in args.k:
        models[k] = copy.deepcopy(model).set_params(n_clusters=k)
        models[k].cluster_centers_  # noqa: B018  (clusters now, once)

    several = len(args.k) > 1
    exact = None
    pending = PendingOutputs()
    try:
        if args.output:
            suffix = Path(args.output).suffix.lower()
            for k, m in models.items():
                write_matrix(
                    pending.new(per_k_path(args.output, k, several)),
                    suffix,
                    m.cluster_centers_,
                    _selected_names(reader),
                )
        if args.coreset:
            with open(pending.new(args.coreset), "wb") as f:
                np.savez(
                    f,
                    points=model.coreset_points_,
                    weights=model.coreset_weights_,
                    means=model.coreset_means_,
                    spreads=model.coreset_spread_,
                )
        if args.labels:
            suffix = Path(args.labels).suffix.lower()
            writers = {k: LabelWriter(pending.new(per_k_path(args.labels, k, several)), suffix, n_rows) for k in models}
            try:
                exact = label_pass(reader, models, writers, rows_per_batch, args.quiet)
            finally:
                for w in writers.values():
                    w.close()
        if elbow is not None:
            draw_elbow(pending.new(elbow), models, f"{Path(reader.label).name}: {n_rows:,} rows", exact)
        pending.commit()
    finally:
        pending.discard()

    print(f"{reader.label}: {n_rows:,} rows x {reader.n_columns} columns, coreset of {n_points:,} weighted points")
    print(table(models, exact))
    for k in models:
        if args.output:
            print(f"centres (k={k}): {per_k_path(args.output, k, several)}")
    if args.labels:
        for k in models:
            print(f"labels (k={k}): {per_k_path(args.labels, k, several)}")
    if args.coreset:
        print(f"coreset: {args.coreset}")
    if elbow is not None:
        print(f"elbow plot: {elbow}")
    return 0


def _selected_names(reader):
    return reader.selected_names


def main(argv=None) -> int:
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
