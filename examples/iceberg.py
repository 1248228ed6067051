"""Iceberg store: every version of every object in Iceberg tables, through Spark.

The store starts (or joins) the process's Spark session. Its Iceberg catalog is the
SQLite file `catalog.sqlite3` and the data lives in `./warehouse`, both relative to
the working directory: the program runs in the folder given as argument (made when
missing; default: a new temporary folder). The Spark packages come from the
variable SPARK_JARS_PACKAGES when it is set (see the README).

The program makes the tables of the class Trip, writes two versions of an object
and a nested level that is rolled back (Iceberg has no transactions: the level's
tables are rolled back to their snapshots), then reads the latest version back.

    SPARK_LOCAL_IP=127.0.0.1 python examples/iceberg.py [/tmp/iceberg-trips]
"""
import os
import sys
import tempfile
import uuid
from pathlib import Path
from typing import Any

from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    DictSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.models.enums import Versions
from orvane_utils.query.utils import Q

folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="orvane-iceberg-"))
folder.mkdir(parents=True, exist_ok=True)
os.chdir(folder)
print(f"catalog and warehouse in: {folder}")

ClassVersionManager.register_class_versions("Trip", ["1"])
store = IcebergHistoricalConnection()  # catalog "orvane", namespace "orvane"
store.connect(app_name="orvane-example", configs={"spark.ui.enabled": "false",
                                                  "spark.ui.showConsoleProgress": "false"})
store.prepare_connection()  # the namespace and the metadata table, when missing
store.table_schema_manager.create_table(TableSchema(
    address=Address(class_name="Trip", class_version="1"),
    columns=[TableSchemaColumn(name="city", type=str), TableSchemaColumn(name="km", type=int),
             TableSchemaColumn(name="stops", type=DictSchemaModel(key_type=str, value_type=int))]))

# Object ids must be unique across classes (the metadata rows are matched by id).
object_id = f"trip-{uuid.uuid4().hex}"


def save(version: str, prior: str | None, data: dict[str, Any]) -> None:
    """One object version: its row, and its metadata row that queries join with."""
    address = Address(class_name="Trip", class_version="1", object_id=object_id,
                      object_version=version)
    store.put(address, data)
    store.put(Address.from_string("#metadata"), {
        "address": address.model_dump(mode="json"), "prior_version": prior,
        "is_deleted": False})


store.begin()
save("1", None, {"city": "Lyon", "km": 460, "stops": {"Dijon": 1}})
save("2", "1", {"city": "Nice", "km": 930, "stops": {"Dijon": 1, "Lyon": 2}})
store.begin()  # a nested level
save("3", "2", {"city": "Oops", "km": 0, "stops": {}})
store.rollback()  # the level's tables go back to their snapshots: version 3 is gone
store.commit()
store.on_transaction_complete()

trips = Address(class_name="Trip", class_version=Versions.ALL)
mine = Q(_address__object_id=object_id)
print("versions stored:", store.count(trips, mine))
for row in store.query(trips, conditions=mine & Q(_address__object_version=Versions.LATEST)):
    stops = dict(sorted(row["stops"].items()))  # a map value comes back as a dict
    print("latest:", row["_object_version"], row["city"], row["km"], stops)
store.disconnect()  # stops the process's Spark session
