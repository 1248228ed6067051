"""What a process prints as it ends: nanobind's check of leaked instances.

A user's program never sees that report: it is on only when ORVANE_LEAK_REPORT=1 asks
for it, as the tests do. Asked for, it reports a real leak; a daemon thread still
waiting in one of our calls when the interpreter ends keeps the objects of its call
for good, which is no leak; and no call keeps a caller's object (a key of a str
subclass, whose class reaches the program's globals through a method) past its end.
"""
import os
import subprocess
import sys
import textwrap

import pytest

LEAK_REPORT = "nanobind: leaked"

# Each program starts a daemon thread that waits, without limit for the test's
# length, in one call of ours, and ends while it waits.
IN_THREAD_LOCK = """
    import os, sys, threading, time
    from orvane_data.lock.implementations.ludderan import ThreadLock
    from orvane_utils.models.data_models.address import Address

    a = Address(class_name="Item", class_version="1")
    lock = ThreadLock()
    lock.acquire(a)
    started = threading.Event()

    def wait():
        started.set()
        lock.acquire(a)

    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    started.wait()
    time.sleep(0.5)
"""

# The statement waits for the database file that another connection holds.
IN_SQLITE_STATEMENT = """
    import sqlite3, sys, threading, time
    from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection

    holder = sqlite3.connect(sys.argv[1], isolation_level=None)
    holder.execute("CREATE TABLE t (x)")
    holder.execute("BEGIN EXCLUSIVE")
    c = SqliteHistoricalConnection()
    c.connect(sys.argv[1], timeout=120.0)
    started = threading.Event()

    def run():
        started.set()
        c.execute("INSERT INTO t VALUES (1)")

    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(0.5)
"""

# The statement waits for a table lock that another connection holds.
IN_POSTGRES_STATEMENT = """
    import threading, time
    from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection

    holder = PostgresHistoricalConnection()
    holder.connect()
    holder.execute("CREATE TABLE IF NOT EXISTS exit_check (x integer)")
    holder.begin()
    holder.execute("LOCK TABLE exit_check")
    c = PostgresHistoricalConnection()
    c.connect()
    threading.Thread(target=c.execute, args=("SELECT * FROM exit_check",), daemon=True).start()
    while not holder.execute("SELECT count(*) FROM pg_locks WHERE NOT granted").fetchone()[0]:
        time.sleep(0.05)
"""

# A child forked while the thread waits ends: the waiting thread is not in the child,
# but the child keeps what its call holds for good. (The parent's own call ends before
# the parent does.)
IN_A_FORKED_CHILD = IN_THREAD_LOCK + """
    child = os.fork()
    if child == 0:
        sys.exit(0)
    os.waitpid(child, 0)
    lock.release(a)
    waiter.join()
"""

# A call that waited and returned leaves nothing in flight: a reference that is never
# given back is still reported.
REAL_LEAK = """
    import ctypes, threading
    from orvane_data.lock.implementations.ludderan import ThreadLock
    from orvane_utils.models.data_models.address import Address

    a = Address(class_name="Item", class_version="1")
    lock = ThreadLock()
    lock.acquire(a)
    waiter = threading.Thread(target=lock.acquire, args=(a,), kwargs={"timeout_ms": 200},
                              daemon=True)
    waiter.start()
    waiter.join()
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(lock.locks[a]))
"""


# A thread of a user's program that holds a store while it waits for work.
DAEMON_IN_QUEUE_GET = """
    import queue, sys, threading
    from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection

    def work(jobs):
        store = SqliteHistoricalConnection()
        store.connect(sys.argv[1])
        store.prepare_connection()
        ready.set()
        while True:
            jobs.get()

    ready = threading.Event()
    threading.Thread(target=work, args=(queue.Queue(),), daemon=True).start()
    ready.wait()
"""

