"""The stores the contract suite runs on, each with the same class and the same data.

Each engine is one `Engine` descriptor and each kind of store one `Kind`: the suite
reads from them, never asks which engine runs. A store is an engine's class of one
kind on one route, named "<engine>[ <kind>][ override]": "sqlite", "sqlite immutable",
"postgres state", ... on the native route (the class itself), and the historical
stores of an engine that records statements again with " override" (a recording
subclass whose `execute` is a Python override, see recording.py). Expected
differences are keyed by what decides them: the kind's name, the engine's, or its
nesting policy's (contract_cases).

The class has two class versions; every object id starts with a token of the run
(the Iceberg store's metadata join matches object ids alone, and its tables outlive
a test), and the tests read results back as the short ids of `OBJECTS`.
"""
import contextlib
import datetime as dt
import importlib
import sqlite3
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Callable

import psycopg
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
NUMBERS = "Num" + TOKEN  # the objects of the cases on nested numbers
KIND_CLASS = "Kind" + TOKEN  # the objects of the cases on nested values of each kind
ORDER_CLASS = "Order" + TOKEN  # the objects of the cases on the order of values, with a suffix each
ORDER_SUFFIXES = ("", "json", "jsonb", "x", "y", "i")
MOMENT = "Moment" + TOKEN  # objects of a date-time field (MOMENT_FIELDS), tables made by the tests
VERSIONS = ("1", "2")

# The immutable stores keep these fields under other column names.
COLUMN_NAMES = {"name": "label", "i": "num", "data": "blob", "flag": "flg"}

# The class's fields by their type in the framework's schema model; each engine
# names its column types (`Engine.type_of`).
FIELDS = {
    "name": str,
    "i": int,
    "score": float,
    "flag": bool,
    "note": str,
    "data": NestedSchemaModel(properties={"k": str, "n": int, "sub": NestedSchemaModel(properties={"z": str})}),
}
MOMENT_FIELDS = {"name": str, "at": dt.datetime}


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
    for class_name in (CLASS, NEST, NUMBERS, MOMENT, KIND_CLASS, KIND_CLASS + "b",
                       *(ORDER_CLASS + suffix for suffix in ORDER_SUFFIXES)):
        ClassVersionManager.register_class_versions(class_name, list(VERSIONS))
        for version in (*VERSIONS, Versions.LATEST):
            TableSchemasManager.set_schemas_map(class_name.lower(), version, COLUMN_NAMES)


def latest(objects=OBJECTS):
    """The latest version of each object of class version 1 (no later version names it
    as its prior)."""
    replaced = {(short_id, prior) for short_id, version, _, prior, _ in objects if prior and version == "1"}
    return [o for o in objects if o[1] == "1" and (o[0], o[2]) not in replaced]


@dataclass(frozen=True)
class Engine:
    """What the suite needs of one engine.

    classes        kind name -> "module:Class" of the engine's store of that kind
    policy         how its transaction levels nest (a key of expected differences):
                   "emulated" (one transaction, inner levels only in the revert
                   records), "savepoint" (inner levels are savepoints) or "snapshot"
                   (no transaction: a level returns its tables to their snapshots)
    type_of        (a field's type in the schema model) -> the engine's column type
    connect_args   (pytest request) -> the arguments of `connect` for a new database
    create_table   (service, class name, class version, columns) -> None
    metadata_write (address, metadata row) -> the (address, data) of its write
    open_levels    (connection) -> the stack of open levels (empty: none open)
    level_records  (connection, label of a record) -> per open level, what it records
    refused_commit (store) -> a context manager inside which the engine refuses the
                   store's next outermost COMMIT, or None for an engine without one;
                   it has no default: an engine that leaves it out fails the suite's
                   load instead of leaving the refused-COMMIT test out unseen
    ended_transaction  (store) -> a context manager, entered with a transaction open,
                   inside which the store's next write of an object of NEST fails and
                   the engine ends the transaction by itself (as SQLite does on a full
                   disk), or None for an engine without a transaction; no default
    ended_session  (store) -> a context manager inside which the server has ended the
                   store's session (the store connects again at its end), or None for
                   an engine without a server session; no default
    row_trigger    (table, name, key, action) -> the statements that make, and those that
                   drop, a trigger `name` of `table` acting on each INSERT of a row whose
                   partition_key is `key`: "fail" refuses it before it is written (on
                   SQLite with RAISE(FAIL), which keeps the statement's earlier rows),
                   "fail after" once it is written, "skip" leaves it unwritten and the
                   statement goes on; another program's trigger, as `raw` makes it. None
                   for an engine without triggers; no default
    logged_statements  (caplog) -> the statements the store logged, or None when it
                   logs none (a recording subclass then tells them)
    nested_warning what the store logs at a nested begin, or None
    writes_shared_at_once  another connection sees a level's writes before the commit
    revert_records_optional  the levels nest without revert records
    records_statements  the historical store has a recording subclass in the suite
    quote, marker  how the engine's SQL statements quote a name and mark a value
    raw            (connect arguments, statement, values) -> the rows of a statement
                   run by the engine's own client, beside the store (SQL engines)
    json_text      (column) -> a select expression of a JSON column as its text
    table_of       (connection, address) -> the table of the address as its statements
                   name it
    marks          pytest marks of every test on this engine
    """
    name: str
    classes: dict
    policy: str
    type_of: Callable
    connect_args: Callable
    create_table: Callable
    metadata_write: Callable
    open_levels: Callable
    level_records: Callable
    refused_commit: Callable | None
    ended_transaction: Callable | None
    ended_session: Callable | None
    row_trigger: Callable | None
    logged_statements: Callable = lambda caplog: None
    nested_warning: str | None = None
    writes_shared_at_once: bool = False
    revert_records_optional: bool = True
    records_statements: bool = True
    quote: str = ""
    marker: str = ""
    raw: Callable | None = None
    json_text: Callable = lambda column: column
    table_of: Callable = lambda conn, where: conn.table_schema_manager.resolve_table_name(where)
    marks: tuple = ()

    def columns(self, fields):
        """The column types of `fields` (name -> schema model type) on this engine."""
        return {name: self.type_of(type_) for name, type_ in fields.items()}


