"""Bulk insert, update and delete of PostgresStateConnection, on a real PostgreSQL
server: rows of differing column sets, revert entries, one class per call."""
import datetime
import decimal
import enum
import logging

import pytest

from orvane_data.connections.enums import ModifyOperation
from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from state_store import (PERSON_COLUMNS, Observed, StatementInPython, ValuesInPython,  # noqa: F401
                         address, conn, reader, taken, state_env)

A, B, C = address("a"), address("b"), address("c")
LOGGER = "orvane_data.connections.implementations.kestrune"
WARNING = "Revert is not supported for bulk update"


def entries(conn):
    return [(op, addr.object_id) for op, addr, _ in conn._revert_data[-1]]


@pytest.mark.parametrize("operation, argument", [
    ("bulk_insert", []), ("bulk_update", []), ("bulk_delete", []),
])
def test_an_empty_call_does_nothing(conn, caplog, operation, argument):
    conn.begin()
    conn.sent.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        getattr(conn, operation)(argument)
    assert conn.sent == [] and caplog.records == [] and conn._revert_data == [[]]


@pytest.mark.parametrize("operation, argument", [
    ("bulk_insert", [(A, {"name": "a"}), (address("x", "other"), {"name": "x"})]),
    ("bulk_update", [(A, {"name": "a"}), (address("x", "other"), {"name": "x"})]),
    ("bulk_delete", [A, address("x", "other")]),
])
def test_items_of_two_classes_are_refused_before_anything_happens(conn, caplog, operation,
                                                                  argument):
    conn.begin()
    conn.sent.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(ValueError, match="one class per call"):
            getattr(conn, operation)(argument)
    assert conn.sent == [] and caplog.records == [] and conn._revert_data == [[]]


def test_bulk_insert_writes_the_union_of_columns_and_records_callers_data(conn, reader):
    data = [(A, {"name": "Ann", "data": {"k": [1]}, "partition_key": "mine"}),
            (B, {"age": 40}),
            (C, {"name": "Cy", "age": 50})]
    conn.begin()
    conn.sent.clear()
    conn.bulk_insert(data)
    (statement, values), = conn.sent.take()  # a value not a text asks for the description
    assert statement == ('INSERT INTO "person" ("name", "data", "partition_key", "age") VALUES '
                         '(%s, %s, %s, %s), (%s, %s, %s, %s), (%s, %s, %s, %s)')
    assert values == ("Ann", '{"k": [1]}', "a", None, None, None, "b", 40, "Cy", None, "c", 50)
    assert [(op, addr, d) for op, addr, d in conn._revert_data[0]] == [
        (ModifyOperation.CREATE, address, item) for address, item in data]
    assert data[0][1] == {"name": "Ann", "data": {"k": [1]}, "partition_key": "mine"}
    conn.commit()
    assert reader.rows() == [("a", "Ann", None, '{"k": [1]}'), ("b", None, 40, None),
                             ("c", "Cy", 50, None)]


def test_bulk_insert_reverted_deletes_newest_first(conn, reader):
    conn.begin()
    conn.begin()
    conn.bulk_insert([(A, {"name": "Ann"}), (B, {"name": "Bo"})])
    conn.sent.clear()
    conn.revert()
    assert [v for _, v in conn.sent] == [("b",), ("a",)]
    conn.commit()
    assert reader.rows() == []


def test_a_failed_bulk_insert_takes_its_entries_back(conn, reader):
    reader.seed(b={"name": "existing"})
    conn.begin()
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT"):
        conn.bulk_insert([(A, {"name": "Ann"}), (B, {"name": "dup"})])
    assert conn._revert_data == [[], []]
    conn.rollback()
    conn.commit()
    assert reader.rows(columns="partition_key, name") == [("b", "existing")]


# ---------------------------------------------------------------- bulk update


