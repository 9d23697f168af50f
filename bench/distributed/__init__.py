"""Summaries on Dask workers: scaling, per-task overhead, the command on a cluster."""
