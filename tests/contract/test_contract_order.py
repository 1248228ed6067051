"""An ordering on a nested place holding values of every JSON kind, on every SQL store and
PostgreSQL's `json` and `jsonb` columns: one order, the same on each, descending its exact
reverse. No value (a missing key, JSON null) first, all tied; then texts (by code point: the
test server's collation is C.UTF-8), numbers (by value, exactly, as Python compares the
values read back), booleans, lists, objects; a list or object with fewer items first, then
item by item (an object's pairs taken with the shorter key first, then by its bytes), a
float there of 2**53 or more from zero as the number its JSON text (its repr) stands for.
The order is computed here, apart from the stores; a second key shows the ties. The
version stores' merged rows are ordered alike whatever order the class versions give them
in."""
import json
import math
from decimal import Decimal
from fractions import Fraction

import pytest

from orvane_utils.models.data_models.table_schema import ArraySchemaModel, NestedSchemaModel
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.enums import OrderDirection

from contract_engines import ORDER_CLASS, SPECS, address, store_params

SQL_STORES = store_params(where=lambda spec: spec.engine.name != "iceberg")
FIELDS = {"name": str, "data": NestedSchemaModel(properties={"v": str})}
MISSING = object()
ASC, DESC = OrderDirection.ASC, OrderDirection.DESC

# Each row's value at data.v (MISSING: no such key), its short id the row's name.
VALUES = [
    "10", "9", "", "abc", "B", "é", "true",
    9, 10, 100, 1.5, -20, -0.5, 0, 0.0, 2**64, 2**64 + 1, -2**63 - 1, 10**20, 1e20, 10**20 + 1, 1e-05,
    # 2.0**64 is written 1.8446744073709552e+19: it reads back as 2**64 from json, as the
    # int 18446744073709552000 from jsonb (which keeps no exponent)
    2.0**64, -1.2345678901234567e+30, -1234567890123456789012345678901, 10**400, -2**1024,
    True, False, None, MISSING,
    [], [1], [2], [1, 2], ["a"], [[]], [None], [1, "a"], ["a", 1], [True], [1.5, 2**64],
    [2.0**64], [2**64 + 1], [18446744073709552001],
    {}, {"a": 1}, {"a": "x"}, {"b": 0}, {"aa": 0}, {"a": 1, "b": 2}, {"b": [1]},
    {"c": 0, "ab": 1}, {"d": 0, "ab": 0}, {"a": None},
]
ROWS = [(f"r{i:02d}", value) for i, value in enumerate(VALUES)]
# Rows written as JSON text, kept as it is (a bulk_put): numbers beyond the doubles, read
# back as infinities (from jsonb, which keeps no exponent, as the ints).
TEXT_ROWS = [("huge", '{"v": 1e400}'), ("huge_neg", '{"v": -1e400}')]
COLUMN_TYPES = {"sqlite": [None], "postgres": ["json", "jsonb"]}


def order_key(value, nested=False):
    """The place of a value read back in the one order (None for no value)."""
    if value is None:
        return (0,)
    if isinstance(value, str):
        return (1, value)
    if isinstance(value, bool):
        return (3, value)
    if isinstance(value, float) and nested:
        return (2, Fraction(Decimal(repr(value))))
    if isinstance(value, (int, float)):
        return (2, value if isinstance(value, float) and math.isinf(value) else Fraction(value))
    if isinstance(value, list):
        return (4, len(value), tuple(order_key(item, True) for item in value))
    keys = sorted(value, key=lambda k: (len(k.encode()), k.encode()))
    return (5, len(value), tuple(part for k in keys for part in ((1, k), order_key(value[k], True))))


def expected_names(rows, direction):
    """The rows' names in the one order of their values, ties by name ascending."""
    by_name = sorted(rows, key=lambda r: r[0])
    return [name for name, _ in sorted(by_name, key=lambda r: order_key(r[1]), reverse=direction == DESC)]


def stores():
    return [pytest.param(p.values[0], column, id=f"{p.id}-{column or 'JSON'}", marks=p.marks)
            for p in SQL_STORES for column in COLUMN_TYPES[SPECS[p.values[0]].engine.name]]


def as_read(value, column):
    """A value as it reads back: from jsonb, which keeps no exponent, a float written with
    a positive one as the int it stands for."""
    if isinstance(value, list):
        return [as_read(item, column) for item in value]
    if column == "jsonb" and isinstance(value, float) and "e+" in repr(value):
        return int(Decimal(repr(value)))
    return value


def at(read):
    data = read["data"]
    if isinstance(data, str):  # a jsonb column's text, where a read leaves it so
        data = json.loads(data)
    return data.get("v") if isinstance(data, dict) else None