# Writes with a caller's str-subclass objects (keys, a zone's name), left alone when
# the call returns. The class's method makes the enum reach the program's globals,
# and through them the store.
WRITE_WITH_STR_ENUMS = """
    import datetime, os, sys
    from enum import Enum
    from orvane_utils.classes.version_manager import ClassVersionManager
    from orvane_utils.models.data_models.address import Address

    class Field(str, Enum):
        NAME = "name"
        AT = "at"
        ZONE = "Zone"

        def title(self):
            return self.value.title()

    case, engine = sys.argv[2], sys.argv[3]
    if engine == "sqlite":
        from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
        store = SqliteHistoricalConnection()
        store.connect(sys.argv[1])
        types = {"name": "TEXT", "at": "INTEGER"}
    else:
        from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
        store = PostgresHistoricalConnection()
        store.connect()
        store.execute('DROP TABLE IF EXISTS "exit_item_v_1"')
        types = {"name": "text", "at": "bigint"}
    ClassVersionManager.register_class_versions("exit_item", ["1"])
    store.prepare_connection()
    store.table_schema_manager.create_table("exit_item", "1", types)

    def at(i):
        return Address(class_name="exit_item", class_version="1", object_id=f"o{i}",
                       object_version="1")

    zone = datetime.timezone(datetime.timedelta(hours=1), Field.ZONE)
    when = datetime.datetime(2024, 1, 1, 1, tzinfo=zone)
    store.begin()
    if case == "put":
        store.put(at(0), {Field.NAME: "Ann", "at": 7})
    elif case == "bulk_put":
        store.bulk_put([(at(i), {Field.NAME: "Ann", Field.AT: 7}) for i in range(2)])
    else:
        store.put(at(0), {"name": "Ann", "at": when})
    store.commit()
    del zone, when
    stored = store.execute('SELECT name, at FROM "exit_item_v_1"').fetchall()
    expected = 1704067200 if case == "zone" else 7
    assert [tuple(row) for row in stored] == [("Ann", expected)] * (2 if case == "bulk_put" else 1)
"""

# The SQLite state store's table-schema service names the table of an address whose
# class name is of a str subclass; another store is open, as in a program using both.
CLASS_NAME_OF_A_STR_ENUM = """
    import sys
    from enum import Enum
    from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
    from orvane_data.connections.implementations.tallowin import SqliteStateConnection
    from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService
    from orvane_utils.models.data_models.address import Address

    class Kind(str, Enum):
        ITEM = "exit_item"

        def title(self):
            return self.value.title()

    history = SqliteHistoricalConnection()
    history.connect(sys.argv[1])
    state = SqliteStateConnection()
    state.connect(sys.argv[1] + "-state")
    service = SqliteStateTableSchemaService(state)
    address = Address.model_construct(class_name=Kind.ITEM, class_version="1")
    assert service.resolve_table_name(address) == "exitItem"
"""


def run(program, *args, env=None, report="1"):
    """Runs the program; ORVANE_LEAK_REPORT is `report` (None: unset, as for a user)."""
    env = dict(os.environ, **(env or {}), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("ORVANE_LEAK_REPORT", None)
    if report is not None:
        env["ORVANE_LEAK_REPORT"] = report
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program), *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stderr


@pytest.mark.parametrize("program", [IN_THREAD_LOCK, IN_SQLITE_STATEMENT, IN_POSTGRES_STATEMENT,
                                     IN_A_FORKED_CHILD],
                         ids=["ThreadLock.acquire", "SQLite statement", "PostgreSQL statement",
                              "a forked child"])
def test_no_leak_report_for_a_daemon_thread_waiting_in_a_call(program, tmp_path, request):
    env = request.getfixturevalue("pg_server").environ() if program is IN_POSTGRES_STATEMENT else {}
    assert LEAK_REPORT not in run(program, tmp_path / "held.db", env=env)


def test_a_real_leak_is_reported_when_asked_for():
    stderr = run(REAL_LEAK)
    assert LEAK_REPORT + " 1 instances!" in stderr
    assert 'of type "orvane_data.lock.implementations.ludderan.AddressMutex"' in stderr


@pytest.mark.parametrize("program", [REAL_LEAK, DAEMON_IN_QUEUE_GET],
                         ids=["a real leak", "a daemon thread holding a store in queue.get()"])
@pytest.mark.parametrize("report", [None, "0"])
def test_a_users_program_prints_no_leak_report(program, report, tmp_path):
    assert run(program, tmp_path / "work.db", report=report) == ""


@pytest.mark.parametrize("engine", ["sqlite", "postgres"])
@pytest.mark.parametrize("case", ["put", "bulk_put", "zone"])
def test_a_write_keeps_no_str_subclass_object_of_the_callers(case, engine, tmp_path, request):
    env = request.getfixturevalue("pg_server").environ() if engine == "postgres" else {}
    assert LEAK_REPORT not in run(WRITE_WITH_STR_ENUMS, tmp_path / "items.db", case, engine, env=env)


def test_the_table_name_memo_keeps_no_str_subclass_class_name(tmp_path):
    assert LEAK_REPORT not in run(CLASS_NAME_OF_A_STR_ENUM, tmp_path / "items.db")
