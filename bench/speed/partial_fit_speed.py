"""The streaming pass alone, as users run it: every batch of 10^4 rows through ``partial_fit``,
StreamingKMeans (its defaults, coreset of 1000) against MiniBatchKMeans (its defaults), one thread
each (threadpoolctl caps BLAS, OpenMP and mervane's engine alike). The final clustering is not
timed (reading ``cluster_centers_`` is left out for both). Rounds alternate which goes first;
every round gives a paired ratio, MiniBatchKMeans time / StreamingKMeans time (above 1 when
StreamingKMeans is faster), and the table gives medians.

Data: Gaussian mixtures of k = 20 components in each of ``--dims``, and Fashion-MNIST (70,000 x
784, k = 10, from Debian's dataset-fashion-mnist) as float32, the type wide data mostly comes in,
or (--fashion-dtype uint8) as its pixels are distributed.

    python3 -m bench.speed.partial_fit_speed [--rows 500000] [--rounds 5] [--dims 2 16 64] [--no-fashion]
        [--fashion-dtype float32|uint8]
"""

import argparse
import time

from bench.common import blobs, chunks, fashion_mnist, have_fashion_mnist, load
from bench.speed.weighted_speed import paired


def fed(model, batches):
    start = time.perf_counter()
    for batch in batches:
        model.partial_fit(batch)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dims", type=int, nargs="*", default=[2, 16, 64])
    parser.add_argument("--no-fashion", action="store_true")
    parser.add_argument("--fashion-dtype", choices=["float32", "uint8"], default="float32")
    args = parser.parse_args()
    print(f"{load()} at the start")
    print(f"partial_fit of every batch of 10^4, one thread each, medians of {args.rounds} alternated rounds")
    print(f"{'data':>22}{'StreamingKMeans rows/s':>24}{'MiniBatchKMeans rows/s':>24}{'ratio':>8}   paired ratios")
    sets = [(f"d = {d}", list(chunks(blobs(args.rows, d, 20, seed=d))), 20) for d in args.dims]
    if not args.no_fashion and have_fashion_mnist():
        pixels = fashion_mnist().astype(args.fashion_dtype)
        sets.append((f"Fashion-MNIST {args.fashion_dtype}", list(chunks(pixels)), 10))
    for label, batches, k in sets:
        ours, theirs, ratio, ratios = paired(batches, k, args.rounds, 1, job=fed)
        print(
            f"{label:>22}{ours:>24,.0f}{theirs:>24,.0f}{ratio:>8.2f}   " + " ".join(f"{x:.2f}" for x in ratios),
            flush=True,
        )
    print(f"{load()} at the end")


if __name__ == "__main__":
    main()
