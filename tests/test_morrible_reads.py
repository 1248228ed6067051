"""Queries and counts of SqliteHistoricalConnection across class versions, on a real SQLite file."""
import gc
import logging
import sqlite3
import threading
import time

import pytest

from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import ConnectorEnum, Q

from recording import recording

LOGGER = "orvane_data.connections.implementations.morrible"
CURSOR_WARNING = "The cursor pagination is not supported by SQLite. It will be ignored."

# class version -> object id -> [(object version, age)], oldest first
VERSIONS = {
    "1": {"a": [("a1", 30), ("a2", 31)], "b": [("b1", 20)], "c": [("c1", 40), ("c2", 41), ("c3", 42)]},
    "2": {"d": [("d1", 25)], "e": [("e1", 50), ("e2", 51)]},
}
LATEST_AGES = [31, 20, 42, 25, 51]


def person(class_version, object_id="", object_version=""):
    return Address(class_name="Person", class_version=class_version, object_id=object_id,
                   object_version=object_version)


@pytest.fixture(scope="module")
def conn(tmp_path_factory):
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1", "2"])
    c = SqliteHistoricalConnection()
    c.connect(tmp_path_factory.mktemp("reads") / "people.db")
    c.prepare_connection()
    c.table_schema_manager.create_table("Person", "1", {"name": "TEXT", "age": "INTEGER"})
    c.table_schema_manager.create_table("Person", "2", {"name": "TEXT", "age": "INTEGER", "email": "TEXT"})
    c.begin()
    for class_version, objects in VERSIONS.items():
        for object_id, versions in objects.items():
            prior = None
            for object_version, age in versions:
                address = person(class_version, object_id, object_version)
                c.put(address, {"name": object_id.upper(), "age": age})
                c.put(Address.from_string("#metadata").model_copy(update={"object_id": address.to_string()}), {
                    "address": address.model_dump(mode="json"),
                    "prior_version": prior,
                    "is_deleted": False,
                    "created_at": 1700000000 + age,
                })
                prior = object_version
    c.commit()
    c.on_transaction_complete()
    yield c
    c.disconnect()
    ClassVersionManager.clear()


@pytest.fixture(autouse=True)
def registry(conn):
    ClassVersionManager.register_class_versions("Person", ["1", "2"])


def ages(rows):
    return [r["age"] for r in rows]


def test_row_dictionaries(conn):
    rows = conn.query(person("2"), conditions=Q(name="D"))
    assert len(rows) == 1
    row = rows[0]
    assert list(row) == ["name", "age", "email", "_metadata", "_object_id", "_object_version"]
    assert (row["name"], row["age"], row["email"], row["_object_id"], row["_object_version"]) == ("D", 25, None, "d", "d1")
    meta = row["_metadata"]
    assert meta["address"]["object_version"] == "d1" and meta["next_version"] is None
    assert meta["is_deleted"] == 0 and meta["reference_to"] == [] and meta["referenced_by"] == []


def test_one_class_version_reads_its_own_table(conn):
    assert sorted(ages(conn.query(person("1")))) == [20, 30, 31, 40, 41, 42]
    assert sorted(ages(conn.query(person("2")))) == [25, 50, 51]


@pytest.mark.parametrize("version", [Versions.ALL, "all"])
def test_all_versions_without_conditions_reads_every_table(conn, version):
    # rows of the first class version first, each table in the order its SELECT returned them
    rows = conn.query(person(version))
    assert ages(rows) == [30, 31, 20, 40, 41, 42, 25, 50, 51]
    assert conn.count(person(version)) == 9


def test_latest_without_conditions_reads_the_latest_class_version(conn):
    assert sorted(ages(conn.query(person(Versions.LATEST)))) == [25, 50, 51]


