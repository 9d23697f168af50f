"""An input of several files as one stream: files, directories and globs expanded in order, and
hive-style partition keys (key=value directories) read from the paths as constant columns."""

from __future__ import annotations

import dataclasses
import glob
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa

from .._errors import InputError
from .base import Batch, FileReader
from .cells import Selection
from .formats import format_of, known_compressions, known_types, open_reader
from .sources import STDIN, STDIN_NAME, split_name

# What names an input: one path, directory or glob, or several.
Inputs = str | os.PathLike[str] | Sequence[str | os.PathLike[str]]
# Partition keys as pyarrow.dataset reads them from a path: numbers, or text it could not read as one.
PartitionKeys = Mapping[str, Any]


class FilePart:
    """One file of an input and the values of its hive-style partition keys (key=value directories):
    all a worker needs to read it."""

    def __init__(self, path: str | os.PathLike[str], keys: PartitionKeys | None = None) -> None:
        self.path = Path(path)
        self.keys = dict(keys or {})

    def __repr__(self) -> str:
        return f"FilePart({str(self.path)!r}, {self.keys!r})"


def _expand(inputs: Sequence[str | os.PathLike[str]], format: str | None) -> tuple[list[Path], Path | None]:
    """The files named by the inputs (files, directories, globs), in order, and the directory that
    holds the partition keys when a directory was given. A directory's files are those of a known
    type, or with `format` every one; hidden ones (.name, _name) are not."""
    files: list[Path] = []
    base = None
    if len(inputs) > 1 and any(str(item) == STDIN for item in inputs):
        raise InputError(f"{STDIN}: standard input is read alone: give it as the only input")
    for item in inputs:
        item = str(item)
        path = Path(item)
        if path.is_dir():
            found = sorted(
                p
                for p in path.rglob("*")
                if p.is_file()
                and (format is not None or format_of(p) is not None)
                and not any(part.startswith((".", "_")) for part in p.relative_to(path).parts)
            )
            if not found:
                raise InputError(
                    f"{path}: the directory holds no {known_types()} file (compressed or not: {known_compressions()})"
                )
            files += found
            base = path if len(inputs) == 1 else None
        elif glob.has_magic(item) and not path.exists():
            found = sorted(Path(p) for p in glob.glob(item, recursive=True) if Path(p).is_file())
            if not found:
                raise InputError(f"{item}: no file matches")
            files += found
        else:
            files.append(path)
    return files, base


def _partition_keys(files: list[Path], base: Path | None, reader: type[FileReader] | None) -> list[PartitionKeys]:
    """The hive-style partition keys of every file, as pyarrow.dataset reads them from the paths."""
    dataset_format = None if reader is None else reader.dataset_format
    if base is None or dataset_format is None or not any("=" in p.relative_to(base).parent.as_posix() for p in files):
        return [{} for _ in files]
    import pyarrow.dataset as ds

    try:
        dataset = ds.dataset(
            [str(p) for p in files], format=dataset_format, partitioning="hive", partition_base_dir=str(base)
        )
    except (pa.ArrowException, OSError) as e:
        raise InputError(f"{base}: not a readable dataset ({e})") from None
    keys = {Path(f.path): ds.get_partition_keys(f.partition_expression) for f in dataset.get_fragments()}
    return [keys.get(p, {}) for p in files]


def list_parts(
    inputs: Sequence[str | os.PathLike[str]],
    columns: Selection | Sequence[str] | None = None,
    format: str | None = None,
) -> list[FilePart]:
    """The files of the input as FileParts, every one of the same format; a partition key is kept
    only when named among the selected columns."""
    files, base = _expand(inputs, format)
    formats = {format_of(p, format) for p in files}
    if len(files) > 1 and len(formats - {None}) > 1:
        suffixes = sorted({split_name(p)[0] + (p.suffix.lower() if split_name(p)[1] else "") for p in files})
        raise InputError(
            f"{inputs[0]}: the input mixes file types ({', '.join(suffixes)}); "
            f"give one, e.g. a glob such as DIR/*{suffixes[0]}"
        )
    keys = _partition_keys(files, base, next(iter(formats)))
    wanted = set(Selection.of(columns).columns or ())
    return [FilePart(p, {k: v for k, v in key.items() if k in wanted}) for p, key in zip(files, keys, strict=True)]