def test_bulk_update_sets_only_the_columns_each_object_sends(conn, reader, caplog):
    reader.seed(a={"name": "Ann", "age": 30, "note": "n1"},
                b={"name": "Bo", "age": 40, "note": "n2"},
                c={"name": "Cy", "age": 50, "note": "n3"},
                d={"name": "Di", "age": 60, "note": "n4"})
    conn.begin()
    conn.sent.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        conn.bulk_update([(A, {"age": 31, "name": "Anna", "unknown": 1}),
                          (B, {"age": 41}),
                          (C, {"name": "Cyd", "age": 51}),  # same columns as A: same statement
                          (address("d"), {"unknown": 2}),    # no column: nothing to write
                          (address("zz"), {"age": 1})])      # no row: nothing happens
    assert [r.getMessage() for r in caplog.records] == [WARNING]
    assert conn._revert_data == [[]]
    statements = taken(conn)
    assert statements == [
        'UPDATE "person" SET "age" = data_table.age, "name" = data_table.name FROM '
        '(SELECT unnest(%s::text[]) as partition_key, unnest(%s::integer[]) as age, '
        'unnest(%s::text[]) as name) as data_table WHERE "person".partition_key = '
        'data_table.partition_key',
        'UPDATE "person" SET "age" = data_table.age FROM (SELECT unnest(%s::text[]) as '
        'partition_key, unnest(%s::integer[]) as age) as data_table WHERE '
        '"person".partition_key = data_table.partition_key',
    ]
    conn.commit()
    assert reader.rows(columns="partition_key, name, age, note") == [
        ("a", "Anna", 31, "n1"), ("b", "Bo", 41, "n2"), ("c", "Cyd", 51, "n3"),
        ("d", "Di", 60, "n4")]


def test_bulk_update_arrays_carry_every_value_type(conn, reader):
    reader.seed(a={"name": "x"}, b={"name": "y"})
    conn.bulk_update([
        (A, {"name": "é'\"{},", "score": 1.5, "data": "text", "tags": ["t", 1]}),
        (B, {"name": None, "score": None, "data": {"k": "v"}, "tags": None}),
    ])
    assert reader.rows(columns="partition_key, name, score, data::text, tags::text") == [
        ("a", "é'\"{},", 1.5, '"text"', '["t", 1]'), ("b", None, None, '{"k": "v"}', None)]


def test_bulk_update_records_nothing_and_without_revert_logs_nothing(state_env, reader, caplog):
    reader.make_tables(person={"name": "text"})
    reader.seed(a={"name": "Ann"})
    conn = Observed(is_revert_supported=False)
    conn.connect()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        conn.bulk_update([(A, {"name": "Anna"})])
    assert caplog.records == []
    assert reader.rows(columns="name") == [("Anna",)]
    conn.disconnect()


# ---------------------------------------------------------------- bulk delete


def test_bulk_delete_records_each_distinct_object_once(conn, reader):
    reader.seed(a={"name": "Ann", "age": 30}, b={"name": "Bo"}, c={"name": "Cy"})
    before = reader.rows("person", "*")
    conn.begin()
    conn.begin()
    conn.sent.clear()
    conn.bulk_delete([A, B, A])
    deletes = [(q, v) for q, v in conn.sent if q.startswith("DELETE")]
    assert deletes == [('DELETE FROM "person" WHERE ("partition_key" = %s) OR '
                        '("partition_key" = %s) OR ("partition_key" = %s)', ("a", "b", "a"))]
    assert entries(conn) == [(ModifyOperation.DELETE, "a"), (ModifyOperation.DELETE, "b")]
    assert conn._revert_data[-1][0][2]["age"] == 30
    conn.revert()  # each row comes back once
    conn.commit()
    assert reader.rows("person", "*") == before


def test_bulk_delete_with_a_missing_record_changes_nothing(conn, reader):
    reader.seed(a={"name": "Ann"}, c={"name": "Cy"})
    conn.begin()
    with pytest.raises(OrvaneConnectionError, match=f"^Record not found for {B}$"):
        conn.bulk_delete([A, B, C])
    assert conn._revert_data == [[]]
    assert not [q for q, _ in conn.sent if q.startswith("DELETE")]
    conn.commit()
    assert reader.rows(columns="partition_key") == [("a",), ("c",)]


def test_bulk_delete_without_revert_deletes_without_look_ups(state_env, reader):
    reader.make_tables(person={"name": "text"})
    reader.seed(a={"name": "Ann"})
    conn = Observed(is_revert_supported=False)
    conn.connect()
    conn.bulk_delete([A, B])
    assert [q.split()[0] for q in taken(conn)] == ["DELETE"]
    assert reader.rows(columns="partition_key") == []
    conn.disconnect()


