"""SqliteImmutableConnection: the historical layout under the column names of the schema
maps; what only this store does (its class frame, naming hooks, bulk writes, rows and
registry look-ups). What every immutable store does is in
tests/contract/test_contract_immutable.py."""
import gc
import logging
import sqlite3
import sys

import pytest

from orvane_data.connections.historical_base import HistoricalConnectionBase
from orvane_data.connections.implementations import caskovel
from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.mixins import wendrify
from orvane_data.connections.implementations.mixins.quenlith import SqlHistoryConnectionMixin
from orvane_data.table_schemas.implementations.caskovel import SqliteImmutablelTableSchemaService
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.utils import Q

from immutable_data import count_registry_calls, metadata_for, order
from recording import recording

LOGGER = "orvane_data.connections.implementations.caskovel"

MAP_V1 = {"total": "amount", "note": "remark", "items": "lines", "meta": "extra"}
MAP_V2 = {**MAP_V1, "customer": "buyer"}  # version 2 adds a field with a column of its own
FIELDS = {"total": "REAL", "note": "TEXT", "items": "JSON", "meta": "JSON"}


@pytest.fixture(autouse=True)
def registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


Observed = recording(SqliteImmutableConnection)


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "immutable" / "orders.db"


@pytest.fixture
def conn(db_path):
    ClassVersionManager.register_class_versions("Order", ["1", "2"])
    TableSchemasManager.set_schemas_map("order", "1", MAP_V1)
    TableSchemasManager.set_schemas_map("order", "2", MAP_V2)
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, MAP_V2)
    c = Observed()
    c.connect(db_path)
    c.prepare_connection()
    c.table_schema_manager.create_table("Order", "1", FIELDS)
    c.table_schema_manager.create_table("Order", "2", {**FIELDS, "customer": "TEXT"})
    yield c
    if c._connection is not None:
        c.disconnect()


def write_orders(conn):
    conn.begin()
    first = order("1", "o1", "a")
    conn.put(first, {"total": 10.5, "note": "first", "items": ["pen"], "meta": {"color": "red", "size": 3}})
    conn.put(*metadata_for(first))
    later = [(order("2", "o2", "a"), {"total": 20.0, "note": "second", "customer": "Kim",
                                     "meta": {"color": "blue", "size": 1}}),
             (order("2", "o3", "a"), {"total": 5.0, "note": "third", "customer": "Lee",
                                     "meta": {"color": "red", "size": 2}})]
    conn.bulk_put(later)
    conn.bulk_put([metadata_for(address) for address, _ in later])
    conn.commit()
    conn.on_transaction_complete()


def stored(db_path, sql):
    with sqlite3.connect(db_path) as db:
        return db.execute(sql).fetchall()


def test_module_and_class_frame():
    assert [n for n in vars(caskovel) if not n.startswith("__")] == ["logger", "SqliteImmutableConnection"]
    assert caskovel.logger.name == LOGGER
    cls = SqliteImmutableConnection
    assert cls.__bases__ == (SqlHistoryConnectionMixin, HistoricalConnectionBase)
    assert cls.__doc__.startswith("The immutable store in a SQLite database file")
    assert (cls.TABLE_SEPARATOR, cls.COLUMN_SEPARATOR, cls.SUBSTITUTE_CHAR) == ("'", "'", "?")
    assert cls.__annotations__ == {"TABLE_SEPARATOR": str, "COLUMN_SEPARATOR": str}
    assert cls.SQL_OPERATOR_MAP is wendrify.sql_operator_map
    c = cls()
    assert (c._is_revert_enabled, c._revert_data, c._connection) == (True, [], None)
    assert cls(is_revert_supported=False)._is_revert_enabled is False
    with pytest.raises(TypeError):
        cls(False)


def test_table_schema_manager(conn):
    first, second = conn.table_schema_manager, conn.table_schema_manager
    assert first is not second and type(first) is SqliteImmutablelTableSchemaService
    assert first.connection is conn


def test_missing_service_module_fails_at_use_not_at_load(monkeypatch, db_path):
    monkeypatch.setitem(sys.modules, "orvane_data.table_schemas.implementations.caskovel", None)
    c = SqliteImmutableConnection()
    c.connect(db_path)
    with pytest.raises(ImportError):
        c.prepare_connection()
    c.disconnect()


