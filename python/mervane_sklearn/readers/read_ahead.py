"""Reading ahead: batches produced on a thread of their own while the caller works on earlier ones,
and the sizes of batches and of what may wait."""

from __future__ import annotations

import queue
import threading
from collections.abc import Iterator
from types import TracebackType
from typing import Generic, TypeVar

BATCH_VALUES = 1 << 20
# Values the batches read ahead may hold: 32 MiB of float64, whatever the batches' size. Reading
# starts before the estimator's modules are loaded and runs that far ahead meanwhile.
READ_AHEAD_VALUES = 1 << 22

# How long close() waits for the producer to stop.
CLOSE_WAIT_SECONDS = 5.0

Item = TypeVar("Item")


def read_ahead_depth(rows: int, n_columns: int) -> int:
    """Batches that may wait, read ahead: as many as READ_AHEAD_VALUES hold, at least two."""
    return max(2, READ_AHEAD_VALUES // max(rows * n_columns, 1))


def batch_rows(requested: int | None, n_columns: int) -> int:
    """Rows per batch: as requested, or by default 10,000 but no more than 2**20 values (8 MiB of
    float64), so that wide rows do not make large batches."""
    if requested is not None:
        return requested
    return max(1, min(10_000, BATCH_VALUES // max(n_columns, 1)))


class _Done:
    def __init__(self, error: BaseException | None = None) -> None:
        self.error = error


class ReadAhead(Generic[Item]):
    """The items of the iterator `batches`, produced on a thread of their own, started at once,
    while the caller works on earlier ones. At most `depth` items wait, so memory stays within
    depth + 2 batches; an exception of the producer is raised in the caller; close() (or leaving
    the with block) stops the producer once its item is made, and waits for that a while: a
    producer that waits on a pipe which sends nothing is left behind (a daemon thread) rather than
    holding up an interrupted run."""

    def __init__(self, batches: Iterator[Item], depth: int = 2) -> None:
        self._batches = batches
        self._slots: queue.Queue[Item | _Done] = queue.Queue(maxsize=max(1, depth))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._produce, name="mervane-reader", daemon=True)
        self._thread.start()

    def _put(self, item: Item | _Done) -> bool:
        while not self._stop.is_set():
            try:
                self._slots.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def _produce(self) -> None:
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

    def __iter__(self) -> Iterator[Item]:
        while True:
            item = self._slots.get()
            if isinstance(item, _Done):
                if item.error is not None:
                    raise item.error
                return
            yield item

    def close(self) -> None:
        self._stop.set()
        self._thread.join(CLOSE_WAIT_SECONDS)

    def __enter__(self) -> ReadAhead[Item]:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()
