"""The command against pyarrow's own streaming read of the same CSV: wall time and peak memory.

Each round runs, one after the other, a process that only reads the file with pyarrow's streaming
CSV reader (pyarrow.csv.open_csv, every record batch, nothing else) and `mervane-cluster FILE --k K
-q`; the medians over the rounds and the ratio of the medians are printed, with the peak resident
memory of each process and the CPU time (user and system) of each process, from the kernel's accounting of the child.

    python3 -m bench.io.read_speed                       # both files below, made in bench/data/ if absent
    python3 -m bench.io.read_speed --rounds 7 --files wide

Files: "table", 2,000,000 x 10 normal numbers with 5 decimals (about 168 MB); "wide", Fashion-MNIST's
70,000 images of 784 pixels as CSV (about 155 MB), from the Debian package dataset-fashion-mnist
(apt-get install dataset-fashion-mnist), or, without it, random integers 0-255 of the same shape;
"heights", 2,000,000 rows of an unquoted height with a quote in it (5'11"), a quoted note of two
lines and two numbers (about 110 MB), clustered on the numbers: the pieces of text are then cut
record by record rather than by counting quotes (pyarrow reads it with newlines_in_values).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from bench.common import DATA, ROOT, fashion_mnist, have_fashion_mnist, load

PYARROW_READ = """
import sys
import pyarrow.csv as pc
options = pc.ParseOptions(newlines_in_values=len(sys.argv) > 2)
with pc.open_csv(sys.argv[1], parse_options=options) as reader:
    for batch in reader:
        pass
"""


TABLE = DATA / "table_2e6x10.csv"
WIDE = DATA / "fashion_mnist_70000x784.csv"
HEIGHTS = DATA / "heights_2e6.csv"


def table_csv():
    path = TABLE
    if not path.exists():
        import pyarrow as pa
        import pyarrow.csv as pc

        x = np.round(np.random.default_rng(0).normal(size=(2_000_000, 10)), 5)
        pc.write_csv(pa.table({f"x{i}": x[:, i] for i in range(10)}), path)
    return path, "2,000,000 x 10 normal numbers"


def wide_csv():
    path = WIDE
    if have_fashion_mnist():
        source = "Fashion-MNIST (Debian package dataset-fashion-mnist)"
    else:
        source = "random integers 0-255 in Fashion-MNIST's shape (dataset-fashion-mnist not installed)"
    if not path.exists():
        import pyarrow as pa
        import pyarrow.csv as pc

        if have_fashion_mnist():
            x = fashion_mnist()
        else:
            x = np.random.default_rng(0).integers(0, 256, size=(70_000, 784), dtype=np.uint8)
        pc.write_csv(pa.table({f"pixel{i}": x[:, i] for i in range(784)}), path)
    return path, source


def heights_csv():
    path = HEIGHTS
    if not path.exists():
        rng = np.random.default_rng(0)
        x = np.round(rng.normal(size=(2_000_000, 2)), 5)
        inches = rng.integers(0, 12, len(x))
        with open(path, "w") as f:
            f.write("height,note,x,y\n")
            f.writelines(f'5\'{i}","seen\nonce",{a},{b}\n' for i, (a, b) in zip(inches, x.tolist(), strict=True))
    return path, "2,000,000 rows: 5'11\", a quoted note of two lines, 2 numbers"


# name: (maker, k, path, the command's options beyond the file, k and -q; pyarrow's, if any)
FILES = {
    "table": (table_csv, 20, TABLE, [], []),
    "wide": (wide_csv, 10, WIDE, [], []),
    "heights": (heights_csv, 5, HEIGHTS, ["--columns", "x", "y"], ["newlines"]),
}


def timed(argv, stdin_from=None):
    """Wall seconds, peak resident memory (MB) and CPU seconds of one child process, its standard
    input a pipe from `cat stdin_from` when given."""
    start = time.perf_counter()
    feeder = subprocess.Popen(["cat", str(stdin_from)], stdout=subprocess.PIPE) if stdin_from else None
    child = subprocess.Popen(argv, stdin=feeder.stdout if feeder else None, stdout=subprocess.DEVNULL)
    if feeder:
        feeder.stdout.close()  # the child holds the pipe's end now
    _, status, usage = os.wait4(child.pid, 0)
    if feeder:
        feeder.wait()
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(map(str, argv))}")
    return seconds, usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--files", nargs="+", choices=FILES, default=list(FILES))
    p.add_argument("--make", choices=FILES, help=argparse.SUPPRESS)
    args = p.parse_args()
    DATA.mkdir(exist_ok=True)
    if args.make:
        print(FILES[args.make][0]()[1])
        return
    print(f"{load()} at the start")
    for name in args.files:
        _, k, path, options, pyarrow_options = FILES[name]
        # Made by a child: a child's peak memory counts its parent's at the fork, which must stay small.
        source = subprocess.run(
            [sys.executable, "-m", __spec__.name, "--make", name], check=True, capture_output=True, text=True, cwd=ROOT
        ).stdout.strip()
        runs = {
            "pyarrow": [sys.executable, "-c", PYARROW_READ, path, *pyarrow_options],
            "command": [sys.executable, "-m", "mervane_sklearn", path, "--k", str(k), "-q", "--seed", "0", *options],
        }
        times = {who: [] for who in runs}
        memory = {who: [] for who in runs}
        cpu = {who: [] for who in runs}
        for _ in range(args.rounds):
            for who, argv in runs.items():  # alternated, so that a change of load touches both
                seconds, mb, used = timed(argv)
                times[who].append(seconds)
                memory[who].append(mb)
                cpu[who].append(used)
        print(f"{path.name} ({source}, {path.stat().st_size / 1e6:.0f} MB), k={k}, {args.rounds} rounds:")
        for who in runs:
            print(
                f"  {who:8} median {statistics.median(times[who]):6.2f} s "
                f"(runs {', '.join(f'{t:.2f}' for t in times[who])}), "
                f"CPU {statistics.median(cpu[who]):5.2f} s, peak memory median {statistics.median(memory[who]):5.0f} MB"
            )
        print(f"  command / pyarrow: {statistics.median(times['command']) / statistics.median(times['pyarrow']):.2f}x")
    print(f"{load()} at the end")


if __name__ == "__main__":
    main()
