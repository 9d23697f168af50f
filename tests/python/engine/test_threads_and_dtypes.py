"""What the engine does with the interpreter lock, other threads and single-precision rows."""

import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest
from threadpoolctl import threadpool_info

from mervane_sklearn import StreamingKMeans, WeightedCoreset


def fed_beside_float64(X, batch_rows, **params):
    """Feeds X's batches to one StreamingKMeans and their float64 values to another with the same
    parameters; returns both and, for each of X's batches, the most memory its partial_fit made
    Python allocate, in bytes per value of the batch (NumPy reports its buffers to tracemalloc; the
    engine's own storage is not Python's). The centres tracked over the stream are left out: they
    keep a copy of the warm-up's rows for their start, a bounded one of their own
    (test_stream_centers.py)."""
    a, b = StreamingKMeans(**params, stream_centers=False), StreamingKMeans(**params, stream_centers=False)
    copied = []
    tracemalloc.start()
    try:
        for at in range(0, len(X), batch_rows):
            batch = X[at : at + batch_rows]
            tracemalloc.reset_peak()
            a.partial_fit(batch)
            copied.append(tracemalloc.get_traced_memory()[1] / batch.size)
            b.partial_fit(batch.astype(np.float64))
    finally:
        tracemalloc.stop()
    return a, b, copied


def test_float32_rows_summarize_as_their_float64_values_without_a_float64_copy():
    X = np.random.default_rng(0).normal(size=(60_000, 16)).astype(np.float32)
    a, b, copied = fed_beside_float64(X, 20_000, n_clusters=4, coreset_size=200, random_state=3)
    # A float64 copy of the batch alone would take 8 bytes a value (2.56 MB); the batch itself is 4.
    assert max(copied) < 2
    assert a._coreset.__getstate__() == b._coreset.__getstate__()
    coreset = WeightedCoreset(50, random_state=1).insert(X[:5000])
    assert coreset.points()[0].dtype == np.float64
    bad = X[:3].copy()
    bad[1, 5] = np.nan
    with pytest.raises(ValueError, match="Row 1 has a NaN or infinite coordinate"):
        coreset.insert(bad)


@pytest.mark.parametrize(
    "dtype, low, high, narrow",
    [
        (np.uint8, 0, 256, True),
        (np.int8, -128, 128, True),
        (np.uint16, 0, 2**16, True),
        (np.int16, -(2**15), 2**15, True),
        (np.bool_, 0, 2, True),
        # Not exact in float32 (2^24 + 1 is not): these must go as float64.
        (np.int32, 2**24, 2**24 + 64, False),
    ],
)
def test_small_integers_go_to_the_engine_as_float32_and_summarize_as_their_values(dtype, low, high, narrow):
    X = np.random.default_rng(1).integers(low, high, size=(30_000, 12)).astype(dtype)
    a, b, copied = fed_beside_float64(X, 10_000, n_clusters=3, coreset_size=100, random_state=5)
    # A float32 copy of the batch is 4 bytes a value, a float64 one 8.
    assert [c < 6 for c in copied] == [narrow] * 3, f"bytes a value copied: {copied}"
    assert a._coreset.__getstate__() == b._coreset.__getstate__()
    np.testing.assert_array_equal(a.cluster_centers_, b.cluster_centers_)
    direct = WeightedCoreset(50, random_state=1).insert(X[:5000])
    assert direct.__getstate__() == WeightedCoreset(50, random_state=1).insert(X[:5000].astype(float)).__getstate__()


def test_the_engine_lets_other_threads_run_while_it_works():
    """With a switch interval longer than the test, the only way for the counting thread to run
    during the insertion is the engine releasing the interpreter lock."""
    rows = np.random.default_rng(1).normal(size=(400_000, 8))
    coreset = WeightedCoreset(500, random_state=2)
    count, stop = [0], threading.Event()

    def counting():
        while not stop.is_set():
            count[0] += 1
            time.sleep(1e-6)  # gives the lock back each time round

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    counter = threading.Thread(target=counting)
    try:
        counter.start()
        before = count[0]
        coreset.insert(rows)
        during = count[0] - before
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert during > 0


def test_threads_sharing_a_coreset_take_turns():
    """Four threads insert into one coreset and merge it with another, crossing each other: every
    row counts once, and nothing deadlocks (a merge of a into b meets one of b into a)."""
    rng = np.random.default_rng(3)
    a, b = WeightedCoreset(100, random_state=4), WeightedCoreset(100, random_state=5)
    a.insert(rng.normal(size=(10, 3)))
    b.insert(rng.normal(size=(10, 3)))
    errors = []

    def work(i):
        try:
            for _ in range(20):
                a.insert(rng.normal(size=(3000, 3)) if i % 2 else rng.normal(size=(3000, 3)).astype(np.float32))
                (b.merge(a) if i < 2 else a.merge(b)) if _ % 10 == 9 else None
        except Exception as error:  # noqa: BLE001  (reported below, in the test's thread)
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert a.summary().weights.sum() == pytest.approx(a.total_weight)
    assert a.total_weight >= 10 + 4 * 20 * 3000


