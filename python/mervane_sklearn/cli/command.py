"""One run of the command, step by step: what can be refused is refused before the input is read;
one pass summarizes it; every k is clustered from the summary; the outputs are written together,
the labels by a second pass; the figures are printed."""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, cast

import numpy as np

from .._errors import InputError
from ..readers import STDIN, FilePart, InputReader, ReadAhead, Selection, batch_rows, open_input, read_ahead_depth
from .outputs import (
    CENTRE_SUFFIXES,
    LABEL_SUFFIXES,
    LabelWriter,
    PendingOutputs,
    check_destination,
    check_no_clash,
    check_writable,
    elbow_destination,
    per_k_path,
    read_coreset,
    write_coreset,
    write_matrix,
)
from .passes import first_pass, label_pass, lloyd_passes
from .report import draw_elbow, have_matplotlib, table

if TYPE_CHECKING:
    from .._clustering import Clustering, StreamSummary
    from .._kmeans import StreamingKMeans


@dataclass
class Plan:
    """A request checked before any row is read: the input opened, the rows of a batch, and the
    elbow plot's destination (None for none); for a coreset saved by an earlier run, its summary
    (there is then no pass)."""

    args: argparse.Namespace
    selection: Selection
    reader: InputReader | SavedInput
    rows_per_batch: int
    elbow: Path | None
    saved: StreamSummary | None = None

    @property
    def several(self) -> bool:
        """Several k: one output file per k."""
        return len(self.args.k) > 1


@dataclass
class SavedInput:
    """A coreset file given as the input, as the steps after the pass see an input."""

    label: str
    n_columns: int
    parts: list[FilePart]
    selected_names: None = None
    skipped_names: tuple[()] = ()
    dropped: int = 0


def open_saved(args: argparse.Namespace) -> tuple[SavedInput, StreamSummary]:
    """The coreset file of an earlier run, to cluster again for other k: there are no rows to read
    again, and its columns are those it was made of."""
    from .._clustering import StreamSummary

    if len(args.input) > 1:
        raise InputError(f"{args.input[0]}: a coreset file is clustered alone: give it as the only input")
    path = Path(args.input[0])
    if not path.is_file():
        raise InputError(f"{path}: no such file or directory")
    summary = read_coreset(path)
    refused = [
        option
        for option, given in (
            ("--passes", args.passes > 1),
            ("--labels", args.labels),
            ("--columns", args.columns),
            ("--exclude", args.exclude),
            ("--all-numeric", args.all_numeric),
            ("--header/--no-header", args.header is not None),
            ("--format", args.format),
            ("--scheduler/--workers", args.scheduler or args.workers),
            ("--delimiter", args.delimiter),
            ("--drop-missing", args.drop_missing),
        )
        if given
    ]
    if refused:
        raise InputError(
            f"{path}: {refused[0]} does not apply to a coreset file, which holds no rows, only the summary "
            "of the columns it was made of"
        )
    saved = StreamSummary.saved(summary, random_state=args.seed, metric=args.metric)
    return SavedInput(str(path), summary.points.shape[1], [FilePart(path)]), saved


def is_saved_coreset(args: argparse.Namespace) -> bool:
    return any(Path(item).suffix.lower() == ".npz" for item in args.input)


def run(args: argparse.Namespace) -> int:
    plan = prepare(args)
    model, n_rows = summarize(plan)
    clusterings = cluster_each_k(plan, model)
    exact = write_outputs(plan, model, clusterings, n_rows)
    try:
        report(plan, model, clusterings, exact, n_rows)
        sys.stdout.flush()
    except BrokenPipeError:
        # What reads the output stopped early (| head -1): the files are written, the run is done.
        # What is left in the buffer goes nowhere, not into an error at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    return 0


