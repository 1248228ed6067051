"""One program of the several-program tests: an Iceberg store connected to a Spark
Connect server (its own client session), driven by the test one command at a time.

Usage: python program.py <spark connect url> <namespace>

The catalog settings come as JSON in ORVANE_TEST_CATALOG (the environment, not the
command line, since they hold the catalog's password). Each line of standard input is
a command, {"op": ..., ...}; each answer is one line of JSON on standard output,
{"ok": true, "result": ...} or {"ok": false, "error": "<type>: <message>", "notes":
[the error's notes]}.
"""
import datetime
import json
import logging
import os
import sys
import time

from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import TableSchema, TableSchemaColumn
from orvane_utils.models.enums import Versions


class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


class Store(IcebergHistoricalConnection):
    """The store, which can be made to end its session, or to wait, before the first
    statement that begins with a chosen text. It waits (in `pause_before`: the text and
    a folder) until the test makes the file "go" in the folder, once it has made the
    file "paused" there."""

    stop_before = None
    pause_before = None

    def __init__(self):
        super().__init__()
        self.sent = []  # the texts of the statements sent, until the test takes them

    def execute(self, statement, *args, **kwargs):
        self.sent.append(str(statement))
        if self.stop_before and str(statement).startswith(self.stop_before):
            self.stop_before = None
            self.connection.stop()
        if self.pause_before and str(statement).startswith(self.pause_before[0]):
            folder = self.pause_before[1]
            self.pause_before = None
            open(os.path.join(folder, "paused"), "w").close()
            while not os.path.exists(os.path.join(folder, "go")):
                time.sleep(0.05)
        return super().execute(statement, *args, **kwargs)


