"""The formats the readers know, chosen by the file's suffix (before a compression's: data.csv.gz
is CSV) or named (--format: standard input has no suffix).

A new format is a FileReader subclass in a module of its own, registered here: its suffixes then
open it, directories and globs include its files, --format names it, and messages list it among
the known types.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

from .._errors import InputError
from .arrow import IpcReader, ParquetReader
from .base import FileReader
from .cells import Selection
from .jsonl import JsonLinesReader
from .npy import MAGIC as NPY_MAGIC
from .npy import NpyReader
from .sources import COMPRESSIONS, STDIN, STDIN_NAME, FileSource, StdinSource, split_name
from .text import CsvReader

# Lower-case suffix -> the reader of its format.
FORMATS: dict[str, type[FileReader]] = {}


def register(reader: type[FileReader]) -> type[FileReader]:
    """Makes `reader` the reader of every one of its suffixes."""
    for suffix in reader.suffixes:
        FORMATS[suffix] = reader
    return reader


# In the order messages list them.
for _reader in (NpyReader, CsvReader, JsonLinesReader, ParquetReader, IpcReader):
    register(_reader)


def format_names() -> list[str]:
    """What --format accepts: every known suffix without its dot."""
    return [suffix.lstrip(".") for suffix in FORMATS]


def _named(format: str) -> str:
    """The suffix of the format --format names."""
    suffix = "." + format.lower().lstrip(".")
    if suffix not in FORMATS:
        raise InputError(f"unknown format {format!r}; expected one of {', '.join(format_names())}")
    return suffix


def format_of(path: Path, format: str | None = None) -> type[FileReader] | None:
    """The reader of the file's format (named, or else by the suffix), or None for a suffix no
    format reads."""
    if format is not None:
        return FORMATS[_named(format)]
    return FORMATS.get(split_name(path)[0])


def known_types() -> str:
    """The known types as messages list them: ".npy, .csv, ... or .arrow/.feather"."""
    shown = [name for reader in dict.fromkeys(FORMATS.values()) for name in reader.shown_as]
    return f"{', '.join(shown[:-1])} or {shown[-1]}"


def known_compressions() -> str:
    return ", ".join(COMPRESSIONS)


def streamed_formats() -> str:
    """The formats standard input may hold, as --format names them."""
    return ", ".join(suffix.lstrip(".") for suffix, reader in FORMATS.items() if reader.streams)


def check_delimiter(reader: type[FileReader], selection: Selection, name: str) -> None:
    if selection.delimiter is not None and not reader.delimited:
        delimited = ", ".join(s for s, r in FORMATS.items() if r.delimited)
        raise InputError(f"{name}: --delimiter is for delimited text ({delimited}), not {reader.shown_as[0]}")


def open_reader(
    path: str | os.PathLike[str],
    columns: Selection | Sequence[str] | None = None,
    header: bool | None = None,
    format: str | None = None,
) -> FileReader:
    """The reader of one file, chosen by its suffix or by `format`; "-" is standard input, whose
    format is named by `format` (or told by its first bytes where they tell it: .npy)."""
    selection = Selection.of(columns)
    suffix = None if format is None else _named(format)
    if str(path) == STDIN:
        stdin = StdinSource(suffix)
        if suffix is None:
            if not stdin.head(len(NPY_MAGIC)).startswith(NPY_MAGIC):
                raise InputError(
                    f"{STDIN_NAME}: standard input has no name to tell its format by: give it with "
                    f"--format ({streamed_formats()})"
                )
            suffix = stdin.suffix = ".npy"
        reader = FORMATS[suffix]
        check_delimiter(reader, selection, STDIN_NAME)
        if not reader.streams:
            raise InputError(
                f"{STDIN_NAME}: {suffix.lstrip('.')} cannot be read from standard input, as it is read by "
                "seeking in its file: give the file's name"
            )
        return reader(stdin, selection, header)
    path = Path(path)
    if not path.exists():  # before its type: a missing folder has no suffix to speak of
        raise InputError(f"{path}: no such file or directory")
    named_suffix, compression = split_name(path)
    suffix = suffix or named_suffix
    found = FORMATS.get(suffix)
    if found is None:
        inside = f" inside the {path.suffix.lower()} file" if compression else ""
        raise InputError(
            f"{path}: unknown input type {suffix or '(no suffix)'!r}{inside}; expected {known_types()} "
            "(or name the format with --format)"
        )
    if path.is_dir():
        raise InputError(f"{path}: is a directory")
    reader = found
    check_delimiter(reader, selection, str(path))
    if compression and not reader.streams:
        raise InputError(
            f"{path}: {suffix.lstrip('.')} is read by seeking in its file, which a compressed file does not "
            "allow: decompress it first"
        )
    return reader(FileSource(path, suffix, compression), selection, header)
