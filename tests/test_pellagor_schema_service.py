"""The stand-in table-schema service of the PostgreSQL historical store, on a real server."""
import threading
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


def test_a_name_postgresql_would_cut_is_refused_before_anything_is_made(conn):
    service = conn.table_schema_manager
    with pytest.raises(ValueError, match=r"^Column name 'x{64}' is 64 bytes long \(UTF-8\): "
                                         r"PostgreSQL keeps 63 bytes of a name and would cut it$"):
        service.create_table("Wide", "1", {"name": "text", "x" * 64: "text"})
    with pytest.raises(ValueError, match=r"^Table name 'w{60}_v_1' is 64 bytes long"):
        service.create_table("W" * 60, "1", {"name": "text"})
    assert conn.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").fetchone() == (0,)


@pytest.mark.parametrize("store", ["historical", "state"])
def test_two_programs_making_one_table_at_the_same_moment(pg_env, store):
    """Two connections make the tables of two classes whose table names are one, together,
    round after round: one of them gets the table, the other is refused."""
    from orvane_data.connections.implementations.kestrune import PostgresStateConnection

    database = pg_env.create_database(f"race_{uuid.uuid4().hex[:10]}")
    for round_ in range(5):
        stem = f"{round_}{uuid.uuid4().hex[:6]}"
        # One table name by the naming rule: lower case (historical), camel case (state).
        names = [f"Rec_Spot{stem}", f"REC_SPOT{stem}"] if store == "historical" else [
            f"Rec_Spot{stem}", f"RecSpot{stem}"]
        barrier = threading.Barrier(2)
        outcomes = {}

        def create(class_name):
            connection = PostgresHistoricalConnection() if store == "historical" else PostgresStateConnection()
            connection.connect(pg_env.dsn(database))
            try:
                service = connection.table_schema_manager
                barrier.wait()
                outcomes[class_name] = (service.create_table(class_name, "1", {"name": "text"})
                                        if store == "historical" else
                                        service.create_table(class_name, {"name": "text"}))
            except ValueError as error:
                outcomes[class_name] = error
            finally:
                connection.disconnect()

        threads = [threading.Thread(target=create, args=(name,)) for name in names]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        made = [name for name in names if isinstance(outcomes[name], str)]
        assert len(made) == 1, outcomes
        (other,) = set(names) - set(made)
        assert str(outcomes[other]).startswith(f"Table {outcomes[made[0]]} was made for class '{made[0]}'")
