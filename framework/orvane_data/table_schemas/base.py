"""Base of the table-schema services."""

from typing import Any


class TableSchemaServiceBase:
    """A table-schema service works on the tables of one connection."""

    def __init__(self, connection: Any) -> None:
        self.connection = connection
