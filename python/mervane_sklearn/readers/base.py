"""What every format's reader provides: one file's selected columns as batches of float64 rows."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import ClassVar

import numpy as np
from numpy.typing import NDArray

# A batch of rows as the readers deliver it: C-ordered float64, every value finite.
Batch = NDArray[np.float64]


class FileReader(ABC):
    """The reader of one file of one format. Opening it reads what the file says of itself (its
    columns, their names and types, and its rows where it records them) and refuses a file or a
    column selection that cannot be read; batches() then reads the rows, once per call.

    A format is registered for the suffixes it reads (formats.FORMATS); every reader is made as
    ``cls(path, columns, header)``, those that have no header row ignoring the last."""

    # Lower-case suffixes of the files this format reads.
    suffixes: ClassVar[tuple[str, ...]]
    # How messages list the format among those known, e.g. (".csv", ".tsv") or (".arrow/.feather",).
    shown_as: ClassVar[tuple[str, ...]]
    # The name pyarrow.dataset gives the format, for reading hive partition keys from the paths of
    # a directory of such files; None where the keys are not read.
    dataset_format: ClassVar[str | None] = None

    path: Path
    # The file's column names, or None when it has none; its number of columns.
    names: list[str] | None
    width: int
    # Indices of the selected columns, in the order asked for.
    columns: list[int]
    # The rows the file holds, when the file says so without being read; None when only reading it
    # all would tell (text).
    n_rows: int | None

    @abstractmethod
    def __init__(self, path: Path, columns: Sequence[str] | None, header: bool | None) -> None: ...

    def estimated_rows(self) -> int | None:
        """Rows to expect, for a progress bar: n_rows where known, else a guess, or None."""
        return self.n_rows

    @abstractmethod
    def batches(self, rows: int) -> Iterator[Batch]:
        """The selected columns of every row, `rows` rows a batch (the last one shorter)."""