class Meddling(Observed):
    """A builder override that changes the rows it is given."""

    def _build_bulk_insert_statement(self, table_name, data):
        for row in data:
            row["data"]["seen"] = True
        return super()._build_bulk_insert_statement(table_name, data)

    def _build_insert_statement(self, table_name, data):
        data["data"]["seen"] = True
        return super()._build_insert_statement(table_name, data)


def test_rows_handed_to_an_override_are_copies_of_the_callers_data(state_env, reader):
    reader.make_tables(person={"data": "json"})
    conn = Meddling(is_revert_supported=False)
    conn.connect()
    first, second = {"data": {"k": [1]}}, {"data": {"k": [2]}}
    conn.bulk_insert([(A, first)])
    conn.insert(B, second)
    assert (first, second) == ({"data": {"k": [1]}}, {"data": {"k": [2]}})
    assert reader.rows(columns="data::text") == [('{"k": [1], "seen": true}',),
                                                 ('{"k": [2], "seen": true}',)]
    conn.disconnect()


# ---------------------------------------------------------------- bulk update, two routes


class PreparedInPython(Observed):
    """Values prepared by a Python override: the bulk update takes its general route."""

    def process_value_before_insert(self, value, data_type):
        return super().process_value_before_insert(value, data_type)


class Key(str):
    pass


class Colour(enum.Enum):
    RED = "red"


UPDATE_CASES = {
    "groups and key orders": [
        (A, {"age": 31, "name": "Anna", "unknown": 1}), (B, {"name": "Bo", "age": 41}),
        (C, {"note": "n"}), (address("d"), {"unknown": 2}), (address("e"), {"age": 5, 7: 1})],
    "texts": [(A, {"name": 'q"uo\\te{},é\u2028 NULL', "note": ""}), (B, {"name": "NULL"}),
              (address("é\"\\"), {"name": "x"})],
    "numbers": [(A, {"age": -2**63, "score": float("inf")}), (B, {"age": 0, "score": -0.0}),
                (C, {"age": None, "score": decimal.Decimal("1.25")})],
    "json values": [(A, {"data": "text", "tags": 7}), (B, {"data": {"k": [1, None]}, "tags": [True]}),
                    (C, {"data": None, "tags": {}})],
    "converted values": [(A, {"name": Colour.RED, "age": datetime.date(2020, 1, 2)}),
                         (B, {"name": Key("k"), "data": Key("s")}), (C, {Key("age"): 3})],
    "bool into a number column": [(A, {"age": 1}), (B, {"note": "x"}), (C, {"age": True})],
    "integer beyond 64 bits": [(A, {"note": "first group runs"}), (B, {"age": 2**70})],
    "value JSON cannot write": [(A, {"note": "first group runs"}), (B, {"data": {"k": {1, 2}}})],
    "data not a dict": [(A, {"note": "n"}), (B, [("note", "m")])],
    "keys made anew for every row": [
        (address(oid), {"".join(["a", "ge"]): i, "".join(["no", "te"]): str(i), str(i): 0})
        for i, oid in enumerate(["a", "b", "c"] + [f"x{i}" for i in range(40)])],
}


def bulk_update_outcome(connection_class, reader, items):
    reader.make_tables(person=PERSON_COLUMNS)
    reader.seed(a={"name": "Ann", "age": 30, "note": "n1", "data": {"x": 1}},
                b={"name": "Bo", "age": 40}, c={"name": "Cy", "score": 2.5},
                d={"name": "Di"}, e={"name": "Ed"})
    reader.run('INSERT INTO "person" (partition_key, name) VALUES (%s, %s)', 'é"\\', "odd")
    conn = connection_class(is_revert_supported=False)
    conn.connect()
    conn.sent.clear()
    try:
        conn.bulk_update(items)
        error = None
    except Exception as exc:  # noqa: BLE001 - the two routes must fail alike
        error = (type(exc), str(exc), type(exc.__cause__))
    sent = conn.sent
    conn.disconnect()
    rows = reader.rows(columns="partition_key, name, age, score, data::text, tags::text, note")
    return sent, error, rows


@pytest.mark.parametrize("items", UPDATE_CASES.values(), ids=UPDATE_CASES.keys())
def test_bulk_update_made_in_one_pass_matches_the_general_route(state_env, reader, items):
    fast = bulk_update_outcome(Observed, reader, items)
    general = bulk_update_outcome(PreparedInPython, reader, items)
    assert fast == general


