"""The one error the readers, the command and the Dask module raise for what the user gave them."""

from __future__ import annotations


class InputError(Exception):
    """Bad input or a bad request: reported as one line on stderr, with a non-zero exit."""
