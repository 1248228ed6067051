"""PostgresHistoricalConnection as a store: statements, writes, reads, counts, nested
paths, transactions with savepoints and revert, on a real PostgreSQL server.

Statements are observed through an `execute` override, as a derived store sees them;
the reads run on both routes (see recording.py).
"""
import json
import logging
import re
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations import pellagor
from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import CursorPaginator, NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import ConnectorEnum, Q

from recording import ROUTES, on_route, recording

MSS = pellagor.METADATA_SELECT_STATEMENT
MSF = pellagor.METADATA_SELECT_FIELD
JOIN = ") AS t2 ON t1.partition_key = t2.object_id AND t1.range_key = t2.object_version"
COLUMNS = {"name": "text", "age": "integer", "country": "text", "data": "json"}


Observed = recording(PostgresHistoricalConnection)


def person(class_version, object_id="", object_version=""):
    return Address(class_name="Person", class_version=class_version, object_id=object_id,
                   object_version=object_version)


def open_store(pg_server, cls=Observed, **kwargs):
    database = pg_server.create_database(f"store_{uuid.uuid4().hex[:12]}")
    c = cls(**kwargs)
    c.params = dict(host="127.0.0.1", port=pg_server.port, user=pg_server.user,
                    password=pg_server.password, database=database)
    c.connect(**c.params)
    c.prepare_connection()
    for version in ("1", "2"):
        c.table_schema_manager.create_table("Person", version, COLUMNS)
    if cls is Observed:
        c.sent.clear()
    return c


@pytest.fixture
def registry():
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1", "2"])
    yield
    ClassVersionManager.clear()


@pytest.fixture
def conn(pg_env, registry):
    c = open_store(pg_env)
    yield c
    if c._connection is not None:
        c.disconnect()


def put_version(conn, address, data, prior=None, created_at=1700000000):
    conn.put(address, data)
    conn.put(Address.from_string("#metadata").model_copy(update={"object_id": address.to_string()}), {
        "address": address.model_dump(mode="json"),
        "prior_version": prior,
        "is_deleted": False,
        "created_at": created_at,
    })


def stored(conn, table="person_v_1"):
    cursor = PostgresHistoricalConnection.execute(
        conn, f'SELECT partition_key, range_key FROM "{table}" ORDER BY partition_key, range_key')
    return cursor.fetchall()


# ---------------------------------------------------------------- statement texts

def test_select_statement_texts(conn):
    text, params = conn._build_select_statement(
        "person_v_1", QuerySpecifier(only=["b", "a", "b"]), Q(name="x"), NumberPaginator(10, 20),
        [OrderBy("a")], use_internal_meta_tables=True)
    assert text == ('SELECT t1.a, t1.b, ' + MSF + ' FROM "person_v_1" AS t1 JOIN (' + MSS + JOIN +
                    ' WHERE t1."name" = %s GROUP BY t1.partition_key, t1.range_key, a ORDER BY a ASC NULLS FIRST'
                    ' LIMIT %s OFFSET %s')
    assert params == ["x", 10, 20]
    text, params = conn._build_select_statement("metadata", QuerySpecifier(only=["b"]),
                                                 pagination=NumberPaginator(5),
                                                 use_internal_meta_tables=True)
    assert (text, params) == ('SELECT b FROM "metadata" LIMIT %s OFFSET %s', [5, 0])
    text, _ = conn._build_select_statement("person_v_1", order_by=[OrderBy("data__size__width")],
                                           use_internal_meta_tables=True)
    assert text.endswith(
        " GROUP BY t1.partition_key, t1.range_key, cast(t1.\"data\"::json->'size'->>'width' as text)"
        " ORDER BY cast(t1.\"data\"::json->'size'->>'width' as text) ASC NULLS FIRST")
    with pytest.raises(OrvaneConnectionError, match="^Cursor pagination is not supported$"):
        conn._build_select_statement("metadata", pagination=CursorPaginator())


@pytest.mark.parametrize("call", [
    lambda c: c._build_select_statement("t", QuerySpecifier(only=["a; DROP TABLE t"]),
                                        use_internal_meta_tables=True),
    lambda c: c._build_select_statement("metadata", QuerySpecifier(only=["a b"])),
    lambda c: c._build_select_statement("t", order_by=[OrderBy("a) --")], use_internal_meta_tables=True),
    lambda c: c._build_group_by_statement("t", [OrderBy("x' OR '1")]),
    lambda c: c._resolve_nested_field_name("metadata", "a b", "c", is_internal_table=True),
])
def test_bare_names_must_be_identifiers(conn, call):
    with pytest.raises(ValueError):
        call(conn)


