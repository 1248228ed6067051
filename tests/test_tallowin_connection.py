"""The SQLite state-store connection that the table-schema service runs its statements on."""

import sqlite3

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.tallowin import SqliteStateConnection
from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService


@pytest.fixture
def conn(tmp_path):
    connection = SqliteStateConnection()
    connection.connect(tmp_path / "nested" / "dir" / "state.sqlite3")
    yield connection
    connection.disconnect()


def test_connect_and_disconnect_guard_the_handle(tmp_path):
    connection = SqliteStateConnection()
    with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
        connection.disconnect()
    with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
        connection.execute("SELECT 1")
    path = tmp_path / "a" / "b.sqlite3"
    connection.connect(path)
    assert path.parent.is_dir()
    with pytest.raises(OrvaneConnectionError, match="^Connection already established$"):
        connection.connect(path)
    connection.disconnect()
    connection.connect(path)  # a disconnected object connects again
    connection.disconnect()


@pytest.mark.parametrize(
    "query, args, shown",
    [
        ("SELEC 1", (), "()"),
        ("SELECT * FROM missing WHERE a = ?", ("x",), "('x',)"),
        ("SELECT ?", (1, 2), "(1, 2)"),
    ],
)
def test_failed_statement_is_wrapped_with_its_cause(conn, query, args, shown):
    with pytest.raises(OrvaneConnectionError) as raised:
        conn.execute(query, *args)
    assert str(raised.value) == f"Error executing query: {query} with args: {shown}"
    assert isinstance(raised.value.__cause__, sqlite3.Error)


@pytest.mark.parametrize("finish, kept", [("commit", [("x",)]), ("rollback", [])])
def test_transactions(conn, finish, kept):
    conn.execute("CREATE TABLE t (v TEXT)")
    conn.begin()
    conn.execute("INSERT INTO t VALUES (?)", "x")
    getattr(conn, finish)()
    assert conn.execute("SELECT v FROM t").fetchall() == kept


def test_table_schema_manager_is_a_new_service_at_every_use(conn):
    first, second = conn.table_schema_manager, conn.table_schema_manager
    assert isinstance(first, SqliteStateTableSchemaService)
    assert first is not second
    assert first.connection is conn and second.connection is conn
