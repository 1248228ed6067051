"""Values, items and sessions the Iceberg store cannot take are refused in its own
terms before anything reaches the engine, and nothing is half written."""
import datetime as dt
import logging

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    DictSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.query.utils import Q

LOGGER = "orvane_data.connections.implementations.floemark"
COLUMNS = [TableSchemaColumn(name="name"), TableSchemaColumn(name="age", type=int),
           TableSchemaColumn(name="born", type=dt.date),
           TableSchemaColumn(name="scores", type=DictSchemaModel(key_type=str, value_type=int))]


@pytest.fixture
def cls(iceberg, unique):
    """A class with one version and an empty table."""
    ClassVersionManager.register_class_versions(unique, ["1"])
    iceberg.table_schema_manager.create_table(
        TableSchema(address=Address(class_name=unique, class_version="1"), columns=COLUMNS))
    return unique


def at(name, object_id, version="1"):
    return Address(class_name=name, class_version=version, object_id=object_id, object_version="1")


def rows_of(store, name):
    full = store.get_full_table_name(Address(class_name=name, class_version="1"))
    return store.execute(f"SELECT name FROM {full}").collect()


def statements(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("Executing")]


@pytest.mark.parametrize("data, error, words", [
    ({"age": 2 ** 63}, ValueError, ["'age'", "int", "64-bit"]),
    ({"age": -2 ** 63 - 1}, ValueError, ["'age'", "int", "64-bit"]),
    ({"name": "a\ud800b"}, ValueError, ["'name'", "str", "surrogate"]),
    ({"age": "ten"}, ValueError, ["'age'", "str"]),
    ({"age": object()}, TypeError, ["'age'", "object"]),
    ({"scores": {"a": 2 ** 64}}, ValueError, ["'scores'", "int", "64-bit"]),
    ({"scores": {"a\ud800": 1}}, ValueError, ["'scores'", "str", "surrogate"]),
    ({"scores": {"a": {1, 2}}}, TypeError, ["'scores'", "set"]),
], ids=["int above 64 bits", "int below 64 bits", "lone surrogate", "text for an integer",
        "object for an integer", "int in a map", "surrogate in a map key", "set in a map"])
def test_put_refuses_values_the_engine_cannot_take(iceberg, cls, caplog, data, error, words):
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        iceberg.put(at(cls, "a"), {"name": "x", **data})
    for word in words:
        assert word in str(caught.value)
    assert not any(s.startswith('Executing statement "INSERT') for s in statements(caplog))
    assert rows_of(iceberg, cls) == []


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
    (lambda cls: (at(cls, "z"), {"age": "ten"}), ValueError, ["'age'"]),
    (lambda cls: (at(cls, "z"), {"age": 2 ** 64}), ValueError, ["'age'", "64-bit"]),
    (lambda cls: None, TypeError, ["item 2", "NoneType"]),
    (lambda cls: (at(cls, "z"),), TypeError, ["item 2", "tuple"]),
    (lambda cls: (at(cls + "Missing", "z"), {"name": "z"}), OrvaneConnectionError,
     ["does not exist"]),
], ids=["text for an integer", "int above 64 bits", "None", "lone address", "missing table"])
def test_bulk_put_checks_every_item_before_writing(iceberg, cls, caplog, bad, error, words):
    ClassVersionManager.register_class_versions(cls + "Missing", ["1"])
    good = [(at(cls, "a"), {"name": "a"}), (at(cls, "b"), {"name": "b", "age": 3})]
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        iceberg.bulk_put(good + [bad(cls)])
    for word in words:
        assert word in str(caught.value)
    assert not any(s.startswith('Executing statement "INSERT') for s in statements(caplog))
    assert rows_of(iceberg, cls) == []
    assert iceberg._branches_changes.get(iceberg._current_branch_name(), {}) == {}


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
