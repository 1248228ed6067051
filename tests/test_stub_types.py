"""The type stubs: every public operation typed (no `object`, no bare containers), and
the typed calls of typed_calls.py (which scripts/test.sh checks with mypy) run against
real stores, so the declared types are the ones the stores take and give."""
import ast
import importlib
import uuid
from pathlib import Path

import pytest

import typed_calls
from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_data.lock.implementations.brassock import RedisLock
from orvane_data.lock.implementations.ludderan import ThreadLock
from orvane_data.table_schemas.data_models.iceberg_table_column import IcebergDataTypes
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address

from deliverables import DELIVERABLES


BARE = {"object", "dict", "list", "tuple", "Dict", "List", "Tuple"}


def stub_of(name: str) -> ast.Module:
    origin = Path(importlib.import_module(name).__file__)
    return ast.parse((origin.parent / (name.rsplit(".", 1)[1] + ".pyi")).read_text())


def untyped(annotation) -> str:
    """What is wrong with an annotation: missing, `object`, or a container without item types."""
    if annotation is None:
        return "no annotation"
    names = {n.id for n in ast.walk(annotation) if isinstance(n, ast.Name)}
    subscripted = {n.value.id for n in ast.walk(annotation)
                   if isinstance(n, ast.Subscript) and isinstance(n.value, ast.Name)}
    loose = (names & BARE) - subscripted
    return f"`{ast.unparse(annotation)}`" if loose else ""


@pytest.mark.parametrize("name", DELIVERABLES)
def test_public_operations_are_typed(name):
    faults = []
    for node in ast.walk(stub_of(name)):
        if isinstance(node, ast.AnnAssign):
            if fault := untyped(node.annotation):
                faults.append(f"{ast.unparse(node.target)}: {fault}")
        if not isinstance(node, ast.FunctionDef) or node.name == "__eq__":
            continue  # __eq__ takes any object, as object's own does
        if node.name.startswith("_") and node.name not in ("__init__", "__iter__", "__next__"):
            continue
        arguments = node.args
        params = [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs,
                  *filter(None, [arguments.vararg, arguments.kwarg])]
        for param in params:
            if param.arg != "self" and (fault := untyped(param.annotation)):
                faults.append(f"{node.name}({param.arg}): {fault}")
        if node.name != "__init__" and (fault := untyped(node.returns)):
            faults.append(f"{node.name} -> {fault}")
    assert faults == []


def test_the_cursor_and_error_types_are_one_per_engine():
    """The state store's stub re-exports the PostgreSQL store's handle, cursor and error."""
    defined = {node.name for node in stub_of("orvane_data.connections.implementations.kestrune").body
               if isinstance(node, ast.ClassDef)}
    assert defined == {"PostgresStateConnection"}


# ---------------------------------------------------------------- the typed calls, run

@pytest.fixture
def class_name():
    name = "Typed" + uuid.uuid4().hex[:8]
    ClassVersionManager.register_class_versions(name, ["1"])
    yield name
    ClassVersionManager.clear()


def class_tables(class_name, columns):
    return lambda service: service.create_table(class_name, "1", columns)


def check_versions(store, class_name):
    typed_calls.write_versions(store, class_name)
    rows, total, anns = typed_calls.read_versions(store, class_name)
    assert [(row["name"], row["age"]) for row in rows] == [("Bob", 45), ("Ann", 31)]
    assert (total, anns) == (2, 1)


@pytest.mark.parametrize("kind", [SqliteHistoricalConnection, SqliteImmutableConnection])
def test_sqlite_stores(tmp_path, class_name, kind):
    store = kind()
    typed_calls.open_sqlite(store, tmp_path / "typed" / "store.db",
                            class_tables(class_name, {"name": "TEXT", "age": "INTEGER"}))
    check_versions(store, class_name)
    assert typed_calls.run_statements(store) == [(2,)]
    typed_calls.close(store)


@pytest.fixture
def pg_params(pg_server):
    database = pg_server.create_database(f"typed_{uuid.uuid4().hex[:12]}")
    return dict(host="127.0.0.1", port=pg_server.port, user=pg_server.user,
                password=pg_server.password, database=database)


@pytest.mark.parametrize("kind", [PostgresHistoricalConnection, PostgresImmutableConnection])
def test_postgres_version_stores(pg_params, class_name, kind):
    store = kind()
    typed_calls.open_postgres(store, pg_params, class_tables(class_name, {"name": "text", "age": "integer"}))
    check_versions(store, class_name)
    assert typed_calls.run_statements(store) == [(2,)]
    assert typed_calls.postgres_values(store) == '"x"'
    typed_calls.close(store)


