"""PostgresImmutableConnection without a server: its frame, dialect texts and the
statements it builds under the column names of the schema maps."""
import decimal
import logging
import math
import sys
from decimal import Decimal

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.historical_base import HistoricalConnectionBase
from orvane_data.connections.implementations import granitor
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.mixins import wendrify
from orvane_data.connections.implementations.mixins.quenlith import SqlHistoryConnectionMixin
from orvane_data.connections.implementations.mixins.wendrify import NoValue
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import Lookup, OrderDirection
from orvane_utils.query.utils import Q

from immutable_data import count_registry_calls

METADATA_SELECT_STATEMENT = """
SELECT
  _m.*,
  trim('"' FROM (
    SELECT cast(_m2.object_version as text)
    FROM metadata as _m2
    WHERE
        _m.object_version = _m2.prior_version
        AND
        _m.object_id = _m2.object_id
    LIMIT 1
  )::text) as next_version
FROM metadata as _m
"""

METADATA_SELECT_FIELD = """
json_build_object(
    'next_version', json_agg(t2."next_version")->0,
    'address', json_agg(to_json(t2.address))->0,
    'object_id', json_agg(t2.object_id)->0,
    'object_version', json_agg(t2.object_version)->0,
    'prior_version', json_agg(t2.prior_version)->0,
    'class_schema_reference', json_agg(to_json(t2.class_schema_reference))->0,
    'class_meta_schema_reference', json_agg(to_json(t2.class_meta_schema_reference))->0,
    'class_schema_type', json_agg(t2.class_schema_type)->0,
    'is_deleted', json_agg(t2.is_deleted)->0,
    'created_at', json_agg(t2.created_at)->0,
    'updated_at', json_agg(t2.updated_at)->0,
    'transaction', json_agg(to_json(t2."transaction"))->0
) AS _metadata
"""

JOIN = (' FROM "person_v_1" AS t1 JOIN (' + METADATA_SELECT_STATEMENT + ") AS t2 "
        "ON t1.partition_key = t2.object_id AND t1.range_key = t2.object_version")
GROUP = " GROUP BY t1.partition_key, t1.range_key"
JOINED = dict(use_internal_meta_tables=True)
INTERNAL = dict(is_internal_table=True)
LATEST_JOINED = "(t2.\"next_version\" IS NULL OR t2.\"next_version\" = '')"


@pytest.fixture(autouse=True)
def registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    # person: "name" is stored as full_name and "profile" as prof; "stats" as st inside JSON
    TableSchemasManager.set_schemas_map("person", Versions.LATEST,
                                        {"name": "full_name", "profile": "prof", "stats": "st"})
    TableSchemasManager.set_schemas_map("person", "1", {"name": "old_name"})
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


@pytest.fixture
def c():
    return PostgresImmutableConnection()


def test_module_and_class_frame():
    defined = [n for n in vars(granitor) if not n.startswith("__")]
    assert defined == ["logger", "METADATA_SELECT_STATEMENT", "METADATA_SELECT_FIELD",
                            "sql_operator_map", "PostgresImmutableConnection"]
    assert granitor.logger.name == "orvane_data.connections.implementations.granitor"
    assert granitor.METADATA_SELECT_STATEMENT == METADATA_SELECT_STATEMENT
    assert granitor.METADATA_SELECT_FIELD == METADATA_SELECT_FIELD
    cls = PostgresImmutableConnection
    assert cls.__bases__ == (SqlHistoryConnectionMixin, HistoricalConnectionBase)
    assert (cls.TABLE_SEPARATOR, cls.COLUMN_SEPARATOR) == ('"', '"')
    assert cls.SQL_OPERATOR_MAP is granitor.sql_operator_map
    assert "SUBSTITUTE_CHAR" not in vars(cls) and cls.SUBSTITUTE_CHAR == "?"
    c = cls()
    assert (c._is_revert_enabled, c._revert_data, c._savepoints, c._connection) == (True, [], [], None)
    assert cls(is_revert_supported=False)._is_revert_enabled is False
    with pytest.raises(TypeError):
        cls(False)


def test_operations_in_definition_order():
    assert [n for n in vars(PostgresImmutableConnection) if not n.startswith("__") or n == "__init__"] == [
        "TABLE_SEPARATOR", "COLUMN_SEPARATOR", "SQL_OPERATOR_MAP",
        "_fields_map", "_field_reverse_map", "_savepoint_name", "__init__", "table_schema_manager",
        "_default_envs", "connect", "disconnect", "_describe_table", "_build_insert_statement",
        "_build_bulk_insert_statement", "_build_delete_statement", "process_value_before_insert",
        "begin", "commit", "revert", "rollback", "on_transaction_complete", "query",
        "_paginate_items", "execute", "count", "prepare_connection", "_add_revert_data", "_delete",
        "_nested_filter_statement", "_resolve_nested_field_name",
        "_select_with_internal_meta_statement", "_build_group_by_statement",
        "_build_select_statement", "put", "_query", "bulk_put", "_revert_data"]


