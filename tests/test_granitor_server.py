"""PostgresImmutableConnection on a real PostgreSQL server: what only this store does
(distinct rows, nested orderings grouped on the server, the latest-version test,
JSON text values). What every immutable store does is in
tests/contract/test_contract_immutable.py."""
import secrets

import psycopg
import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from immutable_data import order, orders_registered, write
from recording import ROUTES, on_route

# Version 1 stores "total" and "note" under their own column names; version 2 adds
# "customer" under "buyer"; every version stores "profile" as "prof".
MAP_V1 = {"total": "amount", "note": "remark", "profile": "prof"}
MAP_V2 = {**MAP_V1, "customer": "buyer"}
FIELDS = {"total": "double precision", "note": "text", "profile": "json", "tags": "json"}


@pytest.fixture(autouse=True)
def registries():
    yield from orders_registered(MAP_V1, MAP_V2)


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


def test_distinct_fields_give_one_row_per_value_of_their_columns(conn):
    write(conn, ORDERS + [(order("2", "o4", "a"), {"total": 7.0, "customer": "Kim"})])
    rows = conn.query(order("2"), QuerySpecifier(only=["customer", "total"], distinct=["customer"]),
                      order_by=[OrderBy("total")])
    assert sorted((r["customer"], r["total"]) for r in rows) == [("Kim", 7.0), ("Lee", 5.0)]
    assert conn.sent.texts("SELECT")[-1].startswith("SELECT DISTINCT ON (t1.buyer) t1.buyer, t1.amount, ")


def test_nested_orderings_are_grouped_and_sorted_on_the_server(conn):
    write(conn, ORDERS)
    rows = conn.query(order("2"), order_by=[OrderBy("profile__city", OrderDirection.DESC)])
    assert [r["profile"]["city"] for r in rows] == ["Tōkyō", "Oslo"]
    select = conn.sent.texts("SELECT")[-1]
    assert " GROUP BY t1.partition_key, t1.range_key, " in select and '"prof"' in select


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


def test_a_text_value_for_a_json_column_is_passed_unchanged(conn, peer):
    conn.begin()
    conn.put(order("1", "o1", "a"), {"total": 1.0, "tags": '{"kept": "as given"}'})
    conn.commit()
    assert peer.execute("SELECT tags::text FROM order_v_1").fetchone() == ('{"kept": "as given"}',)
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT INTO"):
        conn.put(order("1", "o2", "a"), {"total": 1.0, "tags": "not json"})
    conn.rollback()


