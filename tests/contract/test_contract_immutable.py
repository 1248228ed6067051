"""The immutable stores on every engine that has one: the historical layout with each
field stored under the column name of the framework's schema maps, rows read back
under the field names of their own class version, filtered, ordered, paged, counted
and reverted through the mapped columns. Each test has a database of its own; the
statements are read on the override route (a recording subclass, recording.py),
and tests that read none of them run on both routes."""
import json

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from contract_engines import ENGINES, IMMUTABLE, Spec
from immutable_data import metadata_for, order, orders_registered, write
from recording import ROUTES

# Version 1 stores "total", "note", "items" and "meta" under columns of their own
# names; version 2 adds "customer" under "buyer"; "tags" keeps its name.
MAP_V1 = {"total": "amount", "note": "remark", "items": "lines", "meta": "extra"}
MAP_V2 = {**MAP_V1, "customer": "buyer"}
FIELDS = {"total": float, "note": str, "items": dict, "meta": dict, "tags": dict}

ENGINE_PARAMS = [pytest.param(engine, id=engine.name, marks=list(engine.marks))
                 for engine in ENGINES.values() if IMMUTABLE.name in engine.classes]


@pytest.fixture(autouse=True)
def registries():
    yield from orders_registered(MAP_V1, MAP_V2)


@pytest.fixture(params=ENGINE_PARAMS)
def engine(request):
    return request.param


@pytest.fixture
def route():
    """The override route, whose statements the tests read; tests that do not read
    them run on both routes (parametrized by name)."""
    return "override"


class Orders:
    """An immutable store of the class "Order" (class versions 1 and 2) in a database
    of its own, and the engine's own client on that database."""

    def __init__(self, engine, conn, args):
        self.engine, self.conn, self._args = engine, conn, args

    def stored(self, statement, *values):
        """The rows of a statement run beside the store (`?` marks a value)."""
        return [tuple(row) for row in self.engine.raw(self._args, statement.replace("?", self.engine.marker), values)]

    def name(self, text):
        """`text` quoted as the engine's statements quote a name."""
        return f"{self.engine.quote}{text}{self.engine.quote}"

    def values(self, count):
        return ", ".join([self.engine.marker] * count)


@pytest.fixture
def orders(engine, route, request):
    args = engine.connect_args(request)
    conn = Spec(engine, IMMUTABLE, route).store_class()()
    conn.connect(*args)
    conn.prepare_connection()
    service = conn.table_schema_manager
    service.create_table("Order", "1", engine.columns(FIELDS))
    service.create_table("Order", "2", engine.columns({**FIELDS, "customer": str}))
    if route == "override":
        conn.sent.clear()
    yield Orders(engine, conn, args)
    if conn._connection is not None:
        conn.disconnect()


META_1 = {"color": "red", "size": 3, "ratio": 0.5, "rush": True, "city": "Zürich", "deep": {"deeper": {"code": "k1"}}}
ORDERS = [
    (order("1", "o1", "a"), {"total": 10.5, "note": "first", "items": ["pen"], "meta": META_1, "tags": ["pen"]}),
    (order("2", "o2", "a"), {"total": 20.0, "note": 'say "hi"', "customer": "Kim",
                             "meta": {"color": "blue", "size": 12, "ratio": 2.25, "rush": False, "city": "Oslo",
                                      "deep": {"deeper": {"code": "k2"}}}}),
    (order("2", "o3", "a"), {"total": 5.0, "note": "it's", "customer": "Lee",
                             "meta": {"color": "red", "size": 2, "ratio": 1.5, "rush": True, "city": "Tōkyō",
                                      "deep": {"deeper": {"code": 'k"3'}}}}),
]


def write_orders(conn):
    """The first order by put, the others by bulk_put, in one transaction."""
    conn.begin()
    first, data = ORDERS[0]
    conn.put(first, data)
    conn.put(*metadata_for(first))
    conn.bulk_put(ORDERS[1:])
    conn.bulk_put([metadata_for(address) for address, _ in ORDERS[1:]])
    conn.commit()
    conn.on_transaction_complete()