def test_operator_map_entries_in_order():
    assert list(granitor.sql_operator_map) == [
        Lookup.EQ, Lookup.NEQ, Lookup.GT, Lookup.GTE, Lookup.LT, Lookup.LTE, Lookup.IN,
        Lookup.CONTAINS, Lookup.ICONTAINS, Lookup.STARTSWITH, Lookup.ISTARTSWITH,
        Lookup.ENDSWITH, Lookup.IENDSWITH, Lookup.ISNULL]


@pytest.mark.parametrize(
    "lookup, value, text, param",
    [
        (Lookup.EQ, True, "x IS %s", True),
        (Lookup.EQ, 1, "x = %s", 1),
        (Lookup.NEQ, False, "x IS NOT %s", False),
        (Lookup.NEQ, "a", "x != %s", "a"),
        (Lookup.GT, 3, "x > %s", 3),
        (Lookup.GTE, 3, "x >= %s", 3),
        (Lookup.LT, 3, "x < %s", 3),
        (Lookup.LTE, 3, "x <= %s", 3),
        (Lookup.IN, "[1, 2, 3]", "x IN (%s,%s,%s)", [1, 2, 3]),
        (Lookup.CONTAINS, "a%b", "x LIKE %s", "%a%b%"),
        (Lookup.ICONTAINS, "ab", "UPPER(x) LIKE UPPER(%s)", "%ab%"),  # both sides upper-cased by the server
        (Lookup.STARTSWITH, "ab", "x LIKE %s", "ab%"),
        (Lookup.ISTARTSWITH, 12, "UPPER(x) LIKE UPPER(%s)", "12%"),
        (Lookup.ENDSWITH, "x", "x LIKE %s", "%x"),
        (Lookup.IENDSWITH, "x", "UPPER(x) LIKE UPPER(%s)", "%x"),
        (Lookup.ISNULL, True, "x IS NULL", NoValue),
        (Lookup.ISNULL, 0, "x IS NOT NULL", NoValue),
        (Lookup.ISNULL, None, "x IS NOT NULL", NoValue),
        (Lookup.ISNULL, "", "x IS NOT NULL", NoValue),
    ],
)
def test_operator_map(lookup, value, text, param):
    template = granitor.sql_operator_map[lookup]
    assert template.build_statement("x", value) == text
    assert template.build_value(value) == param if param is not NoValue else template.build_value(value) is NoValue


def test_table_schema_manager_is_new_at_every_access(c):
    first, second = c.table_schema_manager, c.table_schema_manager
    assert first is not second
    assert type(first).__name__ == "PostgresImmutableTableSchemaService"
    assert type(first).__module__ == "orvane_data.table_schemas.implementations.granitor"
    assert first.connection is c and second.connection is c


def test_service_module_is_taken_at_use_not_at_load(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvane_data.table_schemas.implementations.granitor", None)
    with pytest.raises(ImportError):
        PostgresImmutableConnection().table_schema_manager


def test_shared_warnings_go_to_this_modules_logger(caplog):
    with caplog.at_level(logging.WARNING):
        assert PostgresImmutableConnection._paginate_items([1, 2], CursorPaginator()) == [1, 2]
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("orvane_data.connections.implementations.granitor",
         "The cursor pagination is not supported by SQLite. It will be ignored.")]
    with pytest.raises(OrvaneConnectionError, match="^Cursor pagination is not supported$"):
        PostgresImmutableConnection()._build_select_statement("person_v_1", pagination=CursorPaginator())


# ---- inserts and deletes under the latest map's column names --------------------------

@pytest.mark.parametrize(
    "table, data, text, params",
    [
        ("person", {"name": "Ann", "age": 7},
         'INSERT INTO "person" ("full_name", "age") VALUES (%s, %s)', ("Ann", 7)),
        # an older version's table still takes the latest map's names
        ("person_v_1", {"partition_key": "o", "range_key": "v", "name": "Bo"},
         'INSERT INTO "person_v_1" ("partition_key", "range_key", "full_name") VALUES (%s, %s, %s)',
         ("o", "v", "Bo")),
        ("person", {"stats": {"a": [1]}, "tags": ["x"]},
         'INSERT INTO "person" ("st", "tags") VALUES (%s, %s)', ('{"a": [1]}', '["x"]')),
        ('odd"name', {'col"q': 1}, 'INSERT INTO "odd""name" ("col""q") VALUES (%s)', (1,)),
        ("person", {}, 'INSERT INTO "person" () VALUES ()', ()),
    ],
)
def test_insert_statement(c, table, data, text, params):
    assert c._build_insert_statement(table, data) == (text, params)


