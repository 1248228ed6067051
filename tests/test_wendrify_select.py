"""SELECT and COUNT statements, as texts and run against real SQLite databases."""
import json
import sqlite3

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.mixins import wendrify
from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q
from recording_store import RecordingStore

b = SqliteStatementsMixin()
MSF = wendrify.METADATA_SELECT_FIELD
JOIN_TAIL = (
    " FROM 'person' AS t1 JOIN (" + wendrify.METADATA_SELECT_STATEMENT + ") AS t2 "
    "ON t1.partition_key = t2.object_id AND t1.range_key = t2.object_version"
)
QS = QuerySpecifier


@pytest.mark.parametrize(
    "table, kwargs, text, params",
    [
        ("person", {}, "SELECT * FROM 'person'", []),
        ("person", {"query_specifier": QS(only=["b", "a", "b"])}, "SELECT _metadata, a, b FROM 'person'", []),
        # a name with a capital letter is quoted: the column of that name, in every letter case
        ("person", {"query_specifier": QS(only=["B", "a"])}, "SELECT `B`, _metadata, a FROM 'person'", []),
        ("object_reference", {"query_specifier": QS(only=["a"])}, "SELECT a FROM 'object_reference'", []),
        ("metadata", {"query_specifier": QS(only=["b", "a"], distinct=["a"])},
         "SELECT distinct a, b FROM 'metadata'", []),
        ("person", {"query_specifier": QS(only=[])}, "SELECT * FROM 'person'", []),
        ("person", {"query_specifier": QS(only=None, distinct=None)}, "SELECT * FROM 'person'", []),
        ("metadata", {"use_internal_meta_tables": True}, "SELECT * FROM 'metadata'", []),
        ("object_reference", {"use_internal_meta_tables": True, "query_specifier": QS(only=["a"])},
         "SELECT a FROM 'object_reference'", []),
        ("person", {"use_internal_meta_tables": True}, "SELECT t1.*, " + MSF + JOIN_TAIL, []),
        ("person", {"use_internal_meta_tables": True, "query_specifier": QS(only=[])},
         "SELECT t1.*, " + MSF + JOIN_TAIL, []),
        ("person", {"use_internal_meta_tables": True, "query_specifier": QS(only=None)},
         "SELECT t1.*, " + MSF + JOIN_TAIL, []),
        ("person", {"use_internal_meta_tables": True, "query_specifier": QS(only=["b", "a"])},
         "SELECT t1.a, t1.b, " + MSF + JOIN_TAIL, []),
        # DISTINCT once, at the head of the list, wherever the distinct field sorts
        ("person", {"use_internal_meta_tables": True, "query_specifier": QS(only=["a", "b"], distinct=["b"])},
         "SELECT DISTINCT t1.a, t1.b, " + MSF + JOIN_TAIL, []),
        ("person", {"query_specifier": QS(only=["a", "b"], distinct=["b", "zz"])},
         "SELECT distinct _metadata, a, b FROM 'person'", []),
        ("person", {"query_specifier": QS(only=["a"], distinct=["zz"])}, "SELECT _metadata, a FROM 'person'", []),
        ("person", {"pagination": NumberPaginator(limit=10)}, "SELECT * FROM 'person' LIMIT ? OFFSET ?", [10, 0]),
        ("person", {"pagination": NumberPaginator(limit=10, offset=20), "conditions": Q(a=1)},
         "SELECT * FROM 'person' WHERE a = ? LIMIT ? OFFSET ?", [1, 10, 20]),
        ("person", {"pagination": NumberPaginator(limit=0, offset=5)}, "SELECT * FROM 'person' LIMIT ? OFFSET ?", [0, 5]),
        ("person", {"pagination": NumberPaginator(limit=None, offset=5)}, "SELECT * FROM 'person'", []),
        ("person", {"conditions": Q(a=Versions.ALL)}, "SELECT * FROM 'person'", []),
        ("person", {"conditions": Q()}, "SELECT * FROM 'person'", []),
        ("person", {"order_by": []}, "SELECT * FROM 'person'", []),
        ("person", {"order_by": [OrderBy("a", OrderDirection.DESC)], "conditions": Q(b__in=[1, 2]),
                    "pagination": NumberPaginator(3, 1)},
         "SELECT * FROM 'person' WHERE b IN (?,?) ORDER BY a DESC LIMIT ? OFFSET ?", [1, 2, 3, 1]),
        ("person", {"use_internal_meta_tables": True, "conditions": Q(a=1), "order_by": [OrderBy("a")],
                    "pagination": NumberPaginator(10)},
         "SELECT t1.*, " + MSF + JOIN_TAIL + " WHERE t1.'a' = ? ORDER BY a ASC LIMIT ? OFFSET ?", [1, 10, 0]),
        ("it's", {}, "SELECT * FROM 'it''s'", []),
        ("person", {"use_internal_meta_tables": None}, "SELECT * FROM 'person'", []),
    ],
)
def test_select(table, kwargs, text, params):
    assert b._build_select_statement(table, **kwargs) == (text, params)


