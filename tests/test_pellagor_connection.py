"""PostgresHistoricalConnection: construction, connection parameters, execute and the
libpq driver's values, on a real PostgreSQL server."""
import threading
import time
import uuid
from decimal import Decimal

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.pellagor import (
    PostgresError,
    PostgresHistoricalConnection,
)

ENV_NAMES = ["POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER", "POSTGRES_PASSWORD",
             "POSTGRES_DATABASE"]


@pytest.fixture
def conn(pg_env):
    c = PostgresHistoricalConnection()
    c.connect()
    yield c
    if c._connection is not None:
        c.disconnect()


def one(conn, statement, *args):
    return conn.execute(statement, *args).fetchall()


def test_construction():
    c = PostgresHistoricalConnection()
    assert (c._is_revert_enabled, c._revert_data, c._savepoints, c._connection) == (True, [], [], None)
    flag = object()
    assert PostgresHistoricalConnection(is_revert_supported=flag)._is_revert_enabled is flag
    with pytest.raises(TypeError):
        PostgresHistoricalConnection(False)
    with pytest.raises(TypeError):
        PostgresHistoricalConnection(revert=False)


@pytest.mark.parametrize("env, expected", [
    ({}, {}),
    ({"POSTGRES_HOST": "db.example", "POSTGRES_PORT": ""}, {"host": "db.example"}),
    ({"POSTGRES_HOST": " h ", "POSTGRES_PORT": "5433", "POSTGRES_USER": "u",
      "POSTGRES_PASSWORD": "p", "POSTGRES_DATABASE": "d"},
     {"host": " h ", "port": "5433", "user": "u", "password": "p", "database": "d"}),
])
def test_default_envs(monkeypatch, env, expected):
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    got = PostgresHistoricalConnection()._default_envs()
    assert got == expected and list(got) == list(expected)


def current(conn):
    return one(conn, "SELECT current_user, current_database(), current_setting('application_name')")[0]


def test_connect_from_the_environment(conn, pg_env):
    assert current(conn)[:2] == (pg_env.user, pg_env.database)


def test_named_parameters_win_over_the_environment_and_the_dsn(pg_env, monkeypatch):
    other = pg_env.create_database(f"other_{uuid.uuid4().hex[:8]}")
    monkeypatch.setenv("POSTGRES_PASSWORD", "not the password")
    c = PostgresHistoricalConnection()
    with pytest.raises(PostgresError) as failed:
        c.connect()
    assert c._connection is None
    assert "not the password" not in str(failed.value) and pg_env.password not in str(failed.value)
    # the caller's password replaces the environment's; database is the database name;
    # a keyword libpq knows passes through by name; a None removes the setting
    c.connect(password=pg_env.password, database=other, application_name="orvane-tests",
              sslmode=None)
    assert current(c) == (pg_env.user, other, "orvane-tests")
    c.disconnect()
    # a named parameter wins over the connection string; the environment fills the rest
    c.connect(f"dbname={pg_env.database} application_name=from-dsn", database=other,
              password=pg_env.password)
    assert current(c) == (pg_env.user, other, "from-dsn")
    c.disconnect()


def test_reconnect_reads_the_environment_again(pg_env, monkeypatch):
    other = pg_env.create_database(f"other_{uuid.uuid4().hex[:8]}")
    c = PostgresHistoricalConnection()
    c.connect()
    assert current(c)[1] == pg_env.database
    c.disconnect()
    monkeypatch.setenv("POSTGRES_DATABASE", other)
    c.connect()
    assert current(c)[1] == other
    c.disconnect()


def test_connect_and_disconnect_states(conn):
    handle = conn._connection
    with pytest.raises(OrvaneConnectionError, match="^Connection already established$"):
        conn.connect()
    assert conn._connection is handle and one(conn, "SELECT 1") == [(1,)]
    conn.disconnect()
    assert conn._connection is None
    for call in (lambda: conn.execute("SELECT 1"), conn.disconnect):
        with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
            call()
    with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
        PostgresHistoricalConnection().execute("SELECT 1")


def test_execution_errors(conn, pg_env):
    with pytest.raises(OrvaneConnectionError) as failed:
        conn.execute("SELECT %s, %s", "a1")
    assert str(failed.value) == "Error executing query: SELECT %s, %s with args: ('a1',)"
    assert isinstance(failed.value.__cause__, PostgresError)

    with pytest.raises(OrvaneConnectionError) as failed:
        conn.execute("SELECT * FROM no_such_table WHERE a = %s AND b = %s", "a1", 2)
    assert str(failed.value) == ("Error executing query: SELECT * FROM no_such_table WHERE a = %s "
                                 "AND b = %s with args: ('a1', 2)")
    cause = failed.value.__cause__
    assert cause.sqlstate == "42P01" and 'relation "no_such_table" does not exist' in str(cause)
    assert pg_env.password not in str(failed.value) + str(cause)

    with pytest.raises(OrvaneConnectionError) as failed:
        conn.execute("SELECT %s", {"a": 1})
    assert str(failed.value) == "Error executing query: SELECT %s with args: ({'a': 1},)"
    with pytest.raises(TypeError):
        conn.execute(b"SELECT 1")
    assert conn.execute("SELECT 1 WHERE false").fetchall() == []


