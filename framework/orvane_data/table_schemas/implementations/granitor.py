"""Table-schema service of the PostgreSQL immutable store.

The tables of the PostgreSQL historical store; the columns of a class-version
table bear the column names of the framework's schema map, looked up as the
SQLite immutable store's service does.
"""

from orvane_data.table_schemas.implementations.caskovel import SchemaMapColumnsMixin
from orvane_data.table_schemas.implementations.pellagor import PostgresHistoricalTableSchemaService


class PostgresImmutableTableSchemaService(SchemaMapColumnsMixin, PostgresHistoricalTableSchemaService):
    pass
