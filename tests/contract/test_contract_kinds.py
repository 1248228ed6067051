"""Conditions on a value at a nested JSON path, on the SQL stores: a condition finds
exactly the rows whose value there is of the kind of the condition's value (a boolean, a
number, a text; each item of an IN its own kind) and satisfies it as Python compares the
value read back; a value of another kind, null or a missing key matches neither the
condition nor its negation, and no stored value makes a query fail. The rows are written
once per store and column type (PostgreSQL's `json` and `jsonb`), in a class of their own.
The Iceberg store's nested places are typed: a place holds one kind only (see
test_contract_numbers)."""
import json
import operator

import pytest

from orvane_utils.models.data_models.table_schema import NestedSchemaModel
from orvane_utils.query.utils import Q

from contract_engines import KIND_CLASS, SPECS, address, short, store_params

SQL_STORES = store_params(where=lambda spec: spec.engine.name != "iceberg")
FIELDS = {"name": str, "data": NestedSchemaModel(properties={"f": str})}
MISSING = object()

# Each row's short id and the value at data.f (MISSING: no such key).
ROWS = [
    ("true", True), ("false", False), ("one", 1), ("one_f", 1.0), ("zero", 0), ("half", 1.5),
    ("big", 10**400), ("low", -2**1024), ("t_one", "1"), ("t_true", "true"), ("t_empty", ""),
    ("t_abc", "abc"), ("t_obj", '{"a": 1}'), ("null", None), ("list", [1]), ("obj", {"a": 1}),
    ("missing", MISSING),
]
# Rows written as JSON text, kept as it is (a bulk_put): numbers beyond the doubles, which
# read back as Python reads them (an infinity, 0.0; from jsonb, which keeps no exponent,
# 10**400 as the int).
TEXT_ROWS = [("huge", '{"f": 1e400}'), ("huge_neg", '{"f": -1e400}'), ("tiny", '{"f": 1e-400}')]
# The column types of the `data` field each engine's stores are run with.
COLUMN_TYPES = {"sqlite": [None], "postgres": ["json", "jsonb"]}


def kind(value):
    if isinstance(value, bool):
        return "boolean"
    if type(value) in (int, float):
        return "number"
    return "text" if isinstance(value, str) else None


def same_kind(stored, value):
    return kind(stored) is not None and kind(stored) == kind(value)


def compared(op):
    return lambda stored, value: same_kind(stored, value) and op(stored, value)


LOOKUPS = {"eq": compared(operator.eq), "neq": compared(operator.ne), "gt": compared(operator.gt),
           "gte": compared(operator.ge), "lt": compared(operator.lt), "lte": compared(operator.le)}

# The condition values and the lookups each is compared with.
BOUNDS = ("eq", "neq", "gt", "gte", "lt", "lte")
VALUES = [
    (True, BOUNDS), (False, ("eq", "neq")), (1, BOUNDS), (1.0, ("eq", "neq")), (0, BOUNDS),
    (1.5, BOUNDS), (float("inf"), BOUNDS), (-float("inf"), BOUNDS), ("1", ("eq", "neq")),
    ("true", ("eq", "neq")), ("", ("eq", "neq")), ("abc", BOUNDS),
]
IN_LISTS = [[1, "1"], [True, 1], ["abc", 1.5, False], [1, "1", True], [0.0, ""], ["true", "1"]]


def cases():
    """(name, condition, test of a value read back), each also negated."""
    made = []
    for value, lookups in VALUES:
        for lookup in lookups:
            test = LOOKUPS[lookup]
            made.append((f"{lookup} {value!r}", Q(**{f"data__f__{lookup}": value}),
                         lambda v, t=test, w=value: t(v, w)))
    made.append(("contains '1'", Q(data__f__contains="1"), lambda v: kind(v) == "text" and "1" in v))
    for values in IN_LISTS:
        made.append((f"in {values!r}", Q(data__f__in=values),
                     lambda v, ws=values: any(same_kind(v, w) and v == w for w in ws)))
    # The negation finds the rows of a kind compared that do not satisfy the condition.
    negated = []
    for name, condition, test in made:
        def opposite(v, t=test, c=condition):
            leaf = c.children[0]
            values = leaf.value if isinstance(leaf.value, list) else [leaf.value]
            return any(same_kind(v, w) for w in values) and not t(v)
        negated.append((f"not {name}", ~condition, opposite))
    return made + negated


def stores():
    return [pytest.param(p.values[0], column, id=f"{p.id}-{column or 'JSON'}", marks=p.marks)
            for p in SQL_STORES for column in COLUMN_TYPES[SPECS[p.values[0]].engine.name]]


_written = {}


def class_of(column):
    return KIND_CLASS + ("b" if column == "jsonb" else "")


def rows_of(store, column):
    """The rows of `ROWS` read back by short id (written on first use)."""
    key = (store.name, column)
    if key not in _written:
        class_name = class_of(column)
        store.make_tables(class_name, FIELDS, {"data": column} if column else None)
        store.conn.begin()
        for name, value in ROWS:
            data = {} if value is MISSING else {"f": value}
            store.write(address("1", name, "1", class_name), {"name": name, "data": data})
        store.kind.bulk_put(store, [(address("1", name, "1", class_name), {"name": name, "data": text})
                                    for name, text in TEXT_ROWS])
        store.conn.commit()
        store.conn.on_transaction_complete()
        _written[key] = {short(r["_object_id"]): r for r in store.conn.query(address("1", class_name=class_name))}
    return _written[key]


def at(read):
    data = read["data"]
    if isinstance(data, str):  # a jsonb column's text, where a read leaves it so
        data = json.loads(data)
    return data.get("f", MISSING) if isinstance(data, dict) else MISSING


@pytest.mark.parametrize("filled, column", stores(), indirect=["filled"])
def test_a_nested_value_is_compared_in_its_kind(filled, column):
    rows = rows_of(filled, column)
    # Each row reads back as it was written (10**400 and -2**1024 as the ints).
    assert {name: at(read) for name, read in rows.items() if name in dict(ROWS)} == dict(ROWS)
    assert {name: at(rows[name]) for name, _ in TEXT_ROWS} in (
        {"huge": float("inf"), "huge_neg": -float("inf"), "tiny": 0.0},
        {"huge": 10**400, "huge_neg": -10**400, "tiny": 0.0})
    wrong = []
    where = address("1", class_name=class_of(column))
    for name, condition, test in cases():
        found = sorted(short(r["_object_id"]) for r in filled.conn.query(where, conditions=condition))
        python = sorted(s for s, read in rows.items() if test(at(read)))
        if found != python:
            wrong.append(f"{name}: found {found}, Python {python}")
        counted = filled.conn.count(where, conditions=condition)
        if counted != len(python):
            wrong.append(f"{name}: counted {counted}, Python {len(python)}")
    assert wrong == []
