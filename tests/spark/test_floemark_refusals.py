"""Values, items and sessions the Iceberg store cannot take are refused in its own
terms before anything reaches the engine, and nothing is half written."""
import datetime as dt
import enum
import logging
import math
from decimal import Decimal

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.table_schemas.data_models.iceberg_table_column import (
    IcebergDataTypes as T,
    ListType,
    MapType,
    StructType,
)
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    DictSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.utils import Q

LOGGER = "orvane_data.connections.implementations.floemark"
COLUMNS = [TableSchemaColumn(name="name"), TableSchemaColumn(name="age", type=int),
           TableSchemaColumn(name="born", type=dt.date),
           TableSchemaColumn(name="scores", type=DictSchemaModel(key_type=str, value_type=int)),
           TableSchemaColumn(name="seen", type=dt.datetime), TableSchemaColumn(name="extra", type=dict),
           TableSchemaColumn(name="items", type=list), TableSchemaColumn(name="blob", type=bytes)]


class Plain(enum.Enum):
    MEMBER = b"x"


def new_class(store, name, columns):
    """A class with one version and an empty table of `columns`."""
    ClassVersionManager.register_class_versions(name, ["1"])
    store.table_schema_manager.create_table(
        TableSchema(address=Address(class_name=name, class_version="1"), columns=columns))
    return name


@pytest.fixture
def cls(iceberg, unique):
    return new_class(iceberg, unique, COLUMNS)


def at(name, object_id, version="1"):
    return Address(class_name=name, class_version=version, object_id=object_id, object_version="1")


def rows_of(store, name):
    full = store.get_full_table_name(Address(class_name=name, class_version="1"))
    return store.execute(f"SELECT name FROM {full}").collect()


def statements(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("Executing")]


def assert_nothing_written(store, name, caplog):
    """No INSERT ran, the table is empty and the open level recorded no snapshot."""
    assert not any(s.startswith('Executing statement "INSERT') for s in statements(caplog))
    assert rows_of(store, name) == []
    level = store._current_branch_name()
    assert store._branches_revert.get(level, {}) == {}
    assert store._branches_changes.get(level, {}) == {}


@pytest.mark.parametrize("data, error, words", [
    ({"age": 2 ** 63}, ValueError, ["'age'", "int", "64-bit"]),
    ({"age": -2 ** 63 - 1}, ValueError, ["'age'", "int", "64-bit"]),
    ({"name": "a\ud800b"}, ValueError, ["'name'", "str", "surrogate"]),
    ({"age": "ten"}, ValueError, ["'age'", "str"]),
    ({"age": object()}, TypeError, ["'age'", "object"]),
    ({"scores": {"a": 2 ** 64}}, ValueError, ["'scores'", "int", "64-bit"]),
    ({"scores": {"a\ud800": 1}}, ValueError, ["'scores'", "str", "surrogate"]),
    ({"age": math.nan}, ValueError, ["'age'", "float", "NaN"]),
    ({"age": math.inf}, ValueError, ["'age'", "float", "infinity"]),
    ({"age": -math.inf}, ValueError, ["'age'", "float", "infinity"]),
    ({"born": 5}, TypeError, ["'born'", "int", "a date column takes a date or a datetime"]),
    ({"born": "2024-03-05"}, TypeError, ["'born'", "not str", "a date column takes a date"]),
    ({"born": dt.time(6, 7)}, TypeError, ["'born'", "not datetime.time", "a date column takes"]),
    ({"seen": 5}, TypeError, ["'seen'", "int", "a timestamp column takes"]),
    ({"seen": "yesterday"}, ValueError, ["'seen'", "str", "isoformat", "'yesterday'"]),
    ({"seen": "2024-13-01T00:00:00"}, ValueError, ["'seen'", "str"]),
    # A list or mapping for a text column is kept in Python's notation, which has no
    # literal for NaN or an infinity.
    ({"extra": {"x": math.nan}}, ValueError, ["Field 'extra': extra['x'] (float nan)", "no literal"]),
    ({"extra": {"x": [1, -math.inf]}}, ValueError, ["extra['x'][1] (float -inf)", "no literal"]),
    ({"extra": {math.inf: 1}}, ValueError, ["the key of extra[inf] (float inf)"]),
    ({"items": [math.inf]}, ValueError, ["Field 'items': items[0] (float inf)", "no literal"]),
    ({"name": (1, math.nan)}, ValueError, ["Field 'name': name[1] (float nan)", "no literal"]),
    ({"blob": 5}, TypeError, ["Field 'blob'", "int", "a binary column takes bytes"]),
    ({"blob": [b"x"]}, TypeError, ["Field 'blob'", "list", "a binary column takes bytes"]),
    ({"blob": Plain.MEMBER}, TypeError, ["Field 'blob'", "Plain", "a binary column takes bytes"]),
], ids=["int above 64 bits", "int below 64 bits", "lone surrogate", "text for an integer",
        "object for an integer", "int in a map", "surrogate in a map key",
        "nan for an integer", "inf for an integer", "-inf for an integer", "int for a date",
        "text for a date", "time for a date", "int for a timestamp", "text for a timestamp", "no such month",
        "nan in a dict column", "-inf in a list in a dict column", "inf as a key in a dict column",
        "inf in a list column", "nan in a tuple for a text column", "int for a binary",
        "list for a binary", "enumeration member for a binary"])
