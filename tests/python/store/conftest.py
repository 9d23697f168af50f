import numpy as np
import pytest

import mervane


def sorted_rows(a):
    """The rows of a 2-D array in lexicographic order: representatives come back in the store's
    memory order, so sets of rows are compared after sorting."""
    a = np.asarray(a, dtype=np.float64)
    return a[np.lexsort(a.T[::-1])] if a.size else a


@pytest.fixture
def assert_same_rows():
    def check(actual, expected):
        expected = np.asarray(expected, dtype=np.float64)
        assert actual.shape == expected.shape
        np.testing.assert_array_equal(sorted_rows(actual), sorted_rows(expected))

    return check


@pytest.fixture
def rng():
    return np.random.default_rng()


@pytest.fixture
def store():
    """Four buckets of 100: holds up to 100 points without any reduction, so everything inserted
    comes back exactly."""
    return mervane.ClusteredPoints(4, 100)
