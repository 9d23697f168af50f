"""Reading the rows of files, batch by batch, for the command and for the Dask module.

A reader walks its input once per call of batches(), yielding float64 arrays of the selected
columns, every value finite; it knows the column names (when the input has them) and, when the
files say so without being read, the number of rows (n_rows, else None; estimated_rows() guesses
it for a progress bar). Bad input raises InputError, whose message names the file, the line or row,
the column and the offending text.

Formats are objects chosen by the file's suffix (formats.FORMATS) or named (--format): .npy
(memory-mapped), .csv and .tsv (pyarrow's CSV parser), .jsonl and .ndjson (pyarrow's JSON parser;
.json and JSON arrays of objects, by Python),
.parquet (by record batch), .arrow, .feather and .ipc (Arrow IPC files, memory-mapped). Text and
.npy are read front to back, so also from standard input ("-") and from files compressed as their
last suffix says (.gz, .bz2, .zst, .lz4), decompressed as they are read (sources). Several files, a
directory or a glob are one stream, read file after file (inputs.open_input); read_ahead reads it
on a thread of its own while the caller works. Which columns are read is a cells.Selection: named,
every numeric one, less those excluded.
"""

from __future__ import annotations

from .._errors import InputError
from .base import Batch, FileReader
from .cells import Selection
from .formats import FORMATS, format_names, format_of, known_types, open_reader, streamed_formats
from .inputs import FilePart, InputReader, PartReader, list_parts, open_input
from .read_ahead import ReadAhead, batch_rows, read_ahead_depth
from .sources import STDIN, STDIN_NAME

__all__ = [
    "FORMATS",
    "Batch",
    "FilePart",
    "FileReader",
    "InputError",
    "InputReader",
    "PartReader",
    "STDIN",
    "STDIN_NAME",
    "ReadAhead",
    "Selection",
    "batch_rows",
    "format_names",
    "format_of",
    "known_types",
    "list_parts",
    "open_input",
    "open_reader",
    "read_ahead_depth",
    "streamed_formats",
]
