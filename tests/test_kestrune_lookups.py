"""The record look-ups of recording writes, on a real PostgreSQL server: a store
whose look-up, query and execute are its own (which reads the prior rows inside
the write, and a bulk delete's in one select) leaves the same revert entries, rows
and errors as one whose `execute` or `_get_record` is overridden in Python (which
takes the separate look-ups)."""
import re

import pytest

from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from state_store import PERSON_COLUMNS, Observed, address, reader, state_env  # noqa: F401

A, B, C, D = address("a"), address("b"), address("c"), address("d")


class LookUpOverride(PostgresStateConnection):
    """`_get_record` overridden in Python: called once per distinct address."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.looked_up = []

    def _get_record(self, address):
        self.looked_up.append(address.object_id)
        return super()._get_record(address)


KINDS = [PostgresStateConnection, Observed, LookUpOverride]


def no_pkey(conn, reader):
    reader.run("ALTER TABLE person DROP CONSTRAINT person_pkey")
    reader.run("INSERT INTO person (partition_key, name) VALUES ('d', 'x'), ('d', 'y')")


def unreadable(metadata):
    """Row e with a _metadata the store cannot make a row of."""
    def prepare(conn, reader):
        reader.run("INSERT INTO person (partition_key, name, _metadata) VALUES ('e', 'E', %s)",
                   metadata)
    return prepare


def table_dropped(write):
    """The table described by a first write, then dropped."""
    def steps(conn, reader):
        conn.update(A, {"age": 1})
        conn.commit()
        reader.run("DROP TABLE person")
        conn.begin()
        write(conn)
    return steps


def referenced(conn, reader):
    """Row a is referenced from another table: deleting it fails in the DELETE."""
    reader.run('DROP TABLE IF EXISTS "child"')
    reader.run('CREATE TABLE "child" (parent text REFERENCES person (partition_key))')
    reader.run("INSERT INTO child VALUES ('a')")


UPDATE_TEXT = 'UPDATE "person" SET "age" = %s WHERE "partition_key" = %s'
SELECT_TEXT = 'SELECT \\* FROM "person" t1 WHERE partition_key = %s'
DELETE_TEXT = 'DELETE FROM "person" WHERE "partition_key" = %s'


def q(text):
    return re.escape(text)


# (prepare(conn, reader) or None, the write, the error's type and message pattern, or None)
CASES = {
    "update": (None, lambda c: c.update(A, {"age": 31, "data": {"k": ["é"]}, "x": 1}), None),
    "update of every column": (
        None, lambda c: c.update(B, {"name": "B2", "score": 1.5, "tags": "t", "note": None}), None),
    "delete": (None, lambda c: c.delete(B), None),
    "update without a row": (None, lambda c: c.update(C, {"age": 1}),
                             ("OrvaneConnectionError", f"^Record not found for {C}$")),
    "delete without a row": (None, lambda c: c.delete(C),
                             ("OrvaneConnectionError", f"^Record not found for {C}$")),
    "update of two rows": (no_pkey, lambda c: c.update(D, {"age": 1}),
                           ("OrvaneConnectionError", f"^Multiple records found for {D}$")),
    "delete of two rows": (no_pkey, lambda c: c.delete(D),
                           ("OrvaneConnectionError", f"^Multiple records found for {D}$")),
    "update refused by the server": (
        None, lambda c: c.update(A, {"age": "x"}),
        ("OrvaneConnectionError", f"^Error executing query: {UPDATE_TEXT} with args: "
                                  + q("('x', 'a')") + "$")),
    "update with a value the driver cannot send": (
        None, lambda c: c.update(A, {"note": 1 + 2j}),
        ("OrvaneConnectionError", r"^Value refused before anything was sent: field 'note' holds a value of "
                                  r"type 'complex', which the driver cannot send: \(1\+2j\)$")),
    "delete refused by the server": (
        referenced, lambda c: c.delete(A),
        ("OrvaneConnectionError", f"^Error executing query: {DELETE_TEXT} with args: "
                                  + q("('a',)") + "$")),
    # the look-up names no table: the write says so, raised from the look-up's error
    "update of a dropped table": (
        table_dropped(lambda c: c.update(A, {"age": 2})), None,
        ("OrvaneConnectionError", "^Table person does not exist$")),
    # the look-up names no table: the write says so, raised from the look-up's error
    "delete of a dropped table": (
        table_dropped(lambda c: c.delete(A)), None,
        ("OrvaneConnectionError", "^Table person does not exist$")),
    "update of a row without an address": (
        unreadable('{"x": 1}'), lambda c: c.update(address("e"), {"age": 5}), ("KeyError", "address")),
    "delete of a row without an address": (
        unreadable('{"x": 1}'), lambda c: c.delete(address("e")), ("KeyError", "address")),
    "update of a row whose metadata is JSON null": (
        unreadable("null"), lambda c: c.update(address("e"), {"age": 5}), ("TypeError", "")),
    "update of a row whose address is text": (
        unreadable('{"address": "a"}'), lambda c: c.update(address("e"), {"age": 5}),
        ("TypeError", "")),
    "delete of a row whose address lacks its object version": (
        unreadable('{"address": {"class_version": "1"}}'), lambda c: c.delete(address("e")),
        ("KeyError", "object_version")),
    "rows without an address, deleted in bulk": (
        unreadable('{"x": 1}'), lambda c: c.bulk_delete([A, address("e")]), ("KeyError", "address")),
    "rows whose metadata is a list, deleted in bulk": (
        unreadable("[1, 2]"), lambda c: c.bulk_delete([address("e"), B]), ("TypeError", "")),
    "rows whose address lacks its object version, deleted in bulk": (
        unreadable('{"address": {"class_version": "1"}}'), lambda c: c.bulk_delete([B, address("e")]),
        ("KeyError", "object_version")),
    "rows whose address is given twice, deleted in bulk": (
        unreadable('{"address": {"class_version": "1", "object_version": "2"}, "address": "a"}'),
        lambda c: c.bulk_delete([B, address("e")]), ("TypeError", "")),
    "rows whose address is written with an escape, deleted in bulk": (
        unreadable('{"addr\\u0065ss": {"class_version": "1", "object_version": "2"}}'),
        lambda c: c.bulk_delete([B, address("e")]), None),
    "rows with a long integer in their metadata, deleted in bulk": (
        unreadable('{"address": {"class_version": "1", "object_version": "2"}, "n": %s}' % ("7" * 700)),
        lambda c: c.bulk_delete([B, address("e")]), None),
    "update without an open level": (
        lambda conn, reader: conn.rollback(), lambda c: c.update(A, {"age": 5}),
        ("IndexError", "")),
    "bulk delete": (None, lambda c: c.bulk_delete([B, A, B]), None),
    "bulk delete with a missing object": (
        None, lambda c: c.bulk_delete([A, C, B, address("e")]),
        ("OrvaneConnectionError", f"^Record not found for {C}$")),
    "bulk delete of an object with two rows": (
        no_pkey, lambda c: c.bulk_delete([A, D]),
        ("OrvaneConnectionError", f"^Multiple records found for {D}$")),
    "bulk delete of ids of two class versions": (
        None, lambda c: c.bulk_delete([A, address("b").model_copy(update={"class_version": "2"})]),
        None),
    "bulk delete from a table that keeps its ids padded": (
        lambda conn, reader: reader.run("ALTER TABLE person ALTER COLUMN partition_key TYPE char(4)"),
        lambda c: c.bulk_delete([B, A]), None),
}


def outcome(kind, case, reader):
    """What one kind of connection leaves: the error, the revert levels, and the rows
    its own transaction sees afterwards (None when the error aborted it)."""
    prepare, write, _ = CASES[case]
    reader.make_tables(person=PERSON_COLUMNS)
    reader.seed(a={"name": "Ann", "age": 30, "data": {"k": [1]}, "_metadata": {"address": {"class_version": "1", "object_version": "2"}}},
                b={"name": "Bo", "age": 40, "tags": '"t"', "score": 0.5})
    conn = kind()
    conn.connect()
    conn.begin()
    error = None
    try:
        if prepare:
            prepare(conn, reader)
        if write:
            write(conn)
    except Exception as e:  # noqa: BLE001 - compared below
        error = (type(e).__name__, str(e), type(e.__cause__).__name__, str(e.__cause__))
    levels = [[(op, addr, data) for op, addr, data in level] for level in conn._revert_data]
    try:
        rows = conn.execute("SELECT partition_key, name, age, score, data::text, tags::text, note "
                            "FROM person ORDER BY 1, 2").fetchall()
    except Exception:  # noqa: BLE001 - an aborted transaction (or no table)
        rows = None
    looked_up = getattr(conn, "looked_up", None)
    conn.disconnect()
    reader.run('DROP TABLE IF EXISTS "child"')
    return error, levels, rows, looked_up


@pytest.mark.parametrize("case", CASES)
def test_look_ups_inside_writes_match_the_separate_look_ups(state_env, reader, case):
    results = {kind.__name__: outcome(kind, case, reader) for kind in KINDS}
    error, levels, rows, _ = results["PostgresStateConnection"]
    expected = CASES[case][2]
    if expected is None:
        assert error is None
    else:
        assert error[0] == expected[0]
        assert re.search(expected[1], error[1]), error
        if expected[1].startswith("^Table"):  # raised from the look-up the server refused
            assert re.search(f"^Error executing query: {SELECT_TEXT} ", error[3]), error
    for kind in (Observed.__name__, "LookUpOverride"):
        assert results[kind][:3] == (error, levels, rows), kind
    looked_up = results["LookUpOverride"][3]
    if case.startswith("bulk delete"):
        # every distinct address up to the first failing one, in input order
        assert looked_up == {"bulk delete": ["b", "a"], "bulk delete with a missing object": ["a", "c"],
                             "bulk delete of an object with two rows": ["a", "d"],
                             "bulk delete of ids of two class versions": ["a", "b"],
                             "bulk delete from a table that keeps its ids padded": ["b", "a"]}[case]


class UpdateOverride(PostgresStateConnection):
    """`_build_update_statement` overridden in Python: still called, with the address
    and the described columns of the data."""

    calls = []

    def _build_update_statement(self, address, data):
        self.calls.append((address, dict(data)))
        return super()._build_update_statement(address, data)


def test_an_update_statement_override_is_still_called(state_env, reader):
    reader.make_tables(person=PERSON_COLUMNS)
    reader.seed(a={"name": "Ann", "age": 30})
    conn = UpdateOverride()
    conn.connect()
    conn.begin()
    conn.begin()
    conn.update(A, {"age": 31, "unknown": 1})
    conn.revert()
    conn.commit()
    assert UpdateOverride.calls == [(A, {"age": 31}), (A, {"name": "Ann", "age": 30, "score": None,
                                                        "data": None, "tags": None, "note": None,
                                                        "_metadata": None})]
    assert reader.rows(columns="name, age") == [("Ann", 30)]
    conn.disconnect()