def test_latest_object_versions_across_class_versions_ordered_and_paged(conn):
    latest = Q(_address__object_version=Versions.LATEST)
    order = [OrderBy("age", OrderDirection.DESC)]
    address = person(Versions.ALL)
    rows = conn.query(address, None, latest, NumberPaginator(limit=3, offset=1), order)
    assert ages(rows) == [42, 31, 25]
    assert [r["_object_version"] for r in rows] == ["c3", "a2", "d1"]
    assert conn.count(address, latest) == 5
    assert address.class_version == Versions.ALL


def test_a_page_of_the_merged_rows_may_come_from_one_version(conn):
    rows = conn.query(person(Versions.ALL), order_by=[OrderBy("age")], pagination=NumberPaginator(limit=5))
    assert ages(rows) == [20, 25, 30, 31, 40]
    rows = conn.query(person(Versions.ALL), order_by=[OrderBy("age", OrderDirection.DESC)],
                      pagination=NumberPaginator(limit=2))
    assert ages(rows) == [51, 50]


@pytest.mark.parametrize(
    "paginator, expected",
    [
        (NumberPaginator(limit=4, offset=4), [40, 41, 42, 50]),
        (NumberPaginator(limit=4, offset=8), [51]),
        (NumberPaginator(limit=4, offset=30), []),
        (NumberPaginator(limit=0), []),
        (NumberPaginator(limit=2), [20, 25]),
        (NumberPaginator(offset=5), [20, 25, 30, 31, 40, 41, 42, 50, 51]),
        (None, [20, 25, 30, 31, 40, 41, 42, 50, 51]),
    ],
)
def test_number_paginator(conn, paginator, expected):
    assert ages(conn.query(person(Versions.ALL), pagination=paginator, order_by=[OrderBy("age")])) == expected


@pytest.mark.parametrize("paginator", [NumberPaginator(limit=-1), NumberPaginator(limit=2, offset=-1)])
def test_negative_limits_and_offsets_are_refused(conn, paginator):
    with pytest.raises(ValueError, match="must not be negative"):
        conn.query(person(Versions.ALL), pagination=paginator)


def test_cursor_paginator_is_ignored_with_one_warning(conn, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        rows = conn.query(person(Versions.ALL), pagination=CursorPaginator())
    assert len(rows) == 9
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(LOGGER, CURSOR_WARNING)]


def test_nothing_to_read(conn, caplog):
    nobody = Address(class_name="Nobody", class_version=Versions.ALL)
    with caplog.at_level(logging.WARNING):
        assert conn.query(nobody, pagination=CursorPaginator()) == []
        assert conn.count(nobody) == 0
    assert caplog.records == []


def test_class_version_conditions_choose_the_tables(conn):
    conditions = Q(_address__class_version="2", name="E") | Q(_address__class_version="1", age__gte=41)
    rows = conn.query(person("1"), conditions=conditions, order_by=[OrderBy("age")])
    assert ages(rows) == [41, 42, 50, 51]
    assert conn.count(person("1"), conditions) == 4


@pytest.mark.parametrize("empty", [Q(), ~Q()])
def test_an_empty_part_of_an_or_reads_every_row(conn, empty):
    conditions = Q.create([empty, Q(age=31)], ConnectorEnum.OR)
    every = ages(conn.query(person("1"), order_by=[OrderBy("age")]))
    assert len(every) == 6
    assert ages(conn.query(person("1"), conditions=conditions, order_by=[OrderBy("age")])) == every
    assert conn.count(person("1"), conditions) == 6


def test_selected_fields(conn):
    rows = conn.query(person("2"), QuerySpecifier(only=["name"]), Q(name="D"))
    assert rows[0]["name"] == "D" and "age" not in rows[0]
    # no partition_key selected: the version comes from the metadata record
    assert "_object_id" not in rows[0] and rows[0]["_object_version"] == "d1"


def test_reads_go_through_the_objects_own_operations(conn):
    calls = []

    class Hooked(SqliteHistoricalConnection):
        def _query(self, table_name, query_specifier, conditions, pagination, order_by):
            calls.append((table_name, pagination))
            return super()._query(table_name, query_specifier, conditions, pagination, order_by)

        @staticmethod
        def _paginate_items(items, pagination):
            calls.append(("page", len(items)))
            return items[:1]

    conn.__class__ = Hooked
    try:
        rows = conn.query(person(Versions.ALL), pagination=NumberPaginator(limit=5, offset=0))
    finally:
        conn.__class__ = SqliteHistoricalConnection
    assert calls == [("person_v_1", None), ("person_v_2", None), ("page", 9)]
    assert len(rows) == 1


