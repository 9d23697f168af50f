"""mervane_sklearn.spark on a local Spark session of two cores (see conftest.py).

Every estimator here is seeded, so each figure below is fixed: no test depends on chance."""

import re
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pyspark")

from pyspark.ml.linalg import Vectors  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from support import cost  # noqa: E402

from mervane_sklearn import StreamingKMeans  # noqa: E402
from mervane_sklearn.spark import predict, summarize  # noqa: E402

# pyspark warns on every Arrow call that it does not fully support pandas 3, which the test extra
# installs for Dask; no pandas is involved here.
pytestmark = pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning")

KINDS = ["numeric", "vector", "array<double>", "array<float>"]


def frame(spark, parts, kind="numeric"):
    """A DataFrame whose partition i holds the rows of the 2-D array parts[i] (None for a null cell
    or row), as numeric columns x0, x1, ... or as one column `features` of Spark ML vectors or of
    arrays."""
    width = next(len(p[0]) for p in parts if len(p))
    if kind == "numeric":
        schema = ", ".join(f"x{j} double" for j in range(width))
        rows = [[tuple(None if v is None else float(v) for v in row) for row in part] for part in parts]
    elif kind == "vector":
        schema = "features vector"
        rows = [[(None if row is None else Vectors.dense(row),) for row in part] for part in parts]
    else:
        schema = f"features {kind}"
        rows = [
            [(None if row is None else [None if v is None else float(v) for v in row],) for row in part]
            for part in parts
        ]
    if kind == "vector":
        from pyspark.ml.linalg import VectorUDT
        from pyspark.sql.types import StructField, StructType

        schema = StructType([StructField("features", VectorUDT())])
    return spark.createDataFrame(spark.sparkContext.parallelize(rows, len(rows)).flatMap(lambda part: part), schema)


@pytest.fixture(scope="module")
def two_squares():
    """Points spread uniformly over two unit squares far apart, 2,000 in the first and 18,000 in the
    second, and the cost of k-means with k=8 on all of them. k-means gives each square centres in
    proportion to the square root of its share of the points: 2 and 6 at 1:9. A merge that counted
    each partition's summary alike would split them 4 and 4, a cost about 1.25 times as high."""
    rng = np.random.default_rng(11)
    small = rng.uniform(0.0, 1.0, size=(2_000, 2))
    large = rng.uniform(0.0, 1.0, size=(18_000, 2)) + [10.0, 0.0]
    full = KMeans(8, n_init=10, random_state=0).fit(np.vstack([small, large])).inertia_
    # The fixture bites: the summaries' points pooled without their weights do pay for it.
    per_part = [StreamingKMeans(8, coreset_size=200, random_state=4).fit(part) for part in (small, large)]
    unweighted = KMeans(8, n_init=10, random_state=0).fit(np.vstack([m.coreset_points_ for m in per_part]))
    assert cost(np.vstack([small, large]), unweighted.cluster_centers_) / full > 1.1
    return small, large, full


@pytest.mark.parametrize("kind", KINDS)
def test_partitions_of_very_unequal_sizes_and_an_empty_one_merge_by_weight(spark, two_squares, kind):
    small, large, full = two_squares
    df = frame(spark, [small, np.empty((0, 2)), large], kind)  # 1:0:9
    assert df.rdd.getNumPartitions() == 3
    template = StreamingKMeans(8, coreset_size=200, random_state=4)

    model = summarize(df, template)

    assert not hasattr(template, "coreset_weights_"), "the estimator given is a template, left unfitted"
    assert model.n_features_in_ == 2
    assert model.coreset_weights_.sum() == pytest.approx(20_000)
    # 1.05 leaves room for a coreset of 200 per square, far below the 1.25 of an unweighted merge.
    assert cost(np.vstack([small, large]), model.cluster_centers_) / full < 1.05