def test_rows_are_stored_under_the_mapped_columns(orders):
    write_orders(orders.conn)
    text = orders.engine.json_text
    assert orders.stored(f"SELECT amount, remark, {text('lines')}, {text('extra')}, {text('tags')}, partition_key, "
                         "range_key FROM order_v_1") == [
        (10.5, "first", '["pen"]', json.dumps(META_1), '["pen"]', "o1", "a")]
    assert orders.stored("SELECT buyer, amount, remark FROM order_v_2 ORDER BY amount") == [
        ("Lee", 5.0, "it's"), ("Kim", 20.0, 'say "hi"')]
    columns = ", ".join(orders.name(c) for c in ("amount", "remark", "lines", "extra", "tags", "partition_key",
                                                 "range_key"))
    assert orders.conn.sent.texts(f"INSERT INTO {orders.name('order_v_1')}") == [
        f"INSERT INTO {orders.name('order_v_1')} ({columns}) VALUES ({orders.values(7)}){RETURNING[orders.engine.name]}"]


@pytest.mark.parametrize("route", ROUTES)
def test_query_round_trip_with_mapped_names(orders):
    conn = orders.conn
    write_orders(conn)
    rows = conn.query(order(Versions.ALL), order_by=[OrderBy("total", OrderDirection.DESC)])
    assert [r["total"] for r in rows] == [20.0, 10.5, 5.0]
    assert list(rows[1])[:4] == ["total", "note", "items", "meta"]
    assert rows[1]["items"] == ["pen"] and rows[1]["meta"] == META_1 and rows[1]["tags"] == ["pen"]
    assert rows[0]["customer"] == "Kim" and "buyer" not in rows[0] and "amount" not in rows[0]
    assert (rows[0]["_object_id"], rows[0]["_object_version"]) == ("o2", "a")
    assert rows[0]["_metadata"]["address"]["class_version"] == "2"
    assert rows[0]["_metadata"]["next_version"] is None
    only = conn.query(order("2"), QuerySpecifier(only=["customer"]), order_by=[OrderBy("customer")])
    assert [r["customer"] for r in only] == ["Kim", "Lee"] and "total" not in only[0]


@pytest.mark.parametrize("route", ROUTES)
def test_rows_map_back_with_their_own_class_version(orders):
    # the column "label" holds the field "title" in version 1 and "name" in version 2
    TableSchemasManager.set_schemas_map("order", "1", {"title": "label"})
    TableSchemasManager.set_schemas_map("order", "2", {"name": "label"})
    conn = orders.conn
    for class_version, object_id in (("1", "x"), ("2", "y")):
        orders.stored(f"ALTER TABLE order_v_{class_version} ADD COLUMN label {orders.engine.type_of(str)}")
        orders.stored(f"INSERT INTO order_v_{class_version} (label, partition_key, range_key) VALUES (?, ?, 'a')",
                      object_id.upper(), object_id)
        conn.begin()
        conn.put(*metadata_for(order(class_version, object_id, "a")))
        conn.commit()
    rows = conn.query(order(Versions.ALL))
    assert [(r.get("title"), r.get("name")) for r in rows] == [("X", None), (None, "Y")]


def test_selections_orderings_and_nested_paths_are_mapped(orders):
    conn = orders.conn
    write_orders(conn)
    address = order(Versions.ALL)
    rows = conn.query(address, QuerySpecifier(only=["total", "meta"]), Q(meta__color="red"), None,
                      [OrderBy("meta__size")])
    assert [(r["total"], r["meta"]["size"]) for r in rows] == [(5.0, 2), (10.5, 3)]
    assert all("note" not in r for r in rows)
    assert conn.sent.texts("SELECT")[-1].startswith("SELECT t1.extra, t1.amount, ")
    rows = conn.query(address, conditions=Q(total__gte=10, note__icontains="SAY"))
    assert [r["note"] for r in rows] == ['say "hi"']
    assert conn.count(address, Q(total__gte=10)) == 2