def test_query_of_an_internal_table(conn):
    rows = conn._query("metadata", None, Q(object_id="e"), None, [OrderBy("object_version")])
    assert [r["object_version"] for r in rows] == ["e1", "e2"]
    assert "_metadata" not in rows[0]  # internal tables take no metadata join
    assert rows[0]["_object_id"] == "#Person:2:e:e1"


def test_paginate_items_needs_no_connection():
    assert SqliteHistoricalConnection._paginate_items([1, 2, 3], NumberPaginator(limit=1, offset=1)) == [2]
    with pytest.raises(TypeError):
        SqliteHistoricalConnection._paginate_items((1, 2), None)


@pytest.fixture
def fresh(tmp_path):
    ClassVersionManager.register_class_versions("Person", ["1"])
    c = SqliteHistoricalConnection(is_revert_supported=False)
    c.connect(tmp_path / "fresh.db")
    c.prepare_connection()
    c.table_schema_manager.create_table("Person", "1", {"name": "TEXT", "data": "JSON"})
    yield c
    c.disconnect()


def put_with_metadata(conn, object_id, data):
    address = person("1", object_id, "v1")
    conn.put(address, data)
    conn.put(Address.from_string("#metadata").model_copy(update={"object_id": address.to_string()}),
             {"address": address.model_dump(mode="json"), "prior_version": None, "is_deleted": False})


@pytest.mark.parametrize("enabled", [True, False])
def test_reading_leaves_the_garbage_collector_as_it_was(fresh, enabled):
    put_with_metadata(fresh, "a", {"name": "A", "data": [1]})
    put_with_metadata(fresh, "b", {"name": "B", "data": None})
    fresh.execute("UPDATE person_v_1 SET data = ? WHERE name = 'B'", b"\xff not JSON")
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert [r["data"] for r in fresh.query(person("1"), conditions=Q(name="A"))] == [[1]]
        assert gc.isenabled() is enabled
        with pytest.raises(ValueError):  # the blob is no JSON text: the row cannot be made
            fresh.query(person("1"))
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was_enabled else gc.disable)()



@pytest.mark.parametrize("hook", ["_process_field", "_field_reverse_map", "_process_result", "execute"])
@pytest.mark.parametrize("enabled", [True, False])
def test_hooks_run_by_a_read_find_the_collector_as_the_user_left_it(fresh, hook, enabled):
    """Rows may be made with the collector paused, never while a hook of the object's runs."""
    put_with_metadata(fresh, "a", {"name": "A", "data": [1]})
    put_with_metadata(fresh, "b", {"name": "B", "data": {"k": 2}})
    seen = []

    def noting(self, *args):
        seen.append(gc.isenabled())
        return getattr(super(Noting, self), hook)(*args)

    Noting = type("Noting", (SqliteHistoricalConnection,), {hook: noting})
    fresh.__class__ = Noting
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        rows = fresh.query(person("1"))
        after = gc.isenabled()
    finally:
        (gc.enable if was_enabled else gc.disable)()
        fresh.__class__ = SqliteHistoricalConnection
    assert [(r["name"], r["data"]) for r in rows] == [("A", [1]), ("B", {"k": 2})]
    assert seen and set(seen) == {enabled}
    assert after is enabled


