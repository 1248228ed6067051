"""Single writes, record look-up, revert and transaction levels of
PostgresStateConnection, on a real PostgreSQL server."""
import re
import secrets

import pytest

from orvane_data.connections.enums import ModifyOperation
from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from state_store import Observed, address, conn, reader, state_env, state_environ, taken  # noqa: F401

A, B, C = address("a"), address("b"), address("c")


def levels(conn):
    return [[(op, addr.object_id, data) for op, addr, data in level] for level in conn._revert_data]


# ---------------------------------------------------------------- connection


def test_connect_reads_only_the_state_variables(pg_server, monkeypatch, reader):
    env = state_environ(pg_server)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("POSTGRES_HOST", "192.0.2.1")  # the historical store's: ignored
    monkeypatch.setenv("POSTGRES_DATABASE", "nowhere")
    conn = PostgresStateConnection()
    assert conn._default_envs() == {
        "host": "127.0.0.1", "port": env["POSTGRES_STATE_PORT"], "user": pg_server.user,
        "password": pg_server.password, "database": pg_server.database}
    conn.connect()
    assert conn.execute("SELECT current_database()").fetchone()[0] == pg_server.database
    with pytest.raises(OrvaneConnectionError, match="^Connection already established$"):
        conn.connect()
    conn.disconnect()
    with pytest.raises(OrvaneConnectionError, match="^Connection not established$"):
        conn.disconnect()


def test_named_parameters_win_and_empty_variables_count_as_unset(pg_server, monkeypatch):
    for name, value in state_environ(pg_server).items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("POSTGRES_STATE_PORT", "1")  # would fail if used
    monkeypatch.setenv("POSTGRES_STATE_HOST", "")
    conn = PostgresStateConnection()
    assert "host" not in conn._default_envs()
    assert conn._default_envs()["port"] == "1"
    conn.connect(host="127.0.0.1", port=str(pg_server.port))
    assert conn.execute("SELECT 1").fetchone()[0] == 1
    conn.disconnect()


def test_prepare_connection_sends_nothing_and_services_are_new(conn):
    conn.prepare_connection()
    assert taken(conn, describe=True) == []
    assert conn.table_schema_manager is not conn.table_schema_manager
    assert conn.table_schema_manager.connection is conn


# ---------------------------------------------------------------- single writes


def test_insert_records_the_callers_data_and_writes_described_columns(conn, reader):
    conn.begin()
    data = {"name": "Ann", "age": 30, "partition_key": "ignored", "unknown": 1, "data": {"x": [1]}}
    conn.insert(A, data)
    assert data == {"name": "Ann", "age": 30, "partition_key": "ignored", "unknown": 1,
                    "data": {"x": [1]}}
    assert levels(conn) == [[(ModifyOperation.CREATE, "a", data)]]
    assert conn._revert_data[0][0][2] is data
    conn.insert(B, {"unknown": 1})  # no column but the key
    conn.commit()
    assert reader.rows() == [("a", "Ann", 30, '{"x": [1]}'), ("b", None, None, None)]


@pytest.mark.parametrize("value, stored", [
    ("text", '"text"'), ("é\"", '"\\u00e9\\""'), (7, "7"), (True, "true"),
    ({"k": "v"}, '{"k": "v"}'), ([1, 2], "[1, 2]"), (None, None),
])
def test_json_column_values(conn, reader, value, stored):
    conn.begin()
    conn.insert(A, {"data": value})
    conn.commit()
    assert reader.rows(columns="data::text") == [(stored,)]
    assert conn._get_record(A)["data"] == value


def test_update_records_the_prior_row_and_writes_only_given_columns(conn, reader):
    reader.seed(a={"name": "Ann", "age": 30, "note": "n"})
    conn.begin()
    conn.update(A, {"age": 31, "unknown": 5})
    (op, addr, prior), = conn._revert_data[0]
    assert (op, addr) == (ModifyOperation.UPDATE, A)
    assert {k: prior[k] for k in ("name", "age", "note", "_object_id")} == {
        "name": "Ann", "age": 30, "note": "n", "_object_id": "a"}
    assert taken(conn)[-1] == 'UPDATE "person" SET "age" = %s WHERE "partition_key" = %s'
    conn.commit()
    assert reader.rows(columns="name, age, note") == [("Ann", 31, "n")]


