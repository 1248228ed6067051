"""A transaction that SQLite ends by itself, on both SQLite stores and in both journal
modes: on a full disk (a file system of 1 MiB, where the machine lets the tests mount
one) and at a trigger's RAISE(ROLLBACK), which needs none. SQLite rolls the whole
transaction back; the store asks its driver, finds no transaction open, and the level
takes no further write (it would be committed at once), its commit raises, and the
next transaction is whole. What every SQL store does so is in
tests/contract/test_contract_nesting.py."""
import contextlib
import re
import shutil
import sqlite3
import subprocess

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address

STORES = [SqliteHistoricalConnection, SqliteImmutableConnection]
JOURNALS = ["delete", "wal"]  # a rollback journal, a write-ahead log


@pytest.fixture(autouse=True)
def registries():
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1"])
    yield
    ClassVersionManager.clear()


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 1 MiB (tmpfs) for the test; the test is skipped where
    the machine allows no mount."""
    folder = tmp_path / "disk"
    folder.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no file system can be mounted here: {mounted.stderr.strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def person(object_id):
    return Address(class_name="Person", class_version="1", object_id=object_id, object_version="1")


def fill_the_disk(store):
    """A bulk_put of about 3 MB, more than the page cache (2 MB) and the disk hold:
    SQLite spills pages to the file during the statement and finds no room."""
    store.bulk_put([(person(f"big{i}"), {"name": f"{i:04}" + "x" * 1000}) for i in range(3000)])


def roll_back_at_the_next_insert(store):
    store.execute("CREATE TEMP TRIGGER ended BEFORE INSERT ON main.person_v_1 "
                  "BEGIN SELECT RAISE(ROLLBACK, 'the transaction ends here'); END")
    store.put(person("b"), {"name": "b"})


# ending: (how the store is made to fail, SQLite's message, whether it needs the small disk)
ENDINGS = {
    "full disk": (fill_the_disk, "database or disk is full", True),
    "RAISE(ROLLBACK)": (roll_back_at_the_next_insert, "the transaction ends here", False),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("journal", JOURNALS)
@pytest.mark.parametrize("cls", STORES, ids=lambda cls: cls.__name__)
def test_a_transaction_sqlite_ended_takes_no_further_write(request, tmp_path, cls, journal, ending):
    fail, message, on_small_disk = ENDINGS[ending]
    path = (request.getfixturevalue("small_disk") if on_small_disk else tmp_path) / "store.db"
    store = cls()
    store.connect(str(path))
    try:
        store.prepare_connection()
        store.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
        assert store.execute(f"PRAGMA journal_mode = {journal}").fetchall() == [(journal,)]

        def stored():
            with contextlib.closing(sqlite3.connect(path)) as other:
                return [r[0] for r in other.execute("SELECT partition_key FROM person_v_1 ORDER BY 1")]

        store.begin()
        store.put(person("a"), {"name": "a"})
        with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT") as failed:
            fail(store)
        assert str(failed.value.__cause__) == message
        ended = (r"^{}: the engine ended the transaction of this level \(no transaction was open after a "
                 r"statement failed: " + re.escape(message) + r"\); {}$")
        with pytest.raises(OrvaneConnectionError, match=ended.format("Write refused", r"close the level with rollback\(\)")):
            store.put(person("c"), {"name": "c"})
        assert stored() == []  # neither a (rolled back by SQLite) nor c (refused)
        with pytest.raises(OrvaneConnectionError, match=ended.format("Nothing was committed", "the level is closed")):
            store.commit()
        assert len(store._revert_data) == 0
        store.begin()
        store.put(person("d"), {"name": "d"})
        assert stored() == []  # in a transaction again
        store.commit()
        assert stored() == ["d"]
    finally:
        store.disconnect()
