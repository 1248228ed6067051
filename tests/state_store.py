"""Fixtures of the PostgreSQL state store tests: a connection to the test server's
database through the POSTGRES_STATE_* variables, fresh class tables per test, and
an independent psycopg connection that reads what the store left in the tables.

Statements are observed through an `execute` override, as a derived store sees them.
"""
import json

import psycopg
import pytest

from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.table_schemas.implementations.kestrune import PostgresStateTableSchemaService
from orvane_utils.models.data_models.address import Address

from recording import recording

# The class table of most tests: table "person" (the class name camel-cased).
PERSON_COLUMNS = {"name": "text", "age": "integer", "score": "double precision",
                  "data": "json", "tags": "json", "note": "text"}


Observed = recording(PostgresStateConnection)


class ValuesInPython(PostgresStateConnection):
    """Values prepared by a Python override: bulk_update's rows route."""

    def process_value_before_insert(self, value, data_type):
        return super().process_value_before_insert(value, data_type)


class StatementInPython(PostgresStateConnection):
    """Statements built by a Python override (calling the store's own builder), run by the
    store's own execute."""

    def _build_bulk_update_statement(self, data):
        return super()._build_bulk_update_statement(data)


def taken(conn, describe=False):
    """Texts sent since the last call (table descriptions left out unless `describe`)."""
    return conn.sent.take(describe).texts()


def state_environ(pg_server):
    return {name.replace("POSTGRES_", "POSTGRES_STATE_", 1): value
            for name, value in pg_server.environ().items()}


def address(object_id, class_name="person"):
    return Address(class_name=class_name, class_version="1", object_id=object_id)


@pytest.fixture
def state_env(pg_server, monkeypatch):
    for name, value in state_environ(pg_server).items():
        monkeypatch.setenv(name, value)
    return pg_server


@pytest.fixture
def reader(pg_server):
    """An independent connection that checks what is stored."""
    with psycopg.connect(pg_server.dsn(), autocommit=True) as connection:
        yield Reader(connection)


class Reader:
    def __init__(self, connection):
        self.connection = connection

    def run(self, statement, *params):
        return self.connection.execute(statement, params)

    def rows(self, table="person", columns="partition_key, name, age, data::text"):
        return self.run(f'SELECT {columns} FROM "{table}" ORDER BY partition_key').fetchall()

    def seed(self, table="person", **rows):
        """Inserts rows given as object id -> {column: value}; dicts and lists as JSON."""
        for object_id, row in rows.items():
            values = {k: json.dumps(v) if isinstance(v, (dict, list)) else v for k, v in row.items()}
            columns = ", ".join(f'"{c}"' for c in values)
            markers = ", ".join("%s" for _ in values)
            self.run(f'INSERT INTO "{table}" ({columns}, partition_key) VALUES ({markers}, %s)',
                     *values.values(), object_id)

    def make_tables(self, **tables):
        """Drops and creates each class table, named by its class."""
        service = PostgresStateTableSchemaService(self)
        for class_name, columns in tables.items():
            self.run(f'DROP TABLE IF EXISTS "{service.resolve_table_name(address("", class_name))}"')
            service.create_table(class_name, columns)

    def execute(self, statement, *params):  # the table-schema service's connection
        return self.run(statement, *params)


@pytest.fixture
def conn(state_env, reader):
    reader.make_tables(person=PERSON_COLUMNS)
    connection = Observed()
    connection.connect()
    yield connection
    if connection._connection is not None:
        connection.disconnect()
