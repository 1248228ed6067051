"""What a user would pick: SQLAlchemy Core 2.x over the same tables.

The tables are declared with SQLAlchemy types that store the values as the store does
(JSON text, epoch seconds, 0/1), and the statements are built with Core constructs
that render the store's statements (same joins, conditions, ordering and insert
shapes)."""

from __future__ import annotations

import datetime as _dt

from sqlalchemy import (JSON, Boolean, Column, Float, Integer, MetaData, String, Table,
                        TypeDecorator, and_, cast, create_engine, func, literal_column,
                        not_, or_, select)
from sqlalchemy.dialects import sqlite as sqlite_dialect

from . import data
from .workload import LOOKUPS

NAME = "sa"
LABEL = "SQLAlchemy"


class EpochSeconds(TypeDecorator):
    """A date-time stored as whole seconds since the epoch (read back as stored)."""

    impl = Integer
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if isinstance(value, _dt.datetime):
            return int(value.timestamp())
        return value


md = MetaData()
person = Table(
    data.TABLE_NAME, md,
    Column("name", String), Column("email", String), Column("city", String),
    Column("age", Integer), Column("visits", Integer), Column("level", Integer),
    Column("balance", Float), Column("joined_at", EpochSeconds),
    Column("tags", JSON), Column("attrs", JSON),
    Column("partition_key", String, primary_key=True), Column("range_key", String, primary_key=True),
)
metadata_table = Table(
    data.METADATA_TABLE, md,
    Column("object_id", String), Column("object_version", String), Column("prior_version", String),
    Column("address", JSON), Column("class_schema_reference", JSON),
    Column("class_meta_schema_reference", JSON), Column("class_schema_type", String),
    Column("is_deleted", Boolean), Column("created_at", EpochSeconds),
    Column("updated_at", EpochSeconds), Column("transaction", JSON), Column("partition_key", String),
)


def prepare(records):
    return records


def open_db(path):
    engine = create_engine(f"sqlite:///{path}")
    return engine, engine.connect()


def close(state) -> None:
    engine, conn = state
    conn.close()
    engine.dispose()


def _rows(chunk):
    class_rows = [{**d, "partition_key": oid, "range_key": ver} for oid, ver, d, _ in chunk]
    meta_rows = [{**m, "partition_key": oid} for oid, _, _, m in chunk]
    return class_rows, meta_rows


def bulk_put(state, records, batch: int) -> None:
    """SQLAlchemy's bulk path: one executemany of the single-row INSERT per batch.  (The
    store's own shape, one multi-row ``insert().values(rows)`` per batch, is about 8x
    slower in SQLAlchemy, which compiles such a statement anew for every batch.)"""
    _, conn = state
    ins_person, ins_meta = person.insert(), metadata_table.insert()
    with conn.begin():
        for chunk in data.batches(records, batch):
            class_rows, meta_rows = _rows(chunk)
            conn.execute(ins_person, class_rows)
            conn.execute(ins_meta, meta_rows)


def put(state, records) -> None:
    _, conn = state
    execute = conn.execute
    ins_person, ins_meta = person.insert(), metadata_table.insert()
    with conn.begin():
        for oid, ver, d, m in records:
            execute(ins_person, {**d, "partition_key": oid, "range_key": ver})
            execute(ins_meta, {**m, "partition_key": oid})


# ---- reads ------------------------------------------------------------------------------
def _joined():
    """The class table as t1 joined with the metadata rows (t2), each with the
    version that follows it."""
    m, m2 = metadata_table.alias("_m"), metadata_table.alias("_m2")
    next_version = (
        select(m2.c.object_version)
        .where(m.c.object_version == m2.c.prior_version, m.c.object_id == m2.c.object_id)
        .limit(1)
        .scalar_subquery()
        .label("next_version")
    )
    t2 = select(m, next_version).subquery("t2")
    t1 = person.alias("t1")
    join = t1.join(t2, and_(t1.c.partition_key == t2.c.object_id,
                            t1.c.range_key == t2.c.object_version))
    return t1, t2, join


def _metadata_object(t2):
    parts = []
    for key in ("next_version", "address", "object_id", "object_version", "prior_version",
                "class_schema_reference", "class_meta_schema_reference", "class_schema_type",
                "is_deleted", "created_at", "updated_at", "transaction"):
        column = t2.c[key]
        parts += [literal_column(f"'{key}'"),
                  func.json(column) if key in data.META_JSON else column]
    return func.json_object(*parts, type_=JSON).label("_metadata")


def _latest(t2):
    return or_(t2.c.next_version.is_(None), t2.c.next_version == "")


def _class_version(t2):
    return cast(func.json_extract(t2.c.address, "$.class_version"), String) == data.CLASS_VERSION


def select_latest(min_age: int, store: str):
    t1, t2, join = _joined()
    conditions = [_latest(t2), t1.c.age >= min_age]
    if store == "immutable":
        conditions.append(_class_version(t2))
    return (select(t1, _metadata_object(t2)).select_from(join).where(*conditions)
            .order_by(t1.c.age.desc(), t1.c.name.asc()))


def select_all(store: str):
    t1, t2, join = _joined()
    stmt = select(t1, _metadata_object(t2)).select_from(join)
    if store == "immutable":
        stmt = stmt.where(_class_version(t2))
    return stmt


