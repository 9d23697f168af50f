"""Resident memory of StreamingKMeans over a long stream: 10^7 rows of 16 coordinates in batches
of 10^4, generated batch by batch, with the process's resident set printed at 10^5, 10^6 and 10^7
rows (and the centres read at each point, so the clustering's memory is counted too).

    python3 -m bench.memory.weighted_memory [--rows 10000000] [--dim 16]
"""

import argparse

import numpy as np

from bench.common import resident_mib
from mervane_sklearn import StreamingKMeans


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--dim", type=int, default=16)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    centres = rng.uniform(-10, 10, size=(20, args.dim))
    est = StreamingKMeans(20, random_state=0)
    marks = {10**5, 10**6, 10**7, args.rows}
    print(f"{'rows':>12}{'resident MiB':>14}")
    for done in range(10_000, args.rows + 1, 10_000):
        batch = centres[rng.integers(0, 20, 10_000)] + rng.normal(size=(10_000, args.dim))
        est.partial_fit(batch)
        if done in marks:
            _ = est.cluster_centers_  # the clustering's memory counts too
            print(f"{done:>12,}{resident_mib():>14.1f}", flush=True)


if __name__ == "__main__":
    main()
