"""RedisLock against real redis-server processes (plain and TLS)."""
import datetime
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest
import redis

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.lock.base import LockBase
from orvane_data.lock.implementations.brassock import RedisLock
from orvane_data.lock.implementations.ludderan import ThreadLock
from orvane_utils.models.data_models.address import Address
from redis_server import RedisServer, tls_files

NOT_CONNECTED = "RedisLock is not connected. Call connect() before using this method."


@pytest.fixture(scope="session")
def redis_tls_server(tmp_path_factory):
    directory = tmp_path_factory.mktemp("redis-tls")
    server = RedisServer(directory, tls=tls_files(directory)).start()
    yield server
    server.stop()


@pytest.fixture
def raw(redis_server):
    client = redis_server.client()
    yield client
    client.close()


@pytest.fixture
def lock(redis_server):
    lk = RedisLock()
    lk.connect("127.0.0.1", port=redis_server.port)
    yield lk
    lk.disconnect()


@pytest.fixture
def addr():
    return Address(resource="shop", class_name="Order", class_version="2",
                   object_id=uuid.uuid4().hex, object_version="7")


def set_calls(raw):
    return raw.info("commandstats").get("cmdstat_set", {}).get("calls", 0)


def test_class_shape():
    assert RedisLock.__bases__ == (LockBase,)
    names = [n for n in vars(RedisLock) if not n.startswith("__")]
    assert names == ["connect", "disconnect", "acquire", "release", "_get_redis_client"]
    assert isinstance(vars(RedisLock)["_get_redis_client"], staticmethod)
    assert not hasattr(RedisLock(), "client")


def test_key_is_the_address_text_without_expiry(lock, raw, addr):
    key = addr.to_string()
    assert lock.acquire(addr, blocking=False) is True
    assert raw.exists(key) == 1 and raw.ttl(key) == -1
    assert lock.acquire(addr, blocking=False) is False  # not re-entrant
    assert lock.release(addr) is None
    assert raw.exists(key) == 0
    assert lock.release(addr) is None  # free already: nothing happens
    assert lock.acquire(addr, timeout_ms=0) is True


@pytest.mark.parametrize("metadata, stored", [
    (None, ""),
    ({}, "{}"),
    ({"owner": "job 7", "b": 1, "a": [1, 2.5, None, True], "name": "Ürün \"x\""},
     json.dumps({"owner": "job 7", "b": 1, "a": [1, 2.5, None, True], "name": "Ürün \"x\""})),
])
def test_metadata_is_stored_as_json_text(lock, raw, addr, metadata, stored):
    assert lock.acquire(addr, metadata=metadata)
    assert raw.get(addr.to_string()) == stored
    # a failed attempt does not overwrite the holder's value
    assert lock.acquire(addr, blocking=False, metadata={"other": 1}) is False
    assert raw.get(addr.to_string()) == stored


def test_unwritable_metadata_fails_before_any_command(lock, raw, addr):
    raw.config_resetstat()
    with pytest.raises(TypeError):
        lock.acquire(addr, metadata={"when": object()})
    assert set_calls(raw) == 0 and raw.exists(addr.to_string()) == 0


# One rule for the metadata of both locks: None, or a dict of str keys whose values JSON
# has a form for (the Redis lock keeps it as JSON text); anything else is a TypeError
# naming metadata, before the lock is asked for (no SET sent, no lock registered).
@pytest.mark.parametrize("metadata, message", [
    (["not", "a", "mapping"], r"^metadata must be a dict or None, not list$"),
    ({1: "x"}, r"^metadata keys must be str, not int \(the key 1\)$"),
    ({"when": datetime.datetime(2024, 1, 2)},
     r"^metadata must hold only values that JSON has a form for: metadata\['when'\] is of type 'datetime'$"),
    ({"a": [1, {"b": {2}}]},
     r"^metadata must hold only values that JSON has a form for: metadata\['a'\]\[1\]\['b'\] is of type 'set'$"),
    ({"a": {(1, 2): 3}}, r"^metadata must hold only keys and values .*: metadata\['a'\] has a key of type 'tuple'$"),
])
@pytest.mark.parametrize("kind", ["thread", "redis"])
def test_both_locks_take_metadata_by_one_rule(kind, redis_server, raw, addr, metadata, message):
    lock = ThreadLock() if kind == "thread" else RedisLock()
    if kind == "redis":
        lock.connect("127.0.0.1", port=redis_server.port)
    raw.config_resetstat()
    with pytest.raises(TypeError, match=message):
        lock.acquire(addr, metadata=metadata)
    assert set_calls(raw) == 0 and raw.exists(addr.to_string()) == 0
    assert getattr(lock, "locks", {}) == {}
    assert lock.acquire(addr, blocking=False, metadata={"ok": [1, 2.5, None, True, {"n": 1}]})
    lock.release(addr)