# A key that is no column is dropped without a word: an update left with none writes
# nothing (no statement, which would be "UPDATE ... SET  WHERE"); with revert on, the
# prior row is still read and recorded, and the transaction goes on.
@pytest.mark.parametrize("data", [{}, {"unknown": 5}], ids=["empty", "no column"])
def test_an_update_with_no_column_writes_nothing(conn, reader, data):
    reader.seed(a={"name": "Ann", "age": 30})
    conn.begin()
    conn.update(A, data)
    assert [s.split()[0] for s in taken(conn)] == ["BEGIN", "SELECT"]
    assert [op for op, _, _ in conn._revert_data[0]] == [ModifyOperation.UPDATE]
    conn.update(A, {"age": 31})
    conn.commit()
    assert reader.rows(columns="name, age") == [("Ann", 31)]


@pytest.mark.parametrize("write", ["update", "delete"])
def test_look_up_errors_come_before_anything_changes(conn, reader, write):
    reader.run('ALTER TABLE person DROP CONSTRAINT person_pkey')
    conn.begin()
    args = (B, {"age": 1}) if write == "update" else (B,)
    with pytest.raises(OrvaneConnectionError, match=f"^Record not found for {B}$"):
        getattr(conn, write)(*args)
    assert levels(conn) == [[]]
    reader.run("INSERT INTO person (partition_key, name) VALUES ('b', 'x'), ('b', 'y')")
    with pytest.raises(OrvaneConnectionError, match=f"^Multiple records found for {B}$"):
        getattr(conn, write)(*args)
    assert levels(conn) == [[]]
    assert reader.rows(columns="name") == [("x",), ("y",)]


def test_without_revert_nothing_is_read_or_recorded(state_env, reader):
    reader.make_tables(person={"name": "text"})
    conn = Observed(is_revert_supported=False)
    conn.connect()
    conn.insert(A, {"name": "Ann"})
    conn.update(A, {"name": "Bo"})
    conn.update(B, {"name": "nobody"})  # no row: nothing happens
    conn.delete(C)
    assert [s.split()[0] for s in taken(conn)] == ["INSERT", "UPDATE", "UPDATE", "DELETE"]
    assert reader.rows(columns="partition_key, name") == [("a", "Bo")]
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match="^Revert is not supported$"):
        conn.revert()
    conn.rollback()
    conn.disconnect()


def test_delete_sends_one_delete_by_object_id(conn, reader):
    reader.seed(a={"name": "Ann"})
    conn.begin()
    conn.delete(A)
    assert conn.sent[-1] == ('DELETE FROM "person" WHERE "partition_key" = %s', ("a",))
    assert levels(conn)[0][0][0] == ModifyOperation.DELETE
    conn.commit()
    assert reader.rows() == []


# ---------------------------------------------------------------- failed writes


def test_a_failed_insert_takes_its_entry_back(conn, reader):
    reader.seed(a={"name": "Ann"})
    conn.begin()
    conn.begin()
    conn.insert(B, {"name": "Bo"})
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT"):
        conn.insert(A, {"name": "again"})  # the key exists
    assert levels(conn) == [[], [(ModifyOperation.CREATE, "b", {"name": "Bo"})], []]
    conn.rollback()  # the failed statement spoilt the innermost savepoint only
    conn.insert(C, {"name": "Cy"})
    conn.revert()  # deletes C and B, never the row that made the insert fail
    conn.commit()
    assert reader.rows(columns="partition_key, name") == [("a", "Ann")]


