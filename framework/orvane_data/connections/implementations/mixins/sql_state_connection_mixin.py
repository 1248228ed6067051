"""Statement building of the SQL state stores.

``SqlStateConnectionMixin`` is the statement builder of the SQL stores
(``SqliteStatementsMixin``) plus what a state store needs beyond it: the table
of an address and the UPDATE of one object's row.  Its dialect is that of the
class using it: table and column names are written between that class's
``TABLE_SEPARATOR`` / ``COLUMN_SEPARATOR`` (each such character inside a name
doubled), values go through its ``_to_sql_value``, markers are "%s".
"""

from __future__ import annotations

from typing import Any, Mapping, Tuple

from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin
from orvane_data.table_schemas.constants import PRIMARY_PARTITION_KEY


def _quoted(name: str, quote: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"an SQL name must be text, not {type(name).__name__}")
    return quote + name.replace(quote, quote + quote) + quote


class SqlStateConnectionMixin(SqliteStatementsMixin):
    # Provided by the connection class using the mixin.
    table_schema_manager: Any
    _to_sql_value: Any

    def _get_table_name(self, address: Any) -> str:
        """The table of the address's class, as the table-schema service names it."""
        name: str = self.table_schema_manager.resolve_table_name(address)
        return name

    def _build_update_statement(self, address: Any, data: Mapping[str, Any]) -> Tuple[str, Tuple[Any, ...]]:
        """UPDATE of the row of the address's object: every key of ``data`` is a
        column set to its value; the row is found by its primary partition key.
        Returns (statement, values in marker order)."""
        table = _quoted(self._get_table_name(address), self.TABLE_SEPARATOR)
        column_quote = self.COLUMN_SEPARATOR
        assignments = ", ".join(f"{_quoted(column, column_quote)} = %s" for column in data)
        statement = (
            f"UPDATE {table} SET {assignments} "
            f"WHERE {_quoted(PRIMARY_PARTITION_KEY, column_quote)} = %s"
        )
        values = [self._to_sql_value(value) for value in data.values()]
        values.append(self._to_sql_value(address.object_id))
        return statement, tuple(values)
