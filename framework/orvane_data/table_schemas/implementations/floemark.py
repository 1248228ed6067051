"""Table-schema service of the Iceberg historical store.

Tables, in the connection's catalog and namespace:

- ``metadata``: one row per object version: ``address`` (a struct of the
  address's parts), the schema references, ``class_schema_type``,
  ``is_deleted``, ``prior_version``, ``created_at``, ``updated_at`` and
  ``transaction``;
- one table per class version, ``<class name lower-cased>_v_<version>`` (any
  character of the version that is not a letter, digit or "_" becomes "_"),
  with the class's columns and the key columns the connection adds, and the
  class and class version it was made for in its properties
  (``orvane.class-name``, ``orvane.class-version``): ``create_table`` refuses a
  table made for another whose name is the same ("1.0" and "1_0"), and records
  them on a table made without them.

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
from typing import Any, Dict, Iterable, Optional, Tuple

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.table_schemas.base import TableSchemaServiceBase, concrete_version
from orvane_data.table_schemas.data_models.iceberg_table_column import type_to_sql
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import TableSchema

INTERNAL_TABLES = ("metadata", "reference")

# The table properties naming the class and class version a class-version table was
# made for: names that differ only where the naming rule writes "_" ("1.0" and "1_0")
# or in letter case give one table, which then belongs to the first of them.
CLASS_NAME_PROPERTY = "orvane.class-name"
CLASS_VERSION_PROPERTY = "orvane.class-version"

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
        version = re.sub(r"\W", "_", concrete_version(class_name, address.class_version))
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
        address = table_schema.address
        if address.class_name.lower() in INTERNAL_TABLES:
            self._create(full_name, definitions)
            return full_name
        owner = {CLASS_NAME_PROPERTY: address.class_name,
                 CLASS_VERSION_PROPERTY: concrete_version(address.class_name,
                                                          address.class_version)}
        self._create(full_name, definitions, owner)
        self._claim(full_name, owner)
        return full_name

    def _create(self, full_name: str, columns: Iterable[Tuple[str, str]],
                properties: Optional[Dict[str, str]] = None) -> None:
        parts = ", ".join(f"{name} {sql_type}" for name, sql_type in columns)
        statement = f"CREATE TABLE IF NOT EXISTS {full_name} ({parts}) USING iceberg"
        if properties:
            statement += f" TBLPROPERTIES ({_property_list(properties)})"
        _create_if_missing(self.connection, statement)

    def _claim(self, full_name: str, owner: Dict[str, str]) -> None:
        """Refuses the table when its properties name another class or class version;
        records the owner on a table made before they were kept."""
        rows = self.connection.execute(f"SHOW TBLPROPERTIES {full_name}").collect()
        found = {row[0]: row[1] for row in rows}
        if CLASS_NAME_PROPERTY not in found:
            self.connection.execute(
                f"ALTER TABLE {full_name} SET TBLPROPERTIES ({_property_list(owner)})")
            return
        made_for = (found[CLASS_NAME_PROPERTY], found.get(CLASS_VERSION_PROPERTY, ""))
        if made_for != (owner[CLASS_NAME_PROPERTY], owner[CLASS_VERSION_PROPERTY]):
            raise ValueError(
                f"Table {full_name} was made for class {made_for[0]!r} version "
                f"{made_for[1]!r}: class {owner[CLASS_NAME_PROPERTY]!r} version "
                f"{owner[CLASS_VERSION_PROPERTY]!r} cannot have a table of its own under "
                "that name"
            )


def _literal(text: str) -> str:
    """`text` as a Spark SQL string literal (backslash escapes)."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _property_list(properties: Dict[str, str]) -> str:
    return ", ".join(f"{_literal(k)} = {_literal(v)}" for k, v in properties.items())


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