def test_warnings_go_to_this_modules_logger(conn, caplog):
    with caplog.at_level(logging.WARNING):
        conn.begin()
        conn.begin()
        SqliteImmutableConnection._paginate_items([1], CursorPaginator())
    assert [r.name for r in caplog.records] == [LOGGER, LOGGER]
    assert caplog.records[0].getMessage() == "SQLite does not support nested transactions. It will use the outermost transaction."
    assert caplog.records[1].getMessage() == "The cursor pagination is not supported by SQLite. It will be ignored."


@pytest.mark.parametrize(
    "table, expected_key",
    [("Order_v_3", "order"), ("Order", "order"), ("a_v_b_v_c", "a"), ("Order_V_3", "order_v_3"),
     ("_v_3", ""), ("metadata", "metadata")],
)
def test_schema_map_key_of_a_table(table, expected_key):
    TableSchemasManager.set_schemas_map(expected_key, "1", {"total": "c_total"})
    assert SqliteImmutableConnection()._fields_map(table, "total", "1") == "c_total"
    assert SqliteImmutableConnection()._field_reverse_map(table, "c_total", "1") == "total"


@pytest.mark.parametrize(
    "maps, field, expected",
    [
        ({"2": {"total": "c_total"}}, "total", "c_total"),
        ({Versions.LATEST: {"total": "l_total"}}, "total", "l_total"),
        ({"2": {}, Versions.LATEST: {"total": "l_total"}}, "total", "l_total"),  # empty map: no map
        ({"2": {"note": "c_note"}, Versions.LATEST: {"total": "l_total"}}, "total", "total"),
        ({}, "total", "total"),
    ],
)
def test_fields_map_lookup_and_latest_fallback(maps, field, expected):
    for version, fields_map in maps.items():
        TableSchemasManager.set_schemas_map("order", version, fields_map)
    c = SqliteImmutableConnection()
    assert c._fields_map("order_v_2", field, "2") == expected
    reverse = {column: name for name, column in
               (maps.get("2") or maps.get(Versions.LATEST) or {}).items()}
    assert c._field_reverse_map("order_v_2", expected, "2") == (field if expected in reverse else expected)


def test_without_any_map_the_registry_is_asked_twice(monkeypatch):
    asked = []
    original = TableSchemasManager.get_schemas_map
    monkeypatch.setattr(TableSchemasManager, "get_schemas_map",
                        lambda self, key, version: asked.append((key, version)) or original(self, key, version))
    assert SqliteImmutableConnection()._fields_map("order_v_1", "total", Versions.LATEST) == "total"
    assert asked == [("order", Versions.LATEST), ("order", Versions.LATEST)]


@pytest.mark.parametrize("args", [(None, "total", "1"), ("order", 3, "1"), (b"order", "total", "1")])
@pytest.mark.parametrize("hook", ["_fields_map", "_field_reverse_map"])
def test_hooks_take_text_only(hook, args):
    with pytest.raises(TypeError):
        getattr(SqliteImmutableConnection(), hook)(*args)


def test_writes_map_every_key_with_the_latest_map(conn, db_path):
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"total": "amount"})
    conn.begin()
    conn.put(order("1", "o9", "a"), {"total": 1.0, "note": "kept under its own name"})
    conn.commit()
    assert stored(db_path, "SELECT amount, remark FROM order_v_1") == [(1.0, None)]


def test_two_fields_of_one_column_keep_the_later_value(conn, db_path):
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"total": "amount", "price": "amount"})
    conn.begin()
    conn.put(order("1", "o1", "a"), {"total": 1.0, "note": "n", "price": 2.0})
    conn.commit()
    assert stored(db_path, "SELECT amount, remark FROM order_v_1") == [(2.0, None)]


class Column(str):
    pass


@pytest.mark.parametrize("wrap", [str, Column], ids=["text", "text-subclass"])
def test_a_column_named_twice_keeps_its_first_place_and_the_later_value(conn, wrap):
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"note": "remark", "total": "amount", "price": "amount"})
    inserts = []

    class Mapped(Observed):
        def _fields_map(self, table_name, field_name, class_version):
            return wrap(super()._fields_map(table_name, field_name, class_version))

        def execute(self, query, *args):
            if query.startswith("INSERT"):
                inserts.append((query, args))
            return super().execute(query, *args)

    conn.__class__ = Mapped
    conn.begin()
    conn.put(order("1", "o1", "a"), {"total": 1.0, "note": "n", "price": 2.0})
    conn.commit()
    assert inserts == [("INSERT INTO `order_v_1` (`amount`, `remark`, `partition_key`, `range_key`) "
                        "VALUES (?, ?, ?, ?)", (2.0, "n", "o1", "a"))]


