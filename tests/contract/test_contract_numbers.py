"""Conditions on a number at a nested path, on every store: compared as a number,
exactly, as Python compares the value read back (1.5 is not 1, 2**64 neither 2**63-1
nor the float nearest to it); a value that is no number (a text, a boolean, null, a
missing key) matches no number condition, nor its negation. Each row is written once
per store, in a class of its own."""
import operator

import pytest

from orvane_utils.models.data_models.table_schema import NestedSchemaModel
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from contract_cases import Case, Fault, Raises, Skip
from contract_engines import NUMBERS, address, short, store_params
from test_contract_order import order_key

STORES = store_params()
FIELDS = {"name": str, "data": NestedSchemaModel(properties={"n": int, "x": float})}
AS_PYTHON = "as Python compares the values read back"
KEPT = "kept"
NOT_BIGINT = Raises(ValueError, r"^Field 'data': data\.n ")

# Each row, its short id and data; a row an engine cannot keep is refused when written,
# and that engine's store then holds the others. Iceberg's nested column is typed: a
# bigint place takes only whole numbers within 64 bits.
def row(short_id, data, **differences):
    made = Case(short_id, KEPT, differences)
    made.data = data
    return made


ROWS = [
    row("num_a", {"n": 5}),
    row("num_b", {"n": 3000000000}),
    row("num_c", {"n": 1.5}, iceberg=NOT_BIGINT),
    row("num_d", {"x": 9007199254740994.0}),
    row("num_e", {"x": 9007199254740992.0}),
    row("num_f", {"n": "5"}, iceberg=NOT_BIGINT),  # a text
    row("num_g", {"n": True}, iceberg=NOT_BIGINT),  # a boolean
    row("num_h", {"n": None}),  # null
    row("num_i", {}),  # no key
    row("num_j", {"n": 2**64}, iceberg=NOT_BIGINT),  # beyond 64 bits: its nearest double is 2.0**64
    row("num_k", {"n": 2**64 + 1}, iceberg=NOT_BIGINT),  # its nearest double too
    row("num_l", {"n": -2**63 - 1}, iceberg=NOT_BIGINT),  # its nearest double is -2.0**63
    row("num_m", {"n": -0.0}, iceberg=NOT_BIGINT),
    row("num_o", {"n": 0}),
    row("num_p", {"n": 1}),
    row("num_q", {"n": "10"}, iceberg=NOT_BIGINT),  # a text that looks like a number
    row("num_r", {"n": [2]}, iceberg=NOT_BIGINT),  # a list
]


def is_number(value):
    return type(value) in (int, float)


# The lookups of a value: (name, condition on the key, test of a value read back).
def lookups(key, value):
    path = f"data__{key}"
    compare = [("eq", operator.eq), ("neq", operator.ne), ("gt", operator.gt), ("gte", operator.ge),
               ("lt", operator.lt), ("lte", operator.le)]
    made = [(name, Q(**{f"{path}__{name}": value}), lambda v, op=op: is_number(v) and op(v, value))
            for name, op in compare]
    made += [
        ("in", Q(**{f"{path}__in": [value]}), lambda v: is_number(v) and v == value),
        ("range", Q(**{f"{path}__gte": value, f"{path}__lte": value}), lambda v: is_number(v) and v == value),
        ("negated eq", ~Q(**{path: value}), lambda v: is_number(v) and v != value),
    ]
    return made


def in_lookups(key, values):
    path = f"data__{key}"
    return [("in", Q(**{f"{path}__in": values}), lambda v: is_number(v) and any(v == w for w in values)),
            ("not in", ~Q(**{f"{path}__in": values}), lambda v: is_number(v) and all(v != w for w in values))]


def case(name, value, **differences):
    made = Case(name, AS_PYTHON, differences)
    made.lookups = (lambda key: in_lookups(key, value)) if isinstance(value, list) else (
        lambda key: lookups(key, value))
    return made


