"""The Iceberg store's module values, operator templates, conditions, selects,
class-version split, type parsing and value conversion: everything that needs no
Spark session."""
import datetime as dt
import enum
import json
import logging
from decimal import Decimal

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations import floemark
from orvane_data.connections.implementations.floemark import (
    IcebergHistoricalConnection,
    SqlOperatorTemplate,
    _cut_nested_struct,
    _process_struct_description_type,
    process_table_description_type,
    random_string,
    sql_operator_map,
)
from orvane_data.table_schemas.data_models.iceberg_table_column import (
    ComplexType,
    IcebergDataTypes as T,
    ListType,
    MapType,
    StructType,
)
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.base import ModelBase
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.reference import Reference
from orvane_utils.models.data_models.table_schema import (
    ArraySchemaModel,
    DictSchemaModel,
    NestedSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import Lookup, OrderDirection
from orvane_utils.query.mixin import QueryableMixin
from orvane_utils.query.utils import ConnectorEnum, Q

AND, OR = ConnectorEnum.AND, ConnectorEnum.OR
PERSON = Address(class_name="Person", class_version="1")
METADATA_JOIN_END = ".address.object_version)"


@pytest.fixture(autouse=True)
def clean_registry():
    ClassVersionManager.clear()
    yield
    ClassVersionManager.clear()


def F(field, lookup=Lookup.EQ, value=None, nested=None):
    return Filter(field, lookup, value, "__" in field if nested is None else nested)


def tree(*children, connector=AND, negated=False):
    return Q.create(list(children), connector, negated)


def store():
    return IcebergHistoricalConnection()


# ---- module values and construction ----

def test_module_constants():
    master = floemark.DEFAULT_MASTER_CONNECTION_CONFIGS
    assert list(master)[0] == "spark.jars.packages"
    assert master["spark.jars.packages"] == ",".join(floemark.DEFAULT_PACKAGES)
    assert len(floemark.DEFAULT_PACKAGES) == 4 and len(master) == 9
    assert list(master.items())[-4:] == list(floemark.DEFAULT_COMMON_CONNECTION_CONFIGS.items())
    assert master["spark.sql.shuffle.partitions"] == "40"
    assert (master["spark.driver.memory"], master["spark.executor.memory"]) == ("1g", "2g")
    assert [k for k, _ in floemark.SPARK_ENVS] == [
        "SPARK_DRIVER_HOST", "SPARK_DRIVER_CORES", "SPARK_DRIVER_MEMORY",
        "SPARK_EXECUTOR_CORES", "SPARK_EXECUTOR_MEMORY", "SPARK_JARS_PACKAGES"]
    assert list(floemark.SUPPORTED_NESTED_FIELDS) == ["_metadata"]
    assert floemark.logger.name == "orvane_data.connections.implementations.floemark"
    assert all(k.startswith("spark.sql.catalog.orvane") for k in floemark.DEFAULT_COMMON_CONNECTION_CONFIGS)


def test_construction_and_type_checks():
    c = IcebergHistoricalConnection("sales", namespace="ns")
    assert (c.catalog_name, c.namespace_name, c._filter_counter, c._is_remote) == ("sales", "ns", 1, False)
    assert c._branches_lineage == [] and c._branches_revert == {} and c._configs == {}
    assert c._branches_changes is not store()._branches_changes
    with pytest.raises(OrvaneConnectionError, match="Connection not established"):
        c.connection
    with pytest.raises(TypeError):
        IcebergHistoricalConnection(catalog_name=1)
    with pytest.raises(TypeError):
        c.connect(app_name=3)


def test_random_string():
    s = random_string()
    assert len(s) == 10 and s.isalpha() and s.islower()
    assert random_string(0) == ""
    with pytest.raises(TypeError):
        random_string("3")


def test_prepopulate_from_environment(monkeypatch):
    for variable, _ in floemark.SPARK_ENVS:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("SPARK_DRIVER_MEMORY", "3g")
    monkeypatch.setenv("SPARK_DRIVER_HOST", "")
    monkeypatch.setenv("SPARK_EXECUTOR_CORES", "2")
    given = {"spark.executor.cores": "5"}
    out = store()._prepopulate_values_from_envs(given)
    assert out is given
    assert given == {"spark.executor.cores": "5", "spark.driver.memory": "3g"}


def test_connect_refuses_both_urls():
    c = store()
    with pytest.raises(OrvaneConnectionError, match="spark_remote and spark_master cannot be set at the same time"):
        c.connect(catalog_name="other", spark_master="local[1]", spark_remote="sc://127.0.0.1:1")
    assert c.catalog_name == "other" and c._connection is None and c._configs == {}


# ---- operator templates ----

@pytest.mark.parametrize("lookup, value, text, bound", [
    (Lookup.EQ, 5, "name = :k", 5),
    (Lookup.IN, [1, 2], "name IN :k", [1, 2]),
    (Lookup.ICONTAINS, 12, "UPPER(name) LIKE :k", "%12%"),
    (Lookup.ISTARTSWITH, "abc", "UPPER(name) LIKE :k", "ABC%"),
    (Lookup.CONTAINS, "a_%", "name LIKE :k", "%a_%%"),
    (Lookup.ENDSWITH, "Ab", "name LIKE :k", "%Ab"),
    (Lookup.ISNULL, True, "name IS NULL", None),
    (Lookup.ISNULL, 0, "name IS NOT NULL", None),
])
def test_operator_map(lookup, value, text, bound):
    t = sql_operator_map[lookup]
    assert t.build_statement("name", "k", value, extra=1) == text
    assert t.build_value(value) == bound


def test_operator_map_covers_every_lookup():
    assert list(sql_operator_map) == list(Lookup)
    custom = SqlOperatorTemplate(template=lambda v: "{field_name} ~ :{filter_key}", value_template="<{value}>")
    assert custom.build_statement("f", "x", 1) == "f ~ :x" and custom.build_value(3) == "<3>"


# ---- filters and conditions ----

def test_filters_number_their_markers_per_connection():
    c = store()
    text, values = c._get_conditions_statement(tree(F("name", value="Ann"), F("age", Lookup.GT, 3)))
    # a bound on a number finds no NaN (Iceberg's file bounds pass over NaN)
    assert (text, values) == ("name = :filterValue1 AND (age > :filterValue2 AND NOT isnan(age))",
                              {"filterValue1": "Ann", "filterValue2": 3})
    assert c._get_filter_statement(F("x", value=1)) == ("x = :filterValue3", {"filterValue3": 1})
    assert store()._get_filter_statement(F("x", value=1))[0] == "x = :filterValue1"


@pytest.mark.parametrize("flt, expected", [
    (F("_address__object_id", value="o1"), ("partition_key = :filterValue1", {"filterValue1": "o1"})),
    (F("_address__object_version", value="v2"), ("range_key = :filterValue1", {"filterValue1": "v2"})),
    (F("_address__object_version", value=Versions.LATEST),
     ("(t2.next_version IS NULL OR t2.next_version = '')", {})),
    (F("_address__object_version", value="latest"),
     ("(t2.next_version IS NULL OR t2.next_version = '')", {})),
    (F("_address__object_version", value=Versions.ALL), (None, None)),
    (F("_metadata__is_deleted", value=False), ("t2.is_deleted = :filterValue1", {"filterValue1": False})),
    (F("_metadata__address__class_version", value="1"),
     ("t2.address.class_version = :filterValue1", {"filterValue1": "1"})),
    (F("address__geo__lat", Lookup.GT, 10),
     ("(t1.address.geo.lat > :filterValue1 AND NOT isnan(t1.address.geo.lat))", {"filterValue1": 10})),
    (F("address__geo__lat", Lookup.LT, float("nan")), ("CASE WHEN t1.address.geo.lat IS NOT NULL THEN FALSE END", {})),
    # a whole float beyond 2**53 as its decimal, which Spark compares with a bigint exactly
    (F("address__geo__n", Lookup.EQ, -2.0**63),
     ("t1.address.geo.n = :filterValue1", {"filterValue1": Decimal(-2**63)})),
    (F("_address__object_id", value="o1", nested=False),
     ("_address__object_id = :filterValue1", {"filterValue1": "o1"})),
    (F("name", Lookup.ISNULL, False), ("name IS NOT NULL", {"filterValue1": None})),
    # a name Spark reads bare as a constant, in any letter case, is quoted
    (F("True", value="a"), ("`True` = :filterValue1", {"filterValue1": "a"})),
    (F("null", Lookup.ISNULL, True), ("`null` IS NULL", {"filterValue1": None})),
    (F("truth", value="a"), ("truth = :filterValue1", {"filterValue1": "a"})),
])
def test_filter_statement(flt, expected):
    c = store()
    assert c._get_filter_statement(flt) == expected
    assert c._filter_counter == 2


def test_in_compares_each_element_as_eq_does():
    c = store()
    assert c._get_filter_statement(F("name", Lookup.IN, ["a", "b"])) == (
        "(name = :filterValue1_1 OR name = :filterValue1_2)", {"filterValue1_1": "a", "filterValue1_2": "b"})
    assert c._get_filter_statement(F("name", Lookup.IN, [dt.date(2020, 1, 2)])) == (
        "name = :filterValue2_1", {"filterValue2_1": "2020-01-02"})
    text, values = c._get_filter_statement(F("name", Lookup.IN, []))
    assert (text, values) == ("FALSE", {})
    text, _ = c._get_conditions_statement(tree(F("name", Lookup.IN, []), negated=True))
    assert text == "NOT (FALSE)"


@pytest.mark.parametrize("field", ["name", "address__geo"])
@pytest.mark.parametrize("value", ["abc", "[1, 2]", 1, {"x": 1}, [[1, 2], 3], [1, {"x": 1}], [(1,)]])
def test_in_refuses_what_is_not_a_flat_list_naming_the_field(field, value):
    class NoStatements(IcebergHistoricalConnection):
        def execute(self, *args, **kwargs):
            raise AssertionError("no statement runs")

    with pytest.raises(ValueError, match=f"field '{field}' for IN must be a list of plain values"):
        store()._get_conditions_statement(tree(F("z", value=0), F(field, Lookup.IN, value)))
    for read in (lambda c: c.query(PERSON, conditions=Q(**{f"{field}__in": value})),
                 lambda c: c.count(PERSON, Q(**{f"{field}__in": value}))):
        with pytest.raises(ValueError, match="for IN must be a list of plain values"):
            read(NoStatements())


def test_unsupported_lookup_keeps_the_counter():
    c = store()
    with pytest.raises(ValueError, match="Lookup 'regex' is not supported for this connection."):
        c._get_filter_statement(Filter("name", "regex", 1))
    assert c._get_filter_statement(F("a", value=1))[0] == "a = :filterValue1"


@pytest.mark.parametrize("field", ["name; DROP TABLE x", "a b", "1abc", "t1.name", ""])
def test_field_names_must_be_plain_identifiers(field):
    with pytest.raises(ValueError, match="plain identifier"):
        store()._get_filter_statement(Filter(field, Lookup.EQ, 1))


class Sub(QueryableMixin):
    def to_query(self, prefix=""):
        return Q(**{prefix + "x": 1}) | Q(**{prefix + "y": 2})


@pytest.mark.parametrize("conditions, text, values", [
    (tree(F("a", value=1), tree(F("b", value=2), F("c", value=3), connector=OR)),
     "a = :filterValue1 AND (b = :filterValue2 OR c = :filterValue3)", 3),
    (tree(F("a", value=1), tree(F("b", value=2), F("c", value=3), connector=OR, negated=True)),
     "a = :filterValue1 AND NOT ((b = :filterValue2 OR c = :filterValue3))", 3),
    (tree(F("a", value=1), negated=True), "NOT (a = :filterValue1)", 1),
    (tree(F("_address__object_id", value="o"), F("_address__object_version", value=Versions.ALL)),
     "partition_key = :filterValue1", 1),
    (tree(F("_address__object_version", value=Versions.ALL), F("a", value=1)), "a = :filterValue2", 1),
    (tree(tree(F("_address__object_version", value=Versions.ALL))), "", 0),
    # A negated tree with nothing in it is no condition (not "NOT ()").
    (tree(F("_address__object_version", value=Versions.ALL), negated=True), "", 0),
    (tree(tree(F("_address__object_version", value=Versions.ALL)), negated=True), "", 0),
    (tree(Filter("sub", Lookup.NEQ, Sub())),
     "NOT ((t1.sub.x = :filterValue1 OR t1.sub.y = :filterValue2))", 2),
])
def test_conditions(conditions, text, values):
    got_text, got_values = store()._get_conditions_statement(conditions)
    assert got_text == text and len(got_values) == values


# ---- select and count statements ----

def test_plain_select_and_count():
    c = store()
    text, values = c._build_select_statement(PERSON)
    metadata_list = c._get_metadata_fields("t2", with_references=True)
    assert text.startswith("SELECT t1.*, " + metadata_list + " FROM orvane.orvane.person_v_1 t1 JOIN (SELECT ")
    assert text.endswith(METADATA_JOIN_END) and values == {}
    assert ("FROM (SELECT *, COALESCE((SELECT FIRST(inner_sub_m.address.object_version) FROM "
            "orvane.orvane.metadata inner_sub_m WHERE") in text
    count, _ = c._build_count_statement(PERSON)
    assert count.startswith("SELECT COUNT(*) AS row_count FROM orvane.orvane.person_v_1 t1 JOIN")
    assert count.endswith(METADATA_JOIN_END)


def test_select_with_everything():
    c = store()
    text, values = c._build_select_statement(
        PERSON, QuerySpecifier(only=["b", "a", "b"], distinct=["b"]), Q(name="x"),
        NumberPaginator(limit=10), [OrderBy("created_at"), OrderBy("name", OrderDirection.DESC)])
    # Spark takes DISTINCT once, at the head of the select list.
    assert text.startswith("SELECT DISTINCT t1.a AS a, t1.b AS b, t2.address AS _metadata__address")
    # A name the joined metadata rows have too is the class table's column.
    assert text.endswith(METADATA_JOIN_END + " WHERE name = :filterValue1 ORDER BY t1.created_at ASC, "
                         "name DESC LIMIT :limitParam OFFSET :offsetParam")
    assert values == {"filterValue1": "x", "limitParam": 10, "offsetParam": 0}


@pytest.mark.parametrize("class_name, select_internal, count_internal", [
    ("metadata", True, True), ("writelog", True, False), ("writeLog", False, True)])
def test_internal_tables(class_name, select_internal, count_internal):
    class Named(IcebergHistoricalConnection):
        def get_full_table_name(self, address):
            return "orvane.orvane." + class_name

    c = Named()
    text, _ = c._build_select_statement(PERSON, conditions=Q(a=1))
    assert (text == f"SELECT t1.* FROM orvane.orvane.{class_name} t1  WHERE a = :filterValue1") == select_internal
    count, _ = c._build_count_statement(PERSON)
    assert (count == f"SELECT COUNT(*) AS row_count FROM orvane.orvane.{class_name} t1 ") == count_internal


@pytest.mark.parametrize("table, main, join", [
    ("orvane.orvane.person; DROP TABLE x", "t1", "t2"), ("orvane.orvane.person", "t1 x", "t2"),
    ("orvane.orvane.person", "t1", "t2) --"), ("a.b.c.d", "t1", "t2")])
def test_select_names_its_tables_by_plain_identifiers(table, main, join):
    with pytest.raises(ValueError, match="plain identifier"):
        store()._select_statement("t1.*", table, main, join, is_internal_table=False)

    class Named(IcebergHistoricalConnection):
        def get_full_table_name(self, address):
            return table if address.class_name == "metadata" else "orvane.orvane.person"

    if table != "orvane.orvane.person":
        with pytest.raises(ValueError, match="plain identifier"):
            Named()._build_count_statement(PERSON)


def test_cursor_pagination_refused_before_anything():
    c = store()
    with pytest.raises(OrvaneConnectionError, match="Cursor pagination is not supported"):
        c._build_select_statement(PERSON, conditions=Q(a=1), pagination=CursorPaginator())
    assert c._filter_counter == 1


@pytest.mark.parametrize("bad", [QuerySpecifier(only=["a, (SELECT 1)"]), [OrderBy("a; x")]])
def test_selected_and_ordered_names_must_be_plain(bad):
    kwargs = {"query_specifier": bad} if isinstance(bad, QuerySpecifier) else {"order_by": bad}
    with pytest.raises(ValueError, match="plain identifier"):
        store()._build_select_statement(PERSON, **kwargs)


def test_metadata_fields_and_references():
    c = store()
    assert c._get_metadata_fields().split(", ")[0] == "m.address AS _metadata__address"
    assert c._get_metadata_fields("m", "x", needs_rename=False, with_references=True).endswith(
        "m.transaction, m.next_version")
    assert c._get_metadata_fields("").startswith(".address AS")
    with pytest.raises(TypeError):
        c._get_metadata_fields(1)
    refs = c._concat_references("t2.", "refs")
    assert refs.endswith("t2._address.object_version, '\"}'))), ']') AS refs")
    assert refs.index("t2._address.resource") < refs.index("t2._address.class_name")


# ---- full table names ----

def test_full_table_names_and_identifier_checks():
    c = IcebergHistoricalConnection()
    assert c.get_full_table_name(Address.from_string("#metadata")) == "orvane.orvane.metadata"
    for address in ("#metadata", None):
        with pytest.raises(TypeError, match=f"^address must be an Address, not {type(address).__name__}$"):
            c.get_full_table_name(address)
    c.namespace_name = "ns"
    assert c._table_name_with_catalog("t") == "orvane.ns.t"
    with pytest.raises(TypeError, match="table_name"):
        c._table_name_with_catalog(None)
    for name in ("a.b", "a b", "t'--"):
        with pytest.raises(ValueError):
            c._table_name_with_catalog(name)
    c.catalog_name = "x'y"
    with pytest.raises(ValueError):
        c._table_name_with_catalog("t")


# ---- class-version split ----

def test_split_by_class_version():
    c = store()
    assert c._split_conditions_by_class_version(PERSON, None) == {"1": None}
    empty = Q()
    assert c._split_conditions_by_class_version(PERSON, empty)["1"] is empty
    split = c._split_conditions_by_class_version(PERSON, Q(_address__class_version__in=["1", "2"]))
    assert list(split) == ["1", "2"]
    assert split["1"] == ~Q(partition_key="empty")
    split = c._split_conditions_by_class_version(
        PERSON, Q(_address__class_version="2", a=1) | Q(_address__class_version="2", b=2) | Q(c=3))
    assert split == {"2": Q(a=1) | Q(b=2), "1": Q(c=3)}
    all_address = Address(class_name="Person", class_version=Versions.ALL)
    assert list(c._split_conditions_by_class_version(all_address, Q(a=1))) == [Versions.ALL]
    # An explicitly empty part of an OR holds no condition: the version reads every row.
    for empty in (Q(), ~Q()):
        assert c._split_conditions_by_class_version(PERSON, tree(empty, F("a", value=1), connector=OR)) == {
            "1": Q()}


# ---- description types ----

@pytest.mark.parametrize("text, expected", [
    ("int", T.INT),
    ("decimal(10,2)", T.DECIMAL),
    ("struct<a:int,s:struct<x:string,y:int>,m:map<string,int>,l:array<string>>",
     StructType(fields={"a": T.INT, "s": StructType(fields={"x": T.STRING, "y": T.INT}),
                        "m": MapType(key_type=T.STRING, value_type=T.INT),
                        "l": ListType(element_type=T.STRING)})),
    ("map<string,struct<a:int,b:string>>",
     MapType(key_type=T.STRING, value_type=StructType(fields={"a": T.INT, "b": T.STRING}))),
    ("array<map<string,int>>", ListType(element_type=MapType(key_type=T.STRING, value_type=T.INT))),
    ("map< string , bigint >", MapType(key_type=T.STRING, value_type=T.BIGINT)),
    # A comma inside parentheses belongs to the type.
    ("struct<p:decimal(10,2),q:date>", StructType(fields={"p": T.DECIMAL, "q": T.DATE})),
    ("map<string,decimal(10,2)>", MapType(key_type=T.STRING, value_type=T.DECIMAL)),
])
def test_description_types(text, expected):
    parsed = process_table_description_type(text)
    assert parsed == expected
    # A described type writes the type text it was read from (a decimal keeps its
    # precision and scale).
    assert parsed.to_sql() == "".join(text.split())


@pytest.mark.parametrize("text, error", [
    ("struct<a:struct<b:int>", "Invalid struct type"),
    ("struct<a:struct<b:int>x,c:int>", "Invalid struct type"),
    ("struct<abc>", None),
    ("map<string>", None),
    ("varchar2", None),
])
def test_description_type_errors(text, error):
    with pytest.raises(ValueError, match=error):
        process_table_description_type(text)


def test_struct_helpers():
    assert _cut_nested_struct("struct<a:int>,b:int", 7) == ["struct<a:int>", "b:int"]
    assert _cut_nested_struct("array<int>", 6) == ["array<int>"]
    assert list(_process_struct_description_type("a:int,b:string")) == ["a", "b"]


# ---- columns from table schemas ----

def test_columns_from_schema():
    c = store()
    schema = TableSchema(address=Address(class_name="Person", class_version="1"), columns=[
        TableSchemaColumn(name="name", type=str, nullable=False),
        TableSchemaColumn(name="odd", type=complex, nullable=False),
        TableSchemaColumn(name="tags", type=ArraySchemaModel(item_type=str), nullable=False),
        TableSchemaColumn(name="geo", type=NestedSchemaModel(properties={
            "pts": ArraySchemaModel(item_type=DictSchemaModel(key_type=str, value_type=int))})),
    ])
    cols = c.build_columns_from_schema(schema)
    assert [(x.cid, x.name, x.notnull) for x in cols] == [
        (0, "name", True), (1, "odd", True), (2, "tags", False), (3, "geo", False),
        (4, "partition_key", True), (5, "range_key", True)]
    assert cols[1].type == T.STRING and cols[2].type == ListType(element_type=T.STRING)
    assert cols[3].type == StructType(fields={"pts": ListType(element_type=MapType(
        key_type=T.STRING, value_type=T.BIGINT))})


# A table's columns are written bare into its statements (its CREATE TABLE too): a
# column or struct member name that is no plain identifier is refused, naming it,
# before the table-schema service sends anything.
@pytest.mark.parametrize("column, words", [
    (TableSchemaColumn(name="a-b"), "column name must be a plain identifier (letters, digits and '_', "
                                    "not starting with a digit): 'a-b'"),
    (TableSchemaColumn(name="a.b"), "column name must be a plain identifier"),
    (TableSchemaColumn(name="città"), "column name must be a plain identifier"),
    (TableSchemaColumn(name="1st"), "column name must be a plain identifier"),
    (TableSchemaColumn(name="geo", type=NestedSchemaModel(properties={"x y": int})),
     "a member name of column 'geo' must be a plain identifier (letters, digits and '_', not starting with a "
     "digit): 'x y'"),
    (TableSchemaColumn(name="pts", type=ArraySchemaModel(item_type=NestedSchemaModel(properties={"é": int}))),
     "a member name of column 'pts' must be a plain identifier"),
])
def test_columns_that_are_no_plain_identifiers_are_refused(column, words):
    schema = TableSchema(address=Address(class_name="Person", class_version="1"), columns=[column])
    c = store()
    for call in (lambda: c.build_columns_from_schema(schema), lambda: c.table_schema_manager.create_table(schema)):
        with pytest.raises(ValueError) as refused:
            call()
        assert words in str(refused.value)


@pytest.mark.parametrize("class_name, keys", [
    ("Transaction", ["partition_key"]), ("METADATA", []), ("reference", []),
    ("mymetadata", ["partition_key", "range_key"])])
def test_key_columns_by_class(class_name, keys):
    cols = store().build_columns_from_schema(TableSchema(address=Address(class_name=class_name, class_version="1")))
    assert [(x.cid, x.name) for x in cols] == list(enumerate(keys))


# ---- value conversion ----

@pytest.mark.parametrize("value, expected", [
    (dt.date(2024, 3, 5), "2024-03-05"),
    (dt.datetime(2024, 3, 5, 12), "2024-03-05T12:00:00"),
    (dt.datetime(2024, 3, 5, 12, 0, 0, 250), "2024-03-05T12:00:00.000250"),
    (dt.datetime(2024, 3, 5, 12, tzinfo=dt.timezone.utc), "2024-03-05T12:00:00+00:00"),
    # An aware value is compared as its instant in UTC, Spark reading no offset beyond
    # ±18:00; one with no datetime in UTC stays as given.
    (dt.datetime(2024, 3, 5, 12, tzinfo=dt.timezone(dt.timedelta(hours=20))), "2024-03-04T16:00:00+00:00"),
    (dt.datetime.max.replace(tzinfo=dt.timezone(-dt.timedelta(hours=1))), "9999-12-31T23:59:59.999999-01:00"),
    ([1], [1]), ({"a": 1}, {"a": 1}), (Versions.LATEST, Versions.LATEST), (None, None),
    # an enumeration member as its value, as the other stores compare it
    (OrderDirection.DESC, OrderDirection.DESC.value),
])
def test_filter_value_conversion(value, expected):
    got = IcebergHistoricalConnection._to_sql_value(value)
    assert got == expected and type(got) is type(expected)


def test_model_values_become_reference_json():
    address = Address(class_name="P", class_version="1", object_id="o", object_version="v")
    ref = Reference(ref=address)
    assert IcebergHistoricalConnection._to_sql_value(ModelBase(_address=address)) == ref.model_dump_json()
    assert IcebergHistoricalConnection._to_sql_value(ModelBase()) is None


@pytest.mark.parametrize("value, field_type, expected", [
    ("Ann", T.STRING, (":{}", "Ann")),
    (4.5, "string", (":{}", "4.5")),
    (True, T.STRING, (":{}", "True")),
    ({"a": [1]}, T.STRING, (":{}", "{'a': [1]}")),
    (None, T.INT, (":{}", None)),
    ("42", T.BIGINT, (":{}", 42)),
    (3.9, T.INT, (":{}", 3)),
    (True, T.LONG, (":{}", 1)),
    ("2.5", T.DOUBLE, (":{}", 2.5)),
    ("abc", T.BINARY, (":{}", b"abc")),
    (bytearray(b"ab"), T.BINARY, (":{}", b"ab")),
    (memoryview(b"ab"), T.BINARY, (":{}", b"ab")),
    ("false", T.BOOLEAN, (":{}", True)),
    ("", T.BOOLEAN, (":{}", False)),
    (dt.date(2024, 3, 5), T.DATE, ("CAST(:{} AS DATE)", "2024-03-05")),
    (dt.datetime(2024, 3, 5, 6, 7), T.TIMESTAMP, ("CAST(:{} AS TIMESTAMP)", "2024-03-05T06:07:00")),
    (dt.datetime(2024, 3, 5, 6, 7, 8, 9, tzinfo=dt.timezone.utc), "timestamp",
     ("CAST(:{} AS TIMESTAMP)", "2024-03-05T06:07:08.000009+00:00")),
    (dt.date(2024, 3, 5), T.TIMESTAMP, ("CAST(:{} AS TIMESTAMP)", "2024-03-05")),
    # An aware value is sent as its instant in UTC (Spark reads no offset beyond
    # ±18:00 nor one with a fraction of a second).
    ("2024-03-05 06:07+02:00", T.TIMESTAMP, ("CAST(:{} AS TIMESTAMP)", "2024-03-05T04:07:00+00:00")),
    (dt.datetime(2024, 3, 5, 6, 7, tzinfo=dt.timezone(dt.timedelta(hours=20, microseconds=5))),
     T.TIMESTAMP, ("CAST(:{} AS TIMESTAMP)", "2024-03-04T10:06:59.999995+00:00")),
    (Decimal("1.5"), "decimal(10,2)", ("CAST(:{} AS decimal(10,2))", "1.5")),
    ("-7", T.DECIMAL, ("CAST(:{} AS decimal(10,0))", "-7")),
    (Decimal("1E+2"), "decimal(5,1)", ("CAST(:{} AS decimal(5,1))", "100")),
    (0.000125, "decimal(10,6)", ("CAST(:{} AS decimal(10,6))", "0.000125")),
    ({"d": Decimal("1.25"), "t": dt.datetime(2024, 3, 5, tzinfo=dt.timezone.utc), "on": dt.date(2024, 3, 5)},
     StructType(fields={"d": "decimal(3,2)", "t": T.TIMESTAMP, "on": T.DATE}),
     ("from_json(:{}, 'struct<d:decimal(3,2),t:timestamp,on:date>')",
      '{"d": 1.25, "t": "2024-03-05T00:00:00+00:00", "on": "2024-03-05"}')),
    ({"a": 1, "b": "x"}, T.MAP, ("str_to_map(:{},'[|]','#')", 'a#1|b#"x"')),
    ([1, 2], T.LIST, (":{}", "[1, 2]")),
    (None, ListType(element_type=T.STRING), ("from_json(:{}, 'array<string>')", "null")),
    # from_json reads the JSON null as a struct of null members: a struct is sent NULL.
    (None, StructType(fields={"a": T.INT}), (":{}", None)),
    ({"é": 1}, MapType(key_type=T.STRING, value_type=T.INT),
     ("from_json(:{}, 'map<string,int>')", json.dumps({"é": 1}))),
])
def test_preprocess_data(value, field_type, expected):
    got = store()._preprocess_data(value, field_type)
    assert tuple(got) == expected and type(got[1]) is type(expected[1])


class Plain(enum.Enum):
    MEMBER = b"x"


@pytest.mark.parametrize("value, field_type, error", [
    ("x", "nosuchtype", ValueError), ("abc", T.INT, ValueError), ("2024-03-05", T.DATE, TypeError),
    (dt.time(6), T.DATE, TypeError), ("1.2.3", T.DECIMAL, ValueError), (1.5, T.DECIMAL, ValueError),
    ("tomorrow", T.TIMESTAMP, ValueError), (1709618820, T.TIMESTAMP, TypeError),
    (5, T.BINARY, TypeError), ([1], T.BINARY, TypeError), (Plain.MEMBER, T.BINARY, TypeError),
])
def test_preprocess_data_errors(value, field_type, error):
    with pytest.raises(error):
        store()._preprocess_data(value, field_type)


# ---- transaction bookkeeping without the engine ----

def test_levels_without_writes(caplog):
    c = store()
    with pytest.raises(OrvaneConnectionError, match="No active transaction"):
        c.rollback()
    c.begin()
    c.begin()
    outer, inner = c._branches_lineage
    assert c._current_branch_name() == inner and len(outer) == 10
    c.commit()
    c.commit()
    assert c._branches_lineage == [] and set(c._branches_revert) == {outer, inner}
    c.begin()
    c.on_transaction_complete()
    assert (c._branches_lineage, c._branches_revert, c._branches_changes) == ([], {}, {})
    with pytest.raises(OrvaneConnectionError, match="No active transaction"):
        c.put(PERSON, {})
    with pytest.raises(TypeError):
        c._set_branch(1)


def test_commit_merges_into_the_parent():
    c = store()
    c.begin()
    c.begin()
    outer, inner = c._branches_lineage
    c._branches_revert[outer]["A"] = 1
    c._branches_revert[inner].update({"A": 2, "B": None})
    c._branches_changes[outer]["A"] = 5
    c._branches_changes[inner].update({"A": 6, "B": 7})
    c.commit()
    assert c._branches_revert[outer] == {"A": 1, "B": None}
    assert c._branches_changes[outer] == {"A": 6, "B": 7}


def test_put_and_bulk_put_refuse_wrong_kinds():
    c = store()
    c.begin()
    with pytest.raises(TypeError):
        c.put(PERSON, [("a", 1)])
    with pytest.raises(TypeError):
        c.bulk_put((PERSON, {}))


def test_paginate_items_logs_through_the_module_logger(caplog):
    with caplog.at_level(logging.WARNING, logger="orvane_data.connections.implementations.floemark"):
        assert IcebergHistoricalConnection._paginate_items([1], CursorPaginator()) == [1]
    assert caplog.records[0].name == "orvane_data.connections.implementations.floemark"
    assert IcebergHistoricalConnection._paginate_items([1, 2, 3], NumberPaginator(limit=1, offset=1)) == [2]


@pytest.mark.parametrize("name", ["t; DROP TABLE x", "a.b.c.d", "a..b", "", "x.`y`"])
def test_described_and_snapshot_tables_must_be_plain_names(name):
    c = store()
    with pytest.raises(ValueError, match="plain identifiers"):
        c.get_table_description(name)
    with pytest.raises(ValueError, match="plain identifiers"):
        c._get_latest_snapshot_id(name)
