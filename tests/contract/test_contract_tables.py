"""Names of tables and columns, on every SQL store: a name is kept whole or refused,
never cut (PostgreSQL keeps 63 bytes of a name: a longer one is refused, naming it and
the limit, before anything is made, written or read; SQLite keeps every name), and a
table made for one class and class version is never given to another whose name the
naming rules or the engine make the same (the service refuses it, naming both)."""
import itertools
import re

import pytest

from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.utils import Q

from contract_cases import Case, Skip
from contract_engines import address, store_params

SQL_STORES = store_params(where=lambda spec: spec.engine.name != "iceberg")
_classes = itertools.count()

KEPT = "kept whole"
REFUSED = "refused"
APART = "kept apart"
SHARED = "refused, naming both"


def unique(prefix):
    return f"{prefix}{next(_classes)}x"


def too_long(what, name):
    size = len(name.encode())
    return (ValueError, rf"^{what} '{re.escape(name)}' is {size} bytes long \(UTF-8\): "
                        r"(PostgreSQL|the database) keeps 63 bytes of a name")


LONG_NAMES = Case("a name of more than 63 bytes", KEPT, {"postgres": REFUSED})


@pytest.mark.parametrize("filled", SQL_STORES, indirect=True)
@pytest.mark.parametrize("long_name", ["f" * 64, "é" * 100], ids=["64-bytes", "200-bytes"])
def test_a_field_name_the_engine_would_cut(nest, long_name):
    class_name = unique("Wide")
    where = address("1", unique("w"), "1", class_name)
    data = {"name": "a", long_name: "kept"}
    if LONG_NAMES.expected_on(nest.name) == REFUSED:
        with pytest.raises(ValueError, match=too_long("Column name", long_name)[1]):
            nest.make_tables(class_name, {"name": str, long_name: str})
        # Nor does a table made without it take the value or a condition on it.
        nest.make_tables(class_name, {"name": str})
        nest.conn.begin()
        for call in (lambda: nest.write(where, data),
                     lambda: nest.conn.query(address("1", class_name=class_name),
                                             conditions=Q(**{long_name: "kept"})),
                     lambda: nest.conn.count(address("1", class_name=class_name),
                                             Q(**{long_name: "kept"})),
                     lambda: nest.conn.query(address("1", class_name=class_name),
                                             order_by=[OrderBy(long_name)]),
                     lambda: nest.conn.query(address("1", class_name=class_name),
                                             query_specifier=QuerySpecifier(only=[long_name]))):
            with pytest.raises(ValueError, match=too_long("Field name", long_name)[1]):
                call()
        nest.conn.rollback()
        assert nest.conn.count(address("1", class_name=class_name), None) == 0
        return
    nest.make_tables(class_name, {"name": str, long_name: str})
    nest.conn.begin()
    nest.write(where, data)
    nest.conn.commit()
    found = Q(**{long_name: "kept"})
    rows = nest.conn.query(address("1", class_name=class_name), conditions=found)
    assert [row[long_name] for row in rows] == ["kept"]
    assert nest.conn.count(address("1", class_name=class_name), found) == 1


@pytest.mark.parametrize("filled", SQL_STORES, indirect=True)
def test_a_class_whose_table_name_the_engine_would_cut(nest):
    class_name = unique("Long" * 16)  # its table's name has more than 63 bytes
    where = address("1", unique("w"), "1", class_name)
    table = nest.engine.table_of(nest.conn, where)
    if LONG_NAMES.expected_on(nest.name) == REFUSED:
        with pytest.raises(ValueError, match=too_long("Table name", table)[1]):
            nest.make_tables(class_name, {"name": str})
        nest.conn.begin()
        for call in (lambda: nest.write(where, {"name": "a"}),
                     lambda: nest.conn.query(address("1", class_name=class_name)),
                     lambda: nest.conn.count(address("1", class_name=class_name), None)):
            with pytest.raises(ValueError, match=too_long("Table name", table)[1]):
                call()
        return
    nest.make_tables(class_name, {"name": str})
    nest.conn.begin()
    nest.write(where, {"name": "a"})
    nest.conn.commit()
    assert [row["name"] for row in nest.conn.query(address("1", class_name=class_name))] == ["a"]


# Two classes or class versions whose tables the naming rules, or the engine, make one:
# each case's `pair` gives, for a unique stem, the two (class name, class version).
def pair_case(name, pair, expected, **differences):
    made = Case(name, expected, differences)
    made.pair = pair
    return made


PAIRS = [
    pair_case("class names in other letter case",
              lambda stem: ((f"Rec{stem}", "1"), (f"REC{stem}", "1")), SHARED, state=APART),
    pair_case("class versions in other letter case",
              lambda stem: ((f"Rec{stem}", "A"), (f"Rec{stem}", "a")), APART, sqlite=SHARED,
              state=Skip("every class version of a class has the class's one table")),
    pair_case("class names one in camel case",
              lambda stem: ((f"Parking_Spot{stem}", "1"), (f"ParkingSpot{stem}", "1")), APART,
              state=SHARED),
    pair_case("class names with a hyphen and a blank",
              lambda stem: ((f"My-Class{stem}", "1"), (f"My Class{stem}", "1")), APART,
              state=SHARED),
]


def make_table(store, class_name, class_version):
    """The table of one class version (of the class, on the state store)."""
    columns = store.engine.columns({"name": str})
    if store.kind.class_versions:
        store.engine.create_table(store.conn.table_schema_manager, class_name, class_version, columns)
    else:
        store.conn.table_schema_manager.create_table(class_name, columns)


@pytest.mark.parametrize("case", PAIRS, ids=str)
@pytest.mark.parametrize("filled", SQL_STORES, indirect=True)
def test_two_classes_never_share_a_table(nest, case):
    (first, first_version), (second, second_version) = case.pair(unique("s"))
    make_table(nest, first, first_version)
    make_table(nest, first, first_version)  # its own table again: nothing to refuse
    if case.expected_on(nest.name) == SHARED:
        owner = f"class '{first}'" if nest.kind.name == "state" else f"class '{first}' version '{first_version}'"
        claimant = f"class '{second}'" if nest.kind.name == "state" else f"class '{second}' version '{second_version}'"
        with pytest.raises(ValueError, match=rf"^Table \S+ was made for {re.escape(owner)}: {re.escape(claimant)} "):
            make_table(nest, second, second_version)
        return
    make_table(nest, second, second_version)
    nest.conn.begin()
    for class_name, version in ((first, first_version), (second, second_version)):
        nest.write(address(version, unique("o"), "1", class_name), {"name": class_name})
    nest.conn.commit()
    for class_name, version in ((first, first_version), (second, second_version)):
        rows = nest.conn.query(address(version, class_name=class_name))
        assert [row["name"] for row in rows] == [class_name]
