"""The revert levels of the SQLite historical store as Python code sees them: the
records of every open level, the same objects at every look, what `revert`,
`rollback` and `commit` leave, the hooks a derived store or an address class
overrides, and the collector reaching the connection through its records (the
contract suite checks the levels seen from any step, a cycle through recorded data
and a failed write's records on every store).
"""
import copy
import gc
import weakref

import pytest

from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address


@pytest.fixture
def db_path(tmp_path):
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1"])
    yield tmp_path / "levels.db"
    ClassVersionManager.clear()


def connect(cls, db_path):
    conn = cls()
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    return conn


def person(object_id, version="v1", cls=Address):
    return cls(class_name="Person", class_version="1", object_id=object_id, object_version=version)


def rows(conn):
    cursor = SqliteHistoricalConnection.execute(conn, "SELECT partition_key, range_key FROM person_v_1 ORDER BY rowid")
    return [tuple(r) for r in cursor.fetchall()]


def test_records_keep_the_address_as_written_and_the_callers_data(db_path):
    conn = connect(SqliteHistoricalConnection, db_path)
    conn.begin()
    conn.begin()
    address, data = person("a"), {"name": "a"}
    conn.put(address, data)
    address.object_id = "moved"
    data["name"] = "renamed"
    [[], [(copy, kept)]] = conn._revert_data
    assert copy == person("a") and copy is not address and kept is data
    assert copy.model_fields_set == {"class_name", "class_version", "object_id", "object_version"}
    # The same objects at every look, and through vars().
    assert conn._revert_data is conn._revert_data is vars(conn)["_revert_data"]
    assert conn._revert_data[1][0][0] is copy
    conn.rollback()  # deletes what the level wrote, by the address as written
    assert rows(conn) == [] and conn._revert_data == [[]]


def test_vars_shows_the_levels_and_assignment_replaces_them(db_path):
    conn = connect(SqliteHistoricalConnection, db_path)
    conn.begin()
    conn.put(person("a"), {"name": "a"})
    assert [[(a.object_id, d) for a, d in level] for level in vars(conn)["_revert_data"]] == [[("a", {"name": "a"})]]
    mine = [[]]
    conn._revert_data = mine
    assert conn._revert_data is mine and vars(conn)["_revert_data"] is mine
    conn.put(person("b"), {"name": "b"})
    assert [a.object_id for a, _ in mine[0]] == ["b"]
    del conn._revert_data
    with pytest.raises(AttributeError):
        conn._revert_data
    assert "_revert_data" not in vars(conn)
    conn._revert_data = mine
    conn.commit()
    assert mine == [] and rows(conn) == [("a", "v1"), ("b", "v1")]


def test_a_shallow_copy_shares_the_levels(db_path):
    conn = connect(SqliteHistoricalConnection, db_path)
    conn.begin()
    conn.put(person("a"), {"name": "a"})
    twin = copy.copy(conn)
    twin.put(person("b"), {"name": "b"})
    assert twin._revert_data is conn._revert_data
    conn.put(person("c"), {"name": "c"})
    assert [a.object_id for a, _ in twin._revert_data[0]] == ["a", "b", "c"]


EVENTS = []


class CopyingAddress(Address):
    """An address class with its own model_copy: called at the write."""

    def model_copy(self, *args, **kwargs):
        EVENTS.append(("copy", self.object_id))
        return super().model_copy(*args, **kwargs)


class Hooked(SqliteHistoricalConnection):
    def _add_revert_data(self, address, data):
        EVENTS.append(("record", address, data))
        super()._add_revert_data(address, data)

    def execute(self, query, *args):
        if query.startswith("INSERT") and '"class_tables"' not in query:  # the store's own
            EVENTS.append(("insert",))
        return super().execute(query, *args)


@pytest.mark.parametrize("cls, address_cls", [
    (Hooked, Address), (SqliteHistoricalConnection, CopyingAddress), (Hooked, CopyingAddress)])
def test_overridden_hooks_are_called_at_the_write_in_order(db_path, cls, address_cls):
    events = EVENTS
    events.clear()
    conn = connect(cls, db_path)
    conn.begin()
    a, da = person("a", cls=address_cls), {"name": "a"}
    conn.put(a, da)
    items = [(person(oid, cls=address_cls), {"name": oid}) for oid in ("b", "c")]
    conn.bulk_put(items)
    copies = address_cls is CopyingAddress
    hooked = cls is Hooked
    kinds = [e[0] for e in events if e[0] != "insert" or hooked]
    per_write = (["copy"] if copies else []) + (["record"] if hooked else [])
    assert kinds == per_write + (["insert"] if hooked else []) + per_write * 2 + (["insert"] if hooked else [])
    if copies:
        assert [e[1] for e in events if e[0] == "copy"] == ["a", "b", "c"]
    [level] = conn._revert_data
    assert [d for _, d in level] == [da, items[0][1], items[1][1]]
    assert all(d is g for (_, d), g in zip(level, [da, items[0][1], items[1][1]]))
    if hooked:
        # The hook got the very copies the level holds, and the caller's data.
        recorded = [(e[1], e[2]) for e in events if e[0] == "record"]
        assert all(r[0] is l[0] and r[1] is l[1] for r, l in zip(recorded, level))
    assert all(type(copy) is address_cls for copy, _ in level)


def test_a_cycle_through_the_connection_and_its_records_is_collected(db_path):
    conn = connect(SqliteHistoricalConnection, db_path)
    conn.begin()
    data = {"name": "a"}
    conn.put(person("a"), data)
    data["conn"] = conn  # the caller's data, which the record holds
    del data
    gone = weakref.ref(conn)
    del conn
    gc.collect()
    assert gone() is None


class OwnLevels(SqliteHistoricalConnection):
    """A derived store that keeps its levels behind a property of its own."""
    gets = 0

    @property
    def _revert_data(self):
        OwnLevels.gets += 1
        return self.__dict__["levels"]

    @_revert_data.setter
    def _revert_data(self, value):
        self.__dict__["levels"] = value


def test_a_derived_store_with_its_own_levels_attribute_gets_every_record(db_path):
    conn = connect(OwnLevels, db_path)
    conn.begin()
    OwnLevels.gets = 0
    address, data = person("a"), {"name": "a"}
    conn.put(address, data)
    assert OwnLevels.gets == 1  # the innermost level, looked up once by the record
    conn.bulk_put([(person("b"), {"name": "b"})])
    [[(copy, kept), (b, _)]] = conn.__dict__["levels"]
    assert copy == person("a") and copy is not address and kept is data and b.object_id == "b"
    conn.rollback()
    assert conn.__dict__["levels"] == [] and rows(conn) == []