# A selection takes whole fields: a nested path is refused, naming it, in both forms.
@pytest.mark.parametrize("joined", [False, True])
def test_a_nested_path_is_not_selected(joined):
    with pytest.raises(ValueError, match="^The selected field 'a__b' is a nested path, which a selection "
                                         "cannot name: select the field 'a'$"):
        b._build_select_statement("person", QS(only=["c", "a__b"]), use_internal_meta_tables=joined)


def test_cursor_paginator_is_refused_first():
    with pytest.raises(OrvaneConnectionError) as error:
        b._build_select_statement("person", QS(only=["bad name"]), pagination=CursorPaginator())
    assert str(error.value) == "Cursor pagination is not supported"
    # the writers themselves ignore it
    assert b._select_statement("person", "*", pagination=CursorPaginator()) == ("SELECT * FROM 'person'", [])


@pytest.mark.parametrize(
    "table, kwargs, text",
    [
        ("person", {}, "SELECT COUNT(*) FROM 'person'"),
        ("person", {"use_internal_meta_tables": True}, "SELECT COUNT(t1.'partition_key')" + JOIN_TAIL),
        ("metadata", {"use_internal_meta_tables": True}, "SELECT COUNT(*) FROM 'metadata'"),
        ("person", {"conditions": Q(a=1)}, "SELECT COUNT(*) FROM 'person' WHERE a = ?"),
        ("person", {"conditions": Q(a=1), "use_internal_meta_tables": True},
         "SELECT COUNT(t1.'partition_key')" + JOIN_TAIL + " WHERE t1.'a' = ?"),
        ("person", {"use_internal_meta_tables": None}, "SELECT COUNT(*) FROM 'person'"),
    ],
)
def test_count(table, kwargs, text):
    assert b._build_count_statement(table, **kwargs)[0] == text


def test_writers_directly():
    assert b._select_statement("t", "a, b", Q(a=1), NumberPaginator(2), [OrderBy("a")], is_internal_table=True) == (
        "SELECT a, b FROM 't' WHERE a = ? ORDER BY a ASC LIMIT ? OFFSET ?", [1, 2, 0])
    text, params = b._select_with_internal_meta_statement("t", "x", Q(a=1))
    assert text.startswith("SELECT x FROM 't' AS t1 JOIN (\nSELECT\n")
    assert text.endswith(") AS t2 ON t1.partition_key = t2.object_id AND t1.range_key = t2.object_version WHERE t1.'a' = ?")
    assert params == [1]


@pytest.mark.parametrize("name", ["a b", "a, (SELECT 1)", "a--", "", "1a"])
def test_selected_names_must_be_plain(name):
    for join in (False, True):
        with pytest.raises(ValueError, match="plain SQL identifier"):
            b._build_select_statement("person", QS(only=[name]), use_internal_meta_tables=join)


