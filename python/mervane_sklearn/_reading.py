"""Reading the rows of files, batch by batch, for the command and for the Dask module.

A reader walks its input once per call of batches(), yielding float64 arrays of the selected
columns, every value finite; it knows the column names (when the input has them) and, when it can
without reading everything, the number of rows. Bad input raises InputError, whose message names
the file, the line or row, the column and the offending text.

Formats: .npy (memory-mapped), .csv and .tsv (pyarrow's streaming CSV reader), .parquet (by record
batch), .arrow, .feather and .ipc (Arrow IPC files, memory-mapped). Several files, a directory or a
glob are one stream, read file after file (see open_input).
"""

from __future__ import annotations

import csv
import glob
import os
import queue
import shlex
import threading
from pathlib import Path

import numpy as np
import pyarrow as pa

TEXT_DELIMITERS = {".csv": ",", ".tsv": "\t"}
PARQUET_SUFFIXES = (".parquet", ".pq")
IPC_SUFFIXES = (".arrow", ".feather", ".ipc")

# pyarrow parses a CSV in blocks of this many bytes, on its own threads; rows are then gathered
# into batches of the requested size. Larger blocks cost memory, smaller ones speed.
CSV_BLOCK_BYTES = 1 << 20


class InputError(Exception):
    """Bad input or a bad request: reported as one line on stderr, with a non-zero exit."""


def _kind(suffix):
    if suffix == ".npy":
        return "npy"
    if suffix in TEXT_DELIMITERS:
        return "text"
    if suffix in PARQUET_SUFFIXES:
        return "parquet"
    if suffix in IPC_SUFFIXES:
        return "ipc"
    return None


# --- columns and cells -------------------------------------------------------------------------------


def column_label(index, names):
    """Columns are numbered from 1 in messages, as a spreadsheet or an editor shows them."""
    if names is not None:
        return f"column {index + 1} ({names[index]!r})"
    return f"column {index + 1}"


def pick_columns(requested, names, n_columns, path):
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


def _suggest_columns(path, refused, numeric, names):
    """The refusal of a file with columns that hold no numbers when no --columns was given: it
    names the columns that do and shows the option that picks them."""
    if not numeric:
        return InputError(f"{path}: {refused}; no column holds numbers")
    listed = ", ".join(names[c] for c in numeric)
    option = " ".join(shlex.quote(names[c]) for c in numeric)
    return InputError(f"{path}: {refused}; the numeric columns are {listed}: pick them with --columns {option}")


def check_finite(batch, first_row, path, columns, names):
    """Refuses NaN and infinities, naming the first offending cell by its row (from 1)."""
    if np.isfinite(batch).all():
        return
    row, col = np.argwhere(~np.isfinite(batch))[0]
    raise InputError(
        f"{path}: row {first_row + row + 1}, {column_label(columns[col], names)}: {batch[row, col]} is not a finite number"
    )


def is_number(cell):
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _as_matrix(record_batch):
    """A record batch of numeric columns as a C-ordered float64 array, converted in one go."""
    if not all(pa.types.is_float64(t) for t in record_batch.schema.types):
        record_batch = pa.record_batch(
            [c.cast(pa.float64()) for c in record_batch.columns], names=record_batch.schema.names
        )
    if record_batch.num_columns == 0:
        return np.empty((record_batch.num_rows, 0))
    return record_batch.to_tensor(row_major=True).to_numpy()


def _rebatched(record_batches, rows):
    """Record batches of any sizes as float64 arrays of exactly `rows` rows (the last one shorter),
    each filled in place from the record batches it spans; yields (array, index of its first row)."""
    out, filled, start = None, 0, 0
    for rb in record_batches:
        if rb.num_rows == 0:
            continue
        if out is None and rb.num_rows == rows:  # as it comes: no copy
            yield _as_matrix(rb), start
            start += rows
            continue
        matrix = _as_matrix(rb)
        taken = 0
        while taken < len(matrix):
            if out is None:
                out, filled = np.empty((rows, matrix.shape[1])), 0
            n = min(rows - filled, len(matrix) - taken)
            out[filled : filled + n] = matrix[taken : taken + n]
            filled += n
            taken += n
            if filled == rows:
                yield out, start
                start += rows
                out = None
    if out is not None:
        yield out[:filled], start


def _numeric_arrow_type(kind):
    return pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)


# --- one file ------------------------------------------------------------------------------------------


