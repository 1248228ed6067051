"""Values the SQLite stores refuse before anything is written: one that SQLite would not
keep (NaN, which it stores as NULL), or one that its JSON functions could not read back
(NaN or an infinity inside a list or dictionary, a NUL inside one, which json_extract
ends the text at, a lone surrogate inside one, which it gives back as bytes that are not
UTF-8, and in a column declared JSON anything but JSON text, a finite number,
a boolean or None). Any of these, once stored, makes every nested query on its table
fail ("malformed JSON") or compare the wrong text. A lone surrogate anywhere in a text,
which has no UTF-8 form, cannot be sent at all. Refused with a ValueError naming the
caller's field (not the column the immutable store's schema map writes it under) and the
place inside it: single writes and bulk writes alike (all or nothing), the revert records
of the refused write taken back, the transaction going on."""
import math
import sqlite3

import pytest

from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.utils import Q

COLUMNS = {"name": "TEXT", "data": "JSON", "score": "REAL", "n": "INTEGER"}
# The immutable store writes each field under its column of the schema map.
COLUMN_OF = {"name": "name_c", "data": "data_c", "score": "score_c", "n": "n_c"}
STORES = {"historical": SqliteHistoricalConnection, "immutable": SqliteImmutableConnection}
# What the stores keep beside the refused values: an infinity in a REAL column, a float
# key NaN (its JSON text is the key "NaN"), and in a JSON column JSON text and numbers.
KEPT = [
    ("o1", {"name": "a", "data": {"city": "a", "x": 1.5, math.nan: 0}, "score": math.inf, "n": 1}),
    ("t1", {"data": ' {"city": "a", "x": 2, "y": [1e999]} '}),
    ("t2", {"data": 12, "score": -math.inf}),
    ("t3", {"data": 2.5}),
    ("t4", {"data": True}),
    ("t5", {"data": None}),
]


def person(object_id="", object_version="1"):
    return Address(class_name="Person", class_version="1", object_id=object_id,
                   object_version=object_version)


@pytest.fixture(params=list(STORES))
def store(request, tmp_path):
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1"])
    immutable = request.param == "immutable"
    for version in ("1", Versions.LATEST):
        TableSchemasManager.set_schemas_map("person", version, COLUMN_OF if immutable else {})
    conn = STORES[request.param]()
    conn.connect(tmp_path / "values.db")
    conn.prepare_connection()
    conn.table_schema_manager.create_table(
        "Person", "1", {COLUMN_OF[f] if immutable else f: t for f, t in COLUMNS.items()})
    conn.column = (lambda f: COLUMN_OF[f]) if immutable else (lambda f: f)
    conn.path = tmp_path / "values.db"
    yield conn
    conn.disconnect()
    ClassVersionManager.clear()
    TableSchemasManager.clear()


def metadata_of(where):
    return (Address.from_string("#metadata").model_copy(update={"object_id": where.to_string()}),
            {"address": where.model_dump(mode="json"), "prior_version": None, "is_deleted": False})


def put(store, object_id, data):
    store.put(person(object_id), data)
    store.put(*metadata_of(person(object_id)))


def bulk_put(store, items):
    store.bulk_put([(person(object_id), data) for object_id, data in items])
    store.bulk_put([metadata_of(person(object_id)) for object_id, _ in items])


def ids(store, conditions):
    return sorted(r["_object_id"] for r in store.query(person(), conditions=conditions))


def table(store):
    with sqlite3.connect(store.path) as db:
        return db.execute("SELECT partition_key FROM person_v_1 ORDER BY 1").fetchall()


def refused_write(store, write, data):
    """Runs `write` of `data` after one kept write in an open level: it must be refused
    with a ValueError, leaving the kept row, its record and the level as they were."""
    store.begin()
    for object_id, kept in KEPT:
        put(store, object_id, kept)
    records = [[r[0].object_id for r in level] for level in store._revert_data]
    with pytest.raises(ValueError) as refused:
        write(store, data)
    assert [[r[0].object_id for r in level] for level in store._revert_data] == records
    store.commit()
    store.on_transaction_complete()
    assert table(store) == sorted((object_id,) for object_id, _ in KEPT)
    # every nested query on the table still runs, and the kept values read back
    assert ids(store, Q(data__city="a")) == ["o1", "t1"]
    assert ids(store, Q(data__x__gt=1.0)) == ["o1", "t1"]
    scores = {r["_object_id"]: r["score"] for r in store.query(person())}
    assert (scores["o1"], scores["t2"]) == (math.inf, -math.inf)
    return str(refused.value)


WRITES = {
    "put": lambda store, data: put(store, "o2", data),
    "bulk_put": lambda store, data: bulk_put(store, [("o2", {"name": "b"}), ("o3", data), ("o4", {"n": 4})]),
}