def test_put_refuses_values_the_engine_cannot_take(iceberg, cls, caplog, data, error, words):
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        iceberg.put(at(cls, "a"), {"name": "x", **data})
    for word in words:
        assert word in str(caught.value)
    assert_nothing_written(iceberg, cls, caplog)


# (address, data) pairs that neither put nor bulk_put writes: the keys the store
# writes itself are checked with the values (an INSERT of a NULL key fails inside
# Spark's optimizer).
UNWRITABLE = [
    pytest.param(lambda cls: (Address(class_name=cls, class_version="1", object_id="z"), {"name": "z"}),
                 ValueError, ["'range_key'", "cannot be NULL", "object_version"], id="no object version"),
    pytest.param(lambda cls: (Address(class_name=cls, class_version="1", object_version="1"), {"name": "z"}),
                 ValueError, ["'partition_key'", "cannot be NULL", "object_id"], id="no object id"),
    pytest.param(lambda cls: ("#" + cls, {"name": "z"}), TypeError, ["address must be an Address", "str"],
                 id="an address text"),
    pytest.param(lambda cls: (at(cls, "z"), [("name", "z")]), TypeError, ["data must be a mapping"],
                 id="pairs for data"),
    pytest.param(lambda cls: (at("C\ud800", "z"), {"name": "z"}), ValueError,
                 ["class_name", "UTF-8", r"'C\ud800'"], id="class name with a lone surrogate"),
]


@pytest.mark.parametrize("make, error, words", UNWRITABLE)
def test_put_refuses_what_it_cannot_write(iceberg, cls, caplog, make, error, words):
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        iceberg.put(*make(cls))
    for word in words:
        assert word in str(caught.value)
    assert_nothing_written(iceberg, cls, caplog)


@pytest.mark.parametrize("condition, error, words", [
    (Q(age=2 ** 64), ValueError, ["'age'", "int", "64-bit"]),
    (Q(age__in=[1, -2 ** 70]), ValueError, ["'age'", "int", "64-bit"]),
    (Q(name="a\udfffb"), ValueError, ["'name'", "str", "surrogate"]),
    (Q(name={"a", "b"}), TypeError, ["'name'", "set"]),
    (Q(name=frozenset({"a"})), TypeError, ["'name'", "frozenset"]),
    (Q(name={"a": 1}), TypeError, ["'name'", "dict"]),
    (Q(name="x") | Q(age__gt=2 ** 100), ValueError, ["'age'", "int"]),
], ids=["int", "int in IN", "lone surrogate", "set", "frozenset", "dict", "second of an OR"])
@pytest.mark.parametrize("operation", ["query", "count"])
def test_filters_refuse_values_before_any_statement(iceberg, cls, caplog, condition, error, words,
                                                    operation):
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        getattr(iceberg, operation)(Address(class_name=cls, class_version="1"), conditions=condition)
    for word in words:
        assert word in str(caught.value)
    assert statements(caplog) == []


