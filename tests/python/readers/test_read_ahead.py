"""Reading ahead on a thread loses and hides nothing, and stops when the reader is left."""

import threading

import pytest

from mervane_sklearn.readers import InputError, ReadAhead


def test_reading_ahead_delivers_everything_raises_the_readers_error_and_stops_when_left(tmp_path):
    assert list(ReadAhead(iter(range(100)), depth=3)) == list(range(100))

    def failing():
        yield 1
        raise InputError("bad row")

    with ReadAhead(failing()) as batches, pytest.raises(InputError, match="bad row"):
        list(batches)

    # A caller that stops early ends the producer, which would otherwise wait forever on a full queue.
    produced = []

    def endless():
        while True:
            produced.append(1)
            yield len(produced)

    with ReadAhead(endless(), depth=2) as batches:
        assert next(iter(batches)) == 1
    assert not any(t.name == "mervane-reader" for t in threading.enumerate())
    assert len(produced) <= 5
