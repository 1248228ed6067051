"""Arguments the stores cannot use, on every store: an address, conditions, a
selection or an ordering of another kind is refused with a TypeError in the caller's
terms (the parameter and the kind expected) before anything is recorded, written or
read; the latest class version of a class with none registered is a ValueError naming
the class; a metadata record whose address lacks the class version fails a query
with a KeyError naming the object version and the table; a write into a class version
that has no table fails as its INSERT does, with a note naming the table (a write into
a class without a table on the state store says so in the store's own words)."""
import itertools
import re

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.utils import Q

from contract_cases import Case, Raises, Skip
from contract_engines import CLASS, FIELDS, NEST, TOKEN, address, store_params

STORES = store_params()
_prefixes = itertools.count()


def case(name, call, expected, **differences):
    made = Case(name, expected, differences)
    made.call = call
    return made


def kind_of(expected):
    return Raises(TypeError, f"^{expected}$")


TEXT_ADDRESS = f"#{NEST}:1:x:1"
NOT_AN_ADDRESS = kind_of("address must be an Address, not str")
NO_ADDRESS = kind_of("address must be an Address, not NoneType")
ONE_TABLE_PER_CLASS = Skip("the state store has one table per class, for every class version")
STATE_ONLY = Skip("only the state store has this operation")


def new_object(short_id="x"):
    return address("1", f"{short_id}{next(_prefixes)}", "1", NEST)


# Writes, in an open level: (store) -> the call.
WRITES = [
    case("put of an address as text", lambda s: s.kind.put(s, TEXT_ADDRESS, {"name": "x"}), NOT_AN_ADDRESS),
    case("put of no address", lambda s: s.kind.put(s, None, {"name": "x"}), NO_ADDRESS),
    case("bulk put of an address as text",
         lambda s: s.kind.bulk_put(s, [(new_object(), {"name": "x"}), (TEXT_ADDRESS, {"name": "y"})]),
         kind_of("bulk_put item 1: address must be an Address, not str"),
         state=kind_of("bulk_insert item 1: address must be an Address, not str")),
    case("bulk replace of an address as text",
         lambda s: s.kind.bulk_replace(s, [(new_object(), {"name": "x"}), (None, {"name": "y"})]),
         kind_of("bulk_put item 1: address must be an Address, not NoneType"),
         state=kind_of("bulk_update item 1: address must be an Address, not NoneType")),
    case("bulk remove of an address as text",
         lambda s: s.kind.bulk_remove(s, [new_object(), TEXT_ADDRESS]), STATE_ONLY,
         state=kind_of("bulk_delete item 1: address must be an Address, not str")),
    case("update of an address as text", lambda s: s.conn.update(TEXT_ADDRESS, {"name": "x"}), STATE_ONLY,
         state=NOT_AN_ADDRESS),
    case("delete of an address as text", lambda s: s.conn.delete(TEXT_ADDRESS), STATE_ONLY, state=NOT_AN_ADDRESS),
]


