"""Values one engine keeps and another cannot, written by every store: a value the
engine would not keep as written, or whose JSON text its JSON functions could not read
back, is refused (before anything is recorded, and on SQLite before anything is sent,
with a ValueError naming the field and the place inside the value); a value it keeps
reads back as written."""
import datetime as dt
import decimal
import itertools
import math
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_utils.query.utils import Q

from contract_cases import Case, Raises, Skip
from contract_engines import MOMENT, MOMENT_FIELDS, NEST, address, object_id, store_params

STORES = store_params()
KEPT = "kept"
# The server reads the JSON text of a nested value on PostgreSQL (a json column).
SERVER_REFUSES = Raises(OrvaneConnectionError, "^Error executing query: ")
_ids = itertools.count()


def case(name, data, expected, bulk=False, **differences):
    made = Case(name + (", in a bulk write" if bulk else ""), expected, differences)
    made.data, made.bulk = data, bulk
    return made


def nested(**values):
    return {"data": {"k": "a", "n": 1, "sub": None, **values}}


def holding_itself(made):
    """`made` (an empty list or dict) holding itself: a list as its item, a dict under "self"."""
    if isinstance(made, list):
        made.append(made)
    else:
        made["self"] = made
    return made


# A list or dict that contains itself has no text to write (SQL engines: its JSON text;
# Iceberg: the notation a text column keeps it in).
HOLDS_ITSELF = r"^The value of field 'name' must not contain itself \(a list or dict inside its own items has no JSON text\): "

VALUES = [
    case("a list holding itself", {"name": holding_itself([])}, Raises(ValueError, HOLDS_ITSELF + r"\[\[\.\.\.\]\]$"),
         iceberg=Raises(ValueError, r"^Field 'name': name\[0\] \(list\) would not read back as written: "
                                    r"a list or mapping must not contain itself$")),
    case("a list holding itself inside a nested value", nested(k=holding_itself([])),
         Raises(ValueError, HOLDS_ITSELF.replace("'name'", "'data'")),
         iceberg=Raises(ValueError, r"^Field 'data': a value of type list that contains itself cannot be taken")),
    case("a dict holding itself", {"name": holding_itself({})}, Raises(ValueError, HOLDS_ITSELF + r"\{'self': \{\.\.\.\}\}$"),
         iceberg=Raises(ValueError, r"^Field 'name': name\['self'\] \(dict\) would not read back as written: "
                                    r"a list or mapping must not contain itself$")),
    case("NaN in a float column", {"score": math.nan}, KEPT,
         sqlite=Raises(ValueError, r"^The value of field 'score' must not be NaN")),
    case("NaN inside a nested value", nested(n=math.nan), SERVER_REFUSES,
         sqlite=Raises(ValueError, r"must not hold NaN or an infinity inside it .*, at \['n'\]"),
         iceberg=Raises(ValueError, r"^Field 'data': ")),
    case("a NUL inside a nested text", nested(k="a\0b"),
         Raises(OrvaneConnectionError, r"^Value refused before anything was sent: field '\w+' at \['k'\]"),
         sqlite=Raises(ValueError, r"must not hold a NUL character inside it .*, at \['k'\]"),
         iceberg=KEPT),
    # Iceberg reads the JSON texts at a nested value's top text places back decoded (a
    # list or mapping there is kept as its JSON text): it cannot keep a text of JSON there.
    case("a text of JSON inside a nested text", nested(k="[1, 2]"), KEPT,
         iceberg=Raises(ValueError, r"^Field 'data': data\.k \(str '\[1, 2\]'\) .*reads back decoded")),
    # An int beyond 64 bits: SQLite's driver binds 64 bits only, and Spark SQL takes none
    # (both refuse it naming the field); PostgreSQL sends it as numeric, which a double
    # column keeps and an integer column refuses as out of range.
    *(case(name, data, expected, bulk, **differences) for bulk in (False, True) for name, data, expected, differences in [
        ("an int beyond 64 bits for an integer column", {"i": 2**63}, SERVER_REFUSES,
         dict(sqlite=Raises(ValueError, r"^The value of field 'i' must not be an integer beyond 64 bits "
                                        r"\(the engine binds integers of 64 bits only\): 9223372036854775808$"),
              iceberg=Raises(ValueError, r"^Field 'i': a value of type int outside the 64-bit integer range"))),
        ("an int beyond 64 bits for a float column", {"score": -2**64}, KEPT,
         dict(sqlite=Raises(ValueError, r"^The value of field 'score' must not be an integer beyond 64 bits"))),
    ]),
]