def test_the_result_does_not_depend_on_which_task_finishes_first(spark):
    # Six partitions, and a filter that keeps every row but makes one partition slow: the first in
    # one run, the last in the other, so that the tasks finish in different orders. Merged in
    # partition order, both give the same bits, and so do repeated runs.
    rng = np.random.default_rng(3)
    df = frame(spark, [rng.normal(size=(3_000, 2)) + [10.0 * (i % 3), 0.0] for i in range(6)])
    template = StreamingKMeans(3, coreset_size=50, buffer_factor=4, random_state=0)

    def slowed(partition):
        heavy = "aggregate(sequence(1, 2000), 0L, (total, v) -> total + v) > 0"
        return df.where(F.expr(f"spark_partition_id() != {partition} OR {heavy}"))

    runs = [summarize(slowed(0), template), summarize(slowed(5), template), summarize(df, template)]
    for other in runs[1:]:
        np.testing.assert_array_equal(other.coreset_points_, runs[0].coreset_points_)
        np.testing.assert_array_equal(other.coreset_weights_, runs[0].coreset_weights_)
        np.testing.assert_array_equal(other.cluster_centers_, runs[0].cluster_centers_)


def test_every_partition_draws_from_a_seed_of_its_own(spark):
    class Recorder(StreamingKMeans):
        """Keeps the random_state of every summary merged into it, in the order of the merges.
        Defined here, it also shows that an estimator class Python cannot import by name travels."""

        def merge(self, other):
            self.__dict__.setdefault("merged_seeds", []).append(other.random_state)
            return super().merge(other)

    rows = np.random.default_rng(5).normal(size=(800, 2))
    df = frame(spark, [rows] * 4)  # four equal partitions: equal seeds would draw the same points
    first, second = (
        summarize(df, Recorder(2, coreset_size=20, buffer_factor=4, random_state=7)).merged_seeds for _ in range(2)
    )
    assert len(set(first)) == 4 and 7 not in first, first
    assert second == first, "the same seed, the same partitions: the same seeds in the same order"


def test_each_task_summarizes_on_at_most_its_cores(spark):
    class Threads(StreamingKMeans):
        """Keeps the engine's threads while each partition was fitted, in the order of the merges."""

        def partial_fit(self, X, y=None, sample_weight=None):
            from threadpoolctl import threadpool_info

            threads = [pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "mervane"]
            self.__dict__.setdefault("threads", set()).update(threads)
            return super().partial_fit(X, y, sample_weight)

        def merge(self, other):
            self.__dict__.setdefault("tasks", []).append(other.__dict__.get("threads"))
            return super().merge(other)

    rows = np.random.default_rng(6).normal(size=(400, 2))
    # spark.task.cpus is 1 here (the default): each task is given one core of the two, and the
    # engine, which the workers' OMP_NUM_THREADS of 2 (conftest.py) would give two threads, keeps
    # to it.
    assert int(spark.conf.get("spark.task.cpus", "1")) == 1
    model = summarize(frame(spark, [rows] * 2), Threads(2, coreset_size=20, random_state=0))
    assert model.tasks == [{1}, {1}]


@pytest.fixture
def small_batches(spark):
    """Arrow batches of 4 rows: a bad value in a partition's third batch must still be named by its
    row in the partition."""
    key = "spark.sql.execution.arrow.maxRecordsPerBatch"
    saved = spark.conf.get(key)
    spark.conf.set(key, "4")
    yield
    spark.conf.set(key, saved)


GOOD = [[1.0, 2.0]] * 10


def with_row(rows, at, row):
    rows = list(rows)
    rows[at] = row
    return rows


