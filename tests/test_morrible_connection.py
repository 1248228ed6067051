"""SqliteHistoricalConnection: construction, the database handle, execute and its cursor."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.historical_base import HistoricalConnectionBase
from orvane_data.connections.implementations import morrible
from orvane_data.connections.implementations.mixins.quenlith import SqlHistoryConnectionMixin
from orvane_data.connections.implementations.morrible import SqliteError, SqliteHistoricalConnection
from orvane_data.table_schemas.implementations.morrible import SqliteHistoricalTableSchemaService
from orvane_utils.models.data_models.address import Address


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "store.db"


@pytest.fixture
def conn(db_path):
    connection = SqliteHistoricalConnection()
    connection.connect(db_path)
    yield connection
    if connection._connection is not None:
        connection.disconnect()


def test_class_and_construction():
    assert SqliteHistoricalConnection.__bases__ == (SqlHistoryConnectionMixin, HistoricalConnectionBase)
    assert morrible.logger.name == "orvane_data.connections.implementations.morrible"
    c = SqliteHistoricalConnection()
    assert (c._is_revert_enabled, c._revert_data, c._connection) == (True, [], None)
    flag = object()  # stored as given, not converted
    assert SqliteHistoricalConnection(is_revert_supported=flag)._is_revert_enabled is flag
    with pytest.raises(TypeError):
        SqliteHistoricalConnection(False)
    with pytest.raises(TypeError):
        SqliteHistoricalConnection(other=1)


def test_lifecycle_errors(db_path):
    c = SqliteHistoricalConnection()
    for call in (c.disconnect, lambda: c.execute("SELECT 1")):
        with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
            call()
    c.connect(db_path)
    first = c._connection
    with pytest.raises(OrvaneConnectionError, match="^Connection already established$"):
        c.connect(db_path.parent / "elsewhere" / "other.db")
    assert not (db_path.parent / "elsewhere").exists()
    assert c._connection is first
    assert c.execute("SELECT 41 + 1").fetchone() == (42,)  # the first handle keeps working
    c.disconnect()
    assert c._connection is None
    with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
        c.disconnect()
    with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
        c.execute("SELECT 1")
    c.connect(str(db_path))  # connected again, path given as text
    assert c.execute("SELECT 1").fetchall() == [(1,)]
    c.disconnect()


def test_connect_creates_missing_directories(tmp_path, monkeypatch):
    nested = tmp_path / "a" / "b" / "c" / "store.db"
    c = SqliteHistoricalConnection()
    c.connect(nested)
    assert nested.exists()
    c.disconnect()
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    c.connect("bare.db")  # current directory: nothing to create
    c.disconnect()
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["bare.db"])


def test_connect_failure_leaves_the_connection_unconnected(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    c = SqliteHistoricalConnection()
    with pytest.raises(OSError):
        c.connect(blocker / "store.db")
    assert c._connection is None
    with pytest.raises(SqliteError, match=f"^unable to open database file: '{tmp_path}'$"):
        c.connect(tmp_path)  # a directory is no database file
    assert c._connection is None


@pytest.mark.parametrize(
    "options",
    [{"timeout": 0.5}, {"timeout": 3}, {"cached_statements": 0}, {"isolation_level": None},
     {"check_same_thread": False}],
)
def test_understood_open_options(db_path, options):
    c = SqliteHistoricalConnection()
    c.connect(db_path, **options)
    c.execute("CREATE TABLE t (a)")
    c.execute("INSERT INTO t VALUES (?)", 1)
    c.execute("INSERT INTO t VALUES (?)", 2)
    assert c.execute("SELECT a FROM t").fetchall() == [(1,), (2,)]
    c.disconnect()


@pytest.mark.parametrize(
    "options, error",
    [
        ({"uri": True}, TypeError),
        ({"factory": object}, TypeError),
        ({"timeout": "5"}, TypeError),
        ({"timeout": -1}, ValueError),
        ({"cached_statements": -1}, ValueError),
        ({"isolation_level": "IMMEDIATE"}, ValueError),  # would conflict with autocommit
        ({"check_same_thread": True}, ValueError),  # no thread check is made
    ],
)
def test_refused_open_options_change_nothing(tmp_path, options, error):
    c = SqliteHistoricalConnection()
    with pytest.raises(error):
        c.connect(tmp_path / "new" / "store.db", **options)
    assert c._connection is None
    assert not (tmp_path / "new").exists()


def test_busy_timeout_waits_for_another_writer(db_path):
    c = SqliteHistoricalConnection()
    c.connect(db_path, timeout=10)
    c.execute("CREATE TABLE t (a)")
    other = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    other.execute("BEGIN IMMEDIATE")
    other.execute("INSERT INTO t VALUES (1)")
    releaser = threading.Timer(0.2, other.execute, ["COMMIT"])
    releaser.start()
    c.execute("INSERT INTO t VALUES (2)")  # waits for the lock instead of failing
    releaser.join()
    assert c.execute("SELECT count(*) FROM t").fetchone() == (2,)
    other.close()
    c.disconnect()


def test_no_busy_timeout_fails_at_once(db_path):
    c = SqliteHistoricalConnection()
    c.connect(db_path, timeout=0)
    c.execute("CREATE TABLE t (a)")
    other = sqlite3.connect(db_path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    with pytest.raises(OrvaneConnectionError) as err:
        c.execute("INSERT INTO t VALUES (1)")
    assert "locked" in str(err.value.__cause__)
    other.execute("ROLLBACK")
    other.close()
    c.disconnect()


@pytest.mark.parametrize(
    "statement, args, expected_args",
    [
        ("SELEC 1", (), "()"),
        ("SELECT ? +", (1,), "(1,)"),
        ("INSERT INTO missing VALUES (?, ?)", ("a'b", None), "(\"a'b\", None)"),
    ],
)
def test_failing_statement_is_wrapped_with_the_driver_error_as_cause(conn, statement, args, expected_args):
    with pytest.raises(OrvaneConnectionError) as err:
        conn.execute(statement, *args)
    assert str(err.value) == f"Error executing query: {statement} with args: {expected_args}"
    cause = err.value.__cause__
    assert isinstance(cause, SqliteError) and cause.sqlite_errorcode == 1
    assert err.value.__suppress_context__


@pytest.mark.parametrize(
    "statement, args, message",
    [
        ("SELECT ?", (), "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."),
        ("SELECT ?", (1, 2), "Incorrect number of bindings supplied. The current statement uses 1, and there are 2 supplied."),
        ("SELECT ?", ({"a": 1},), "Error binding parameter 1: type 'dict' is not supported"),
        ("SELECT 1; SELECT 2", (), "You can only execute one statement at a time."),
    ],
)
def test_binding_and_statement_misuse_are_driver_errors(conn, statement, args, message):
    for _ in range(2):  # refused again the second time: nothing refused is kept for reuse
        with pytest.raises(OrvaneConnectionError, match="^Error executing query: ") as err:
            conn.execute(statement, *args)
        assert str(err.value.__cause__) == message


def test_driver_error_is_a_database_error_of_pythons_sqlite3(conn):
    assert issubclass(SqliteError, sqlite3.DatabaseError)
    with pytest.raises(OrvaneConnectionError) as err:
        conn.execute("SELECT * FROM missing")
    with pytest.raises(sqlite3.DatabaseError):
        raise err.value.__cause__


def _damaged(path, statements):
    """A database file written with Python's sqlite3, then damaged by `statements`."""
    con = sqlite3.connect(path, isolation_level=None)
    for statement in statements:
        con.execute(statement)
    con.close()


