from pathlib import Path

import pytest

from orvane_data.table_schemas.base import TableSchemaServiceBase
from orvane_data.table_schemas.implementations.caskovel import SqliteImmutablelTableSchemaService
from orvane_data.table_schemas.implementations.morrible import SqliteHistoricalTableSchemaService
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions

SERVICES = [SqliteHistoricalTableSchemaService, SqliteImmutablelTableSchemaService]

METADATA_COLUMNS = [
    "object_id", "object_version", "prior_version", "address", "class_schema_reference",
    "class_meta_schema_reference", "class_schema_type", "is_deleted", "created_at",
    "updated_at", "transaction", "partition_key",
]


@pytest.mark.parametrize(
    "class_name, class_version, expected",
    [
        ("Person", "1", "person_v_1"),
        ("Person", Versions.ALL, "person_v_all"),
        ("Person", Versions.LATEST, "person_v_3"),
        ("Person", "latest", "person_v_3"),
        ("Metadata", "7", "metadata"),
        ("REFERENCE", "", "reference"),
        ("Transaction", "", "transaction_v_"),
    ],
)
@pytest.mark.parametrize("service_class", SERVICES)
def test_resolve_table_name(service_class, class_name, class_version, expected):
    ClassVersionManager.register_class_versions("Person", ["1", "3", "2"], latest="3")
    service = service_class(object())
    assert isinstance(service, TableSchemaServiceBase)
    assert service.resolve_table_name(Address(class_name=class_name, class_version=class_version)) == expected


@pytest.mark.parametrize("service_class", SERVICES)
def test_internal_tables_are_created_once(service_class, sqlite_connection):
    service = service_class(sqlite_connection)
    service.register_internal_tables()
    service_class(sqlite_connection).register_internal_tables()  # already there: no error
    assert [c[0] for c in sqlite_connection.columns("metadata")] == METADATA_COLUMNS
    assert sorted(sqlite_connection.indexes("metadata").values()) == [
        ["object_id", "object_version"],
        ["object_id", "prior_version"],
    ]
    assert [c[0] for c in sqlite_connection.columns("reference")][0] == "partition_key"
    # "transaction" is usable as a column once quoted
    sqlite_connection.execute('INSERT INTO metadata ("transaction", object_id) VALUES (?, ?)', "{}", "o")


def test_create_table_with_keys_and_quoting(sqlite_connection):
    service = SqliteHistoricalTableSchemaService(sqlite_connection)
    name = service.create_table("Person", "2", {"name": "TEXT", 'odd "col"': "JSON", "age": "INTEGER"})
    assert name == "person_v_2"
    assert sqlite_connection.columns(name) == [
        ("name", "TEXT", 0),
        ('odd "col"', "JSON", 0),
        ("age", "INTEGER", 0),
        ("partition_key", "TEXT", 1),
        ("range_key", "TEXT", 2),
    ]
    assert service.create_table("Person", "2", {"other": "TEXT"}) == name  # exists: unchanged
    assert [c[0] for c in sqlite_connection.columns(name)][0] == "name"


def test_immutable_create_table_uses_the_schema_map(sqlite_connection):
    TableSchemasManager.set_schemas_map("order", "1", {"total": "c_total"})
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"total": "l_total", "note": "l_note"})
    service = SqliteImmutablelTableSchemaService(sqlite_connection)
    service.create_table("Order", "1", {"total": "REAL", "note": "TEXT"})
    # a map for the version exists: it alone decides, unmapped names stay
    assert [c[0] for c in sqlite_connection.columns("order_v_1")] == ["c_total", "note", "partition_key", "range_key"]
    service.create_table("Order", "2", {"total": "REAL", "note": "TEXT"})
    assert [c[0] for c in sqlite_connection.columns("order_v_2")] == ["l_total", "l_note", "partition_key", "range_key"]
    TableSchemasManager.set_schemas_map("order", "3", {})  # an empty map counts as none
    service.create_table("Order", "3", {"total": "REAL"})
    assert [c[0] for c in sqlite_connection.columns("order_v_3")][0] == "l_total"
    service.create_table("Item", "1", {"total": "REAL"})
    assert [c[0] for c in sqlite_connection.columns("item_v_1")] == ["total", "partition_key", "range_key"]


def test_namespace_tree_has_no_init_files():
    root = Path(__file__).resolve().parents[2] / "framework" / "orvane_data"
    assert root.is_dir()
    assert list(root.rglob("__init__.py")) == []
