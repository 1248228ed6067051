"""The revert records of the open levels on every store, as Python code sees them:
the same whenever it first looks, the written data kept alive until its level
ends, and a failed write taking its records back out. The SQL stores record per
write its address and the caller's data (the state store also the operation, and
for a write over a stored row that prior row); the Iceberg store records per table
its snapshot before the level's first write."""
import gc
import itertools
import weakref

import pytest

from orvane_utils.models.enums import Versions

from contract_cases import Case, Raises, Skip
from contract_engines import CLASS, NEST, TOKEN, address, short, store_params

STORES = store_params()
_prefixes = itertools.count()


class Script:
    """Writes objects named by one letter (rows of the class NEST) under ids no other
    test uses, and shows the open levels' records in terms of those letters."""

    def __init__(self, store):
        self.store = store
        self.prefix = f"r{next(_prefixes)}"
        self.given = []  # every data dictionary a write was given, in order

    def where(self, letter, version="1"):
        return address("1", self.prefix + letter, version, NEST)

    def data(self, letter, **fields):
        data = {"name": letter, "i": 1, **fields}
        self.given.append(data)
        return data

    def run(self, steps, look_at=None):
        """Runs `steps` (b begin, c commit, r rollback, v revert, o
        on_transaction_complete, a letter puts that object, +xy puts x and y in one
        call, *xy writes over the stored x and y in one call, -xy deletes them in one
        call where the kind deletes); from step `look_at` on (None: only at the end)
        reads the levels before each step. The caller changes its data after each
        write. Returns what each look saw."""
        seen = []
        for i, step in enumerate(steps.split()):
            if look_at is not None and i >= look_at:
                seen.append(self.levels())
            kind, conn = self.store.kind, self.store.conn
            if step[0] == "-":
                if kind.bulk_remove:
                    kind.bulk_remove(self.store, [self.where(letter) for letter in step[1:]])
            elif step[0] in "+*":
                version = "1" if step[0] == "+" else "2"
                items = [(self.where(letter, version), self.data(letter)) for letter in step[1:]]
                (kind.bulk_put if step[0] == "+" else kind.bulk_replace)(self.store, items)
                for _, data in items:
                    data["name"] = "changed"
            elif len(step) == 1 and step in "bcrvo":
                {"b": conn.begin, "c": conn.commit, "r": conn.rollback, "v": conn.revert,
                 "o": conn.on_transaction_complete}[step]()
            else:
                data = self.data(step)
                kind.put(self.store, self.where(step), data)
                data["name"] = "changed"
        seen.append(self.levels())
        return seen

    def levels(self):
        return self.store.engine.level_records(self.store.conn, lambda record: tuple(map(self._shown, record)))

    def _shown(self, value):
        """A record's part as a comparable value: an address by its object's letter
        (in a metadata record's address too), version and the fields it has set; a
        data dictionary the caller gave by its place among them (the record keeps the
        caller's own); any other dictionary (a prior row) by its name."""
        if hasattr(value, "object_id"):
            return (type(value).__name__, value.object_id.replace(TOKEN + self.prefix, ""), value.object_version,
                    sorted(value.model_fields_set))
        if isinstance(value, dict):
            index = next((i for i, given in enumerate(self.given) if given is value), None)
            return ("given", index) if index is not None else ("row", value.get("name"))
        return getattr(value, "name", value)  # the state store's operation

    def present(self):
        rows = self.store.conn.query(address("1", class_name=NEST))
        return sorted(short(r["_object_id"])[len(self.prefix):] for r in rows
                      if r["_object_id"].startswith(TOKEN + self.prefix))


STEPS = "b x b +yz b w r *xy c b u v t b s -ty c b -xz v c o b q"
# What the steps leave stored: both versions of x and y (the state store keeps one
# row per object, and deletes t and y).
STORED = Case("stored after the steps", "q s t x x y y z", {"state": "q s x z"})
# A first look at each of these steps. The snapshot levels are plain dictionaries
# that the store fills as it writes, so no look comes late: there only the look at
# the end is checked against the looks throughout.
FILLED_AS_WRITTEN = Skip("the levels are dictionaries the store fills as it writes")
LOOKS = [Case("a look at the end only", None, {})] + [
    Case(f"a first look at step {look_at}", look_at, {"snapshot": FILLED_AS_WRITTEN})
    for look_at in (1, 2, 4, 6, 7, 9, 11, 13, 15, 16, 18, 19, 21, 23)]
_throughout = {}