# Iceberg's nested places are typed (bigint, double), and Spark compares in their types:
# the few cases it runs show that (its zeros are tested with the store's own tests); an
# int beyond 64 bits it refuses, naming the field.
TYPED = Skip("Iceberg's nested places are typed: Spark compares in their types, as the cases it runs show")
NO_BIG_INT = Raises(ValueError, "^Field 'data__[nx]': a value of type int outside the 64-bit integer range")
CASES = [
    case("an int", 5, iceberg=TYPED),
    case("an int a fraction is not", 1, iceberg=TYPED),
    case("an int beyond 32 bits", 3000000000, iceberg=TYPED),
    case("int zero", 0),
    case("float zero", 0.0, iceberg=TYPED),
    case("float negative zero", -0.0, iceberg=TYPED),
    case("a fraction", 1.5, iceberg=TYPED),
    case("a float 2**53", 9007199254740992.0, iceberg=TYPED),
    # Spark compares a double with an int as two doubles: 2**53 + 1 as 2.0**53
    case("an int no double is", 2**53 + 1, iceberg=Fault("Spark compares a double with an int as doubles")),
    case("the greatest 64-bit int", 2**63 - 1, iceberg=TYPED),
    case("the least 64-bit int", -2**63, iceberg=TYPED),
    case("an int beyond 64 bits", 2**64, iceberg=NO_BIG_INT),
    case("a float beyond 64 bits", 2.0**64, iceberg=TYPED),
    case("floats in a list", [9007199254740992.0]),
    case("ints, a fraction and a big int in a list", [1, 1.5, 2**64], iceberg=NO_BIG_INT),
    case("zero and an int in a list", [0, 3000000000], iceberg=TYPED),
]

_written = {}


def rows_of(store):
    """The rows of `ROWS` the store keeps, read back by short id (written on first use)."""
    if store.name not in _written:
        store.make_tables(NUMBERS, FIELDS)
        store.conn.begin()
        for made in ROWS:
            where = address("1", made.name, "1", NUMBERS)
            expected = made.expected_on(store.name)
            if isinstance(expected, Raises):
                with pytest.raises(expected.error, match=expected.match):
                    store.write(where, {"name": made.name, "data": made.data})
            else:
                store.write(where, {"name": made.name, "data": made.data})
        store.conn.commit()
        store.conn.on_transaction_complete()
        _written[store.name] = {short(r["_object_id"]): r for r in store.conn.query(address("1", class_name=NUMBERS))}
    return _written[store.name]


def at(read, key):
    data = read["data"]
    return data.get(key) if isinstance(data, dict) else None


@pytest.mark.parametrize("case", CASES, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_nested_number_is_compared_as_python_compares_the_value_read_back(filled, case):
    rows = rows_of(filled)
    expected = case.expected_on(filled.name)
    wrong = []
    for key in ("n", "x"):
        for name, conditions, test in case.lookups(key):
            if isinstance(expected, Raises):
                with pytest.raises(expected.error, match=expected.match):
                    filled.conn.query(address("1", class_name=NUMBERS), conditions=conditions)
                continue
            found = sorted(short(r["_object_id"]) for r in
                           filled.conn.query(address("1", class_name=NUMBERS), conditions=conditions))
            python = sorted(s for s, read in rows.items() if test(at(read, key)))
            if found != python:
                wrong.append(f"{key} {name}: found {found}, Python {python}")
    assert wrong == []


# An ordering on the nested place: no value first ascending and last descending, then
# by kind: texts, numbers, booleans, lists; a number by its value, exactly, on every store
# alike (test_contract_order has every kind and the order's rules).
@pytest.mark.parametrize("direction", [OrderDirection.ASC, OrderDirection.DESC])
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.name != "iceberg"), indirect=True)
def test_an_ordering_on_a_nested_place_sorts_by_kind_then_value(filled, direction):
    rows_of(filled)
    rows = filled.conn.query(address("1", class_name=NUMBERS), order_by=[OrderBy("data__n", direction)])
    values = [at(r, "n") for r in rows]
    assert values == sorted(values, key=order_key, reverse=direction != OrderDirection.ASC)
    assert len(rows) == len(ROWS)