S = "\ud800"  # a lone surrogate: a text with no UTF-8 form


@pytest.mark.parametrize("call, words", [
    (lambda s, a: s.query(a, conditions=Q(name__contains="a" + S)), ["'name'", "surrogate"]),
    (lambda s, a: s.count(a, Q(name__endswith="a" + S) | Q(name="x")), ["'name'", "surrogate"]),
    (lambda s, a: s.query(a, conditions=Q(name__icontains="a" + S)), ["'name'", "surrogate"]),
    (lambda s, a: s.query(a, conditions=Q(**{"na" + S: 1})), ["field_name", r"'na\ud800'", "UTF-8"]),
    (lambda s, a: s.count(a, Q(**{"scores__k" + S: 1})), ["field_name", r"'scores__k\ud800'"]),
    (lambda s, a: s.query(a, order_by=[OrderBy("na" + S)]), ["order field name", r"'na\ud800'"]),
    (lambda s, a: s.query(a, query_specifier=QuerySpecifier(only=["na" + S])),
     ["field name", r"'na\ud800'"]),
    (lambda s, a: s.query(a.model_copy(update={"class_name": "C" + S})), ["class_name", r"'C\ud800'"]),
    (lambda s, a: s.count(a.model_copy(update={"class_name": "C" + S})), ["class_name", r"'C\ud800'"]),
], ids=["contains", "endswith in an OR", "icontains", "field", "nested key", "ordering field",
        "selected field", "class of a query", "class of a count"])
def test_texts_with_no_utf8_form_are_refused_naming_them(iceberg, cls, caplog, call, words):
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(ValueError) as caught:
        call(iceberg, Address(class_name=cls, class_version="1"))
    for word in words:
        assert word in str(caught.value)
    assert statements(caplog) == []


def test_the_64_bit_bounds_are_taken(iceberg, cls):
    iceberg.begin()
    iceberg.put(at(cls, "a"), {"name": "x", "age": 2 ** 63 - 1})
    iceberg.put(at(cls, "b"), {"name": "y", "age": -2 ** 63})
    full = iceberg.get_full_table_name(Address(class_name=cls, class_version="1"))
    rows = iceberg.execute(f"SELECT age FROM {full} ORDER BY age").collect()
    assert [r.age for r in rows] == [-2 ** 63, 2 ** 63 - 1]
    address = Address(class_name=cls, class_version="1")
    assert iceberg.count(address, Q(age=2 ** 63 - 1) | Q(age__in=[-2 ** 63])) == 0  # no metadata rows


@pytest.mark.parametrize("operation", ["put", "query", "count"])
def test_a_class_without_a_table_is_named(iceberg, unique, operation):
    ClassVersionManager.register_class_versions(unique, ["1"])
    iceberg.begin()
    address = at(unique, "a")
    call = {"put": lambda: iceberg.put(address, {"name": "x"}),
            "query": lambda: iceberg.query(address),
            "count": lambda: iceberg.count(address)}[operation]
    with pytest.raises(OrvaneConnectionError, match=r"Table orvane\.orvane\.\w+ does not exist"):
        call()