class NpyReader:
    def __init__(self, path, columns):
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
        if not (np.issubdtype(self.array.dtype, np.number) or self.array.dtype == np.bool_) or np.iscomplexobj(
            self.array
        ):
            raise InputError(f"{path}: the array holds {self.array.dtype}, not real numbers")
        self.names = None
        self.width = self.array.shape[1]
        self.columns = pick_columns(columns, None, self.width, path)
        self.n_rows = self.array.shape[0]

    def estimated_rows(self):
        return self.n_rows

    def batches(self, rows):
        whole = self.columns == list(range(self.array.shape[1]))
        for start in range(0, self.n_rows, rows):
            part = self.array[start : start + rows]
            batch = np.array(part if whole else part[:, self.columns], dtype=np.float64)
            check_finite(batch, start, self.path, self.columns, None)
            yield batch


class CsvReader:
    """CSV or TSV through pyarrow's streaming reader. When pyarrow refuses a block, or a value is
    not finite, the rest of the file is read again by Python's csv module, which finds the line,
    the column and the text at fault (or, for what Python reads and pyarrow does not, such as
    "1_000", carries on)."""

    def __init__(self, path, columns, delimiter, header):
        self.path, self.delimiter = path, delimiter
        rows = self._rows()
        try:
            first, first_line = next(rows, (None, 0))
            second = next(rows, (None, 0))
        finally:
            rows.close()
        if first is None:
            raise InputError(f"{path}: the file is empty")
        if header is None:  # a first row that is not all numbers names the columns
            header = not all(is_number(cell) for cell in first)
        self.has_header = header
        # pyarrow skips this many lines (blank ones included) before the data
        self.skip_lines = first_line if header else first_line - 1
        self.width = len(first)
        self.names = [name.strip() for name in first] if header else None
        if columns is None and header and second[0] is not None and len(second[0]) == self.width:
            cells, line = second
            text = [c for c, cell in enumerate(cells) if not is_number(cell)]
            if text:
                c = text[0]
                refused = f"{column_label(c, self.names)} holds text ({cells[c]!r} on line {line})"
                raise _suggest_columns(path, refused, [c for c in range(self.width) if c not in text], self.names)
        self.columns = pick_columns(columns, self.names, self.width, path)
        self.n_rows = None  # known after the first pass
        self._estimate = self._estimate_rows()

    def _estimate_rows(self):
        """Rows to expect, from the size of the file and the lines of its first 64 KiB."""
        size = os.path.getsize(self.path)
        with open(self.path, "rb") as f:
            head = f.read(1 << 16)
        lines = head.count(b"\n")
        if not lines or len(head) == size:
            return None
        return round(size / (len(head) / lines)) - self.skip_lines

    def estimated_rows(self):
        return self.n_rows if self.n_rows is not None else self._estimate

    def _lines(self, f):
        for raw in f:
            try:
                yield raw.decode("utf-8")
            except UnicodeDecodeError:
                raise InputError(f"{self.path}: not UTF-8 text") from None

    def _rows(self):
        """(cells, line number) of every non-blank row, the header included: the slow path."""
        with open(self.path, "rb") as f:
            reader = csv.reader(self._lines(f), delimiter=self.delimiter)
            try:
                for cells in reader:
                    if cells:
                        yield cells, reader.line_num
            except csv.Error as e:
                raise InputError(f"{self.path}: line {reader.line_num}: {e}") from None

    def batches(self, rows):
        delivered = 0
        try:
            for batch, start in _rebatched(self._record_batches(), rows):
                if not np.isfinite(batch).all():
                    break  # the slow path names the line
                delivered = start + len(batch)
                yield batch
            else:
                self.n_rows = delivered
                return
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, UnicodeDecodeError):
            pass
        yield from self._slow_batches(rows, delivered)

    def _record_batches(self):
        from pyarrow import csv as pacsv

        internal = [f"c{i}" for i in range(self.width)]
        wanted = [internal[c] for c in self.columns]
        reader = pacsv.open_csv(
            self.path,
            read_options=pacsv.ReadOptions(
                column_names=internal, skip_rows=self.skip_lines, block_size=CSV_BLOCK_BYTES
            ),
            parse_options=pacsv.ParseOptions(delimiter=self.delimiter),
            # Every cell of a selected column must be a number: no text counts as missing.
            convert_options=pacsv.ConvertOptions(
                column_types=dict.fromkeys(wanted, pa.float64()),
                include_columns=wanted,
                null_values=[],
                strings_can_be_null=False,
                quoted_strings_can_be_null=False,
            ),
        )
        with reader:
            yield from reader

    def _slow_batches(self, rows, skip):
        """The data rows from the `skip`-th on, converted by Python, a chunk of `rows` at a time."""
        rows_iter = self._rows()
        if self.has_header:
            next(rows_iter)
        n = 0
        chunk, lines = [], []
        for cells, line in rows_iter:
            n += 1
            if n <= skip:
                continue
            chunk.append(cells)
            lines.append(line)
            if len(chunk) == rows:
                yield self._convert(chunk, lines)
                chunk, lines = [], []
        if chunk:
            yield self._convert(chunk, lines)
        self.n_rows = n

    def _convert(self, chunk, lines):
        if any(len(cells) != self.width for cells in chunk):
            i = next(i for i, cells in enumerate(chunk) if len(cells) != self.width)
            raise InputError(
                f"{self.path}: line {lines[i]} has {len(chunk[i])} fields where the first row has {self.width}"
            )
        picked = [[cells[c] for c in self.columns] for cells in chunk]
        try:
            batch = np.array(picked, dtype=np.float64).reshape(len(picked), len(self.columns))
        except ValueError:
            for i, cells in enumerate(picked):
                for j, cell in enumerate(cells):
                    if not is_number(cell):
                        raise InputError(
                            f"{self.path}: line {lines[i]}, {column_label(self.columns[j], self.names)}: {cell!r} is not a number"
                        ) from None
            raise
        finite = np.isfinite(batch)
        if not finite.all():
            i, j = np.argwhere(~finite)[0]
            raise InputError(
                f"{self.path}: line {lines[i]}, {column_label(self.columns[j], self.names)}: {batch[i, j]} is not a finite number"
            )
        return batch


