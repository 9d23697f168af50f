"""The engine's worker threads, known to threadpoolctl from the moment the package is imported."""

from __future__ import annotations

from threadpoolctl import LibController, register

from . import _engine  # noqa: F401  (loaded, so that threadpoolctl finds its library)


class _EngineThreads(LibController):
    """The engine's worker threads, as threadpoolctl sees them: ``threadpool_limits(1)`` (or
    ``threadpool_limits(1, user_api="mervane")``) makes every coreset reduce on the caller's thread,
    as it makes scikit-learn's KMeans run on one."""

    user_api = "mervane"
    internal_api = "mervane"
    filename_prefixes = ("_engine",)
    check_symbols = ("mervane_get_num_threads", "mervane_set_num_threads")

    def get_num_threads(self) -> int:
        return self.dynlib.mervane_get_num_threads()

    def set_num_threads(self, num_threads: int) -> None:
        self.dynlib.mervane_set_num_threads(num_threads)

    def get_version(self) -> str | None:
        from . import __version__

        return __version__

    def set_additional_attributes(self) -> None:
        pass


register(_EngineThreads)