# bytes that are not UTF-8, stored as text
BAD_TEXT = "CAST(X'FF61' AS TEXT)"
BAD_SCHEMA = "CAST(X'%s' AS TEXT)" % b"CREATE TABLE t (a TEXT) x\xff".hex()


def test_text_that_is_not_utf8_fails_naming_the_column(conn, db_path):
    _damaged(db_path, ["CREATE TABLE good (name TEXT)", f"INSERT INTO good VALUES ({BAD_TEXT})"])
    with sqlite3.connect(db_path) as own, pytest.raises(sqlite3.Error) as expected:
        own.execute("SELECT name FROM good").fetchall()
    for _ in range(2):  # the connection stays usable
        with pytest.raises(OrvaneConnectionError, match="^Error executing query: SELECT name FROM good") as err:
            conn.execute("SELECT name FROM good")
        assert isinstance(err.value.__cause__, SqliteError)
        assert str(err.value.__cause__) == str(expected.value) == "Could not decode to UTF-8 column 'name' with text '\ufffda'"
    assert conn.execute("SELECT count(*) FROM good").fetchall() == [(1,)]


def test_engine_message_quoting_bytes_that_are_not_utf8_is_decoded_with_replacement(conn, db_path):
    _damaged(db_path, ["CREATE TABLE t (a TEXT)", "PRAGMA writable_schema=ON",
                       f"UPDATE sqlite_master SET sql = {BAD_SCHEMA} WHERE name = 't'"])
    with pytest.raises(OrvaneConnectionError) as err:
        conn.prepare_connection()
    assert isinstance(err.value.__cause__, SqliteError)
    assert str(err.value.__cause__) == "malformed database schema (t) - unknown table option: x\ufffd"


