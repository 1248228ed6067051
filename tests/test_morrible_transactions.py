"""Transaction levels and revert of SqliteHistoricalConnection, on a real SQLite file.

Statements are observed through an `execute` override, as a derived store would see them.
"""
import contextlib
import json
import logging
import sqlite3
import sys

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions

from recording import recording

NESTED_WARNING = "SQLite does not support nested transactions. It will use the outermost transaction."
LOGGER = "orvane_data.connections.implementations.morrible"


Observed = recording(SqliteHistoricalConnection)


def sent(conn):
    """Statement kinds sent since the last call, table descriptions left out."""
    return conn.sent.take().kinds()


def make(db_path, **kwargs):
    conn = Observed(**kwargs)
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    sent(conn)
    return conn


@pytest.fixture
def db_path(tmp_path):
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1"])
    yield tmp_path / "tx.db"
    ClassVersionManager.clear()


@pytest.fixture
def conn(db_path):
    c = make(db_path)
    yield c
    if c._connection is not None:
        c.disconnect()


def person(object_id, version="v1"):
    return Address(class_name="Person", class_version="1", object_id=object_id, object_version=version)


def write(conn, object_id, version="v1"):
    conn.put(person(object_id, version), {"name": object_id})


def rows(conn, table="person_v_1"):
    cursor = SqliteHistoricalConnection.execute(conn, f"SELECT partition_key FROM {table} ORDER BY rowid")
    return [r[0] for r in cursor.fetchall()]


def depth(conn):
    return len(conn._revert_data)


