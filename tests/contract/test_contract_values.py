"""Values one engine keeps and another cannot, written by every store: a value the
engine would not keep as written, or whose JSON text its JSON functions could not read
back, is refused (before anything is recorded, and on SQLite before anything is sent,
with a ValueError naming the field and the place inside the value); a value it keeps
reads back as written."""
import itertools
import math

import pytest

from orvane_data.connections.errors import OrvaneConnectionError

from contract_cases import Case, Raises
from contract_engines import NEST, address, object_id, store_params

STORES = store_params()
KEPT = "kept"
# The server reads the JSON text of a nested value on PostgreSQL (a json column).
SERVER_REFUSES = Raises(OrvaneConnectionError, "^Error executing query: ")
_ids = itertools.count()


def case(name, data, expected, **differences):
    made = Case(name, expected, differences)
    made.data = data
    return made


def nested(**values):
    return {"data": {"k": "a", "n": 1, "sub": None, **values}}


VALUES = [
    case("NaN in a float column", {"score": math.nan}, KEPT,
         sqlite=Raises(ValueError, r"^The value of field 'score' must not be NaN")),
    case("NaN inside a nested value", nested(n=math.nan), SERVER_REFUSES,
         sqlite=Raises(ValueError, r"must not hold NaN or an infinity inside it .*, at \['n'\]"),
         iceberg=Raises(ValueError, r"^Field 'data': ")),
    case("a NUL inside a nested text", nested(k="a\0b"),
         Raises(OrvaneConnectionError, r"^Value refused before anything was sent: field '\w+' at \['k'\]"),
         sqlite=Raises(ValueError, r"must not hold a NUL character inside it .*, at \['k'\]"),
         iceberg=KEPT),
]


def read_back(store, short_id, field):
    [row] = [r for r in store.conn.query(address("1", class_name=NEST)) if r["_object_id"] == object_id(short_id)]
    return row[field]


@pytest.mark.parametrize("case", VALUES, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_value_is_kept_or_refused_before_it_is_recorded(nest, case):
    expected = case.expected_on(nest.name)
    short_id = f"v{next(_ids)}"
    where = address("1", short_id, "1", NEST)
    nest.conn.begin()
    if expected == KEPT:
        nest.write(where, {"name": "v", **case.data})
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
        nest.write(where, {"name": "v", **case.data})
    assert nest.levels(str) == [[]]  # nothing recorded