def test_any_number_of_engine_threads_gives_the_same_bits():
    """threadpoolctl caps the engine's threads as it caps BLAS and OpenMP; the stream's summary is
    the same to the bit with one thread, two, four, and the default."""
    from threadpoolctl import threadpool_limits

    X = np.random.default_rng(8).normal(size=(90_000, 6))
    images = []
    for limit in (1, 2, 4, None):
        with threadpool_limits(limits=limit, user_api="mervane"):
            info = [i["num_threads"] for i in threadpool_info() if i["user_api"] == "mervane"]
            assert info == ([limit] if limit else info) and info
            est = StreamingKMeans(5, coreset_size=300, random_state=9)
            for at in range(0, len(X), 7_000):
                est.partial_fit(X[at : at + 7_000])
                if at == 35_000:
                    est.cluster_centers_  # noqa: B018  (a read while reductions may be pending)
            images.append((est._coreset.__getstate__(), est.cluster_centers_.tobytes()))
    assert all(image == images[0] for image in images[1:])


def test_a_limit_set_before_the_classes_are_first_used_caps_the_engine():
    """The package loads its classes on first use; a threadpool_limits block entered between the
    import of the package and that first use must cap the engine all the same (a fresh
    interpreter, three threads by default)."""
    import os
    import subprocess

    code = (
        "import mervane_sklearn\n"
        "from threadpoolctl import threadpool_info, threadpool_limits\n"
        "with threadpool_limits(1):\n"
        "    mervane_sklearn.WeightedCoreset(10)\n"
        "    print([i['num_threads'] for i in threadpool_info() if i['user_api'] == 'mervane'])\n"
    )
    env = dict(os.environ, OMP_NUM_THREADS="3")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[1]"


@pytest.mark.skipif(sys.platform != "linux", reason="fork")
def test_a_forked_child_completes_the_reductions_its_parent_left_pending():
    """A child forked while full buffers are still being reduced has none of its parent's worker
    threads: it runs the pending reductions itself, and gets the parent's result."""
    import os
    import pickle
    import select
    import signal

    from threadpoolctl import threadpool_limits

    X = np.random.default_rng(10).normal(size=(128_000, 32))
    with threadpool_limits(limits=2, user_api="mervane"):
        est = StreamingKMeans(3, coreset_size=4000, random_state=11)
        est.partial_fit(X[:64_000])
        est.partial_fit(X[64_000:])  # two full buffers: returns with both reductions pending
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: reports its summary and leaves at once, whatever happens
            try:
                os.write(write, pickle.dumps(est._coreset.__getstate__()))
            finally:
                os._exit(0)
        os.close(write)
        # A child stuck waiting for threads it does not have would hang the suite: it gets a minute.
        answered = select.select([read], [], [], 60)[0]
        if not answered:
            os.kill(pid, signal.SIGKILL)
        with os.fdopen(read, "rb") as pipe:
            in_child = pickle.loads(pipe.read()) if answered else None
        os.waitpid(pid, 0)
    assert in_child is not None, "the child did not finish the pending reductions"
    assert in_child == est._coreset.__getstate__()


def test_a_lower_limit_after_a_higher_one_brings_the_work_back_to_the_callers_thread():
    """A coreset that ran on four threads, then inside threadpool_limits(1): its reductions run on
    the caller's thread alone. CPU time that threads other than the caller's take meanwhile is the
    engine's workers' (the test starts no thread, and idle workers take none): with the workers
    reducing it is most of the work, as the check of the test itself shows."""
    from threadpoolctl import threadpool_limits

    X = np.random.default_rng(12).normal(size=(600_000, 8))
    coreset = WeightedCoreset(1000, random_state=13)

    def others_share(rows):
        """The share of the CPU time of inserting and reading rows that other threads took."""
        caller, everyone = time.thread_time(), time.process_time()
        coreset.insert(rows)
        coreset.summary()
        caller, everyone = time.thread_time() - caller, time.process_time() - everyone
        return (everyone - caller) / everyone

    with threadpool_limits(limits=4, user_api="mervane"):
        assert others_share(X[:300_000]) > 0.5
    with threadpool_limits(limits=1, user_api="mervane"):
        assert others_share(X[300_000:]) < 0.05
