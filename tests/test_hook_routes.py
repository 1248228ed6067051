"""Every operation of the SQLite stores and the PostgreSQL stores on its native
route and with each hook it reaches overridden in Python.

An operation runs the store's own C++ for a hook while the object's attribute is
the store's own, and calls the attribute otherwise. Each case here overrides one
hook with a Python method that only counts its calls and returns what the store's
own gives, then runs a workload of every operation (writes, nested levels with a
revert, queries with conditions, ordering and pages, counts): what it returns and
leaves in the database must equal the native run, and the override must have run.
"""
import sqlite3
import uuid

import psycopg
import pytest

from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from immutable_data import metadata_for
from recording import overriding
from state_store import PERSON_COLUMNS, address, reader, state_env  # noqa: F401

# The hooks the operations reach through the object; None is the native route.
HOOKS = [None, "execute", "_add_revert_data", "_delete", "revert", "_query", "_paginate_items",
         "_build_insert_statement", "_build_bulk_insert_statement", "_build_delete_statement",
         "_build_select_statement", "_select_with_internal_meta_statement",
         "_get_conditions_statement", "_get_filter_statement", "_build_order_by_statement",
         "_build_count_statement", "_build_queries_by_version", "_to_sql_value", "_describe_table",
         "_process_result", "_process_field", "_field_reverse_map", "_fields_map"]

# Hooks a store of this kind never reaches in the workload.
NOT_REACHED = {SqliteHistoricalConnection: {"_field_reverse_map", "_fields_map"},
               PostgresHistoricalConnection: {"_field_reverse_map", "_fields_map"},
               PostgresImmutableConnection: {"process_value_before_insert"}}

MAP = {"name": "label", "tags": "marks", "age": "years"}


def person(class_version="1", object_id="", version=""):
    return Address(class_name="Person", class_version=class_version, object_id=object_id,
                   object_version=version)


