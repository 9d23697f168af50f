import numpy as np
from numpy.typing import NDArray

class WeightedCoreset:
    def __init__(self, capacity: int, n_buckets: int = 16, buffer_factor: int = 8, seed: int | None = None) -> None: ...
    def insert(
        self, rows: NDArray[np.float64] | NDArray[np.float32], weights: NDArray[np.float64] | None = None
    ) -> None: ...
    def merge(self, other: WeightedCoreset) -> None: ...
    def points(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...
    @property
    def total_weight(self) -> float: ...
    @property
    def dimension(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def n_buckets(self) -> int: ...
    @property
    def buffer_factor(self) -> int: ...
    def save(self) -> bytes: ...
    @staticmethod
    def load(data: bytes) -> WeightedCoreset: ...

def simd_level() -> str: ...
def weighted_kmeans(
    rows: NDArray[np.float64],
    weights: NDArray[np.float64] | None,
    k: int,
    init: str | NDArray[np.float64] = "k-means++",
    n_init: int = 1,
    max_iter: int = 300,
    tol: float = 1e-4,
    seed: int = 0,
    metric: str = "euclidean",
) -> tuple[NDArray[np.float64], NDArray[np.intp], float, int]: ...
def lloyd_pass(
    rows: NDArray[np.float64] | NDArray[np.float32],
    weights: NDArray[np.float64] | None,
    centers: NDArray[np.float64],
    labels: bool = False,
    distances: bool = False,
) -> tuple[
    NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.intp] | None, NDArray[np.float64] | None
]: ...
def nearest_centers(
    rows: NDArray[np.float64] | NDArray[np.float32],
    weights: NDArray[np.float64] | None,
    centers: NDArray[np.float64],
    metric: str = "euclidean",
    costs: bool = True,
) -> tuple[NDArray[np.intp], NDArray[np.float64] | None, NDArray[np.float64]]: ...

MAX_BUCKETS: int
MAX_BUFFER_FACTOR: int