class _ArrowReader:
    """What Parquet and Arrow IPC files share: a schema with names and types, and record batches."""

    def _setup(self, path, schema, columns, n_rows):
        self.path = path
        self.names = list(schema.names)
        self.width = len(self.names)
        if columns is None:
            refused = [c for c in range(self.width) if not _numeric_arrow_type(schema.field(c).type)]
            if refused:
                c = refused[0]
                raise _suggest_columns(
                    path,
                    f"{column_label(c, self.names)} holds {schema.field(c).type}, not numbers",
                    [c for c in range(self.width) if c not in refused],
                    self.names,
                )
        self.columns = pick_columns(columns, self.names, self.width, path)
        for c in self.columns:
            kind = schema.field(c).type
            if not _numeric_arrow_type(kind):
                raise InputError(
                    f"{path}: {column_label(c, self.names)} holds {kind}, not numbers (pick columns with --columns)"
                )
        self.n_rows = n_rows

    def estimated_rows(self):
        return self.n_rows

    def batches(self, rows):
        for batch, start in _rebatched(self._checked(self._record_batches(rows)), rows):
            check_finite(batch, start, self.path, self.columns, self.names)
            yield batch

    def _checked(self, record_batches):
        """The record batches, refused at the first missing value."""
        start = 0
        for rb in record_batches:
            for j, column in enumerate(rb.columns):
                if column.null_count:
                    row = column.is_null().to_numpy(zero_copy_only=False).argmax()
                    raise InputError(
                        f"{self.path}: row {start + row + 1}, {column_label(self.columns[j], self.names)}: missing value"
                    )
            start += rb.num_rows
            yield rb


class ParquetReader(_ArrowReader):
    def __init__(self, path, columns):
        import pyarrow.parquet as pq

        try:
            self.file = pq.ParquetFile(path)
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"{path}: not a readable Parquet file ({e})") from None
        self._setup(path, self.file.schema_arrow, columns, self.file.metadata.num_rows)

    def _selected(self):
        return [self.names[c] for c in self.columns]

    def _record_batches(self, rows):
        return self.file.iter_batches(batch_size=rows, columns=self._selected())


class IpcReader(_ArrowReader):
    """An Arrow IPC file (Feather version 2), memory-mapped; its record batches are read one at a time."""

    def __init__(self, path, columns):
        try:
            self.source = pa.memory_map(str(path))
            self.file = pa.ipc.open_file(self.source)
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"{path}: not a readable Arrow IPC file ({e})") from None
        n_rows = sum(self.file.get_batch(i).num_rows for i in range(self.file.num_record_batches))
        self._setup(path, self.file.schema, columns, n_rows)

    def _record_batches(self, rows):
        for i in range(self.file.num_record_batches):
            yield self.file.get_batch(i).select(self.columns)