def test_constraint_violation_is_wrapped(conn):
    conn.execute("CREATE TABLE t (a PRIMARY KEY)")
    conn.execute("INSERT INTO t VALUES (?)", 1)
    with pytest.raises(OrvaneConnectionError) as err:
        conn.execute("INSERT INTO t VALUES (?)", 1)
    assert err.value.__cause__.sqlite_errorcode == 1555  # SQLITE_CONSTRAINT_PRIMARYKEY


def test_errors_outside_the_driver_propagate_unchanged(conn):
    with pytest.raises(OverflowError):
        conn.execute("SELECT ?", 2**63)
    with pytest.raises(UnicodeEncodeError):
        conn.execute("SELECT ?", "\ud800")
    with pytest.raises(TypeError):
        conn.execute(b"SELECT 1")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, 1),
        (False, 0),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        ("", ""),
        ("zoë ☃ 𝄞", "zoë ☃ 𝄞"),
        ("a\x00b", "a\x00b"),
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), b"ab"),
        (memoryview(b"cd"), b"cd"),
    ],
)
def test_values_round_trip(conn, value, expected):
    conn.execute("CREATE TABLE IF NOT EXISTS t (v)")
    conn.execute("DELETE FROM t")
    conn.execute("INSERT INTO t VALUES (?)", value)
    got = conn.execute("SELECT v FROM t").fetchone()[0]
    assert got == expected and type(got) is type(expected)


def test_cursor(conn):
    conn.execute("CREATE TABLE t (a, b)")
    insert = conn.execute("INSERT INTO t VALUES (?, ?), (?, ?), (?, ?)", 1, "x", 2, "y", 3, "z")
    assert insert.description is None and insert.fetchall() == [] and insert.fetchone() is None
    cursor = conn.execute("SELECT a, b AS bee, a FROM t ORDER BY a")
    assert [d[0] for d in cursor.description] == ["a", "bee", "a"]
    assert all(len(d) == 7 for d in cursor.description)
    assert cursor.fetchone() == (1, "x")[:1] + ("x", 1)
    assert list(cursor) == [(2, "y", 2), (3, "z", 3)]
    assert cursor.fetchone() is None and cursor.fetchall() == []
    cursor = conn.execute("SELECT a FROM t ORDER BY a")
    cursor.fetchone()
    assert cursor.fetchall() == [(2,), (3,)]
    empty = conn.execute("-- nothing to run")
    assert empty.description is None and empty.fetchall() == []


def test_cursors_outlive_the_handle(db_path):
    c = SqliteHistoricalConnection()
    c.connect(db_path)
    cursor = c.execute("SELECT 1 UNION SELECT 2")
    c.disconnect()
    assert cursor.fetchall() == [(1,), (2,)]