def test_postgres_state_store(pg_params, class_name):
    store = PostgresStateConnection()
    typed_calls.open_postgres(store, pg_params,
                              lambda service: service.create_table(class_name, {"name": "text", "age": "integer"}))
    rows, anns = typed_calls.state_writes(store, class_name)
    assert [(row["name"], row["age"]) for row in rows] == [("Ann", 32), ("Bob", 46)]
    assert anns == 1
    assert typed_calls.run_statements(store) == [(2,)]
    typed_calls.close(store)


def test_sqlite_state_tables(tmp_path, class_name):
    table, created, resolved = typed_calls.state_tables(tmp_path / "state.db", class_name)
    assert created and table == resolved


def test_locks(redis_server):
    target = Address(class_name="Typed", class_version="1", object_id=uuid.uuid4().hex, object_version="1")
    thread_lock, redis_lock = typed_calls.open_locks(redis_server.port)
    assert isinstance(thread_lock, ThreadLock) and isinstance(redis_lock, RedisLock)
    for lock in (thread_lock, redis_lock):
        assert typed_calls.locks(lock, target) == (True, False)


def test_operator_templates():
    text, value, spark_text, spark_value, column_type = typed_calls.operator_templates()
    assert (text, value) == ('person."age" = ?', 1)
    assert (spark_text, spark_value) == ("name LIKE :f_1", "%x%")
    assert column_type == IcebergDataTypes.INT


class _LastNames(ast.NodeTransformer):
    """`a.b.C` becomes `C`: help() writes each type with its module path, the stub
    imports it and may write it bare."""

    def visit_Attribute(self, node: ast.Attribute) -> ast.Name:
        return ast.Name(node.attr)


def _signature_parts(function: ast.FunctionDef) -> tuple:
    """The parameters (names, annotations, defaults) and the return type, as text."""
    function = _LastNames().visit(function)
    return ast.unparse(function.args), ast.unparse(function.returns) if function.returns else None


def _runtime_def(value) -> ast.FunctionDef | None:
    """The signature nanobind shows for a function object of a class namespace, parsed."""
    func = value.fget if isinstance(value, property) else getattr(value, "__func__", value)
    sigs = getattr(func, "__nb_signature__", None)
    if not sigs:
        return None
    text = sigs[0][0].strip()
    text = text if text.startswith("def ") else "def " + text
    return ast.parse(text + ": ...").body[0]


# The classes made from Python namespaces of C++ operations (py/operation.h): each operation
# shows the signature its record declares, which the stub generator writes. (The builder's
# class and the query splitter's are made so too; their operations are all protected, which
# the stubs leave out.) Types bound as C++ classes (cursors, operator templates) are not among
# them.
OPERATION_TABLES = {
    "orvane_data.table_schemas.implementations.tallowin": ["SqliteStateTableSchemaService"],
    "orvane_data.lock.implementations.ludderan": ["ThreadLock"],
    "orvane_data.lock.implementations.brassock": ["RedisLock"],
    "orvane_data.connections.implementations.morrible": ["SqliteHistoricalConnection"],
    "orvane_data.connections.implementations.caskovel": ["SqliteImmutableConnection"],
    "orvane_data.connections.implementations.pellagor": ["PostgresHistoricalConnection"],
    "orvane_data.connections.implementations.granitor": ["PostgresImmutableConnection"],
    "orvane_data.connections.implementations.kestrune": ["PostgresStateConnection"],
    "orvane_data.connections.implementations.floemark": ["IcebergHistoricalConnection"],
}


@pytest.mark.parametrize("name", sorted(OPERATION_TABLES))
def test_runtime_signatures_are_those_of_the_stubs(name):
    module = importlib.import_module(name)
    stub = {node.name: node for node in stub_of(name).body if isinstance(node, ast.ClassDef)}
    differ, compared = [], 0
    # The module's functions, then the operations of its classes.
    scopes = [("", vars(module), stub_of(name).body)]
    scopes += [(f"{c}.", vars(getattr(module, c)), stub[c].body) for c in OPERATION_TABLES[name]]
    for prefix, namespace, body in scopes:
        for node in body:
            if not isinstance(node, ast.FunctionDef) or node.name not in namespace:
                continue
            runtime = _runtime_def(namespace[node.name])
            if runtime is None:
                continue
            compared += 1
            if _signature_parts(runtime) != _signature_parts(node):
                differ.append(f"{prefix}{node.name}: {ast.unparse(runtime.args)} -> "
                              f"{ast.unparse(runtime.returns) if runtime.returns else None}")
    assert compared and differ == []
