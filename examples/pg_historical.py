"""PostgreSQL historical store: every version of every object on a PostgreSQL server.

The connection takes its settings from the variables POSTGRES_HOST, POSTGRES_PORT,
POSTGRES_USER, POSTGRES_PASSWORD and POSTGRES_DATABASE (those set and not empty;
libpq's defaults for the others). The program makes the tables it needs where they
are missing (the internal tables `metadata` and `reference`, and `note_v_1` for the
class Note), writes two versions of a new object in one transaction, with a nested
level (a savepoint) that is rolled back, and reads the object back.

    POSTGRES_HOST=127.0.0.1 POSTGRES_USER=me POSTGRES_PASSWORD=... \\
    POSTGRES_DATABASE=mine python examples/pg_historical.py
"""
import time
import uuid
from typing import Any

from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.utils import Q

ClassVersionManager.register_class_versions("Note", ["1"])

store = PostgresHistoricalConnection()
store.connect()  # the POSTGRES_* variables; named parameters (host=..., sslmode=...) win
store.prepare_connection()  # creates metadata and reference when missing
store.table_schema_manager.create_table("Note", "1", {"title": "text", "words": "integer",
                                                      "tags": "json"})


def save(address: Address, data: dict[str, Any], prior_version: str | None) -> None:
    """Writes one object version and its metadata row: a version is found by
    queries once its metadata row is written."""
    store.put(address, data)
    now = int(time.time())
    metadata = Address.from_string("#metadata").model_copy(update={"object_id": address.to_string()})
    store.put(metadata, {"address": address.model_dump(mode="json"), "prior_version": prior_version,
                         "is_deleted": False, "created_at": now, "updated_at": now})


object_id = uuid.uuid4().hex  # a new object at every run
first = Address(class_name="Note", class_version="1", object_id=object_id, object_version="1")
second = first.model_copy(update={"object_version": "2"})

store.begin()  # BEGIN
save(first, {"title": "Draft", "words": 120, "tags": ["idea"]}, None)
save(second, {"title": "Final", "words": 480, "tags": ["idea", "done"]}, "1")
store.begin()  # a nested level: SAVEPOINT
save(second.model_copy(update={"object_version": "3"}), {"title": "Oops", "words": 0}, "2")
store.rollback()  # ROLLBACK TO SAVEPOINT: version 3 is gone
store.commit()  # COMMIT
store.on_transaction_complete()

note = Address(class_name="Note", class_version=Versions.ALL)
mine = Q(_address__object_id=object_id)
print("versions stored:", store.count(note, mine))
latest = store.query(note, conditions=mine & Q(_address__object_version=Versions.LATEST))
for row in latest:
    print("latest:", row["_object_version"], row["title"], row["words"], row["tags"])
    print("  its metadata:", sorted(row["_metadata"]))

store.disconnect()