def bulk_writer(base, wrap_key):
    """A store class keeping its INSERTs; with `wrap_key`, the column of that field
    comes back from `_fields_map` as a str subclass."""

    class Writer(base):
        def execute(self, query, *args):
            if query.startswith("INSERT"):
                self.inserts.append((query, args))
            return super().execute(query, *args)

    if wrap_key:
        def _fields_map(self, table_name, field_name, class_version):
            column = super(Writer, self)._fields_map(table_name, field_name, class_version)
            return Column(column) if field_name == wrap_key else column

        Writer._fields_map = _fields_map
    return Writer


class ConvertsInPython(SqliteImmutableConnection):
    """Values converted through a Python override: bulk_put builds its rows as dicts."""

    def _to_sql_value(self, value):
        return super()._to_sql_value(value)


@pytest.mark.parametrize(
    "schema_map, batch, wrap_key",
    [
        ({"total": "amount", "note": "remark"}, [{"total": 1.0, "note": "n"}, {"note": "m", "other": 1}], None),
        ({"total": "amount", "price": "amount"}, [{"total": 1.0, "price": 2.0}, {"price": 3.0, "note": "x"}], None),
        ({}, [{"total": 1.0}, {"amount": 2.0, "remark": "own names"}], None),
        ({"total": "amount"}, [{"total": 1.0}, {"total": 2.0, "price": 3.0}, {"total": 4.0}], "price"),
        ({"total": "amount"}, [{"total": 1.0, "note": "a"}, {"note": "b"}], "total"),
    ],
    ids=["renamed", "one column twice", "unmapped", "subclass column in the second row", "subclass column"],
)
def test_bulk_put_maps_columns_as_the_general_route_does(db_path, schema_map, batch, wrap_key):
    ClassVersionManager.register_class_versions("Order", ["1"])
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, schema_map)
    written = []
    for base in (SqliteImmutableConnection, ConvertsInPython):
        conn = bulk_writer(base, wrap_key)(is_revert_supported=False)
        conn.inserts = []
        conn.connect(db_path.with_name(f"{base.__name__}.db"))
        conn.prepare_connection()
        conn.table_schema_manager.create_table("Order", "1", FIELDS)
        conn.inserts.clear()  # the INSERTs of the bulk put only
        conn.bulk_put([(order("1", f"o{i}", "a"), data) for i, data in enumerate(batch)])
        written.append(conn.inserts)
        conn.disconnect()
    assert len(written[0]) == 1 and written[0] == written[1]


def test_bulk_put_asks_an_overriding_fields_map_for_every_key_of_every_row(db_path):
    ClassVersionManager.register_class_versions("Order", ["1"])
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"total": "amount"})
    asked = []

    class Asking(SqliteImmutableConnection):
        def _fields_map(self, table_name, field_name, class_version):
            asked.append(field_name)
            return super()._fields_map(table_name, field_name, class_version)

    conn = Asking(is_revert_supported=False)
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Order", "1", FIELDS)
    conn.bulk_put([(order("1", f"o{i}", "a"), {"total": float(i), "note": "n"}) for i in range(3)])
    conn.disconnect()
    assert asked == ["total", "note", "partition_key", "range_key"] * 3
    assert stored(db_path, "SELECT amount, note FROM order_v_1 ORDER BY amount") == [(0.0, "n"), (1.0, "n"), (2.0, "n")]


@pytest.mark.parametrize("class_name", ["Transaction", "METADATA", "reference"])
def test_framework_classes_get_no_class_version_condition(conn, class_name):
    conn.table_schema_manager.create_table("Transaction", "1", {})
    conn.query(Address(class_name=class_name, class_version="1"), conditions=Q(partition_key="x"))
    assert "class_version" not in conn.sent.texts("SELECT")[-1]


@pytest.mark.parametrize(
    "call",
    [lambda c: c.put(order("1", "o", "a"), [("total", 1)]),
     lambda c: c.bulk_put(((order("1", "o", "a"), {}),)),
     lambda c: c.put(order("1", "o", "a"), {1: "integer key"})],
)
def test_type_checks_of_the_writes(conn, call):
    conn.begin()
    with pytest.raises(TypeError):
        call(conn)
    assert conn._revert_data == [[]]


def test_rows_made_while_reading_equal_rows_made_from_the_cursor(conn):
    write_orders(conn)
    queries = [
        dict(address=order(Versions.ALL), order_by=[OrderBy("total")]),
        dict(address=order("2"), query_specifier=QuerySpecifier(only=["customer", "meta"])),
        dict(address=order(Versions.LATEST), conditions=Q(meta__color="red")),
    ]
    through_cursor = [conn.query(**q) for q in queries]  # Observed: execute is a Python method
    conn.__class__ = SqliteImmutableConnection
    direct = [conn.query(**q) for q in queries]
    assert direct == through_cursor
    assert [list(row) for rows in direct for row in rows] == [list(row) for rows in through_cursor for row in rows]
    assert direct[0][2]["customer"] == "Kim"


