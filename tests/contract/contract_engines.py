"""The stores the contract suite runs on, each with the same class and the same data.

A store is named by its engine, its kind and its route: "sqlite", "sqlite immutable",
"postgres", "postgres immutable" and "iceberg" on the native route (the class
itself), and the SQL historical stores again with " override" (a recording subclass
whose `execute` is a Python override, see recording.py). Expected differences are keyed
by the engine alone: `Store.engine` is "sqlite", "postgres" or "iceberg".

The class has two class versions; every object id starts with a token of the run
(the Iceberg store's metadata join matches object ids alone, and its tables outlive
a test), and the tests read results back as the short ids of `OBJECTS`.
"""
import datetime as dt
import uuid

import pytest

from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (NestedSchemaModel, TableSchema,
                                                          TableSchemaColumn)
from orvane_utils.models.enums import Versions

from recording import on_route

TOKEN = uuid.uuid4().hex[:6]
CLASS = "Item" + TOKEN   # the objects the queries read
NEST = "Nest" + TOKEN    # the objects the transaction tests write
VERSIONS = ("1", "2")

# The immutable stores keep these fields under other column names.
COLUMN_NAMES = {"name": "label", "i": "num", "data": "blob", "flag": "flg"}

# field -> (SQLite type, PostgreSQL type, Iceberg schema type)
FIELDS = {
    "name": ("TEXT", "text", str),
    "i": ("INTEGER", "integer", int),
    "score": ("REAL", "double precision", float),
    "flag": ("BOOLEAN", "boolean", bool),
    "note": ("TEXT", "text", str),
    "data": ("JSON", "json", NestedSchemaModel(properties={
        "k": str, "n": int, "sub": NestedSchemaModel(properties={"z": str})})),
}


def _data(k, n, z="-"):
    return {"k": k, "n": n, "sub": None if z is None else {"z": z}}


# (short id, class version, object version, prior version, field values); a prior
# version makes the earlier version of that object no longer the latest. The query
# cases read class version 1 (one table per statement keeps the Iceberg store's
# share of the run short); class version 2 serves the cases across class versions.
OBJECTS = [
    ("a", "1", "1", None, dict(name="Ann", i=1, score=1.5, flag=True, note="x", data=_data("red", 1, "p"))),
    ("a", "1", "2", "1", dict(name="Ann", i=11, score=2.5, flag=True, note="x", data=_data("red", 11, "p"))),
    ("b", "1", "1", None, dict(name="anna", i=2, score=0.5, flag=False, note=None, data=_data("blue", 2, "q"))),
    ("c", "1", "1", None, dict(name="a%c", i=3, score=None, flag=None, note="", data=_data("Red", 3, None))),
    ("d", "1", "1", None, dict(name="a_c", i=None, score=3.5, flag=False, note="y", data=None)),
    ("e", "1", "1", None, dict(name="abc", i=5, score=-1.0, flag=True, note=None, data=_data(None, 5, "p"))),
    ("f", "1", "1", None, dict(name="a\\c", i=6, score=0.0, flag=None, note="x", data=_data("green", 6))),
    ("g", "1", "1", None, dict(name=None, i=7, score=7.5, flag=False, note="z", data=_data("blue", None, "r"))),
    ("g", "1", "2", "1", dict(name="Gus", i=8, score=7.5, flag=False, note="z", data=_data("blue", 8, "r"))),
    ("h", "2", "1", None, dict(name="Hal", i=4, score=4.5, flag=True, note="x", data=_data("red", 4, "p"))),
    ("j", "2", "1", None, dict(name="Jo", i=9, score=9.5, flag=False, note=None, data=_data("blue", 9, "q"))),
    ("j", "2", "2", "1", dict(name="Jo", i=10, score=9.5, flag=False, note="y", data=_data("blue", 10, "q"))),
]
CREATED = dt.datetime(2024, 3, 5, tzinfo=dt.timezone.utc)


def object_id(short):
    return TOKEN + short


def short(object_id):
    return object_id[len(TOKEN):]


def address(class_version=Versions.ALL, short_id="", object_version="", class_name=CLASS):
    return Address(class_name=class_name, class_version=class_version,
                   object_id=object_id(short_id) if short_id else "", object_version=object_version)


