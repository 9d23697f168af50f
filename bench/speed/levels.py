"""The cost of choosing the build when the modules load: the stream and the clustering at each
instruction level of the installed wheel, against the same job built for that level alone.

For each level and dimension (d = 16, 64, 784 at 32 million values: 2 million, 500,000 and
40,816 Gaussian rows), a child process streams the rows in batches of 10^4 into the engine's
coreset (1000 points) and clusters the coreset ten times (k = 20, ten restarts, as the estimator
reads its centres), both on one engine thread, and reports their wall-clock and processor times.
"wheel" is the installed package with MERVANE_SIMD=LEVEL; "alone" is a package built for one
level only, put first on the Python path with --alone LEVEL=FOLDER: a `pip install --target
FOLDER` of the source before the levels, with the CMake options that an AVX-512 machine's, an
AVX2 machine's (-C cmake.define.MERVANE_MACHINE_HAS_AVX512F=OFF) or an older machine's
(-C cmake.define.MERVANE_SIMD=OFF) own build takes. Rounds
alternate the two (which goes first, too); the table gives medians of the processor time (a
shared machine disturbs it less than the wall clock) and of the rounds' paired ratios wheel /
alone (below 1.02 is within the target).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8-14 python3 -m bench.speed.levels \\
        --alone avx512=build/alone/avx512 --alone avx2=build/alone/avx2 --alone baseline=build/alone/baseline
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from bench.common import blobs, chunks, load

VALUES = 32_000_000
CLUSTERINGS = 10


def child(d: int) -> None:
    from threadpoolctl import threadpool_limits

    from mervane_sklearn import _engine

    data = list(chunks(blobs(VALUES // d, d, 20, seed=d)))
    with threadpool_limits(1, user_api="mervane"):
        coreset = _engine.WeightedCoreset(1000, seed=0)
        wall, cpu = time.perf_counter(), time.process_time()
        for batch in data:
            coreset.insert(batch)
        stream = time.perf_counter() - wall, time.process_time() - cpu
        points, weights = coreset.points()[:2]
        wall, cpu = time.perf_counter(), time.process_time()
        for seed in range(CLUSTERINGS):
            _engine.weighted_kmeans(points, weights, 20, seed=seed, n_init=10)
        clustering = time.perf_counter() - wall, time.process_time() - cpu
    print(json.dumps({"file": _engine.__file__, "stream": stream, "clustering": clustering}))


def run(d: int, level: str, alone: str | None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("MERVANE_SIMD", "PYTHONPATH")}
    if alone is None:
        env["MERVANE_SIMD"] = level
    else:
        env["PYTHONPATH"] = os.path.abspath(alone)
    out = subprocess.run(
        [sys.executable, "-m", "bench.speed.levels", "--child", str(d)], env=env, capture_output=True, text=True
    )
    if out.returncode:
        sys.exit(out.stderr)
    result = json.loads(out.stdout.splitlines()[-1])
    wanted = os.path.abspath(alone) if alone is not None else f"/_mervane_simd/{level}/"
    if wanted not in result["file"]:
        sys.exit(f"{level} ({alone or 'wheel'}) loaded {result['file']}")
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--alone", action="append", default=[], metavar="LEVEL=FOLDER")
    parser.add_argument("--dims", type=int, nargs="+", default=[16, 64, 784])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.child:
        return child(args.child)
    alone = dict(a.split("=", 1) for a in args.alone)
    print(f"load before: {load()}")
    times = {}
    for r in range(args.rounds):
        for d in args.dims:
            for level, folder in alone.items():
                builds = [("wheel", None), ("alone", folder)]
                for name, where in builds if r % 2 == 0 else builds[::-1]:
                    result = run(d, level, where)
                    for job in ("stream", "clustering"):
                        times.setdefault((level, d, job, name), []).append(result[job][1])
    print(f"load after: {load()}")
    print("| level | d | job | wheel (s, cpu) | alone (s, cpu) | wheel / alone, paired |")
    print("|---|---|---|---|---|---|")
    for level in alone:
        for d in args.dims:
            for job in ("stream", "clustering"):
                wheel, alone_ = times[(level, d, job, "wheel")], times[(level, d, job, "alone")]
                paired = statistics.median(w / a for w, a in zip(wheel, alone_, strict=True))
                print(
                    f"| {level} | {d} | {job} | {statistics.median(wheel):.3f} | {statistics.median(alone_):.3f} "
                    f"| {paired:.3f} |"
                )


if __name__ == "__main__":
    main()
