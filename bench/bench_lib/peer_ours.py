"""Our stores, used the way the framework uses them: ``put``/``bulk_put`` of
(address, data) pairs inside ``begin``/``commit``, ``query`` and ``count`` by address
with the query model's conditions, ordering and paginator."""

from __future__ import annotations

import importlib
import os

from . import data, workload

NAME = "ours"
LABEL = "ours"

STORE_CLASSES = {
    "historical": ("orvane_data.connections.implementations.morrible", "SqliteHistoricalConnection"),
    "immutable": ("orvane_data.connections.implementations.caskovel", "SqliteImmutableConnection"),
    "postgres": ("orvane_data.connections.implementations.pellagor", "PostgresHistoricalConnection"),
    "postgres-state": ("orvane_data.connections.implementations.kestrune", "PostgresStateConnection"),
    "postgres-immutable": ("orvane_data.connections.implementations.granitor",
                           "PostgresImmutableConnection"),
}
IMMUTABLE = ("immutable", "postgres-immutable")  # the stores that name columns by schema maps
BUILDER = ("orvane_data.connections.implementations.mixins.wendrify", "SqliteStatementsMixin")

_store = "historical"
_revert = False


def _import(module: str):
    """Imports one of our modules; with ORVANE_BENCH_MODULE_DIR set, only from there (an
    older installed copy of the package must not stand in for the build tree's)."""
    loaded = importlib.import_module(module)
    where = os.environ.get("ORVANE_BENCH_MODULE_DIR")
    if where and not os.path.abspath(loaded.__file__).startswith(os.path.abspath(where) + os.sep):
        raise ImportError(f"{module} is not built in {where} (found {loaded.__file__})")
    return loaded


def store_class(store: str):
    module, name = STORE_CLASSES[store]
    return getattr(_import(module), name)


def setup(store: str, revert: bool) -> None:
    """Chooses the store class and registers what the framework would have registered."""
    global _store, _revert
    _store, _revert = store, revert
    from orvane_utils.classes.version_manager import ClassVersionManager

    ClassVersionManager.register_class_versions(data.CLASS_NAME, [data.CLASS_VERSION])
    if store in IMMUTABLE:
        from orvane_data.table_schemas.manager import TableSchemasManager
        from orvane_utils.models.enums import Versions

        # The class's schema map; its columns keep the field names.
        TableSchemasManager.set_schemas_map(
            data.CLASS_NAME.lower(), Versions.LATEST, {name: name for name in data.FIELDS})


def _address(class_name: str, class_version: str, object_id: str = "", object_version: str = ""):
    from orvane_utils.models.data_models.address import Address

    return Address(class_name=class_name, class_version=class_version, object_id=object_id,
                   object_version=object_version)


def prepare(records):
    """(address, data) pairs of the class rows and of their metadata records."""
    class_items = [(_address(data.CLASS_NAME, data.CLASS_VERSION, oid, ver), d)
                   for oid, ver, d, _ in records]
    meta_items = [(_address(data.METADATA_TABLE, "", oid, ver), m) for oid, ver, _, m in records]
    return class_items, meta_items


def open_db(path, cls=None):
    conn = (cls or store_class(_store))(is_revert_supported=_revert)
    conn.connect(path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table(data.CLASS_NAME, data.CLASS_VERSION, data.COLUMNS)
    return conn


def close(conn) -> None:
    conn.disconnect()


def bulk_put(conn, prepared, batch: int) -> None:
    class_items, meta_items = prepared
    conn.begin()
    for start in range(0, len(class_items), batch):
        conn.bulk_put(class_items[start:start + batch])
        conn.bulk_put(meta_items[start:start + batch])
    conn.commit()
    conn.on_transaction_complete()


def put(conn, prepared) -> None:
    class_items, meta_items = prepared
    put_ = conn.put
    conn.begin()
    for (address, d), (meta_address, m) in zip(class_items, meta_items):
        put_(address, d)
        put_(meta_address, m)
    conn.commit()
    conn.on_transaction_complete()


def read_args(workload_name: str, min_age: int, offset, limit):
    from orvane_utils.models.enums import Versions
    from orvane_utils.query.data_models.order_by import OrderBy
    from orvane_utils.query.data_models.paginator import NumberPaginator
    from orvane_utils.query.enums import OrderDirection
    from orvane_utils.query.utils import Q

    address = _address(data.CLASS_NAME, data.CLASS_VERSION)
    if workload_name == "query_all":
        return (address,), {}
    conditions = Q(_address__object_version=Versions.LATEST, age__gte=min_age)
    if workload_name == "count":
        return (address, conditions), {}
    return (address,), dict(conditions=conditions,
                            pagination=NumberPaginator(limit=limit, offset=offset),
                            order_by=[OrderBy("age", OrderDirection.DESC),
                                      OrderBy("name", OrderDirection.ASC)])


def query(conn, args):
    positional, named = args
    return conn.query(*positional, **named)


def count(conn, args):
    positional, named = args
    return conn.count(*positional, **named)


def recording_class(store: str):
    """The store class with an ``execute`` that notes every statement it runs."""
    base = store_class(store)

    class Recording(base):
        statements: list = []

        def execute(self, query, *args):
            Recording.statements.append((query, list(args)))
            return super().execute(query, *args)

    return Recording


# ---- building statements only -----------------------------------------------------------
def builder_object(store: str):
    """An object that builds statements as the store does: the store class itself when
    it can be imported, else a bare class over the statement builder."""
    try:
        return store_class(store)(is_revert_supported=False)
    except ImportError:
        module, name = BUILDER
        mixin = getattr(_import(module), name)
        return type("Builder", (mixin,), {})()


def build_inputs():
    from orvane_utils.query.data_models.order_by import OrderBy
    from orvane_utils.query.data_models.paginator import NumberPaginator
    from orvane_utils.query.enums import OrderDirection
    from orvane_utils.query.utils import ConnectorEnum, Q

    groups = [Q(_connector=ConnectorEnum(connector), _negated=negated, **dict(leaves))
              for connector, negated, leaves in workload.CONDITION_GROUPS]
    tree = Q.create(groups, ConnectorEnum.AND)
    order_by = [OrderBy(field, OrderDirection(direction)) for field, direction in workload.ORDER_BY]
    pagination = NumberPaginator(limit=workload.PAGE_LIMIT, offset=workload.PAGE_OFFSET)
    return tree, order_by, pagination


def build_statements(obj, inputs, count: int, joined: bool = True):
    """`count` selects of the workload, joined with the metadata rows as the version
    stores' queries are (`joined`), or over the table alone as the state store's is."""
    tree, order_by, pagination = inputs
    build = obj._build_select_statement
    result = None
    for _ in range(count):
        result = build(data.TABLE_NAME, None, tree, pagination, order_by,
                       use_internal_meta_tables=joined)
    return result