def test_autocommit_outside_transactions(conn, db_path):
    conn.execute("CREATE TABLE t (a)")
    conn.execute("INSERT INTO t VALUES (1)")
    with sqlite3.connect(db_path) as other:
        assert other.execute("SELECT a FROM t").fetchall() == [(1,)]


def test_uncommitted_changes_are_gone_after_disconnect(conn, db_path):
    conn.execute("CREATE TABLE t (a)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO t VALUES (1)")
    conn.disconnect()
    conn.connect(db_path)
    assert conn.execute("SELECT count(*) FROM t").fetchone() == (0,)


def test_cached_statements_follow_schema_changes(conn):
    conn.execute("CREATE TABLE t (a)")
    conn.execute("INSERT INTO t VALUES (1)")
    assert conn.execute("SELECT * FROM t").description[0][0] == "a"
    conn.execute("ALTER TABLE t ADD COLUMN b")
    assert [d[0] for d in conn.execute("SELECT * FROM t").description] == ["a", "b"]


@pytest.mark.parametrize("kept", [0, 1, 2, 128])
def test_statements_run_alike_whatever_the_statement_cache_keeps(db_path, kept):
    conn = SqliteHistoricalConnection()
    conn.connect(db_path, cached_statements=kept)
    conn.execute("CREATE TABLE t (a, b)")
    texts = ["INSERT INTO t (a) VALUES (?)", "INSERT INTO t (b) VALUES (?)", "INSERT INTO t (a, b) VALUES (?, ?)"]
    for i in range(4):
        for n, text in enumerate(texts, 1):
            conn.execute(text, *[i] * (n // 3 + 1))
            assert conn.execute("SELECT count(*) FROM t WHERE a = ? OR b = ?", i, i).fetchone() == (n,)
    with pytest.raises(OrvaneConnectionError):
        conn.execute(texts[0], 1, 2)  # a wrong number of values: the statement goes back unused
    conn.execute(texts[0], 9)
    assert conn.execute("SELECT count(*) FROM t").fetchone() == (13,)
    conn.disconnect()


def test_table_schema_manager_is_new_at_each_access(conn):
    first, second = conn.table_schema_manager, conn.table_schema_manager
    assert first is not second
    assert type(first) is SqliteHistoricalTableSchemaService
    assert first.connection is conn and second.connection is conn


def test_table_schema_manager_takes_the_service_class_its_module_holds_now(conn, monkeypatch):
    import orvane_data.table_schemas.implementations.morrible as services

    conn.prepare_connection()
    conn.begin()
    address = Address(class_name="metadata", class_version="", object_id="o", object_version="v")
    record = {"address": {"object_id": "o", "object_version": "v"}}
    conn.put(address, record)
    resolved = []

    class Counting(SqliteHistoricalTableSchemaService):
        def resolve_table_name(self, address):
            resolved.append(address)
            return super().resolve_table_name(address)

    monkeypatch.setattr(services, "SqliteHistoricalTableSchemaService", Counting)
    assert type(conn.table_schema_manager) is Counting
    conn.put(address, record)
    assert resolved == [address]
    monkeypatch.undo()
    conn.put(address, record)
    assert resolved == [address]
    assert conn.execute("SELECT count(*) FROM metadata").fetchone() == (3,)


def test_prepare_connection_creates_the_internal_tables(conn, db_path):
    conn.prepare_connection()
    with sqlite3.connect(db_path) as other:
        tables = {row[0] for row in other.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"metadata", "reference"} <= tables


def test_threads_share_one_connection_safely(conn):
    conn.execute("CREATE TABLE t (a)")
    errors = []

    def work(start):
        try:
            for i in range(200):
                conn.execute("INSERT INTO t VALUES (?)", start + i)
                conn.execute("SELECT count(*) FROM t").fetchone()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k * 1000,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert conn.execute("SELECT count(*) FROM t").fetchone() == (800,)


# Threads on one store while another disconnects and connects it again: a commit
# whose COMMIT finds the transaction ended (another thread's COMMIT ended it) asks
# the driver whether one is still open, and waits for the database while a long
# read holds it; a disconnect meanwhile drops the handle of the driver it waits for.
# Each thread's failures are the errors of a stray use, never a crash, and each is
# reported once: raised, never printed as an ignored error besides.
SHARED_WHILE_RECONNECTED = textwrap.dedent("""
    import collections, json, logging, sys, threading, time
    from orvane_data.connections.errors import OrvaneConnectionError
    from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection

    logging.disable(logging.WARNING)  # the nested begins of threads sharing the levels
    path, seconds = sys.argv[1], float(sys.argv[2])
    conn = SqliteHistoricalConnection()
    conn.connect(path)
    end = time.monotonic() + seconds
    seen, unexpected = collections.Counter(), []
    LONG_READ = ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
                 "SELECT count(*) FROM n")

    def commit():
        conn.begin()
        try:
            conn.execute("COMMIT")
        finally:
            conn.commit()

    def reconnect():
        conn.disconnect()
        conn.connect(path)
        time.sleep(0.001)

    def loop(step):
        while time.monotonic() < end:
            try:
                step()
            except (OrvaneConnectionError, IndexError) as e:
                seen[str(e).split(" with args")[0]] += 1
            except BaseException as e:
                unexpected.append(repr(e))

    steps = [commit, commit, reconnect, lambda: conn.execute(LONG_READ)]
    threads = [threading.Thread(target=loop, args=(step,)) for step in steps]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if conn._connection is None:
        conn.connect(path)
    conn.on_transaction_complete()
    print(json.dumps({"seen": seen, "unexpected": unexpected,
                      "works": conn.execute("SELECT 1").fetchall() == [(1,)]}))
""")


def test_threads_using_a_store_that_another_thread_reconnects_get_errors_not_a_crash(db_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", SHARED_WHILE_RECONNECTED, str(db_path), "4"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
    result = json.loads(done.stdout)
    assert result["unexpected"] == [] and result["works"]
    # the commits met their transaction ended by the other thread's COMMIT
    assert result["seen"]["Error executing query: COMMIT"] > 0, result["seen"]
    with sqlite3.connect(db_path) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


QUERY_ENDS_AT_EXIT = textwrap.dedent("""
    import builtins, sys, threading, time
    from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection

    class SlowTeardown:  # keeps the interpreter shutting down while the statement runs
        def __del__(self):
            time.sleep(1.5)

    c = SqliteHistoricalConnection()
    c.connect(sys.argv[1])
    started = threading.Event()

    def run():
        started.set()
        c.execute("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000000) "
                  "SELECT count(*) FROM n")

    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    builtins.slow_teardown = SlowTeardown()
""")


def test_daemon_query_ending_during_shutdown_does_not_abort(db_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", QUERY_ENDS_AT_EXIT, str(db_path)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "nanobind: leaked" not in done.stderr  # the parked call holds its objects


LOADED_AFTER_A_FAILED_LOAD = textwrap.dedent("""
    import sys
    sys.modules["sqlite3"] = None  # the error class's base cannot be imported
    try:
        import orvane_data.connections.implementations.morrible
    except ImportError:
        pass
    else:
        raise SystemExit("the first load did not fail")
    del sys.modules["sqlite3"]
    import sqlite3
    from orvane_data.connections.implementations import morrible

    assert issubclass(morrible.SqliteError, sqlite3.DatabaseError)
    c = morrible.SqliteHistoricalConnection()
    c.connect(sys.argv[1])
    try:
        c.execute("SELECT * FROM missing")
    except Exception as e:
        assert isinstance(e.__cause__, morrible.SqliteError) and e.__cause__.sqlite_errorcode == 1, e
    else:
        raise SystemExit("no error")
""")


def test_a_load_after_one_that_failed_halfway_defines_the_error_class(db_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", LOADED_AFTER_A_FAILED_LOAD, str(db_path)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
