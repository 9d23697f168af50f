"""Soak: a long stream through one store from Python, with its resident memory sampled on the way.

Streams --points rows of dimension 16 (a mixture of 20 Gaussian clusters) into
mervane.ClusteredPoints(8, 200) in batches of 10^4; a tenth of every batch are rows repeated from
a fixed set of 1000. Every --every batches it records the process's resident memory (VmRSS of
/proc/self/status, so no dependency) and reads the representatives back. At the end it prints the
curve, the growth past the warm-up, and writes the curve as a PNG (matplotlib, needed for the plot
only; --no-plot skips it). The store never holds more than 8 x 200 points, so after the first few
batches the curve must be flat: any growth is a leak.

    python3 -m bench.memory.soak                          # 10^7 points, bench/memory/soak.png
    python3 -m bench.memory.soak --points 1000000 --plot /tmp/soak.png

The same stream, shortened to 10^5 points, under memcheck. PYTHONMALLOC=malloc makes CPython use
malloc for its own objects, so that memcheck sees every block; valgrind must be given the real
interpreter (a pyenv or venv "python3" may be a launcher that valgrind would not follow); the
suppressions in bench/memory/soak.supp cover only reports from the interpreter, the dynamic loader and
NumPy's import. It ends clean when the error summary shows 0 errors and the leak summary nothing
definitely or indirectly lost (the exit status is then 0, else 99):

    PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
        --suppressions=bench/memory/soak.supp --error-exitcode=99 \
        "$(python3 -c 'import sys; print(sys.executable)')" -m bench.memory.soak --points 100000 --every 2 --no-plot

Needs the module installed (pip install . at the repository's root).
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import mervane
from bench.common import resident_mib

D = 16
BATCH = 10_000
N_BUCKETS = 8
CAPACITY = 200


def batches(n_points, seed):
    """Batches of BATCH rows (the last one shorter), a tenth of each repeated from a fixed set."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10.0, 10.0, size=(20, D))
    repeated = centres[rng.integers(0, 20, size=1000)] + rng.normal(size=(1000, D))
    done = 0
    while done < n_points:
        n = min(BATCH, n_points - done)
        rows = centres[rng.integers(0, 20, size=n)] + rng.normal(size=(n, D))
        again = rng.random(n) < 0.1
        rows[again] = repeated[rng.integers(0, len(repeated), size=int(again.sum()))]
        done += n
        yield rows


def soak(n_points, every, seed):
    """Returns the samples: (points inserted, resident MiB, seconds since the start)."""
    store = mervane.ClusteredPoints(N_BUCKETS, CAPACITY)
    start = time.perf_counter()
    samples = [(0, resident_mib(), 0.0)]
    inserted = 0
    for i, rows in enumerate(batches(n_points, seed), start=1):
        store.insertVectors(rows, len(rows))
        inserted += len(rows)
        if i % every == 0 or inserted == n_points:
            reps = store.getRepresentatives()
            assert reps.shape == (CAPACITY, D), reps.shape
            samples.append((inserted, resident_mib(), time.perf_counter() - start))
    return samples


def report(samples, lines=20):
    """Prints about `lines` evenly spread samples and the growth past the first tenth of the run."""
    step = max(1, (len(samples) - 1) // lines)
    shown = samples[::step] + ([samples[-1]] if (len(samples) - 1) % step else [])
    print(f"{'points':>12} {'RSS MiB':>9} {'seconds':>9}")
    for points, rss, seconds in shown:
        print(f"{points:>12,} {rss:>9.1f} {seconds:>9.1f}")
    total = samples[-1][0]
    settled = [s for s in samples if s[0] >= total / 10]
    low = min(s[1] for s in settled)
    high = max(s[1] for s in settled)
    rate = total / samples[-1][2] if samples[-1][2] > 0 else float("nan")
    print(
        f"after {settled[0][0]:,} points: RSS between {low:.1f} and {high:.1f} MiB "
        f"(spread {high - low:.2f} MiB); end - start of that stretch {settled[-1][1] - settled[0][1]:+.2f} MiB"
    )
    print(
        f"{total:,} points in {samples[-1][2]:.1f} s ({rate:,.0f} points/s, "
        f"insertion plus {len(samples) - 1} reads of the representatives)"
    )


def plot(samples, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    points = [s[0] for s in samples]
    rss = [s[1] for s in samples]
    fig, ax = plt.subplots(figsize=(7, 3.5), dpi=100)
    ax.plot(points, rss, linewidth=1.2)
    ax.set_xlabel("points inserted")
    ax.set_ylabel("resident memory (MiB)")
    ax.set_title(f"ClusteredPoints({N_BUCKETS}, {CAPACITY}), d = {D}: resident memory over the stream")
    ax.set_ylim(0, max(rss) * 1.15)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    print(f"plot written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--every", type=int, default=10, help="batches between samples")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--plot", default=str(Path(__file__).resolve().parent / "soak.png"))
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()

    samples = soak(args.points, args.every, args.seed)
    report(samples)
    if not args.no_plot:
        plot(samples, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
