"""A local Dask cluster of two worker processes, one thread each, for the tests of a module."""

import pytest


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("dask.distributed")
    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client