@dataclass(frozen=True)
class Kind:
    """What the suite needs of one kind of store: how it makes the class's tables,
    how it writes an object version, the label of a revert record's address.

    make_tables    (store, class name, fields, types) -> makes the class's tables of
                   `fields` (name -> schema model type), a field named in `types` (or
                   None) of the engine's column type given there
    put            (store, address, data) -> writes the object as `write` does, the
                   caller's `data` as it is
    bulk_put       (store, [(address, data)]) -> writes new objects in one call
    bulk_replace   (store, [(address, data)]) -> writes over stored objects in one call
    bulk_remove    (store, [address]) -> deletes stored objects in one call; None for
                   a kind that deletes nothing
    change, remove (store, address[, data]) -> changes a stored object in place, deletes
                   it; None for a kind that does neither (a version is never rewritten)
    """
    name: str
    make_tables: Callable
    write: Callable
    put: Callable = lambda store, where, data: _version_put(store, where, data)
    bulk_put: Callable = lambda store, items: _version_bulk_put(store, items)
    bulk_replace: Callable = lambda store, items: _version_bulk_put(store, items)
    bulk_remove: Callable | None = None
    change: Callable | None = None
    remove: Callable | None = None
    address_of_record: Callable = lambda record: record[0]
    objects: Callable = lambda: OBJECTS  # the object versions of OBJECTS the filled store holds
    class_versions: bool = True  # a table per class version (else one per class)


def _sql_metadata(where, meta):
    return (Address.from_string("#metadata").model_copy(update={"object_id": where.to_string()}),
            {**meta, "created_at": CREATED})


def _sql_levels(conn, label):
    return [[label(record) for record in level] for level in conn._revert_data]


def _sql_table(service, class_name, version, columns):
    service.create_table(class_name, version, columns)


def _sqlite_file(request):
    return (request.getfixturevalue("tmp_path_factory").mktemp("contract") / "store.db",)


@contextlib.contextmanager
def _sqlite_file_read_elsewhere(store):
    """Another connection, in a thread of its own, holds a read transaction on the
    store's file: a COMMIT cannot take the file and fails as "database is locked"
    once the store's wait ends (made short meanwhile)."""
    path = store.conn.execute("PRAGMA database_list").fetchall()[0][2]
    timeout = store.conn.execute("PRAGMA busy_timeout").fetchall()[0][0]
    reading, done = threading.Event(), threading.Event()

    def read():
        with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
            db.execute("BEGIN")
            db.execute("SELECT count(*) FROM sqlite_master").fetchall()
            reading.set()
            done.wait()
            db.execute("ROLLBACK")

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert reading.wait(10)
        store.conn.execute("PRAGMA busy_timeout = 50")
        yield
    finally:
        done.set()
        reader.join()
        store.conn.execute(f"PRAGMA busy_timeout = {int(timeout)}")