def open_reader(path, columns=None, header=None):
    """The reader of one file, chosen by its suffix."""
    path = Path(path)
    suffix = path.suffix.lower()
    kind = _kind(suffix)
    if kind is None:
        raise InputError(
            f"{path}: unknown input type {suffix or '(no suffix)'!r}; expected .npy, .csv, .tsv, .parquet or .arrow/.feather"
        )
    if not path.exists():
        raise InputError(f"{path}: no such file")
    if path.is_dir():
        raise InputError(f"{path}: is a directory")
    if kind == "npy":
        return NpyReader(path, columns)
    if kind == "text":
        return CsvReader(path, columns, TEXT_DELIMITERS[suffix], header)
    if kind == "parquet":
        return ParquetReader(path, columns)
    return IpcReader(path, columns)


# --- several files as one stream ------------------------------------------------------------------


class FilePart:
    """One file of an input and the values of its hive-style partition keys (key=value directories):
    all a worker needs to read it."""

    def __init__(self, path, keys=None):
        self.path = Path(path)
        self.keys = dict(keys or {})

    def __repr__(self):
        return f"FilePart({str(self.path)!r}, {self.keys!r})"


def _expand(inputs):
    """The files named by the inputs (files, directories, globs), in order, and the directory that
    holds the partition keys when a directory was given."""
    files, base = [], None
    for item in inputs:
        item = str(item)
        path = Path(item)
        if path.is_dir():
            found = sorted(
                p
                for p in path.rglob("*")
                if p.is_file()
                and _kind(p.suffix.lower())
                and not any(part.startswith((".", "_")) for part in p.relative_to(path).parts)
            )
            if not found:
                raise InputError(f"{path}: the directory holds no .npy, .csv, .tsv, .parquet or .arrow/.feather file")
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


def _partition_keys(files, base, kind):
    """The hive-style partition keys of every file, as pyarrow.dataset reads them from the paths."""
    if base is None or kind in ("npy", "text") or not any("=" in p.relative_to(base).parent.as_posix() for p in files):
        return [{} for _ in files]
    import pyarrow.dataset as ds

    try:
        dataset = ds.dataset(
            [str(p) for p in files],
            format="parquet" if kind == "parquet" else "ipc",
            partitioning="hive",
            partition_base_dir=str(base),
        )
    except (pa.ArrowException, OSError) as e:
        raise InputError(f"{base}: not a readable dataset ({e})") from None
    keys = {Path(f.path): ds.get_partition_keys(f.partition_expression) for f in dataset.get_fragments()}
    return [keys.get(p, {}) for p in files]


def list_parts(inputs, columns=None):
    """The files of the input as FileParts, every one of the same format; a partition key is kept
    only when named in `columns`."""
    files, base = _expand(inputs)
    kinds = {_kind(p.suffix.lower()) for p in files}
    if len(files) > 1 and len(kinds - {None}) > 1:
        suffixes = sorted({p.suffix.lower() for p in files})
        raise InputError(
            f"{inputs[0]}: the input mixes file types ({', '.join(suffixes)}); give one, e.g. a glob such as DIR/*{suffixes[0]}"
        )
    keys = _partition_keys(files, base, next(iter(kinds)))
    wanted = set(columns or ())
    return [FilePart(p, {k: v for k, v in key.items() if k in wanted}) for p, key in zip(files, keys)]


class PartReader:
    """The reader of one FilePart: the file's selected columns, with the partition keys that
    --columns names put in their places as constant columns."""

    def __init__(self, part, columns=None, header=None):
        self.part = part
        self.path = part.path
        keys = part.keys
        for key, value in keys.items():
            if not isinstance(value, (int, float, bool)) or isinstance(value, bool):
                raise InputError(f"{part.path}: partition key {key}={value!r} is not a number")
        file_columns = None if columns is None else [c for c in columns if c not in keys]
        self.reader = open_reader(part.path, file_columns, header)
        file_names = None if self.reader.names is None else [self.reader.names[c] for c in self.reader.columns]
        if not keys:
            self.selected_names = file_names
            self.constants = None
        else:
            names = iter(file_names or [str(c) for c in self.reader.columns])
            self.selected_names = [c if c in keys else next(names) for c in columns]
            self.constants = [(j, float(keys[c])) for j, c in enumerate(columns) if c in keys]

    @property
    def n_rows(self):
        return self.reader.n_rows

    @property
    def n_columns(self):
        return len(self.reader.columns) + (len(self.constants) if self.constants else 0)

    def describe_columns(self):
        return ", ".join(self.selected_names) if self.selected_names else f"{self.n_columns} columns"

    def estimated_rows(self):
        return self.reader.estimated_rows()

    def batches(self, rows):
        if self.constants is None:
            yield from self.reader.batches(rows)
            return
        fixed = [j for j, _ in self.constants]
        kept = [j for j in range(len(self.selected_names)) if j not in fixed]
        for batch in self.reader.batches(rows):
            out = np.empty((len(batch), len(self.selected_names)))
            out[:, kept] = batch
            for j, value in self.constants:
                out[:, j] = value
            yield out


