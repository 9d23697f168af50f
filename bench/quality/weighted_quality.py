"""Quality of StreamingKMeans (a weighted coreset of 1000 points) against k-means on all the data.

For each data set: the k-means cost over the whole data of the centres that StreamingKMeans finds
from one pass in batches of 10^4, divided by the cost of KMeans(n_init=10) on all the data; next to
it, the same ratio for KMeans(n_init=10) on a uniform sample of the same size. Both are repeated
over several seeds (medians and worst cases printed). On the far-cluster mixture it also counts the
runs in which a true cluster was missed (no centre nearer to its mean than half the distance to the
nearest other mean). The last columns say how well the estimator knows its own cost: inertia_ (the
sample's estimate) and inertia_bound_ (the certified bound), each divided by the true cost of the
same centres over all the data, as the range over the seeds.

    python3 -m bench.quality.weighted_quality [--seeds 5] [--buffer-factor auto] [--only spread far pixels fashion]

Fashion-MNIST comes from Debian's dataset-fashion-mnist package (apt-get install
dataset-fashion-mnist); it is skipped when absent.
"""

import os

# Before NumPy and scikit-learn are imported, so that their thread pools take it.
os.environ.setdefault("OMP_NUM_THREADS", "2")

import argparse  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402

from bench.common import chunks, fashion_mnist, have_fashion_mnist, kmeans_cost, photo_pixels, streamed, uniform_rows  # noqa: E402
from mervane_sklearn import StreamingKMeans  # noqa: E402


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


def pixels(rng):
    """The RGB colours of scikit-learn's two sample photographs in raster order (not shuffled)."""
    return photo_pixels(), None, 16


def fashion(rng):
    """Fashion-MNIST's 70,000 images of 784 pixels, shuffled."""
    X = fashion_mnist().astype(np.float64) / 255.0
    return X[rng.permutation(len(X))], None, 10


DATA = {"spread": spread_mixture, "far": far_mixture, "pixels": pixels, "fashion": fashion}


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

    print(
        f"{'data':<10}{'full cost':>14}{'coreset/full median':>21}{'worst':>8}{'missed':>8}"
        f"{'uniform/full median':>21}{'worst':>8}{'missed':>8}{'pass s':>8}"
        f"{'estimate/true':>17}{'bound/true':>17}"
    )
    for name in args.only:
        if name == "fashion" and not have_fashion_mnist():
            print(f"{name:<10} skipped: apt-get install dataset-fashion-mnist")
            continue
        X, truth, k = DATA[name](np.random.default_rng(0))
        full = KMeans(k, n_init=10, random_state=0).fit(X)
        full_cost = kmeans_cost(X, full.cluster_centers_)
        ours, uniform, missed_ours, missed_uniform, seconds, estimate, bound = [], [], 0, 0, [], [], []
        for seed in range(args.seeds):
            est = StreamingKMeans(k, coreset_size=args.size, buffer_factor=args.buffer_factor, random_state=seed)
            elapsed, centres = streamed(est, chunks(X))
            seconds.append(elapsed)
            true = kmeans_cost(X, centres)
            ours.append(true / full_cost)
            estimate.append(est.inertia_ / true)
            bound.append(est.inertia_bound_ / true)
            missed_ours += not found_all(centres, truth)
            centres = KMeans(k, n_init=10, random_state=seed).fit(uniform_rows(X, args.size, seed)).cluster_centers_
            uniform.append(kmeans_cost(X, centres) / full_cost)
            missed_uniform += not found_all(centres, truth)
        print(
            f"{name:<10}{full_cost:>14.6g}{np.median(ours):>21.4f}{max(ours):>8.4f}{missed_ours:>8}"
            f"{np.median(uniform):>21.4f}{max(uniform):>8.4f}{missed_uniform:>8}{np.median(seconds):>8.2f}"
            f"{min(estimate):>9.4f}-{max(estimate):.4f}{min(bound):>9.4f}-{max(bound):.4f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
