"""Columns and cells: how messages name a column, which columns a request selects, what counts as
a number, and the refusal of values that are not finite."""

from __future__ import annotations

import shlex
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from .._errors import InputError


def column_label(index: int, names: Sequence[str] | None) -> str:
    """Columns are numbered from 1 in messages, as a spreadsheet or an editor shows them."""
    if names is not None:
        return f"column {index + 1} ({names[index]!r})"
    return f"column {index + 1}"


def pick_columns(requested: Sequence[str] | None, names: list[str] | None, n_columns: int, path: Path) -> list[int]:
    """Indices of the requested columns: names where the file has them, else 0-based indices."""
    if requested is None:
        return list(range(n_columns))
    picked = []
    for item in requested:
        if names is not None and item in names:
            picked.append(names.index(item))
            continue
        try:
            index = int(item)
        except ValueError:
            known = "the file has no column names" if names is None else f"its columns are {', '.join(names)}"
            raise InputError(f"{path}: no column {item!r} ({known})") from None
        if not 0 <= index < n_columns:
            raise InputError(
                f"{path}: column index {index} out of range: the file has {n_columns} columns (indices from 0)"
            )
        picked.append(index)
    if len(set(picked)) != len(picked):
        raise InputError(f"{path}: a column is selected twice in --columns")
    return picked


def suggest_columns(path: Path, refused: str, numeric: list[int], names: Sequence[str]) -> InputError:
    """The refusal of a file with columns that hold no numbers when no --columns was given: it
    names the columns that do and shows the option that picks them."""
    if not numeric:
        return InputError(f"{path}: {refused}; no column holds numbers")
    listed = ", ".join(names[c] for c in numeric)
    option = " ".join(shlex.quote(names[c]) for c in numeric)
    return InputError(f"{path}: {refused}; the numeric columns are {listed}: pick them with --columns {option}")


def check_finite(
    batch: NDArray[np.float64], first_row: int, path: Path, columns: Sequence[int], names: Sequence[str] | None
) -> None:
    """Refuses NaN and infinities, naming the first offending cell by its row (from 1)."""
    if np.isfinite(batch).all():
        return
    row, col = np.argwhere(~np.isfinite(batch))[0]
    raise InputError(
        f"{path}: row {first_row + row + 1}, {column_label(columns[col], names)}: "
        f"{batch[row, col]} is not a finite number"
    )


def is_number(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True
