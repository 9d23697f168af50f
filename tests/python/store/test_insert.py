import copy

import numpy as np
import pytest

import mervane

# Distinct values, so that every point can be told apart when it comes back.
A53 = np.arange(15, dtype=np.float64).reshape(5, 3) / 7.0
A35 = np.arange(15, dtype=np.float64).reshape(3, 5) / 7.0
A44 = np.arange(16, dtype=np.float64).reshape(4, 4) / 7.0
V4 = np.array([0.5, -1.25, 3.0, 1e-300])


@pytest.mark.parametrize(
    "matrix, n_points, expected",
    [
        pytest.param(A53, 5, A53, id="rows-are-points"),
        pytest.param(A35, 5, A35.T, id="columns-are-points"),
        pytest.param(A35, 3, A35, id="rows-when-the-count-matches-rows"),
        pytest.param(A44, 4, A44, id="square-is-read-by-row"),
        pytest.param(np.asfortranarray(A53), 5, A53, id="fortran-order"),
        pytest.param(A53[::-1, ::2], 5, A53[::-1, ::2], id="strided-view"),
        pytest.param(V4, 4, V4.reshape(4, 1), id="1d-as-four-points"),
        pytest.param(V4, 1, V4.reshape(1, 4), id="1d-as-one-point"),
        pytest.param([[1, 2], [3, 4.5], [5, 6], [7, 8]], 4, [[1, 2], [3, 4.5], [5, 6], [7, 8]], id="nested-lists"),
        pytest.param(np.arange(6).reshape(3, 2), 3, [[0, 1], [2, 3], [4, 5]], id="integers"),
        pytest.param(np.float32([[0.1, 0.2]]), 1, [[np.float32(0.1), np.float32(0.2)]], id="float32"),
        pytest.param(np.empty((0, 3)), 0, np.empty((0, 0)), id="no-points"),
    ],
)
def test_orientation_and_conversion_leave_the_callers_array_unchanged(
    store, assert_same_rows, matrix, n_points, expected
):
    before = copy.deepcopy(matrix)
    layout = (
        (matrix.dtype, matrix.shape, matrix.strides, matrix.flags.writeable) if isinstance(matrix, np.ndarray) else None
    )
    store.insertVectors(matrix, n_points)

    assert_same_rows(store.getRepresentatives(), expected)
    if layout is not None:
        assert (matrix.dtype, matrix.shape, matrix.strides, matrix.flags.writeable) == layout
        np.testing.assert_array_equal(matrix, before, strict=True)
    else:
        assert matrix == before


def test_batches_accumulate_in_either_orientation(store, assert_same_rows, rng):
    first = rng.normal(size=(7, 3))
    second = rng.normal(size=(3, 9))  # nine points, one per column
    store.insertVectors(first, 7)
    store.insertVectors(second, 9)
    assert_same_rows(store.getRepresentatives(), np.vstack([first, second.T]))


def nan_inf_matrix():
    m = np.ones((5, 3))
    m[0, 0], m[2, 1], m[4, 2] = np.nan, np.inf, -np.inf
    return m


COUNT_MESSAGE = "The provided matrix has no dimension agreeing with the provided number of points."


