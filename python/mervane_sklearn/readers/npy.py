"""NumPy's .npy files: a two-dimensional array of real numbers, memory-mapped where it is a file read
as it is, else read front to back from its stream (a pipe, a decompressed .npy.gz)."""

from __future__ import annotations

import io
from collections.abc import Iterator

import numpy as np
import pyarrow as pa

from .._errors import InputError
from .base import Batch, FileReader
from .cells import Selection, check_finite, select
from .sources import ByteStream, Source, read_exactly

MAGIC = b"\x93NUMPY"


class _Head(io.RawIOBase):
    """The first bytes of a stream as a file numpy reads an array's header from."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview) -> int:  # type: ignore[override]
        n = min(len(buffer), len(self.data) - self.at)
        buffer[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n


class NpyReader(FileReader):
    suffixes = (".npy",)
    shown_as = (".npy",)
    streams = True

    def __init__(self, source: Source, selection: Selection, header: bool | None = None) -> None:
        self.source, self.name = source, source.name
        self.array: np.ndarray | None = None
        if source.path is not None and source.compression is None:
            try:
                self.array = np.load(source.path, mmap_mode="r", allow_pickle=False)
            except (ValueError, EOFError) as e:  # not an .npy file, object arrays, a header numpy cannot read
                raise InputError(f"{self.name}: not a readable .npy array of numbers ({e})") from None
            if not isinstance(self.array, np.ndarray) or self.array.dtype.fields is not None:
                raise InputError(f"{self.name}: not a plain array of numbers")
            shape, dtype = self.array.shape, self.array.dtype
        else:
            shape, dtype, self._header_bytes = self._read_header()
        if len(shape) != 2:
            raise InputError(f"{self.name}: the array has shape {shape}; expected 2 dimensions, one row per point")
        if not (np.issubdtype(dtype, np.number) or dtype == np.bool_) or np.issubdtype(dtype, np.complexfloating):
            raise InputError(f"{self.name}: the array holds {dtype}, not real numbers")
        self.shape, self.dtype = shape, dtype
        self.names = None
        self.width = shape[1]
        self.columns, self.skipped = select(selection, None, self.width, [None] * self.width, self.name)
        self.keeps_missing = selection.drop_missing
        self.n_rows = shape[0]

    def _read_header(self) -> tuple[tuple[int, ...], np.dtype, int]:
        """The shape and type the stream's header gives, and the header's length in bytes."""
        head = self.source.head(1 << 16)
        if not head:
            raise InputError(f"{self.name}: {'standard input' if self.source.path is None else 'the file'} is empty")
        f = _Head(head)
        try:
            version = np.lib.format.read_magic(f)
            read = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
            shape, fortran, dtype = read(f)
        except ValueError as e:
            raise InputError(f"{self.name}: not a readable .npy array of numbers ({e})") from None
        if dtype.hasobject or dtype.fields is not None:
            raise InputError(f"{self.name}: not a plain array of numbers")
        if fortran and len(shape) == 2 and shape[0] > 1 and shape[1] > 1:
            raise InputError(
                f"{self.name}: the array is stored column by column (Fortran order), which cannot be read "
                "as a stream; save it row by row (numpy.ascontiguousarray)"
            )
        return shape, dtype, f.at

    def batches(self, rows: int) -> Iterator[Batch]:
        if self.array is not None:
            yield from self._mapped(self.array, rows)
        else:
            yield from self._streamed(rows)

    def _mapped(self, array: np.ndarray, rows: int) -> Iterator[Batch]:
        whole = self.columns == list(range(array.shape[1]))
        for start in range(0, array.shape[0], rows):
            part = array[start : start + rows]
            batch = np.array(part if whole else part[:, self.columns], dtype=np.float64)
            check_finite(batch, start, self.name, self.columns, None, self.keeps_missing)
            yield batch

    def _streamed(self, rows: int) -> Iterator[Batch]:
        stream: ByteStream = self.source.open()
        try:
            read_exactly(stream, self._header_bytes)
            n_rows, width = self.shape
            row_bytes = width * self.dtype.itemsize
            whole = self.columns == list(range(width))
            for start in range(0, n_rows, rows):
                want = min(rows, n_rows - start)
                try:
                    data = read_exactly(stream, want * row_bytes)
                except (OSError, pa.ArrowException) as e:
                    if self.source.compression is None:
                        raise
                    raise self.source.read_error(e, f"after row {start:,}" if start else None) from None
                if len(data) < want * row_bytes:
                    got = start + len(data) // max(row_bytes, 1)
                    raise InputError(
                        f"{self.name}: the array's header says {n_rows:,} rows; the data ends after {got:,}"
                    )
                part = np.frombuffer(data, dtype=self.dtype).reshape(want, width)
                batch = np.array(part if whole else part[:, self.columns], dtype=np.float64)
                check_finite(batch, start, self.name, self.columns, None, self.keeps_missing)
                yield batch
        finally:
            self.source.close()