def register():
    """The class's versions and, for the immutable stores, its schema maps (tests
    elsewhere clear both registries)."""
    for class_name in (CLASS, NEST):
        ClassVersionManager.register_class_versions(class_name, list(VERSIONS))
        for version in (*VERSIONS, Versions.LATEST):
            TableSchemasManager.set_schemas_map(class_name.lower(), version, COLUMN_NAMES)


class Store:
    """One store of the suite: `engine`, `name`, the connection `conn`, and the
    engine's way to make the class's tables and to write an object version with
    its metadata row."""

    def __init__(self, name, conn, engine, reopen):
        self.name, self.conn, self.engine, self._reopen = name, conn, engine, reopen

    def peer(self):
        """Another connection of the same kind to the same database (on Iceberg, to
        the run's session)."""
        return Store(self.name, self._reopen(), self.engine, self._reopen)

    def make_tables(self, class_name, versions=VERSIONS, fields=FIELDS):
        service = self.conn.table_schema_manager
        for version in versions:
            if self.engine == "iceberg":
                service.create_table(TableSchema(
                    address=Address(class_name=class_name, class_version=version),
                    columns=[TableSchemaColumn(name=f, type=types[2]) for f, types in fields.items()]))
            else:
                column = 0 if self.engine == "sqlite" else 1
                service.create_table(class_name, version, {f: types[column] for f, types in fields.items()})

    def write(self, where, data, prior=None):
        """Writes the object version at `where` and its metadata row, in the open level."""
        self.conn.put(where, dict(data))
        described = where.model_dump(mode="json")
        meta = {"address": described, "prior_version": prior, "is_deleted": False}
        if self.engine == "iceberg":
            meta["created_at"] = CREATED.isoformat()
            self.conn.put(Address.from_string("#metadata"), meta)
        else:
            meta["created_at"] = CREATED
            self.conn.put(Address.from_string("#metadata").model_copy(update={"object_id": where.to_string()}),
                          meta)

    def fill(self):
        self.conn.begin()
        for short_id, version, object_version, prior, data in OBJECTS:
            self.write(address(version, short_id, object_version), data, prior)
        self.conn.commit()
        self.conn.on_transaction_complete()


STORES = ["sqlite", "sqlite override", "sqlite immutable", "postgres", "postgres override",
          "postgres immutable", "iceberg"]


def engine_of(name):
    return name.split()[0]


def open_store(name, request):
    """A new connected store of `name`, its tables made (an Iceberg store shares
    the run's session)."""
    from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
    from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
    from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
    from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
    from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection

    engine = engine_of(name)
    immutable = "immutable" in name
    route = "override" if name.endswith("override") else "native"
    register()
    if engine == "iceberg":
        request.getfixturevalue("store")  # the run's session
        cls, args = IcebergHistoricalConnection, ()
    elif engine == "sqlite":
        cls = SqliteImmutableConnection if immutable else SqliteHistoricalConnection
        args = (request.getfixturevalue("tmp_path_factory").mktemp("contract") / "store.db",)
    else:
        server = request.getfixturevalue("pg_server")
        cls = PostgresImmutableConnection if immutable else PostgresHistoricalConnection
        database = server.create_database(f"contract_{uuid.uuid4().hex[:12]}")
        args = (f"host=127.0.0.1 port={server.port} user={server.user} password={server.password} "
                f"dbname={database}",)

    def reopen():
        conn = on_route(cls, route)()
        conn.connect(*args)
        conn.prepare_connection()
        return conn

    store = Store(name, reopen(), engine, reopen)
    for class_name in (CLASS, NEST):
        store.make_tables(class_name)
    return store


def close_store(store):
    store.conn.on_transaction_complete()
    store.conn.disconnect()  # an Iceberg store leaves the session to the run's store


def store_params():
    """pytest params, one per store, the Iceberg one with the marker spark."""
    return [pytest.param(name, id=name.replace(" ", "-"),
                         marks=[pytest.mark.spark] if engine_of(name) == "iceberg" else [])
            for name in STORES]
