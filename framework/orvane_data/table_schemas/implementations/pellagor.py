"""Table-schema service of the PostgreSQL historical store.

The same tables as the SQLite historical store, in PostgreSQL types:

- ``metadata``: one row per object version, its JSON columns declared ``json``, with
  indexes on (object_id, object_version) and (object_id, prior_version);
- ``reference``: links between object versions (``partition_key``, ``from_address``
  and ``to_address``, the last two ``json``);
- one table per class version, ``<class name lower-cased>_v_<version>``, with the
  class's columns (types as given), ``partition_key`` and ``range_key`` (object id
  and object version) as primary key;
- ``class_tables``: the class and class version each class-version table was made for.

A table or column name longer than the 63 bytes PostgreSQL keeps is refused
(``ValueError``) before anything is made.
"""

from typing import List, Tuple

from orvane_data.table_schemas.constants import PRIMARY_PARTITION_KEY
from orvane_data.table_schemas.implementations.morrible import SqliteHistoricalTableSchemaService

METADATA_COLUMNS: List[Tuple[str, str]] = [
    ("object_id", "text"),
    ("object_version", "text"),
    ("prior_version", "text"),
    ("address", "json"),
    ("class_schema_reference", "json"),
    ("class_meta_schema_reference", "json"),
    ("class_schema_type", "text"),
    ("is_deleted", "boolean"),
    ("created_at", "bigint"),
    ("updated_at", "bigint"),
    ("transaction", "json"),
    (PRIMARY_PARTITION_KEY, "text"),
]

REFERENCE_COLUMNS: List[Tuple[str, str]] = [
    (PRIMARY_PARTITION_KEY, "text"),
    ("from_address", "json"),
    ("to_address", "json"),
]


class PostgresHistoricalTableSchemaService(SqliteHistoricalTableSchemaService):
    """Names and creates the tables of the PostgreSQL historical store.

    Statements run through ``connection.execute(statement, *params)``; the
    connection's search path decides the schema the tables go to.
    """

    METADATA_COLUMNS = METADATA_COLUMNS
    REFERENCE_COLUMNS = REFERENCE_COLUMNS
    KEY_COLUMN_TYPE = "text"
    MARKER = "%s"
    TABLE_NAME_KEY_TYPE = "text"

    def _check_names(self, table_name: str, column_names: List[str]) -> None:
        check_name_bytes("Table name", table_name)
        for name in column_names:
            check_name_bytes("Column name", name)


# PostgreSQL keeps 63 bytes of a name (NAMEDATALEN - 1 of a server built with the
# default NAMEDATALEN) and cuts a longer one without a word.
NAME_BYTES_MAX = 63


def check_name_bytes(what: str, name: str) -> None:
    """Refuses a name that PostgreSQL would cut, before anything is made."""
    size = len(name.encode("utf-8", "surrogatepass"))
    if size > NAME_BYTES_MAX:
        raise ValueError(
            f"{what} {name!r} is {size} bytes long (UTF-8): PostgreSQL keeps "
            f"{NAME_BYTES_MAX} bytes of a name and would cut it"
        )