@pytest.mark.parametrize("value, sql_type, expected", [
    (None, "int", None),
    (True, "bool", True),
    (False, "bool", False),
    (0, "int", 0),
    (-2**63, "int8", -2**63),
    (2**63, "numeric", Decimal(2**63)),
    (1.5, "float8", 1.5),
    (0.1, "float8", 0.1),
    (float("inf"), "float8", float("inf")),
    (-0.25, "real", -0.25),
    (Decimal("12.3400"), "numeric", Decimal("12.3400")),
    ("", "text", ""),
    ("it's \"quoted\" \\ 50% %s \u00e9\u4e2d\U0001F600", "text", "it's \"quoted\" \\ 50% %s \u00e9\u4e2d\U0001F600"),
    ('{"a": [1, 2]}', "json", '{"a": [1, 2]}'),
    ('{"a": 1}', "jsonb", '{"a": 1}'),
    (b"\x00\xff'\\", "bytea", b"\x00\xff'\\"),
    (bytearray(b"ab"), "bytea", b"ab"),
    ([1, None, 3], "int[]", [1, None, 3]),
    (["a b", 'q"\\', "NULL", None], "text[]", ["a b", 'q"\\', "NULL", None]),
    ([[1.5, None], [2.0, 3.0]], "float8[][]", [[1.5, None], [2.0, 3.0]]),
    ([True, False], "bool[]", [True, False]),
    ([1, 2], "numeric[]", [Decimal(1), Decimal(2)]),
    ([], "text[]", []),
    ("[0:1]={1,2}", "int[]", "[0:1]={1,2}"),  # bounds other than 1: kept as its text
], ids=repr)
def test_values_in_and_out(conn, value, sql_type, expected):
    (got,), = one(conn, f"SELECT CAST(%s AS {sql_type})", value)
    assert got == expected and type(got) is type(expected)


def test_markers(conn):
    # quoted texts, identifiers, comments and dollar quotes hold no markers; %% is a
    # percent sign; a value's own %s is a value
    rows = one(conn, "SELECT '%s' AS \"%s\", $$ %s $$, E'\\' %s', %s -- %s\n, 7 %% 4 /* %s */",
               "%s")
    assert rows == [("%s", " %s ", "' %s", "%s", 3)]
    # after IS the value is written as a literal: IS takes no parameter
    assert one(conn, "SELECT true IS %s, NULL IS %s, 1 IS NOT %s, false IS NOT %s",
               True, None, None, True) == [(True, True, True, True)]


def test_results_by_column_type(conn):
    conn.execute("CREATE TEMP TABLE kinds (i2 smallint, i4 int, i8 bigint, r real, d float8, "
                 "n numeric, t text, v varchar(5), b bool, j json, jb jsonb, y bytea, ts date)")
    conn.execute("INSERT INTO kinds VALUES (1, 2, 3, 1.5, 2.5, 3.5, 't', 'v', true, "
                 "'[1, \"x\"]', '{\"k\": 1}', '\\x00ff', '2024-01-02')")
    conn.execute("INSERT INTO kinds DEFAULT VALUES")
    cursor = conn.execute("SELECT * FROM kinds")
    assert [d[0] for d in cursor.description] == ["i2", "i4", "i8", "r", "d", "n", "t", "v", "b",
                                                  "j", "jb", "y", "ts"]
    assert cursor.fetchone() == (1, 2, 3, 1.5, 2.5, Decimal("3.5"), "t", "v", True, '[1, "x"]',
                                 '{"k": 1}', b"\x00\xff", "2024-01-02")
    assert cursor.fetchone() == (None,) * 13
    assert cursor.fetchone() is None
    assert list(conn.execute("SELECT 1 UNION ALL SELECT 2")) == [(1,), (2,)]
    assert conn.execute("CREATE TEMP TABLE nothing (a int)").description is None


def test_column_names_of_many_results(conn):
    # More distinct names than are kept at once, non-ASCII ones and repeats, twice in
    # a row: every result names its own columns.
    names = [f"c{i}" for i in range(300)] + ["é", "ü", "名前", "c1"]
    listed = ", ".join(f'{i} AS "{name}"' for i, name in enumerate(names))
    for _ in range(2):
        cursor = conn.execute(f"SELECT {listed}")
        assert [d[0] for d in cursor.description] == names
        for first, second in (("é", "ü"), ("c1", "c2")):
            assert [d[0] for d in conn.execute(f'SELECT 1 AS "{first}", 2 AS "{second}"').description] \
                == [first, second]