def prepare(args: argparse.Namespace) -> Plan:
    """Everything that can be refused before the pass is refused before it: every file of the
    input is opened, every destination checked."""
    if STDIN in args.input:
        refuse_for_stdin(args)
    selection = Selection(
        columns=tuple(args.columns) if args.columns else None,
        exclude=tuple(args.exclude),
        all_numeric=args.all_numeric,
        delimiter=args.delimiter,
        drop_missing=args.drop_missing,
    )
    if args.passes > 1 and args.metric == "cosine":
        raise InputError(
            "--passes runs Euclidean Lloyd passes, whose centres are not unit vectors: "
            "it does not apply to --metric cosine yet"
        )
    if args.drop_missing and args.labels:
        raise InputError(
            "--labels writes a label for every row of the input, and --drop-missing leaves some out: "
            "the labels would not line up with the rows; drop the rows from the input first"
        )
    saved = None
    reader: InputReader | SavedInput
    if is_saved_coreset(args):
        reader, saved = open_saved(args)
    else:
        reader = open_input(args.input, selection, args.header, args.format)
    rows_per_batch = batch_rows(args.batch_size, reader.n_columns)
    if saved is None and args.k[-1] > args.coreset_size:
        raise InputError(
            f"--k {args.k[-1]} needs at least {args.k[-1]} distinct points, and the coreset keeps at most "
            f"--coreset-size {args.coreset_size}: raise --coreset-size"
        )
    if args.output:
        check_destination(args.output, CENTRE_SUFFIXES, "output")
    if args.labels:
        check_destination(args.labels, LABEL_SUFFIXES, "labels")
    if args.coreset:
        check_destination(args.coreset, (".npz",), "coreset")
    elbow = elbow_destination(args)
    if elbow is not None and not have_matplotlib():
        if args.elbow:
            raise InputError("the elbow plot needs matplotlib: pip install matplotlib")
        print("mervane-cluster: no elbow plot without matplotlib (pip install matplotlib)", file=sys.stderr)
        elbow = None
    destinations = every_destination(args, len(args.k) > 1, elbow)
    check_no_clash(destinations, [part.path for part in reader.parts])
    for _, path in destinations:
        check_writable(path)
    if not args.output:
        print("mervane-cluster: no -o CENTRES given: the centres will not be saved", file=sys.stderr)
    return Plan(args, selection, reader, rows_per_batch, elbow, saved)


def every_destination(args: argparse.Namespace, several: bool, elbow: Path | None) -> list[tuple[str, Path]]:
    """Every file the run is to write, with the option that names it."""
    destinations = []
    for option, path in (("-o", args.output), ("--labels", args.labels)):
        if path:
            destinations += [(option, per_k_path(path, k, several)) for k in args.k]
    if args.coreset:
        destinations.append(("--coreset", Path(args.coreset)))
    if elbow is not None:
        destinations.append(("the elbow plot", elbow))
    return destinations


def refuse_for_stdin(args: argparse.Namespace) -> None:
    """What standard input, read once and nowhere but here, cannot give."""
    if args.labels:
        raise InputError(
            "--labels needs a second pass over the input, and standard input can be read only once: "
            "save the stream to a file (compressed if need be) and give that"
        )
    if args.scheduler or args.workers:
        raise InputError("a Dask cluster reads the input one file per task: standard input is no file")
    if args.passes > 1:
        raise InputError(
            "--passes needs to read the input again, and standard input can be read only once: "
            "save the stream to a file (compressed if need be) and give that"
        )


def summarize(plan: Plan) -> tuple[StreamingKMeans | StreamSummary, int]:
    """The summary of every row, here or one task per file on a Dask cluster, and the rows."""
    if plan.saved is not None:
        return plan.saved, round(float(plan.saved.coreset_weights_.sum()))
    args, reader = plan.args, plan.reader
    assert isinstance(reader, InputReader)
    on_cluster = args.scheduler or args.workers
    # Reading starts now, while the modules load. Here the summary is kept by the engine alone (the
    # estimator's coreset and seed rule, without scikit-learn); a Dask cluster's tasks summarize
    # with the estimator itself.
    batches = (
        None
        if on_cluster
        else ReadAhead(reader.batches(plan.rows_per_batch), read_ahead_depth(plan.rows_per_batch, reader.n_columns))
    )
    Summarizer: type[StreamingKMeans] | type[StreamSummary]
    try:
        if batches is None:
            from .._kmeans import StreamingKMeans as Summarizer
        else:
            from .._clustering import StreamSummary as Summarizer
    except BaseException:
        if batches is not None:
            batches.close()
        raise
    model = Summarizer(args.k[0], coreset_size=args.coreset_size, random_state=args.seed, metric=args.metric)
    if batches is None:  # on a cluster
        from .. import dask as on_dask

        with on_dask.connect(args.scheduler, args.workers) as client:
            model = on_dask.summarize_files(
                reader.parts,
                cast("StreamingKMeans", model),  # on a cluster the estimator summarizes
                columns=plan.selection,
                header=args.header,
                batch_rows=plan.rows_per_batch,
                client=client,
                format=args.format,
            )
        n_rows = round(model.coreset_weights_.sum()) if hasattr(model, "coreset_weights_") else 0
    else:
        n_rows = first_pass(reader, model, batches, args.quiet)
    if n_rows == 0:
        raise InputError(f"{reader.label}: no data rows")
    return model, n_rows


