"""Table-schema service of the SQLite historical store.

Tables:

- ``metadata``: one row per object version (columns below), with indexes on
  (object_id, object_version) and (object_id, prior_version);
- ``reference``: links between object versions: ``partition_key`` (object id
  of the referring object), ``from_address`` and ``to_address`` (JSON);
- one table per class version, ``<class name lower-cased>_v_<version>``, with
  the class's columns, ``partition_key`` and ``range_key`` (object id and
  object version) as primary key;
- ``class_tables``: the class and class version each class-version table was made
  for (see ``class_tables``): ``create_table`` refuses a table made for another.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, List, Tuple

from orvane_data.table_schemas.base import TableSchemaServiceBase, concrete_version
from orvane_data.table_schemas.class_tables import claim_table
from orvane_data.table_schemas.constants import PRIMARY_PARTITION_KEY, SECONDARY_PARTITION_KEY
from orvane_utils.models.data_models.address import Address

INTERNAL_TABLES = ("metadata", "reference")

METADATA_COLUMNS: List[Tuple[str, str]] = [
    ("object_id", "TEXT"),
    ("object_version", "TEXT"),
    ("prior_version", "TEXT"),
    ("address", "JSON"),
    ("class_schema_reference", "JSON"),
    ("class_meta_schema_reference", "JSON"),
    ("class_schema_type", "TEXT"),
    ("is_deleted", "INTEGER"),
    ("created_at", "INTEGER"),
    ("updated_at", "INTEGER"),
    ("transaction", "JSON"),
    (PRIMARY_PARTITION_KEY, "TEXT"),
]

METADATA_INDEXES: List[Tuple[str, Tuple[str, ...]]] = [
    ("metadata_object_id_object_version_idx", ("object_id", "object_version")),
    ("metadata_object_id_prior_version_idx", ("object_id", "prior_version")),
]

REFERENCE_COLUMNS: List[Tuple[str, str]] = [
    (PRIMARY_PARTITION_KEY, "TEXT"),
    ("from_address", "JSON"),
    ("to_address", "JSON"),
]


def quote_identifier(name: str) -> str:
    return '"' + str(name).replace('"', '""') + '"'


def _column_list(columns: Iterable[Tuple[str, str]]) -> str:
    return ", ".join(f"{quote_identifier(name)} {sql_type}" for name, sql_type in columns)


class SqliteHistoricalTableSchemaService(TableSchemaServiceBase):
    """Names and creates the tables of the SQLite historical store.

    Statements run through ``connection.execute(statement, *params)``.
    """

    # The internal tables' columns and the key columns' type, per engine.
    METADATA_COLUMNS = METADATA_COLUMNS
    REFERENCE_COLUMNS = REFERENCE_COLUMNS
    KEY_COLUMN_TYPE = "TEXT"

    # The parameter marker of the connection's statements, and the type of the record
    # table's key (class_tables): table names compare as the engine compares them.
    MARKER = "?"
    TABLE_NAME_KEY_TYPE = "TEXT COLLATE NOCASE"

    def resolve_table_name(self, address: Address) -> str:
        class_name = address.class_name
        if class_name.lower() in INTERNAL_TABLES:
            return class_name.lower()
        return f"{class_name.lower()}_v_{concrete_version(class_name, address.class_version)}"

    def register_internal_tables(self) -> None:
        self._create("metadata", self.METADATA_COLUMNS)
        for index_name, columns in METADATA_INDEXES:
            self.connection.execute(
                f"CREATE INDEX IF NOT EXISTS {quote_identifier(index_name)} "
                f"ON {quote_identifier('metadata')} "
                f"({', '.join(quote_identifier(c) for c in columns)})"
            )
        self._create("reference", self.REFERENCE_COLUMNS)

    def create_table(self, class_name: str, class_version: Any, columns: Dict[str, str]) -> str:
        """Create the table of a class version if missing; returns its name."""
        table_name = self.resolve_table_name(
            Address(class_name=class_name, class_version=class_version)
        )
        names = self._column_names(table_name, class_version)
        column_defs = [(names(name), sql_type) for name, sql_type in columns.items()]
        keys = (names(PRIMARY_PARTITION_KEY), names(SECONDARY_PARTITION_KEY))
        present = {name for name, _ in column_defs}
        column_defs += [(key, self.KEY_COLUMN_TYPE) for key in keys if key not in present]
        primary_key = f"PRIMARY KEY ({', '.join(quote_identifier(k) for k in keys)})"
        self._check_names(table_name, [name for name, _ in column_defs])
        if class_name.lower() not in INTERNAL_TABLES:
            claim_table(self.connection, self.MARKER, self.TABLE_NAME_KEY_TYPE, table_name,
                        class_name, concrete_version(class_name, class_version))
        self._create(table_name, column_defs, primary_key)
        return table_name

    def _check_names(self, table_name: str, column_names: List[str]) -> None:
        """Refuses a name the engine would not keep whole; SQLite keeps every name."""

    def _column_names(self, table_name: str, class_version: Any) -> Callable[[str], str]:
        """Function giving the column name of a field in the table."""
        return lambda name: name

    def _create(self, table_name: str, columns: Iterable[Tuple[str, str]], *constraints: str) -> None:
        parts = _column_list(columns)
        if constraints:
            parts = ", ".join([parts, *constraints])
        self.connection.execute(
            f"CREATE TABLE IF NOT EXISTS {quote_identifier(table_name)} ({parts})"
        )