def test_nested_begin_and_commit_send_one_begin_and_one_commit(conn, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        conn.begin()
        conn.begin()
        conn.commit()
        conn.commit()
    assert sent(conn) == ["BEGIN", "COMMIT"]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [(LOGGER, "WARNING", NESTED_WARNING)]


def test_inner_rollback_deletes_only_the_inner_rows(conn, db_path):
    conn.begin()
    write(conn, "A")
    conn.begin()
    write(conn, "B")
    sent(conn)
    conn.rollback()
    assert sent(conn) == ["DELETE"]
    assert depth(conn) == 1 and rows(conn) == ["A"]
    conn.commit()
    assert sent(conn) == ["COMMIT"]
    with sqlite3.connect(db_path) as other:
        assert other.execute("SELECT partition_key FROM person_v_1").fetchall() == [("A",)]


def test_inner_commit_moves_records_to_the_parent_and_outer_rollback_drops_all(conn):
    conn.begin()
    write(conn, "A")
    conn.begin()
    write(conn, "B")
    sent(conn)
    conn.commit()
    assert sent(conn) == []
    assert [r[0].object_id for r in conn._revert_data[0]] == ["A", "B"]
    conn.rollback()
    assert sent(conn) == ["ROLLBACK"]
    assert depth(conn) == 0 and rows(conn) == []


def test_three_levels_rollback_undoes_the_innermost_newest_first(conn):
    deleted = []

    class Tracking(Observed):
        def _delete(self, address):
            deleted.append(address.object_id)
            return super()._delete(address)

    conn.__class__ = Tracking
    conn.begin()
    write(conn, "A")
    conn.begin()
    write(conn, "B")
    conn.begin()
    write(conn, "C1")
    write(conn, "C2", "v2")
    conn.rollback()
    assert deleted == ["C2", "C1"]
    assert rows(conn) == ["A", "B"] and depth(conn) == 2


def test_revert_at_the_outermost_level_keeps_the_transaction_open(conn):
    conn.begin()
    write(conn, "A")
    sent(conn)
    conn.revert()
    assert sent(conn) == ["DELETE"]
    assert depth(conn) == 0 and rows(conn) == []
    assert not conn._connection is None
    with pytest.raises(OrvaneConnectionError) as err:
        conn.begin()  # the SQLite transaction is still open
    assert "within a transaction" in str(err.value.__cause__)
    conn.rollback()  # the level took the open transaction: its rollback ends it
    assert sent(conn) == ["BEGIN", "ROLLBACK"] and depth(conn) == 0
    conn.begin()
    write(conn, "B")
    conn.commit()
    assert rows(conn) == ["B"]


@pytest.mark.parametrize("table", ["metadata", "reference"])
def test_internal_tables_are_undone_by_the_primary_key_one_row_per_record(conn, table):
    conn.execute(f"INSERT INTO {table} (partition_key) VALUES ('m1'), ('m2'), ('m1'), ('m3')")
    conn.begin()
    conn.begin()
    conn._add_revert_data(Address(class_name=table, class_version="", object_id="m1", object_version="x"), {})
    conn.rollback()
    assert rows(conn, table) == ["m1", "m2", "m3"]  # the newest m1 row, whatever its version


def test_a_selector_version_stops_the_revert_and_recording_is_switched_back_on(conn):
    conn.begin()
    conn.begin()
    write(conn, "A")
    conn._add_revert_data(person("S", Versions.LATEST), {})
    write(conn, "B")
    with pytest.raises(OrvaneConnectionError) as err:
        conn.rollback()
    assert str(err.value) == "Deleting in reverse requires a specific version. Current version is Versions.LATEST."
    assert rows(conn) == ["A"]  # B, recorded after the selector, is already deleted
    assert depth(conn) == 2 and len(conn._revert_data[-1]) == 3  # the level keeps all its records
    assert conn._is_revert_enabled is True


def test_a_failing_delete_statement_also_restores_recording(conn):
    conn.begin()
    conn.begin()
    write(conn, "A")
    conn.execute("DROP TABLE person_v_1")
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: DELETE FROM"):
        conn.rollback()
    assert conn._is_revert_enabled is True
    assert depth(conn) == 2 and len(conn._revert_data[-1]) == 1


def test_a_failing_delete_statement_is_raised_when_recording_cannot_be_switched_back_on(db_path):
    class Refusing(Observed):
        refuse = False

        def __setattr__(self, name, value):
            if self.refuse and name == "_is_revert_enabled" and value is True:
                raise RuntimeError("refused")
            super().__setattr__(name, value)

    conn = Refusing()
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    conn.begin()
    conn.begin()
    write(conn, "A")
    conn.execute("DROP TABLE person_v_1")
    conn.refuse = True
    unraisable = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append(repr(report.exc_value))
    try:
        with pytest.raises(OrvaneConnectionError, match="^Error executing query: DELETE FROM"):
            conn.rollback()
    finally:
        sys.unraisablehook = hook
    # The undo's error is the one raised; the refusal is reported apart from it.
    assert unraisable == ["RuntimeError('refused')"]
    assert conn._is_revert_enabled is False
    assert depth(conn) == 2 and len(conn._revert_data[-1]) == 1
    conn.refuse = False
    conn.disconnect()


def test_on_transaction_complete_empties_every_level(conn):
    conn.begin()
    conn.begin()
    conn.on_transaction_complete()
    assert conn._revert_data == []
    conn.execute("COMMIT")
    sent(conn)
    conn.begin()
    assert sent(conn) == ["BEGIN"]


def test_without_revert_support(db_path):
    """Writes record nothing, so an inner level is a savepoint: its rollback returns to
    it, its commit releases it; revert refuses and leaves the level open."""
    conn = make(db_path, is_revert_supported=False)
    conn.begin()
    write(conn, "A")
    conn.begin()
    write(conn, "B")
    assert conn._revert_data == [[], []]
    with pytest.raises(OrvaneConnectionError, match="^Revert is not supported$"):
        conn.revert()
    assert depth(conn) == 2 and rows(conn) == ["A", "B"]
    conn.rollback()
    assert depth(conn) == 1 and rows(conn) == ["A"]
    conn.begin()
    write(conn, "C")
    conn.commit()
    assert sent(conn) == ["BEGIN", "INSERT", "SAVEPOINT", "INSERT", "ROLLBACK", "RELEASE", "SAVEPOINT",
                          "INSERT", "RELEASE"]
    conn.rollback()  # the outermost level still rolls back
    assert rows(conn) == []
    conn.disconnect()


@pytest.mark.parametrize("operation", ["revert", "rollback"])
def test_revert_without_an_open_level_fails_before_changing_anything(conn, operation):
    with pytest.raises(OrvaneConnectionError, match="^No active transaction$"):
        getattr(conn, operation)()
    assert conn._is_revert_enabled is True and conn._revert_data == []
    assert sent(conn) == []


def test_commit_without_an_open_level_fails_and_sends_nothing(conn):
    with pytest.raises(IndexError):
        conn.commit()
    assert sent(conn) == []


def committed_by_a_statement_of_its_own(conn):
    conn.execute("COMMIT")


def committed_by_another_user_of_the_connection(conn):
    other = SqliteHistoricalConnection()
    other._connection = conn._connection
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: BEGIN"):
        other.begin()  # within the open transaction: refused, its level kept
    other.commit()  # commits the transaction the two share
    other._connection = None


@pytest.mark.parametrize("end", [committed_by_a_statement_of_its_own, committed_by_another_user_of_the_connection])
def test_a_commit_after_the_transaction_ended_raises_its_error_and_sends_no_rollback(conn, db_path, end):
    conn.begin()
    write(conn, "A")
    end(conn)
    sent(conn)
    unraisable = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append(repr(report.exc_value))
    try:
        with pytest.raises(OrvaneConnectionError, match=r"^Error executing query: COMMIT with args: \(\)$") as failed:
            conn.commit()
    finally:
        sys.unraisablehook = hook
    assert "no transaction is active" in str(failed.value.__cause__)
    assert unraisable == [] and sent(conn) == ["COMMIT"] and depth(conn) == 0
    conn.begin()
    write(conn, "B")
    conn.commit()
    with sqlite3.connect(db_path) as other:
        assert other.execute("SELECT partition_key FROM person_v_1 ORDER BY 1").fetchall() == [("A",), ("B",)]


class RollbackRaises(Observed):
    """A store whose `execute` raises `error` at a ROLLBACK, sending nothing."""

    error = None

    def execute(self, query, *args):
        if query == "ROLLBACK":
            raise self.error
        return super().execute(query, *args)


# SQLite refuses the COMMIT while another connection reads the file and keeps the
# transaction open: the store sends ROLLBACK. Its failure is not reported (the COMMIT's
# error is the one raised), but an error that is no Exception (the program is to
# stop) is raised in place of the COMMIT's, which becomes its context.
@pytest.mark.parametrize("error, raised", [(KeyboardInterrupt(), KeyboardInterrupt), (SystemExit(3), SystemExit),
                                           (RuntimeError("lost"), OrvaneConnectionError)])
def test_a_rollback_after_a_refused_commit_lets_only_an_interrupt_through(db_path, error, raised):
    conn = RollbackRaises()
    conn.error = error
    conn.connect(db_path, timeout=0.05)
    try:
        conn.prepare_connection()
        conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
        conn.begin()
        write(conn, "A")
        with contextlib.closing(sqlite3.connect(db_path, isolation_level=None)) as reader:
            reader.execute("BEGIN")
            reader.execute("SELECT count(*) FROM sqlite_master").fetchall()
            with pytest.raises(raised) as failed:
                conn.commit()
            reader.execute("ROLLBACK")
        commit_error = failed.value if raised is OrvaneConnectionError else failed.value.__context__
        assert isinstance(commit_error, OrvaneConnectionError)
        assert str(commit_error) == "Error executing query: COMMIT with args: ()"
        assert "database is locked" in str(commit_error.__cause__)
        assert depth(conn) == 0
    finally:
        conn.disconnect()


def test_failing_begin_keeps_its_level(db_path):
    conn = SqliteHistoricalConnection()
    with pytest.raises(OrvaneConnectionError, match="Connection not established"):
        conn.begin()
    assert conn._revert_data == [[]]


def test_write_without_an_open_level_fails_before_writing(conn):
    with pytest.raises(IndexError):
        write(conn, "A")
    assert rows(conn) == [] and sent(conn) == []


def test_a_failed_write_takes_its_revert_record_back(conn):
    conn.begin()
    write(conn, "A")
    conn.begin()
    with pytest.raises(OrvaneConnectionError):
        write(conn, "A")  # same object version: the primary key refuses it
    assert conn._revert_data[-1] == []
    conn.rollback()
    assert rows(conn) == ["A"]  # the row that made the write fail is still there
    conn.commit()
    assert rows(conn) == ["A"]


def test_a_failed_bulk_write_takes_all_its_records_back(conn):
    conn.begin()
    write(conn, "A")
    conn.begin()
    write(conn, "B")
    items = [(person("C"), {"name": "C"}), (person("A"), {"name": "A"})]
    with pytest.raises(OrvaneConnectionError):
        conn.bulk_put(items)
    assert [r[0].object_id for r in conn._revert_data[-1]] == ["B"]
    conn.rollback()
    assert rows(conn) == ["A"]


class EmptiesTheLevel:
    def __init__(self, level):
        self.level = level

    def __del__(self):
        self.level.clear()


def test_taking_records_back_copes_with_a_level_changed_meanwhile(conn):
    class Recording(Observed):
        def _add_revert_data(self, address, data):
            level = self._revert_data[-1]
            level += [(object(), {}), (address, EmptiesTheLevel(level)), (address, data)]

    conn.__class__ = Recording
    conn.begin()
    with pytest.raises(OrvaneConnectionError):
        conn.put(person("A").model_copy(update={"class_version": "9"}), {"name": "A"})  # no such table
    assert conn._revert_data == [[]]


def test_disconnect_clears_the_revert_levels(conn, db_path):
    conn.begin()
    conn.begin()
    write(conn, "A")
    conn.disconnect()
    assert conn._revert_data == []
    conn.connect(db_path)
    conn.begin()  # an outermost level again
    write(conn, "B")
    conn.commit()
    assert rows(conn) == ["B"]


@pytest.mark.parametrize("table, column", [("reference", "from_address"), ("metadata", "class_schema_type")])
def test_inner_rollback_deletes_only_the_rows_its_level_wrote_to_an_internal_table(conn, table, column):
    # The rows of one object in an internal table share their partition key.
    key = Address.from_string(f"#{table}").model_copy(update={"object_id": "obj1"})

    # the reference table's columns are JSON: its texts are written as JSON strings
    written = json.dumps if table == "reference" else str

    def stored():
        cursor = SqliteHistoricalConnection.execute(conn, f'SELECT "{column}" FROM "{table}" ORDER BY rowid')
        return [r[0] if written is str else json.loads(r[0]) for r in cursor.fetchall()]

    extra = {"address": person("obj1").model_dump(mode="json")} if table == "metadata" else {}
    conn.begin()
    conn.put(key, {column: written("outer"), **extra})
    conn.begin()
    conn.put(key, {column: written("inner 1"), **extra})
    conn.put(key, {column: written("inner 2"), **extra})
    assert stored() == ["outer", "inner 1", "inner 2"]
    conn.rollback()
    assert stored() == ["outer"]
    conn.commit()
    assert stored() == ["outer"]
    # a rollback of the outermost level still ends the transaction as a whole
    conn.begin()
    conn.put(key, {column: written("later"), **extra})
    conn.rollback()
    assert stored() == ["outer"]


# A class table another program made with a conflict clause on its key: SQLite skips
# (IGNORE) or replaces (REPLACE) a row whose keys are stored already. The store takes
# from SQLite which rows a write wrote and which it deleted: undoing the inner level
# leaves the committed row alone when the write was skipped; when it replaced that row,
# which no delete can bring back, the undo rolls the transaction back and raises, naming
# the table, and the levels are closed sending nothing. case: (the inner level's
# writes, the rows stored at the end).
CONFLICT_CLAUSES = [
    ("IGNORE", "X", ["X", "A"], None),
    ("IGNORE", "B X C", ["X", "A"], None),
    ("REPLACE", "X", ["X"], "REPLACE"),
    ("REPLACE", "B X", ["X"], "REPLACE"),
]


@pytest.mark.parametrize("clause, inner, stored, refused", CONFLICT_CLAUSES)
def test_an_inner_rollback_over_a_conflict_clause(db_path, clause, inner, stored, refused):
    with contextlib.closing(sqlite3.connect(db_path)) as other:
        other.execute("CREATE TABLE person_v_1 (name TEXT, partition_key TEXT, range_key TEXT, "
                      f"PRIMARY KEY (partition_key, range_key) ON CONFLICT {clause})")
    conn = Observed()
    conn.connect(db_path)
    conn.prepare_connection()
    try:
        conn.begin()
        write(conn, "X")
        conn.commit()
        conn.begin()
        write(conn, "A")
        conn.begin()
        for object_id in inner.split():
            conn.put(person(object_id), {"name": "again"})
        if refused:
            with pytest.raises(OrvaneConnectionError, match=r"^Revert cannot undo this level: a write of it "
                                                            r"replaced a stored row of table person_v_1, "):
                conn.rollback()
            sent(conn)
            conn.rollback()
            conn.rollback()
            assert sent(conn) == []
        else:
            conn.rollback()
            conn.commit()
        assert depth(conn) == 0
        assert rows(conn) == stored
        names = SqliteHistoricalConnection.execute(conn, "SELECT name FROM person_v_1 WHERE partition_key = 'X'")
        assert names.fetchall() == [("X",)]
    finally:
        conn.disconnect()