@contextlib.contextmanager
def _postgres_spoilt(store):
    """A statement fails inside the transaction: the server rolls the transaction
    back at its end and answers its COMMIT with ROLLBACK."""
    with pytest.raises(Exception):
        store.conn.execute("SELECT no_such_column FROM no_such_table")
    yield


@contextlib.contextmanager
def _sqlite_rolled_back_at_the_next_write(store):
    """A trigger of the store's connection alone (TEMP, made in the open transaction)
    raises ROLLBACK at the next INSERT into NEST's table: SQLite rolls the whole
    transaction back, as it does on a full disk, and the trigger goes with it."""
    table = store.engine.table_of(store.conn, address("1", class_name=NEST))
    store.conn.execute(f"CREATE TEMP TRIGGER ended BEFORE INSERT ON main.{table} "
                       "BEGIN SELECT RAISE(ROLLBACK, 'the transaction ends here'); END")
    try:
        yield
    finally:
        store.conn.execute("DROP TRIGGER IF EXISTS temp.ended")


@contextlib.contextmanager
def _postgres_session_ended(store):
    """Another connection has the server end the store's session, its transaction with
    it (pg_terminate_backend, waited for); the store connects again at the end."""
    pid = store.conn.execute("SELECT pg_backend_pid()").fetchall()[0][0]
    store.engine.raw(store.connect_args, "SELECT pg_terminate_backend(%s)", (pid,))
    while store.engine.raw(store.connect_args, "SELECT 1 FROM pg_stat_activity WHERE pid = %s", (pid,)):
        time.sleep(0.01)
    try:
        yield
    finally:
        store.conn.disconnect()
        store.connect()


def _sqlite_row_trigger(table, name, key, action):
    when, body = {"fail": ("BEFORE", "RAISE(FAIL, 'refused')"), "fail after": ("AFTER", "RAISE(FAIL, 'refused')"),
                  "skip": ("BEFORE", "RAISE(IGNORE)")}[action]
    return ([f"CREATE TRIGGER {name} {when} INSERT ON {table} WHEN NEW.partition_key = '{key}' "
             f"BEGIN SELECT {body}; END"],
            [f"DROP TRIGGER IF EXISTS {name}"])


def _postgres_row_trigger(table, name, key, action):
    when, body = {"fail": ("BEFORE", "RAISE EXCEPTION 'refused'"), "fail after": ("AFTER", "RAISE EXCEPTION 'refused'"),
                  "skip": ("BEFORE", "RETURN NULL")}[action]
    return ([f"CREATE FUNCTION {name}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             f"IF NEW.partition_key = '{key}' THEN {body}; END IF; RETURN NEW; END $$",
             f"CREATE TRIGGER {name} {when} INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION {name}()"],
            [f"DROP TRIGGER IF EXISTS {name} ON {table}", f"DROP FUNCTION IF EXISTS {name}()"])


def _postgres_database(request):
    server = request.getfixturevalue("pg_server")
    return (server.dsn(server.create_database(f"contract_{uuid.uuid4().hex[:12]}")),)


def _sqlite_raw(args, statement, values=()):
    with sqlite3.connect(args[0]) as db:
        return db.execute(statement, values).fetchall()


def _postgres_raw(args, statement, values=()):
    with psycopg.connect(args[0], autocommit=True) as db:
        cursor = db.execute(statement, values)
        return cursor.fetchall() if cursor.description else []


def _sql_type(names):
    """The column type of a schema model type: `names` by Python type (a date-time is
    kept as whole epoch seconds), JSON for a nested model."""
    return lambda type_: names[type_ if isinstance(type_, type) else dict]


def _iceberg_session(request):
    request.getfixturevalue("store")  # the run's session
    return ()


def _iceberg_table(service, class_name, version, columns):
    service.create_table(TableSchema(
        address=Address(class_name=class_name, class_version=version),
        columns=[TableSchemaColumn(name=f, type=t) for f, t in columns.items()]))


def _iceberg_levels(conn, label):
    return [["metadata" if table.endswith("metadata") else "class" for table in conn._branches_revert[branch]]
            for branch in conn._branches_lineage]


def _iceberg_statements(caplog):
    return [r.getMessage().split('"')[1] for r in caplog.records if r.getMessage().startswith("Executing statement")]