@pytest.mark.parametrize("case", LOOKS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_levels_seen_from_any_step_are_those_seen_throughout(nest, case):
    if nest.name not in _throughout:
        script = Script(nest)
        _throughout[nest.name] = script.run(STEPS, 0), script.present()
        assert _throughout[nest.name][1] == STORED.expected_on(nest.name).split()
        nest.conn.rollback()
    expected, stored = _throughout[nest.name]
    script = Script(nest)
    seen = script.run(STEPS, case.expected)
    assert seen == expected[len(expected) - len(seen):]
    assert script.present() == stored
    assert nest.engine.open_levels(nest.conn) is nest.engine.open_levels(nest.conn)  # the same objects at every look


class Node:
    pass


# Whether the written data is still alive: in the open inner level, after it is
# committed into the outer one, after the outer one is rolled back. The Iceberg
# store's records hold snapshot ids, not the data.
HELD = Case("the written data", [True, True, False], {"snapshot": [False, False, False]})


@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_cycle_through_recorded_data_is_collected_after_its_level_ends(nest):
    script = Script(nest)
    nest.conn.begin()
    nest.conn.begin()
    node = Node()
    data = {"name": "a", "i": 1}
    data["node"], node.data = node, data
    nest.kind.put(nest, script.where("a"), data)
    gone = weakref.ref(node)
    del node, data
    alive = []
    for end in (nest.conn.commit, nest.conn.rollback):
        gc.collect()
        alive.append(gone() is not None)
        end()
    gc.collect()
    alive.append(gone() is not None)
    assert alive == HELD.expected_on(nest.name)


def looking(cls):
    """`cls` with an `execute` that reads the open levels before each statement."""
    class Looking(cls):
        def execute(self, query, *args):
            self.looks.append(self.look())
            return super().execute(query, *args)
    return Looking


# A value the write cannot send, which fails it once its records are made: one the
# driver cannot bind. PostgreSQL refuses such a value while the statement is built: there
# the value is a number the server refuses for its integer column. The Iceberg store
# writes a text column's value of any type as its text: there the value is a nested one
# that has no JSON form.
UNSENDABLE = Case("an unsendable value", {"name": object()},
                  {"postgres": {"i": 2 ** 70}, "iceberg": {"data": object()}})
# Whether a statement runs while a failing write's records are made (a look before
# each statement sees them): the Iceberg store's nested value fails before any.
SEEN_MEANWHILE = Case("records seen while a write runs", True, {"iceberg": False})


@pytest.mark.parametrize("look", [False, True], ids=["unseen", "looked-at-meanwhile"])
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_failed_write_takes_its_records_back(nest, look):
    script = Script(nest)
    script.run("b a b")
    before = script.levels()
    conn = nest.conn
    swapped = type(conn)
    if look:
        conn.__class__ = looking(swapped)
        conn.looks, conn.look = [], script.levels
    bad = UNSENDABLE.expected_on(nest.name)
    failing = [lambda: nest.kind.bulk_put(nest, [(script.where(o), script.data(o)) for o in "def"]
                                          + [(script.where("g"), script.data("g", **bad))]),
               lambda: nest.kind.put(nest, script.where("h"), script.data("h", **bad)),
               lambda: nest.kind.bulk_replace(nest, [(script.where("a", "2"), script.data("a")),
                                                     (script.where("a", "2"), script.data("a", **bad))])]
    try:
        for write in failing:
            with pytest.raises(Exception):
                write()
            assert script.levels() == before
    finally:
        conn.__class__ = swapped
    if look:  # the records of the failing writes were seen before they were taken back
        assert any(seen != before for seen in conn.looks) == SEEN_MEANWHILE.expected_on(nest.name)


def one_table(name, items, expected, **differences):
    """A case of one bulk write of `items`, each (letter, class version, class)."""
    made = Case(name, expected, differences)
    made.items = items
    return made


def two_tables(first, other):
    return Raises(ValueError, r"^bulk_put writes the rows of one table \(one class version of one class\) per call; "
                              f"the items name the tables '{first}' and '{other}'$")


# One bulk write whose items name more than one table. The version stores write a
# call into one table: they refuse it, naming two of the tables, before anything is
# recorded or written. The state store keeps every class version of a class in one
# table and refuses items of two classes; the Iceberg store writes each item into
# its own table (the class's table read by the queries is left as filled).
NEST_V1, NEST_V2, CLASS_V1 = (f"{c.lower()}_v_{v}" for c, v in ((NEST, "1"), (NEST, "2"), (CLASS, "1")))
ONE_TABLE = [
    one_table("two class versions", [("x", "1", NEST), ("y", "2", NEST)], two_tables(NEST_V1, NEST_V2),
              state="a x y", iceberg="a x y"),
    one_table("another class after two items", [("x", "1", NEST), ("y", "1", NEST), ("z", "1", CLASS)],
              two_tables(NEST_V1, CLASS_V1),
              state=Raises(ValueError, "^bulk_insert writes the objects of one class per call; the items name "
                                       f"the classes '{NEST}' and '{CLASS}'$"),
              iceberg=Skip("each item goes into its own table, as the class versions show")),
    # the table is what counts: another class name may name the same one
    one_table("another class name of the same table", [("x", "1", NEST), ("y", "1", NEST.lower())], "a x y",
              state=Raises(ValueError, "^bulk_insert writes the objects of one class per call; the items name "
                                       f"the classes '{NEST}' and '{NEST.lower()}'$")),
]


@pytest.mark.parametrize("case", ONE_TABLE, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_bulk_write_over_several_tables(nest, case):
    script = Script(nest)
    script.run("b a")
    before = script.levels()
    items = [(address(version, script.prefix + letter, "1", class_name), script.data(letter))
             for letter, version, class_name in case.items]
    expected = case.expected_on(nest.name)
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.match):
            nest.kind.bulk_put(nest, items)
        assert script.levels() == before
        expected = "a"
    else:
        nest.kind.bulk_put(nest, items)
    rows = nest.conn.query(address(Versions.ALL, class_name=NEST))
    assert sorted(short(r["_object_id"])[len(script.prefix):] for r in rows
                  if r["_object_id"].startswith(TOKEN + script.prefix)) == expected.split()
