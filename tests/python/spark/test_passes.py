"""summarize(..., passes=N) on Spark: Lloyd passes over the partitions from the coreset's centres,
merged in partition order, and a failure in a later pass."""

import numpy as np
import pytest

pytest.importorskip("pyspark")

from mervane_sklearn import StreamingKMeans  # noqa: E402
from mervane_sklearn.spark import summarize  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning")


def test_passes_equal_refine_over_the_partitions_in_order(spark):
    rng = np.random.default_rng(51)
    truth = rng.normal(scale=3.0, size=(4, 3))
    parts = [truth[rng.integers(0, 4, n)] + rng.normal(size=(n, 3)) for n in (1_500, 40, 700, 0, 300)]
    rows = [[tuple(float(v) for v in row) for row in part] for part in parts]
    df = spark.createDataFrame(
        spark.sparkContext.parallelize(rows, len(rows)).flatMap(lambda p: p), "a double, b double, c double"
    )
    template = StreamingKMeans(4, coreset_size=60, random_state=52)
    model = summarize(df, template, passes=3)
    # Each partition arrives as one batch there, as each is given here.
    local = summarize(df, template)
    batches = [p for p in parts if len(p)]
    local.refine(batches).refine(batches)
    np.testing.assert_array_equal(model.cluster_centers_, local.cluster_centers_)
    assert (model.inertia_, model.n_iter_, model.inertia_is_exact_) == (local.inertia_, 2, True)


def test_a_failure_in_a_later_pass_is_one_error_and_no_result(spark, tmp_path):
    read = str(tmp_path / "read")

    def rows(part):
        import os

        if part == 1:
            if os.path.exists(read):
                raise OSError("partition 1 cannot be read again")
            open(read, "w").close()
        return [(float(part), float(i)) for i in range(50)]

    df = spark.createDataFrame(spark.sparkContext.parallelize(range(3), 3).flatMap(rows), "a double, b double")
    with pytest.raises(Exception, match="partition 1 cannot be read again"):
        summarize(df, StreamingKMeans(2, coreset_size=10, random_state=0), passes=2)