@pytest.mark.parametrize("timeout_ms, blocking, attempts", [
    (0, True, 1),
    (100, True, 2),
    (250, True, 4),
    (1000, True, 12),
    (5000, False, 1),
    (-1, False, 1),
])
def test_attempts_on_a_taken_address(lock, raw, addr, timeout_ms, blocking, attempts):
    raw.set(addr.to_string(), "held")
    raw.config_resetstat()
    start = time.monotonic()
    assert lock.acquire(addr, timeout_ms=timeout_ms, blocking=blocking) is False
    elapsed = time.monotonic() - start
    assert set_calls(raw) == attempts
    pauses = attempts - 1
    assert 0.09 * pauses <= elapsed < 0.1 * pauses + 3
    assert raw.get(addr.to_string()) == "held"


@pytest.mark.parametrize(
    "timeout_ms", [-1, -25, pytest.param(-10**400, id="below-double-range"), 5000])
def test_blocking_acquire_succeeds_once_another_object_releases(
        redis_server, lock, raw, addr, timeout_ms):
    assert lock.acquire(addr)
    other = RedisLock()
    other.connect("127.0.0.1", port=redis_server.port)
    assert other.acquire(addr, blocking=False) is False
    result = {}
    t = threading.Thread(target=lambda: result.setdefault(
        "got", other.acquire(addr, timeout_ms=timeout_ms, metadata={"by": "other"})),
        daemon=True)
    raw.config_resetstat()
    t.start()
    time.sleep(0.35)
    assert t.is_alive()
    other.release(addr)  # the waiter's own object frees the first holder's lock
    t.join(10)
    assert not t.is_alive() and result["got"] is True
    assert set_calls(raw) >= 3
    assert raw.get(addr.to_string()) == '{"by": "other"}'
    assert lock.acquire(addr, blocking=False) is False
    other.disconnect()


def test_pauses_let_other_threads_run(lock, raw, addr):
    # While one thread polls a taken address, this thread keeps running Python code:
    # long stalls (> 50 ms) would show pauses that keep the interpreter lock.
    raw.set(addr.to_string(), "held")
    t = threading.Thread(target=lock.acquire, args=(addr,), kwargs={"timeout_ms": 1000})
    t.start()
    stalled = 0.0
    last = start = time.monotonic()
    while time.monotonic() - start < 0.8:
        now = time.monotonic()
        if now - last > 0.05:
            stalled += now - last
        last = now
    t.join(10)
    assert stalled < 0.4


POLL_ENDS_AT_EXIT = textwrap.dedent("""
    import builtins, sys, threading, time
    from orvane_data.lock.implementations.brassock import RedisLock
    from orvane_utils.models.data_models.address import Address

    class SlowTeardown:  # keeps the interpreter shutting down while pauses end
        def __del__(self):
            time.sleep(0.6)

    lock = RedisLock()
    lock.connect("127.0.0.1", port=int(sys.argv[1]))
    threading.Thread(target=lock.acquire, args=(Address.from_string(sys.argv[2]),),
                     daemon=True).start()
    time.sleep(0.25)
    builtins.slow_teardown = SlowTeardown()
""")


def test_daemon_polling_during_shutdown_does_not_abort(redis_server, raw, addr):
    raw.set(addr.to_string(), "held")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", POLL_ENDS_AT_EXIT, str(redis_server.port),
                           addr.to_string()], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


def test_not_connected(redis_server, addr):
    lk = RedisLock()
    for call in (lambda: lk.acquire(addr), lambda: lk.release(addr),
                 lambda: lk.acquire(addr, blocking=False)):
        with pytest.raises(OrvaneConnectionError) as info:
            call()
        assert str(info.value) == NOT_CONNECTED
    with pytest.raises(Exception) as info:
        lk.disconnect()
    assert not isinstance(info.value, OrvaneConnectionError)
    lk.client = None
    with pytest.raises(OrvaneConnectionError, match="not connected"):
        lk.release(addr)
    # the type of timeout_ms is checked first
    with pytest.raises(TypeError, match="timeout_ms"):
        lk.acquire(addr, timeout_ms=0.5)