@pytest.mark.parametrize("bad, error, words", [
    pytest.param(lambda cls: (at(cls, "z"), {"age": "ten"}), ValueError, ["'age'"],
                 id="text for an integer"),
    pytest.param(lambda cls: (at(cls, "z"), {"age": 2 ** 64}), ValueError, ["'age'", "64-bit"],
                 id="int above 64 bits"),
    pytest.param(lambda cls: (at(cls, "z"), {"age": math.inf}), ValueError, ["'age'", "infinity"],
                 id="inf for an integer"),
    pytest.param(lambda cls: None, TypeError, ["item 2", "NoneType"], id="None"),
    pytest.param(lambda cls: (None, {"name": "z"}), TypeError, ["address must be an Address", "NoneType"],
                 id="no address"),
    pytest.param(lambda cls: (at(cls, "z"), None), TypeError, ["data must be a mapping", "NoneType"],
                 id="no data"),
    pytest.param(lambda cls: (at(cls, "z"),), TypeError, ["item 2", "tuple"], id="lone address"),
    pytest.param(lambda cls: (at(cls + "Missing", "z"), {"name": "z"}), OrvaneConnectionError,
                 ["does not exist"], id="missing table"),
    *UNWRITABLE,
])
def test_bulk_put_checks_every_item_before_writing(iceberg, cls, caplog, bad, error, words):
    ClassVersionManager.register_class_versions(cls + "Missing", ["1"])
    good = [(at(cls, "a"), {"name": "a"}), (at(cls, "b"), {"name": "b", "age": 3})]
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        iceberg.bulk_put(good + [bad(cls)])
    for word in words:
        assert word in str(caught.value)
    if error is TypeError:
        assert "item 2" in str(caught.value)
    assert_nothing_written(iceberg, cls, caplog)


@pytest.mark.parametrize("name", ["person", "orvane.person", "orvane.orvane.per son",
                                  "orvane.orvane.a.b"])
@pytest.mark.parametrize("operation", ["put", "bulk_put"])
def test_writes_refuse_a_table_name_not_of_three_plain_parts(iceberg, cls, caplog, monkeypatch,
                                                             name, operation):
    real = iceberg.get_full_table_name
    monkeypatch.setattr(iceberg, "get_full_table_name",
                        lambda address: name if address.object_id == "z" else real(address))
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), \
            pytest.raises(ValueError, match="table_name must be catalog.namespace.table"):
        if operation == "put":
            iceberg.put(at(cls, "z"), {"name": "z"})
        else:
            iceberg.bulk_put([(at(cls, "a"), {"name": "a"}), (at(cls, "z"), {"name": "z"})])
    assert_nothing_written(iceberg, cls, caplog)


def test_bulk_put_writes_the_items_it_was_given_while_a_hook_empties_the_list(iceberg, cls,
                                                                           monkeypatch):
    items = [(at(cls, key), {"name": key}) for key in "abc"]
    real = iceberg.get_full_table_name

    def emptying(address):
        items.clear()
        return real(address)

    monkeypatch.setattr(iceberg, "get_full_table_name", emptying)
    iceberg.begin()
    iceberg.bulk_put(items)
    iceberg.commit()
    assert sorted(row.name for row in rows_of(iceberg, cls)) == ["a", "b", "c"]


def test_bulk_put_of_nothing_is_refused_only_for_a_non_list(iceberg):
    iceberg.bulk_put([])
    with pytest.raises(TypeError):
        iceberg.bulk_put(None)


def test_a_session_stopped_beneath_the_store_is_reported_until_reconnected(store, unique,
                                                                           connect_store):
    ClassVersionManager.register_class_versions(unique, ["1"])
    address = at(unique, "a")
    operations = {
        "execute": lambda: store.execute("SELECT 1"),
        "query": lambda: store.query(address),
        "count": lambda: store.count(address),
        "put": lambda: store.put(address, {"name": "x"}),
        "bulk_put": lambda: store.bulk_put([(address, {"name": "x"})]),
        "describe": lambda: store.get_table_description("orvane.orvane.metadata"),
        "prepare_connection": store.prepare_connection,
    }
    store.on_transaction_complete()
    store.begin()
    store.connection.stop()
    try:
        for name, operation in operations.items():
            with pytest.raises(OrvaneConnectionError, match="The Spark session is stopped") as caught:
                operation()
            assert caught.value.__cause__ is None, name
        with pytest.raises(OrvaneConnectionError, match="already established"):
            store.connect()
    finally:
        store.on_transaction_complete()
        store.disconnect()
        connect_store(store)
    with pytest.raises(OrvaneConnectionError, match="not established"):
        store.__class__().execute("SELECT 1")
    assert store.execute("SELECT 1 AS one").collect()[0].one == 1
    store.prepare_connection()


