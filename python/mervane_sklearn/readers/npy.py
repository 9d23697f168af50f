"""NumPy's .npy files: a two-dimensional array of real numbers, memory-mapped."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from pathlib import Path

import numpy as np

from .._errors import InputError
from .base import Batch, FileReader
from .cells import check_finite, pick_columns


class NpyReader(FileReader):
    suffixes = (".npy",)
    shown_as = (".npy",)

    def __init__(self, path: Path, columns: Sequence[str] | None, header: bool | None = None) -> None:
        self.path = path
        try:
            self.array = np.load(path, mmap_mode="r", allow_pickle=False)
        except (ValueError, EOFError) as e:  # not an .npy file, object arrays, a header numpy cannot read
            raise InputError(f"{path}: not a readable .npy array of numbers ({e})") from None
        if not isinstance(self.array, np.ndarray) or self.array.dtype.fields is not None:
            raise InputError(f"{path}: not a plain array of numbers")
        if self.array.ndim != 2:
            raise InputError(
                f"{path}: the array has shape {self.array.shape}; expected 2 dimensions, one row per point"
            )
        dtype = self.array.dtype
        if not (np.issubdtype(dtype, np.number) or dtype == np.bool_) or np.iscomplexobj(self.array):
            raise InputError(f"{path}: the array holds {dtype}, not real numbers")
        self.names = None
        self.width = self.array.shape[1]
        self.columns = pick_columns(columns, None, self.width, path)
        self.n_rows = self.array.shape[0]

    def batches(self, rows: int) -> Iterator[Batch]:
        whole = self.columns == list(range(self.array.shape[1]))
        for start in range(0, self.array.shape[0], rows):
            part = self.array[start : start + rows]
            batch = np.array(part if whole else part[:, self.columns], dtype=np.float64)
            check_finite(batch, start, self.path, self.columns, None)
            yield batch
