"""The formats the readers know, chosen by the file's suffix.

A new format is a FileReader subclass in a module of its own, registered here: its suffixes then
open it, directories and globs include its files, and messages list it among the known types.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

from .._errors import InputError
from .arrow import IpcReader, ParquetReader
from .base import FileReader
from .npy import NpyReader
from .text import CsvReader

# Lower-case suffix -> the reader of its format.
FORMATS: dict[str, type[FileReader]] = {}


def register(reader: type[FileReader]) -> type[FileReader]:
    """Makes `reader` the reader of every one of its suffixes."""
    for suffix in reader.suffixes:
        FORMATS[suffix] = reader
    return reader


# In the order messages list them.
for _reader in (NpyReader, CsvReader, ParquetReader, IpcReader):
    register(_reader)


def format_of(path: Path) -> type[FileReader] | None:
    """The reader of the file's format, or None for a suffix no format reads."""
    return FORMATS.get(path.suffix.lower())


def known_types() -> str:
    """The known types as messages list them: ".npy, .csv, ... or .arrow/.feather"."""
    shown = [name for reader in dict.fromkeys(FORMATS.values()) for name in reader.shown_as]
    return f"{', '.join(shown[:-1])} or {shown[-1]}"


def open_reader(
    path: str | os.PathLike[str], columns: Sequence[str] | None = None, header: bool | None = None
) -> FileReader:
    """The reader of one file, chosen by its suffix."""
    path = Path(path)
    reader = format_of(path)
    if reader is None:
        suffix = path.suffix.lower()
        raise InputError(f"{path}: unknown input type {suffix or '(no suffix)'!r}; expected {known_types()}")
    if not path.exists():
        raise InputError(f"{path}: no such file")
    if path.is_dir():
        raise InputError(f"{path}: is a directory")
    return reader(path, columns, header)