@pytest.mark.parametrize("bad", [0.5, "100", None])
def test_timeout_must_be_an_integer(lock, raw, addr, bad):
    raw.config_resetstat()
    with pytest.raises(TypeError, match="timeout_ms"):
        lock.acquire(addr, timeout_ms=bad)
    assert set_calls(raw) == 0


# A target of another kind (its text form, its fields) names no key: refused before
# any command, also before connect().
@pytest.mark.parametrize("target", [None, "shop#Order:2:x:7", ("Order", "2", "x", "7")],
                         ids=["none", "text", "tuple"])
@pytest.mark.parametrize("call", ["acquire", "release"])
@pytest.mark.parametrize("connected", [True, False], ids=["connected", "not-connected"])
def test_the_target_must_be_an_address(redis_server, raw, target, call, connected):
    lk = RedisLock()
    if connected:
        lk.connect("127.0.0.1", port=redis_server.port)
    raw.config_resetstat()
    with pytest.raises(TypeError, match=f"^target_address must be an Address, not {type(target).__name__}$"):
        getattr(lk, call)(target)
    stats = raw.info("commandstats")
    assert "cmdstat_set" not in stats and "cmdstat_del" not in stats


def test_disconnect_keeps_the_client(lock, raw, addr):
    client = lock.client
    lock.disconnect()
    assert lock.client is client
    # still counts as connected: the closed client carries the next command
    assert lock.acquire(addr, blocking=False) is True
    assert raw.exists(addr.to_string()) == 1
    lock.release(addr)


class RecordingLock(RedisLock):
    calls = []

    @staticmethod
    def _get_redis_client(*args, **kwargs):
        RecordingLock.calls.append((args, kwargs))
        return ("client", len(RecordingLock.calls))


def test_connect_uses_the_factory_of_the_object():
    RecordingLock.calls.clear()
    lk = RecordingLock()
    lk.connect("redis.example")
    assert RecordingLock.calls[-1] == (("redis.example",), dict(
        port=6379, username=None, password=None, ssl=False, ssl_certfile=None,
        ssl_keyfile=None, ssl_ca_certs=None))
    settings = dict(port=6380, username="u", password="p", ssl=True, ssl_certfile="c.pem",
                    ssl_keyfile="k.pem", ssl_ca_certs="ca.pem")
    lk.connect(host="h", **settings)
    assert RecordingLock.calls[-1] == (("h",), settings)
    assert lk.client == ("client", 2)  # replaced
    with pytest.raises(TypeError):
        lk.connect("h", 6379)  # settings are named only


@pytest.mark.parametrize("args, kwargs, name", [
    ((None,), {}, "host"),
    ((6379,), {}, "host"),
    (("127.0.0.1",), {"port": "6379"}, "port"),
    (("127.0.0.1",), {"port": 6379.0}, "port"),
    (("127.0.0.1",), {"port": None}, "port"),
])
def test_host_and_port_types(lock, args, kwargs, name):
    client = lock.client
    with pytest.raises(TypeError, match=name):
        lock.connect(*args, **kwargs)
    assert lock.client is client
    with pytest.raises(TypeError, match=name):
        RedisLock._get_redis_client(*args, **kwargs)


def test_missing_client_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "redis", None)
    lk = RedisLock()
    for call in (lambda: lk.connect("127.0.0.1"),
                 lambda: RedisLock._get_redis_client("127.0.0.1")):
        with pytest.raises(ImportError, match=r"orvane_data\[brassock\]") as info:
            call()
        assert "RedisLock" in str(info.value)
        assert isinstance(info.value.__cause__, ImportError)
    assert not hasattr(lk, "client")


def test_factory_builds_a_working_client(redis_server, raw, addr):
    client = RedisLock._get_redis_client("127.0.0.1", port=redis_server.port)
    assert isinstance(client, redis.Redis)
    assert client.ping()
    client.close()


def test_tls_connect(redis_tls_server, addr):
    tls = redis_tls_server.tls
    lk = RedisLock()
    lk.connect("127.0.0.1", port=redis_tls_server.port, ssl=True, ssl_certfile=tls.client_cert,
               ssl_keyfile=tls.client_key, ssl_ca_certs=tls.ca_cert)
    assert lk.acquire(addr, metadata={"tls": True})
    raw = redis_tls_server.client()
    assert raw.get(addr.to_string()) == '{"tls": true}'
    lk.release(addr)
    assert raw.exists(addr.to_string()) == 0
    lk.disconnect()
    raw.close()


