"""Runs the Iceberg store against a Spark Connect server in a process of its own
(PySpark keeps one kind of session per process) and prints what it saw as JSON.

Usage: python remote_scenario.py <spark connect url>
"""
import json
import logging
import sys

from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import DictSchemaModel, TableSchema, TableSchemaColumn
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q


class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


def main(url):
    logs = Collect()
    logger = logging.getLogger("orvane_data.connections.implementations.floemark")
    logger.addHandler(logs)
    logger.setLevel(logging.INFO)
    out = {}
    c = IcebergHistoricalConnection()
    c.connect(spark_remote=url, configs={"spark.sql.session.timeZone": "UTC"})
    out["is_remote"] = c._is_remote
    out["configs"] = list(c._configs)
    c.prepare_connection()
    ClassVersionManager.register_class_versions("Remote", ["1", "2"])
    for version in ("1", "2"):
        c.table_schema_manager.create_table(TableSchema(
            address=Address(class_name="Remote", class_version=version),
            columns=[TableSchemaColumn(name="name"), TableSchemaColumn(name="age", type=int),
                     TableSchemaColumn(name="attrs", type=DictSchemaModel(key_type=str, value_type=int))]))
    c.begin()
    for version in ("1", "2"):
        for i in range(2):
            oid = f"r{version}{i}"
            c.put(Address(class_name="Remote", class_version=version, object_id=oid, object_version="1"),
                  {"name": f"n{i}", "age": 10 * int(version) + i, "attrs": {"ké": -10 * int(version) - i}})
            c.put(Address.from_string("#metadata"), {
                "address": {"resource": "", "class_name": "Remote", "class_version": version,
                            "object_id": oid, "object_version": "1"}, "is_deleted": False})
    c.commit()
    c.on_transaction_complete()
    everything = Address(class_name="Remote", class_version=Versions.ALL)
    out["ages"] = [r["age"] for r in c.query(everything, order_by=[OrderBy("age")])]
    out["count_in"] = c.count(everything, Q(name__in=["n1"]))
    # A map key is bound as a value, in a condition and in an ordering.
    out["by_key"] = c.count(everything, Q(attrs__ké=-11))
    out["by_place"] = [r["age"] for r in c.query(everything, order_by=[OrderBy("attrs__ké", OrderDirection.DESC)])]
    c.begin()
    try:
        c.put(Address(class_name="Remote", class_version="1", object_id="r10", object_version="1"), {"name": "again"})
    except Exception as error:
        out["again"] = f"{type(error).__name__}: {error}"
    c.rollback()
    c.on_transaction_complete()
    c.begin()
    c.put(Address(class_name="Remote", class_version="1", object_id="x", object_version="1"), {"name": "gone"})
    c.rollback()
    c.on_transaction_complete()
    out["after_rollback"] = c.execute(
        "SELECT COUNT(*) AS n FROM orvane.orvane.remote_v_1").collect()[0].n
    out["timezone"] = c.connection.conf.get("spark.sql.session.timeZone")
    out["warnings"] = [m for level, m in logs.records if level == "WARNING"]
    out["errors"] = [m for level, m in logs.records if level == "ERROR"]
    c.disconnect()
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