@pytest.mark.parametrize(
    "call",
    [
        lambda: b._build_select_statement(None),
        lambda: b._build_select_statement("t", order_by=(OrderBy("a"),)),
        lambda: b._build_count_statement(None),
        lambda: b._select_statement("t", None),
        lambda: b._select_with_internal_meta_statement(None, "*"),
    ],
)
def test_declared_kinds_are_checked(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- real databases

class Connection(RecordingStore):

    def rows(self, table, statement):
        text, params = statement
        cursor = self.execute(text, *params)
        names = [d[0] for d in cursor.description]
        description = self._describe_table(table)
        return [self._process_result(table, dict(zip(names, row)), description) for row in cursor.fetchall()]


def _address(object_id, version):
    return json.dumps({"class_name": "Person", "class_version": "1", "object_id": object_id,
                       "object_version": version})


@pytest.fixture
def conn(tmp_path):
    db = sqlite3.connect(tmp_path / "store.db")
    db.execute("CREATE TABLE person (name TEXT, age INTEGER, tags JSON, partition_key TEXT, range_key TEXT)")
    db.execute(
        "CREATE TABLE metadata (object_id TEXT, object_version TEXT, prior_version TEXT, address JSON, "
        "class_schema_reference JSON, class_meta_schema_reference JSON, class_schema_type TEXT, "
        "is_deleted INTEGER, created_at INTEGER, updated_at INTEGER, 'transaction' JSON, partition_key TEXT)")
    c = Connection(db)
    versions = [("o1", "v1", None, "ann", 30), ("o1", "v2", "v1", "anna", 31), ("o1", "v3", "v2", "anne", 32),
                ("o2", "v1", None, "bob", 40), ("o3", "v1", None, "cid", 50), ("o3", "v2", "v1", "cyd", 51)]
    for object_id, version, prior, name, age in versions:
        tags = {"size": {"w": age % 3}, "kind": "k" + name[0]}
        db.execute(*_flat(c._build_insert_statement("person", {
            "name": name, "age": age, "tags": tags, "partition_key": object_id, "range_key": version})))
        db.execute(*_flat(c._build_insert_statement("metadata", {
            "object_id": object_id, "object_version": version, "prior_version": prior,
            "address": _address(object_id, version), "class_schema_reference": None,
            "class_meta_schema_reference": None, "class_schema_type": "t", "is_deleted": int(name == "cyd"),
            "created_at": age, "updated_at": age, "transaction": json.dumps({"id": "x"}),
            "partition_key": object_id})))
    # another object that names o1's last version as its prior: not o1's next version
    db.execute("INSERT INTO metadata (object_id, object_version, prior_version) VALUES ('zz', 'v9', 'v3')")
    return c


def _flat(statement):
    text, values = statement
    return text, list(values)


def test_next_version_through_the_metadata_sub_select(conn):
    rows = conn.db.execute(
        "SELECT object_id, object_version, next_version FROM (" + wendrify.METADATA_SELECT_STATEMENT + ") "
        "WHERE object_id = 'o1' ORDER BY object_version").fetchall()
    assert rows == [("o1", "v1", "v2"), ("o1", "v2", "v3"), ("o1", "v3", None)]


def test_joined_select_of_the_latest_versions(conn):
    rows = conn.rows("person", conn._build_select_statement(
        "person", conditions=Q(_address__object_version=Versions.LATEST),
        order_by=[OrderBy("name")], use_internal_meta_tables=True))
    assert [(r["name"], r["_object_id"], r["_object_version"]) for r in rows] == [
        ("anne", "o1", "v3"), ("bob", "o2", "v1"), ("cyd", "o3", "v2")]
    first = rows[0]
    assert list(first) == ["name", "age", "tags", "_metadata", "_object_id", "_object_version"]
    assert first["tags"] == {"size": {"w": 2}, "kind": "ka"}
    metadata = first["_metadata"]
    assert list(metadata) == [
        "next_version", "address", "object_id", "object_version", "prior_version", "class_schema_reference",
        "class_meta_schema_reference", "class_schema_type", "is_deleted", "created_at", "updated_at",
        "transaction", "reference_to", "referenced_by"]
    assert metadata["address"]["object_version"] == "v3" and metadata["transaction"] == {"id": "x"}
    assert metadata["next_version"] is None and metadata["prior_version"] == "v2"
    assert metadata["reference_to"] == [] and metadata["referenced_by"] == []


def test_joined_selection_with_metadata_conditions(conn):
    statement = conn._build_select_statement(
        "person", QS(only=["name", "age"]),
        conditions=Q(_metadata__is_deleted=False) & Q(_metadata__address__object_id="o3"),
        use_internal_meta_tables=True)
    assert [(r["name"], r["age"]) for r in conn.rows("person", statement)] == [("cid", 50)]


def test_count_over_the_join(conn):
    def count(conditions=None, **kwargs):
        text, params = conn._build_count_statement("person", conditions, **kwargs)
        return conn.execute(text, *params).fetchone()[0]

    assert count(use_internal_meta_tables=True) == 6
    assert count(Q(_address__object_version="latest"), use_internal_meta_tables=True) == 3
    assert count(Q(_address__object_id="o1") & Q(age__gte=31), use_internal_meta_tables=True) == 2
    assert count(~Q(name__startswith="a")) == 3
    assert count(Q(name="bob"), use_internal_meta_tables=True) == 1
    metadata_rows = conn.db.execute(*_flat(conn._build_count_statement("metadata", use_internal_meta_tables=True)))
    assert metadata_rows.fetchone()[0] == 7


@pytest.mark.parametrize(
    "conditions, names",
    [
        (Q(tags__size__w=2), ["anne", "cid"]),
        (Q(tags__size__w__gt=0), ["anna", "anne", "bob", "cid"]),
        (Q(tags__kind="ka"), ["ann", "anna", "anne"]),
        (Q(tags__kind__in=["kb", "kc"]), ["bob", "cid", "cyd"]),
        (Q(tags__kind__istartswith="KC"), ["cid", "cyd"]),
        (Q(tags__size__w=1) | Q(tags__kind="ka"), ["ann", "anna", "anne", "bob"]),
        (~Q(tags__size__w=1), ["ann", "anne", "cid", "cyd"]),
    ],
)
@pytest.mark.parametrize("join", [False, True])
def test_nested_json_filters_run(conn, conditions, names, join):
    statement = conn._build_select_statement(
        "person", conditions=conditions, order_by=[OrderBy("name")], use_internal_meta_tables=join)
    assert [r["name"] for r in conn.rows("person", statement)] == names


def test_ordering_by_a_nested_path_runs(conn):
    statement = conn._build_select_statement(
        "person", order_by=[OrderBy("tags__kind", OrderDirection.DESC), OrderBy("age")],
        use_internal_meta_tables=True)
    assert [r["name"] for r in conn.rows("person", statement)] == ["cid", "cyd", "bob", "ann", "anna", "anne"]


@pytest.mark.parametrize("join", [False, True])
def test_paging_runs(conn, join):
    def page(limit, offset):
        statement = conn._build_select_statement(
            "person", conditions=Q(age__gte=31), order_by=[OrderBy("age")],
            pagination=NumberPaginator(limit, offset), use_internal_meta_tables=join)
        return [r["age"] for r in conn.rows("person", statement)]

    assert page(2, None) == [31, 32]
    assert page(2, 2) == [40, 50]
    assert page(10, 4) == [51]
    assert page(0, 0) == []
    assert page(None, 3) == [31, 32, 40, 50, 51]


def test_distinct_selection_runs(conn):
    conn.db.execute("CREATE TABLE tag_reference (kind TEXT, n INTEGER)")
    conn.db.executemany("INSERT INTO tag_reference VALUES (?, ?)", [("a", 1), ("a", 1), ("b", 2)])
    for join in (False, True):
        statement = conn._build_select_statement(
            "tag_reference", QS(only=["n", "kind"], distinct=["n"]), use_internal_meta_tables=join)
        assert statement[0] == "SELECT distinct kind, n FROM 'tag_reference'"
        assert sorted(conn.db.execute(*_flat(statement)).fetchall()) == [("a", 1), ("b", 2)]
    statement = conn._build_select_statement(
        "person", QS(only=["name", "age"], distinct=["age"]), use_internal_meta_tables=True)
    assert len(conn.db.execute(*_flat(statement)).fetchall()) == 6
