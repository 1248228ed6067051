"""Which class, and class version, each table was made for.

The naming rules give some classes or class versions one table: class names that
differ only in letter case (``Order``, ``order``), state classes that are one name in
camel case (``ParkingSpot``, ``parking_spot``), and on SQLite, whose table names
ignore letter case, class versions that differ only in case (``A``, ``a``). The
table ``class_tables`` of each database records, per table, the class and class
version (the empty text where all versions share the table) it was made for. A
service claims a table before it makes or changes it: it inserts its record unless
the table has one, reads the record back, and refuses a table recorded for another
class or class version, naming both. The insert is one statement against the
table's key, so of two programs that claim one table at the same moment, one wins
and the other is refused. A table made before the record was kept is recorded for
the first class that claims it.
"""

from __future__ import annotations

from typing import Any

CLASS_TABLES = "class_tables"


def class_tables_statement(key_type: str) -> str:
    """The CREATE statement of the record table, its key typed ``key_type`` (SQLite's
    ``TEXT COLLATE NOCASE``: the key compares as the engine compares table names)."""
    return (
        f'CREATE TABLE IF NOT EXISTS "{CLASS_TABLES}" (table_name {key_type} PRIMARY KEY, '
        "class_name TEXT NOT NULL, class_version TEXT NOT NULL)"
    )


def describe_owner(class_name: str, class_version: str) -> str:
    if class_version:
        return f"class {class_name!r} version {class_version!r}"
    return f"class {class_name!r}"


def claim_table(connection: Any, marker: str, key_type: str, table_name: str,
                class_name: str, class_version: str) -> None:
    """Records `table_name` as made for the class and class version unless it is
    recorded already; raises ``ValueError`` when it is recorded for another."""
    statement = class_tables_statement(key_type)
    try:
        connection.execute(statement)
    except Exception:
        # Two programs making it at one moment: the server refuses the second one's
        # CREATE (a duplicate key in its catalog), which then finds the table.
        connection.execute(statement)
    connection.execute(
        f'INSERT INTO "{CLASS_TABLES}" (table_name, class_name, class_version) '
        f"VALUES ({marker}, {marker}, {marker}) ON CONFLICT DO NOTHING",
        table_name, class_name, class_version,
    )
    row = connection.execute(
        f'SELECT table_name, class_name, class_version FROM "{CLASS_TABLES}" '
        f"WHERE table_name = {marker}",
        table_name,
    ).fetchone()
    if row is not None and (row[1], row[2]) != (class_name, class_version):
        raise ValueError(
            f"Table {row[0]} was made for {describe_owner(row[1], row[2])}: "
            f"{describe_owner(class_name, class_version)} cannot have a table of its own "
            f"named {table_name}, which the database takes for that table"
        )