@pytest.mark.parametrize(
    ("kind", "parts", "message"),
    [
        (
            "numeric",
            [GOOD, with_row(GOOD, 8, [1.0, np.nan])],
            "column 'x1', row 9 of partition 1: nan is not a finite number",
        ),
        (
            "numeric",
            [GOOD, with_row(GOOD, 8, [-np.inf, 1.0])],
            "column 'x0', row 9 of partition 1: -inf is not a finite number",
        ),
        ("numeric", [GOOD, with_row(GOOD, 8, [1.0, None])], "column 'x1', row 9 of partition 1: null"),
        # The first bad row is named, whatever the kind of fault, whichever column holds it.
        (
            "numeric",
            [GOOD, with_row(with_row(GOOD, 8, [None, 1.0]), 5, [1.0, np.inf])],
            "column 'x1', row 6 of partition 1: inf is not a finite number",
        ),
        (
            "vector",
            [GOOD, with_row(GOOD, 8, None)],
            "column 'features', row 9 of partition 1: null where a vector is needed",
        ),
        (
            "vector",
            [GOOD, with_row(GOOD, 8, [1.0, 2.0, 3.0])],
            "column 'features', row 9 of partition 1: 3 values where the rows before it in the partition have 2",
        ),
        (
            "vector",
            [GOOD, with_row(GOOD, 8, [np.nan, 2.0])],
            "column 'features', row 9 of partition 1: element 1 is nan, not a finite number",
        ),
        (
            "array<double>",
            [GOOD, with_row(GOOD, 8, [1.0, None])],
            "column 'features', row 9 of partition 1: element 2 is null",
        ),
        (
            "array<double>",
            [GOOD, with_row(GOOD, 8, [1.0])],
            "column 'features', row 9 of partition 1: 1 value where the rows before it in the partition have 2",
        ),
        (
            "array<float>",
            [GOOD, with_row(GOOD, 8, [np.inf, 1.0])],
            "column 'features', row 9 of partition 1: element 1 is inf, not a finite number",
        ),
        # Widths that differ between partitions, each even within itself.
        (
            "vector",
            [GOOD, [[1.0, 2.0, 3.0]] * 10],
            "column 'features': partition 1 holds vectors of 3 values where partition 0's hold 2",
        ),
        # Two partitions refused: the first in partition order is named, whichever task ended first.
        (
            "numeric",
            [GOOD, with_row(GOOD, 2, [np.nan, 1.0]), with_row(GOOD, 1, [np.nan, 1.0])],
            r"column 'x0', row 3 of partition 1: nan is not a finite number (and 1 other partition(s))",
        ),
    ],
)
def test_a_bad_value_in_a_partition_is_one_error_naming_column_partition_and_row(
    spark, small_batches, kind, parts, message
):
    template = StreamingKMeans(1, random_state=0)
    with pytest.raises(ValueError) as refused:
        summarize(frame(spark, parts, kind), template)
    assert str(refused.value) == message
    assert not hasattr(template, "n_features_in_")


def test_sparse_vectors_are_read_as_their_dense_rows(spark):
    rows = [
        (Vectors.dense([1.0, 0.0, 3.0]),),
        (Vectors.sparse(3, [1], [5.0]),),
        (Vectors.sparse(3, [0, 2], [2.0, 4.0]),),
    ]
    model = summarize(spark.createDataFrame(rows, ["features"]).coalesce(1), StreamingKMeans(3, random_state=0))
    expected = np.array([[1.0, 0.0, 3.0], [0.0, 5.0, 0.0], [2.0, 0.0, 4.0]])
    np.testing.assert_array_equal(np.sort(model.coreset_points_, axis=0), np.sort(expected, axis=0))
    with pytest.raises(
        ValueError, match=r"^column 'features', row 2 of partition 0: 2 values where the rows before it"
    ):
        summarize(
            spark.createDataFrame([rows[0], (Vectors.sparse(2, [1], [5.0]),)], ["features"]).coalesce(1),
            StreamingKMeans(1),
        )


@pytest.fixture(scope="module")
def mixed(spark):
    """A vector column `features` of width 3 beside numeric, boolean and string columns."""
    return spark.createDataFrame(
        [(Vectors.dense([float(i), 1.0, 2.0]), i, float(i) / 2, i % 2 == 0, f"r{i}") for i in range(20)],
        ["features", "n", "v", "flag", "name"],
    )


@pytest.mark.parametrize(
    ("select", "columns", "width"),
    [
        (None, None, 3),  # a column named features wins, as in Spark ML
        (["n", "v", "flag", "name"], None, 3),  # else every numeric column, booleans included
        (["n", "v", "name"], ["v"], 1),
        (["features", "n"], "n", 1),
        (["n", "v", "name"], ["v", "n"], 2),
    ],
)
def test_the_columns_summarized(spark, mixed, select, columns, width):
    df = mixed if select is None else mixed.select(*select)
    assert summarize(df, StreamingKMeans(1, random_state=0), columns=columns).n_features_in_ == width


@pytest.mark.parametrize(
    ("select", "columns", "message"),
    [
        (
            ["name"],
            None,
            r"no column named features and no numeric column to summarize; the columns are name \(string\)",
        ),
        (None, ["n", "missing"], r"no column 'missing'; the DataFrame's columns are features, n, v, flag, name"),
        (None, ["n", "name"], r"column 'name' holds string, not numbers"),
        (
            None,
            ["n", "features"],
            r"column 'features' holds vector: a vector or array column must be the only one selected",
        ),
        (None, [], "columns is empty"),
        (None, ["n", "n"], "a column is selected twice"),
    ],
)
def test_columns_that_cannot_be_summarized_are_refused_before_any_job(spark, mixed, select, columns, message):
    df = mixed if select is None else mixed.select(*select)
    with pytest.raises(ValueError, match=message):
        summarize(df, StreamingKMeans(1), columns=columns)


