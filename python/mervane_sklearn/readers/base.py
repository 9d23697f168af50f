"""What every format's reader provides: one file's selected columns as batches of float64 rows."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterator
from typing import ClassVar

import numpy as np
from numpy.typing import NDArray

from .cells import Selection
from .sources import Source

# A batch of rows as the readers deliver it: C-ordered float64, every value finite (but where the
# reader keeps_missing).
Batch = NDArray[np.float64]


class FileReader(ABC):
    """The reader of one input of one format. Opening it reads what the input says of itself (its
    columns, their names and types, and its rows where it records them) and refuses an input or a
    column selection that cannot be read; batches() then reads the rows, once per call (once in
    all for standard input).

    A format is registered for the suffixes it reads (formats.FORMATS); every reader is made as
    ``cls(source, selection, header)``, those that have no header row ignoring the last."""

    # Lower-case suffixes of the files this format reads.
    suffixes: ClassVar[tuple[str, ...]]
    # How messages list the format among those known, e.g. (".csv", ".tsv") or (".arrow/.feather",).
    shown_as: ClassVar[tuple[str, ...]]
    # The name pyarrow.dataset gives the format, for reading hive partition keys from the paths of
    # a directory of such files; None where the keys are not read.
    dataset_format: ClassVar[str | None] = None
    # Whether the format is read front to back, and so from a pipe or while it is decompressed;
    # those that seek in their files are not.
    streams: ClassVar[bool] = False

    source: Source
    # How messages name the input: its path, or <stdin>.
    name: str
    # The file's column names, or None when it has none; its number of columns.
    names: list[str] | None
    width: int
    # Indices of the selected columns, in the order asked for.
    columns: list[int]
    # The rows the file holds, when the file says so without being read; None when only reading it
    # all would tell (text).
    n_rows: int | None
    # Indices of the columns that hold no numbers, left out because every numeric one was asked for.
    skipped: list[int] = []
    # Whether a missing or non-finite value comes through as NaN or an infinity (--drop-missing: the
    # rows that hold one are dropped by the caller, inputs.PartReader), rather than being refused.
    keeps_missing: bool = False
    # Whether the format is delimited text, whose delimiter --delimiter may name.
    delimited: ClassVar[bool] = False

    @abstractmethod
    def __init__(self, source: Source, selection: Selection, header: bool | None) -> None: ...

    def estimated_rows(self) -> int | None:
        """Rows to expect, for a progress bar: n_rows where known, else a guess, or None."""
        return self.n_rows

    @abstractmethod
    def batches(self, rows: int) -> Iterator[Batch]:
        """The selected columns of every row, `rows` rows a batch (the last one shorter)."""
