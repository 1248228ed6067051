"""Base of the table-schema services."""


class TableSchemaServiceBase:
    """A table-schema service works on the tables of one connection."""

    def __init__(self, connection):
        self.connection = connection