class InputReader:
    """Every file of the input, one after the other, as one stream of batches."""

    def __init__(self, inputs, columns=None, header=None):
        inputs = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
        self.label = str(inputs[0]) if len(inputs) == 1 else f"{inputs[0]} and {len(inputs) - 1} more"
        self.parts = list_parts(inputs, columns)
        self.columns_requested, self.header = columns, header
        # Every file is opened, and so checked, before any is read: a bad last file refuses the
        # run before it starts.
        self.readers = [PartReader(part, columns, header) for part in self.parts]
        first = self.readers[0]
        self.selected_names = first.selected_names
        self.n_columns = first.n_columns
        for r in self.readers[1:]:
            if (r.selected_names, r.n_columns) != (first.selected_names, first.n_columns):
                raise InputError(
                    f"{r.path}: its columns ({r.describe_columns()}) are not those of {first.path} ({first.describe_columns()})"
                )
        self.n_rows = None

    def estimated_rows(self):
        counts = [r.n_rows if r.n_rows is not None else r.estimated_rows() for r in self.readers]
        return None if any(c is None for c in counts) else sum(counts)

    def batches(self, rows):
        """Batches of `rows` rows, the last one shorter: a file's last rows share a batch with the
        next file's first, so that a directory of small files does not make small batches."""
        n, pending, held = 0, [], 0
        for r in self.readers:
            for batch in r.batches(rows):
                n += len(batch)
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
        self.n_rows = n


def open_input(inputs, columns=None, header=None):
    """One reader over every file named by `inputs`: a path, a directory, a glob, or a list of them."""
    return InputReader(inputs, columns, header)


# --- reading ahead -----------------------------------------------------------------------------------


BATCH_VALUES = 1 << 20
# Values the batches read ahead may hold: 32 MiB of float64, whatever the batches' size. Reading
# starts before the estimator's modules are loaded and runs that far ahead meanwhile.
READ_AHEAD_VALUES = 1 << 22


def read_ahead_depth(rows, n_columns):
    """Batches that may wait, read ahead: as many as READ_AHEAD_VALUES hold, at least two."""
    return max(2, READ_AHEAD_VALUES // max(rows * n_columns, 1))


def batch_rows(requested, n_columns):
    """Rows per batch: as requested, or by default 10,000 but no more than 2**20 values (8 MiB of
    float64), so that wide rows do not make large batches."""
    if requested is not None:
        return requested
    return max(1, min(10_000, BATCH_VALUES // max(n_columns, 1)))


class _Done:
    def __init__(self, error=None):
        self.error = error


class ReadAhead:
    """The items of the iterator `batches`, produced on a thread of their own, started at once,
    while the caller works on earlier ones. At most `depth` items wait, so memory stays within
    depth + 2 batches; an exception of the producer is raised in the caller; close() (or leaving
    the with block) stops the producer, whatever it was doing."""

    def __init__(self, batches, depth=2):
        self._batches = batches
        self._slots = queue.Queue(maxsize=max(1, depth))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._produce, name="mervane-reader", daemon=True)
        self._thread.start()

    def _put(self, item):
        while not self._stop.is_set():
            try:
                self._slots.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def _produce(self):
        try:
            for item in self._batches:
                if not self._put(item):
                    return
            self._put(_Done())
        except BaseException as e:  # handed to the caller, which raises it
            self._put(_Done(e))
        finally:
            close = getattr(self._batches, "close", None)
            if close is not None:
                close()

    def __iter__(self):
        while True:
            item = self._slots.get()
            if isinstance(item, _Done):
                if item.error is not None:
                    raise item.error
                return
            yield item

    def close(self):
        self._stop.set()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