# Nested columns: their values travel as JSON through Spark's from_json, which turns
# what a type cannot parse into NULL and a number given for a text into its text.
NESTED = [TableSchemaColumn(name="name"),
          TableSchemaColumn(name="scores", type=MapType(key_type=T.STRING, value_type=T.INT)),
          TableSchemaColumn(name="profile", type=StructType(fields={"city": T.STRING, "n": T.INT})),
          TableSchemaColumn(name="tags", type=ListType(element_type=T.INT)),
          TableSchemaColumn(name="big", type=ListType(element_type=T.BIGINT)),
          TableSchemaColumn(name="ratios", type=ListType(element_type=T.DOUBLE)),
          TableSchemaColumn(name="halves", type=ListType(element_type=T.FLOAT)),
          TableSchemaColumn(name="flags", type=ListType(element_type=T.BOOLEAN)),
          TableSchemaColumn(name="counts", type=ListType(element_type=T.DECIMAL)),
          TableSchemaColumn(name="price", type=StructType(fields={"p": "decimal(10,2)"})),
          TableSchemaColumn(name="wide", type=ListType(element_type="decimal(38,0)")),
          TableSchemaColumn(name="day", type=StructType(fields={"d": T.DATE, "b": T.BINARY})),
          TableSchemaColumn(name="notes", type=MapType(key_type=T.STRING, value_type=T.STRING)),
          TableSchemaColumn(name="words", type=ListType(element_type=ListType(element_type=T.STRING))),
          TableSchemaColumn(name="deep", type=StructType(fields={"a": ListType(element_type=MapType(
              key_type=T.STRING, value_type=StructType(fields={"x": T.INT})))}))]


@pytest.fixture
def nested(iceberg, unique):
    """A class whose table has a column of each nested kind."""
    return new_class(iceberg, unique, NESTED)