def test_quoted_names_double_their_quotes(conn):
    assert conn._resolve_nested_field_name("t", 'we"ird', "it's__x", value_type=int) == (
        'cast(t1."we""ird"::json->\'it\'\'s\'->>\'x\' as integer)')
    assert conn._build_insert_statement('t"', {'c"': 1}) == ('INSERT INTO "t""" ("c""") VALUES (%s)', (1,))


@pytest.mark.parametrize("value, data_type, expected", [
    ("abc", "json", '"abc"'),
    ('{"a": 1}', "json", '"{\\"a\\": 1}"'),
    ("é", "json", '"\\u00e9"'),
    (5, "json", "5"),
    (True, "json", "true"),
    ("abc", "jsonb", "abc"),
    ("abc", "JSON", "abc"),
    (5, "text", 5),
    (1.5, "json", 1.5),
    (None, "json", None),
])
def test_process_value_before_insert(conn, value, data_type, expected):
    got = conn.process_value_before_insert(value, data_type)
    assert got == expected and type(got) is type(expected)


def test_process_value_before_insert_needs_a_type_name(conn):
    data = {"a": 1}
    assert conn.process_value_before_insert(data, "json") is data
    with pytest.raises(TypeError):
        conn.process_value_before_insert("x", None)


def test_count_write_and_delete_statement_texts(conn):
    conn.count(person("1"), Q(name="x"))
    conn.begin()
    conn.begin()
    conn.put(person("1", "a", "v1"), {"name": "A", "unknown": 1, "range_key": "kept in place"})
    conn.revert()
    conn.rollback()
    sent = conn.sent.take()
    assert sent[2][0].startswith("SAVEPOINT ")
    del sent[2]
    ctid = sent[3][1][-1]
    assert sent == [
        ('SELECT COUNT(t1."partition_key") FROM "person_v_1" AS t1 JOIN (' + MSS + JOIN +
         ' WHERE t1."name" = %s', ("x",)),
        ("BEGIN", ()),
        # the handle of the row written, read back for the revert
        ('INSERT INTO "person_v_1" ("name", "range_key", "partition_key") VALUES (%s, %s, %s) RETURNING ctid',
         ("A", "v1", "a")),
        ('DELETE FROM "person_v_1" WHERE "partition_key" = %s AND "range_key" = %s AND "ctid" = %s',
         ("a", "v1", ctid)),
        ("ROLLBACK", ()),  # the reverted level's savepoint went with it
    ]
    assert re.fullmatch(r"\(\d+,\d+\)", ctid)
    assert conn._build_bulk_insert_statement("t", [{"a": 1}, {"b": 3, "a": 2}]) == (
        'INSERT INTO "t" ("a", "b") VALUES (%s, %s), (%s, %s)', (1, None, 2, 3))
    assert conn._build_delete_statement('we"ird', {'c"ol': 1}) == (
        'DELETE FROM "we""ird" WHERE "c""ol" = %s', (1,))


def test_nested_conditions_read_a_column_in_its_own_type(conn):
    """The table's description gives each JSON column's type: a jsonb column is read with
    jsonb's operators, a json one without a cast (no value's text made and parsed again)."""
    ClassVersionManager.register_class_versions("Doc", ["1"])
    conn.table_schema_manager.create_table("Doc", "1", {"j": "json", "b": "jsonb", "t": "text"})
    doc = Address(class_name="Doc", class_version="1")
    conn.sent.clear()
    for condition in (Q(b__n=5), Q(b__s="x"), Q(j__n=5), Q(j__f=True), Q(t__n=5)):
        assert conn.count(doc, condition) == 0
        conn.query(doc, conditions=condition)
    where = [text.split(" WHERE ")[-1].split(" GROUP BY ")[0] for text, _ in conn.sent.take()]
    assert where[0::2] == where[1::2]  # count and query alike
    assert where[0::2] == [
        "numrange(%s, %s, '[]') @> CASE WHEN jsonb_typeof(t1.\"b\"->'n') = 'number' THEN (t1.\"b\"->'n')::numeric END",
        "CASE WHEN jsonb_typeof(t1.\"b\"->'s') = 'string' THEN t1.\"b\"->>'s' END = %s",
        "numrange(%s, %s, '[]') @> substring((t1.\"j\"->'n')::text FROM '^[-0-9].*')::numeric",
        "CASE (t1.\"j\"->'f')::text WHEN 'true' THEN TRUE WHEN 'false' THEN FALSE END = %s",
        # a column of another type is cast to json
        "numrange(%s, %s, '[]') @> substring((t1.\"t\"::json->'n')::text FROM '^[-0-9].*')::numeric",
    ]