def test_more_values_than_the_protocol_counts(conn):
    conn.execute("CREATE TEMP TABLE wide (a bigint, b text, c float8, d bool, e bytea)")
    rows = 14000  # 70,000 values
    values = []
    for i in range(rows):
        values += [i, f"t'{i}%s", i / 3, i % 2 == 0, bytes([i % 256])]
    conn.execute("INSERT INTO wide VALUES " + ", ".join(["(%s, %s, %s, %s, %s)"] * rows), *values)
    got = one(conn, "SELECT a, b, c, d, e FROM wide ORDER BY a")
    assert len(got) == rows
    assert [v for row in got for v in row] == values


def test_repeated_statements_follow_changed_tables(conn):
    conn.execute("CREATE TEMP TABLE changing (a int)")
    conn.execute("INSERT INTO changing VALUES (1)")
    for _ in range(3):  # prepared from the second run on
        assert one(conn, "SELECT * FROM changing WHERE a = %s", 1) == [(1,)]
    conn.execute("ALTER TABLE changing ADD COLUMN b text DEFAULT 'x'")
    assert one(conn, "SELECT * FROM changing WHERE a = %s", 1) == [(1, "x")]
    assert one(conn, "SELECT * FROM changing WHERE a = %s", 1) == [(1, "x")]
    # the same text with values of other types is another statement
    assert one(conn, "SELECT * FROM changing WHERE a = %s", 2**40) == []
    assert one(conn, "SELECT * FROM changing WHERE a = %s", None) == []


def test_a_failed_statement_leaves_the_transaction_usable_after_rollback(conn):
    conn.execute("CREATE TABLE IF NOT EXISTS kept (a int)")
    conn.execute("TRUNCATE kept")
    conn.begin()
    conn.execute("INSERT INTO kept VALUES (1)")
    conn.begin()
    conn.execute("INSERT INTO kept VALUES (2)")
    with pytest.raises(OrvaneConnectionError):
        conn.execute("SELECT * FROM no_such_table")
    with pytest.raises(OrvaneConnectionError) as aborted:
        conn.execute("SELECT 1")
    assert aborted.value.__cause__.sqlstate == "25P02"
    conn.rollback()  # to the savepoint: the outer level's write stays
    conn.execute("INSERT INTO kept VALUES (3)")
    conn.commit()
    assert one(conn, "SELECT a FROM kept ORDER BY a") == [(1,), (3,)]


@pytest.mark.parametrize("statement", ["PREPARE TRANSACTION 'x'", "/* 2pc */ prepare transaction 'x';"])
def test_prepare_transaction_with_no_transaction_open(conn, statement):
    # the server prepares nothing, warns "there is no transaction in progress" and
    # answers with the tag ROLLBACK: the statement fails saying so, not as the COMMIT
    # of a failed transaction
    with pytest.raises(OrvaneConnectionError) as failed:
        conn.execute(statement)
    assert str(failed.value) == f"Error executing query: {statement} with args: ()"
    cause = failed.value.__cause__
    assert isinstance(cause, PostgresError) and cause.sqlstate == "25P01"
    assert str(cause).startswith("there is no transaction in progress: no transaction was open")
    assert one(conn, "SELECT 1") == [(1,)]
    # in a transaction that a statement failed it is the refused COMMIT's error
    conn.begin()
    with pytest.raises(OrvaneConnectionError):
        conn.execute("SELECT * FROM no_such_table")
    with pytest.raises(OrvaneConnectionError) as failed:
        conn.execute(statement)
    assert failed.value.__cause__.sqlstate == "25P02"
    conn.on_transaction_complete()
    assert one(conn, "SELECT 1") == [(1,)]


def test_the_interpreter_lock_is_free_while_the_server_works(conn, pg_env):
    # a second connection sees the first one's statement running while this thread,
    # which needs the interpreter lock for it, keeps working
    watcher = PostgresHistoricalConnection()
    watcher.connect()
    marker = f"sleeper {uuid.uuid4().hex}"
    errors = []

    def sleep():
        try:
            conn.execute(f"SELECT pg_sleep(30) /* {marker} */")
        except OrvaneConnectionError as e:
            errors.append(e.__cause__.sqlstate)

    worker = threading.Thread(target=sleep)
    worker.start()
    seen = False
    for _ in range(600):
        active = one(watcher, "SELECT pid FROM pg_stat_activity WHERE state = 'active' "
                              "AND query LIKE %s AND pid <> pg_backend_pid()", f"%{marker}%")
        if active:
            seen = True
            one(watcher, "SELECT pg_cancel_backend(%s::int)", active[0][0])
            break
        time.sleep(0.05)
    worker.join()
    watcher.disconnect()
    assert seen and errors == ["57014"]  # canceled