def test_a_read_waiting_for_the_database_leaves_other_threads_the_garbage_collector(fresh, tmp_path):
    put_with_metadata(fresh, "a", {"name": "A", "data": [1]})
    fresh.query(person("1"))  # the statement is prepared: the next run waits in its first step
    other = sqlite3.connect(tmp_path / "fresh.db", isolation_level=None)
    was_enabled = gc.isenabled()
    gc.enable()
    try:
        other.execute("BEGIN EXCLUSIVE")
        rows = []
        reader = threading.Thread(target=lambda: rows.extend(fresh.query(person("1"))))
        reader.start()
        time.sleep(0.3)  # the reader waits for the lock meanwhile, without the GIL
        assert gc.isenabled()
        gc.disable()  # this thread's own choice, made while the reader waits
        other.execute("ROLLBACK")
        reader.join(10)
        assert [r["name"] for r in rows] == ["A"]
        assert not gc.isenabled()
    finally:
        other.close()
        (gc.enable if was_enabled else gc.disable)()


def test_a_statement_waiting_to_read_the_schema_leaves_other_threads_running(fresh, tmp_path):
    """A connection's first statement that names a table reads the schema while it is
    prepared; with the file held by another connection that read waits, and the other
    Python threads go on meanwhile."""
    put_with_metadata(fresh, "a", {"name": "A", "data": [1]})
    late = SqliteHistoricalConnection()
    late.connect(tmp_path / "fresh.db", timeout=3)  # no statement run yet: the schema is unread
    other = sqlite3.connect(tmp_path / "fresh.db", isolation_level=None)
    try:
        other.execute("BEGIN EXCLUSIVE")
        started, rows = threading.Event(), []

        def read():
            started.set()
            rows.extend(late.execute("SELECT name FROM person_v_1").fetchall())

        reader = threading.Thread(target=read)
        reader.start()
        started.wait()
        ticks = 0
        while ticks < 20:  # this thread runs while the reader waits in its prepare
            time.sleep(0.01)
            ticks += 1
        assert reader.is_alive() and rows == []
        other.execute("ROLLBACK")
        reader.join(10)
        assert rows == [("A",)]
    finally:
        other.close()
        late.disconnect()


def test_rows_made_while_reading_equal_rows_made_from_the_cursor(conn):
    queries = [
        dict(address=person(Versions.ALL)),
        dict(address=person("2"), query_specifier=QuerySpecifier(only=["name"]), conditions=Q(name="D")),
        dict(address=person(Versions.LATEST), order_by=[OrderBy("age", OrderDirection.DESC)]),
    ]
    direct = [conn.query(**q) for q in queries]
    # our own execute through Python: rows come from the cursor, one result dictionary each
    conn.__class__ = recording(SqliteHistoricalConnection)
    try:
        through_cursor = [conn.query(**q) for q in queries]
    finally:
        conn.__class__ = SqliteHistoricalConnection
    assert direct == through_cursor
    assert [list(row) for rows in direct for row in rows] == [list(row) for rows in through_cursor for row in rows]


@pytest.mark.parametrize("lookup,value,found", [
    ("icontains", "café", ["café"]),
    ("icontains", "CAFé", ["café"]),
    ("icontains", "straße", ["Straße"]),
    ("istartswith", "caf", ["café"]),
    ("iendswith", "ABC", ["xabc"]),
    # SQLite upper-cases ASCII letters only: É and é stay apart
    ("icontains", "CAFÉ", []),
])
def test_case_insensitive_lookups_match_stored_text_as_sqlite_compares_it(tmp_path, lookup, value, found):
    ClassVersionManager.register_class_versions("Word", ["1"])
    c = SqliteHistoricalConnection(is_revert_supported=False)
    c.connect(tmp_path / "words.db")
    c.table_schema_manager.create_table("Word", "1", {"name": "TEXT"})
    for i, name in enumerate(["café", "Straße", "xabc"]):
        c.put(Address(class_name="Word", class_version="1", object_id=f"w{i}", object_version="1"), {"name": name})
    table = c.table_schema_manager.resolve_table_name(Address(class_name="Word", class_version="1"))
    statement, params = c._build_select_statement(table, conditions=Q(**{f"name__{lookup}": value}))
    cursor = c.execute(statement, *params)
    column = [d[0] for d in cursor.description].index("name")
    names = [row[column] for row in cursor.fetchall()]
    c.disconnect()
    assert names == found
