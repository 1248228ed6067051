"""Table-schema service of the PostgreSQL historical store.

The same tables as the SQLite historical store, in PostgreSQL types:

- ``metadata``: one row per object version, its JSON columns declared ``json``, with
  indexes on (object_id, object_version) and (object_id, prior_version);
- ``reference``: links between object versions (``partition_key``, ``from_address``
  and ``to_address``, the last two ``json``);
- one table per class version, ``<class name lower-cased>_v_<version>``, with the
  class's columns (types as given), ``partition_key`` and ``range_key`` (object id
  and object version) as primary key.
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
