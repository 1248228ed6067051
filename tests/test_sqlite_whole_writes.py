"""A SQLite put writes its row whole whatever the schema became since the store last
wrote: the store sends an INSERT without a savepoint of its own only where the class
table has nothing that makes SQLite keep part of a failed statement (a trigger, a
REPLACE or FAIL conflict clause), and it knows that as the schema stands when the
INSERT runs: after another program changed it, after the store's own `execute` changed
it, and after a rollback brought back what the transaction had dropped. Each case puts
x, whose row an AFTER trigger refuses with RAISE(FAIL) once SQLite has written it: a
put that kept that row would commit a class row with no metadata row."""
import contextlib
import sqlite3

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address

STORES = [SqliteHistoricalConnection, SqliteImmutableConnection]
JOURNALS = ["delete", "wal"]
TRIGGER = ("CREATE {temp} TRIGGER refuse_x AFTER INSERT ON {main}person_v_1 WHEN NEW.partition_key = 'x' "
           "BEGIN SELECT RAISE(FAIL, 'x is refused'); END")


@pytest.fixture(autouse=True)
def registries():
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1"])
    yield
    ClassVersionManager.clear()


@pytest.fixture(params=[(cls, journal) for cls in STORES for journal in JOURNALS],
                ids=lambda p: f"{p[0].__name__}-{p[1]}")
def store(request, tmp_path):
    cls, journal = request.param
    store = cls()
    store.connect(str(tmp_path / "store.db"))
    store.path = tmp_path / "store.db"
    store.prepare_connection()
    store.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    assert store.execute(f"PRAGMA journal_mode = {journal}").fetchall() == [(journal,)]
    yield store
    store.disconnect()


def person(object_id):
    return Address(class_name="Person", class_version="1", object_id=object_id, object_version="1")


def other(store, *statements):
    """The statements run by another program, or the rows of the last one."""
    with contextlib.closing(sqlite3.connect(store.path)) as con:
        rows = [con.execute(s).fetchall() for s in statements]
        con.commit()
    return rows[-1]


def stored(store):
    return [r[0] for r in other(store, "SELECT partition_key FROM person_v_1 ORDER BY 1")]


def put(store, letter):
    store.put(person(letter), {"name": letter})


def refused_x(store):
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT") as failed:
        put(store, "x")
    assert str(failed.value.__cause__) == "x is refused"


# The first write of a transaction always runs inside the savepoint (the transaction
# holds no read of the file yet): each case writes once before x.


def test_a_trigger_another_program_made_since_the_last_write(store):
    store.begin()
    put(store, "a")
    put(store, "c")
    store.commit()
    other(store, TRIGGER.format(temp="", main=""))
    store.begin()
    put(store, "b")
    refused_x(store)
    store.commit()
    assert stored(store) == ["a", "b", "c"]


@pytest.mark.parametrize("temp, main", [("", ""), ("TEMP", "main.")], ids=["trigger", "temporary trigger"])
def test_a_trigger_the_store_made_in_its_transaction(store, temp, main):
    store.begin()
    put(store, "a")
    put(store, "c")
    store.execute(TRIGGER.format(temp=temp, main=main))
    refused_x(store)
    store.execute("DROP TRIGGER refuse_x")
    put(store, "b")
    store.commit()
    assert stored(store) == ["a", "b", "c"]


def test_a_trigger_a_rollback_brought_back(store):
    other(store, TRIGGER.format(temp="", main=""))
    store.begin()
    put(store, "a")
    store.execute("DROP TRIGGER refuse_x")
    put(store, "b")  # written with the schema of the dropped trigger
    store.rollback()
    # Another program changes the schema once: its version is again the one the
    # rolled-back transaction had while the trigger was dropped; the trigger is there.
    other(store, "CREATE INDEX by_name ON person_v_1 (name)")
    store.begin()
    put(store, "c")
    refused_x(store)
    store.commit()
    assert stored(store) == ["c"]
