"""The command on the same rows given three ways (a CSV by name, its gzip file by name, the CSV down
a pipe) against `gzip -dc` alone: wall time, CPU and peak memory.

Each round runs, one after the other: `gzip -dc FILE.csv.gz > /dev/null`, `mervane-cluster
FILE.csv`, `mervane-cluster FILE.csv.gz` and `cat FILE.csv | mervane-cluster - --format csv` (each
with --k K -q --seed 0); the medians over the rounds are printed with two ratios of medians:

- gzip file / (gzip -dc + plain file): 1 when decompressing adds its whole time to reading, less
  when the two overlap (the decompressing thread runs while pyarrow parses);
- pipe / plain file: what reading standard input costs over reading the file.

The peak memory is the command's own (the pipe's `cat` not counted).

    python3 -m bench.io.stream_speed                 # read_speed's 2,000,000 x 10 table, gzipped beside it
    python3 -m bench.io.stream_speed --rounds 7
"""

import argparse
import shutil
import statistics
import subprocess
import sys

from bench.common import DATA, ROOT, load
from bench.io.read_speed import TABLE, timed


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--k", type=int, default=20)
    args = p.parse_args()
    if shutil.which("gzip") is None:
        sys.exit("needs gzip")
    DATA.mkdir(exist_ok=True)
    if not TABLE.exists():  # made by read_speed, in a child so that this process stays small
        subprocess.run([sys.executable, "-m", "bench.io.read_speed", "--make", "table"], check=True, cwd=ROOT)
    packed = TABLE.with_name(TABLE.name + ".gz")
    if not packed.exists():
        with open(packed, "wb") as out:
            subprocess.run(["gzip", "-6", "-c", str(TABLE)], stdout=out, check=True)
    command = [sys.executable, "-m", "mervane_sklearn"]
    options = ["--k", str(args.k), "-q", "--seed", "0"]
    runs = {
        "gzip -dc": (["gzip", "-dc", str(packed)], None),
        "file": ([*command, str(TABLE), *options], None),
        "gzip file": ([*command, str(packed), *options], None),
        "pipe": ([*command, "-", "--format", "csv", *options], TABLE),
    }
    print(f"{load()} at the start")
    times = {who: [] for who in runs}
    memory = {who: [] for who in runs}
    cpu = {who: [] for who in runs}
    for _ in range(args.rounds):
        for who, (argv, stdin_from) in runs.items():  # alternated, so that a change of load touches all
            seconds, mb, used = timed(argv, stdin_from)
            times[who].append(seconds)
            memory[who].append(mb)
            cpu[who].append(used)
    print(
        f"{TABLE.name} ({TABLE.stat().st_size / 1e6:.0f} MB; gzip -6 {packed.stat().st_size / 1e6:.0f} MB), "
        f"k={args.k}, {args.rounds} rounds:"
    )
    for who in runs:
        print(
            f"  {who:10} median {statistics.median(times[who]):6.2f} s "
            f"(runs {', '.join(f'{t:.2f}' for t in times[who])}), "
            f"CPU {statistics.median(cpu[who]):5.2f} s, peak memory median {statistics.median(memory[who]):5.0f} MB"
        )
    median = {who: statistics.median(t) for who, t in times.items()}
    print(f"  gzip file / (gzip -dc + file): {median['gzip file'] / (median['gzip -dc'] + median['file']):.2f}")
    print(f"  gzip file / file: {median['gzip file'] / median['file']:.2f}")
    print(f"  pipe / file: {median['pipe'] / median['file']:.2f}")
    print(f"{load()} at the end")


if __name__ == "__main__":
    main()