# (value of `data`, what the message says, the place inside the value)
NESTED = {
    "NaN": ({"x": math.nan}, "NaN or an infinity", "['x']"),
    "Infinity": ([1, {"y": [math.inf]}], "NaN or an infinity", "[1]['y'][0]"),
    "-Infinity in a tuple": ({"t": (1, -math.inf)}, "NaN or an infinity", "['t'][1]"),
    "NUL in a text": ({"city": "a\0b"}, "a NUL character", "['city']"),
    "NUL in a key": ({"ok": 1, "k\0": 1}, "a NUL character", "[key 'k\\x00']"),
    "NUL deep in a list": ([{"k": ["x", "\0"]}], "a NUL character", "[0]['k'][1]"),
    # json_extract gives a lone surrogate back as bytes that are not UTF-8
    "lone surrogate in a text": ({"city": "a\ud800b"}, "a lone surrogate", "['city']"),
    "lone surrogate in a key": ({"k\udc00": 1}, "a lone surrogate", "[key 'k\\udc00']"),
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("value, says, place", NESTED.values(), ids=list(NESTED))
def test_a_nested_value_the_json_functions_cannot_read_is_refused(store, write, value, says, place):
    message = refused_write(store, WRITES[write], {"name": "b", "data": value})
    assert message.startswith(f"The value of field 'data' must not hold {says}"), message
    assert f" at {place}" in message, message


def _tuples(depth):
    value = 1
    for _ in range(depth):
        value = (value,)
    return value


# Lists, tuples and dicts nested more than 100 deep, the value's own level included:
# reading one back takes a Python call per level. In a JSON text the place is read
# from the text itself (brackets and commas inside its strings are text).
DEEP = {
    "tuples in a list": ([_tuples(100)], "[0]" * 100),
    "a JSON text": ('{"a": [0, "],[", ' + '{"k\\"\\u00e9": ' * 99 + "1" + "}" * 99 + "]}",
                    "['a'][2]" + "['k\"\u00e9']" * 98),
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("value, place", DEEP.values(), ids=list(DEEP))
def test_a_value_nested_too_deep_is_refused_naming_the_place(store, write, value, place):
    message = refused_write(store, WRITES[write], {"name": "b", "data": value})
    assert message == ("The value of field 'data' must not nest lists and dicts more than 100 deep "
                       f"(reading it back takes a Python call per level), at {place}")


# A text for a column declared JSON: SQLite keeps any text there, and its JSON functions
# then fail on it for every row of the table.
NOT_JSON = {
    "not JSON": ("abc", "must be JSON text"),
    "empty": ("", "must be JSON text"),
    "NaN in the text": ('{"x": NaN}', "must not hold NaN or an infinity"),
    "-Infinity in the text": ("[-Infinity]", "must not hold NaN or an infinity"),
    "an escaped NUL in the text": ('{"city": "a\\u0000b"}', "must not hold a NUL character"),
    "an escaped lone surrogate in the text": ('{"city": "a\\ud800b"}', "must not hold a lone surrogate"),
    "bytes": (b"{}", "must be JSON text"),
    "an infinity": (math.inf, "must be JSON text"),
    "a text enumeration member": (Versions.LATEST, "must be JSON text"),
}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("value, says", NOT_JSON.values(), ids=list(NOT_JSON))
def test_a_json_column_takes_only_what_the_json_functions_read(store, write, value, says):
    message = refused_write(store, WRITES[write], {"name": "b", "data": value})
    assert message.startswith("The value of field 'data' "), message
    assert says in message, message



# A JSON text that is a number, for a column declared JSON: its numeric affinity stores
# the text as a number (every JSON number text, spaces around it included), which reads
# back changed: an infinity that no nested query can read, digits beyond 64 bits rounded,
# "2.0" and "1E2" as an int, a fraction as SQLite rounds it. Only a 64-bit integer's text
# reads back as the text reads.
NUMBER_TEXTS = ["1e400", "-1e400", "12345678901234567890123", "9223372036854775808",
                "-9223372036854775809", "1E2", "2.0", " -0.0 ", "1.5", "2.2606631148481385e-299"]
INTEGER_TEXTS = {"i1": "12", "i2": " -0 ", "i3": "9223372036854775807", "i4": "-9223372036854775808"}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("text", NUMBER_TEXTS)
def test_a_json_text_of_a_number_the_column_would_change_is_refused(store, write, text):
    message = refused_write(store, WRITES[write], {"name": "b", "data": text})
    assert message == ("The value of field 'data' for a JSON column must not "
                       "be a JSON text of a number other than a 64-bit integer (the column would "
                       f"store it as a number, which reads back changed): {text!r}")
    store.begin()
    bulk_put(store, [(object_id, {"data": t}) for object_id, t in INTEGER_TEXTS.items()])
    store.commit()
    read = {r["_object_id"]: r["data"] for r in store.query(person(), conditions=Q(name__isnull=True))}
    assert {i: read[i] for i in INTEGER_TEXTS} == {i: int(t) for i, t in INTEGER_TEXTS.items()}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("field", ["score", "n"])
def test_nan_in_a_column_is_refused_naming_the_field(store, write, field):
    # SQLite stores a NaN it is given as NULL
    message = refused_write(store, WRITES[write], {"name": "b", field: math.nan})
    assert message.startswith(f"The value of field '{field}' must not be NaN"), message


# A lone surrogate in a text bound as it is (a plain column's value, an object id): a
# str holding one has no UTF-8 form, so it could not be sent.
BAD = "a\ud800b"
TEXT_WRITES = {
    "put": (lambda store: put(store, "o2", {"name": BAD}), "name"),
    "put, JSON column": (lambda store: put(store, "o2", {"data": '"a"', "n": 1, "name": BAD}), "name"),
    "put, object id": (lambda store: store.put(person(BAD), {"name": "b"}), "object_id"),
    "put, object version": (lambda store: store.put(person("o2", BAD), {"name": "b"}), "object_version"),
    "bulk_put": (lambda store: bulk_put(store, [("o2", {"name": "b"}), ("o3", {"name": BAD})]), "name"),
    "bulk_put, other keys": (lambda store: bulk_put(store, [("o2", {"n": 2}), ("o3", {"name": BAD})]), "name"),
    "bulk_put, object id": (lambda store: store.bulk_put([(person("o2"), {"name": "b"}), (person(BAD), {"name": "c"})]),
                            "object_id"),
}


@pytest.mark.parametrize("case", TEXT_WRITES)
def test_a_lone_surrogate_in_a_text_is_refused_naming_the_field(store, case):
    write, field = TEXT_WRITES[case]
    message = refused_write(store, lambda store, _: write(store), None)
    assert message == f"The value of field '{field}' must not hold a lone surrogate (a text holding one has no UTF-8 form): {BAD!r}"



# Filters: the nested value a filter is compared with is read by the same JSON functions.
# Every refusal names the field as the caller wrote it (not its column in the immutable
# store). A lone surrogate cannot be sent in any filter's value.
SURROGATE = "a lone surrogate"
FILTERS = {
    "nested text with a NUL": (Q(data__city="a\0b"), "data__city", "a NUL character"),
    "nested neq text with a NUL": (Q(data__city__neq="a\0b"), "data__city", "a NUL character"),
    "nested gt a NUL": (Q(data__city__gt="\0"), "data__city", "a NUL character"),
    "nested LIKE a NUL": (Q(data__city__startswith="a\0"), "data__city", "a NUL character"),
    **{f"{lookup} a lone surrogate": (Q(**{f"name__{lookup}": BAD}), "name", SURROGATE)
       for lookup in ("eq", "neq", "gt", "gte", "lt", "lte", "contains", "icontains", "startswith",
                      "istartswith", "endswith", "iendswith")},
    "IN a lone surrogate": (Q(name__in=["a", BAD]), "name", SURROGATE),
    "nested a lone surrogate": (Q(data__city=BAD), "data__city", SURROGATE),
    "deeper nested LIKE a lone surrogate": (Q(data__a__b__contains=BAD), "data__a__b", SURROGATE),
    "a lone surrogate in an OR": (Q(name="a") | Q(n__gt=1, data__city__neq=BAD), "data__city", SURROGATE),
    "IN a NUL": (Q(name__in=["a", "a\0"]), "name", "a NUL character"),
    "nested IN an infinity": (Q(data__x__in=[1.5, math.inf]), "data__x", "NaN or an infinity"),
    "NaN": (Q(score=math.nan), "score", "must not be NaN"),
    "nested NaN": (Q(data__x__neq=math.nan), "data__x", "must not be NaN"),
}


@pytest.mark.parametrize("conditions, field, says", FILTERS.values(), ids=list(FILTERS))
def test_a_filter_value_the_engine_cannot_compare_is_refused(store, conditions, field, says):
    store.begin()
    put(store, "o1", KEPT[0][1])
    store.commit()
    for call in (store.query, store.count):
        with pytest.raises(ValueError) as refused:
            call(person(), conditions=conditions)
        message = str(refused.value)
        assert message.startswith(f"The value of field '{field}' "), message
        assert says in message, message


@pytest.mark.parametrize("write", WRITES)
def test_the_writes_keep_to_the_table_as_described_whatever_a_caller_does_to_its_dict(store, write):
    # the dict that _describe_table gave, changed in place at the same size after a write:
    # the writes check and keep the columns as the table has them
    store.begin()
    put(store, "o1", {"name": "a", "n": 1})
    described = store._describe_table("person_v_1")
    described[store.column("name")] = "JSON"
    del described[store.column("n")]
    described["other"] = "TEXT"
    WRITES[write](store, {"name": "b", "n": 5})
    store.commit()
    with sqlite3.connect(store.path) as db:
        stored = db.execute(f"SELECT {store.column('name')}, {store.column('n')} FROM person_v_1 "
                            f"WHERE {store.column('n')} = 5").fetchall()
    assert stored == [("b", 5)]