def test_a_failed_write_takes_back_its_entry_only_when_an_earlier_one_has_the_same_objects(conn, reader):
    data = {"name": "Bo"}
    conn.begin()
    conn.insert(B, data)
    conn.begin()
    conn.insert(C, data)
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT"):
        conn.insert(C, data)  # the very objects of the write before it; the key exists
    assert levels(conn) == [[(ModifyOperation.CREATE, "b", data)], [(ModifyOperation.CREATE, "c", data)]]
    conn.rollback()
    conn.rollback()


class Refusing(Observed):
    def process_value_before_insert(self, value, data_type):
        if value == "boom":
            raise ValueError("refused")
        return super().process_value_before_insert(value, data_type)


def test_a_write_failing_before_its_statement_leaves_revert_harmless(state_env, reader):
    reader.make_tables(person={"name": "text"})
    reader.seed(a={"name": "Ann"})
    conn = Refusing()
    conn.connect()
    conn.begin()
    conn.begin()
    with pytest.raises(ValueError, match="refused"):
        conn.insert(A, {"name": "boom"})  # the transaction is still usable
    assert conn._revert_data == [[], []]
    conn.insert(B, {"name": "Bo"})
    conn.revert()  # deletes B only: A was never inserted by this connection
    conn.commit()
    assert reader.rows(columns="partition_key, name") == [("a", "Ann")]
    conn.disconnect()


def test_a_failed_update_takes_its_entry_back(conn, reader):
    reader.seed(a={"name": "Ann"})
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: UPDATE"):
        conn.update(A, {"age": "not a number"})
    assert levels(conn) == [[]]
    conn.rollback()


# ---------------------------------------------------------------- revert


def test_revert_replays_newest_first_and_restores_rows(conn, reader):
    reader.seed(b={"name": "Bo", "age": 40, "data": {"k": [1, "é"]}, "tags": '"t"'},
                c={"name": "Cy", "age": 50, "_metadata": {"address": {"class_version": "1", "object_version": "3"}}})
    before = reader.rows("person", "*")
    conn.begin()
    conn.begin()
    conn.insert(A, {"name": "Ann"})
    conn.update(B, {"name": "Bob", "age": None, "data": None})
    conn.delete(C)
    conn.update(B, {"age": 41})
    conn.sent.clear()
    conn.revert()
    assert [s.split()[0] for s in taken(conn)] == ["UPDATE", "INSERT", "UPDATE", "DELETE"]
    assert levels(conn) == [[]]
    assert conn._is_revert_enabled is True
    conn.commit()
    assert reader.rows("person", "*") == before


def test_revert_of_an_empty_level_and_without_a_level(conn):
    conn.begin()
    conn.begin()
    conn.revert()
    assert conn._revert_data == [[]] and conn._is_revert_enabled
    conn.revert()
    with pytest.raises(OrvaneConnectionError, match="^No active transaction$"):
        conn.revert()
    assert conn._is_revert_enabled


def test_a_failing_compensating_write_keeps_the_level(conn, reader):
    reader.seed(a={"name": "Ann"})
    reader.run("ALTER TABLE person ADD CONSTRAINT no_ann CHECK (name <> 'Ann') NOT VALID")
    conn.begin()
    conn.insert(B, {"name": "Bo"})
    conn.delete(A)
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT"):
        conn.revert()
    assert [op for op, _, _ in conn._revert_data[0]] == [ModifyOperation.CREATE,
                                                          ModifyOperation.DELETE]
    assert conn._is_revert_enabled is True
    conn.rollback()


def test_create_entry_of_a_vanished_row_replays_quietly(conn, reader):
    conn.begin()
    conn.insert(A, {"name": "Ann"})
    conn._is_revert_enabled = False
    conn.delete(A)
    conn._is_revert_enabled = True
    conn.sent.clear()
    conn.revert()  # a DELETE that removes nothing
    assert taken(conn) == ['DELETE FROM "person" WHERE "partition_key" = %s']
    assert conn._revert_data == []


# ---------------------------------------------------------------- levels and savepoints