@pytest.mark.parametrize("data, words", [
    ({"scores": {"b": 2, "a": 1.5}}, ["scores['a']", "float 1.5", "int takes whole numbers"]),
    ({"scores": {"a": True}}, ["scores['a']", "bool True"]),
    ({"scores": {"a": "3"}}, ["scores['a']", "str '3'"]),
    ({"scores": {"a": 2 ** 31}}, ["scores['a']", "2147483647"]),
    ({"scores": {1: 2}}, ["the key of scores[1]", "map keys are texts"]),
    ({"scores": [1]}, ["scores (list)", "a map takes a mapping"]),
    ({"profile": {"city": "x", "n": 2.7}}, ["profile.n", "float 2.7"]),
    ({"profile": {"n": math.nan}}, ["profile.n", "nan"]),
    ({"profile": {"n": -math.inf}}, ["profile.n", "-inf"]),
    ({"profile": {"city": 5}}, ["profile.city", "int 5", "string takes texts"]),
    ({"profile": {"city": False}}, ["profile.city", "bool False"]),
    ({"profile": {"city": "x", "m": 1}}, ["profile.m", "no such field", "city, n"]),
    ({"profile": ["x", 1]}, ["profile (list)", "a struct takes a mapping"]),
    ({"tags": [1, 2.5]}, ["tags[1]", "float 2.5"]),
    ({"tags": [1, math.inf]}, ["tags[1]", "inf"]),
    ({"tags": {"a": 1}}, ["tags (dict)", "an array takes a list"]),
    ({"tags": "1, 2"}, ["tags (str", "an array takes a list"]),
    ({"big": [2.0]}, ["big[0]", "float 2.0"]),
    ({"ratios": [2 ** 53 + 1]}, ["ratios[0]", "64-bit float"]),
    ({"ratios": ["1.5"]}, ["ratios[0]", "str '1.5'"]),
    ({"ratios": [True]}, ["ratios[0]", "bool"]),
    ({"halves": [0.1]}, ["halves[0]", "32-bit float"]),
    ({"halves": [1e39]}, ["halves[0]", "32-bit float"]),
    ({"flags": [1]}, ["flags[0]", "boolean takes True and False"]),
    ({"counts": [1.5]}, ["counts[0]", "decimal takes whole numbers"]),
    ({"counts": [10 ** 10]}, ["counts[0]", "at most 10 digits"]),
    ({"counts": [2 ** 64]}, ["counts[0]", "at most 10 digits"]),
    ({"price": {"p": 123456789}}, ["price.p", "8 digits before the point and 2 after it",
                                   "decimal(10,2)"]),
    ({"price": {"p": 1.255}}, ["price.p", "float 1.255", "2 after it"]),
    ({"price": {"p": 1e-3}}, ["price.p", "float 0.001", "2 after it"]),
    ({"price": {"p": 1e8}}, ["price.p", "float 100000000.0"]),
    ({"price": {"p": True}}, ["price.p", "bool True", "decimal(10,2)"]),
    ({"wide": [10 ** 38]}, ["wide[0]", "at most 38 digits", "decimal(38,0)"]),
    ({"wide": [0.5]}, ["wide[0]", "float 0.5", "decimal(38,0)"]),
    ({"big": [2 ** 63]}, ["big[0]", "(64-bit)"]),
    ({"ratios": [2 ** 63 + 1]}, ["ratios[0]", "64-bit float"]),
    ({"ratios": [10 ** 400]}, ["ratios[0]", "64-bit float"]),
    ({"halves": [2 ** 128]}, ["halves[0]", "32-bit float"]),
    ({"halves": [2 ** 64 + 2 ** 11]}, ["halves[0]", "32-bit float"]),
    ({"day": {"d": "2024-01-32"}}, ["day.d", "a nested date takes a date or its ISO text"]),
    ({"day": {"b": "aGk="}}, ["day.b", "takes only None"]),
    ({"notes": {"a": "[1, 2]"}}, ["notes['a']", "reads back decoded"]),
    ({"notes": {"a": 1}}, ["notes['a']", "int 1"]),
    ({"notes": {"a": [1, math.nan]}}, ["notes['a'][1]", "NaN"]),
    ({"notes": {"a": {"k": {2: "x"}}}}, ["the key of notes['a']['k'][2]", "read back as texts"]),
    ({"notes": {"a": [Decimal("1.5")]}}, ["notes['a'][0]", "Decimal", "reads back as a float"]),
    ({"scores": {"a": Decimal(1)}}, ["scores['a']", "Decimal", "int takes whole numbers"]),
    ({"words": [["a", 1]]}, ["words[0][1]", "int 1", "string takes texts"]),
    ({"words": [["a", ["b"]]]}, ["words[0][1] (list)"]),
    ({"words": ["[1]"]}, ["words[0] (str", "an array takes a list"]),
    ({"deep": {"a": [{"k": {"x": 1}}, {"k": {"x": 1.5}}]}}, ["deep.a[1]['k'].x", "float 1.5"]),
    ({"deep": {"a": [{"k": [1]}]}}, ["deep.a[0]['k'] (list)", "a struct takes a mapping"]),
    ({"scores": {"a": {1, 2}}}, ["scores['a'] (set)", "int takes whole numbers"]),
    ({"tags": {1, 2}}, ["tags (set)", "an array takes a list"]),
    ({"profile": {"city": {"x"}}}, ["profile.city (set)", "string takes texts"]),
    ({"notes": {"a": [1, {2}]}}, ["notes['a'][1] (set)", "no form for a set"]),
    ({"words": [[frozenset()]]}, ["words[0][0] (frozenset)", "string takes texts"]),
], ids=lambda v: repr(v)[:60] if isinstance(v, dict) else None)
@pytest.mark.parametrize("operation", ["put", "bulk_put"])
def test_nested_values_that_would_not_read_back_are_refused(iceberg, nested, caplog, data, words,
                                                            operation):
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(ValueError) as caught:
        if operation == "put":
            iceberg.put(at(nested, "a"), {"name": "x", **data})
        else:
            iceberg.bulk_put([(at(nested, "a"), {"name": "a", "tags": [1]}),
                              (at(nested, "b"), {"name": "b", **data})])
    field = next(iter(data))
    assert str(caught.value).startswith(f"Field '{field}': ")
    assert "would not read back as written" in str(caught.value)
    for word in words:
        assert word in str(caught.value)
    assert_nothing_written(iceberg, nested, caplog)