def write(store, class_name, rows, version="1", prefix=""):
    """The rows under object ids of their own: `prefix`, then the row's name."""
    store.conn.begin()
    for name, value in rows:
        data = {} if value is MISSING else {"v": value}
        store.write(address(version, prefix + name, "1", class_name), {"name": name, "data": data})
    store.conn.commit()
    store.conn.on_transaction_complete()


@pytest.mark.parametrize("filled, column", stores(), indirect=["filled"])
def test_an_ordering_on_a_nested_place_is_one_order_of_every_kind(filled, column):
    class_name = ORDER_CLASS + (column or "")
    filled.make_tables(class_name, FIELDS, {"data": column} if column else None)
    write(filled, class_name, ROWS, prefix=column or "")
    filled.conn.begin()
    filled.kind.bulk_put(filled, [(address("1", (column or "") + name, "1", class_name), {"name": name, "data": text})
                                  for name, text in TEXT_ROWS])
    filled.conn.commit()
    filled.conn.on_transaction_complete()
    where = address("1", class_name=class_name)
    read = {r["name"]: at(r) for r in filled.conn.query(where)}
    huge = {"huge": read.pop("huge"), "huge_neg": read.pop("huge_neg")}
    assert huge in ({"huge": math.inf, "huge_neg": -math.inf}, {"huge": 10**400, "huge_neg": -10**400})
    assert read == {name: None if value is MISSING else as_read(value, column) for name, value in ROWS}
    read.update(huge)
    for direction in (ASC, DESC):
        rows = filled.conn.query(where, order_by=[OrderBy("data__v", direction), OrderBy("name", ASC)])
        assert [r["name"] for r in rows] == expected_names(read.items(), direction), direction


# Rows the framework's sort puts in an order that depends on the order they come in: it
# compares a boolean with a number as a number and an object with either by type name
# (so {} < 0.5 < True < {}), and lists by Python's `<`.
MIXED = [("m1", {"a": 1}), ("m2", 0.5), ("m3", True), ("m4", [2]), ("m5", [1, 1]), ("m6", "x"), ("m7", MISSING)]


@pytest.mark.parametrize("filled", store_params(kinds=["historical", "immutable"],
                                                where=lambda spec: spec.engine.name != "iceberg"),
                         indirect=True)
def test_the_merged_rows_of_the_class_versions_are_one_order_whatever_order_they_come_in(filled):
    got = []
    # The object first in one class's first version, in the other's second.
    for suffix, first, second in (("x", MIXED[:1], MIXED[1:]), ("y", MIXED[1:], MIXED[:1])):
        class_name = ORDER_CLASS + suffix
        filled.make_tables(class_name, FIELDS)
        write(filled, class_name, first, "1", suffix)
        write(filled, class_name, second, "2", suffix)
        for direction in (ASC, DESC):
            rows = filled.conn.query(address(class_name=class_name), order_by=[OrderBy("data__v", direction)])
            got.append([r["name"] for r in rows])
    ascending = expected_names([(name, None if v is MISSING else v) for name, v in MIXED], ASC)
    assert got[:2] == got[2:]
    assert got[:2] == [ascending, ascending[::-1]]


# Iceberg's nested places are typed; a field may be of another type in another class
# version: texts and numbers merged from two versions are ordered as everywhere else. A
# list column, which Spark orders item by item, is ordered by the one order too, a page
# included (each version's first rows in Spark's order are not the page's).
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.name == "iceberg"), indirect=True)
def test_a_field_of_two_types_across_class_versions_is_one_order(filled):
    class_name = ORDER_CLASS + "i"
    for version, kind in (("1", str), ("2", int)):
        filled.engine.create_table(filled.conn.table_schema_manager, class_name, version,
                                   {"name": str, "v": kind, "l": ArraySchemaModel(item_type=int)})
    filled.conn.begin()
    for version, name, value, items in (("1", "a", "b", [5]), ("1", "b", "10", [1, 1]), ("1", "e", "c", [1, 2, 3]),
                                        ("2", "c", 100, [9]), ("2", "d", 9, [2, 0, 0]), ("2", "f", 7, [0, 0, 0, 0])):
        filled.write(address(version, "i" + name, "1", class_name), {"name": name, "v": value, "l": items})
    filled.conn.commit()
    filled.conn.on_transaction_complete()
    rows = filled.conn.query(address(class_name=class_name), order_by=[OrderBy("v", DESC)])
    assert [r["v"] for r in rows] == [100, 9, 7, "c", "b", "10"]
    rows = filled.conn.query(address(class_name=class_name), order_by=[OrderBy("l", ASC)],
                             pagination=NumberPaginator(limit=2, offset=0))
    assert [r["l"] for r in rows] == [[5], [9]]
