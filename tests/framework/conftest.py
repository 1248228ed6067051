import sqlite3

import pytest

from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager


@pytest.fixture(autouse=True)
def clean_registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


class SqliteConnection:
    """Just enough of a connection for the table-schema services."""

    def __init__(self):
        self.db = sqlite3.connect(":memory:")
        self.statements = []

    def execute(self, statement, *params):
        self.statements.append((statement, params))
        return self.db.execute(statement, params)

    def columns(self, table):
        return [(row[1], row[2], row[5]) for row in self.db.execute(f'pragma table_info("{table}")')]

    def indexes(self, table):
        result = {}
        for row in self.db.execute(f'pragma index_list("{table}")'):
            name = row[1]
            result[name] = [r[2] for r in self.db.execute(f'pragma index_info("{name}")')]
        return result


@pytest.fixture
def sqlite_connection():
    connection = SqliteConnection()
    yield connection
    connection.db.close()