class SqliteFile:
    """Where a SQLite store's workload runs, and what it left there."""
    columns = {"name": "TEXT", "tags": "JSON", "age": "INTEGER"}

    def __init__(self, path):
        self.path = path

    def connect(self, conn):
        conn.connect(self.path)

    def tables(self):
        with sqlite3.connect(self.path) as db:
            return {t: sorted(db.execute(f"SELECT * FROM `{t}`").fetchall(), key=str)
                    for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


class PgDatabase:
    """Where a PostgreSQL store's workload runs (a database of its own), and what it
    left there."""
    columns = {"name": "text", "tags": "json", "age": "integer"}

    def __init__(self, server):
        self.server = server
        self.database = server.create_database(f"routes_{uuid.uuid4().hex[:12]}")

    def connect(self, conn):
        conn.connect(host="127.0.0.1", port=self.server.port, user=self.server.user,
                     password=self.server.password, database=self.database)

    def tables(self):
        with psycopg.connect(self.server.dsn(self.database), autocommit=True) as db:
            names = db.execute("SELECT table_name FROM information_schema.tables "
                               "WHERE table_schema = 'public'").fetchall()
            return {t: sorted(db.execute(f'SELECT * FROM "{t}"').fetchall(), key=str) for (t,) in names}


def workload(cls, place):
    """Runs every operation on a new store of class `cls`; what they gave and left."""
    conn = cls()
    place.connect(conn)
    conn.prepare_connection()
    service = conn.table_schema_manager
    service.create_table("Person", "1", place.columns)
    service.create_table("Person", "2", {k: v for k, v in place.columns.items() if k != "tags"})
    out = {}
    conn.begin()
    conn.put(person("1", "a", "v1"), {"name": "Ann", "tags": ["x", {"y": 1}], "age": 30, "other": 1})
    conn.put(*metadata_for(person("1", "a", "v1")))
    conn.bulk_put([(person("1", f"b{i}", "v1"), {"name": f"B{i}", "age": 20 + i}) for i in range(3)])
    conn.bulk_put([metadata_for(person("1", f"b{i}", "v1")) for i in range(3)])
    conn.begin()
    conn.put(person("2", "c", "v1"), {"name": "Cy", "age": 50})
    conn.put(*metadata_for(person("2", "c", "v1")))
    conn.begin()
    conn.bulk_put([(person("2", "d", "v1"), {"name": "Di", "age": 60})])
    conn.put(*metadata_for(person("2", "d", "v1")))
    conn.rollback()  # an inner level: deleted on SQLite, rolled back to its savepoint on PostgreSQL
    conn.begin()
    conn.put(person("2", "e", "v1"), {"name": "Ed", "age": 70})
    conn.put(*metadata_for(person("2", "e", "v1")))
    conn.revert()  # undone by deleting what it wrote, on every engine
    conn.commit()
    out["levels"] = [[(r[0].object_id, r[1].get("name")) for r in level] for level in conn._revert_data]
    conn.commit()
    conn.on_transaction_complete()
    latest = Q(_address__object_version=Versions.LATEST)
    out["query"] = conn.query(person(Versions.ALL), None, latest | Q(name="Ann"),
                              NumberPaginator(limit=3, offset=1), [OrderBy("age", OrderDirection.DESC)])
    out["all"] = sorted(str(sorted(r.items(), key=str)) for r in conn.query(person(Versions.ALL)))
    out["count"] = conn.count(person(Versions.ALL), Q(age__gt=20))
    conn.disconnect()
    out["stored"] = place.tables()
    return out


@pytest.fixture
def registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1", "2"])
    for version in ("1", "2", Versions.LATEST):
        TableSchemasManager.set_schemas_map("person", version, MAP)
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


@pytest.fixture(scope="module")
def native_runs(tmp_path_factory):
    """The native run of each store, made once (with the registries of its own)."""
    return {}


PG_HOOKS = HOOKS + ["_savepoint_name", "process_value_before_insert"]

# The version stores: class, engine, the hooks their operations reach.
STORES = {"sqlite-historical": (SqliteHistoricalConnection, "sqlite", HOOKS),
          "sqlite-immutable": (SqliteImmutableConnection, "sqlite", HOOKS),
          "postgres-historical": (PostgresHistoricalConnection, "postgres", PG_HOOKS),
          "postgres-immutable": (PostgresImmutableConnection, "postgres", PG_HOOKS)}
CASES = [(store, hook) for store, (_, _, hooks) in STORES.items() for hook in hooks]


@pytest.mark.parametrize("store, hook", CASES, ids=[f"{s}-{h or 'native'}" for s, h in CASES])
def test_an_overridden_hook_changes_nothing_but_the_route(store, hook, registries, tmp_path,
                                                          native_runs, request):
    cls, engine, _ = STORES[store]
    if hook in NOT_REACHED.get(cls, ()):
        pytest.skip(f"{cls.__name__} does not reach {hook}")
    if engine == "sqlite":
        places = iter([SqliteFile(tmp_path / "native.db"), SqliteFile(tmp_path / "store.db")])
    else:
        server = request.getfixturevalue("pg_server")
        places = iter([PgDatabase(server), PgDatabase(server)])
    if cls not in native_runs:
        native_runs[cls] = workload(cls, next(places))
    calls = []
    got = workload(overriding(cls, hook, calls), next(places))
    assert got == native_runs[cls]
    assert hook is None or calls, f"{hook} was not called"


STATE_HOOKS = [None, "execute", "_add_revert_data", "_get_record", "query", "insert", "update",
               "delete", "_get_table_name", "process_value_before_insert",
               "_build_insert_statement", "_build_bulk_insert_statement", "_build_update_statement",
               "_build_bulk_update_statement", "_build_delete_statement",
               "_build_bulk_delete_statement", "_build_select_statement", "_select_statement",
               "_get_conditions_statement", "_get_filter_statement", "_nested_filter_statement",
               "_resolve_nested_field_name", "_build_order_by_statement", "_build_count_statement",
               "_to_sql_value", "_describe_table", "_process_result", "_process_field"]


def state_workload(cls, reader):
    """Runs every operation of the state store on a new store of class `cls`."""
    reader.make_tables(person=PERSON_COLUMNS)
    conn = cls()
    conn.connect()
    out = {}
    a, b, c, d = (address(i) for i in "abcd")
    conn.begin()
    conn.insert(a, {"name": "Ann", "age": 30, "data": {"k": [1, "x"]}, "tags": "t", "other": 1})
    conn.bulk_insert([(b, {"name": "Bo", "age": 40}), (c, {"name": "Cy", "score": 1.5})])
    conn.update(a, {"age": 31, "note": "n"})
    conn.begin()
    conn.delete(b)
    conn.bulk_delete([c])
    conn.insert(d, {"name": "Di"})
    conn.update(d, {"age": 70})
    out["levels"] = [[(op.name, addr.object_id, data) for op, addr, data in level]
                     for level in conn._revert_data]
    conn.revert()  # compensating writes: b and c back, d gone
    conn.bulk_update([(a, {"age": 32, "data": {"k": 2}}), (c, {"name": "Cyd"}), (b, {"nope": 1})])
    conn.commit()
    out["record"] = conn._get_record(a)
    out["query"] = conn.query(address(""), conditions=Q(age__gt=1) | Q(data__k=2),
                              pagination=NumberPaginator(limit=2, offset=1),
                              order_by=[OrderBy("name", OrderDirection.DESC)])
    out["count"] = conn.count(address(""), Q(name__in=["Ann", "Cyd"]))
    conn.disconnect()
    out["stored"] = reader.rows(columns="partition_key, name, age, score, data::text, tags::text, note")
    return out


@pytest.mark.parametrize("hook", STATE_HOOKS, ids=lambda h: h or "native")
def test_an_overridden_state_hook_changes_nothing_but_the_route(hook, state_env, reader, native_runs):
    if PostgresStateConnection not in native_runs:
        native_runs[PostgresStateConnection] = state_workload(PostgresStateConnection, reader)
    calls = []
    got = state_workload(overriding(PostgresStateConnection, hook, calls), reader)
    assert got == native_runs[PostgresStateConnection]
    assert hook is None or calls, f"{hook} was not called"


class ForeignCursor:
    """A cursor of a Python `execute` override: a description and fetchall() only."""

    def __init__(self, cursor, cut=False):
        self.description = cursor.description
        self.rows = [row[:1] if cut else row for row in cursor.fetchall()]

    def fetchall(self):
        return list(self.rows)

    def fetchone(self):
        return self.rows.pop(0) if self.rows else None


def foreign_cursors(cls, cut=False):
    """`cls` whose `execute` hands back ForeignCursor objects (with `cut`, the rows of
    the class table's selects cut to one value)."""
    def execute(self, query, *args):
        return ForeignCursor(cls.execute(self, query, *args), cut and " t1" in query)
    return type(f"Foreign{cls.__name__}", (cls,), {"execute": execute})


@pytest.mark.parametrize("cut", [False, True], ids=["whole rows", "rows cut short"])
def test_rows_of_a_foreign_cursor(cut, registries, tmp_path, state_env, reader):
    def historical(cls):
        conn = cls()
        conn.connect(tmp_path / f"{cls.__name__}.db")
        conn.prepare_connection()
        conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT", "tags": "JSON"})
        conn.begin()
        conn.put(person("1", "a", "v1"), {"name": "Ann", "tags": [1]})
        conn.put(*metadata_for(person("1", "a", "v1")))
        conn.commit()
        try:
            return conn.query(person("1"))
        finally:
            conn.disconnect()

    def state(cls):
        reader.make_tables(person=PERSON_COLUMNS)
        conn = cls(is_revert_supported=False)
        conn.connect()
        conn.insert(address("a"), {"name": "Ann", "data": {"k": 1}})
        try:
            return conn.query(address(""))
        finally:
            conn.disconnect()

    for read, cls in ((historical, SqliteHistoricalConnection), (state, PostgresStateConnection)):
        if cut:
            with pytest.raises(ValueError, match="^a result row has 1 values for [0-9]+ columns$"):
                read(foreign_cursors(cls, cut=True))
        else:
            assert read(foreign_cursors(cls)) == read(cls) != []
