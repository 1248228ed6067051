"""PostgreSQL column types a store writes into and reads back from, on every PostgreSQL
store: a jsonb column reads back decoded as a json one does; an array column takes a
list (sent as an array, read back as a list) and refuses, naming the field, what it
cannot hold; the server's own conversions of a number for a column of another type."""
import decimal
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.utils import Q

from state_store import StatementInPython, ValuesInPython

COLUMNS = {"name": "text", "data": "json", "doc": "jsonb", "tags": "text[]", "counts": "integer[]",
           "whole": "integer", "exact": "numeric", "single": "real"}
STORES = [PostgresHistoricalConnection, PostgresImmutableConnection, PostgresStateConnection]


def thing(object_id="", object_version=""):
    return Address(class_name="Thing", class_version="1", object_id=object_id, object_version=object_version)


@pytest.fixture
def registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    ClassVersionManager.register_class_versions("Thing", ["1"])
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


def connected(cls, pg_server, columns, *before):
    """A store of `cls` on a new database, its table of Thing holding `columns`, made after
    the statements `before`."""
    s = cls()
    s.connect(host="127.0.0.1", port=pg_server.port, user=pg_server.user, password=pg_server.password,
              database=pg_server.create_database(f"types_{uuid.uuid4().hex[:12]}"))
    s.prepare_connection()
    for statement in before:
        s.execute(statement)
    if isinstance(s, PostgresStateConnection):
        s.table_schema_manager.create_table("Thing", columns)
    else:
        s.table_schema_manager.create_table("Thing", "1", columns)
    return s


@pytest.fixture(params=STORES, ids=lambda cls: cls.__name__)
def store(request, pg_server, registries):
    s = connected(request.param, pg_server, COLUMNS)
    yield s
    s.disconnect()


def is_state(store):
    return isinstance(store, PostgresStateConnection)


def writes(store):
    """Each write of the store, as (name, write of `data` for a new object `object_id`)."""
    if is_state(store):
        def changed(object_id, data, bulk):
            store.insert(thing(object_id), {"name": "v"})
            if bulk:
                store.bulk_update([(thing(object_id), data)])
            else:
                store.update(thing(object_id), data)
        return [("insert", lambda o, data: store.insert(thing(o), data)),
                ("bulk_insert", lambda o, data: store.bulk_insert([(thing(o), data)])),
                ("update", lambda o, data: changed(o, data, False)),
                ("bulk_update", lambda o, data: changed(o, data, True))]
    meta = lambda o: (Address.from_string("#metadata").model_copy(update={"object_id": thing(o, "1").to_string()}),
                      {"address": thing(o, "1").model_dump(mode="json"), "prior_version": None,
                       "is_deleted": False})
    return [("put", lambda o, data: (store.put(thing(o, "1"), data), store.put(*meta(o)))),
            ("bulk_put", lambda o, data: (store.bulk_put([(thing(o, "1"), data)]), store.bulk_put([meta(o)])))]


def read(store, object_id):
    conditions = Q(_address__object_id=object_id)
    if not is_state(store):
        conditions &= Q(_address__object_version=Versions.LATEST)
    [row] = store.query(thing(), conditions=conditions)
    return row


@pytest.mark.parametrize("value", [{"k": [1, 2]}, [1, {"a": None}], {}])
def test_a_jsonb_column_reads_back_decoded_as_a_json_one(store, value):
    for n, (name, write) in enumerate(writes(store)):
        store.begin()
        write(f"o{n}", {"name": "v", "data": value, "doc": value})
        store.commit()
        row = read(store, f"o{n}")
        assert (row["data"], row["doc"]) == (value, value), name


ARRAY_REFUSED = r"^The value of field '{}' for an array column must be a list of None, bools, ints, floats, texts or "


@pytest.mark.parametrize("tags, counts", [
    (["a", "b c", 'q"', "x\\y", None, "NULL", "{,}", "é"], [1, -2, None, 2**30]),
    ([], [[1, 2], [3, None]]),
])
def test_an_array_column_takes_a_list_and_reads_it_back(store, tags, counts):
    for n, (name, write) in enumerate(writes(store)):
        store.begin()
        write(f"o{n}", {"name": "v", "tags": tags, "counts": counts})
        store.commit()
        row = read(store, f"o{n}")
        assert (row["tags"], row["counts"]) == (tags, counts), name


@pytest.mark.parametrize("field, value, why", [
    ("tags", {"a": 1}, r"it holds a dict, which an array column does not hold: \{'a': 1\}$"),
    ("tags", {}, r"it holds a dict"),
    ("tags", ["a", {"b": 1}], r"it holds a value of type 'dict', which an array does not hold, at \[1\]: "),
    ("counts", [1, [2]], r"it holds a value of type 'list', which an array does not hold, at \[1\]: "),
    ("counts", [[1, 2], [3]], r"it holds a list of 1 items where 2 stand beside it .*, at \[1\]: "),
    ("counts", [[1], 2], r"it holds a value beside lists .*, at \[1\]: "),
    ("tags", [uuid.UUID(int=1)], r"it holds a value of type 'UUID', which an array does not hold, at \[0\]: "),
])
def test_what_an_array_column_cannot_hold_is_refused_naming_the_field(store, field, value, why):
    for n, (name, write) in enumerate(writes(store)):
        store.begin()
        refused = ARRAY_REFUSED.format(field) + ".*" + why
        with pytest.raises(ValueError, match=refused):
            write(f"o{n}", {"name": "v", field: value})
        store.commit()  # the transaction goes on: nothing failed on the server


