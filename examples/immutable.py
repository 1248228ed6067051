"""Immutable store with a schema map: field names stored under other column names.

The schema map of a class says which column holds each field. Writes look it up
under the class name in lower case, for `Versions.LATEST`; a field that the map does
not name is stored in the column of its own name. Reads map each column back to its
field name, with the map of the row's class version (else the latest one).

The program registers the map, makes the class-version table (its columns named by
the map), writes one object and shows the stored columns and the row read back.
The database goes to a new temporary folder, or to the path given as argument (a
file that must not exist yet).

    python examples/immutable.py [/tmp/orders.db]
"""
import sqlite3
import sys
import tempfile
from pathlib import Path

from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions

if len(sys.argv) > 1:
    db_path = Path(sys.argv[1])
    if db_path.exists():
        sys.exit(f"{db_path} exists already; the example writes a new database")
else:
    db_path = Path(tempfile.mkdtemp(prefix="orvane-immutable-")) / "orders.db"

ClassVersionManager.register_class_versions("Order", ["1"])
# The class name in lower case, the latest class version: the map that writes use.
TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"total": "amount_eur",
                                                                "customer": "buyer"})

print(f"database: {db_path}")
store = SqliteImmutableConnection()  # PostgresImmutableConnection works the same way
store.connect(db_path)
store.prepare_connection()
store.table_schema_manager.create_table("Order", "1", {"total": "REAL", "customer": "TEXT",
                                                       "note": "TEXT"})

order = Address(class_name="Order", class_version="1", object_id="o-17", object_version="1")
metadata = Address.from_string("#metadata").model_copy(update={"object_id": order.to_string()})
store.begin()
store.put(order, {"total": 99.5, "customer": "Kim", "note": "gift wrap"})
store.put(metadata, {"address": order.model_dump(mode="json"), "prior_version": None,
                     "is_deleted": False})
store.commit()
store.on_transaction_complete()

with sqlite3.connect(db_path) as plain:  # the table as SQLite sees it
    cursor = plain.execute("SELECT amount_eur, buyer, note FROM order_v_1")
    print("columns:", [column[0] for column in cursor.description])
    print("stored: ", cursor.fetchall())
plain.close()

row = store.query(Address(class_name="Order", class_version="1"))[0]
print("read back:", {name: row[name] for name in ("total", "customer", "note", "_object_id")})
store.disconnect()
