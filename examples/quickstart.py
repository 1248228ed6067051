"""Quick start: versioned objects in a SQLite file.

The historical store keeps every version of every object as one row of its
class-version table, and a `metadata` row per version that links it to the
version before it. This program registers a class with two class versions,
writes a few objects inside a transaction (with a nested level that is rolled
back), then reads the latest version of the objects living in Oslo, across both
class versions, ordered and paged.

Run it with `scripts/quickstart.sh`, which builds and installs the package first.
The database goes to a folder of your own under the system's temporary directory,
or to the path given as the first argument (a file that must not exist yet).
"""
import getpass
import logging
import os
import sys
import tempfile
from pathlib import Path
from typing import Any

from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

# The store logs what it cannot do as SQLite would need; show it with the output.
logging.basicConfig(stream=sys.stdout, format="  (log) %(message)s")


def default_db_path() -> Path:
    """people.db in this user's own folder under the temporary directory, made afresh."""
    try:
        user = getpass.getuser()
    except (KeyError, OSError):  # no name for this user id
        user = str(os.getuid())
    folder = Path(tempfile.gettempdir()) / f"orvane-quickstart-{user}"
    folder.mkdir(mode=0o700, exist_ok=True)
    # The temporary directory is shared: use the folder only if it is really ours.
    info = folder.lstat()
    if folder.is_symlink() or not folder.is_dir() or info.st_uid != os.getuid():
        sys.exit(f"{folder} is not a folder of this user's; give the database path as an argument")
    path = folder / "people.db"
    for old in (path, folder / "people.db-journal"):  # start afresh at every run
        old.unlink(missing_ok=True)
    return path


if len(sys.argv) > 1:
    db_path = Path(sys.argv[1])
    if db_path.exists():
        sys.exit(f"{db_path} exists already; the quick start writes a new database")
else:
    db_path = default_db_path()

# The framework knows the class Person in two class versions; version 2 adds an email.
ClassVersionManager.register_class_versions("Person", ["1", "2"])

store = SqliteHistoricalConnection()
store.connect(db_path)  # creates the folder and the file
store.prepare_connection()  # the internal tables: metadata and reference
schemas = store.table_schema_manager
schemas.create_table("Person", "1", {"name": "TEXT", "city": "TEXT", "age": "INTEGER"})
schemas.create_table("Person", "2", {"name": "TEXT", "city": "TEXT", "age": "INTEGER", "email": "TEXT"})
print(f"database: {db_path}")

clock = iter(range(1_700_000_000, 1_800_000_000, 60))


def save(class_version: str, object_id: str, object_version: str, prior_version: str | None,
         **fields: Any) -> None:
    """Write one object version and its metadata row, the way the framework does."""
    address = Address(class_name="Person", class_version=class_version,
                      object_id=object_id, object_version=object_version)
    store.put(address, fields)
    now = next(clock)
    metadata = Address.from_string("#metadata").model_copy(update={"object_id": address.to_string()})
    store.put(metadata, {
        "address": address.model_dump(mode="json"),
        "prior_version": prior_version,
        "is_deleted": False,
        "created_at": now,
        "updated_at": now,
    })


store.begin()
save("1", "ann", "1", None, name="Ann", city="Oslo", age=31)
save("1", "ann", "2", "1", name="Ann", city="Bergen", age=32)  # Ann moved
save("1", "bob", "1", None, name="Bob", city="Oslo", age=45)
save("2", "cleo", "1", None, name="Cleo", city="Tromsø", age=28, email="cleo@example.org")
save("2", "cleo", "2", "1", name="Cleo", city="Oslo", age=29, email="cleo@example.org")
save("2", "dan", "1", None, name="Dan", city="Oslo", age=52, email="dan@example.org")
save("2", "eve", "1", None, name="Eve", city="Oslo", age=38, email="eve@example.org")

store.begin()  # a nested level: SQLite has one transaction, inner levels are emulated
save("2", "dan", "2", "1", name="Dan", city="Paris", age=52, email="dan@example.org")
store.rollback()  # undoes the nested level only: Dan's move is deleted
store.commit()  # COMMIT of the outermost level
store.on_transaction_complete()

everyone = Address(class_name="Person", class_version=Versions.ALL)
latest_in_oslo = Q(_address__object_version=Versions.LATEST, city="Oslo")
oldest_first = [OrderBy("age", OrderDirection.DESC)]

print(f"stored versions: {store.count(everyone)}")
print(f"latest versions in Oslo: {store.count(everyone, latest_in_oslo)}")

rows = store.query(everyone, conditions=latest_in_oslo, order_by=oldest_first,
                   pagination=NumberPaginator(limit=3, offset=0))

print("first page, oldest first:")
columns = ["class version", "object", "version", "name", "city", "age", "email"]
table = [
    [row["_metadata"]["address"]["class_version"], row["_object_id"], row["_object_version"],
     row["name"], row["city"], str(row["age"]), row.get("email") or "-"]
    for row in rows
]
widths = [max(len(text) for text in column) for column in zip(columns, *table)]
for line in [columns, ["-" * w for w in widths], *table]:
    print("  " + "  ".join(text.ljust(w) for text, w in zip(line, widths)).rstrip())

store.disconnect()