def test_savepoints_stay_in_step_with_levels_through_reverts(conn, reader):
    conn.begin()
    conn.insert(A, {"name": "Ann"})
    conn.begin()
    first = conn._savepoints[-1]
    conn.insert(B, {"name": "Bo"})
    conn.begin()
    conn.insert(C, {"name": "Cy"})
    conn.revert()  # undoes C and closes the third level with its savepoint name
    assert len(conn._revert_data) == 2 and conn._savepoints == [first]
    conn.update(B, {"name": "Bob"})
    conn.rollback()  # back to the first savepoint: B's insert and update are gone
    assert conn._savepoints == [] and len(conn._revert_data) == 1
    conn.commit()
    kinds = [s if s.startswith(("SAVEPOINT", "ROLLBACK")) else s.split()[0]
             for s in taken(conn)]
    assert kinds == ["BEGIN", "INSERT", f"SAVEPOINT {first}", "INSERT", kinds[4], "INSERT",
                     "DELETE", "SELECT", "UPDATE", f"ROLLBACK TO SAVEPOINT {first}", "COMMIT"]
    assert kinds[4].startswith("SAVEPOINT ") and kinds[4] != f"SAVEPOINT {first}"
    assert reader.rows(columns="partition_key, name") == [("a", "Ann")]


def test_committed_inner_entries_are_reverted_with_the_enclosing_level(conn, reader):
    conn.begin()
    conn.begin()
    conn.insert(A, {"name": "Ann"})
    conn.begin()
    conn.insert(B, {"name": "Bo"})
    conn.commit()  # the inner entries move to the enclosing level, no statement
    assert [entry[1] for entry in levels(conn)[1]] == ["a", "b"]
    conn.sent.clear()
    conn.revert()
    assert conn.sent == [('DELETE FROM "person" WHERE "partition_key" = %s', ("b",)),
                         ('DELETE FROM "person" WHERE "partition_key" = %s', ("a",))]
    conn.commit()
    assert reader.rows() == []


def test_disconnect_clears_levels_and_savepoint_names(conn, state_env, reader):
    conn.begin()
    conn.begin()
    conn.insert(A, {"name": "Ann"})
    conn.disconnect()  # the server rolls the open transaction back
    assert conn._revert_data == [] and conn._savepoints == []
    conn.connect()
    conn.begin()  # BEGIN again, not a savepoint of a lost transaction
    conn.insert(B, {"name": "Bo"})
    conn.commit()
    assert reader.rows(columns="partition_key") == [("b",)]


# ---------------------------------------------------------------- a transaction spoilt by a failure


def spoil(conn):
    """A statement the server refuses; the caller catches its error and goes on."""
    with pytest.raises(OrvaneConnectionError):
        conn.execute("SELECT no_such_column FROM person")


# The same through COMMIT statements of every form sent through execute, on every
# PostgreSQL store: tests/contract/test_contract_nesting.py.
@pytest.mark.parametrize("depth, finish, statement", [
    pytest.param(1, lambda c: c.commit(), "COMMIT", id="commit at depth 1"),
    pytest.param(2, lambda c: (c.commit(), c.commit()), "COMMIT", id="commit after an inner commit"),
])
def test_a_commit_answered_with_rollback_fails(conn, reader, depth, finish, statement):
    for _ in range(depth):
        conn.begin()
    conn.insert(A, {"name": "Ann"})
    spoil(conn)
    message = rf"^Error executing query: {re.escape(statement)} with args: \(\)$"
    with pytest.raises(OrvaneConnectionError, match=message) as failed:
        finish(conn)
    assert failed.value.__cause__.sqlstate == "25P02"
    assert "rolled the transaction back" in str(failed.value.__cause__)
    assert reader.rows() == []
    conn.on_transaction_complete()
    conn.begin()  # the connection goes on at once
    conn.insert(B, {"name": "Bo"})
    conn.commit()
    assert reader.rows(columns="partition_key") == [("b",)]
    assert conn._revert_data == [] and conn._savepoints == []