def cluster_each_k(plan: Plan, model: StreamingKMeans | StreamSummary) -> dict[int, Clustering]:
    """Every k's clustering of the one summary, as the estimator would cluster it at that k."""
    ks = plan.args.k
    # Copies of a row are one point however the coreset weighs them (the engine would refuse them).
    n_points = len(np.unique(model.coreset_means_[model.coreset_weights_ > 0], axis=0))
    if ks[-1] > n_points:
        raise InputError(
            f"--k {ks[-1]} needs at least {ks[-1]} distinct points; the coreset of {plan.reader.label} has {n_points}"
        )
    return {k: model._clustering_at(k) for k in ks}


def write_outputs(
    plan: Plan, model: StreamingKMeans | StreamSummary, clusterings: dict[int, Clustering], n_rows: int
) -> dict[int, float] | None:
    """Writes every output, moved into place together once all are written; returns the exact
    cost of every k when the labels' pass measured it."""
    args, reader = plan.args, plan.reader
    exact = None
    with PendingOutputs() as pending:
        try:
            if args.passes > 1:
                exact = refine_each_k(plan, model, clusterings, pending, n_rows)
            if args.output:
                suffix = Path(args.output).suffix.lower()
                for k, clustering in clusterings.items():
                    destination = pending.new(per_k_path(args.output, k, plan.several))
                    write_matrix(destination, suffix, clustering.centers, reader.selected_names)
            if args.coreset:
                write_coreset(pending.new(args.coreset), model)
            if args.labels and exact is None:
                suffix = Path(args.labels).suffix.lower()
                writers = {
                    k: LabelWriter(pending.new(per_k_path(args.labels, k, plan.several)), suffix, n_rows)
                    for k in clusterings
                }
                # A saved coreset, which has no rows to label, was refused --labels.
                assert not isinstance(reader, SavedInput)
                try:
                    exact = label_pass(
                        reader, clusterings, writers, plan.rows_per_batch, n_rows, args.quiet, metric=args.metric
                    )
                finally:
                    for w in writers.values():
                        w.close()
            if plan.elbow is not None:
                draw_elbow(pending.new(plan.elbow), clusterings, f"{Path(reader.label).name}: {n_rows:,} rows", exact)
            pending.commit()
        except OSError as e:
            raise pending.said_of_destination(e) from None
    return exact


def refine_each_k(
    plan: Plan,
    model: StreamingKMeans | StreamSummary,
    clusterings: dict[int, Clustering],
    pending: PendingOutputs,
    n_rows: int,
) -> dict[int, float]:
    """--passes: Lloyd passes over the input from every k's centres, the labels written by the last;
    each k's clustering becomes its refined centres (the coreset's estimate and bound of those), and
    the exact cost of the last pass's clusters around them is returned."""
    from .._clustering import Clustering, StreamSummary

    args, reader = plan.args, plan.reader
    # A saved coreset, which has no rows to pass over, was refused --passes.
    assert not isinstance(reader, SavedInput)
    writers = None
    if args.labels:
        suffix = Path(args.labels).suffix.lower()
        writers = {
            k: LabelWriter(pending.new(per_k_path(args.labels, k, plan.several)), suffix, n_rows) for k in clusterings
        }
    try:
        centers, exact = lloyd_passes(
            reader,
            {k: c.centers for k, c in clusterings.items()},
            args.passes - 1,
            writers,
            plan.rows_per_batch,
            n_rows,
            args.quiet,
        )
    finally:
        for w in (writers or {}).values():
            w.close()
    summary = model.summary() if isinstance(model, StreamSummary) else model._summary_cache().summary
    for k, c in clusterings.items():
        clusterings[k] = Clustering(centers[k], summary.estimate(centers[k]), summary.bound(centers[k]), c.n_iter)
    return exact


def report(
    plan: Plan,
    model: StreamingKMeans | StreamSummary,
    clusterings: dict[int, Clustering],
    exact: dict[int, float] | None,
    n_rows: int,
) -> None:
    args, reader = plan.args, plan.reader
    n_points = len(model.coreset_weights_)
    print(f"{reader.label}: {n_rows:,} rows x {reader.n_columns} columns, coreset of {n_points:,} weighted points")
    if reader.skipped_names:
        print(f"left out, not numbers: {', '.join(reader.skipped_names)}")
    if reader.dropped:
        print(f"dropped {reader.dropped:,} rows with a missing or non-finite value (--drop-missing)")
    print(table(clusterings, exact))
    for k in clusterings:
        if args.output:
            print(f"centres (k={k}): {per_k_path(args.output, k, plan.several)}")
    if args.labels:
        for k in clusterings:
            print(f"labels (k={k}): {per_k_path(args.labels, k, plan.several)}")
    if args.coreset:
        print(f"coreset: {args.coreset}")
    if plan.elbow is not None:
        print(f"elbow plot: {plan.elbow}")