class Differs:
    """A result, and by engine name what an engine gives instead."""

    def __init__(self, expected, **differences):
        self.expected, self.differences = expected, differences

    @staticmethod
    def on(expected, engine):
        if isinstance(expected, Differs):
            return expected.differences.get(engine.name, expected.expected)
        return expected


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "conditions, expected",
    [
        (Q(meta__size=12), ["o2"]),
        (Q(meta__size__gt=2), ["o1", "o2"]),
        (Q(meta__size__in=[2, 3]), ["o1", "o3"]),
        (Q(meta__ratio__gte=1.5), ["o2", "o3"]),
        (Q(meta__ratio=2.25), ["o2"]),
        (Q(meta__rush=True), ["o1", "o3"]),
        (Q(meta__rush=False), ["o2"]),
        (Q(meta__city="Zürich"), ["o1"]),
        (Q(meta__city="Tōkyō"), ["o3"]),
        (Q(meta__city__icontains="ÜRI"), Differs(["o1"], sqlite=[])),  # SQLite folds ASCII letters only
        (Q(meta__city__istartswith="zü"), ["o1"]),
        (Q(meta__deep__deeper__code="k2"), ["o2"]),
        (Q(meta__deep__deeper__code='k"3'), ["o3"]),
        (Q(meta__deep__deeper__code__startswith="k"), ["o1", "o2", "o3"]),
        (Q(note='say "hi"'), ["o2"]),
        (Q(note="it's") | Q(total__lt=6), ["o3"]),
        (~Q(meta__city="Oslo"), ["o1", "o3"]),
        (Q(_address__object_id="o3"), ["o3"]),
        (Q(_metadata__is_deleted=False), ["o1", "o2", "o3"]),
        (Q(_metadata__address__class_version="2"), ["o2", "o3"]),
    ],
)
def test_filters_through_mapped_columns(orders, conditions, expected):
    write(orders.conn, ORDERS)
    rows = orders.conn.query(order(Versions.ALL), conditions=conditions, order_by=[OrderBy("_address__object_id")])
    assert [r["_object_id"] for r in rows] == Differs.on(expected, orders.engine)


def paged(conn, limit, offset):
    return [r["_object_id"] for r in conn.query(order(Versions.ALL), pagination=NumberPaginator(limit=limit, offset=offset),
                                                order_by=[OrderBy("total")])]


@pytest.mark.parametrize("route", ROUTES)
def test_pages_are_cut_once_from_the_merged_rows_of_all_versions(orders):
    # totals interleave between the two class versions
    items = [(order("1" if i % 2 else "2", f"p{i:02}", "a"), {"total": float(i), "customer": "c"})
             for i in range(10)]
    write(orders.conn, items)
    everything = [f"p{i:02}" for i in range(10)]
    assert paged(orders.conn, 3, 0) == everything[0:3]
    assert paged(orders.conn, 3, 3) == everything[3:6]
    assert paged(orders.conn, 3, 6) == everything[6:9]
    assert paged(orders.conn, 3, 9) == everything[9:]
    assert paged(orders.conn, 4, 12) == []
    assert paged(orders.conn, 20, 0) == everything


def test_each_class_version_is_read_with_its_own_condition_and_the_page_cut_after(orders):
    conn = orders.conn
    write_orders(conn)
    conn.sent.clear()
    rows = conn.query(order(Versions.ALL), pagination=NumberPaginator(limit=2, offset=1), order_by=[OrderBy("total")])
    assert [r["total"] for r in rows] == [10.5, 20.0]
    selects = conn.sent.texts("SELECT")
    assert len(selects) == 2
    assert all("class_version" in s and f"LIMIT {orders.engine.marker}" not in s for s in selects)


def test_the_class_version_condition_keeps_a_query_to_its_own_rows_and_count_adds_none(orders):
    conn = orders.conn
    write_orders(conn)
    stray = order("1", "stray", "a")  # a row of the version 1 table whose metadata names version 2
    conn.begin()
    conn.put(stray, {"total": 99.0})
    conn.put(*metadata_for(stray, class_version="2"))
    conn.commit()
    assert [r["_object_id"] for r in conn.query(order("1"))] == ["o1"]
    assert conn.count(order("1")) == 2
    assert conn.count(order(Versions.ALL), Q(total__gte=10)) == 3
    counts = conn.sent.texts("SELECT COUNT(")
    assert counts and all("GROUP BY" not in q and "class_version" not in q for q in counts)


