"""Queries, counts and nested field filters of PostgresStateConnection, on a real
PostgreSQL server."""
import gc

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations import kestrune
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import Lookup, OrderDirection
from orvane_utils.query.utils import Q
from state_store import address, conn, reader, state_env  # noqa: F401

P = address("")


def meta(version, next_version="missing"):
    m = {"address": {"class_version": "1", "object_version": version}}
    if next_version != "missing":
        m["next_version"] = next_version
    return m


@pytest.fixture
def people(conn, reader):
    reader.seed(
        a={"name": "Ann", "age": 30, "data": {"age": 30, "rank": "b", "flag": True, "name": "Ann",
                                               "geo": {"lat": 1.5, "deep": {"x": "é\"q"}}},
           "_metadata": meta("1", None)},
        b={"name": "Bo", "age": 40, "data": {"age": None, "rank": "a", "flag": False,
                                              "name": "bob", "geo": {"lat": 2.5}},
           "_metadata": meta("2", "")},
        c={"name": "Cy", "age": 50, "data": {"age": 7, "rank": "c", "name": "Cyan"},
           "_metadata": meta("3", "4")},
        d={"name": "Di", "age": None, "_metadata": meta("1")},
    )
    conn.sent.clear()
    return conn


def ids(rows):
    return sorted(row["_object_id"] for row in rows)


# ---------------------------------------------------------------- statements


@pytest.mark.parametrize("kwargs, statement, params", [
    ({}, 'SELECT * FROM "person" t1', ()),
    ({"query_specifier": QuerySpecifier(only=["name", "age"]),
      "pagination": NumberPaginator(limit=10)},
     'SELECT _metadata, age, name FROM "person" t1 LIMIT %s OFFSET %s', (10, 0)),
    ({"order_by": [OrderBy("name", OrderDirection.ASC)],
      "pagination": NumberPaginator(limit=5, offset=20)},
     'SELECT * FROM "person" t1 ORDER BY name ASC NULLS FIRST LIMIT %s OFFSET %s', (5, 20)),
    ({"conditions": Q(age__gte=40, name="Bo")},
     'SELECT * FROM "person" t1 WHERE age >= %s AND name = %s', (40, "Bo")),
    ({"pagination": NumberPaginator(limit=None, offset=3)}, 'SELECT * FROM "person" t1', ()),
    # the row's version is the one its metadata's address names
    ({"conditions": Q(_address__class_version="1") & Q(_address__object_version="7")},
     'SELECT * FROM "person" t1 WHERE cast((t1."_metadata"::json->\'address\'->>\'object_version\')'
     '::text as text) = %s', ("7",)),
])
def test_query_statements(people, kwargs, statement, params):
    people.query(P, **kwargs)
    assert people.sent[0] == (statement, params)


@pytest.mark.parametrize("conditions, statement, params", [
    (None, 'SELECT COUNT(*) FROM "person" t1', ()),
    (Q(age__gt=35), 'SELECT COUNT(*) FROM "person" t1 WHERE age > %s', (35,)),
])
def test_count_statements(people, conditions, statement, params):
    people.count(P, conditions)
    assert people.sent == [(statement, params)]


def test_rows_and_counts(people):
    rows = people.query(P, conditions=Q(name="Ann"))
    assert rows == [{"name": "Ann", "age": 30, "score": None, "note": None, "tags": None,
                     "data": {"age": 30, "rank": "b", "flag": True, "name": "Ann",
                              "geo": {"lat": 1.5, "deep": {"x": "é\"q"}}},
                     "_metadata": meta("1", None), "_object_id": "a", "_object_version": "1"}]
    assert ids(people.query(P)) == ["a", "b", "c", "d"]
    assert people.query(P, pagination=NumberPaginator(limit=0)) == []
    page = people.query(P, order_by=[OrderBy("age", OrderDirection.DESC)],
                        pagination=NumberPaginator(limit=2, offset=1))
    assert [row["_object_id"] for row in page] == ["b", "a"]  # NULL sorts last descending
    assert people.count(P) == 4
    assert people.count(P, Q(age__lt=45)) == 2
    selected = people.query(P, query_specifier=QuerySpecifier(only=["name"]),
                            conditions=Q(name="Bo"))
    assert selected == [{"name": "Bo", "_metadata": meta("2", ""), "_object_version": "2"}]


def test_cursor_pagination_is_refused_before_any_statement(people):
    with pytest.raises(OrvaneConnectionError, match="^Cursor pagination is not supported$"):
        people.query(P, pagination=CursorPaginator())
    assert people.sent == []


def test_get_record_reads_by_object_id(people):
    assert people._get_record(address("c"))["name"] == "Cy"
    assert people.sent[0] == ('SELECT * FROM "person" t1 WHERE partition_key = %s', ("c",))


# ---------------------------------------------------------------- nested filters


