import numpy as np
import pytest

import mervane


def test_construction_prints_its_line_and_nothing_else_is_ever_printed(capfd, rng):
    store = mervane.ClusteredPoints(8, 100)
    assert capfd.readouterr() == ("N_buckets : 8 Bucket capacity: 100\n", "")

    # Enough points for several cascades and reductions: none of them writes anything.
    for _ in range(5):
        store.insertVectors(rng.normal(size=(120, 3)), 120)
    store.getRepresentatives()
    with pytest.raises(RuntimeError):
        store.insertVectors(np.ones((2, 2)), 2)
    assert capfd.readouterr() == ("", "")


class Index:
    """An object that is not an int but can stand for one."""

    def __index__(self):
        return 6


@pytest.mark.parametrize(
    "args, line",
    [
        ((True, np.uint8(2)), "N_buckets : 1 Bucket capacity: 2\n"),
        ((np.int64(3), np.uint64(4)), "N_buckets : 3 Bucket capacity: 4\n"),
        ((Index(), np.int32(5)), "N_buckets : 6 Bucket capacity: 5\n"),
    ],
)
def test_integer_like_arguments_are_accepted(capfd, args, line):
    mervane.ClusteredPoints(*args)
    assert capfd.readouterr().out == line


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((-1, 100), {}),
        ((8, -1), {}),
        ((8.0, 100), {}),
        ((8, 100.0), {}),
        ((np.float64(8.0), 100), {}),
        ((2**32, 100), {}),
        ((8, 2**32), {}),
        ((2**64, 100), {}),
        (("8", 100), {}),
        ((None, 100), {}),
        ((8,), {}),
        ((8, 100, 0), {}),
        ((), {"nBuckets": 8, "bucketCapacity": 100}),
        ((8,), {"bucketCapacity": 100}),
        ((), {"arg0": 8, "arg1": 100}),
    ],
)
def test_unconvertible_arguments_raise_type_error_before_anything_is_printed(capfd, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        mervane.ClusteredPoints(*args, **kwargs)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 100), "Number of buckets must be at least 1"),
        ((8, 0), "Bucket capacity must be at least 1"),
        ((0, 0), "Number of buckets must be at least 1"),
    ],
)
def test_zero_counts_raise_value_error_before_anything_is_printed(capfd, args, message):
    with pytest.raises(ValueError) as info:
        mervane.ClusteredPoints(*args)
    assert str(info.value) == message
    assert capfd.readouterr() == ("", "")
