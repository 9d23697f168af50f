"""The passes over the input: the first feeds the estimator, the second (for --labels) assigns each
row to its nearest centre of every k, --passes adds Lloyd passes; all under a progress bar."""

from __future__ import annotations

import sys
from collections.abc import Callable, Mapping
from types import TracebackType
from typing import TYPE_CHECKING

from .._cosine import ZeroRowError
from .._errors import InputError
from ..readers import Batch, InputReader, ReadAhead, read_ahead_depth
from .outputs import LabelWriter

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray
    from tqdm import tqdm

    from .._clustering import Clustering, StreamSummary


class Progress:
    """The progress bar of a pass, over the rows of every file, `total` of them if known (or
    expected); or, where the rows are not known but the files' sizes are (compressed files), over
    the bytes of the files read so far (`bytes_read`, of `total`), the rows counted beside. It is
    drawn once the first batch has arrived, so a run refused on its first rows prints its one line
    and nothing else; and only on a terminal, not into a log. A pass read to its end ends at 100%,
    however far the estimate was."""

    def __init__(self, total: int | None, quiet: bool, desc: str, bytes_read: Callable[[], int] | None = None) -> None:
        self.total, self.quiet, self.desc, self.bytes_read = total, quiet, desc, bytes_read
        self.bar: tqdm | None = None

    def update(self, rows_so_far: int, rows: int) -> None:
        if self.bar is None:
            from tqdm import tqdm

            self.bar = tqdm(
                total=self.total,
                unit="B" if self.bytes_read else " rows",
                unit_scale=True,
                unit_divisor=1024 if self.bytes_read else 1000,
                desc=self.desc,
                disable=True if self.quiet else None,  # None: drawn on a terminal only
                file=sys.stderr,
                dynamic_ncols=True,
            )
        if self.bytes_read is not None:
            self.bar.set_postfix_str(f"{rows_so_far:,} rows", refresh=False)
            self.bar.update(self.bytes_read() - self.bar.n)
            return
        self.bar.total = max(self.total, rows_so_far) if self.total is not None else None
        self.bar.update(rows)

    def finish(self) -> None:
        """The pass has read everything: what was read is the whole, however far the estimate was."""
        if self.bar is not None and self.bar.total is not None:
            if self.bytes_read is None:
                self.bar.total = self.bar.n
            self.bar.update(self.bar.total - self.bar.n)

    def __enter__(self) -> Progress:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        if self.bar is not None:
            self.bar.close()


def first_pass(reader: InputReader, model: StreamSummary, batches: ReadAhead[Batch], quiet: bool) -> int:
    """Feeds the model every batch of `batches` (a ReadAhead of the reader's) and returns the rows."""
    rows = 0
    total, bytes_read = reader.estimated_rows(), None
    if total is None and reader.total_bytes is not None:
        total, bytes_read = reader.total_bytes, reader.bytes_read
    with batches, Progress(total, quiet, "reading", bytes_read) as bar:
        for batch in batches:
            try:
                model.partial_fit(batch)
            except ZeroRowError as zero:
                where = f"{reader.label}: data row {rows + zero.row + 1}"
                raise InputError(f"{where} is zero: --metric cosine needs rows with a direction") from None
            rows += len(batch)
            bar.update(rows, len(batch))
        bar.finish()
    return rows


def label_pass(
    reader: InputReader,
    clusterings: Mapping[int, Clustering],
    writers: Mapping[int, LabelWriter],
    batch_rows: int,
    n_rows: int,
    quiet: bool,
    metric: str = "euclidean",
) -> dict[int, float]:
    """Writes each row's nearest centre (as predict finds it) and returns, for every k, the exact
    cost over all rows, which the second pass gives for free; the first pass counted the rows.
    metric="cosine": of the normalised rows, the cost in 1 - cos = |x - c|^2 / 2."""
    from .._cosine import normalised
    from .._nearest import nearest_centers

    costs = dict.fromkeys(clusterings, 0.0)
    rows = 0
    with (
        ReadAhead(reader.batches(batch_rows), read_ahead_depth(batch_rows, reader.n_columns)) as batches,
        Progress(n_rows, quiet, "labelling") as bar,
    ):
        for batch in batches:
            if metric == "cosine":
                batch = normalised(batch)
            for k, clustering in clusterings.items():
                labels, _, total = nearest_centers(batch, clustering.centers, metric=metric)
                writers[k].write(labels)
                costs[k] += total
            rows += len(batch)
            bar.update(rows, len(batch))
        bar.finish()
    return costs


def lloyd_passes(
    reader: InputReader,
    centers: Mapping[int, NDArray[np.float64]],
    passes: int,
    writers: Mapping[int, LabelWriter] | None,
    batch_rows: int,
    n_rows: int,
    quiet: bool,
) -> tuple[dict[int, NDArray[np.float64]], dict[int, float]]:
    """`passes` Lloyd passes over the input from every k's centres, each printing the exact cost of
    the centres it started from; the last one writes the labels (its assignment, whose clusters
    the returned centres are the means of). Returns every k's centres after the last pass and the
    exact cost of the last pass's clusters around them."""
    from .._lloyd import LloydPass

    current = dict(centers)
    final: dict[int, float] = {}
    for number in range(1, passes + 1):
        last = number == passes
        sums = {k: LloydPass(c) for k, c in current.items()}
        rows = 0
        with (
            ReadAhead(reader.batches(batch_rows), read_ahead_depth(batch_rows, reader.n_columns)) as batches,
            Progress(n_rows, quiet, f"Lloyd pass {number}/{passes}") as bar,
        ):
            for batch in batches:
                for k, one in sums.items():
                    labels = one.add(batch, labels=last and writers is not None)
                    if labels is not None and writers is not None:
                        writers[k].write(labels)
                rows += len(batch)
                bar.update(rows, len(batch))
        for k, one in sums.items():
            print(f"Lloyd pass {number}/{passes}, k={k}: cost over all rows {one.cost:.6g}", flush=True)
            current[k] = one.next_centers()
            final[k] = one.next_cost()
    return current, final