@pytest.mark.parametrize(
    "table, data, text, params",
    [
        ("person", {"partition_key": "o", "range_key": "v"},
         'DELETE FROM "person" WHERE "partition_key" = %s AND "range_key" = %s', ("o", "v")),
        ("person_v_1", {"name": "Ann"}, 'DELETE FROM "person_v_1" WHERE "full_name" = %s', ("Ann",)),
        ('odd"name', {'col"q': Versions.ALL}, 'DELETE FROM "odd""name" WHERE "col""q" = %s', ("all",)),
        ("person", {}, 'DELETE FROM "person" WHERE ', ()),
    ],
)
def test_delete_statement(c, table, data, text, params):
    assert c._build_delete_statement(table, data) == (text, params)


# ---- nested names, filters and grouping ---------------------------------------------------

def test_nested_names_of_the_pseudo_fields(c):
    joined = dict(use_internal_meta_tables=True)
    resolve = c._resolve_nested_field_name
    assert resolve("person_v_1", "_address", "object_id", **joined) == 't1."partition_key"'
    assert resolve("person_v_1", "_address", "object_version", **joined) == 't1."range_key"'
    assert resolve("person_v_1", "_address", "object_id") == "partition_key"
    assert resolve("person_v_1", "_address", "object_version") == ""  # no metadata in the row
    assert resolve("person_v_1", "_address", "class_name") == ""
    assert resolve("person_v_1", "_metadata", "is_deleted", **joined) == 't2."is_deleted"'
    assert resolve("person_v_1", "_metadata", 'odd"col', **joined) == 't2."odd""col"'


@pytest.mark.parametrize(
    "field, path, value_type, flags, expression",
    [
        ("profile", "age", int, JOINED, 'cast(t1."prof"::json->>\'age\' as integer)'),
        ("profile", "age", float, JOINED, 'cast(t1."prof"::json->>\'age\' as double precision)'),
        ("profile", "age", bool, JOINED, 'cast(t1."prof"::json->>\'age\' as boolean)'),
        ("profile", "address__city", str, JOINED, 'cast(t1."prof"::json->\'address\'->>\'city\' as text)'),
        ("profile", "stats__a__b", str, JOINED, 'cast(t1."prof"::json->\'st\'->\'a\'->>\'b\' as text)'),
        ("profile", "it's", str, JOINED, 'cast(t1."prof"::json->>\'it\'\'s\' as text)'),
        ("_metadata", "address__class_version", str, JOINED,
         'cast(t2."address"::json->>\'class_version\' as text)'),
        ("_address", "class_name", str, JOINED, 'cast(t1."_address"::json->>\'class_name\' as text)'),
        ("profile", "x", str, INTERNAL, "cast(prof::json->>'x' as text)"),
        ('odd"name', "x", str, JOINED, 'cast(t1."odd""name"::json->>\'x\' as text)'),
    ],
)
def test_nested_paths_read_mapped_columns_and_keys(c, field, path, value_type, flags, expression):
    assert c._resolve_nested_field_name("person_v_1", field, path, value_type=value_type, **flags) == expression


def reads_as(x):
    """The decimals that read back as the float `x`: from the point half way to the float
    below to the one half way to the float above (both taken in for an even `x`)."""
    with decimal.localcontext() as exact:
        exact.prec = 2400
        return [(Decimal(math.nextafter(x, -math.inf)) + Decimal(x)) / 2,
                (Decimal(x) + Decimal(math.nextafter(x, math.inf))) / 2]


def test_nested_filters_read_mapped_paths(c):
    # a number compared as a number: as the decimals that read back as a float equal to it
    # (an integer below 2**53 from zero compares alike); a value that is no number gives NULL
    age = 'substring((t1."prof"::json->\'st\'->\'age\')::text FROM \'^[-0-9].*\')::numeric'
    assert c._get_conditions_statement("person_v_1", Q(profile__stats__age=30), **JOINED) == (
        f"numrange(%s, %s, '[]') @> {age}", reads_as(30.0))
    # a list of numbers alike, as ranges
    size = 'substring((t1."prof"::json->\'size\')::text FROM \'^[-0-9].*\')::numeric'
    ranges = "numrange(%s, %s, '[]'), numrange(%s, %s, '[]')"
    assert c._get_conditions_statement("person_v_1", Q(profile__size__in=[1, 2]), **JOINED) == (
        f"{size} <@ ANY (ARRAY[{ranges}])", reads_as(1.0) + reads_as(2.0))
    # items of several kinds: each kind's by its own expression
    text = 'substring((t1."prof"::json->\'size\')::text FROM \'^".*\')::json #>> \'{}\''
    assert c._get_conditions_statement("person_v_1", Q(profile__size__in=[1, "a"]), **JOINED) == (
        f"COALESCE({size} <@ ANY (ARRAY[numrange(%s, %s, '[]')]), {text} IN (%s))", reads_as(1.0) + ["a"])


