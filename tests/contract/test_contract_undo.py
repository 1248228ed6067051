"""What the levels of the SQL stores undo when the class table does what other programs
put on tables they own: a trigger that refuses or skips a row. The test makes the
trigger through the engine's own client, as another program would; every case holds
on each SQL store."""
import contextlib
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError

from contract_engines import NEST, TOKEN, address, store_params
from test_contract_nesting import Writer, run

STORES = store_params(where=lambda spec: spec.engine.row_trigger is not None)


@contextlib.contextmanager
def row_trigger(store, key, action):
    """The engine's trigger (Engine.row_trigger) on NEST's class table for rows whose
    partition_key is `key`, made and dropped by another connection."""
    table = store.engine.table_of(store.conn, address("1", class_name=NEST))
    made, dropped = store.engine.row_trigger(table, f"t{uuid.uuid4().hex[:12]}", key, action)
    for statement in made:
        store.engine.raw(store.connect_args, statement)
    try:
        yield
    finally:
        for statement in dropped:
            store.engine.raw(store.connect_args, statement)


def class_rows(store, writer, letters):
    """The class rows stored under the objects `letters`, as another connection
    counts them (a class row without its metadata row is found by no query)."""
    table = store.engine.table_of(store.conn, address("1", class_name=NEST))
    keys = ", ".join(f"'{TOKEN}{writer.prefix}{letter}'" for letter in letters)
    return store.engine.raw(store.connect_args, f"SELECT count(*) FROM {table} WHERE partition_key IN ({keys})")[0][0]


# A write whose INSERT the engine fails at its last row writes none of its rows: SQLite
# keeps the rows a statement wrote before it failed under the FAIL resolution (here a
# trigger's RAISE(FAIL), before or after the row is written), which the level's
# rollback would not delete and the outer commit would store with no metadata row.
# P: bulk_put of p, q and x, whose row fails; Q: put of x alone; before them, steps;
# after them, after; expected: the objects stored. PostgreSQL ends the transaction a
# statement failed in, so that its COMMIT fails (F) and nothing of it is stored.
COMMIT_FAILS = "^Error executing query: COMMIT with args: \\(\\)$"
PART_WAY = [
    ("bulk_put in an inner level, rolled back", "b a b", "P", {"emulated": ("r c", "a"), "savepoint": ("r c", "a")}),
    ("bulk_put in the outer level, committed", "b a", "P", {"emulated": ("c", "a"), "savepoint": ("F", "")}),
    ("bulk_put with no level", "", "P", {"emulated": ("", ""), "savepoint": ("", "")}),
    ("put in an inner level, rolled back", "b a b", "Q", {"emulated": ("r c", "a"), "savepoint": ("r c", "a")}),
    ("put with no level", "", "Q", {"emulated": ("", ""), "savepoint": ("", "")}),
]


@pytest.mark.parametrize("action", ["fail", "fail after"])
@pytest.mark.parametrize("name, before, write, expected", PART_WAY, ids=[c[0] for c in PART_WAY])
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_write_the_engine_fails_part_way_writes_nothing(nest, name, before, write, expected, action):
    writer = Writer(nest)
    after, stored = expected[nest.engine.policy]
    nest.conn._is_revert_enabled = bool(before)  # a write with no level records nothing
    try:
        with row_trigger(nest, f"{TOKEN}{writer.prefix}x", action):
            run(nest, writer, before)
            with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT INTO "):
                if write == "P":
                    nest.kind.bulk_put(nest, [(writer.where(letter), {"name": letter, "i": 1}) for letter in "pqx"])
                else:
                    writer.write("x")
            if after == "F":
                with pytest.raises(OrvaneConnectionError, match=COMMIT_FAILS):
                    nest.conn.commit()
            else:
                run(nest, writer, after)
    finally:
        nest.conn._is_revert_enabled = True
    assert writer.levels() == []
    assert class_rows(nest, writer, "pqx") == 0
    assert writer.present() == stored.split()


def metadata_again(store, writer, letter):
    """A second metadata row of the object `letter`'s version, as a level may write one."""
    where = writer.where(letter)
    meta = {"address": where.model_dump(mode="json"), "prior_version": None, "is_deleted": False}
    store.conn.put(*store.engine.metadata_write(where, meta))


# The undo of a level deletes only the rows the engine says the level wrote. x is
# committed; then a trigger skips its class row (SQLite RAISE(IGNORE), PostgreSQL's
# RETURN NULL), and a level writes x again (its class row skipped, its metadata row
# written a second time) and is undone (u: rollback on SQLite, whose inner rollback
# deletes; revert on PostgreSQL, whose rollback returns to a savepoint): x keeps its
# committed class row and its metadata row, found once. Mx writes a second metadata
# row of x alone, sharing its keys with the committed one or the enclosing level's;
# +yxz writes y, x and z with one bulk_put; =x* checks what the innermost level records
# (a write the engine skipped whole records nothing: here x's metadata row alone).
UNDO = {"emulated": "r", "savepoint": "v"}
ONLY_WHAT_WAS_WRITTEN = [
    ("a skipped write in an inner level", "b a b x =x* u c", "skip", "a x"),
    ("a skipped bulk_put in an inner level", "b a b +x =x* u c", "skip", "a x"),
    ("a skipped write in a level committed into the one undone", "b a b b x c u c", "skip", "a x"),
    ("a skipped write among others", "b a b y x z u c", "skip", "a x"),
    ("a skipped row of a bulk_put", "b a b +yxz u c", "skip", "a x"),
    ("a skipped row of a bulk_put, committed", "b a b +yxz c c", "skip", "a x y z"),
    ("a metadata row written again", "b a b Mx u c", None, "a x"),
    ("a metadata row written again over the enclosing level's", "b a y b My u c", None, "a x y"),
]


@pytest.mark.parametrize("name, steps, action, present", ONLY_WHAT_WAS_WRITTEN,
                         ids=[c[0] for c in ONLY_WHAT_WAS_WRITTEN])
@pytest.mark.parametrize("filled", store_params(kinds=("historical", "immutable"),
                                                where=lambda spec: spec.engine.row_trigger is not None),
                         indirect=True)
def test_an_undo_deletes_only_what_its_level_wrote(nest, name, steps, action, present):
    writer = Writer(nest)
    run(nest, writer, "b x c")
    trigger = row_trigger(nest, f"{TOKEN}{writer.prefix}x", action) if action else contextlib.nullcontext()
    with trigger:
        for step in steps.split():
            if step[0] == "M":
                metadata_again(nest, writer, step[1])
            elif step[0] == "=":
                assert writer.levels()[-1] == step[1:].split(",")
            elif step[0] == "+":
                nest.kind.bulk_put(nest, [(writer.where(letter), {"name": letter, "i": 1}) for letter in step[1:]])
            else:
                run(nest, writer, UNDO[nest.engine.policy] if step == "u" else step)
    assert writer.levels() == []
    assert writer.present() == present.split()
    assert class_rows(nest, writer, "x") == 1
