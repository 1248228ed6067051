"""ThreadLock: per-address mutexes and lock records within one process."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvane_data.data_models.lock_object import LockObject
from orvane_data.lock.base import LockBase
from orvane_data.lock.implementations.ludderan import ThreadLock
from orvane_utils.models.data_models.address import Address


def address(object_id="obj-1", object_version="1"):
    return Address(class_name="Item", class_version="1", object_id=object_id,
                   object_version=object_version)


def run_in_thread(fn, *args, **kwargs):
    """Runs fn in a new thread, waits for it and returns its result."""
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn(*args, **kwargs)))
    t.start()
    t.join(30)
    assert not t.is_alive()
    return out["r"]


@pytest.fixture
def lock():
    return ThreadLock()


def test_class_shape():
    assert ThreadLock.__bases__ == (LockBase,)
    assert [n for n in vars(ThreadLock) if not n.startswith("__") or n == "__init__"] == [
        "connect", "disconnect", "__init__", "acquire", "release"]


@pytest.mark.parametrize("kwargs, expires, data", [
    ({}, -1, {}),
    ({"timeout_ms": -7}, -1, {}),
    ({"timeout_ms": 0}, 0, {}),
    ({"timeout_ms": 250}, 250, {}),
    ({"metadata": None}, -1, {}),
    ({"metadata": {}}, -1, {}),
    ({"metadata": {"owner": "job-7", "n": [1, 2]}, "timeout_ms": 10**15}, 10**15,
     {"owner": "job-7", "n": [1, 2]}),
])
def test_first_acquire_registers_mutex_and_record(lock, kwargs, expires, data):
    a = address()
    before = time.time() * 1000
    assert lock.acquire(a, blocking=False, **kwargs) is True
    after = time.time() * 1000
    assert list(lock.locks) == [a] and list(lock.lock_data) == [a]
    record = lock.lock_data[a]
    assert isinstance(record, LockObject)
    assert record.data == data
    if expires < 0:
        assert record.expires_at == -1
    else:
        assert isinstance(record.expires_at, int)
        assert round(before) + expires <= record.expires_at <= round(after) + expires


def test_record_is_written_once_and_kept(lock):
    a = address()
    assert lock.acquire(a, blocking=False, timeout_ms=100, metadata={"first": 1})
    record = lock.lock_data[a]
    mutex = lock.locks[a]
    lock.release(a)
    assert lock.acquire(a, blocking=False, timeout_ms=5, metadata={"second": 2})
    lock.release(a)
    assert lock.acquire(a, timeout_ms=-1)
    assert lock.lock_data[a] is record and lock.locks[a] is mutex
    assert record.data == {"first": 1}
    # a failed attempt leaves it too
    assert lock.acquire(a, blocking=False, metadata={"third": 3}) is False
    assert lock.lock_data[a] is record


def test_held_address_is_refused_to_every_thread(lock):
    a = address()
    assert lock.acquire(a)
    assert lock.acquire(a, blocking=False) is False  # the holder's own thread
    assert run_in_thread(lock.acquire, a, blocking=False, timeout_ms=10_000) is False
    assert run_in_thread(lock.acquire, a, timeout_ms=0) is False
    assert len(lock.locks) == len(lock.lock_data) == 1


@pytest.mark.parametrize("timeout_ms, low, high", [(0, 0.0, 0.5), (200, 0.15, 3.0)])
def test_blocking_wait_runs_out(lock, timeout_ms, low, high):
    a = address()
    assert lock.acquire(a)
    start = time.monotonic()
    assert lock.acquire(a, timeout_ms=timeout_ms) is False
    assert low <= time.monotonic() - start < high


@pytest.mark.parametrize("timeout_ms", [5000, -1, -7])
def test_waiter_gets_lock_freed_by_another_thread(lock, timeout_ms):
    # Taken in one thread, freed in another (the main one) while a third waits. The main
    # thread can only run the release if the waiter has given up the interpreter lock
    # (with a limited wait, a waiter that kept it would end with False).
    a = address()
    assert run_in_thread(lock.acquire, a) is True
    waiting = threading.Event()
    result = {}

    def waiter():
        waiting.set()
        result["got"] = lock.acquire(a, timeout_ms=timeout_ms)

    t = threading.Thread(target=waiter, daemon=True)
    t.start()
    waiting.wait(5)
    time.sleep(0.1)
    assert t.is_alive()
    lock.release(a)
    t.join(10)
    assert not t.is_alive() and result["got"] is True
    if timeout_ms < 0:
        assert lock.lock_data[a].expires_at == -1
    assert lock.acquire(a, blocking=False) is False


@pytest.mark.parametrize("timeout_ms", [-1, 60_000])
def test_wait_in_the_main_thread_runs_signal_handlers(lock, timeout_ms):
    # A handler that returns lets the wait go on; one that raises (as Ctrl-C's does) ends
    # it with its error and the lock stays with its holder. A watchdog frees the lock
    # after a while so that a wait deaf to signals ends instead of hanging the run.
    class Interrupted(Exception):
        pass

    a = address()
    assert run_in_thread(lock.acquire, a)
    calls, done, freed = [], threading.Event(), threading.Event()

    def handler(signum, frame):
        calls.append(signum)
        if len(calls) == 2:
            raise Interrupted

    def sender(main=threading.main_thread().ident):
        for _ in range(2):
            time.sleep(0.2)
            signal.pthread_kill(main, signal.SIGUSR1)
        if not done.wait(10):
            freed.set()
            lock.release(a)

    previous = signal.signal(signal.SIGUSR1, handler)
    t = threading.Thread(target=sender, daemon=True)
    try:
        t.start()
        with pytest.raises(Interrupted):
            lock.acquire(a, timeout_ms=timeout_ms)
    finally:
        done.set()
        t.join(15)
        signal.signal(signal.SIGUSR1, previous)
    assert not freed.is_set() and len(calls) == 2
    assert lock.locks[a].locked() and lock.acquire(a, blocking=False) is False


def test_addresses_compare_by_value(lock):
    assert lock.acquire(address(), blocking=False)
    assert lock.acquire(address(), blocking=False) is False  # equal, built separately
    assert lock.acquire(address(object_version="2"), blocking=False) is True
    assert len(lock.locks) == len(lock.lock_data) == 2


def test_release_of_unknown_address_does_nothing(lock):
    assert lock.release(address()) is None
    assert lock.locks == {} and lock.lock_data == {}


def test_release_of_free_mutex_raises_runtime_error(lock):
    a = address()
    assert lock.acquire(a)
    lock.release(a)
    with pytest.raises(RuntimeError):
        lock.release(a)
    assert list(lock.locks) == [a] and list(lock.lock_data) == [a]
    assert lock.acquire(a, blocking=False)


def test_instances_share_nothing():
    first, second = ThreadLock(), ThreadLock()
    a = address()
    assert first.acquire(a, blocking=False) and second.acquire(a, blocking=False)
    assert second.locks[a] is not first.locks[a]


def test_connect_and_disconnect_change_nothing(lock):
    a = address()
    assert lock.acquire(a)  # before any connect
    assert lock.connect("redis://nowhere", 1, 2, ssl=True, anything=object()) is None
    assert lock.acquire(a, blocking=False) is False
    assert lock.disconnect() is None
    assert lock.acquire(a, blocking=False) is False  # still held
    lock.release(a)
    assert lock.acquire(a, blocking=False)
    with pytest.raises(TypeError):
        lock.disconnect("unexpected")


@pytest.mark.parametrize("bad", [1.5, 250.0, "250", None])
@pytest.mark.parametrize("blocking", [True, False])
def test_timeout_must_be_an_integer(lock, bad, blocking):
    with pytest.raises(TypeError, match="timeout_ms"):
        lock.acquire(address(), timeout_ms=bad, blocking=blocking)
    assert lock.locks == {} and lock.lock_data == {}


# A target of another kind (its text form, its fields) names no lock: refused before
# anything is registered or freed.
@pytest.mark.parametrize("target", [None, "#Item:1:obj-1:1", ("Item", "1", "obj-1", "1")],
                         ids=["none", "text", "tuple"])
@pytest.mark.parametrize("call", ["acquire", "release"])
def test_the_target_must_be_an_address(lock, target, call):
    expected = f"^target_address must be an Address, not {type(target).__name__}$"
    with pytest.raises(TypeError, match=expected):
        getattr(lock, call)(target)
    assert lock.locks == {} and lock.lock_data == {}


def test_arguments_after_the_address_are_named_only(lock):
    with pytest.raises(TypeError):
        lock.acquire(address(), 100)
    assert lock.acquire(target_address=address(), blocking=False)
    lock.release(target_address=address())


def test_refused_metadata_registers_nothing(lock):
    a = address()
    with pytest.raises(TypeError, match="^metadata must be a dict or None, not list$"):
        lock.acquire(a, metadata=["not", "a", "mapping"])
    assert lock.locks == {} and lock.lock_data == {}
    assert lock.acquire(a, blocking=False, metadata={"k": 1})
    assert lock.lock_data[a].data == {"k": 1}


def test_errors_of_a_replaced_table_reach_the_caller(lock):
    class Broken:  # a mapping that is not a dict
        def __contains__(self, key):
            return True

        def __getitem__(self, key):
            raise LookupError("broken table")

    lock.locks = Broken()
    for call in (lambda: lock.acquire(address()), lambda: lock.release(address())):
        with pytest.raises(LookupError, match="broken table"):
            call()


def test_racing_first_acquires_share_one_mutex(lock):
    threads_n = 12
    for round_no in range(30):
        a = address(object_id=f"race-{round_no}")
        barrier = threading.Barrier(threads_n)
        results = []

        def contender():
            barrier.wait()
            results.append(lock.acquire(a, blocking=False))

        threads = [threading.Thread(target=contender, daemon=True) for _ in range(threads_n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert sorted(results) == [False] * (threads_n - 1) + [True]
    assert len(lock.locks) == len(lock.lock_data) == 30


def _take_unlimited(lock, a):
    assert lock.acquire(a)


def _take_timed(lock, a):
    while not lock.acquire(a, timeout_ms=20):
        pass


def _take_spinning(lock, a):
    while not lock.acquire(a, blocking=False, timeout_ms=-1):
        time.sleep(0)


@pytest.mark.parametrize("take", [_take_unlimited, _take_timed, _take_spinning])
def test_mutual_exclusion_under_contention(lock, take):
    threads_n, rounds = 8, 150
    a = address(object_id="contended")
    state = {"count": 0, "inside": 0, "overlaps": 0}
    barrier = threading.Barrier(threads_n)

    def worker():
        barrier.wait()
        for _ in range(rounds):
            take(lock, a)
            try:
                state["inside"] += 1
                if state["inside"] != 1:
                    state["overlaps"] += 1
                value = state["count"]
                time.sleep(0)  # invite a thread switch inside the critical section
                state["count"] = value + 1
                state["inside"] -= 1
            finally:
                lock.release(a)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert state == {"count": threads_n * rounds, "inside": 0, "overlaps": 0}
    assert len(lock.locks) == 1


WAIT_ENDS_AT_EXIT = textwrap.dedent("""
    import builtins, threading, time
    from orvane_data.lock.implementations.ludderan import ThreadLock
    from orvane_utils.models.data_models.address import Address

    class SlowTeardown:  # keeps the interpreter shutting down while the wait runs out
        def __del__(self):
            time.sleep(0.6)

    a = Address(class_name="Item", class_version="1")
    lock = ThreadLock()
    lock.acquire(a)
    threading.Thread(target=lock.acquire, args=(a,), kwargs={"timeout_ms": 300},
                     daemon=True).start()
    builtins.slow_teardown = SlowTeardown()
""")


def test_daemon_wait_ending_during_shutdown_does_not_abort():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", WAIT_ENDS_AT_EXIT], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "nanobind: leaked" not in done.stderr  # the parked call holds its objects