def main(url, namespace):
    logs = Collect()
    logs.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    logging.getLogger().addHandler(logs)
    logging.getLogger().setLevel(logging.INFO)
    store = Store()

    def address(class_name, object_id=None, version="1"):
        if object_id is None:
            return Address(class_name=class_name, class_version=Versions.ALL)
        return Address(class_name=class_name, class_version="1", object_id=object_id, object_version=version)

    def put(class_name, object_id, with_metadata=True, version="1", name=None, at=None):
        data = {"name": object_id if name is None else name}
        if at is not None:  # a timestamp alone
            data = {"at": datetime.datetime.fromisoformat(at)}
        store.put(address(class_name, object_id, version), data)
        if not with_metadata:
            return
        store.put(Address.from_string("#metadata"), {
            "address": {"resource": "", "class_name": class_name, "class_version": "1",
                        "object_id": object_id, "object_version": version}, "is_deleted": False})

    def bulk_put(class_name, object_ids, with_metadata=True, version="1"):
        store.bulk_put([(address(class_name, i, version), {"name": i}) for i in object_ids])
        if with_metadata:
            store.bulk_put([(Address.from_string("#metadata"), {
                "address": {"resource": "", "class_name": class_name, "class_version": "1",
                            "object_id": i, "object_version": version}, "is_deleted": False})
                            for i in object_ids])

    def metadata(class_name):
        table = store._table_name_with_catalog("metadata")
        rows = store.execute(f"SELECT address.object_id AS id FROM {table} "
                             "WHERE address.class_name = :c", {"c": class_name}).collect()
        return sorted(row.id for row in rows)

    def snapshots(class_name):
        """The number of snapshots of the class's table and of the metadata table."""
        tables = [store.get_full_table_name(address(class_name, "x")), store._table_name_with_catalog("metadata")]
        return [store.execute(f"SELECT count(*) AS n FROM {t}.snapshots").collect()[0].n for t in tables]

    def create(class_name, counter=False):
        ClassVersionManager.register_class_versions(class_name, ["1"])
        columns = [TableSchemaColumn(name="name")] + ([TableSchemaColumn(name="val", type=int)] if counter else [])
        store.table_schema_manager.create_table(TableSchema(
            address=Address(class_name=class_name, class_version="1"), columns=columns))

    def sql(statement):
        """A statement of the program's own; its rows as lists."""
        return [list(row) for row in store.execute(statement).collect()]

    def repeat(statement, stop_file):
        """`statement` sent again and again until `stop_file` exists: how many times it
        was done, and how many Spark refused."""
        done = refused = 0
        while not os.path.exists(stop_file):
            try:
                store.execute(statement)
                done += 1
            except Exception:  # another program's commit met it: the next one goes on
                refused += 1
                time.sleep(0.05)
        return [done, refused]

    def keep_adding_columns(tables, stop_file, every):
        """A column added to each of `tables` in turn, one every `every` seconds, until
        `stop_file` exists: the columns added, as [table, column] pairs."""
        added = []
        while not os.path.exists(stop_file):
            table = tables[len(added) % len(tables)]
            column = f"added{len(added)}"
            try:
                store.execute(f"ALTER TABLE {table} ADD COLUMN {column} string")
            except Exception:  # another program's commit came first: sent again
                time.sleep(0.05)
                continue
            added.append([table, column])
            time.sleep(every)
        return added

    def pause_after_describe(table, ready, resume):
        """The store's next reading of the columns of `table` makes the file `ready`,
        then waits until the file `resume` exists; the readings after it go on at once."""
        def describe(table_name):
            columns = IcebergHistoricalConnection.get_table_description(store, table_name)
            if table_name == table:
                del store.get_table_description
                open(ready, "w").close()
                while not os.path.exists(resume):
                    time.sleep(0.01)
            return columns
        store.get_table_description = describe

    def sent():
        """The statements sent since the last call."""
        texts, store.sent = store.sent, []
        return texts

    def table_property(class_name, key, value):
        table = store.get_full_table_name(address(class_name, "x"))
        store.execute(f"ALTER TABLE {table} SET TBLPROPERTIES ('{key}' = '{value}')")

    def rows(class_name):
        """The names in the class's table, whether a query finds their objects or not."""
        table = store.get_full_table_name(address(class_name, "x"))
        return sorted(row.name for row in store.execute(f"SELECT name FROM {table}").collect())

    def keep_committing(class_name, stop):
        """Objects committed one by one, each in a level of its own, until the file
        `stop` exists; returns how many."""
        count = 0
        while not os.path.exists(stop):
            store.begin()
            put(class_name, f"busy{count}", with_metadata=False)
            store.commit()
            store.on_transaction_complete()
            count += 1
        return count

    ops = {
        "connect": lambda: store.connect(spark_remote=url, namespace_name=namespace,
                                         configs=json.loads(os.environ["ORVANE_TEST_CATALOG"])),
        "prepare": lambda: store.prepare_connection(),
        "create": create,
        "table": lambda class_name: store.get_full_table_name(address(class_name, "x")),
        "sql": sql,
        "repeat": repeat,
        "register": lambda class_name: ClassVersionManager.register_class_versions(class_name, ["1"]),
        "begin": lambda: store.begin(),
        "commit": lambda: store.commit(),
        "rollback": lambda: store.rollback(),
        "complete": lambda: store.on_transaction_complete(),
        "put": put,
        "bulk_put": bulk_put,
        "table_property": table_property,
        "keep_adding_columns": keep_adding_columns,
        "pause_after_describe": pause_after_describe,
        "keep_committing": keep_committing,
        "rows": rows,
        "names": lambda class_name: sorted(r["name"] for r in store.query(address(class_name))),
        "count": lambda class_name: store.count(address(class_name)),
        "metadata": metadata,
        "snapshots": snapshots,
        "logs": lambda: logs.lines,
        "levels": lambda: len(store._branches_lineage),
        "sent": sent,
        "stop_session_before": lambda text: setattr(store, "stop_before", text),
        "pause_before": lambda text, folder: setattr(store, "pause_before", (text, folder)),
        "disconnect": lambda: store.disconnect(),
    }
    for line in sys.stdin:
        command = json.loads(line)
        op = command.pop("op")
        try:
            answer = {"ok": True, "result": ops[op](**command)}
        except Exception as error:  # the test reads it
            answer = {"ok": False, "error": f"{type(error).__name__}: {error}",
                      "notes": list(getattr(error, "__notes__", []))}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
