"""The revert levels of PostgresStateConnection as Python code sees them: the prior
rows its look-ups read (kept as the server returned them on the native route until
something looks), what `revert` writes back, the calls of an overridden
`_add_revert_data`, and the collector reaching what the prior rows hold. Cases run
on the native route and on the override route (an `execute` in Python), which makes
the rows at the write. The contract suite checks the levels seen from any step, a
cycle through recorded data and a failed write's records on every store."""
import datetime
import decimal
import gc
import weakref

import pytest

from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from recording import ROUTES
from state_store import PERSON_COLUMNS, Observed, address, reader, state_env  # noqa: F401

BIG = int("7" * 700)  # more digits than an interpreter may be set to read (640)


def metadata(object_id):
    return {"address": {"class_name": "person", "class_version": "1", "object_id": object_id,
                        "object_version": "v1"},
            "created_at": 1700000000, "tags": ["x", {"y": [1, 2.5, None, True]}]}


SEEDED = {
    "a": {"name": "Ann", "age": 30, "score": 1.5, "data": {"k": [1, "x"], "n": None},
          "tags": ["t"], "note": "ä \u00e9", "_metadata": metadata("a")},
    "b": {"name": "Bo", "data": '"just text"', "_metadata": metadata("b")},
    "c": {"name": "Cy", "age": -4},  # no _metadata
    "d": {"name": "Di", "tags": {"big": BIG}, "_metadata": metadata("d")},
    "e": {"name": "Ed", "data": [], "_metadata": {"address": {"class_version": "1",
                                                              "object_version": "v2"}}},
    "f": {"name": "Fi", "score": -0.25, "_metadata": metadata("f")},
}


def store(route, reader, cls=None):
    reader.make_tables(person=PERSON_COLUMNS)
    reader.seed(**SEEDED)
    conn = (cls or {"native": PostgresStateConnection, "override": Observed}[route])()
    conn.connect()
    return conn


def stored(reader):
    return reader.rows(columns="partition_key, name, age, score, data::text, tags::text, note, "
                               "_metadata::text")


@pytest.mark.parametrize("route", ROUTES)
def test_a_prior_row_changed_through_the_levels_is_written_back_as_changed(route, state_env,
                                                                        reader):
    conn = store(route, reader)
    conn.begin()
    conn.begin()
    conn.bulk_delete([address("a"), address("b")])
    [[], [(_, _, row_a), (_, _, row_b)]] = conn._revert_data
    assert row_a["data"] == {"k": [1, "x"], "n": None} and row_a["_metadata"] == metadata("a")
    assert row_b["data"] == "just text" and row_a["_object_id"] == "a"
    row_a["name"] = "Annie"
    conn.revert()
    conn.commit()
    assert [r[:2] for r in stored(reader)][:2] == [("a", "Annie"), ("b", "Bo")]
    conn.disconnect()


class Hooked(PostgresStateConnection):
    """A derived store that sees every record through its own `_add_revert_data`."""

    def _add_revert_data(self, operation, address, data):
        self.calls.append((operation.name, address.object_id, data))
        super()._add_revert_data(operation, address, data)


def test_an_overridden_add_revert_data_gets_the_records_of_the_native_route(state_env, reader):
    def run(conn):
        conn.calls = []
        conn.begin()
        conn.bulk_insert([(address("x"), {"name": "X"})])
        conn.bulk_delete([address(o) for o in "fab"])
        conn.update(address("d"), {"age": 1})
        levels = [(op.name, a.object_id, d) for op, a, d in conn._revert_data[0]]
        conn.rollback()
        conn.disconnect()
        return levels, conn.calls

    native, _ = run(store("native", reader))
    levels, calls = run(store("native", reader, Hooked))
    assert calls == levels == native


def test_a_cycle_through_a_prior_row_is_collected_after_its_level_ends(state_env, reader):
    """A cycle made through a prior row when Python code looked at it."""
    class Node:
        pass

    conn = store("native", reader)
    conn.begin()
    conn.begin()
    conn.bulk_delete([address("b")])
    row = conn._revert_data[1][0][2]
    node = Node()
    row["node"], node.row = node, row
    gone = weakref.ref(node)
    del node, row
    gc.collect()
    assert gone() is not None
    conn.rollback()
    conn.rollback()
    gc.collect()
    assert gone() is None
    conn.disconnect()


def test_prior_rows_kept_unread_are_nothing_the_collector_walks(state_env, reader):
    conn = store("native", reader)
    reader.seed(**{f"n{i}": dict(SEEDED["a"], _metadata=metadata(f"n{i}")) for i in range(200)})
    addresses = [address(f"n{i}") for i in range(200)]
    conn.begin()
    gc.collect()
    before = len(gc.get_objects())
    conn.bulk_delete(addresses)
    gc.collect()
    assert len(gc.get_objects()) - before < 20  # each row made would be several
    assert conn._revert_data[0][199][2] == dict(SEEDED["a"], _metadata=metadata("n199"),
                                                _object_id="n199", _object_version="v1")
    conn.rollback()
    conn.disconnect()


GADGET_COLUMNS = {"price": "numeric", "blob": "bytea", "flag": "boolean", "big": "bigint",
                  "small": "smallint", "ratio": "real", "at": "timestamp", "doc": "jsonb"}


def gadget_levels(cls, reader):
    """The levels a store of class `cls` records for deletes of rows of every column
    type (one row without values), and what its revert leaves stored."""
    reader.make_tables(gadget=GADGET_COLUMNS)
    reader.seed("gadget", g1={"price": decimal.Decimal("12.340"), "blob": b"\x00\xff'\\",
                              "flag": True, "big": -2 ** 63, "small": 7, "ratio": 0.5,
                              "at": datetime.datetime(2024, 2, 29, 12, 30), "doc": {"a": [1]},
                              "_metadata": metadata("g1")},
                g2={"_metadata": metadata("g2")}, g3={"flag": False})
    conn = cls()
    conn.connect()
    conn.begin()
    conn.begin()
    conn.bulk_delete([address("g1", "gadget"), address("g2", "gadget")])
    conn.delete(address("g3", "gadget"))
    levels = [(op.name, a.object_id, d) for op, a, d in conn._revert_data[1]]
    conn.revert()
    conn.commit()
    stored = reader.run('SELECT * FROM "gadget" ORDER BY partition_key').fetchall()
    conn.disconnect()
    return levels, stored


def test_prior_rows_of_every_column_type_are_made_as_at_the_write(state_env, reader):
    native = gadget_levels(PostgresStateConnection, reader)
    assert native == gadget_levels(Observed, reader)
    (_, _, g1), (_, _, g2), (_, _, g3) = native[0]
    assert g1["price"] == decimal.Decimal("12.340") and g1["blob"] == b"\x00\xff'\\"
    assert (g1["flag"], g1["big"], g1["small"], g1["ratio"]) == (True, -2 ** 63, 7, 0.5)
    assert g2["price"] is None and g3["flag"] is False and g3["_metadata"] is None
    assert [row[-1] for row in native[1]] == ["g1", "g2", "g3"]
