"""The whole job on real data, one thread each: every batch of 10,000 rows through ``partial_fit``,
then the centres, StreamingKMeans (defaults but n_clusters, so the centres tracked over the stream
too) against MiniBatchKMeans's ``partial_fit`` of the same batches, and StreamingKMeans with
metric="cosine" against itself with the Euclidean metric. Rounds alternate the methods; the table
gives medians and the ratios of medians (above 1: StreamingKMeans, or the cosine metric, is slower).
With --profile, where StreamingKMeans's time goes: the seconds of each engine call over one job.

Data: the project's text embeddings (``python3 -m bench.quality.text_corpus``, build/real_data/)
and Fashion-MNIST as float32 (Debian's dataset-fashion-mnist), shuffled with seed 0.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c 8 \\
        python3 -m bench.speed.job_speed [--k 20 100 500 1000] [--rounds 5] [--only texts] [--profile]
"""

from __future__ import annotations

import argparse
import cProfile
import io
import pstats
import statistics
import time

import numpy as np

from bench.common import chunks, fashion_mnist, have_fashion_mnist, load, text_embeddings


def job(model, batches: list[np.ndarray]) -> float:
    start = time.perf_counter()
    for batch in batches:
        model.partial_fit(batch)
    model.cluster_centers_  # noqa: B018  (the centres are part of the job)
    return time.perf_counter() - start


def engine_seconds(make, batches: list[np.ndarray]) -> str:
    """The engine's calls over one job, the costliest first, and the rest of the job's time."""
    profile = cProfile.Profile()
    model = make()
    profile.enable()
    total = job(model, batches)
    profile.disable()
    stats = pstats.Stats(profile, stream=io.StringIO()).stats
    calls = sorted(
        (
            (v[2], name[2].removeprefix("<built-in method mervane_sklearn._engine.").rstrip(">"))
            for name, v in stats.items()
            if "_engine." in name[2]
        ),
        reverse=True,
    )
    parts = [f"{name} {seconds:.3f}" for seconds, name in calls if seconds >= 0.002]
    return f"{total:.3f} s: " + ", ".join(parts) + f", the rest {total - sum(s for s, _ in calls):.3f}"


def main() -> None:
    from sklearn.cluster import MiniBatchKMeans
    from threadpoolctl import threadpool_limits

    from mervane_sklearn import StreamingKMeans

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--k", type=int, nargs="+", default=[20, 100, 500, 1000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=["texts", "fashion"], action="append")
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    sets = []
    if not args.only or "texts" in args.only:
        sets.append(("texts", text_embeddings()[0]))
    if (not args.only or "fashion" in args.only) and have_fashion_mnist():
        sets.append(("fashion", fashion_mnist().astype(np.float32)))
    print(f"# {load()} at the start; one thread each, medians of {args.rounds} alternated rounds")
    print("| data | k | StreamingKMeans s | MiniBatchKMeans s | ratio | cosine s | cosine / euclidean |")
    print("|---|---|---|---|---|---|---|")
    profiles = []
    with threadpool_limits(1):
        for name, X in sets:
            X = np.ascontiguousarray(X[np.random.default_rng(0).permutation(len(X))])
            batches = [np.ascontiguousarray(b) for b in chunks(X, 10_000)]
            for k in args.k:
                makers = {
                    "ours": lambda k=k: StreamingKMeans(k, random_state=0),
                    "theirs": lambda k=k: MiniBatchKMeans(k, random_state=0),
                    "cosine": lambda k=k: StreamingKMeans(k, random_state=0, metric="cosine"),
                }
                times: dict[str, list[float]] = {key: [] for key in makers}
                for r in range(args.rounds):
                    order = list(makers) if r % 2 == 0 else list(makers)[::-1]
                    for key in order:
                        times[key].append(job(makers[key](), batches))
                ours, theirs, cosine = (statistics.median(times[key]) for key in makers)
                print(
                    f"| {name} | {k} | {ours:.3f} | {theirs:.3f} | {ours / theirs:.2f} | {cosine:.3f} "
                    f"| {cosine / ours:.3f} |",
                    flush=True,
                )
                if args.profile:
                    profiles.append(f"{name}, k = {k}, euclidean: {engine_seconds(makers['ours'], batches)}")
                    profiles.append(f"{name}, k = {k}, cosine: {engine_seconds(makers['cosine'], batches)}")
    for line in profiles:
        print(line)
    print(f"# {load()} at the end")


if __name__ == "__main__":
    main()