# ---------------------------------------------------------------- writes

def test_put_and_bulk_put_treat_json_columns_apart(conn):
    conn.begin()
    conn.put(person("1", "a", "v1"), {"name": "A", "data": "abc"})
    conn.put(person("1", "b", "v1"), {"name": "B", "data": 5})
    conn.put(person("1", "c", "v1"), {"name": "C", "data": {"k": ["é", 1]}})
    conn.bulk_put([(person("1", "d", "v1"), {"name": "D", "data": '{"spelled": true}'}),
                   (person("1", "e", "v1"), {"age": 7})])
    conn.commit()
    got = dict(PostgresHistoricalConnection.execute(
        conn, 'SELECT partition_key, data::text FROM "person_v_1"').fetchall())
    assert got == {"a": '"abc"', "b": "5", "c": '{"k": ["\\u00e9", 1]}', "d": '{"spelled": true}',
                   "e": None}


def test_writes_record_copies_and_leave_the_callers_data_alone(conn):
    data = {"name": "A", "data": {"tags": ["x"]}}
    address = person("1", "a", "v1")
    conn.begin()
    conn.put(address, data)
    conn.bulk_put([(person("1", "b", "v1"), data), (person("1", "c", "v1"), data)])
    assert data == {"name": "A", "data": {"tags": ["x"]}}
    level = conn._revert_data[-1]
    assert [r[0].object_id for r in level] == ["a", "b", "c"]
    assert level[0][0] is not address and level[0][0] == address and level[0][1] is data
    conn.bulk_put([])
    assert len(conn._revert_data[-1]) == 3
    with pytest.raises(ValueError):
        conn.bulk_put([(person("1", "x", "v1"), {}), (person("2", "y", "v1"), {})])
    # a write that fails takes its record back: a later revert deletes only what was written
    with pytest.raises(OrvaneConnectionError):
        conn.put(person("1", "a", "v1"), {"name": "again"})
    conn.rollback()
    conn.begin()
    assert [r[0].object_id for r in conn._revert_data[-1]] == []
    conn.commit()


def test_an_override_that_changes_values_sees_copies(pg_env, registry):
    class Appending(Observed):
        def process_value_before_insert(self, value, data_type):
            if isinstance(value, dict):
                value.setdefault("seen", []).append(data_type)
            return super().process_value_before_insert(value, data_type)

    c = open_store(pg_env)
    c.__class__ = Appending
    data = {"name": "A", "data": {"k": 1}}
    c.begin()
    c.put(person("1", "a", "v1"), data)
    c.commit()
    assert data == {"name": "A", "data": {"k": 1}}
    stored_json = PostgresHistoricalConnection.execute(c, 'SELECT data::text FROM "person_v_1"').fetchone()
    assert json.loads(stored_json[0]) == {"k": 1, "seen": ["json"]}
    c.disconnect()


