"""The statements the store sends for the benchmark's workloads, written out.

The peers run these very texts, so SQLite does the same work for everyone.  When the
store can be imported, the harness also records what it really sends and uses that
instead (and says so when the two differ).
"""

from __future__ import annotations

from typing import List, Tuple

from . import data

METADATA_SELECT_STATEMENT = (
    "\n"
    "SELECT\n"
    "  _m.*,\n"
    "  (\n"
    "    SELECT _m2.object_version\n"
    "    FROM metadata as _m2\n"
    "    WHERE\n"
    "        _m.object_version = _m2.prior_version\n"
    "        AND\n"
    "        _m.object_id = _m2.object_id\n"
    "    LIMIT 1\n"
    "  ) as next_version\n"
    "FROM metadata as _m\n"
)

METADATA_SELECT_FIELD = (
    "\n"
    "json_object(\n"
    "    'next_version', t2.next_version,\n"
    "    'address', json(t2.address),\n"
    "    'object_id', t2.object_id,\n"
    "    'object_version', t2.object_version,\n"
    "    'prior_version', t2.prior_version,\n"
    "    'class_schema_reference', json(t2.class_schema_reference),\n"
    "    'class_meta_schema_reference', json(t2.class_meta_schema_reference),\n"
    "    'class_schema_type', t2.class_schema_type,\n"
    "    'is_deleted', t2.is_deleted,\n"
    "    'created_at', t2.created_at,\n"
    "    'updated_at', t2.updated_at,\n"
    "    'transaction', json(t2.'transaction')\n"
    ") AS _metadata\n"
)

LATEST_CONDITION = "(t2.'next_version' IS NULL OR t2.'next_version' = '')"
CLASS_VERSION_CONDITION = "cast(json_extract(t2.'address', '$.class_version') as text) = ?"


def insert(table: str, columns: List[str], rows: int = 1) -> str:
    """The store's INSERT: quoted table and columns, one group of markers per row."""
    group = "(" + ", ".join("?" for _ in columns) + ")"
    column_list = ", ".join(f"`{name}`" for name in columns)
    if rows == 1:
        return f"INSERT INTO `{table}` ({column_list}) VALUES {group}"
    return f"INSERT INTO `{table}` ({column_list}) VALUES " + ", ".join([group] * rows)


def _joined(select_list: str, table: str) -> str:
    return (
        f"SELECT {select_list} "
        f"FROM '{table}' AS t1 "
        f"JOIN ({METADATA_SELECT_STATEMENT}) AS t2 "
        "ON t1.partition_key = t2.object_id "
        "AND t1.range_key = t2.object_version"
    )


def select_rows(conditions: List[str], order_by: str = "") -> str:
    text = _joined("t1.*, " + METADATA_SELECT_FIELD, data.TABLE_NAME)
    if conditions:
        text += " WHERE " + " AND ".join(conditions)
    return text + order_by


def count_rows(conditions: List[str]) -> str:
    text = _joined("COUNT(t1.'partition_key')", data.TABLE_NAME)
    if conditions:
        text += " WHERE " + " AND ".join(conditions)
    return text


def workload_statements(store: str, min_age: int) -> dict:
    """Statement and parameters of each read workload for the given store kind
    ("historical" or "immutable").  The immutable store narrows its selects (not its
    counts) to the rows whose metadata names the class version being read."""
    latest = [LATEST_CONDITION, "t1.'age' >= ?"]
    latest_params: list = [min_age]
    all_rows: List[str] = []
    all_params: list = []
    if store == "immutable":
        latest = latest + [CLASS_VERSION_CONDITION]
        latest_params = latest_params + [data.CLASS_VERSION]
        all_rows = [CLASS_VERSION_CONDITION]
        all_params = [data.CLASS_VERSION]
    return {
        "query_latest": (select_rows(latest, " ORDER BY age DESC, name ASC"), latest_params),
        "query_all": (select_rows(all_rows), all_params),
        "count": (count_rows([LATEST_CONDITION, "t1.'age' >= ?"]), [min_age]),
    }


Statement = Tuple[str, list]