def test_a_dataframe_without_rows_is_refused(spark):
    empty = spark.createDataFrame([], "x double, y double")
    with pytest.raises(ValueError, match="the DataFrame has no rows: nothing to summarize in x, y"):
        summarize(empty, StreamingKMeans(1))


@pytest.mark.parametrize(("kind", "output_col"), [("numeric", None), ("vector", "cluster"), ("array<double>", None)])
def test_predict_adds_each_rows_nearest_centre_as_the_model_predicts_it(spark, kind, output_col):
    rng = np.random.default_rng(8)
    parts = [rng.normal(size=(n, 3)) + 6.0 * rng.integers(3, size=(n, 1)) for n in (400, 0, 1_100)]
    df = frame(spark, parts, kind).withColumn("id", F.monotonically_increasing_id())
    model = summarize(df, StreamingKMeans(3, random_state=1), columns=None if kind != "numeric" else ["x0", "x1", "x2"])

    named = {} if output_col is None else {"output_col": output_col}
    out = predict(df, model, columns=None if kind != "numeric" else ["x0", "x1", "x2"], **named)

    column = output_col or "prediction"
    assert out.columns == [*df.columns, column]
    assert out.schema[column].dataType.simpleString() == "int"
    got = out.orderBy("id").toArrow().column(column).to_numpy()
    np.testing.assert_array_equal(got, model.predict(np.vstack(parts)))


def test_the_cosine_metric_travels_to_the_executors_and_predict_follows_it(spark):
    rng = np.random.default_rng(9)
    axes = rng.normal(size=(4, 3))
    parts = [
        (axes[rng.integers(0, 4, n)] + 0.3 * rng.normal(size=(n, 3))) * rng.uniform(0.2, 5.0, (n, 1))
        for n in (600, 900)
    ]
    df = frame(spark, parts, "vector").withColumn("id", F.monotonically_increasing_id())
    model = summarize(df, StreamingKMeans(4, coreset_size=80, metric="cosine", random_state=1))
    # Kept as they came, by a clone that lost the metric, rows of lengths 0.2 to 5 would show.
    np.testing.assert_allclose(np.linalg.norm(model.coreset_points_, axis=1), 1.0, rtol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(model.cluster_centers_, axis=1), 1.0, rtol=1e-12)
    got = predict(df, model).orderBy("id").toArrow().column("prediction").to_numpy()
    rows = np.vstack(parts)
    cosines = (rows / np.linalg.norm(rows, axis=1, keepdims=True)) @ model.cluster_centers_.T
    np.testing.assert_array_equal(got, cosines.argmax(axis=1))


def test_predict_refuses_what_the_model_cannot_be_compared_with(spark, small_batches):
    rows = np.random.default_rng(0).normal(size=(50, 2))
    model = summarize(frame(spark, [rows]), StreamingKMeans(2, random_state=0))
    with pytest.raises(ValueError, match="already has a column 'x0'"):
        predict(frame(spark, [rows]), model, output_col="x0")
    with pytest.raises(
        ValueError, match=r"3 numeric columns \(x0, x1, x2\), but the estimator was fitted on 2 features"
    ):
        predict(frame(spark, [np.hstack([rows, rows[:, :1]])]), model)
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        predict(frame(spark, [rows]), StreamingKMeans(2))
    # Lazy, as a transform: the job that reads a bad row fails, naming it.
    from pyspark.errors import PythonException

    bad = frame(spark, [GOOD, with_row(GOOD, 6, [3.0, 1.0, 0.0])], "array<double>")
    with pytest.raises(
        PythonException, match="column 'features', row 7 of partition 1: 3 values where the centres have 2"
    ):
        predict(bad, model).collect()


def test_the_spark_pages_examples_run(spark, capsys):
    page = Path(__file__).resolve().parents[3] / "docs" / "spark.md"
    blocks = re.findall(r"^```py\n(.*?)^```", page.read_text(), flags=re.S | re.M)
    assert len(blocks) == 2
    for number, block in enumerate(blocks, 1):
        exec(compile(block, f"{page} block {number}", "exec"), {"__name__": "docs"})
    out = capsys.readouterr().out
    assert "(5, 4)" in out and "200000.0" in out
