"""Quality of StreamingKMeans (a weighted coreset of 1000 points) against k-means on all the data.

For each data set: the k-means cost over the whole data of the centres that StreamingKMeans finds
from one pass in batches of 10^4, divided by the cost of KMeans(n_init=10) on all the data; next to
it, the same ratio for KMeans(n_init=10) on a uniform sample of the same size. Both are repeated
over several seeds (medians and worst cases printed). On the far-cluster mixture it also counts the
runs in which a true cluster was missed (no centre nearer to its mean than half the distance to the
nearest other mean). The last columns say how well the estimator knows its own cost: inertia_ (the
sample's estimate) and inertia_bound_ (the certified bound), each divided by the true cost of the
same centres over all the data, as the range over the seeds.

    python3 bench/weighted_quality.py [--seeds 5] [--buffer-factor auto] [--only spread far pixels fashion]

Fashion-MNIST comes from Debian's dataset-fashion-mnist package (apt-get install
dataset-fashion-mnist); it is skipped when absent.
"""

import os

# Before NumPy and scikit-learn are imported, so that their thread pools take it.
os.environ.setdefault("OMP_NUM_THREADS", "2")

import argparse  # noqa: E402
import gzip  # noqa: E402
import time  # noqa: E402
from pathlib import Path

import numpy as np  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402

from mervane_sklearn import StreamingKMeans  # noqa: E402

FASHION = Path("/usr/share/datasets/fashion-mnist")


def spread_mixture(rng):
    """10 components of spread 0.5 to 2 in 10 dimensions, 3e5 points, shuffled."""
    centres = rng.uniform(-15, 15, size=(10, 10))
    spread = np.linspace(0.5, 2.0, 10)
    labels = rng.integers(0, 10, 300_000)
    return centres[labels] + rng.normal(size=(len(labels), 10)) * spread[labels, None], centres, 10


def far_mixture(rng):
    """20 clusters in 16 dimensions, 3e5 points: 17 of unit spread, 3 tiny (500 points) and far."""
    near = rng.uniform(-10, 10, size=(17, 16))
    far = rng.normal(size=(3, 16))
    far *= 60.0 / np.linalg.norm(far, axis=1, keepdims=True)
    centres = np.vstack([near, far])
    sizes = [(300_000 - 1_500) // 17] * 17
    sizes[0] += 300_000 - 1_500 - sum(sizes)
    sizes += [500] * 3
    labels = np.repeat(np.arange(20), sizes)
    X = centres[labels] + rng.normal(size=(len(labels), 16))
    order = rng.permutation(len(X))
    return X[order], centres, 20


def photo_pixels(rng):
    """The RGB colours of scikit-learn's two sample photographs in raster order (not shuffled)."""
    from sklearn.datasets import load_sample_images

    images = load_sample_images().images
    return np.vstack([im.reshape(-1, 3) for im in images]).astype(np.float64) / 255.0, None, 16


def fashion_mnist(rng):
    """Fashion-MNIST's 70,000 images of 784 pixels, shuffled."""
    parts = []
    for name in ("train-images-idx3-ubyte.gz", "t10k-images-idx3-ubyte.gz"):
        with gzip.open(FASHION / name) as f:
            parts.append(np.frombuffer(f.read(), dtype=np.uint8, offset=16).reshape(-1, 784))
    X = np.vstack(parts).astype(np.float64) / 255.0
    return X[rng.permutation(len(X))], None, 10


DATA = {"spread": spread_mixture, "far": far_mixture, "pixels": photo_pixels, "fashion": fashion_mnist}


def cost(X, centres, chunk=20_000):
    total = 0.0
    c2 = (centres**2).sum(1)
    for at in range(0, len(X), chunk):
        x = X[at:at + chunk]
        d = (x**2).sum(1)[:, None] - 2 * x @ centres.T + c2[None, :]
        total += np.maximum(d.min(1), 0).sum()
    return total


def found_all(centres, truth):
    if truth is None:
        return True
    gaps = np.linalg.norm(truth[:, None] - truth[None, :], axis=-1)
    np.fill_diagonal(gaps, np.inf)
    nearest = np.linalg.norm(truth[:, None] - centres[None, :], axis=-1).min(1)
    return bool((nearest < gaps.min(1) / 2).all())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--size", type=int, default=1000, help="coreset size and uniform sample size")
    parser.add_argument("--buffer-factor", type=lambda v: v if v == "auto" else int(v), default="auto")
    parser.add_argument("--only", nargs="*", choices=list(DATA), default=list(DATA))
    args = parser.parse_args()

    print(f"{'data':<10}{'full cost':>14}{'coreset/full median':>21}{'worst':>8}{'missed':>8}"
          f"{'uniform/full median':>21}{'worst':>8}{'missed':>8}{'pass s':>8}"
          f"{'estimate/true':>17}{'bound/true':>17}")
    for name in args.only:
        if name == "fashion" and not FASHION.exists():
            print(f"{name:<10} skipped: apt-get install dataset-fashion-mnist")
            continue
        X, truth, k = DATA[name](np.random.default_rng(0))
        full = KMeans(k, n_init=10, random_state=0).fit(X)
        full_cost = cost(X, full.cluster_centers_)
        ours, uniform, missed_ours, missed_uniform, seconds, estimate, bound = [], [], 0, 0, [], [], []
        for seed in range(args.seeds):
            est = StreamingKMeans(k, coreset_size=args.size, buffer_factor=args.buffer_factor, random_state=seed)
            start = time.perf_counter()
            for at in range(0, len(X), 10_000):
                est.partial_fit(X[at:at + 10_000])
            centres = est.cluster_centers_
            seconds.append(time.perf_counter() - start)
            true = cost(X, centres)
            ours.append(true / full_cost)
            estimate.append(est.inertia_ / true)
            bound.append(est.inertia_bound_ / true)
            missed_ours += not found_all(centres, truth)
            sample = X[np.random.default_rng(seed).choice(len(X), args.size, replace=False)]
            centres = KMeans(k, n_init=10, random_state=seed).fit(sample).cluster_centers_
            uniform.append(cost(X, centres) / full_cost)
            missed_uniform += not found_all(centres, truth)
        print(f"{name:<10}{full_cost:>14.6g}{np.median(ours):>21.4f}{max(ours):>8.4f}{missed_ours:>8}"
              f"{np.median(uniform):>21.4f}{max(uniform):>8.4f}{missed_uniform:>8}{np.median(seconds):>8.2f}"
              f"{min(estimate):>9.4f}-{max(estimate):.4f}{min(bound):>9.4f}-{max(bound):.4f}", flush=True)


if __name__ == "__main__":
    main()