class PartReader:
    """The reader of one FilePart: the file's selected columns, with the partition keys that
    --columns names put in their places as constant columns."""

    def __init__(
        self,
        part: FilePart,
        columns: Selection | Sequence[str] | None = None,
        header: bool | None = None,
        format: str | None = None,
    ) -> None:
        self.part = part
        self.path = part.path
        keys = part.keys
        for key, value in keys.items():
            if not isinstance(value, (int, float, bool)) or isinstance(value, bool):
                raise InputError(f"{part.path}: partition key {key}={value!r} is not a number")
        selection = Selection.of(columns)
        columns = selection.columns
        if keys and columns is not None:
            selection = dataclasses.replace(selection, columns=tuple(c for c in columns if c not in keys))
        self.reader = open_reader(part.path, selection, header, format)
        # Rows left out for a missing or non-finite value (--drop-missing), so far.
        self.dropped = 0
        file_names = None if self.reader.names is None else [self.reader.names[c] for c in self.reader.columns]
        self.skipped_names = [self.reader.names[c] if self.reader.names else str(c) for c in self.reader.skipped]
        self.selected_names: list[str] | None
        self.constants: list[tuple[int, float]] | None
        if not keys or columns is None:
            self.selected_names = file_names
            self.constants = None
        else:
            names = iter(file_names or [str(c) for c in self.reader.columns])
            self.selected_names = [c if c in keys else next(names) for c in columns]
            self.constants = [(j, float(keys[c])) for j, c in enumerate(columns) if c in keys]

    @property
    def n_rows(self) -> int | None:
        return self.reader.n_rows

    @property
    def n_columns(self) -> int:
        return len(self.reader.columns) + (len(self.constants) if self.constants else 0)

    def describe_columns(self) -> str:
        return ", ".join(self.selected_names) if self.selected_names else f"{self.n_columns} columns"

    def estimated_rows(self) -> int | None:
        return self.reader.estimated_rows()

    def batches(self, rows: int) -> Iterator[Batch]:
        """The file's rows, `rows` at a time (fewer where rows with a missing value are dropped)."""
        self.dropped = 0
        for batch in self._batches(rows):
            if self.reader.keeps_missing:
                whole = np.isfinite(batch).all(axis=1)
                if not whole.all():
                    self.dropped += len(batch) - int(whole.sum())
                    batch = batch[whole]
                    if not len(batch):
                        continue
            yield batch

    def _batches(self, rows: int) -> Iterator[Batch]:
        if self.constants is None:
            yield from self.reader.batches(rows)
            return
        width = self.n_columns
        fixed = [j for j, _ in self.constants]
        kept = [j for j in range(width) if j not in fixed]
        for batch in self.reader.batches(rows):
            out = np.empty((len(batch), width))
            out[:, kept] = batch
            for j, value in self.constants:
                out[:, j] = value
            yield out


class InputReader:
    """Every file of the input, one after the other, as one stream of batches."""

    def __init__(
        self,
        inputs: Inputs,
        columns: Selection | Sequence[str] | None = None,
        header: bool | None = None,
        format: str | None = None,
    ) -> None:
        inputs = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
        self.label = str(inputs[0]) if len(inputs) == 1 else f"{inputs[0]} and {len(inputs) - 1} more"
        self.parts = list_parts(inputs, columns, format)
        # Standard input is read once: there is no second pass over it.
        self.stdin = str(inputs[0]) == STDIN
        if self.stdin:
            self.label = STDIN_NAME
        # Every file is opened, and so checked, before any is read: a bad last file refuses the
        # run before it starts.
        self.readers = [PartReader(part, columns, header, format) for part in self.parts]
        first = self.readers[0]
        self.selected_names = first.selected_names
        # The columns left out because they hold no numbers (with --all-numeric), by name.
        self.skipped_names = first.skipped_names
        self.n_columns = first.n_columns
        for r in self.readers[1:]:
            if (r.selected_names, r.n_columns) != (first.selected_names, first.n_columns):
                raise InputError(
                    f"{r.path}: its columns ({r.describe_columns()}) are not those of {first.path} "
                    f"({first.describe_columns()})"
                )

    @property
    def n_rows(self) -> int | None:
        """The rows of every file, when every file says how many it holds without being read."""
        return _total(r.n_rows for r in self.readers)

    def estimated_rows(self) -> int | None:
        return _total(r.estimated_rows() for r in self.readers)

    @property
    def dropped(self) -> int:
        """The rows left out in the last pass for a missing or non-finite value (--drop-missing)."""
        return sum(r.dropped for r in self.readers)

    @property
    def total_bytes(self) -> int | None:
        """The bytes of every file on disk (compressed where they are), for a progress bar where
        the rows are not known; None for standard input."""
        return _total(r.reader.source.size for r in self.readers)

    def bytes_read(self) -> int:
        """The bytes of the files on disk read so far (counted as the files are read)."""
        return sum(r.reader.source.bytes_read for r in self.readers)

    def batches(self, rows: int) -> Iterator[Batch]:
        """Batches of `rows` rows, the last one shorter: a file's last rows share a batch with the
        next file's first, so that a directory of small files does not make small batches."""
        pending: list[Batch] = []
        held = 0
        for r in self.readers:
            for batch in r.batches(rows):
                if not held and len(batch) == rows:
                    yield batch
                    continue
                pending.append(batch)
                held += len(batch)
                if held >= rows:
                    joined = np.concatenate(pending)
                    yield joined[:rows]
                    pending, held = ([joined[rows:]], held - rows) if held > rows else ([], 0)
        if held:
            yield np.concatenate(pending)


def _total(counts: Iterable[int | None]) -> int | None:
    """The sum of the counts, or None when one is unknown."""
    total = 0
    for count in counts:
        if count is None:
            return None
        total += count
    return total


def open_input(
    inputs: Inputs,
    columns: Selection | Sequence[str] | None = None,
    header: bool | None = None,
    format: str | None = None,
) -> InputReader:
    """One reader over every file named by `inputs`: a path, a directory, a glob, or a list of
    them; or "-", standard input. `columns` selects the columns (names, or a Selection); `format`
    names the format where the suffixes do not (standard input)."""
    return InputReader(inputs, columns, header, format)