@pytest.mark.parametrize("case", WRITES, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_writes_refuse_an_argument_of_another_kind(nest, case):
    expected = case.expected_on(nest.name)
    nest.conn.begin()
    with pytest.raises(expected.error, match=expected.match):
        case.call(nest)
    assert nest.levels(str) == [[]]  # nothing recorded


UNREGISTERED = "Unregistered" + TOKEN
NOT_REGISTERED = Raises(ValueError, f"^No versions are registered for the class '{UNREGISTERED}'$")

# Reads of the filled store: (store) -> the query's arguments (the count takes the
# address and the conditions), and what both raise.
READS = [
    case("an address as text", lambda s: (f"#{CLASS}:1::", {}), NOT_AN_ADDRESS),
    case("no address", lambda s: (None, {}), NO_ADDRESS),
    case("conditions as a dict", lambda s: (address("1"), {"conditions": {"name": "Ann"}}),
         kind_of("conditions must be a Q or None, not dict")),
    case("conditions as text", lambda s: (address("1"), {"conditions": "name = 'Ann'"}),
         kind_of("conditions must be a Q or None, not str")),
    case("conditions as a list of trees", lambda s: (address("1"), {"conditions": [Q(name="Ann")]}),
         kind_of("conditions must be a Q or None, not list")),
    case("the latest class version of an unregistered class",
         lambda s: (Address(class_name=UNREGISTERED, class_version=Versions.LATEST), {}), NOT_REGISTERED,
         state=ONE_TABLE_PER_CLASS),
    case("the latest class version of an unregistered class, with conditions",
         lambda s: (Address(class_name=UNREGISTERED, class_version=Versions.LATEST), {"conditions": Q(i=1)}),
         NOT_REGISTERED, state=ONE_TABLE_PER_CLASS),
    case("the latest class version named by a condition, of an unregistered class",
         lambda s: (Address(class_name=UNREGISTERED, class_version="1"),
                    {"conditions": Q(_address__class_version=Versions.LATEST)}),
         NOT_REGISTERED, state=ONE_TABLE_PER_CLASS),
]

# Arguments that only the query takes.
QUERY_ONLY = [
    case("an ordering not in a list", lambda s: {"order_by": OrderBy("i")},
         kind_of("order_by must be a list of OrderBy or None, not OrderBy")),
    case("an ordering in a tuple", lambda s: {"order_by": (OrderBy("i"),)},
         kind_of("order_by must be a list of OrderBy or None, not tuple")),
    case("an ordering by field names", lambda s: {"order_by": [OrderBy("i"), "name"]},
         kind_of(r"order_by\[1\] must be an OrderBy, not str")),
    case("a selection as a list of fields", lambda s: {"query_specifier": ["name"]},
         kind_of("query_specifier must be a QuerySpecifier or None, not list")),
]


@pytest.mark.parametrize("case", READS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_query_and_count_arguments(filled, case):
    where, named = case.call(filled)
    expected = case.expected_on(filled.name)
    with pytest.raises(expected.error, match=expected.match):
        filled.conn.query(where, **named)
    with pytest.raises(expected.error, match=expected.match):
        filled.conn.count(where, named.get("conditions"))


@pytest.mark.parametrize("case", QUERY_ONLY, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_query_arguments(filled, case):
    expected = case.expected_on(filled.name)
    with pytest.raises(expected.error, match=expected.match):
        filled.conn.query(address("1"), **case.call(filled))


# A metadata record whose address lacks the class version: the rows of a query name
# the object version and the table read; the count does not read the metadata.
WITHOUT_CLASS_VERSION = [
    case("a metadata address without the class version", None,
         Raises(KeyError, r"The metadata of object '{id}' version '1' in table \S*{table} has an address "
                          "without 'class_version'"),
         # the class-version condition leaves the row out; the Iceberg store names no
         # class version in its rows
         immutable="", iceberg="x"),
]


@pytest.mark.parametrize("case", WITHOUT_CLASS_VERSION, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_metadata_without_a_class_version(nest, case):
    where = new_object()
    metadata_address = where.model_dump(mode="json")
    del metadata_address["class_version"]
    nest.conn.begin()
    nest.write(where, {"name": "x"}, metadata_address=metadata_address)
    expected = case.expected_on(nest.name)
    mine = Q(_address__object_id=where.object_id)
    if isinstance(expected, Raises):
        table = NEST.lower() + ("_v_1" if nest.kind.class_versions else "")
        with pytest.raises(expected.error, match=expected.match.format(id=where.object_id, table=table)):
            nest.conn.query(address("1", class_name=NEST), conditions=mine)
    else:
        rows = nest.conn.query(address("1", class_name=NEST), conditions=mine)
        assert [r["name"] for r in rows] == expected.split()
    assert nest.conn.count(address("1", class_name=NEST), mine) == 1


# A write into a class version whose table was never made (create_table forgotten, a
# class version mistyped): the table's description has no columns, every key of the
# data is dropped, and the engine refuses the INSERT of no columns. The error is
# execute's, with a note naming the table. The state store keeps one table per class,
# whatever its version: a write of a class whose table was never made is reported in
# the store's own words, whether it found no columns in the table's description and
# asked the server whether the table is there but hidden from the role (put), or the
# server refused the statement as naming a table that does not exist (bulk put).
OWN_PUT = Skip("the Iceberg store's put is its own")
MISSING_TABLE = Raises(OrvaneConnectionError, "^Table {table} does not exist$")
NO_TABLE = [
    case("put", lambda s, where: s.kind.put(s, where, {"name": "x"}), None, iceberg=OWN_PUT, state=MISSING_TABLE),
    case("bulk put", lambda s, where: s.kind.bulk_put(s, [(where, {"name": "x"}), (where, {"name": "y"})]), None,
         iceberg=OWN_PUT, state=MISSING_TABLE),
]


@pytest.mark.parametrize("case", NO_TABLE, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_write_into_a_class_version_without_a_table_names_the_table(nest, case):
    class_name = NEST if nest.kind.class_versions else NEST + "none"
    where = address("7", f"x{next(_prefixes)}", "1", class_name)
    table = nest.engine.table_of(nest.conn, where)
    nest.conn.begin()
    expected = case.expected_on(nest.name)
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.match.format(table=re.escape(table))):
            case.call(nest, where)
        return
    with pytest.raises(OrvaneConnectionError, match=r"^Error executing query: INSERT INTO \S+ \(\) VALUES") as failed:
        case.call(nest, where)
    assert failed.value.__cause__ is not None  # the engine's error
    assert failed.value.__notes__ == [
        f"Table {table} has no columns, so it does not exist: create it with the table-schema service's "
        "create_table, or check the address's class version"]


# A class version that is no plain identifier ("1.5") names a table that is none
# either: every statement writes that name between quotes or binds it, the table's
# description as well (SQLite's names its table in the statement, PostgreSQL binds it).
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_class_version_that_is_no_plain_identifier(nest):
    where = address("1.5", f"x{next(_prefixes)}", "1", NEST)
    if nest.kind.class_versions:
        nest.engine.create_table(nest.conn.table_schema_manager, NEST, "1.5", nest.engine.columns(FIELDS))
    nest.conn.begin()
    nest.write(where, {"name": "q", "i": 3})
    nest.conn.commit()
    rows = nest.conn.query(address("1.5", class_name=NEST), conditions=Q(_address__object_id=where.object_id))
    assert [(r["name"], r["i"]) for r in rows] == [("q", 3)]



# An object version is written once: a second write of it, in the same level, in a
# later transaction or twice in one bulk write, is refused. The SQL stores' engines
# refuse the INSERT (the table's primary key); the Iceberg store, whose tables have
# none, reads the table's key columns first and refuses before anything is written,
# naming the object, the version and the table.
def first_then(second, commit):
    def steps(s, where, other):
        s.conn.begin()
        s.write(where, {"name": "a"})
        if commit:
            s.conn.commit()
            s.conn.begin()
        second(s, where, other)
    return steps


def put_again(s, where, other):
    s.kind.put(s, where, {"name": "b"})


def bulk_put_again(s, where, other):
    s.kind.bulk_put(s, [(other, {"name": "c"}), (where, {"name": "b"})])


def bulk_put_twice(s, where, other):
    s.conn.begin()
    s.kind.bulk_put(s, [(where, {"name": "a"}), (other, {"name": "c"}), (where, {"name": "b"})])


ENGINE_REFUSES = Raises(OrvaneConnectionError, r"^Error executing query: INSERT INTO ")
HELD = Raises(OrvaneConnectionError, r"^Object '{id}' version '1' is written once: {table} holds it already$")


def again(name, steps, kept, iceberg=HELD):
    """`kept`: the names stored once the level is closed, committed on Iceberg (which
    wrote nothing of the refused call) and rolled back on the SQL stores (whose engine
    refused a statement of the level's transaction)."""
    made = case(name, steps, ENGINE_REFUSES, iceberg=iceberg)
    made.kept = kept
    return made


AGAIN = [
    again("put again in the same level", first_then(put_again, False), {"sql": [], "iceberg": ["a"]}),
    again("put again in a later transaction", first_then(put_again, True), {"sql": ["a"], "iceberg": ["a"]}),
    again("bulk put of a version stored in a later transaction", first_then(bulk_put_again, True),
          {"sql": ["a"], "iceberg": ["a"]}),
    again("bulk put of one version twice", bulk_put_twice, {"sql": [], "iceberg": []},
          iceberg=Raises(OrvaneConnectionError,
                         r"^Object '{id}' version '1' is written once: bulk_put items 0 and 2 both write it to {table}$")),
]


@pytest.mark.parametrize("case", AGAIN, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_an_object_version_is_written_once(nest, case):
    where, other = new_object(), new_object()
    expected = case.expected_on(nest.name)
    table = re.escape(nest.engine.table_of(nest.conn, where))
    with pytest.raises(expected.error, match=expected.match.format(id=where.object_id, table=table)):
        case.call(nest, where, other)
    iceberg = nest.engine.name == "iceberg"
    nest.conn.commit() if iceberg else nest.conn.rollback()
    mine = Q(_address__object_id__in=[where.object_id, other.object_id])
    rows = nest.conn.query(address("1", class_name=NEST), conditions=mine)
    assert [r["name"] for r in rows] == case.kept["iceberg" if iceberg else "sql"]
    assert nest.conn.count(address("1", class_name=NEST), mine) == len(rows)