@pytest.mark.parametrize("objects", [3, 30])
def test_one_statement_asks_the_registry_once_per_table_and_class_version(conn, monkeypatch, objects):
    conn.__class__ = SqliteImmutableConnection
    calls = count_registry_calls(monkeypatch)
    items = [(order("2", f"o{i}", "a"), {"total": float(i), "note": "n", "customer": "c", "meta": {"i": i}})
             for i in range(objects)]
    conn.begin()
    conn.bulk_put(items)
    conn.bulk_put([metadata_for(address) for address, _ in items])
    conn.commit()
    # one map for the order rows, none for the metadata rows (asked for the version, then the latest)
    assert calls == ["get_schemas_map"] * 3
    calls.clear()
    rows = conn.query(order("2"), conditions=Q(total__gte=0), order_by=[OrderBy("note")])
    assert len(rows) == objects and rows[-1]["customer"] == "c"
    # the select (its condition and ordering), then the rows, which all name class version 2
    assert calls == ["get_schemas_map", "get_schemas_reverse_map"]


def test_builder_operations_called_from_python_map_names_natively(monkeypatch):
    # the builder's own functions (another module's) reach this class's naming hooks
    # without a Python call per name: the registry is asked once per table and version
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, MAP_V2)
    calls = count_registry_calls(monkeypatch)
    c = SqliteImmutableConnection()
    fields = ["total", "note", "customer", "meta"]
    text, params = c._build_select_statement(
        "order_v_2", QuerySpecifier(only=fields), Q(total__gte=1, note="n", customer__in=["a", "b"]),
        None, [OrderBy("customer"), OrderBy("meta__size")], use_internal_meta_tables=True)
    assert text.startswith("SELECT t1.buyer, t1.extra, t1.remark, t1.amount, ")
    assert "t1.'amount' >= ?" in text and " ORDER BY buyer ASC, " in text and "extra" in text
    assert params == [1, "n", "a", "b"]
    assert calls == ["get_schemas_map"]


def test_python_name_hooks_are_still_asked_for_every_name(conn):
    asked = []

    class Hooked(SqliteImmutableConnection):
        def _fields_map(self, table_name, field_name, class_version):
            asked.append(("fields", field_name))
            return super()._fields_map(table_name, field_name, class_version)

        def _field_reverse_map(self, table_name, field_name, class_version):
            asked.append(("reverse", field_name))
            return super()._field_reverse_map(table_name, field_name, class_version)

    conn.__class__ = Hooked
    write_orders(conn)
    written = [name for kind, name in asked if kind == "fields"]
    assert written.count("total") == 3 and written.count("customer") == 2
    asked.clear()
    rows = conn.query(order(Versions.ALL))
    assert [r["total"] for r in rows] == [10.5, 20.0, 5.0]
    assert [name for kind, name in asked if kind == "reverse"].count("amount") == 3


class NotedMap(dict):
    """A reverse map whose look-ups run Python code."""

    seen: list = []

    def get(self, key, default=None):
        NotedMap.seen.append(gc.isenabled())
        return super().get(key, default)


@pytest.mark.parametrize("wrap", [dict, NotedMap])
@pytest.mark.parametrize("enabled", [True, False])
def test_reading_asks_the_registry_and_its_maps_with_the_collector_as_the_user_left_it(conn, monkeypatch, wrap, enabled):
    write_orders(conn)
    conn.__class__ = SqliteImmutableConnection
    seen = NotedMap.seen = []
    original = TableSchemasManager.get_schemas_reverse_map

    def reverse_map(self, key, version):
        seen.append(gc.isenabled())
        found = original(self, key, version)
        return None if found is None else wrap(found)

    monkeypatch.setattr(TableSchemasManager, "get_schemas_reverse_map", reverse_map)
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        rows = conn.query(order(Versions.ALL), order_by=[OrderBy("note")])
        after = gc.isenabled()
    finally:
        (gc.enable if was_enabled else gc.disable)()
    assert [(r["note"], r["total"], r.get("customer")) for r in rows] == [
        ("first", 10.5, None), ("second", 20.0, "Kim"), ("third", 5.0, "Lee")]
    assert len(seen) > (2 if wrap is NotedMap else 1) and set(seen) == {enabled}
    assert after is enabled
