"""PostgresImmutableConnection on a real PostgreSQL server: rows under the column names
of the schema maps, read back per class version, filtered, grouped, paged and reverted."""
import secrets

import psycopg
import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from immutable_data import metadata_for, order
from recording import ROUTES, on_route

# Version 1 stores "total" and "note" under their own column names; version 2 adds
# "customer" under "buyer"; every version stores "profile" as "prof".
MAP_V1 = {"total": "amount", "note": "remark", "profile": "prof"}
MAP_V2 = {**MAP_V1, "customer": "buyer"}
FIELDS = {"total": "double precision", "note": "text", "profile": "json", "tags": "json"}


@pytest.fixture(autouse=True)
def registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    ClassVersionManager.register_class_versions("Order", ["1", "2"])
    TableSchemasManager.set_schemas_map("order", "1", MAP_V1)
    TableSchemasManager.set_schemas_map("order", "2", MAP_V2)
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, MAP_V2)
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


@pytest.fixture
def schema(pg_env):
    """A schema of its own for each test, first on the connections' search path."""
    name = "t_" + secrets.token_hex(6)
    with psycopg.connect(pg_env.dsn(), autocommit=True) as db:
        db.execute(f"CREATE SCHEMA {name}")
    yield name
    with psycopg.connect(pg_env.dsn(), autocommit=True) as db:
        db.execute(f"DROP SCHEMA {name} CASCADE")


@pytest.fixture
def peer(pg_env, schema):
    """A psycopg connection on the same schema, to see what was stored."""
    with psycopg.connect(pg_env.dsn(), autocommit=True, options=f"-csearch_path={schema}") as db:
        yield db


@pytest.fixture
def route():
    """The override route, whose statements the tests read; reads that do not read
    them run on both routes (parametrized by name)."""
    return "override"


@pytest.fixture
def conn(schema, route):
    c = on_route(PostgresImmutableConnection, route)()
    c.connect(options=f"-csearch_path={schema}")
    c.prepare_connection()
    service = c.table_schema_manager
    service.create_table("Order", "1", FIELDS)
    service.create_table("Order", "2", {**FIELDS, "customer": "text"})
    if route == "override":
        c.sent.clear()
    yield c
    if c._connection is not None:
        c.disconnect()


def write(conn, items, prior=None):
    """Writes (address, data) pairs with their metadata rows in one transaction."""
    conn.begin()
    for address, data in items:
        conn.put(address, data)
        conn.put(*metadata_for(address, prior))
    conn.commit()
    conn.on_transaction_complete()


ORDERS = [
    (order("1", "o1", "a"), {"total": 10.5, "note": "first", "tags": ["pen"],
                             "profile": {"size": 3, "ratio": 0.5, "rush": True, "city": "Zürich",
                                         "deep": {"deeper": {"code": "k1"}}}}),
    (order("2", "o2", "a"), {"total": 20.0, "note": 'say "hi"', "customer": "Kim",
                             "profile": {"size": 12, "ratio": 2.25, "rush": False, "city": "Oslo",
                                         "deep": {"deeper": {"code": "k2"}}}}),
    (order("2", "o3", "a"), {"total": 5.0, "note": "it's", "customer": "Lee",
                             "profile": {"size": 2, "ratio": 1.5, "rush": True, "city": "Tōkyō",
                                         "deep": {"deeper": {"code": 'k"3'}}}}),
]


def test_rows_are_stored_under_the_mapped_columns(conn, peer):
    write(conn, ORDERS[:1])
    conn.begin()
    conn.bulk_put(ORDERS[1:])
    conn.bulk_put([metadata_for(a) for a, _ in ORDERS[1:]])
    conn.commit()
    assert peer.execute("SELECT amount, remark, tags::text, partition_key, range_key FROM order_v_1").fetchall() == [
        (10.5, "first", '["pen"]', "o1", "a")]
    assert peer.execute("SELECT buyer, amount, remark FROM order_v_2 ORDER BY amount").fetchall() == [
        ("Lee", 5.0, "it's"), ("Kim", 20.0, 'say "hi"')]
    inserts = conn.sent.texts('INSERT INTO "order_v_1"')
    assert inserts == ['INSERT INTO "order_v_1" ("amount", "remark", "tags", "prof", "partition_key", "range_key") '
                       "VALUES (%s, %s, %s, %s, %s, %s)"]