def test_bulk_update_of_a_table_with_more_than_64_columns(state_env, reader):
    columns = {f"c{i}": "integer" for i in range(70)}
    items = [(A, {"c0": 1, "c65": 2}), (B, {"c69": 3}), (C, {"c65": 4, "c0": 5}), (address("d"), {"c1": 6})]

    def outcome(connection_class):
        reader.make_tables(person=columns)
        reader.seed(a={"c2": 0}, b={"c2": 0}, c={"c2": 0}, d={"c2": 0})
        conn = connection_class(is_revert_supported=False)
        conn.connect()
        conn.sent.clear()
        conn.bulk_update(items)
        conn.disconnect()
        return conn.sent, reader.rows(columns="partition_key, c0, c1, c65, c69")

    native = outcome(Observed)
    assert native == outcome(PreparedInPython)
    sent, rows = native
    assert [s.text.split(" SET ")[1].split(" FROM ")[0] for s in sent.of("UPDATE")] == [
        '"c0" = data_table.c0, "c65" = data_table.c65', '"c69" = data_table.c69', '"c1" = data_table.c1']
    assert rows == [("a", 1, None, 2, None), ("b", None, None, None, 3), ("c", 5, None, 4, None),
                    ("d", None, 6, None, None)]


# ------------------------------------------------- bulk update, all or nothing


# A value of the last object, whose columns make a statement of their own: refused
# before it is sent, it leaves the earlier statements unsent too.
REFUSED_LATER = {
    "NUL in a text": ("name", "b\0", "^Value refused before anything was sent: field 'name' holds a NUL character: ",
                      "22021"),
    "lone surrogate in a text": ("name", "b\ud800",
                                 "^Value refused before anything was sent: field 'name' holds a lone surrogate: ",
                                 UnicodeEncodeError),
    "value that cannot be sent": ("name", {1, 2}, "^Value refused before anything was sent: field 'name' holds a value "
                                  "of type 'set', which the driver cannot send", None),
    "NUL in a nested text": ("data", {"k": "\0"}, "^Value refused before anything was sent: field 'data' at \\['k'\\]", "22021"),
    "lone surrogate in a nested key": ("data", {"k\udc00": 1}, "^Value refused before anything was sent: field 'data' at \\[key", "22P02"),
    # a value the driver would send as a type a json column refuses, as update refuses it
    "decimal for a json column": ("data", decimal.Decimal("1.5"), "^Value refused before anything was sent: "
                                  "field 'data' holds a value sent as numeric, not as JSON text", "42804"),
    "bytes for a json column": ("tags", b"x", "^Value refused before anything was sent: "
                                "field 'tags' holds a value sent as bytea, not as JSON text", "42804"),
}


@pytest.mark.parametrize("count", [2, 40_001])
@pytest.mark.parametrize("route", [PostgresStateConnection, ValuesInPython, StatementInPython])
@pytest.mark.parametrize("case", REFUSED_LATER)
def test_bulk_update_refused_later_changes_nothing(state_env, reader, case, route, count):
    column, value, message, cause = REFUSED_LATER[case]
    reader.make_tables(person=PERSON_COLUMNS)
    reader.seed(a={"name": "Ann", "age": 30}, b={"name": "Bo", "age": 40})
    items = [(A, {"age": 31})]
    items += [(address(f"x{i}"), {"age": i} if i % 2 else {"age": i, "note": "n"})
              for i in range(count - 2)]
    items.append((B, {"age": 41, column: value}))
    conn = route()
    conn.connect()
    try:
        conn.begin()
        with pytest.raises(OrvaneConnectionError, match=message) as failed:
            conn.bulk_update(items)
        if cause is None or isinstance(cause, str):
            assert type(failed.value.__cause__).__name__ == "PostgresError"
            assert failed.value.__cause__.sqlstate == cause
        else:
            assert type(failed.value.__cause__) is cause
        conn.commit()  # nothing reached the server: the transaction commits
    finally:
        conn.disconnect()  # a transaction left open would hold the table's locks
    assert reader.rows(columns="partition_key, name, age") == [("a", "Ann", 30), ("b", "Bo", 40)]
