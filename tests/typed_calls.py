"""Every module's public operations, called as a typed program calls them.

scripts/test.sh checks this file with mypy (strict, see [tool.mypy] in pyproject.toml)
against the installed stubs, so a stub that loses its types, or whose types no longer
fit these calls, fails the run; tests/test_stub_types.py runs the same functions against
real stores, so the declared types are ones the stores accept and return.

The class tables are made by the caller (the framework's table-schema services differ
per store); everything else happens here.
"""
from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any, Union

from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.floemark import (
    IcebergHistoricalConnection,
    SqlOperatorTemplate as SparkOperatorTemplate,
    process_table_description_type,
    random_string,
    sql_operator_map as spark_operator_map,
)
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.connections.implementations.mixins.quenlith import SqlHistoryConnectionMixin
from orvane_data.connections.implementations.mixins.wendrify import (
    NoValue,
    SqliteStatementsMixin,
    SqlOperatorTemplate,
    sql_operator_map,
)
from orvane_data.connections.implementations.morrible import SqliteCursor, SqliteHistoricalConnection
from orvane_data.connections.implementations.pellagor import PgCursor, PostgresHistoricalConnection
from orvane_data.connections.implementations.tallowin import SqliteStateConnection
from orvane_data.lock.implementations.brassock import RedisLock
from orvane_data.lock.implementations.ludderan import ThreadLock
from orvane_data.table_schemas.base import TableSchemaServiceBase
from orvane_data.table_schemas.data_models.iceberg_table_column import (
    ComplexType,
    IcebergDataTypes,
    IcebergTableColumn,
)
from orvane_data.table_schemas.data_models.sql_table_column import SqlTableColumn
from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import IndexedColumn, TableSchema, TableSchemaColumn
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import Lookup, OrderDirection
from orvane_utils.query.utils import Q

Row = dict[str, Any]
VersionStore = Union[SqliteHistoricalConnection, SqliteImmutableConnection, PostgresHistoricalConnection,
                     PostgresImmutableConnection, IcebergHistoricalConnection]
SqlStore = Union[SqliteHistoricalConnection, SqliteImmutableConnection, PostgresHistoricalConnection,
                 PostgresImmutableConnection, PostgresStateConnection]
MakeTables = Callable[[TableSchemaServiceBase], None]


def address(class_name: str, object_id: str = "", object_version: str = "",
            class_version: str | Versions = "1") -> Address:
    """An address of the class; object ids are prefixed with the class name, so they are
    unique across classes (the Iceberg store's metadata join matches ids alone)."""
    return Address(class_name=class_name, class_version=class_version,
                   object_id=class_name + object_id if object_id else "", object_version=object_version)


def metadata(of: Address, prior_version: str | None) -> tuple[Address, dict[str, Any]]:
    """The metadata row that links a version to the one before it."""
    return (Address.from_string("#metadata").model_copy(update={"object_id": of.to_string()}),
            {"address": of.model_dump(mode="json"), "prior_version": prior_version, "is_deleted": False})


# ---- the historical and immutable stores -------------------------------------------

def open_sqlite(store: SqliteHistoricalConnection | SqliteImmutableConnection, db_path: Path,
                make_tables: MakeTables) -> None:
    store.connect(db_path, timeout=2.0)
    store.prepare_connection()
    make_tables(store.table_schema_manager)


def open_postgres(store: PostgresHistoricalConnection | PostgresImmutableConnection | PostgresStateConnection,
                  params: dict[str, Any], make_tables: MakeTables) -> None:
    store.connect(None, **params)
    store.prepare_connection()
    make_tables(store.table_schema_manager)


def open_iceberg(workdir: Path) -> IcebergHistoricalConnection:
    """Type-checked only: the tests share one Spark session per process, which `disconnect` stops."""
    store = IcebergHistoricalConnection(catalog_name="orvane", namespace="typed")
    store.connect(app_name="typed", spark_master="local[1]", configs={"spark.ui.enabled": "false"})
    store.prepare_connection()
    return store


def write_versions(store: VersionStore, class_name: str) -> None:
    """Two objects written in a transaction; two inner levels undone."""
    ann, bob = address(class_name, "ann", "1"), address(class_name, "bob", "1")
    store.begin()
    store.put(ann, {"name": "Ann", "age": 31})
    store.put(*metadata(ann, None))
    store.bulk_put([(bob, {"name": "Bob", "age": 45})])
    store.bulk_put([metadata(bob, None)])
    for undo in (store.rollback, store.revert):
        store.begin()
        later = address(class_name, "ann", "2")
        store.put(later, {"name": "Ann", "age": 32})
        store.put(*metadata(later, "1"))
        undo()
    store.commit()
    store.on_transaction_complete()


def read_versions(store: VersionStore, class_name: str) -> tuple[list[Row], int, int]:
    """The latest versions aged 30 or more, oldest first; how many rows and how many Anns."""
    everything = address(class_name, class_version=Versions.ALL)
    conditions: Q | None = Q(age__gte=30) & Q(_address__object_version=Versions.LATEST)
    order_by: list[OrderBy] = [OrderBy("age", OrderDirection.DESC)]
    pagination: NumberPaginator | CursorPaginator | None = NumberPaginator(limit=10, offset=0)
    rows: list[Row] = store.query(everything, QuerySpecifier(only=["name", "age"]), conditions,
                                  pagination, order_by)
    store.query(address(class_name, class_version="1"))
    total: int = store.count(everything)
    anns: int = store.count(everything, Q(name="Ann"))
    return rows, total, anns