def test_bulk_put_of_more_values_than_the_protocol_counts(conn):
    rows = 14000  # 5 columns: 70,000 values
    conn.begin()
    conn.bulk_put([(person("1", f"o{i}", "v1"), {"name": f"n'{i}%s", "age": i, "country": None,
                                                  "data": json.dumps({"i": i})})
                   for i in range(rows)])
    conn.commit()
    assert conn.count(person("1")) == 0  # no metadata rows: nothing joins
    assert PostgresHistoricalConnection.execute(
        conn, 'SELECT count(*), sum(age), max(name) FROM "person_v_1"').fetchone() == (
        rows, rows * (rows - 1) // 2, "n'9999%s")


@pytest.mark.parametrize("write", ["put", "bulk_put"])
def test_a_write_into_a_table_whose_columns_are_hidden_says_so(conn, pg_env, write):
    password = uuid.uuid4().hex
    pg_env.psql("DROP ROLE IF EXISTS orvane_version_stranger; "
                f"CREATE ROLE orvane_version_stranger LOGIN PASSWORD '{password}'")
    stranger = Observed(is_revert_supported=False)
    stranger.connect(**{**conn.params, "user": "orvane_version_stranger", "password": password})
    try:
        stranger.begin()
        item = (person("1", "o1", "v1"), {"name": "A"})
        with pytest.raises(OrvaneConnectionError, match='^Error executing query: INSERT INTO "person_v_1" ') as failed:
            stranger.put(*item) if write == "put" else stranger.bulk_put([item])
        # asked before the INSERT, which spoils the transaction
        assert failed.value.__notes__ == [
            "Table person_v_1 has no columns the role may see: it exists but the role has no privilege on it"]
        stranger.rollback()
    finally:
        stranger.disconnect()
        pg_env.psql("DROP ROLE orvane_version_stranger")


# ---------------------------------------------------------------- reads

@pytest.fixture(scope="module", params=ROUTES)
def people(pg_server, request):
    """Two class versions; class version -> [(object id, [(version, age, country, data)])]."""
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1", "2"])
    c = open_store(pg_server, on_route(PostgresHistoricalConnection, request.param))
    objects = {
        "1": [("a", [("a1", 30, "no", {"color": "rød \"x\"", "size": {"width": 10, "depth": {"mm": 5}},
                                         "ratio": 0.1, "flag": True})]),
              ("b", [("b1", 20, "se", {"color": "blue", "size": {"width": 3, "depth": {"mm": 9}},
                                         "ratio": 2.5, "flag": False}),
                     ("b2", 21, "se", {"color": "Straße Émile", "size": {"width": 4},
                                       "ratio": 0.3, "flag": False})])],
        "2": [("c", [("c1", 40, "no", {"color": "it's", "size": {"width": 12}, "ratio": 0.1,
                                         "flag": True})]),
              ("d", [("d1", 25, "dk", None), ("d2", 26, "dk", {"color": "x"})])],
    }
    c.begin()
    for version, entries in objects.items():
        for object_id, versions in entries:
            prior = None
            for object_version, age, country, data in versions:
                put_version(c, person(version, object_id, object_version),
                            {"name": object_id.upper(), "age": age, "country": country, "data": data},
                            prior=prior, created_at=1700000000 + age)
                prior = object_version
    c.commit()
    c.on_transaction_complete()
    yield c
    c.disconnect()
    ClassVersionManager.clear()


@pytest.fixture
def reads(people, registry):
    return people


def ages(rows):
    return [r["age"] for r in rows]


def test_row_dictionaries(reads):
    (row,) = reads.query(person("2"), conditions=Q(name="C"))
    assert list(row) == ["name", "age", "country", "data", "_metadata", "_object_id", "_object_version"]
    assert (row["name"], row["age"], row["_object_id"], row["_object_version"]) == ("C", 40, "c", "c1")
    assert row["data"]["size"] == {"width": 12}
    meta = row["_metadata"]
    assert meta["address"]["object_version"] == "c1" and meta["next_version"] is None
    assert meta["is_deleted"] is False and meta["created_at"] == 1700000040
    assert meta["reference_to"] == [] and meta["referenced_by"] == []
    (row,) = reads.query(person("1"), QuerySpecifier(only=["name", "age"]), Q(age=30))
    assert row == {"name": "A", "age": 30, "_metadata": row["_metadata"], "_object_version": "a1"}


def test_a_failed_read_leaves_the_connection_ready(reads):
    with pytest.raises(OrvaneConnectionError) as failed:
        reads._query("no_such_table_v_1", None, None, None, None)
    assert failed.value.__cause__.sqlstate == "42P01"
    # a failure while rows are already arriving (a text column's value that is no JSON)
    with pytest.raises(OrvaneConnectionError) as failed:
        reads.query(person("1"), conditions=Q(name__gt="A") & Q(name__color__gt=True))
    assert failed.value.__cause__.sqlstate == "22P02"
    assert reads.count(person("1")) == 3


def test_query_merges_and_pages_across_class_versions(reads):
    everyone = Q(_address__class_version=Versions.ALL)
    order = [OrderBy("age", OrderDirection.DESC)]
    assert ages(reads.query(person("1"), conditions=everyone, order_by=order)) == [40, 30, 26, 25, 21, 20]
    page = reads.query(person("1"), conditions=everyone, order_by=order, pagination=NumberPaginator(3, 2))
    assert ages(page) == [26, 25, 21]
    latest = Q(_address__class_version=Versions.ALL, _address__object_version=Versions.LATEST)
    assert ages(reads.query(person("1"), conditions=latest, order_by=order)) == [40, 30, 26, 21]
    assert reads.count(person("1"), latest) == 4
    assert reads.count(person("1"), everyone) == 6
    assert reads.count(person("2")) == 3
    with pytest.raises(ValueError):
        reads.query(person("1"), pagination=NumberPaginator(-1, 0))


def test_cursor_paginator_warns_and_keeps_every_row(reads, caplog):
    rows = list(range(5))
    with caplog.at_level(logging.WARNING, logger=pellagor.logger.name):
        assert PostgresHistoricalConnection._paginate_items(rows, CursorPaginator()) is rows
    assert caplog.messages == ["The cursor pagination is not supported by SQLite. It will be ignored."]
    assert pellagor.logger.name == "orvane_data.connections.implementations.pellagor"


@pytest.mark.parametrize("path, lookup, value, objects", [
    ("data__color", "", "rød \"x\"", {"a"}),                   # non-ASCII and quotes: decoded text
    ("data__color", "", "it's", {"c"}),
    ("data__color", "__icontains", "STRASSE", set()),          # the server's upper-casing decides
    ("data__color", "__icontains", "straße émile", {"b"}),
    ("data__color", "__istartswith", "RØD", {"a"}),
    ("data__size__width", "__gt", 9, {"a", "c"}),              # numbers: two steps
    ("data__size__width", "", 4, {"b"}),
    ("data__size__depth__mm", "", 5, {"a"}),                    # three steps
    ("data__ratio", "", 0.1, {"a", "c"}),                      # floats compare exactly
    ("data__ratio", "__lt", 1.0, {"a", "b", "c"}),
    ("data__flag", "", True, {"a", "c"}),                      # booleans
    ("data__flag", "__neq", True, {"b"}),                      # d has no flag: neither
    ("_metadata__is_deleted", "", False, {"a", "b", "c", "d"}),
    ("_metadata__created_at", "__gte", 1700000030, {"a", "c"}),
    ("_metadata__address__class_version", "", "2", {"c", "d"}),
    ("_address__object_id", "__in", ["a", "d"], {"a", "d"}),
    ("data__size", "__isnull", False, {"a", "b", "c"}),        # IS NULL reads any JSON value
    ("data__ratio", "__isnull", True, {"d"}),
    ("_address__object_id", "__in", [], set()),                 # an empty list matches nothing
    ("name", "__in", [], set()),
])
def test_filters_on_the_server(reads, path, lookup, value, objects):
    conditions = Q(**{f"{path}{lookup}": value}) & Q(_address__class_version=Versions.ALL) & Q(
        _address__object_version=Versions.LATEST)
    assert {r["_object_id"] for r in reads.query(person("1"), conditions=conditions)} == objects


def test_negated_empty_in_matches_everything(reads):
    assert reads.count(person("1"), ~Q(name__in=[])) == 3


@pytest.mark.parametrize("empty", [Q(), ~Q()])
def test_an_empty_part_of_an_or_reads_every_row(reads, empty):
    conditions = Q.create([empty, Q(name="nobody")], ConnectorEnum.OR)
    assert reads.count(person("1"), conditions) == 3
    assert len(reads.query(person("1"), conditions=conditions)) == 3


def test_ordering_on_a_nested_path(reads):
    rows = reads._query("person_v_1", None, None, None, [OrderBy("data__color")])
    assert [r["_object_version"] for r in rows] == ["b2", "b1", "a1"]  # the server's text order


def test_count_like_column_names_and_distinct(reads):
    # a name in capitals is the column of that name, which the server does not fold to
    # lower case (the table has "country")
    with pytest.raises(OrvaneConnectionError) as failed:
        reads.query(person("1"), QuerySpecifier(only=["COUNTRY", "name"]), Q(age__gte=0))
    assert failed.value.__cause__.sqlstate == "42703"  # undefined_column
    assert 't1."COUNTRY"' in str(failed.value)
    rows = reads.query(person("1"), QuerySpecifier(only=["country", "name"]), Q(age__gte=0))
    assert sorted((r["country"], r["name"]) for r in rows) == [("no", "A"), ("se", "B"), ("se", "B")]
    rows = reads.query(person("1"), QuerySpecifier(only=["country", "name"], distinct=["country"]))
    assert sorted(r["country"] for r in rows) == ["no", "se"]
    rows = reads.query(person("1"), QuerySpecifier(only=["age", "country"], distinct=["country"]),
                       order_by=[OrderBy("age", OrderDirection.DESC)])
    assert sorted((r["country"], r["age"]) for r in rows) == [("no", 30), ("se", 21)]


def test_description_reads_the_table_the_search_path_finds(reads):
    reads.execute("CREATE SCHEMA IF NOT EXISTS elsewhere")
    reads.execute('CREATE TABLE IF NOT EXISTS elsewhere."person_v_1" (zzz int, name bigint)')
    assert list(reads._describe_table("person_v_1").items()) == [
        ("name", "text"), ("age", "integer"), ("country", "text"), ("data", "json"),
        ("partition_key", "text"), ("range_key", "text")]
    assert reads._describe_table("no_such_table") == {}
    reads.execute('CREATE TABLE "no_such_table" (a int)')
    assert reads._describe_table("no_such_table") == {"a": "integer"}  # empty ones are not kept
    reads.execute('DROP TABLE "no_such_table"')


# ---------------------------------------------------------------- transactions

def rows_of(conn):
    return [r[0] for r in stored(conn)]


def write(conn, object_id):
    conn.put(person("1", object_id, "v1"), {"name": object_id})


def kinds(conn):
    return [q.split()[0] + (" TO" if q.startswith("ROLLBACK TO") else "")
            for q, _ in conn.sent.take() if not q.startswith("INSERT")]


@pytest.mark.parametrize("steps, statements, present", [
    ("b x c", ["BEGIN", "COMMIT"], ["x"]),
    ("b x r", ["BEGIN", "ROLLBACK"], []),
    ("b x b y c c", ["BEGIN", "SAVEPOINT", "COMMIT"], ["x", "y"]),
    ("b x b y r c", ["BEGIN", "SAVEPOINT", "ROLLBACK TO", "COMMIT"], ["x"]),
    ("b x b y c r", ["BEGIN", "SAVEPOINT", "ROLLBACK"], []),
    ("b x b y b z r r c", ["BEGIN", "SAVEPOINT", "SAVEPOINT", "ROLLBACK TO", "ROLLBACK TO", "COMMIT"], ["x"]),
    ("b x b y c v", ["BEGIN", "SAVEPOINT", "DELETE", "DELETE"], []),
    # a reverted inner level takes its savepoint name along: the outer rollback ends the transaction
    ("b x b y v r", ["BEGIN", "SAVEPOINT", "DELETE", "ROLLBACK"], []),
    ("b x b y v c", ["BEGIN", "SAVEPOINT", "DELETE", "COMMIT"], ["x"]),
])
def test_savepoint_sequences(conn, steps, statements, present):
    for step in steps.split():
        {"b": conn.begin, "c": conn.commit, "r": conn.rollback, "v": conn.revert}.get(
            step, lambda: write(conn, step))()
    assert kinds(conn) == statements
    assert rows_of(conn) == present
    assert conn._revert_data == [] and conn._savepoints == []
    assert PostgresHistoricalConnection.execute(conn, "SELECT 1").fetchall() == [(1,)]


def test_savepoint_names_and_empty_stacks(conn):
    conn.begin()
    conn.begin()
    (name,) = conn._savepoints
    assert len(name) == 10 and name.isascii() and name.isalpha()
    assert conn.sent.take()[-1] == (f"SAVEPOINT {name}", ())
    conn.rollback()
    assert conn.sent.take() == [(f"ROLLBACK TO SAVEPOINT {name}", ())]
    conn.commit()
    conn.sent.take()
    for call in (conn.commit, conn.rollback):
        with pytest.raises(IndexError):
            call()
    assert conn.sent.take() == []


def test_revert_needs_recording(pg_env, registry):
    c = open_store(pg_env, is_revert_supported=False)
    c.begin()
    write(c, "x")
    assert c._revert_data == [[]]
    with pytest.raises(OrvaneConnectionError, match="^Revert is not supported$"):
        c.revert()
    c.rollback()
    with pytest.raises(OrvaneConnectionError, match="requires a specific version"):
        c._delete(person("1", "x", Versions.LATEST))
    c.disconnect()


def test_disconnect_ends_the_transaction_and_its_levels(conn):
    conn.begin()
    write(conn, "x")
    conn.begin()
    conn.disconnect()
    assert conn._revert_data == [] and conn._savepoints == []
    conn.connect(**conn.params)
    assert rows_of(conn) == []  # the server rolled the open transaction back
    with pytest.raises(IndexError):
        conn.commit()  # no level: nothing reports the lost write as committed
