"""Where a reader's bytes come from, and text cut into pieces of whole lines.

A source is a file, decompressed while it is read when its last suffix names a compression (.gz,
.bz2, .zst, .lz4), or standard input ("-"), decompressed when its first bytes are those of a
compressed stream. Decompression is pyarrow's (CompressedInputStream). A file can be opened again
and again; standard input is read once, its first bytes kept so that a reader may look at them
before it reads the rest.

Text formats are parsed a piece at a time: a few MiB of whole lines, numbered, so that a fault is
named by its line without reading the input again (which a pipe would not allow), and so that the
piece pyarrow refuses is the only one Python reads.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import BinaryIO, NamedTuple, Protocol

import pyarrow as pa

from .._errors import InputError
from .read_ahead import ReadAhead

# What stands for standard input among the inputs, and how messages name it.
STDIN = "-"
STDIN_NAME = "<stdin>"

# Lower-case suffix -> pyarrow's name of the compression.
COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".zst": "zstd", ".lz4": "lz4"}
# The first bytes of each compression's stream, by which standard input is recognised.
MAGIC = {b"\x1f\x8b": "gzip", b"BZh": "bz2", b"\x28\xb5\x2f\xfd": "zstd", b"\x04\x22\x4d\x18": "lz4"}
LONGEST_MAGIC = 8

# Bytes of text parsed at a time: pyarrow parses a piece in blocks of up to 1 MiB on its own
# threads. Larger pieces cost memory (a few are held: the one parsed, those read ahead), smaller
# ones speed.
PIECE_BYTES = 1 << 22
# Bytes first looked at to learn an input's columns (more where they hold too few lines), no more
# than a piece.
HEAD_BYTES = 1 << 16


def head_size() -> int:
    return min(HEAD_BYTES, PIECE_BYTES)


# Bytes asked of the stream at a time: a fault in a compressed stream is placed after the lines
# of what was read before it, to within this much.
READ_BYTES = 1 << 20


class ByteStream(Protocol):
    def read(self, n: int, /) -> bytes: ...


class _Prefixed:
    """A stream's first bytes, already read, followed by the rest of it."""

    def __init__(self, prefix: bytes, rest: ByteStream) -> None:
        self.prefix, self.rest = prefix, rest
        self.closed = False

    def read(self, n: int = -1) -> bytes:
        if self.prefix:
            out = self.prefix if n < 0 else self.prefix[:n]
            self.prefix = self.prefix[len(out) :]
            return out
        return self.rest.read(n)

    def close(self) -> None:
        # The rest is the caller's (standard input), left open.
        self.closed = True


def read_exactly(stream: ByteStream, n: int) -> bytes:
    """n bytes, or fewer only where the stream ends."""
    parts = []
    while n > 0:
        part = stream.read(n)
        if not part:
            break
        parts.append(part)
        n -= len(part)
    return b"".join(parts)


class Source:
    """A file or standard input, as the bytes of its content (decompressed).

    suffix is the lower-case suffix of the content's format (".csv" for data.csv.gz), or None
    when nothing names it. size is the bytes of the file on disk and bytes_read those of them read
    so far, for a progress bar; standard input has no size."""

    name: str
    path: Path | None
    suffix: str | None
    compression: str | None
    size: int | None
    bytes_read: int

    def head(self, n: int) -> bytes:
        """The first n bytes of the content, or all of it when shorter; reading goes on from the
        start all the same."""
        raise NotImplementedError

    def open(self) -> ByteStream:
        """The content from its first byte."""
        raise NotImplementedError

    def close(self) -> None:
        """Closes what open() opened."""

    def note_progress(self) -> None:
        """Records in bytes_read how far into the file reading has come (called by the thread that
        reads it)."""

    def read_error(self, error: Exception, done: str | None = None) -> InputError:
        """What decompressing the content raised, said with how far reading had come (e.g. "after
        line 4,211"; None where nothing was read)."""
        if done is None:
            return InputError(f"{self.name}: cannot decompress the {self.compression} data ({error})")
        return InputError(f"{self.name}: the {self.compression} data breaks off {done} ({error})")


class FileSource(Source):
    def __init__(self, path: Path, suffix: str | None, compression: str | None) -> None:
        self.name = str(path)
        self.path, self.suffix, self.compression = path, suffix, compression
        self.size = path.stat().st_size
        self.bytes_read = 0
        self._raw: pa.NativeFile | None = None

    def open(self) -> ByteStream:
        self.close()
        self._raw = raw = pa.OSFile(str(self.path))
        self.bytes_read = 0
        if self.compression is None:
            return raw
        return pa.CompressedInputStream(raw, self.compression)

    def note_progress(self) -> None:
        if self._raw is not None and not self._raw.closed:
            self.bytes_read = self._raw.tell()

    def close(self) -> None:
        if self._raw is not None:
            self._raw.close()
            self._raw = None

    def head(self, n: int) -> bytes:
        stream = self.open()
        try:
            return read_head(self, stream, b"", n)
        finally:
            self.close()


