"""Table-schema service of the SQLite immutable store.

Same tables as the historical store, but the columns of a class-version
table bear the column names of the framework's schema map.  The map is looked
up the way the immutable store looks it up: under the table name cut at its
first "_v_" and lower-cased, for the class version, falling back to
``Versions.LATEST`` when there is no map for that version.
"""

from typing import Any, Callable

from orvane_data.table_schemas.implementations.morrible import SqliteHistoricalTableSchemaService
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.models.enums import Versions


def schema_map_key(table_name: str) -> str:
    return table_name.split("_v_", 1)[0].lower()


class SchemaMapColumnsMixin:
    """Names the columns of a class-version table after the schema map (see the
    module text); for the services of the immutable stores."""

    def _column_names(self, table_name: str, class_version: Any) -> Callable[[str], str]:
        key = schema_map_key(table_name)
        fields_map = TableSchemasManager().get_schemas_map(key, class_version)
        if not fields_map:
            fields_map = TableSchemasManager().get_schemas_map(key, Versions.LATEST)
        fields_map = fields_map or {}
        return lambda name: fields_map.get(name, name)


class SqliteImmutablelTableSchemaService(SchemaMapColumnsMixin, SqliteHistoricalTableSchemaService):
    pass
