"""One run of the command, step by step: what can be refused is refused before the input is read;
one pass summarises it; every k is clustered from the summary; the outputs are written together,
the labels by a second pass; the figures are printed."""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from .._errors import InputError
from ..readers import STDIN, InputReader, ReadAhead, Selection, batch_rows, open_input, read_ahead_depth
from .outputs import (
    CENTRE_SUFFIXES,
    LABEL_SUFFIXES,
    LabelWriter,
    PendingOutputs,
    check_destination,
    elbow_destination,
    per_k_path,
    write_coreset,
    write_matrix,
)
from .passes import first_pass, label_pass
from .report import draw_elbow, have_matplotlib, table

if TYPE_CHECKING:
    from .._clustering import Clustering, StreamSummary
    from .._kmeans import StreamingKMeans


@dataclass
class Plan:
    """A request checked before any row is read: the input opened, the rows of a batch, and the
    elbow plot's destination (None for none)."""

    args: argparse.Namespace
    selection: Selection
    reader: InputReader
    rows_per_batch: int
    elbow: Path | None

    @property
    def several(self) -> bool:
        """Several k: one output file per k."""
        return len(self.args.k) > 1


def run(args: argparse.Namespace) -> int:
    plan = prepare(args)
    model, n_rows = summarise(plan)
    clusterings = cluster_each_k(plan, model)
    exact = write_outputs(plan, model, clusterings, n_rows)
    report(plan, model, clusterings, exact, n_rows)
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
    )
    reader = open_input(args.input, selection, args.header, args.format)
    rows_per_batch = batch_rows(args.batch_size, reader.n_columns)
    if args.output:
        check_destination(args.output, CENTRE_SUFFIXES, "output")
    if args.labels:
        check_destination(args.labels, LABEL_SUFFIXES, "labels")
    if args.coreset:
        check_destination(args.coreset, (".npz",), "coreset")
    elbow = elbow_destination(args)
    if elbow is not None and not have_matplotlib():
        if args.elbow:
            raise InputError("the elbow plot needs matplotlib: pip install 'mervane[plot]'")
        print("mervane-cluster: no elbow plot without matplotlib (pip install 'mervane[plot]')", file=sys.stderr)
        elbow = None
    return Plan(args, selection, reader, rows_per_batch, elbow)


def refuse_for_stdin(args: argparse.Namespace) -> None:
    """What standard input, read once and nowhere but here, cannot give."""
    if args.labels:
        raise InputError(
            "--labels needs a second pass over the input, and standard input can be read only once: "
            "save the stream to a file (compressed if need be) and give that"
        )
    if args.scheduler or args.workers:
        raise InputError("a Dask cluster reads the input one file per task: standard input is no file")


def summarise(plan: Plan) -> tuple[StreamingKMeans | StreamSummary, int]:
    """The summary of every row, here or one task per file on a Dask cluster, and the rows."""
    args, reader = plan.args, plan.reader
    on_cluster = args.scheduler or args.workers
    # Reading starts now, while the modules load. Here the summary is kept by the engine alone (the
    # estimator's coreset and seed rule, without scikit-learn); a Dask cluster's tasks summarise
    # with the estimator itself.
    batches = (
        None
        if on_cluster
        else ReadAhead(reader.batches(plan.rows_per_batch), read_ahead_depth(plan.rows_per_batch, reader.n_columns))
    )
    try:
        if batches is None:
            from .._kmeans import StreamingKMeans as Summariser
        else:
            from .._clustering import StreamSummary as Summariser
    except BaseException:
        if batches is not None:
            batches.close()
        raise
    model = Summariser(args.k[0], coreset_size=args.coreset_size, random_state=args.seed, metric=args.metric)
    if batches is None:  # on a cluster
        from .. import dask as on_dask

        with on_dask.connect(args.scheduler, args.workers) as client:
            model = on_dask.summarize_files(
                reader.parts,
                model,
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
    n_points = len(model.coreset_weights_)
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
        if args.output:
            suffix = Path(args.output).suffix.lower()
            for k, clustering in clusterings.items():
                destination = pending.new(per_k_path(args.output, k, plan.several))
                write_matrix(destination, suffix, clustering.centers, reader.selected_names)
        if args.coreset:
            write_coreset(pending.new(args.coreset), model)
        if args.labels:
            suffix = Path(args.labels).suffix.lower()
            writers = {
                k: LabelWriter(pending.new(per_k_path(args.labels, k, plan.several)), suffix, n_rows)
                for k in clusterings
            }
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