@pytest.mark.parametrize("conditions, expected", [
    (Q(data__age__gt=20), ["a"]),                     # integer; JSON null compares as NULL
    (Q(data__age__lt=10), ["c"]),
    (Q(data__geo__lat=1.5), ["a"]),                   # two steps, real
    (Q(data__geo__lat__gte=2.0), ["b"]),
    (Q(data__geo__deep__x="é\"q"), ["a"]),            # three steps, non-ASCII and a quote
    (Q(data__flag=True), ["a"]),                      # boolean
    (Q(data__flag=False), ["b"]),
    (Q(data__name="bob"), ["b"]),                     # text
    (Q(data__name__icontains="AN"), ["a", "c"]),
    (Q(data__name__startswith="Cy"), ["c"]),
    (Q(data__age__in=[7, 30]), ["a", "c"]),           # IN with numbers
    (Q(data__name__in=["Ann", "bob"]), ["a", "b"]),
    (Q(data__geo__isnull=True), ["c", "d"]),           # objects and numbers at the path
    (Q(data__age__isnull=False), ["a", "c"]),
    (Q(_address__object_id="b"), ["b"]),
    (Q(_address__object_id__in=["a", "d"]), ["a", "d"]),
    (Q(_address__object_version=Versions.LATEST), ["a", "b"]),  # next_version null or empty
    (Q(_address__object_version=Versions.ALL), ["a", "b", "c", "d"]),
    (Q(data__name=Versions.ALL.value), ["a", "b", "c", "d"]),   # the ALL text drops any filter
    (Q(_metadata__address__object_version="3"), ["c"]),
    (Q(_address__object_version="3"), ["c"]),        # the version the row's metadata names
    (Q(_address__object_version__in=["1", "3"]), ["a", "c", "d"]),
    (Q(name__in=[]), []),                             # an empty IN matches nothing
    (~Q(name__in=[]), ["a", "b", "c", "d"]),
    (Q(data__rank="a") | Q(age=50), ["b", "c"]),
])
def test_nested_filters_on_the_server(people, conditions, expected):
    assert ids(people.query(P, conditions=conditions)) == expected
    assert people.count(P, conditions) == len(expected)


def test_ordering_by_a_nested_path_sorts_by_kind_then_value(people):
    rows = people.query(P, conditions=Q(data__rank__isnull=False),
                        order_by=[OrderBy("data__rank", OrderDirection.ASC)])
    assert [row["_object_id"] for row in rows] == ["b", "a", "c"]
    # no value first (b holds null, d no data), then 7 and 30, numbers as numbers
    rows = [row["_object_id"] for row in people.query(P, order_by=[OrderBy("data__age", OrderDirection.ASC)])]
    assert sorted(rows[:2]) == ["b", "d"] and rows[2:] == ["c", "a"]
    sent = people.sent[-1][0]
    assert "ORDER BY CASE WHEN (t1.\"data\"->'age')::text ~ '^-?[0-9][^eE]*$'" in sent
    assert sent.endswith(
        " END END ASC NULLS FIRST, CASE WHEN left((t1.\"data\"->'age')::text, 1) IN"
        " ('\"', 't', 'f', '[', '{') THEN cast(t1.\"data\"->'age' as jsonb) END ASC NULLS FIRST")


@pytest.mark.parametrize("field, nested, value_type, flags, expected", [
    ("_address", "object_id", str, {}, "partition_key"),
    ("_address", "object_id", str, {"use_internal_meta_tables": True}, 't1."partition_key"'),
    ("_address", "object_version", str, {}, "cast((t1.\"_metadata\"::json->'address'->>'object_version')::text as text)"),
    ("_address", "object_version", str, {"use_internal_meta_tables": True}, 't1."range_key"'),
    ("_address", "class_version", str, {}, ""),
    ("_address", "class_version", str, {"use_internal_meta_tables": True},
     "cast((t1.\"_address\"::json->>'class_version')::text as text)"),
    ("data", "age", int, {}, "cast((t1.\"data\"::json->>'age')::text as integer)"),
    ("data", "geo__lat", float, {}, "cast((t1.\"data\"::json->'geo'->>'lat')::text as real)"),
    ("da\"ta", "it's", bool, {}, "cast((t1.\"da\"\"ta\"::json->>'it''s')::text as boolean)"),
    ("_metadata", "is_deleted", bool, {"use_internal_meta_tables": True}, 't2."is_deleted"'),
    ("_metadata", "address__class_version", str, {"use_internal_meta_tables": True},
     "cast((t2.\"address\"::json->>'class_version')::text as text)"),
    ("_metadata", "is_deleted", bool, {}, "cast((t1.\"_metadata\"::json->>'is_deleted')::text as boolean)"),
    ("data", "age", int, {"is_internal_table": True}, "cast((data::json->>'age')::text as integer)"),
    ("_address", "object_id", str, {"is_internal_table": True},
     "cast((_address::json->>'object_id')::text as text)"),
])
def test_nested_field_expressions(field, nested, value_type, flags, expected):
    conn = PostgresStateConnection()
    assert conn._resolve_nested_field_name("person", field, nested, value_type=value_type,
                                           **flags) == expected