def test_tls_server_certificate_is_verified(redis_tls_server, addr):
    # Without our CA the server's certificate is not trusted, so the first command fails
    # with the client's own error.
    tls = redis_tls_server.tls
    lk = RedisLock()
    lk.connect("127.0.0.1", port=redis_tls_server.port, ssl=True,
               ssl_certfile=tls.client_cert, ssl_keyfile=tls.client_key)
    with pytest.raises(redis.exceptions.ConnectionError, match="(?i)certificate"):
        lk.acquire(addr, blocking=False)
    lk.disconnect()


def test_credentials(redis_server, raw, addr):
    user = "locker-" + uuid.uuid4().hex[:8]
    raw.acl_setuser(user, enabled=True, passwords=["+s3cret"], keys=["*"],
                    commands=["+@all"])
    try:
        wrong = RedisLock()
        wrong.connect("127.0.0.1", port=redis_server.port, username=user, password="wrong")
        with pytest.raises(redis.exceptions.AuthenticationError):
            wrong.acquire(addr, timeout_ms=-1)  # no retry loop after an error
        assert raw.exists(addr.to_string()) == 0
        right = RedisLock()
        right.connect("127.0.0.1", port=redis_server.port, username=user, password="s3cret")
        assert right.acquire(addr, blocking=False) is True
        right.release(addr)
        right.disconnect()
    finally:
        raw.acl_deluser(user)


def test_threads_sharing_one_object_exclude_each_other(lock, raw, addr):
    threads_n, rounds = 4, 5
    state = {"count": 0, "inside": 0, "overlaps": 0}

    def worker():
        for _ in range(rounds):
            assert lock.acquire(addr)
            try:
                state["inside"] += 1
                state["overlaps"] += state["inside"] != 1
                value = state["count"]
                time.sleep(0.002)
                state["count"] = value + 1
                state["inside"] -= 1
            finally:
                lock.release(addr)
            time.sleep(0.005)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert state == {"count": threads_n * rounds, "inside": 0, "overlaps": 0}


WORKER = textwrap.dedent("""
    import random, sys, time
    import redis
    from orvane_data.lock.implementations.brassock import RedisLock
    from orvane_utils.models.data_models.address import Address

    port, address_text, prefix, rounds, mode = sys.argv[1:6]
    address = Address.from_string(address_text)
    lock = RedisLock()
    lock.connect("127.0.0.1", port=int(port))
    shared = redis.Redis(host="127.0.0.1", port=int(port))
    shared.incr(prefix + ":ready")
    while not shared.exists(prefix + ":go"):
        time.sleep(0.002)
    for _ in range(int(rounds)):
        if mode == "wait":
            assert lock.acquire(address, metadata={"mode": mode})
        else:
            while not lock.acquire(address, blocking=False):
                shared.incr(prefix + ":refused")
                time.sleep(0.001)
        try:
            if shared.incr(prefix + ":inside") != 1:
                shared.incr(prefix + ":overlaps")
            value = int(shared.get(prefix + ":count") or 0)
            time.sleep(0.003)
            shared.set(prefix + ":count", value + 1)
            shared.decr(prefix + ":inside")
        finally:
            lock.release(address)
        time.sleep(random.uniform(0, 0.01))
    lock.disconnect()
""")


def test_processes_exclude_each_other(redis_server, raw, addr):
    prefix = "test:" + uuid.uuid4().hex
    rounds, modes = 6, ["wait", "spin", "wait", "spin", "wait"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(redis_server.port),
                               addr.to_string(), prefix, str(rounds), mode],
                              env=env, stderr=subprocess.PIPE, text=True)
             for mode in modes]
    try:
        deadline = time.monotonic() + 60
        while int(raw.get(prefix + ":ready") or 0) < len(procs):
            assert time.monotonic() < deadline, "workers did not start"
            assert all(p.poll() is None for p in procs), [p.stderr.read() for p in procs]
            time.sleep(0.01)
        raw.set(prefix + ":go", 1)
        for p in procs:
            _, err = p.communicate(timeout=180)
            assert p.returncode == 0, err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert int(raw.get(prefix + ":refused") or 0) > 0  # the workers did contend
    assert int(raw.get(prefix + ":count")) == rounds * len(modes)
    assert raw.get(prefix + ":overlaps") is None
    assert int(raw.get(prefix + ":inside")) == 0
    assert raw.exists(addr.to_string()) == 0