def test_rollback_of_a_spoilt_transaction_is_no_failure(conn, reader):
    conn.begin()
    conn.insert(A, {"name": "Ann"})
    spoil(conn)
    conn.rollback()
    conn.execute("BEGIN")
    spoil(conn)
    conn.execute("ROLLBACK")
    assert reader.rows() == []


# ---------------------------------------------------------------- a class without a table

NOTABLE = address("n", class_name="notable")


def writes_of(target):
    """Each write of one object at the address `target`, by name."""
    return {
        "insert": lambda c: c.insert(target, {"name": "x"}),
        "update": lambda c: c.update(target, {"name": "x"}),
        "delete": lambda c: c.delete(target),
        "bulk_insert": lambda c: c.bulk_insert([(target, {"name": "x"})]),
        "bulk_update": lambda c: c.bulk_update([(target, {"name": "x"})]),
        "bulk_delete": lambda c: c.bulk_delete([target]),
    }


WRITES = writes_of(NOTABLE)
# write -> (statements sent with revert records on, and off): the table is found
# missing where it costs nothing more, by its empty description (nothing sent) or by
# the first statement, which fails (a look-up, or the write itself where it is the
# only statement).
MISSING_TABLE = [
    ("insert", [], []),
    ("update", ["SELECT"], []),
    ("delete", ["SELECT"], ["DELETE"]),
    ("bulk_insert", ["INSERT"], ["INSERT"]),
    ("bulk_update", [], []),
    ("bulk_delete", ["SELECT"], ["DELETE"]),
]


@pytest.fixture
def stranger(conn, pg_server, monkeypatch):
    """A store connected as a role that may log in but holds no privilege on the
    test's tables, so that their columns are hidden from it."""
    password = secrets.token_hex(16)
    pg_server.psql("DROP ROLE IF EXISTS orvane_stranger; "
                   f"CREATE ROLE orvane_stranger LOGIN PASSWORD '{password}'")
    monkeypatch.setenv("POSTGRES_STATE_USER", "orvane_stranger")
    monkeypatch.setenv("POSTGRES_STATE_PASSWORD", password)
    other = Observed()
    other.connect()
    yield other
    other.disconnect()
    pg_server.psql("DROP ROLE orvane_stranger")


# The writes that describe the table before any statement (with revert records off);
# the others are refused by the server's own "permission denied".
@pytest.mark.parametrize("write", ["insert", "update", "bulk_update"])
def test_a_table_without_privilege_is_told_from_a_missing_one(stranger, write):
    stranger._is_revert_enabled = False
    stranger.begin()
    with pytest.raises(OrvaneConnectionError, match="^Table notable does not exist$"):
        WRITES[write](stranger)
    with pytest.raises(OrvaneConnectionError,
                       match="^Table person exists but the role has no privilege on it$"):
        writes_of(A)[write](stranger)
    stranger.rollback()


@pytest.mark.parametrize("revert", [True, False], ids=["revert", "no revert"])
@pytest.mark.parametrize("write, recorded, unrecorded", MISSING_TABLE, ids=[c[0] for c in MISSING_TABLE])
def test_a_write_on_a_class_without_a_table_names_it(conn, reader, write, recorded, unrecorded, revert):
    conn._is_revert_enabled = revert
    conn.begin()
    conn.sent.clear()
    with pytest.raises(OrvaneConnectionError, match="^Table notable does not exist$") as failed:
        WRITES[write](conn)
    sent = [text.split()[0] for text in taken(conn)]
    assert sent == (recorded if revert else unrecorded)
    if sent:  # the server's refusal is the cause
        assert failed.value.__cause__.__cause__.sqlstate == "42P01"
    assert conn._revert_data == [[]]
    conn.rollback()
    conn.begin()  # the connection goes on
    conn.insert(A, {"name": "Ann"})
    conn.commit()
    assert reader.rows(columns="partition_key") == [("a",)]
