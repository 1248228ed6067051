"""The stand-in table-schema service of the PostgreSQL historical store, on a real server."""
import uuid

import pytest

from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_data.table_schemas.implementations.pellagor import PostgresHistoricalTableSchemaService
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions


@pytest.fixture
def conn(pg_env):
    database = pg_env.create_database(f"svc_{uuid.uuid4().hex[:10]}")
    c = PostgresHistoricalConnection()
    c.connect(database=database)
    yield c
    c.disconnect()


def columns(conn, table):
    return conn.execute(
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE table_name = %s ORDER BY ordinal_position", table).fetchall()


def primary_key(conn, table):
    return conn.execute(
        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
        "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = to_regclass(%s) AND i.indisprimary "
        "ORDER BY array_position(i.indkey, a.attnum)", table).fetchall()


def test_internal_and_class_tables(conn):
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1", "2"])
    service = conn.table_schema_manager
    assert isinstance(service, PostgresHistoricalTableSchemaService)
    assert service is not conn.table_schema_manager and service.connection is conn
    conn.prepare_connection()
    conn.prepare_connection()  # registering again changes nothing
    json_columns = {name for name, kind in columns(conn, "metadata") if kind == "json"}
    assert json_columns == {"address", "class_schema_reference", "class_meta_schema_reference",
                            "transaction"}
    assert dict(columns(conn, "reference")) == {"partition_key": "text", "from_address": "json",
                                                "to_address": "json"}

    table = service.create_table("Person", "2", {"name": "text", "tags": "json"})
    assert table == "person_v_2"
    assert columns(conn, table) == [("name", "text"), ("tags", "json"),
                                    ("partition_key", "text"), ("range_key", "text")]
    assert primary_key(conn, table) == [("partition_key",), ("range_key",)]
    assert service.resolve_table_name(Address(class_name="Person", class_version=Versions.LATEST)) == "person_v_2"
    assert service.resolve_table_name(Address.from_string("#metadata")) == "metadata"
    ClassVersionManager.clear()
