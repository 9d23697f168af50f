"""One local Spark session of two cores for every Spark test: starting one takes seconds."""

import os
import shutil
import sys

import pytest


@pytest.fixture(scope="session")
def spark():
    pytest.importorskip("pyspark")
    if shutil.which("java") is None and "JAVA_HOME" not in os.environ:
        message = "Spark needs Java 17 or later (Debian: default-jre-headless)"
        if os.environ.get("CI"):
            pytest.fail(message)  # the test script installs it: its absence is a fault there
        pytest.skip(message)
    from pyspark.sql import SparkSession

    # The executors' Python must be this one, which has mervane and its dependencies; the default
    # is whatever python3 comes first on the PATH.
    saved = os.environ.get("PYSPARK_PYTHON")
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("mervane-tests")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        # Spark gives its Python workers OMP_NUM_THREADS = spark.task.cpus unless told otherwise, and
        # the engine takes that many threads when it is imported; a worker told 2 shows whether the
        # summarizing tasks keep to their one core all the same.
        .config("spark.executorEnv.OMP_NUM_THREADS", "2")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("OFF")  # a task failing on purpose would print its stack trace
    try:
        yield session
    finally:
        session.stop()
        if saved is None:
            os.environ.pop("PYSPARK_PYTHON", None)
        else:
            os.environ["PYSPARK_PYTHON"] = saved