def _row_dicts(result):
    items = []
    append = items.append
    for mapping in result.mappings():
        row = dict(mapping)
        object_id = row.pop("partition_key")
        object_version = row.pop("range_key")
        meta = row["_metadata"]
        meta["reference_to"] = []
        meta["referenced_by"] = []
        row["_object_id"] = object_id
        row["_object_version"] = object_version
        append(row)
    return items


def query(state, workload: str, store: str, min_age: int, offset, limit):
    _, conn = state
    stmt = select_latest(min_age, store) if workload == "query_latest" else select_all(store)
    items = _row_dicts(conn.execute(stmt))
    if workload != "query_latest" or limit is None:
        return items
    return items[offset or 0:(offset or 0) + limit]


def count(state, min_age: int) -> int:
    _, conn = state
    t1, t2, join = _joined()
    stmt = (select(func.count(t1.c.partition_key)).select_from(join)
            .where(_latest(t2), t1.c.age >= min_age))
    return conn.execute(stmt).scalar_one()


# ---- building statements only -----------------------------------------------------------
def _cast_kind(value):
    """The cast of a JSON extraction compared with ``value``, as the store chooses it."""
    if isinstance(value, _dt.datetime):
        return Integer
    return Integer if type(value) in (bool, int) else Float if type(value) is float else String


def _json_path(column, path: str, kind):
    return cast(func.json_extract(column, path), kind)


def condition_tree(groups):
    """The benchmark's condition tree (bench_lib.workload.CONDITION_GROUPS) as Core
    expressions over the joined select."""
    t1, t2, join = _joined()

    def leaf(path: str, value):
        field, _, lookup = path.rpartition("__")
        if lookup not in LOOKUPS:
            field, lookup = path, "eq"
        head, _, rest = field.partition("__")
        if not rest:
            column = t1.c[head]
        elif head == "_address" and rest == "object_id":
            column = t1.c.partition_key
        elif head == "_address" and rest == "object_version":
            column = t1.c.range_key
        elif head == "_metadata" and "__" not in rest:
            column = t2.c[rest]
        elif head == "_metadata":
            key, _, sub = rest.partition("__")
            column = _json_path(t2.c[key], "$." + sub.replace("__", "."), _cast_kind(value))
        else:
            column = _json_path(t1.c[head], "$." + rest.replace("__", "."), _cast_kind(value))
        if isinstance(value, _dt.datetime):
            value = data.epoch_seconds(value)
        if lookup == "eq":
            return column.is_(value) if isinstance(value, bool) else column == value
        if lookup == "neq":
            return column.is_not(value) if isinstance(value, bool) else column != value
        if lookup == "gt":
            return column > value
        if lookup == "gte":
            return column >= value
        if lookup == "lt":
            return column < value
        if lookup == "lte":
            return column <= value
        if lookup == "in":
            return column.in_(value)
        if lookup == "contains":
            return column.like(f"%{value}%")
        if lookup == "icontains":
            return func.upper(column).like(f"%{str(value).upper()}%")
        if lookup == "startswith":
            return column.like(f"{value}%")
        if lookup == "istartswith":
            return func.upper(column).like(f"{str(value).upper()}%")
        if lookup == "endswith":
            return column.like(f"%{value}")
        if lookup == "iendswith":
            return func.upper(column).like(f"%{str(value).upper()}")
        if lookup == "isnull":
            return column.is_(None) if value else column.is_not(None)
        raise ValueError(lookup)

    groups = []
    for connector, negated, leaves in groups:
        parts = [leaf(path, value) for path, value in leaves]
        group = and_(*parts) if connector == "AND" else or_(*parts)
        groups.append(not_(group) if negated else group)
    return t1, t2, join, and_(*groups)


def build_statement(groups, order_by, limit: int, offset: int):
    t1, t2, join, where = condition_tree(groups)
    order = []
    for field, direction in order_by:
        head, _, rest = field.partition("__")
        key = _json_path(t1.c[head], "$." + rest.replace("__", "."), String) if rest else t1.c[head]
        order.append(key.asc() if direction == "asc" else key.desc())
    return (select(t1, _metadata_object(t2)).select_from(join).where(where).order_by(*order)
            .limit(limit).offset(offset))


DIALECT = sqlite_dialect.dialect()


_COMPILED_CACHE: dict = {}


def build_and_compile_cached(groups, order_by, limit: int, offset: int):
    """The statement built anew and compiled through SQLAlchemy's compiled-statement
    cache, as executing it does (the cache key of the new statement finds the compiled
    form; its parameters are extracted and post-compile parameters expanded): text and
    positional parameters."""
    stmt = build_statement(groups, order_by, limit, offset)
    compiled, extracted, *_ = stmt._compile_w_cache(DIALECT, compiled_cache=_COMPILED_CACHE,
                                                    column_keys=[])
    params = compiled.construct_params(extracted_parameters=extracted, escape_names=False)
    expanded = compiled._process_parameters_for_postcompile(params)
    return expanded.statement, [expanded.parameters[name] for name in expanded.positiontup]


def compile_statement(stmt):
    """Statement text and its positional parameters, as the store's builder returns."""
    compiled = stmt.compile(dialect=DIALECT, compile_kwargs={"render_postcompile": True})
    params = compiled.params
    return str(compiled), [params[name] for name in compiled.positiontup]
