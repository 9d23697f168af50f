"""The Python benchmarks, grouped by what they measure; run them from the repository's root as
modules, e.g. ``python3 -m bench.quality.weighted_quality``. What they share (data sets, the exact
k-means cost) is in bench.common. None of them runs as part of the tests."""
