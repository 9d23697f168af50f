"""Columns and cells: how messages name a column, which columns a request selects, what counts as
a number, and the refusal of values that are not finite."""

from __future__ import annotations

import shlex
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from .._errors import InputError


def column_label(index: int, names: Sequence[str] | None) -> str:
    """Columns are numbered from 0 in messages, as --columns and --exclude take them, and named where
    the file names them (lines and rows count from 1, as an editor shows them)."""
    if names is not None:
        return f"column {index} ({names[index]!r})"
    return f"column {index}"


@dataclass(frozen=True)
class Selection:
    """Which columns to read: those named (--columns), or every numeric one (--all-numeric), less
    those left out (--exclude); with none of these, every column, each of which must hold numbers.
    Columns are named by the file's names where it has them, else by indices from 0. It travels
    with every reader, on a Dask worker too, and so also carries how the rows are read: the
    delimiter of delimited text where its suffix does not say it (--delimiter), and whether a row
    with a missing or non-finite value in a selected column is left out (and counted) rather than
    refused (--drop-missing)."""

    columns: tuple[str, ...] | None = None
    exclude: tuple[str, ...] = ()
    all_numeric: bool = False
    delimiter: str | None = None
    drop_missing: bool = False

    def __post_init__(self) -> None:
        if self.columns is not None and self.all_numeric:
            raise InputError("--columns names the columns, --all-numeric takes every numeric one: give one of them")
        if self.delimiter is not None and (len(self.delimiter) != 1 or self.delimiter in '"\r\n'):
            raise InputError(
                f"--delimiter must be one character, not a quote or a line break: {self.delimiter!r} is not"
            )

    @classmethod
    def of(cls, request: Selection | Sequence[str] | None) -> Selection:
        """A selection as given, or that of the columns named by a list."""
        if request is None or isinstance(request, Selection):
            return request or cls()
        return cls(columns=tuple(request))


# Why a column cannot be read as numbers, said after its label ("holds text ('00M' on line 2)",
# "holds string, not numbers"), or None for a column of numbers.
Kind = str | None
Label = Callable[[int], str]


def _index(item: str, names: Sequence[str] | None, width: int, name: str) -> int:
    """The index of the column `item` names: a name where the file has names, else an index from 0."""
    if names is not None and item in names:
        return list(names).index(item)
    try:
        index = int(item)
    except ValueError:
        known = "the file has no column names" if names is None else f"its columns are {', '.join(names)}"
        raise InputError(f"{name}: no column {item!r} ({known})") from None
    if not 0 <= index < width:
        raise InputError(f"{name}: column index {index} out of range: the file has {width} columns (indices from 0)")
    return index


def select(
    selection: Selection,
    names: Sequence[str] | None,
    width: int,
    kinds: Sequence[Kind],
    name: str,
    label: Label | None = None,
) -> tuple[list[int], list[int]]:
    """The indices of the selected columns, in the order asked for, and those of the columns left
    out because they hold no numbers (with --all-numeric). `kinds` says of each column whether it
    holds numbers (None) or what it holds instead; `label` names a column in messages."""
    label = label or (lambda c: column_label(c, names))
    if width == 0:
        raise InputError(f"{name}: the input has no columns")
    excluded = [_index(item, names, width, name) for item in selection.exclude]
    if selection.columns is not None:
        picked = [_index(item, names, width, name) for item in selection.columns]
        if len(set(picked)) != len(picked):
            raise InputError(f"{name}: a column is selected twice in --columns")
        both = [c for c in picked if c in excluded]
        if both:
            raise InputError(f"{name}: {label(both[0])} is both in --columns and in --exclude")
        refused = [c for c in picked if kinds[c] is not None]
        if refused:
            c = refused[0]
            raise InputError(f"{name}: {label(c)} {kinds[c]} (pick columns with --columns)")
        return picked, []
    candidates = [c for c in range(width) if c not in excluded]
    numeric = [c for c in candidates if kinds[c] is None]
    other = [c for c in candidates if kinds[c] is not None]
    if not candidates:
        raise InputError(f"{name}: --exclude leaves no column")
    if selection.all_numeric:
        if not numeric:
            c = other[0]
            raise InputError(f"{name}: no column holds numbers ({label(c)} {kinds[c]})")
        return numeric, other
    if other:
        c = other[0]
        raise suggest_columns(name, f"{label(c)} {kinds[c]}", numeric, other, names)
    return candidates, []


def suggest_columns(
    name: str, refused: str, numeric: list[int], other: list[int], names: Sequence[str] | None
) -> InputError:
    """The refusal of columns that hold no numbers when no columns were picked: it names the
    columns that do and shows the options that pick them."""
    if not numeric:
        return InputError(f"{name}: {refused}; no column holds numbers")

    def shown(c: int) -> str:
        return str(c) if names is None else names[c]

    if len(numeric) <= 8:
        listed = ", ".join(map(shown, numeric))
        option = " ".join(shlex.quote(shown(c)) for c in numeric)
        return InputError(
            f"{name}: {refused}; the numeric columns are {listed}: pick them with --columns {option}, "
            "or take every numeric column with --all-numeric"
        )
    left_out = " ".join(shlex.quote(shown(c)) for c in other)
    return InputError(
        f"{name}: {refused}; {len(numeric)} columns hold numbers ({', '.join(map(shown, numeric[:3]))}, ...): "
        f"take them all with --all-numeric, or leave out the others with --exclude {left_out}"
    )


# Cells of delimited text that stand for a missing value with --drop-missing (pyarrow's own
# spellings of null among them); any other text in a numeric column is still refused.
MISSING = ("", "NA", "N/A", "NaN", "nan", "NULL", "null", "None", "#N/A")


def is_missing(cell: str) -> bool:
    return cell.strip() in MISSING


def check_finite(
    batch: NDArray[np.float64],
    first_row: int,
    name: str,
    columns: Sequence[int],
    names: Sequence[str] | None,
    allowed: bool = False,
) -> None:
    """Refuses NaN and infinities, naming the first offending cell by its row (from 1); `allowed`:
    they are left for the rows that hold them to be dropped."""
    if allowed or np.isfinite(batch).all():
        return
    row, col = np.argwhere(~np.isfinite(batch))[0]
    raise InputError(
        f"{name}: row {first_row + row + 1}, {column_label(columns[col], names)}: "
        f"{batch[row, col]} is not a finite number"
    )


def is_number(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True
