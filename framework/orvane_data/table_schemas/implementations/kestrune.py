"""Table-schema service of the PostgreSQL state store.

One table per class, named ``to_camel_case(class_name)`` (as in the SQLite
state store), holding the class's columns, ``_metadata`` (the object's
metadata record, ``json``) and ``partition_key`` (the object id, ``text``) as
its primary key.  Statements run through ``connection.execute``.

Classes whose names are one name in camel case (``ParkingSpot`` and
``parking_spot``) would share a table: ``create_table`` refuses a table that
``class_tables`` records for another class, and a name longer than the 63 bytes
PostgreSQL keeps.
"""

from __future__ import annotations

import re
from typing import Any, Dict

from orvane_data.table_schemas.base import TableSchemaServiceBase
from orvane_data.table_schemas.class_tables import claim_table
from orvane_data.table_schemas.constants import PRIMARY_PARTITION_KEY
from orvane_data.table_schemas.implementations.pellagor import check_name_bytes
from orvane_utils.utils.text import to_camel_case

METADATA_COLUMN = "_metadata"

# A column type as PostgreSQL spells it: words, an optional size, array brackets.
_TYPE = re.compile(r"[A-Za-z][A-Za-z0-9_ ]*(\(\d+(,\s*\d+)?\))?(\[\])*")


def quote_identifier(name: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"an SQL name must be text, not {type(name).__name__}")
    return '"' + name.replace('"', '""') + '"'


def column_type(type_text: str) -> str:
    if not isinstance(type_text, str) or not _TYPE.fullmatch(type_text):
        raise ValueError(f"not a column type: {type_text!r}")
    return type_text


class PostgresStateTableSchemaService(TableSchemaServiceBase):
    # Table names already resolved, by class name (the only thing a name depends on),
    # shared by every service object: the store builds a new one at each use.
    _table_names: Dict[str, str] = {}

    def resolve_table_name(self, address: Any) -> str:
        class_name = address.class_name
        name = self._table_names.get(class_name)
        if name is None:
            name = self._table_names[class_name] = to_camel_case(class_name)
        return name

    def create_table(self, class_name: str, columns: Dict[str, str]) -> str:
        """Create the class's table when missing; ``columns`` maps each column
        name to its PostgreSQL type.  Returns the table name."""
        table_name = to_camel_case(class_name)
        check_name_bytes("Table name", table_name)
        for name in columns:
            check_name_bytes("Column name", name)
        definitions = [f"{quote_identifier(n)} {column_type(t)}" for n, t in columns.items()]
        if METADATA_COLUMN not in columns:
            definitions.append(f"{quote_identifier(METADATA_COLUMN)} json")
        key = quote_identifier(PRIMARY_PARTITION_KEY)
        if PRIMARY_PARTITION_KEY not in columns:
            definitions.append(f"{key} text NOT NULL")
        definitions.append(f"PRIMARY KEY ({key})")
        claim_table(self.connection, "%s", "text", table_name, class_name, "")
        self.connection.execute(
            f"CREATE TABLE IF NOT EXISTS {quote_identifier(table_name)} ({', '.join(definitions)})"
        )
        return table_name
