"""Host exceptions that real input can reach, beyond the refusals of insertion and construction
(test_insert.py, test_construction.py): exhausted memory, calls the binding cannot match, objects
used in ways the module does not support, and values that only become non-finite on the way in.
IndexError, OverflowError and "Caught an unknown exception!" have no path from the host: nothing
the module exposes throws std::out_of_range, std::overflow_error or a non-standard exception."""

import copy
import pickle

import numpy as np
import pytest

import mervane

# Far past any address space: the store's own copy of the matrix (2^52 doubles, 32 PiB) cannot be
# allocated, while NumPy represents the broadcast view with a single value.
HUGE = np.broadcast_to(np.float64(1.0), (2**32 - 1, 2**20))


def test_memory_error_leaves_the_store_as_it_was(store, assert_same_rows, rng):
    first = rng.normal(size=(5, 3))
    store.insertVectors(first, 5)

    with pytest.raises(MemoryError) as info:
        store.insertVectors(HUGE, 2**32 - 1)
    assert str(info.value) == "std::bad_alloc"

    assert_same_rows(store.getRepresentatives(), first)
    more = rng.normal(size=(3, 3))
    store.insertVectors(more, 3)
    assert_same_rows(store.getRepresentatives(), np.vstack([first, more]))


@pytest.mark.parametrize("n_buckets, capacity", [(2**32 - 1, 2**32 - 1), (1, 2**30)])
def test_memory_error_from_a_store_too_large_to_build(capfd, n_buckets, capacity):
    # What the buckets and the node pool would take is weighed against the machine's memory before
    # anything is printed or allocated: the process is not left to the kernel's out-of-memory killer.
    with pytest.raises(MemoryError) as info:
        mervane.ClusteredPoints(n_buckets, capacity)
    assert str(info.value) == "std::bad_alloc"
    assert capfd.readouterr().out == ""


def test_an_unmatched_call_is_a_type_error_naming_the_method(store):
    # The rest of the message is the binding library's to word.
    with pytest.raises(TypeError, match=r"^getRepresentatives\("):
        store.getRepresentatives(1)


def test_a_subclass_must_build_its_store():
    class Forgetful(mervane.ClusteredPoints):
        def __init__(self):
            pass  # never calls the base constructor, so there is no store

    with pytest.raises(TypeError) as info:
        Forgetful()
    assert str(info.value) == "mervane.ClusteredPoints.__init__() must be called when overriding __init__"


@pytest.fixture
def class_left_as_found():
    """Copying caches __slotnames__ on the class before it refuses; the class is put back as it was
    so that no other test sees the attribute."""
    cls = mervane.ClusteredPoints
    before = set(vars(cls))
    yield
    for name in set(vars(cls)) - before:
        delattr(cls, name)


@pytest.mark.parametrize("operation", [copy.copy, copy.deepcopy, pickle.dumps])
def test_a_store_is_neither_copied_nor_pickled(store, operation, class_left_as_found):
    with pytest.raises(TypeError) as info:
        operation(store)
    assert str(info.value) == "cannot pickle 'mervane.ClusteredPoints' object"


@pytest.mark.parametrize(
    "matrix, count",
    [
        pytest.param(np.full((2, 3), 1e400, dtype=np.longdouble), 6, id="long-double-past-the-float64-range"),
        pytest.param(np.array([[1.0, None, 3.0], [None, 5.0, 6.0]], dtype=object), 2, id="None-in-an-object-array"),
        pytest.param([[1.0, float("nan"), 3.0], [4.0, 5.0, 6.0]], 1, id="NaN-in-nested-lists"),
    ],
)
def test_values_that_become_non_finite_in_conversion_are_refused(store, rng, matrix, count):
    # Finite for the caller, or not numbers at all: they reach the store as infinities or NaN.
    with pytest.raises(ValueError) as info:
        store.insertVectors(matrix, 2)
    assert str(info.value) == f"Matrix contains {count} NaN or infinite values. Please fix them."
    assert store.getRepresentatives().shape == (0, 0)
    store.insertVectors(rng.normal(size=(2, 3)), 2)
    assert store.getRepresentatives().shape == (2, 3)


@pytest.mark.parametrize("scale", [1e154, 1e200, np.finfo(np.float64).max, 1e-162, 5e-324])
def test_finite_values_at_the_edges_of_the_range_raise_nothing(rng, scale):
    # Squared distances overflow from about 1e154 up and fall into subnormals around 1e-162. The
    # tree used to raise ValueError ("Should have selected at least a point, ...") in the middle of
    # a cascade, after which every insertion failed with "Bucket 0 cannot be full before point
    # insertion.": at 1e154 and above every reduction failed, at 1e-162 about one in five. Each
    # stream below runs 8 reductions, so a regression passes 20 streams with a chance below
    # 0.8^160 < 1e-15. Distinct rows whose squared distances underflow to 0 count as one, so fewer
    # than 6 representatives may come back.
    for _ in range(20):
        store = mervane.ClusteredPoints(3, 6)
        rows = rng.uniform(-1.0, 1.0, size=(60, 4)) * scale
        store.insertVectors(rows, 60)
        store.insertVectors(rows[:1], 1)
        reps = store.getRepresentatives()
        assert 1 <= len(reps) <= 6
        inserted = {tuple(r) for r in rows}
        assert all(tuple(r) in inserted for r in reps)