# The server's own conversions of a number sent for a column of another type: a float
# for an integer column is rounded half to even, one for a numeric column cut to 15
# significant digits, and a real column reads back in its own precision; the state
# store's bulk_update stores what its update stores.
@pytest.mark.parametrize("data, expected", [
    ({"whole": 2.5, "exact": 0.1 + 0.2, "single": 2**31},
     {"whole": 2, "exact": decimal.Decimal("0.300000000000000"), "single": 2147483600.0}),
    ({"whole": 3.5, "exact": 1 / 3, "single": 0.1},
     {"whole": 4, "exact": decimal.Decimal("0.333333333333333"), "single": 0.1}),
    ({"whole": -0.5, "exact": 2.0**60, "single": 16777217},
     {"whole": 0, "exact": decimal.Decimal("1152921504606850000"), "single": 16777216.0}),
])
def test_the_servers_own_conversions_of_a_number(store, data, expected):
    for n, (name, write) in enumerate(writes(store)):
        store.begin()
        write(f"o{n}", {"name": "v", **data})
        store.commit()
        row = read(store, f"o{n}")
        assert {f: row[f] for f in expected} == expected, name


# The state store's bulk_update stores what update stores, value for value: each column of
# many objects at once, of one kind of value or of several (ints and floats, texts and
# Decimals), arrays of each shape, NULL items, None.
BULK_COLUMNS = {"name": "text", "whole": "integer", "exact": "numeric", "single": "real",
                "double": "double precision", "flag": "boolean", "label": "varchar(8)",
                "tags": "text[]", "counts": "integer[]", "grid": "integer[][]", "mood": "mood"}
BULK_ROWS = [
    {"whole": 2.5, "exact": 0.1 + 0.2, "single": 2**31, "double": 1, "flag": True, "label": "a b",
     "tags": ["a", "b c", 'q"', "x\\y", None, "NULL", "{,}", "é"], "counts": [1, -2, None, 2**30],
     "grid": [[1, 2], [3, None]], "mood": "ok", "name": 'é\'"{},'},
    {"whole": 3, "exact": decimal.Decimal("1.25"), "single": 0.1, "double": 0.1, "flag": None, "label": None,
     "tags": [], "counts": None, "grid": [[5]], "mood": None, "name": None},
    {"whole": -0.5, "exact": 2**70, "single": 16777217, "double": 2**53 + 1, "flag": False, "label": "12345678",
     "tags": None, "counts": [], "grid": [], "mood": "sad", "name": True},
    {"whole": None, "exact": 7, "single": None, "double": 2.5, "flag": True, "label": "",
     "tags": ["{a,b}"], "counts": [7], "grid": None, "mood": "ok", "name": ""},
    {"whole": "7", "exact": "1.5", "single": "2.5", "double": "1e300", "flag": "yes", "label": "abc",
     "tags": "{x,\"y z\"}", "counts": "{1,2}", "grid": "{{1},{2}}", "mood": "sad", "name": 5},
]


# The routes of bulk_update: the store's own, values prepared by a Python override (the
# rows route), the statement built by a Python override calling the store's builder.
@pytest.fixture(params=[PostgresStateConnection, ValuesInPython, StatementInPython],
                ids=lambda cls: cls.__name__)
def state(request, pg_server, registries):
    s = connected(request.param, pg_server, BULK_COLUMNS, "CREATE TYPE mood AS ENUM ('ok', 'sad')")
    yield s
    s.disconnect()


@pytest.mark.parametrize("columns", [list(BULK_COLUMNS), ["whole", "exact"], ["tags", "counts", "grid", "mood"]])
def test_bulk_update_stores_what_update_stores(state, columns):
    rows = [{c: row[c] for c in columns} for row in BULK_ROWS]
    state.begin()
    for k in range(len(rows)):
        for prefix in ("u", "b"):
            state.insert(thing(f"{prefix}{k}"), {"name": "v"})
    for k, row in enumerate(rows):
        state.update(thing(f"u{k}"), row)
    state.bulk_update([(thing(f"b{k}"), row) for k, row in enumerate(rows)])
    state.commit()
    for k in range(len(rows)):
        updated, bulk = read(state, f"u{k}"), read(state, f"b{k}")
        assert {c: bulk[c] for c in columns} == {c: updated[c] for c in columns}, k


# What update refuses, bulk_update refuses alike (the server's error), leaving the rows as
# they were: an int for an enum or an array column, a float for a boolean one, a text that
# is no number for an integer one.
@pytest.mark.parametrize("column, value", [("mood", 1), ("counts", 5), ("flag", 2.5), ("whole", "abc")])
def test_bulk_update_refuses_what_update_refuses(state, column, value):
    state.begin()
    state.insert(thing("a"), {"name": "v"})
    state.insert(thing("b"), {"name": "w"})
    state.commit()
    for write in (lambda: state.update(thing("a"), {column: value}),
                  lambda: state.bulk_update([(thing("a"), {column: value, "name": "x"}),
                                             (thing("b"), {"name": "y"})])):
        state.begin()
        with pytest.raises(OrvaneConnectionError, match="^Error executing query: "):
            write()
        state.rollback()
    assert [read(state, o)["name"] for o in ("a", "b")] == ["v", "w"]