SQLITE = Engine(
    name="sqlite",
    classes={"historical": "morrible:SqliteHistoricalConnection",
             "immutable": "caskovel:SqliteImmutableConnection"},
    policy="emulated",
    type_of=_sql_type({str: "TEXT", int: "INTEGER", float: "REAL", bool: "BOOLEAN", dict: "JSON",
                       dt.datetime: "INTEGER"}),
    connect_args=_sqlite_file,
    create_table=_sql_table,
    metadata_write=_sql_metadata,
    open_levels=lambda conn: conn._revert_data,
    level_records=_sql_levels,
    nested_warning="SQLite does not support nested transactions. It will use the outermost transaction.",
    refused_commit=_sqlite_file_read_elsewhere,
    ended_transaction=_sqlite_rolled_back_at_the_next_write,
    ended_session=None,  # no server
    row_trigger=_sqlite_row_trigger,
    quote="`",
    marker="?",
    raw=_sqlite_raw,
)
POSTGRES = Engine(
    name="postgres",
    classes={"historical": "pellagor:PostgresHistoricalConnection",
             "immutable": "granitor:PostgresImmutableConnection",
             "state": "kestrune:PostgresStateConnection"},
    policy="savepoint",
    type_of=_sql_type({str: "text", int: "integer", float: "double precision", bool: "boolean", dict: "json",
                       dt.datetime: "bigint"}),
    connect_args=_postgres_database,
    create_table=_sql_table,
    metadata_write=_sql_metadata,
    open_levels=lambda conn: conn._revert_data,
    level_records=_sql_levels,
    refused_commit=_postgres_spoilt,
    ended_transaction=_postgres_session_ended,
    ended_session=_postgres_session_ended,
    row_trigger=_postgres_row_trigger,
    quote='"',
    marker="%s",
    raw=_postgres_raw,
    json_text=lambda column: f"{column}::text",
)
ICEBERG = Engine(
    name="iceberg",
    classes={"historical": "floemark:IcebergHistoricalConnection"},
    policy="snapshot",
    type_of=lambda type_: type_,
    connect_args=_iceberg_session,
    create_table=_iceberg_table,
    metadata_write=lambda where, meta: (Address.from_string("#metadata"),
                                        {**meta, "created_at": CREATED.isoformat()}),
    open_levels=lambda conn: conn._branches_lineage,
    level_records=_iceberg_levels,
    refused_commit=None,  # no transaction, no COMMIT to refuse
    ended_transaction=None,
    ended_session=None,  # a session of the program's own
    row_trigger=None,  # the writes are Spark's
    logged_statements=_iceberg_statements,
    writes_shared_at_once=True,
    revert_records_optional=False,
    records_statements=False,
    table_of=lambda conn, where: conn.get_full_table_name(where),
    marks=(pytest.mark.spark,),
)
ENGINES = {engine.name: engine for engine in (SQLITE, POSTGRES, ICEBERG)}
POLICIES = {engine.policy for engine in ENGINES.values()}


def _version_tables(store, class_name, fields=FIELDS, types=None):
    for version in VERSIONS:
        store.engine.create_table(store.conn.table_schema_manager, class_name, version,
                                  {**store.engine.columns(fields), **(types or {})})


def _version_write(store, where, data, prior, metadata_address=None):
    _version_put(store, where, dict(data), prior, metadata_address)


def _version_metadata(store, where, prior=None, metadata_address=None):
    meta = {"address": metadata_address or where.model_dump(mode="json"), "prior_version": prior,
            "is_deleted": False}
    return store.engine.metadata_write(where, meta)


def _version_put(store, where, data, prior=None, metadata_address=None):
    store.conn.put(where, data)
    store.conn.put(*_version_metadata(store, where, prior, metadata_address))


def _version_bulk_put(store, items):
    store.conn.bulk_put(items)
    store.conn.bulk_put([_version_metadata(store, where) for where, _ in items])


def _state_table(store, class_name, fields=FIELDS, types=None):
    store.conn.table_schema_manager.create_table(class_name, {**store.engine.columns(fields), **(types or {})})


def _state_write(store, where, data, prior, metadata_address=None):
    """The object's row: its data, and its metadata (the version's address, no next
    version: the row is the latest) in the row's `_metadata` column."""
    meta = {"address": metadata_address or where.model_dump(mode="json"), "prior_version": prior,
            "is_deleted": False, "next_version": None}
    store.conn.insert(where, {**data, "_metadata": meta})