@pytest.mark.parametrize("route", ROUTES)
def test_query_round_trip_with_mapped_names(conn):
    write(conn, ORDERS)
    rows = conn.query(order(Versions.ALL), order_by=[OrderBy("total", OrderDirection.DESC)])
    assert [r["total"] for r in rows] == [20.0, 10.5, 5.0]
    assert rows[0]["customer"] == "Kim" and "buyer" not in rows[0] and "amount" not in rows[0]
    assert rows[1]["tags"] == ["pen"] and rows[1]["profile"]["city"] == "Zürich"
    assert (rows[0]["_object_id"], rows[0]["_object_version"]) == ("o2", "a")
    assert rows[0]["_metadata"]["address"]["class_version"] == "2"
    assert rows[0]["_metadata"]["next_version"] is None
    only = conn.query(order("2"), QuerySpecifier(only=["customer"]), order_by=[OrderBy("customer")])
    assert [r["customer"] for r in only] == ["Kim", "Lee"] and "total" not in only[0]


def test_distinct_fields_give_one_row_per_value_of_their_columns(conn):
    write(conn, ORDERS + [(order("2", "o4", "a"), {"total": 7.0, "customer": "Kim"})])
    rows = conn.query(order("2"), QuerySpecifier(only=["customer", "total"], distinct=["customer"]),
                      order_by=[OrderBy("total")])
    assert sorted((r["customer"], r["total"]) for r in rows) == [("Kim", 7.0), ("Lee", 5.0)]
    assert conn.sent.texts("SELECT")[-1].startswith("SELECT DISTINCT ON (t1.buyer) t1.buyer, t1.amount, ")


@pytest.mark.parametrize("route", ROUTES)
def test_rows_map_back_with_their_own_class_version(conn, peer):
    # the column "label" holds the field "title" in version 1 and "name" in version 2
    TableSchemasManager.set_schemas_map("order", "1", {"title": "label"})
    TableSchemasManager.set_schemas_map("order", "2", {"name": "label"})
    for class_version, object_id in (("1", "x"), ("2", "y")):
        peer.execute(f"ALTER TABLE order_v_{class_version} ADD COLUMN label text")
        peer.execute(f"INSERT INTO order_v_{class_version} (label, partition_key, range_key) VALUES (%s, %s, 'a')",
                     (object_id.upper(), object_id))
        write_meta = metadata_for(order(class_version, object_id, "a"))
        conn.begin()
        conn.put(*write_meta)
        conn.commit()
    rows = conn.query(order(Versions.ALL))
    assert [(r.get("title"), r.get("name")) for r in rows] == [("X", None), (None, "Y")]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "conditions, expected",
    [
        (Q(profile__size=12), ["o2"]),
        (Q(profile__size__gt=2), ["o1", "o2"]),
        (Q(profile__size__in=[2, 3]), ["o1", "o3"]),
        (Q(profile__ratio__gte=1.5), ["o2", "o3"]),
        (Q(profile__ratio=2.25), ["o2"]),
        (Q(profile__rush=True), ["o1", "o3"]),
        (Q(profile__rush=False), ["o2"]),
        (Q(profile__city="Zürich"), ["o1"]),
        (Q(profile__city="Tōkyō"), ["o3"]),
        (Q(profile__city__icontains="ÜRI"), ["o1"]),
        (Q(profile__city__istartswith="zü"), ["o1"]),
        (Q(profile__deep__deeper__code="k2"), ["o2"]),
        (Q(profile__deep__deeper__code='k"3'), ["o3"]),
        (Q(profile__deep__deeper__code__startswith="k"), ["o1", "o2", "o3"]),
        (Q(note='say "hi"'), ["o2"]),
        (Q(note="it's") | Q(total__lt=6), ["o3"]),
        (~Q(profile__city="Oslo"), ["o1", "o3"]),
        (Q(_address__object_id="o3"), ["o3"]),
        (Q(_metadata__is_deleted=False), ["o1", "o2", "o3"]),
        (Q(_metadata__address__class_version="2"), ["o2", "o3"]),
    ],
)
def test_filters_through_mapped_columns_on_the_server(conn, conditions, expected):
    write(conn, ORDERS)
    rows = conn.query(order(Versions.ALL), conditions=conditions, order_by=[OrderBy("_address__object_id")])
    assert [r["_object_id"] for r in rows] == expected


def test_nested_orderings_are_grouped_and_sorted_on_the_server(conn):
    write(conn, ORDERS)
    rows = conn.query(order("2"), order_by=[OrderBy("profile__city", OrderDirection.DESC)])
    assert [r["profile"]["city"] for r in rows] == ["Tōkyō", "Oslo"]
    select = conn.sent.texts("SELECT")[-1]
    assert " GROUP BY t1.partition_key, t1.range_key, " in select and '"prof"' in select


def paged(conn, limit, offset, **kwargs):
    return [r["_object_id"] for r in conn.query(order(Versions.ALL), pagination=NumberPaginator(limit=limit, offset=offset),
                                                order_by=[OrderBy("total")], **kwargs)]