def test_a_bare_internal_field_must_be_a_plain_name():
    with pytest.raises(ValueError, match="not a plain SQL identifier"):
        PostgresStateConnection()._resolve_nested_field_name(
            "metadata", "a; DROP", "x", is_internal_table=True)


def test_latest_version_texts():
    conn = PostgresStateConnection()
    template = kestrune.sql_operator_map[Lookup.EQ]
    assert conn._nested_filter_statement("person", "_address", "object_version", template,
                                         "latest", Versions)[0] == (
        "(cast(_metadata::json->'next_version' as text) = cast('null'::json as text) OR "
        "_metadata::json->>'next_version' = '')")
    assert conn._nested_filter_statement("person", "_address", "object_version", template,
                                         "latest", Versions, use_internal_meta_tables=True) == (
        "(t2.\"next_version\"  = cast('null'::json as text) OR t2.\"next_version\" = '')",
        kestrune.NoValue)


def test_module_constants():
    assert PostgresStateConnection.SQL_OPERATOR_MAP is kestrune.sql_operator_map
    assert len(kestrune.sql_operator_map) == 14
    assert (PostgresStateConnection.TABLE_SEPARATOR, PostgresStateConnection.COLUMN_SEPARATOR,
            PostgresStateConnection.SUBSTITUTE_CHAR) == ('"', '"', "%s")
    assert kestrune.logger.name == "orvane_data.connections.implementations.kestrune"
    assert [c.__name__ for c in PostgresStateConnection.__bases__] == [
        "SqlStateConnectionMixin", "StateConnectionBase"]


def test_a_query_kept_prepared_follows_a_changed_table_outside_a_transaction(people, reader):
    plain = PostgresStateConnection()  # the store's own execute: rows read as they arrive
    plain.connect()
    try:
        for _ in range(3):  # kept as a prepared statement from the second run on
            assert ids(plain.query(P, conditions=Q(age__gte=40))) == ["b", "c"]
        reader.run("ALTER TABLE person ADD COLUMN extra text DEFAULT 'x'")
        assert ids(plain.query(P, conditions=Q(age__gte=40))) == ["b", "c"]
        assert ids(plain.query(P, conditions=Q(age__gte=40))) == ["b", "c"]
    finally:
        plain.disconnect()


@pytest.mark.parametrize("hook", ["_process_field", "_field_reverse_map",
                                  "_build_bulk_insert_statement"])
@pytest.mark.parametrize("enabled", [True, False])
def test_hooks_find_the_collector_as_the_user_left_it(people, hook, enabled):
    """Rows may be made with the collector paused, never while a hook of the object's runs."""
    seen = []

    def noting(self, *args, **kwargs):
        seen.append(gc.isenabled())
        return getattr(super(Noting, self), hook)(*args, **kwargs)

    Noting = type("Noting", (PostgresStateConnection,), {hook: noting})
    store = Noting()
    store.connect()
    was_enabled = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        store.begin()
        store.bulk_insert([(address("e"), {"name": "Ed", "data": {"k": [1]}}),
                           (address("f"), {"name": "Fe"})])
        read = ids(store.query(P))
        store.bulk_delete([address("a"), address("e")])  # prior rows read with one select
        store.revert()
        after = gc.isenabled()
    finally:
        (gc.enable if was_enabled else gc.disable)()
        store.disconnect()
    assert read == ["a", "b", "c", "d", "e", "f"]
    assert seen and set(seen) == {enabled}
    assert after is enabled


# An ordering on a nested place, in a json and a jsonb column alike: no value first
# ascending and last descending, then texts, numbers (by value, exactly), booleans,
# lists, objects.
@pytest.mark.parametrize("column_type", ["json", "jsonb"])
def test_an_ordering_on_a_nested_place_sorts_by_kind_then_value(conn, reader, column_type):
    reader.make_tables(person={"data": column_type})
    values = {"a": 9, "b": 10, "c": 100, "d": 1.5, "e": -1, "f": -20, "g": "10", "h": "9", "i": None,
              "j": True, "k": False, "l": [1], "m": {"x": 1}, "n": 2**64, "o": 2**64 + 1}
    reader.seed(**{k: {"data": {"n": v}} for k, v in values.items()}, p={"data": {}})
    ascending = ["i", "p", "g", "h", "f", "e", "d", "a", "b", "c", "n", "o", "k", "j", "l", "m"]
    for direction, expected in [(OrderDirection.ASC, ascending), (OrderDirection.DESC, ascending[::-1])]:
        ids = [row["_object_id"] for row in conn.query(P, order_by=[OrderBy("data__n", direction)])]
        assert sorted(ids[:2]) == ["i", "p"] if direction == OrderDirection.ASC else sorted(ids[-2:]) == ["i", "p"]
        assert [i for i in ids if i not in "ip"] == [i for i in expected if i not in "ip"]
