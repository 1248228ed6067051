"""Table-schema service of the Iceberg historical store.

Tables, in the connection's catalog and namespace:

- ``metadata``: one row per object version: ``address`` (a struct of the
  address's parts), the schema references, ``class_schema_type``,
  ``is_deleted``, ``prior_version``, ``created_at``, ``updated_at`` and
  ``transaction``;
- one table per class version, ``<class name lower-cased>_v_<version>`` (any
  character of the version that is not a letter, digit or "_" becomes "_"),
  with the class's columns and the key columns the connection adds.

Statements run through ``connection.execute(statement)``; full table names come
from the connection's ``_table_name_with_catalog``.

Several programs may make the same namespace or table at one moment (programs
started together on a fresh catalog): each finds it missing, and the catalog
refuses every one but the first (a duplicate key in the catalog's database, which
reaches the program as Spark's error). Such a create-if-missing is run once more:
it then finds what the first program made and goes on.
"""

from __future__ import annotations

import re
from typing import Any, Iterable, Tuple

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.table_schemas.base import TableSchemaServiceBase
from orvane_data.table_schemas.data_models.iceberg_table_column import type_to_sql
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import TableSchema
from orvane_utils.models.enums import Versions, version_text

INTERNAL_TABLES = ("metadata", "reference")

ADDRESS_TYPE = (
    "struct<resource:string,class_name:string,class_version:string,"
    "object_id:string,object_version:string>"
)

METADATA_COLUMNS = [
    ("address", ADDRESS_TYPE),
    ("class_schema_reference", "string"),
    ("class_meta_schema_reference", "string"),
    ("class_schema_type", "string"),
    ("is_deleted", "boolean"),
    ("prior_version", "string"),
    ("created_at", "string"),
    ("updated_at", "string"),
    ("transaction", "string"),
]


class IcebergHistoryTableSchemaService(TableSchemaServiceBase):
    """Names and creates the Iceberg tables of the historical store."""

    def resolve_table_name(self, address: Address) -> str:
        class_name = address.class_name
        if class_name.lower() in INTERNAL_TABLES:
            return class_name.lower()
        class_version = address.class_version
        if class_version == Versions.LATEST:
            latest = ClassVersionManager().get_latest_class_version(class_name)
            if latest is None:
                raise ValueError(f"No versions are registered for the class '{class_name}'")
            class_version = latest.version
        version = re.sub(r"\W", "_", version_text(class_version))
        return f"{class_name.lower()}_v_{version}"

    def register_internal_tables(self) -> None:
        connection = self.connection
        namespace = connection._table_name_with_catalog("metadata").rsplit(".", 1)[0]
        _create_if_missing(connection, f"CREATE NAMESPACE IF NOT EXISTS {namespace}")
        self._create(connection._table_name_with_catalog("metadata"), METADATA_COLUMNS)

    def create_table(self, table_schema: TableSchema) -> str:
        """Create the table of a class version from its schema if missing; returns
        its full name."""
        full_name: str = self.connection.get_full_table_name(table_schema.address)
        columns = self.connection.build_columns_from_schema(table_schema)
        definitions = [
            (column.name, type_to_sql(column.type) + (" NOT NULL" if column.notnull else ""))
            for column in columns
        ]
        self._create(full_name, definitions)
        return full_name

    def _create(self, full_name: str, columns: Iterable[Tuple[str, str]]) -> None:
        parts = ", ".join(f"{name} {sql_type}" for name, sql_type in columns)
        _create_if_missing(self.connection,
                           f"CREATE TABLE IF NOT EXISTS {full_name} ({parts}) USING iceberg")


def _create_if_missing(connection: Any, statement: str) -> None:
    """Runs a CREATE ... IF NOT EXISTS statement, and once more when it fails: the
    second run finds the namespace or table that another program made meanwhile (or
    fails with what stands in the way). An error of the connection itself, or a call
    the Spark Connect server did not answer, is raised at once."""
    try:
        connection.execute(statement)
    except Exception as error:
        if isinstance(error, OrvaneConnectionError) or _unanswered(error):
            raise
        connection.execute(statement)


def _unanswered(error: BaseException) -> bool:
    """Whether `error` is a call that no server answered: the Spark Connect client's
    error raised while it handled gRPC's UNAVAILABLE."""
    code = getattr(error.__context__, "code", None)
    return callable(code) and getattr(code(), "name", None) == "UNAVAILABLE"