class StdinSource(Source):
    """Standard input, read once. What head() reads is kept and handed to open() first."""

    def __init__(self, suffix: str | None, stream: BinaryIO | None = None) -> None:
        self.name, self.path, self.suffix, self.size, self.bytes_read = STDIN_NAME, None, suffix, None, 0
        if stream is None and (sys.stdin is None or sys.stdin.isatty()):
            raise InputError(f"{STDIN_NAME}: standard input is a terminal, not data: pipe the data in")
        raw: BinaryIO = stream if stream is not None else sys.stdin.buffer
        magic = read_exactly(raw, LONGEST_MAGIC)
        self.compression = next((c for m, c in MAGIC.items() if magic.startswith(m)), None)
        self._stream: ByteStream = _Prefixed(magic, raw)
        if self.compression is not None:
            self._stream = pa.CompressedInputStream(pa.PythonFile(self._stream, mode="r"), self.compression)
        self._prefix = b""
        self._opened = False

    def head(self, n: int) -> bytes:
        if len(self._prefix) < n:
            self._prefix = read_head(self, self._stream, self._prefix, n)
        return self._prefix[:n]

    def open(self) -> ByteStream:
        if self._opened:
            raise InputError(f"{self.name}: standard input can be read only once")
        self._opened = True
        prefix, self._prefix = self._prefix, b""
        return _Prefixed(prefix, self._stream)


def read_head(source: Source, stream: ByteStream, start: bytes, n: int) -> bytes:
    """`start` and what follows it in the stream, n bytes in all or fewer where the stream ends; a
    fault of the compressed stream is refused, placed after the lines read before it."""
    parts = [start]
    got = len(start)
    while got < n:
        try:
            part = stream.read(min(n - got, READ_BYTES, PIECE_BYTES))
        except (OSError, pa.ArrowException) as e:
            if source.compression is None:
                raise
            lines = sum(p.count(b"\n") for p in parts)
            raise source.read_error(e, f"after line {lines:,}" if lines else None) from None
        if not part:
            break
        parts.append(part)
        got += len(part)
    return b"".join(parts)


def split_name(path: Path) -> tuple[str, str | None]:
    """The lower-case suffix of the content's format and the compression: ("csv", "gzip") for
    data.CSV.gz; the suffix is "" where the name has none."""
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] in COMPRESSIONS:
        return (suffixes[-2] if len(suffixes) > 1 else ""), COMPRESSIONS[suffixes[-1]]
    return path.suffix.lower(), None


class Piece(NamedTuple):
    """Whole lines of text (the last one without its newline where the input ends so) and the
    number of the first, counted from 1."""

    data: bytes
    first_line: int

    @property
    def lines(self) -> int:
        return self.data.count(b"\n") + (not self.data.endswith(b"\n"))

    def line_at(self, offset: int) -> int:
        """The number of the line holding the byte at `offset`."""
        return self.first_line + self.data.count(b"\n", 0, offset)

    def after_lines(self, n: int) -> Piece | None:
        """The piece without its first n lines; None when nothing is left."""
        offset = 0
        for _ in range(n):
            offset = self.data.find(b"\n", offset) + 1
            if offset == 0:
                return None
        rest = self.data[offset:]
        return Piece(rest, self.first_line + n) if rest else None


def last_newline(data: bytes | bytearray) -> int:
    """Where a piece of text may end: after its last newline (0: not within `data`)."""
    return data.rfind(b"\n") + 1


def pieces(source: Source, cut: Callable[[bytes | bytearray], int] = last_newline) -> Iterator[Piece]:
    """The content of `source` in pieces of whole lines, each ending where `cut` says, read ahead on
    a thread of their own (decompressing while the caller parses)."""

    def read() -> Iterator[Piece]:
        stream = source.open()
        held, line, offset = bytearray(), 1, 0
        try:
            while True:
                try:
                    # Reads end at multiples of READ_BYTES of the content, wherever a first read
                    # (standard input's looked-at head) ended: a stream that breaks off is then
                    # placed after the same line from a file as from a pipe.
                    data = stream.read(min(READ_BYTES, PIECE_BYTES) - offset % min(READ_BYTES, PIECE_BYTES))
                except (OSError, pa.ArrowException) as e:
                    if source.compression is None:
                        raise
                    lines = line - 1 + held.count(b"\n")
                    raise source.read_error(e, f"after line {lines:,}" if lines else None) from None
                source.note_progress()
                offset += len(data)
                held += data
                if data and len(held) < PIECE_BYTES:
                    continue
                end = cut(held) if data else len(held)
                if end:  # else a line longer than the piece: it is held until its end is read
                    piece = Piece(bytes(held[:end]), line)
                    del held[:end]
                    line += piece.data.count(b"\n")
                    yield piece
                if not data:
                    return
        finally:
            source.close()

    with ReadAhead(read(), depth=2) as ahead:
        yield from ahead
