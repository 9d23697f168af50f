"""What the Python benchmarks share: their data sets, the exact k-means cost, and a few measurements.

Data sets: Gaussian blobs (`blobs`), the pixels of scikit-learn's two sample photographs in raster
order (`photo_pixels`), Fashion-MNIST from Debian's dataset-fashion-mnist package
(`fashion_mnist`, `fashion_mnist_labels`), the installed packages' docstrings embedded by a sentence
model (`text_embeddings`). The cost: `kmeans_cost`, `kmeans_costs` (many sets of centres) and
`nearest_centres`, all the engine's one nearest-centre pass (mervane_sklearn._nearest, as predict
and score use it): exact distances, float32 rows read as they are, the same bits on any number of
threads.
"""

from __future__ import annotations

import gzip
import os
import time
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path

import numpy as np

from mervane_sklearn._nearest import cost, nearest_centers

ROOT = Path(__file__).resolve().parents[1]
# Files that benchmarks make once and keep (git-ignored).
DATA = ROOT / "bench" / "data"
# Text embeddings made by bench/quality/text_corpus.py (git-ignored, under build/).
REAL_DATA = ROOT / "build" / "real_data"
FASHION = Path("/usr/share/datasets/fashion-mnist")
PHOTO_ROWS = 546_560
# Values of one chunk of rows: about 32 MB of float64.
CHUNK_ENTRIES = 1 << 22


# --- data sets -------------------------------------------------------------------------------------


def blobs(n: int, d: int, k: int, seed: int, dtype=np.float64) -> np.ndarray:
    """n rows from k unit Gaussians around centres drawn uniformly in [-10, 10]^d, in the order
    drawn (shuffled)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10.0, 10.0, size=(k, d))
    return (centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))).astype(dtype, copy=False)


def photo_pixels() -> np.ndarray:
    """The RGB colours in [0, 1] of scikit-learn's two sample photographs, 546,560 x 3 float64, in
    raster order (sky first: far from shuffled). Read from the installed package, nothing
    downloaded."""
    from sklearn.datasets import load_sample_images

    pixels = np.concatenate([image.reshape(-1, 3) for image in load_sample_images().images])
    return pixels.astype(np.float64) / 255.0


def have_fashion_mnist() -> bool:
    return (FASHION / "train-images-idx3-ubyte.gz").exists()


def fashion_mnist() -> np.ndarray:
    """Fashion-MNIST's 70,000 images of 784 pixels as uint8 rows, the training set then the test
    set, from Debian's dataset-fashion-mnist package (apt-get install dataset-fashion-mnist)."""
    parts = []
    for name in ("train-images-idx3-ubyte.gz", "t10k-images-idx3-ubyte.gz"):
        with gzip.open(FASHION / name) as f:
            parts.append(np.frombuffer(f.read(), dtype=np.uint8, offset=16).reshape(-1, 784))
    return np.vstack(parts)


def fashion_mnist_labels() -> np.ndarray:
    """The class (0-9) of every image of `fashion_mnist`, in the same order."""
    parts = []
    for name in ("train-labels-idx1-ubyte.gz", "t10k-labels-idx1-ubyte.gz"):
        with gzip.open(FASHION / name) as f:
            parts.append(np.frombuffer(f.read(), dtype=np.uint8, offset=8))
    return np.concatenate(parts)


def text_embeddings(folder: Path = REAL_DATA) -> tuple[np.ndarray, np.ndarray]:
    """The embedded texts of bench/quality/text_corpus.py: X (float32, n x 384, unit rows) and the
    category of every row (unicode strings), in the order collected."""
    if not (folder / "X.npy").exists():
        raise FileNotFoundError(
            f"no text embeddings in {folder}: build them with 'python3 -m bench.quality.text_corpus' "
            "(needs pip install -r bench/requirements.txt; about an hour on the CPU)"
        )
    return np.load(folder / "X.npy"), np.load(folder / "categories.npy")


def uniform_rows(X: np.ndarray, size: int, seed: int) -> np.ndarray:
    """`size` rows of X drawn uniformly without replacement: the sample a coreset is up against."""
    return X[np.random.default_rng(seed).choice(len(X), size, replace=False)]


def chunks(X: np.ndarray, rows: int = 10_000) -> Iterator[np.ndarray]:
    """The rows of X in batches of `rows` (the last one shorter)."""
    for at in range(0, len(X), rows):
        yield X[at : at + rows]


# --- the exact k-means cost ------------------------------------------------------------------------


def _parts(X: np.ndarray, weights: np.ndarray | None) -> Iterator[tuple[int, np.ndarray, np.ndarray | None]]:
    """(start row, rows, their weights) of X in chunks of about CHUNK_ENTRIES values: rows of other
    types than float32 and float64 (uint8 pixels) are converted a chunk at a time."""
    rows = max(1, CHUNK_ENTRIES // max(1, X.shape[1]))
    for at in range(0, len(X), rows):
        w = None if weights is None else np.ascontiguousarray(weights[at : at + rows], dtype=np.float64)
        yield at, np.asarray(X[at : at + rows]), w


def kmeans_costs(X: np.ndarray, centre_sets: Sequence[np.ndarray], weights: np.ndarray | None = None) -> np.ndarray:
    """The (weighted) k-means cost of the rows of X, sum of w |x - nearest centre|^2, for each set
    of centres, chunk by chunk over X."""
    sets = [np.asarray(c, dtype=np.float64).reshape(len(c), -1) for c in centre_sets]
    total = np.zeros(len(sets))
    for _, part, w in _parts(X, weights):
        total += [cost(part, c, w) for c in sets]
    return total


def kmeans_cost(X: np.ndarray, centres: np.ndarray, weights: np.ndarray | None = None) -> float:
    """The (weighted) k-means cost of the rows of X for one set of centres."""
    return float(kmeans_costs(X, [centres], weights)[0])


def nearest_centres(X: np.ndarray, centres: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Index of every row's nearest centre and the squared distance to it."""
    labels, d2 = np.empty(len(X), dtype=np.intp), np.empty(len(X))
    for at, part, _ in _parts(X, None):
        labels[at : at + len(part)], d2[at : at + len(part)], _ = nearest_centers(part, centres)
    return labels, d2


# --- measurements ----------------------------------------------------------------------------------


def streamed(model, batches: Iterable[np.ndarray]) -> tuple[float, np.ndarray]:
    """Seconds the model takes to be fed every batch through partial_fit and give its centres,
    with the centres."""
    start = time.perf_counter()
    for batch in batches:
        model.partial_fit(batch)
    centres = model.cluster_centers_
    return time.perf_counter() - start, centres


def resident_mib() -> float:
    """The process's resident memory now (VmRSS), in MiB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS in /proc/self/status")


def load() -> str:
    """The load average over the last minute and the cores, printed by every timed benchmark at its
    start and end: timed figures are a property of the run that made them."""
    return f"load average {os.getloadavg()[0]:.2f} on {len(os.sched_getaffinity(0))} cores"