def test_ordering_groups_by_mapped_names(c):
    assert c._build_group_by_statement("person_v_1", None) == GROUP
    assert c._build_group_by_statement("person_v_1", []) == GROUP
    assert c._build_group_by_statement("person_v_1", [OrderBy("name"), OrderBy("profile__age")],
                                       **JOINED) == (
        GROUP + ", full_name, cast(t1.\"prof\"::json->>'age' as text)")
    with pytest.raises(ValueError):
        c._build_group_by_statement("person_v_1", [OrderBy("name; DROP")], **JOINED)


@pytest.mark.parametrize(
    "value, condition",
    [(Versions.LATEST, LATEST_JOINED), ("latest", LATEST_JOINED), (Versions.ALL, ""), ("all", "")],
)
@pytest.mark.parametrize("lookup", [Lookup.EQ, Lookup.NEQ])
def test_version_selectors_of_nested_filters(c, lookup, value, condition):
    text, params = c._get_conditions_statement(
        "person_v_1", Q(**{"_address__object_version" + ("" if lookup is Lookup.EQ else "__neq"): value}),
        use_internal_meta_tables=True)
    assert (text, params) == (condition, [])


def test_selectors_on_other_nested_paths(c):
    assert c._get_conditions_statement("person_v_1", Q(profile__age=Versions.ALL),
                                       use_internal_meta_tables=True) == ("", [])
    # LATEST elsewhere is compared as its text
    assert c._get_conditions_statement("person_v_1", Q(profile__tag=Versions.LATEST), **JOINED) == (
        "substring((t1.\"prof\"::json->'tag')::text FROM '^\".*')::json #>> '{}' = %s",
        ["latest"])


# ---- selects and counts -----------------------------------------------------------------

def test_joined_select_maps_selected_fields_and_groups(c):
    text, params = c._build_select_statement(
        "person_v_1", QuerySpecifier(only=["name", "age"]), Q(age__gt=3),
        NumberPaginator(limit=5, offset=10), [OrderBy("name", OrderDirection.DESC)],
        use_internal_meta_tables=True)
    assert text == ("SELECT t1.age, t1.full_name, " + METADATA_SELECT_FIELD + JOIN
                    + ' WHERE t1."age" > %s' + GROUP + ", full_name ORDER BY full_name DESC NULLS LAST"
                    + " LIMIT %s OFFSET %s")
    assert params == [3, 5, 10]


def test_joined_select_without_fields(c):
    text, params = c._build_select_statement("person_v_1", use_internal_meta_tables=True)
    assert text == "SELECT t1.*, " + METADATA_SELECT_FIELD + JOIN + GROUP
    assert params == []


def test_plain_select_pages_with_its_own_markers(c):
    text, params = c._build_select_statement("metadata", None, Q(object_id="o"),
                                             NumberPaginator(limit=2), None,
                                             use_internal_meta_tables=True)
    assert text == 'SELECT * FROM "metadata" WHERE object_id = %s LIMIT %s OFFSET %s'
    assert params == ["o", 2, 0]


def test_statements_map_names_without_a_python_call_per_name(c, monkeypatch):
    calls = count_registry_calls(monkeypatch)
    text, _ = c._build_select_statement(
        "person_v_1", QuerySpecifier(only=["name", "profile"]),
        Q(name="a", profile__stats__age=1) | Q(profile__city__in=["x"]), None,
        [OrderBy("name"), OrderBy("profile__stats")], use_internal_meta_tables=True)
    assert text.count("full_name") == 4 and "'st'" in text
    assert calls == ["get_schemas_map"]  # once for the statement, not once per name


def test_count_is_not_grouped(c):
    text, params = c._build_count_statement("person_v_1", Q(name="Ann"), use_internal_meta_tables=True)
    assert text.startswith('SELECT COUNT(t1."partition_key") FROM "person_v_1" AS t1 JOIN (')
    assert text.endswith(' WHERE t1."full_name" = %s') and "GROUP BY" not in text
    assert params == ["Ann"]


def test_a_column_named_like_count_keeps_the_grouping(c):
    TableSchemasManager.set_schemas_map("person", Versions.LATEST, {"country": "COUNTRY"})
    text, _ = c._build_select_statement("person_v_1", conditions=Q(country="NO"),
                                        use_internal_meta_tables=True)
    assert text.endswith(GROUP)
