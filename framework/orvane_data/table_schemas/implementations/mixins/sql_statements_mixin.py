"""Statement builders of the SQL table-schema services (SQLite dialect).

Every table, column and index name is written as a double-quoted identifier
with each double quote inside it doubled, so no name can change what a
statement does.  Names must be text.  Column types come from the fixed map
below, never from the caller's text.

The table of a class holds the schema's columns and ``partition_key`` (the
object id) as its primary key.
"""

from __future__ import annotations

import datetime
from typing import Any, Iterable, List

from orvane_data.table_schemas.constants import PRIMARY_PARTITION_KEY
from orvane_utils.models.data_models.table_schema import (
    ArraySchemaModel,
    DictSchemaModel,
    NestedSchemaModel,
)

# Primitive column types and their declared SQLite types; times are stored as
# integer epoch seconds, composite values as JSON text.
SQL_TYPES = {
    str: "TEXT",
    int: "INTEGER",
    bool: "INTEGER",
    float: "REAL",
    bytes: "BLOB",
    datetime.datetime: "INTEGER",
    datetime.date: "INTEGER",
    dict: "JSON",
    list: "JSON",
}


def quote_identifier(name: str) -> str:
    """``name`` as a double-quoted SQL identifier."""
    if not isinstance(name, str):
        raise TypeError(f"an SQL name must be text, not {type(name).__name__}")
    return '"' + name.replace('"', '""') + '"'


def sql_type(type_: Any) -> str:
    """Declared SQLite type of a schema column type."""
    if isinstance(type_, (NestedSchemaModel, ArraySchemaModel, DictSchemaModel)):
        return "JSON"
    try:
        return SQL_TYPES.get(type_, "TEXT")
    except TypeError:  # an unhashable type object
        return "TEXT"


def fold_name(name: str) -> str:
    """SQLite compares identifiers ignoring the case of ASCII letters only."""
    return "".join(c.lower() if c.isascii() else c for c in name)


class SqlStatementsMixin:
    """Builds the DDL statements of a table-schema service."""

    def _column_definition(self, column: Any, *, with_constraints: bool = True) -> str:
        text = f"{quote_identifier(column.name)} {sql_type(column.type)}"
        if with_constraints and not column.nullable:
            text += " NOT NULL"
        return text

    def _build_create_table_statement(self, table_name: str, table_schema: Any) -> str:
        definitions = [self._column_definition(c) for c in table_schema.columns]
        present = {fold_name(c.name) for c in table_schema.columns}
        key = quote_identifier(PRIMARY_PARTITION_KEY)
        if fold_name(PRIMARY_PARTITION_KEY) not in present:
            definitions.append(f"{key} TEXT NOT NULL")
        definitions.append(f"PRIMARY KEY ({key})")
        return f"CREATE TABLE {quote_identifier(table_name)} ({', '.join(definitions)})"

    def _build_update_table_statements(
        self, table_name: str, table_schema: Any, table_columns: Iterable[Any]
    ) -> List[str]:
        """One ADD COLUMN per schema column the table lacks, in schema order.

        Added columns carry no NOT NULL: SQLite cannot add a NOT NULL column
        without a default to a table that may hold rows.
        """
        present = {fold_name(c.name) for c in table_columns}
        table = quote_identifier(table_name)
        statements = []
        for column in table_schema.columns:
            folded = fold_name(column.name)
            if folded in present:
                continue
            present.add(folded)
            definition = self._column_definition(column, with_constraints=False)
            statements.append(f"ALTER TABLE {table} ADD COLUMN {definition}")
        return statements

    def _build_create_index_statement(
        self, table_name: str, index_name: str, column_names: List[str]
    ) -> str:
        columns = ", ".join(quote_identifier(name) for name in column_names)
        return (
            f"CREATE INDEX {quote_identifier(index_name)} "
            f"ON {quote_identifier(table_name)} ({columns})"
        )

    def _build_drop_table_statement(self, table_name: str) -> str:
        return f"DROP TABLE IF EXISTS {quote_identifier(table_name)}"