def read_back(store, short_id, field):
    [row] = [r for r in store.conn.query(address("1", class_name=NEST)) if r["_object_id"] == object_id(short_id)]
    return row[field]


def begun(store, case):
    """What the case gives on the store, and a new object's short id and address; a
    level begun."""
    short_id = f"v{next(_ids)}"
    store.conn.begin()
    return case.expected_on(store.name), short_id, address("1", short_id, "1", NEST)


@pytest.mark.parametrize("case", VALUES, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_value_is_kept_or_refused_before_it_is_recorded(nest, case):
    expected, short_id, where = begun(nest, case)

    def write():
        if case.bulk:
            nest.kind.bulk_put(nest, [(where, {"name": "v", **case.data})])
        else:
            nest.write(where, {"name": "v", **case.data})

    if expected == KEPT:
        write()
        nest.conn.commit()
        [(field, value)] = case.data.items()
        kept = read_back(nest, short_id, field)
        if field == "data":
            assert kept["k"] == value["k"]
        elif math.isnan(value):
            assert math.isnan(kept)
        else:
            assert kept == value
        return
    with pytest.raises(expected.error, match=expected.match):
        write()
    assert nest.levels(str) == [[]]  # nothing recorded


def nested_lists(depth, inner=1):
    value = inner
    for _ in range(depth):
        value = [value]
    return value


def nested_dicts(depth):
    value = 1
    for _ in range(depth):
        value = {"k": value}
    return value


def from_deep_call(calls, fn):
    """`fn()` called from `calls` nested Python calls, as a program deep in its own
    code calls the store."""
    return fn() if calls == 0 else from_deep_call(calls - 1, fn)


# Reading a nested value back takes a Python call per level of nesting, so a value is
# refused (a ValueError naming the field and the place) when its lists and dicts nest
# more than 100 deep: one that deep still reads back from a call made far down a
# program. A JSON text given for a JSON column nests as deep as it reads back; the
# PostgreSQL historical and state stores write a text as a JSON string. The Iceberg
# store's nested columns are typed, a nested value as deep as its column's type.
TOO_DEEP = (r"^The value of field '\w+' must not nest lists and dicts more than 100 deep "
            r"\(reading it back takes a Python call per level\), at ")
ICEBERG_TYPED = Skip("the Iceberg store's nested columns are typed, a value as deep as its column's type")
TOO_DEEP_TEXT = Raises(ValueError, TOO_DEEP + r"(\[0\]){100}$")


def depth_case(name, data, expected, bulk=False, **differences):
    return case(name, data, expected, bulk, iceberg=ICEBERG_TYPED, **differences)


# The value of `data` is {"deep": <data>}: its dict is the first level. A JSON text
# in a bulk write is written as it is on every engine.
DEPTHS = [
    *(depth_case(name, data, expected, bulk) for bulk in (False, True) for name, data, expected in [
        ("lists 100 deep", nested_lists(99), KEPT),
        ("lists 101 deep", nested_lists(100), Raises(ValueError, TOO_DEEP + r"\['deep'\](\[0\]){99}$")),
        ("dicts 101 deep", nested_dicts(100), Raises(ValueError, TOO_DEEP + r"\['deep'\](\['k'\]){99}$")),
        ("lists 5,000 deep", nested_lists(4999), Raises(ValueError, TOO_DEEP + r"\['deep'\](\[0\]){99}$")),
    ]),
    depth_case("a JSON text 101 deep", "[" * 101 + "]" * 101, TOO_DEEP_TEXT, postgres=KEPT, immutable=TOO_DEEP_TEXT),
    depth_case("a JSON text 101 deep", "[" * 101 + "]" * 101, TOO_DEEP_TEXT, bulk=True),
]


@pytest.mark.parametrize("case", DEPTHS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_deep_nesting_reads_back_from_a_deep_call_or_is_refused(nest, case):
    expected, short_id, where = begun(nest, case)
    value = case.data if isinstance(case.data, str) else {"deep": case.data}

    def write():
        if case.bulk:
            nest.kind.bulk_put(nest, [(where, {"name": "v", "data": value})])
        else:
            nest.write(where, {"name": "v", "data": value})

    if expected == KEPT:
        write()
        nest.conn.commit()
        assert from_deep_call(50, lambda: read_back(nest, short_id, "data")) == value
        return
    with pytest.raises(expected.error, match=expected.match):
        from_deep_call(50, write)
    assert nest.levels(str) == [[]]  # nothing recorded


# An address whose object id or version holds a NUL: on SQLite the metadata keeps the
# address as JSON, which its JSON functions end at the NUL, so the version would be
# stored and never found. Refused before anything is written or recorded, naming the
# part, single and bulk writes alike (a bulk write's other items with it). PostgreSQL
# sends no text holding a NUL (refused before anything is sent, naming the part); the
# Iceberg store's metadata keeps the address as a struct. The version stores: a state
# store writes one row per object.
NUL_ADDRESS = Case(
    "an address holding a NUL",
    Raises(OrvaneConnectionError,
           r"^Value refused before anything was sent: field 'object_(id|version)' holds a NUL character"),
    {"sqlite": Raises(ValueError, r"^The value of field 'object_(id|version)' must not hold a NUL character"),
     "iceberg": KEPT})


@pytest.mark.parametrize("bulk", [False, True], ids=["single", "bulk"])
@pytest.mark.parametrize("part", ["object_id", "object_version"])
@pytest.mark.parametrize("filled", store_params(kinds=("historical", "immutable")), indirect=True)
def test_an_address_holding_a_nul_is_refused_before_anything_is_written(nest, part, bulk):
    expected = NUL_ADDRESS.expected_on(nest.name)
    short_id = f"v{next(_ids)}"
    plain = address("1", short_id + "p", "1", NEST)
    nul = address("1", short_id + ("\0" if part == "object_id" else "n"),
                  "1\0" if part == "object_version" else "1", NEST)

    def write():
        if bulk:
            nest.kind.bulk_put(nest, [(plain, {"name": "p"}), (nul, {"name": "n"})])
        else:
            nest.write(nul, {"name": "n"})

    nest.conn.begin()
    if expected == KEPT:
        write()
        nest.conn.commit()
        rows = nest.conn.query(address("1", class_name=NEST))
        assert nul.object_id in [r["_object_id"] for r in rows]
        return
    with pytest.raises(expected.error, match=expected.match):
        write()
    assert nest.levels(str) == [[]]  # nothing recorded
    nest.conn.commit()
    table = nest.engine.table_of(nest.conn, address("1", class_name=NEST))
    keys = [row[0] for row in nest.conn.execute(f"SELECT partition_key FROM {table}").fetchall()]
    assert [key for key in keys if key.startswith(object_id(short_id))] == []


# A float for a JSON column in a bulk write, which sends its values as given. PostgreSQL's
# driver sends it as a number, which a json column does not take (the server would refuse
# it and spoil the open transaction): refused before anything is recorded or sent.
FLOAT_IN_A_BULK_WRITE = case(
    "a float for a JSON column, in a bulk write", 1.5, KEPT,
    postgres=Raises(OrvaneConnectionError, r"^Value refused before anything was sent: field '\w+' holds a value "
                                           r"sent as double precision, not as JSON text: 1\.5$"),
    iceberg=ICEBERG_TYPED)


@pytest.mark.parametrize("case", [FLOAT_IN_A_BULK_WRITE], ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_float_for_a_json_column_in_a_bulk_write(nest, case):
    expected, short_id, where = begun(nest, case)

    def write():
        nest.kind.bulk_put(nest, [(where, {"name": "v", "data": case.data})])

    if expected == KEPT:
        write()
        nest.conn.commit()
        assert read_back(nest, short_id, "data") == case.data
        return
    with pytest.raises(expected.error, match=expected.match):
        write()
    assert nest.levels(str) == [[]]  # nothing recorded


# A dict whose keys give one JSON key twice: a key that is no str is written as its JSON
# text (True as "true"), and a JSON text for a JSON column may write a key twice. SQLite's
# JSON functions read the first, a read gives the last: SQLite refuses such a value before
# anything is recorded, naming the field. PostgreSQL's json functions take the last, as
# a read does: a condition finds the value read back.
def key_case(name, data, bulk, **differences):
    made = case(name, data, KEPT, **differences)
    made.bulk = bulk
    return made


KEY_TWICE = Raises(ValueError, r"^The value of field '\w+' must not hold one key twice in a dict")
KEY_COLLISIONS = [
    # Iceberg's nested column takes its fields' names as keys only
    key_case("a key that is no str and its JSON text", {"true": "x", True: "y"}, False, sqlite=KEY_TWICE,
             iceberg=Raises(ValueError, r"^Field 'data': data\.true \(str 'x'\) would not read back as written: "
                                        r"the struct has no such field")),
    key_case("a JSON text writing a key twice", '{"a": 1, "a": 2}', True, sqlite=KEY_TWICE,
             iceberg=ICEBERG_TYPED),
]


@pytest.mark.parametrize("case", KEY_COLLISIONS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_key_given_twice_is_refused_or_found_as_it_reads_back(nest, case):
    expected, short_id, where = begun(nest, case)

    def write():
        if case.bulk:
            nest.kind.bulk_put(nest, [(where, {"name": "v", "data": case.data})])
        else:
            nest.write(where, {"name": "v", "data": case.data})

    if expected == KEPT:
        write()
        nest.conn.commit()
        [(key, value)] = read_back(nest, short_id, "data").items()
        for compared, found in ((value, [object_id(short_id)]), ("x" if value == "y" else 1, [])):
            rows = nest.conn.query(address("1", class_name=NEST), conditions=Q(**{f"data__{key}": compared}))
            assert [r["_object_id"] for r in rows if r["_object_id"] == object_id(short_id)] == found
        return
    with pytest.raises(expected.error, match=expected.match):
        write()
    assert nest.levels(str) == [[]]  # nothing recorded


class NoOffset(dt.tzinfo):
    """A zone that gives no offset: Python counts a datetime of it as naive."""

    def utcoffset(self, moment):
        return None

    def dst(self, moment):
        return None

    def tzname(self, moment):
        return None


# A datetime whose zone gives no offset is the naive one, a time of the local time zone
# (here not UTC): written (single and bulk) and compared as that, on every engine.
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_datetime_whose_zone_gives_no_offset_is_the_naive_one(nest, local_zone):
    local_zone("Asia/Kolkata")
    nest.make_tables(MOMENT, MOMENT_FIELDS)
    wall = dt.datetime(2024, 3, 5, 12, 30, 15, 250000)
    no_offset = wall.replace(tzinfo=NoOffset())
    nest.conn.begin()
    nest.write(address("1", "tn", "1", MOMENT), {"name": "no offset", "at": no_offset})
    nest.kind.bulk_put(nest, [(address("1", "tb", "1", MOMENT), {"name": "bulk", "at": no_offset})])
    nest.write(address("1", "tw", "1", MOMENT), {"name": "naive", "at": wall})
    nest.conn.commit()
    where = address("1", class_name=MOMENT)
    read = {row["name"]: row["at"] for row in nest.conn.query(where)}
    assert read["no offset"] == read["bulk"] == read["naive"]
    for value in (no_offset, wall):
        assert nest.conn.count(where, Q(at=value)) == 3
        assert nest.conn.count(where, Q(at__lt=value)) == 0


# A value or key inside a written list or dict that JSON has no form for: refused by
# every write of every SQL store before anything is recorded or sent, naming the field,
# the place inside the value and the type there (where the JSON writer's bare TypeError
# named none).
NO_JSON_FORM = [uuid.UUID(int=1), dt.time(1), decimal.Decimal("1.5"), b"x", {1}, dt.timedelta(1),
                memoryview(b"x")]


def _writes(store):
    """Each write of the store's kind: (name, write of `data` to the object at `where`),
    the changes of an object written first."""
    kind = store.kind
    made = [("single", lambda where, data: kind.put(store, where, data)),
            ("bulk", lambda where, data: kind.bulk_put(store, [(where, data)]))]
    for name, change in (("change", kind.change),
                         ("bulk change", kind.bulk_replace if kind.change else None)):
        if change:
            made.append((name, lambda where, data, change=change, bulk=name != "change": (
                kind.put(store, where, {"name": "v"}),
                change(store, [(where, data)]) if bulk else change(store, where, data))))
    return made


@pytest.mark.parametrize("value", NO_JSON_FORM, ids=lambda value: type(value).__name__)
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.name != "iceberg"), indirect=True)
def test_a_value_with_no_json_form_inside_a_written_value_is_refused_naming_the_place(nest, value):
    for write_name, write in _writes(nest):
        for data, place in (({"k": [1, value]}, r"\['k'\]\[1\]"), ([{"a": value}], r"\[0\]\['a'\]")):
            where = address("1", f"v{next(_ids)}", "1", NEST)
            nest.conn.begin()
            with pytest.raises(ValueError, match=r"^The value of field 'data' must not hold a value that JSON has "
                                                 rf"no form for inside it \(a value of type '{type(value).__name__}'\), "
                                                 rf"at {place}: "):
                write(where, {"name": "v", "data": data})
            assert len(nest.levels(str)[0]) == (1 if "change" in write_name else 0), write_name
            nest.conn.rollback()
    where = address("1", f"v{next(_ids)}", "1", NEST)
    nest.conn.begin()
    with pytest.raises(ValueError, match=r"inside it \(a key of type 'tuple'\), at \['k'\]\[key \(1, 2\)\]: "):
        nest.kind.put(nest, where, {"name": "v", "data": {"k": {(1, 2): value}}})
    nest.conn.rollback()