# (given, read back): None is taken at every place; an integer for a double or a
# float, a whole number for a decimal, and a tuple for an array read back equal.
READ_BACK = [
    ({"scores": {"a": 1, "b": -2 ** 31, "c": 2 ** 31 - 1, "d": None}, "profile": {"city": "x", "n": 3}},
     None),
    ({"scores": None, "profile": {"city": "x"}, "tags": (1, None)},
     {"scores": None, "profile": {"city": "x", "n": None}, "tags": [1, None]}),
    ({"big": [2 ** 63 - 1, -2 ** 63], "ratios": [1, 2 ** 53, 0.1, -0.0, math.inf, math.nan],
      "halves": [0.5, 16777216, -math.inf], "flags": [True, False, None]},
     {"big": [2 ** 63 - 1, -2 ** 63], "ratios": [1.0, 2.0 ** 53, 0.1, -0.0, math.inf, math.nan],
      "halves": [0.5, 16777216.0, -math.inf], "flags": [True, False, None]}),
    ({"counts": [5, -9999999999, 2.0], "day": {"d": None, "b": None}},
     {"counts": [Decimal(5), Decimal(-9999999999), Decimal(2)], "day": {"d": None, "b": None}}),
    ({"notes": {"a": "x", "b": "[bad", "c": [1, "y", None, True, 2.5], "d": {"k": {"z": ["[1]"]}}, "e": ""}},
     None),
    ({"words": [["[1]", "{"], [], None], "deep": {"a": [{"k": {"x": 1}, "j": None}, None]}}, None),
    # A decimal takes what its precision and scale hold; a double or float any integer
    # it holds exactly, 64 bits or not; a list held as text any integer.
    ({"price": {"p": 1.25}, "wide": [2 ** 64, -(10 ** 38 - 1), 0.0]},
     {"price": {"p": Decimal("1.25")}, "wide": [Decimal(2 ** 64), Decimal(-(10 ** 38 - 1)), Decimal(0)]}),
    ({"price": {"p": 99999999.99}}, {"price": {"p": Decimal("99999999.99")}}),
    ({"price": {"p": -12345678}}, {"price": {"p": Decimal("-12345678.00")}}),
    ({"price": {"p": 1e-2}}, {"price": {"p": Decimal("0.01")}}),
    ({"ratios": [2 ** 63, -2 ** 100], "halves": [2 ** 64, -2 ** 127]},
     {"ratios": [2.0 ** 63, -2.0 ** 100], "halves": [2.0 ** 64, -2.0 ** 127]}),
    ({"notes": {"a": [2 ** 64, {"k": -2 ** 70}]}}, None),
]


@pytest.mark.parametrize("operation", ["put", "bulk_put"])
def test_nested_values_that_read_back_are_taken(iceberg, nested, operation):
    pairs = [(at(nested, f"o{i}"), {"name": f"o{i}", **given}) for i, (given, _) in enumerate(READ_BACK)]
    pairs += [(Address.from_string("#metadata"), {
        "address": {"resource": "", "class_name": nested, "class_version": "1", "object_id": f"o{i}",
                    "object_version": "1"}, "is_deleted": False, "created_at": "2024-03-05"})
        for i in range(len(READ_BACK))]
    iceberg.begin()
    if operation == "put":
        for address, data in pairs:
            iceberg.put(address, data)
    else:
        iceberg.bulk_put(pairs)
    rows = {row["name"]: row for row in iceberg.query(Address(class_name=nested, class_version="1"))}
    for i, (given, expected) in enumerate(READ_BACK):
        expected = expected or given
        assert exact({k: rows[f"o{i}"][k] for k in expected}) == exact(expected)


def exact(value):
    """A value compared by type and repr (1 is not 1.0, NaN matches NaN); the entries of
    a mapping in any order."""
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items()}
    if isinstance(value, list):
        return [exact(v) for v in value]
    return type(value).__name__, repr(value)
