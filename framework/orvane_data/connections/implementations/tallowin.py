"""Connection of the SQLite state store (one row per object, changed in place).

A plain connection on a SQLite file: ``connect``/``disconnect``, ``execute``
returning a cursor, and one transaction level at a time through
``begin``/``commit``/``rollback``.  The database runs in autocommit mode, so a
statement outside ``begin`` ... ``commit`` commits on its own.
"""

from __future__ import annotations

import os
import sqlite3
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

from orvane_data.connections.errors import OrvaneConnectionError

if TYPE_CHECKING:
    from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService


class SqliteStateConnection:
    def __init__(self) -> None:
        self._connection: Optional[sqlite3.Connection] = None

    def connect(self, db_path: Union[str, "os.PathLike[str]"], **kwargs: Any) -> None:
        """Open the database file (its directory is created); ``kwargs`` go to SQLite."""
        if self._connection is not None:
            raise OrvaneConnectionError("Connection already established")
        Path(db_path).parent.mkdir(parents=True, exist_ok=True)
        connection = sqlite3.connect(db_path, **kwargs)
        connection.isolation_level = None
        self._connection = connection

    def disconnect(self) -> None:
        """Close the database without committing or rolling back."""
        if self._connection is None:
            raise OrvaneConnectionError("Connection not established")
        self._connection.close()
        self._connection = None

    def execute(self, query: str, *args: Any) -> sqlite3.Cursor:
        """Run one statement with ``args`` bound to its ``?`` markers; returns its cursor."""
        if self._connection is None:
            raise OrvaneConnectionError("Connection not established")
        cursor = self._connection.cursor()
        try:
            cursor.execute(query, args)
        except sqlite3.Error as error:
            raise OrvaneConnectionError(
                f"Error executing query: {query} with args: {args}"
            ) from error
        return cursor

    def begin(self) -> None:
        self.execute("BEGIN")

    def commit(self) -> None:
        self.execute("COMMIT")

    def rollback(self) -> None:
        self.execute("ROLLBACK")

    @property
    def table_schema_manager(self) -> SqliteStateTableSchemaService:
        """A new table-schema service on this connection, at every access."""
        from orvane_data.table_schemas.implementations.tallowin import (
            SqliteStateTableSchemaService,
        )

        return SqliteStateTableSchemaService(self)

    def prepare_connection(self) -> None:
        self.table_schema_manager.register_internal_tables()
