# Signatures of the compiled module `mervane`, for editors and type checkers. Arguments are
# positional only: the module accepts no keyword arguments.
import typing

import numpy
import numpy.typing

class ClusteredPoints:
    # Prints "N_buckets : <nBuckets> Bucket capacity: <bucketCapacity>"; ValueError when either is 0.
    def __init__(
        self,
        nBuckets: typing.SupportsInt | typing.SupportsIndex,
        bucketCapacity: typing.SupportsInt | typing.SupportsIndex,
        /,
    ) -> None: ...
    # One vector per row when nPoints equals the row count (square arrays included), else one per
    # column; a one-dimensional array is a single column. The array is copied, never modified.
    def insertVectors(
        self,
        matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]"],
        nPoints: typing.SupportsInt | typing.SupportsIndex,
        /,
    ) -> None: ...
    # At most bucketCapacity representatives, one per row, freshly drawn on every call; shape
    # (0, 0) while the store holds no point.
    def getRepresentatives(self, /) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]"]: ...
