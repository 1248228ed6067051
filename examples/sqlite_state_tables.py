"""Tables of the SQLite state store: one table per class, made and kept up to date.

`SqliteStateTableSchemaService` serves the framework's `SqliteStateConnection`. Its
`register_table` creates the table of a class from the class's schema (with an
index per indexed column), or, when the table exists, adds the columns that the
schema has and the table lacks. `unregister_table` drops it. The table of a class is
the class name in camel case (`ParkingSpot` becomes `parkingSpot`), whatever the
class version.

The database goes to a new temporary folder, or to the path given as argument.

    python examples/sqlite_state_tables.py [/tmp/state.db]
"""
import sqlite3
import sys
import tempfile
from pathlib import Path

from orvane_data.connections.implementations.tallowin import SqliteStateConnection
from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    IndexedColumn,
    TableSchema,
    TableSchemaColumn,
)

db_path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(
    tempfile.mkdtemp(prefix="orvane-state-")) / "state.db"
print(f"database: {db_path}")

connection = SqliteStateConnection()
connection.connect(db_path)
service = SqliteStateTableSchemaService(connection)  # or connection.table_schema_manager


def show(table: str) -> None:
    with sqlite3.connect(db_path) as plain:
        columns = [(row[1], row[2]) for row in plain.execute("SELECT * FROM pragma_table_info(?)",
                                                             (table,))]
        indexes = [row[1] for row in plain.execute("SELECT * FROM pragma_index_list(?)", (table,))
                   if not row[1].startswith("sqlite_autoindex")]
    plain.close()
    print(f"  columns {columns}")
    print(f"  indexes {indexes}")


spot = Address(class_name="ParkingSpot", class_version="1")
version_1 = TableSchema(address=spot,
                        columns=[TableSchemaColumn(name="level", type=int),
                                 TableSchemaColumn(name="label", type=str, nullable=False)],
                        indexed=[IndexedColumn(column_name="level")])
table, created = service.register_table(version_1)
print("register version 1:", table, "created" if created else "updated")
show(table)

version_2 = TableSchema(address=spot.model_copy(update={"class_version": "2"}),
                        columns=[*version_1.columns, TableSchemaColumn(name="covered", type=bool),
                                 TableSchemaColumn(name="sensors", type=list)])
table, created = service.register_table(version_2)  # adds the columns it lacks
print("register version 2:", table, "created" if created else "updated")
show(table)

service.unregister_table(spot)
print("after unregister:", service.register_table(version_1)[1])  # made anew: True
connection.disconnect()