@pytest.mark.parametrize("route", ROUTES)
def test_pages_are_cut_once_from_the_merged_rows_of_all_versions(conn):
    # totals interleave between the two class versions
    items = [(order("1" if i % 2 else "2", f"p{i:02}", "a"), {"total": float(i), "customer": "c"})
             for i in range(10)]
    write(conn, items)
    everything = [f"p{i:02}" for i in range(10)]
    assert paged(conn, 3, 0) == everything[0:3]
    assert paged(conn, 3, 3) == everything[3:6]
    assert paged(conn, 3, 6) == everything[6:9]
    assert paged(conn, 3, 9) == everything[9:]
    assert paged(conn, 4, 12) == []
    assert paged(conn, 20, 0) == everything


@pytest.mark.parametrize("route", ROUTES)
def test_latest_version_condition(conn):
    first = order("2", "o1", "a")
    second = order("2", "o1", "b")
    write(conn, [(first, {"total": 1.0})])
    write(conn, [(second, {"total": 2.0})], prior="a")
    write(conn, [(order("2", "o2", "a"), {"total": 3.0})])
    latest = conn.query(order("2"), conditions=Q(_address__object_version=Versions.LATEST),
                        order_by=[OrderBy("total")])
    assert [(r["_object_id"], r["_object_version"]) for r in latest] == [("o1", "b"), ("o2", "a")]
    everything = conn.query(order("2"), conditions=Q(_address__object_version=Versions.ALL))
    assert len(everything) == 3
    assert conn.query(order("2"), conditions=Q(_address__object_version="a"), order_by=[OrderBy("total")])[0][
        "_metadata"]["next_version"] == "b"


@pytest.mark.parametrize("stored, matches", [('{"next_version": null}', True), ('{"next_version": ""}', True),
                                             ("{}", True), ('{"next_version": "b"}', False)])
def test_latest_version_test_without_the_join(conn, peer, stored, matches):
    peer.execute('CREATE TABLE "note_reference" (partition_key text, _metadata json)')
    peer.execute("INSERT INTO note_reference VALUES ('x', %s)", (stored,))
    text, params = conn._get_conditions_statement("note_reference", Q(_address__object_version=Versions.LATEST),
                                                  is_internal_table=True)
    assert params == []
    rows = conn.execute('SELECT partition_key FROM "note_reference" WHERE ' + text).fetchall()
    assert [tuple(r) for r in rows] == ([("x",)] if matches else [])


def test_count_adds_no_class_version_condition(conn):
    write(conn, ORDERS)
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


def test_inner_rollback_and_revert_delete_the_mapped_rows(conn, peer):
    conn.begin()
    conn.put(order("1", "o1", "a"), {"total": 1.0})
    conn.begin()
    conn.put(order("1", "o2", "a"), {"total": 2.0})
    conn.rollback()  # back to the savepoint
    conn.begin()
    conn.put(order("2", "o3", "a"), {"total": 3.0, "customer": "Kim"})
    conn.revert()  # deletes through the mapped DELETE
    conn.commit()
    assert peer.execute("SELECT partition_key FROM order_v_1").fetchall() == [("o1",)]
    assert peer.execute("SELECT count(*) FROM order_v_2").fetchone() == (0,)
    assert conn.sent.texts("DELETE") == ['DELETE FROM "order_v_2" WHERE "partition_key" = %s AND "range_key" = %s']


def test_a_text_value_for_a_json_column_is_passed_unchanged(conn, peer):
    conn.begin()
    conn.put(order("1", "o1", "a"), {"total": 1.0, "tags": '{"kept": "as given"}'})
    conn.commit()
    assert peer.execute("SELECT tags::text FROM order_v_1").fetchone() == ('{"kept": "as given"}',)
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT INTO"):
        conn.put(order("1", "o2", "a"), {"total": 1.0, "tags": "not json"})
    conn.rollback()


def test_mended_behaviours_hold_here_too(conn):
    write(conn, ORDERS)
    assert conn.query(order(Versions.ALL), conditions=Q(total__in=[])) == []
    assert conn.count(order(Versions.ALL), Q(total__in=[])) == 0
    with pytest.raises(ValueError):
        conn.query(order("1"), pagination=NumberPaginator(limit=-1, offset=0))
    conn.begin()
    with pytest.raises(ValueError):
        conn.bulk_put([(order("1", "a", "1"), {}), (order("2", "b", "1"), {})])
    conn.rollback()
    conn.disconnect()
    assert (conn._revert_data, conn._savepoints) == ([], [])