# Each failed call is made on a store holding `preload` (or nothing); afterwards the store must hold
# exactly what it held before and still take a new batch of its dimension (or of any dimension,
# when the failed call came first: a refused batch fixes nothing).
@pytest.mark.parametrize(
    "preload, args, kwargs, error, message",
    [
        pytest.param(
            A53,
            (np.ones((2, 5)), 5),
            {},
            RuntimeError,
            "Cannot add a point with this dimension (2) when the first point had a different dimension (3)",
            id="narrower-columns",
        ),
        pytest.param(
            A53,
            (np.ones((6, 4)), 6),
            {},
            RuntimeError,
            "Cannot add a point with this dimension (4) when the first point had a different dimension (3)",
            id="wider-rows",
        ),
        pytest.param(A53, (np.ones((3, 5)), 4), {}, RuntimeError, COUNT_MESSAGE, id="count-matches-neither"),
        pytest.param(A53, (np.ones((5, 3)), 0), {}, RuntimeError, COUNT_MESSAGE, id="count-zero"),
        pytest.param(A53, (np.ones((5, 3)), 2**32 - 1), {}, RuntimeError, COUNT_MESSAGE, id="count-largest"),
        pytest.param(
            A53,
            (nan_inf_matrix(), 5),
            {},
            ValueError,
            "Matrix contains 3 NaN or infinite values. Please fix them.",
            id="non-finite",
        ),
        pytest.param(
            None,
            (nan_inf_matrix(), 5),
            {},
            ValueError,
            "Matrix contains 3 NaN or infinite values. Please fix them.",
            id="non-finite-first",
        ),
        pytest.param(
            None,
            (np.empty((3, 0)), 3),
            {},
            RuntimeError,
            "Cannot add a point of 0 dimension",
            id="zero-dimension-first",
        ),
        pytest.param(A53, (np.ones((2, 2, 3)), 2), {}, TypeError, None, id="three-dimensional"),
        pytest.param(A53, (np.float64(5.0), 1), {}, TypeError, None, id="zero-dimensional"),
        pytest.param(A53, ([[1, 2, 3], [4, 5]], 2), {}, TypeError, None, id="ragged-lists"),
        pytest.param(A53, ([["a", "b", "c"]], 1), {}, TypeError, None, id="text"),
        pytest.param(A53, (None, 1), {}, TypeError, None, id="none"),
        pytest.param(A53, (np.ones((5, 3)), -1), {}, TypeError, None, id="count-negative"),
        pytest.param(A53, (np.ones((5, 3)), 5.0), {}, TypeError, None, id="count-float"),
        pytest.param(A53, (np.ones((5, 3)), 2**32), {}, TypeError, None, id="count-2**32"),
        pytest.param(A53, (np.ones((5, 3)),), {}, TypeError, None, id="count-missing"),
        pytest.param(A53, (), {"matrix": np.ones((5, 3)), "nPoints": 5}, TypeError, None, id="keywords"),
        pytest.param(A53, (np.ones((5, 3)),), {"nPoints": 5}, TypeError, None, id="count-by-keyword"),
    ],
)
def test_failed_insertion_changes_nothing_and_the_store_stays_usable(
    store, assert_same_rows, rng, preload, args, kwargs, error, message
):
    held = np.empty((0, 0))
    if preload is not None:
        store.insertVectors(preload, len(preload))
        held = preload
    before = copy.deepcopy(args)

    with pytest.raises(error) as info:
        store.insertVectors(*args, **kwargs)

    if message is not None:
        assert str(info.value) == message
    else:
        assert "incompatible function arguments" in str(info.value)
    if args and isinstance(args[0], np.ndarray):
        np.testing.assert_array_equal(args[0], before[0], strict=True)
    assert_same_rows(store.getRepresentatives(), held)

    more = rng.normal(size=(4, held.shape[1] if preload is not None else 2))
    store.insertVectors(more, 4)
    assert_same_rows(store.getRepresentatives(), np.vstack([held, more]) if held.size else more)


def test_full_single_bucket_keeps_the_rows_before_the_refused_one(assert_same_rows):
    # One bucket of 4: the cascade has nowhere to carry, so bucket 0 stays full and refuses more.
    store = mervane.ClusteredPoints(1, 4)
    message = "Bucket 0 cannot be full before point insertion."
    with pytest.raises(RuntimeError) as info:
        store.insertVectors(A53[:, :2].copy() + 1, 5)
    assert str(info.value) == message
    assert_same_rows(store.getRepresentatives(), A53[:4, :2] + 1)

    with pytest.raises(RuntimeError) as info:
        store.insertVectors(np.zeros((1, 2)), 1)
    assert str(info.value) == message
    assert_same_rows(store.getRepresentatives(), A53[:4, :2] + 1)