HISTORICAL = Kind("historical", _version_tables, _version_write)
IMMUTABLE = Kind("immutable", _version_tables, _version_write)
# One row per object: the filled store holds the latest version of each object of
# class version 1 (its table is the class's, for every class version).
STATE = Kind("state", _state_table, _state_write, put=lambda store, where, data: store.conn.insert(where, data),
             bulk_put=lambda store, items: store.conn.bulk_insert(items),
             bulk_replace=lambda store, items: store.conn.bulk_update(items),
             bulk_remove=lambda store, addresses: store.conn.bulk_delete(addresses),
             change=lambda store, where, data: store.conn.update(where, data),
             remove=lambda store, where: store.conn.delete(where),
             address_of_record=lambda record: record[1], objects=latest, class_versions=False)
KINDS = {kind.name: kind for kind in (HISTORICAL, IMMUTABLE, STATE)}


@dataclass(frozen=True)
class Spec:
    """One store of the suite: an engine's class of one kind on one route."""
    engine: Engine
    kind: Kind
    route: str = "native"

    @property
    def name(self):
        words = [self.engine.name] + ([] if self.kind is HISTORICAL else [self.kind.name])
        return " ".join(words + ([] if self.route == "native" else [self.route]))

    def store_class(self):
        module, name = self.engine.classes[self.kind.name].split(":")
        return on_route(getattr(importlib.import_module(f"orvane_data.connections.implementations.{module}"), name),
                        self.route)


def specs():
    """Every store of the suite: each engine's class of each kind, and the
    historical class of an engine that records statements on the override route."""
    made = []
    for engine in ENGINES.values():
        for kind_name in engine.classes:
            made.append(Spec(engine, KINDS[kind_name]))
            if kind_name == HISTORICAL.name and engine.records_statements:
                made.append(Spec(engine, HISTORICAL, "override"))
    return made


SPECS = {spec.name: spec for spec in specs()}
STORES = list(SPECS)


class Store:
    """One open store of the suite: its `spec` (engine, kind, route), `name`, the
    connection `conn` and the arguments it was connected with (`connect_args`); it makes the class's tables and writes object versions with
    their metadata as its kind does."""

    def __init__(self, spec, conn, reopen, connect_args=()):
        self.spec, self.conn, self._reopen, self.connect_args = spec, conn, reopen, connect_args
        self.name, self.engine, self.kind = spec.name, spec.engine, spec.kind

    def connect(self):
        """Connects the store's connection again, to the same database."""
        self.conn.connect(*self.connect_args)
        self.conn.prepare_connection()

    def peer(self):
        """Another connection of the same kind to the same database (on Iceberg, to
        the run's session)."""
        return Store(self.spec, self._reopen(), self._reopen)

    def make_tables(self, class_name, fields=FIELDS, types=None):
        """The tables of the class `class_name`, of `fields` (name -> schema model type),
        a field named in `types` of the engine's column type given there."""
        self.kind.make_tables(self, class_name, fields, types)

    def write(self, where, data, prior=None, metadata_address=None):
        """Writes the object version at `where` and its metadata (whose address is
        `metadata_address`, by default `where`'s), in the open level."""
        self.kind.write(self, where, data, prior, metadata_address)

    def holds(self, version):
        """Whether the filled store holds the object version named like "a1"."""
        return any(short_id + object_version == version for short_id, _, object_version, _, _ in self.kind.objects())

    def fill(self):
        self.conn.begin()
        for short_id, version, object_version, prior, data in self.kind.objects():
            self.write(address(version, short_id, object_version), data, prior)
        self.conn.commit()
        self.conn.on_transaction_complete()

    def levels(self, label):
        """What each open level records, each record by `label` of its address."""
        return self.engine.level_records(self.conn, lambda record: label(self.kind.address_of_record(record)))


def open_store(name, request):
    """A new connected store of `name`, its tables made (an Iceberg store shares
    the run's session)."""
    spec = SPECS[name]
    register()
    args = spec.engine.connect_args(request)
    cls = spec.store_class()

    def reopen():
        conn = cls()
        conn.connect(*args)
        conn.prepare_connection()
        return conn

    store = Store(spec, reopen(), reopen, args)
    for class_name in (CLASS, NEST):
        store.make_tables(class_name)
    return store


def close_store(store):
    store.conn.on_transaction_complete()
    store.conn.disconnect()  # an Iceberg store leaves the session to the run's store


def store_params(kinds=None, where=lambda spec: True):
    """pytest params, one per store (of the given kinds, for which `where` holds),
    with the engine's marks."""
    return [pytest.param(name, id=name.replace(" ", "-"), marks=list(spec.engine.marks))
            for name, spec in SPECS.items()
            if (kinds is None or spec.kind.name in kinds) and where(spec)]