def run_statements(store: SqlStore) -> list[tuple[Any, ...]]:
    """A statement with a parameter, through the store's own cursor."""
    marker = "?" if isinstance(store, (SqliteHistoricalConnection, SqliteImmutableConnection)) else "%s"
    cursor: SqliteCursor | PgCursor = store.execute(f"SELECT 1 + {marker} AS two", 1)
    names = [column[0] for column in cursor.description or ()]
    assert names == ["two"], names
    rows = [row for row in cursor]
    assert cursor.fetchone() is None and cursor.fetchall() == []
    return rows


def postgres_values(store: PostgresHistoricalConnection | PostgresImmutableConnection | PostgresStateConnection) -> Any:
    return store.process_value_before_insert("x", "json")


def close(store: SqlStore) -> None:
    store.disconnect()


# ---- the Iceberg store's own operations ---------------------------------------------

def iceberg_extras(store: IcebergHistoricalConnection, class_name: str) -> tuple[str, list[IcebergTableColumn]]:
    table = store.get_full_table_name(address(class_name))
    columns: list[IcebergTableColumn] = store.get_table_description(table)
    schema = TableSchema(address=address(class_name), columns=[TableSchemaColumn(name="name", type=str)])
    assert "name" in [column.name for column in store.build_columns_from_schema(schema)]
    store.execute(f"SELECT count(*) AS n FROM {table} WHERE name = :name", {"name": "Ann"}).collect()
    assert store.connection is not None
    return table, columns


# ---- the state store -----------------------------------------------------------------

def state_writes(store: PostgresStateConnection, class_name: str) -> tuple[list[Row], int]:
    ann, bob, cy = (address(class_name, name) for name in ("ann", "bob", "cy"))
    store.begin()
    store.insert(ann, {"name": "Ann", "age": 31})
    store.bulk_insert([(bob, {"name": "Bob", "age": 45}), (cy, {"name": "Cy", "age": 20})])
    store.update(ann, {"age": 32})
    store.bulk_update([(bob, {"age": 46})])
    store.delete(cy)
    store.begin()
    store.bulk_delete([ann, bob])
    store.revert()
    store.begin()
    store.insert(cy, {"name": "Cy", "age": 21})
    store.rollback()
    store.commit()
    store.on_transaction_complete()
    rows = store.query(address(class_name), QuerySpecifier(only=["name", "age"]), Q(age__gt=0), None,
                       [OrderBy("age")])
    return rows, store.count(address(class_name), Q(name="Ann"))


# ---- the SQLite state store's table-schema service ------------------------------------

def state_tables(db_path: Path, class_name: str) -> tuple[str, bool, str]:
    connection = SqliteStateConnection()
    connection.connect(db_path)
    service = SqliteStateTableSchemaService(connection)
    service.register_internal_tables()
    schema = TableSchema(address=address(class_name), columns=[TableSchemaColumn(name="name", type=str)],
                         indexed=[IndexedColumn(column_name="name")])
    table_name, created = service.register_table(schema)
    wider = schema.model_copy(update={"columns": [*schema.columns, TableSchemaColumn(name="age", type=int)]})
    existing = [SqlTableColumn(cid=0, name="name", type="TEXT")]
    service.update_table(table_name, wider, existing)
    service.create_index(table_name, "age")
    service.update_internal_table(schema)
    resolved = service.resolve_table_name(address(class_name))
    service.unregister_table(address(class_name))
    service.create_table(table_name, schema)
    connection.disconnect()
    return table_name, created, resolved


# ---- the locks ---------------------------------------------------------------------------

def locks(lock: ThreadLock | RedisLock, target: Address) -> tuple[bool, bool]:
    taken = lock.acquire(target, timeout_ms=0, blocking=True, metadata={"by": "typed"})
    again = lock.acquire(target, blocking=False)
    lock.release(target)
    lock.disconnect()
    return taken, again


def open_locks(redis_port: int) -> tuple[ThreadLock, RedisLock]:
    thread_lock = ThreadLock()
    thread_lock.connect()
    redis_lock = RedisLock()
    redis_lock.connect("127.0.0.1", port=redis_port, username=None, password=None, ssl=False,
                       ssl_certfile=None, ssl_keyfile=None, ssl_ca_certs=None)
    return thread_lock, redis_lock


# ---- the statement builders' operator templates -----------------------------------------

def operator_templates() -> tuple[str, Any, str, Any, IcebergDataTypes | ComplexType]:
    equal: SqlOperatorTemplate = sql_operator_map[Lookup.EQ]
    text = equal.build_statement("age", 3, "person", '"')
    value = equal.build_value(True)
    own = SqlOperatorTemplate(template=lambda v: "{field_name} = ?", value_template="{value}",
                              value_modifier=str)
    own.value_template = None
    assert own.template is not None and own.value_modifier is not None
    assert SqliteStatementsMixin.SQL_OPERATOR_MAP[Lookup.ISNULL].build_value(True) is NoValue
    assert issubclass(SqliteHistoricalConnection, SqlHistoryConnectionMixin)
    spark: SparkOperatorTemplate = spark_operator_map[Lookup.CONTAINS]
    spark_text = spark.build_statement("name", "f_1", "x")
    spark_value = spark.build_value("x")
    assert spark.template and spark.value_template and spark.value_modifier is None
    assert len(random_string(4)) == 4
    return text, value, spark_text, spark_value, process_table_description_type("int")
