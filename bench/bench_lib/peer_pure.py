"""The obvious pure-Python route: ``sqlite3`` with ``json.dumps``/``json.loads`` and
rows and dictionaries built by hand for the known class.

With ``recording`` (the peer "py sqlite3, recording") the writes also keep what a store
with revert recording on keeps: for each written version the pair (a copy of its
address made with ``model_copy()``, the caller's data), in a list per open level, until
the level ends at COMMIT. This is the fair peer of our stores with their defaults."""

from __future__ import annotations

import json
import sqlite3

from . import data, sql

NAME = "py"
LABEL = "py-sqlite3"


def prepare(records, recording: bool = False):
    """The rows as generated; with ``recording``, each with the addresses of its class
    row and of its metadata row, as the framework passes them."""
    if not recording:
        return records
    from orvane_utils.models.data_models.address import Address

    return [(oid, ver, d, m,
             Address(class_name=data.CLASS_NAME, class_version=data.CLASS_VERSION,
                     object_id=oid, object_version=ver),
             Address(class_name=data.METADATA_TABLE, class_version="", object_id=oid,
                     object_version=ver))
            for oid, ver, d, m in records]


def open_db(path):
    # Autocommit: the transaction is the explicit BEGIN ... COMMIT, as in the store.
    return sqlite3.connect(path, isolation_level=None)


def close(con) -> None:
    con.close()


def _class_params(out: list, oid: str, ver: str, d: dict, dumps=json.dumps) -> None:
    out += (d["name"], d["email"], d["city"], d["age"], d["visits"], d["level"], d["balance"],
            int(d["joined_at"].timestamp()), dumps(d["tags"]), dumps(d["attrs"]), oid, ver)


def _meta_params(out: list, oid: str, m: dict, dumps=json.dumps) -> None:
    out += (m["object_id"], m["object_version"], m["prior_version"], dumps(m["address"]),
            dumps(m["class_schema_reference"]), dumps(m["class_meta_schema_reference"]),
            m["class_schema_type"], m["is_deleted"], int(m["created_at"].timestamp()),
            int(m["updated_at"].timestamp()), dumps(m["transaction"]), oid)


def bulk_put(con, records, batch: int, recording: bool = False) -> None:
    execute = con.execute
    texts = {}
    levels: list = [[]]  # the open level's records (recording only)
    level = levels[-1]
    execute("BEGIN")
    for chunk in data.batches(records, batch):
        n = len(chunk)
        if n not in texts:
            texts[n] = (sql.insert(data.TABLE_NAME, data.CLASS_INSERT_COLUMNS, n),
                        sql.insert(data.METADATA_TABLE, data.META_INSERT_COLUMNS, n))
        class_sql, meta_sql = texts[n]
        if recording:
            for record in chunk:
                level.append((record[4].model_copy(), record[2]))
        params: list = []
        for oid, ver, d, *_ in chunk:
            _class_params(params, oid, ver, d)
        execute(class_sql, params)
        if recording:
            for record in chunk:
                level.append((record[5].model_copy(), record[3]))
        params = []
        for oid, _, _, m, *_ in chunk:
            _meta_params(params, oid, m)
        execute(meta_sql, params)
    execute("COMMIT")
    levels.pop()


def put(con, records, recording: bool = False) -> None:
    execute = con.execute
    class_sql = sql.insert(data.TABLE_NAME, data.CLASS_INSERT_COLUMNS)
    meta_sql = sql.insert(data.METADATA_TABLE, data.META_INSERT_COLUMNS)
    levels: list = [[]]  # the open level's records (recording only)
    level = levels[-1]
    execute("BEGIN")
    for oid, ver, d, m, *addresses in records:
        if recording:
            level.append((addresses[0].model_copy(), d))
        params: list = []
        _class_params(params, oid, ver, d)
        execute(class_sql, params)
        if recording:
            level.append((addresses[1].model_copy(), m))
        params = []
        _meta_params(params, oid, m)
        execute(meta_sql, params)
    execute("COMMIT")
    levels.pop()


def query(con, statement: str, params: list, offset, limit):
    """Every fetched row as a row dictionary (fields, ``_metadata`` with its two
    reference lists, ``_object_id``, ``_object_version``), then the page."""
    cur = con.execute(statement, params)
    col = {d[0]: i for i, d in enumerate(cur.description)}
    i_name, i_email, i_city = col["name"], col["email"], col["city"]
    i_age, i_visits, i_level = col["age"], col["visits"], col["level"]
    i_balance, i_joined, i_tags, i_attrs = col["balance"], col["joined_at"], col["tags"], col["attrs"]
    i_meta, i_pk, i_rk = col["_metadata"], col["partition_key"], col["range_key"]
    loads = json.loads
    items = []
    append = items.append
    for r in cur.fetchall():
        meta = loads(r[i_meta])
        meta["reference_to"] = []
        meta["referenced_by"] = []
        append({
            "name": r[i_name], "email": r[i_email], "city": r[i_city], "age": r[i_age],
            "visits": r[i_visits], "level": r[i_level], "balance": r[i_balance],
            "joined_at": r[i_joined], "tags": loads(r[i_tags]), "attrs": loads(r[i_attrs]),
            "_metadata": meta, "_object_id": r[i_pk], "_object_version": r[i_rk],
        })
    if limit is None:
        return items
    return items[offset or 0:(offset or 0) + limit]


def count(con, statement: str, params: list) -> int:
    return con.execute(statement, params).fetchone()[0]