# The deletes of the test below, by engine: SQLite's inner rollback deletes what its
# emulated level wrote, PostgreSQL's returns to the savepoint.
# Each DELETE names the row's keys and the handle of the row the level wrote (SQLite's
# rowid, from its preupdate hook; PostgreSQL's ctid, which the INSERT returns).
MAPPED_DELETES = {
    "sqlite": ["DELETE FROM order_v_1 WHERE `partition_key` = ? AND `range_key` = ? AND `rowid` = ?",
               "DELETE FROM order_v_2 WHERE `partition_key` = ? AND `range_key` = ? AND `rowid` = ?"],
    "postgres": ['DELETE FROM "order_v_2" WHERE "partition_key" = %s AND "range_key" = %s AND "ctid" = %s'],
}
RETURNING = {"sqlite": "", "postgres": " RETURNING ctid"}


def test_inner_rollback_and_revert_delete_the_mapped_rows(orders):
    conn = orders.conn
    conn.begin()
    conn.put(order("1", "o1", "a"), {"total": 1.0})
    conn.begin()
    conn.put(order("1", "o2", "a"), {"total": 2.0})
    conn.rollback()  # the inner level's write goes
    conn.begin()
    conn.put(order("2", "o3", "a"), {"total": 3.0, "customer": "Kim"})
    conn.revert()  # deletes through the mapped DELETE
    conn.commit()
    assert orders.stored("SELECT partition_key FROM order_v_1") == [("o1",)]
    assert orders.stored("SELECT count(*) FROM order_v_2") == [(0,)]
    assert conn.sent.texts("DELETE") == MAPPED_DELETES[orders.engine.name]


def test_mended_behaviours_hold_here_too(orders):
    conn = orders.conn
    with pytest.raises(OrvaneConnectionError, match="^No active transaction$"):
        conn.revert()
    write(conn, ORDERS)
    assert conn.query(order(Versions.ALL), conditions=Q(total__in=[])) == []
    assert conn.count(order(Versions.ALL), Q(total__in=[])) == 0
    with pytest.raises(ValueError):
        conn.query(order("1"), pagination=NumberPaginator(limit=-1, offset=0))
    conn.begin()
    with pytest.raises(ValueError):
        conn.bulk_put([(order("1", "a", "1"), {}), (order("2", "b", "1"), {})])
    conn.put(order("1", "n1", "a"), {"total": 1.0})
    with pytest.raises(OrvaneConnectionError):
        conn.put(order("1", "n1", "a"), {"total": 1.0})
    assert len(conn._revert_data[-1]) == 1
    conn.disconnect()
    assert conn._revert_data == []
    assert getattr(conn, "_savepoints", []) == []  # an engine that nests savepoints names none



# A map whose columns are also its fields' names is applied once in every write: a field
# is stored under its own column, not under the column of the field its column names.
@pytest.mark.parametrize("schema_map, fields, data, condition", [
    ({"total": "customer", "customer": "total"}, {"total": float, "customer": str}, {"total": 5.0, "customer": "Kim"},
     Q(customer="Kim")),
    ({"a": "b", "b": "c"}, {"a": str, "b": str}, {"a": "x", "b": "y"}, Q(b="y")),
], ids=["swapped", "chained"])
@pytest.mark.parametrize("bulk", [False, True], ids=["put", "bulk_put"])
def test_a_schema_map_is_applied_once(orders, schema_map, fields, data, condition, bulk):
    ClassVersionManager.register_class_versions("Swap", ["1"])
    for version in ("1", Versions.LATEST):
        TableSchemasManager.set_schemas_map("swap", version, schema_map)
    orders.conn.table_schema_manager.create_table("Swap", "1", orders.engine.columns(fields))
    where = Address(class_name="Swap", class_version="1", object_id="s1", object_version="1")
    orders.conn.begin()
    if bulk:
        orders.conn.bulk_put([(where, data)])
    else:
        orders.conn.put(where, data)
    orders.conn.put(*metadata_for(where))
    orders.conn.commit()
    columns = ", ".join(orders.name(schema_map[f]) for f in data)
    assert orders.stored(f"SELECT {columns} FROM swap_v_1") == [tuple(data.values())]
    swap = Address(class_name="Swap", class_version="1")
    [row] = orders.conn.query(swap, conditions=condition)
    assert {f: row[f] for f in data} == data
    assert orders.conn.count(swap, condition) == 1
