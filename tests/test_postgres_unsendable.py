"""Texts that cannot be sent to PostgreSQL (a lone surrogate has no UTF-8 form). A value
(of a write, an object id, a filter's value or LIKE pattern) is refused before anything
reaches the server, naming the caller's field: `OrvaneConnectionError` "Value refused
before anything was sent: field '<field>' holds a lone surrogate: ..." with the encoding
error as its cause. In a name (a filter's field name or nested key, an ordering, a class
name) or a statement text, the statement fails as any failing statement does,
"Error executing query: ..." with the encoding error as its cause, before anything
reaches the server. Either way nothing is written and the open transaction goes on. A
name written bare (a savepoint name, a selected or ordering field, a state-store filter
field) must be a plain identifier and gets that check's `ValueError` instead."""
import datetime
import decimal
import json
import math
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.reference import Reference
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.utils import Q

BAD = "a\ud800b"
COLUMNS = {"name": "text", "data": "json", "doc": "jsonb"}
STORES = [PostgresHistoricalConnection, PostgresImmutableConnection, PostgresStateConnection]


def person(object_id="", object_version=""):
    return Address(class_name="Person", class_version="1", object_id=object_id,
                   object_version=object_version)


@pytest.fixture
def registries():
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1"])
    for version in ("1", Versions.LATEST):
        TableSchemasManager.set_schemas_map("person", version, {"name": "name_column"})
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


def open_store(cls, pg_server):
    database = pg_server.create_database(f"unsendable_{uuid.uuid4().hex[:12]}")
    store = cls()
    store.connect(host="127.0.0.1", port=pg_server.port, user=pg_server.user,
                  password=pg_server.password, database=database)
    store.prepare_connection()
    if cls is PostgresStateConnection:
        store.table_schema_manager.create_table("Person", COLUMNS)
    else:
        store.table_schema_manager.create_table("Person", "1", COLUMNS)
    return store


@pytest.fixture
def store(request, pg_server, registries):
    s = open_store(request.param, pg_server)
    yield s
    s.disconnect()


class Field(str):
    """The caller's field a refused value is named by."""


def assert_unsendable(failed, statement_start):
    """The failed statement (starting `statement_start`), or the value refused naming its `Field`."""
    message = str(failed.value)
    if isinstance(statement_start, Field):
        expected = f"Value refused before anything was sent: field '{statement_start}' holds a lone surrogate: "
        assert message.startswith(expected), message
    else:
        assert message.startswith("Error executing query: " + statement_start), message
    assert type(failed.value.__cause__) is UnicodeEncodeError


def rows(store):
    """(object id, name) of every stored row."""
    table, name = {PostgresHistoricalConnection: ("person_v_1", "name"),
                   PostgresImmutableConnection: ("person_v_1", "name_column"),
                   PostgresStateConnection: ("person", "name")}[type(store)]
    return store.execute(f'SELECT partition_key, "{name}" FROM "{table}" ORDER BY 1').fetchall()


# (case, what fails: the refused value's field, or the start of the unsendable statement, call)
VERSION_WRITES = [
    ("value", Field("name"), lambda s: s.put(person("o2", "1"), {"name": BAD})),
    ("object id", Field("object_id"), lambda s: s.put(person(BAD, "1"), {"name": "b"})),
    ("bulk item", Field("name"), lambda s: s.bulk_put([(person("o2", "1"), {"name": "b"}),
                                                       (person("o3", "1"), {"name": BAD})])),
    ("bulk object id", Field("object_id"), lambda s: s.bulk_put([(person("o2", "1"), {"name": "b"}),
                                                                 (person(BAD, "1"), {"name": "c"})])),
    ("filter", Field("name"), lambda s: s.query(person(), conditions=Q(name=BAD))),
    ("nested filter", Field("data__k"), lambda s: s.query(person(), conditions=Q(data__k=BAD))),
    ("count filter", Field("name"), lambda s: s.count(person(), conditions=Q(name=BAD))),
]


@pytest.mark.parametrize("store", STORES[:2], indirect=True)
@pytest.mark.parametrize("case, statement, call", VERSION_WRITES, ids=[c[0] for c in VERSION_WRITES])
def test_version_stores(store, case, statement, call):
    store.begin()
    store.put(person("o1", "1"), {"name": "a"})
    before = rows(store)
    with pytest.raises(OrvaneConnectionError) as failed:
        call(store)
    assert_unsendable(failed, statement)
    store.commit()
    assert rows(store) == before == [("o1", "a")]


@pytest.mark.parametrize("store", STORES[:1], indirect=True)
def test_json_values_travel_escaped(store):
    # JSON text escapes every non-ASCII character: one beyond U+FFFF goes as a surrogate
    # pair, which the server reads back as that character
    store.begin()
    store.put(person("o1", "1"), {"data": {"k": "a\U0001F600b"}})
    store.commit()
    stored = store.execute('SELECT data FROM "person_v_1"').fetchall()
    assert [json.loads(text) for text, in stored] == [{"k": "a\U0001F600b"}]
    assert store.execute('SELECT data->>%s FROM "person_v_1"', "k").fetchall() == [("a\U0001F600b",)]


STATE_WRITES = [
    ("value", Field("name"), lambda s: s.insert(person("o2"), {"name": BAD})),
    ("object id", Field("object_id"), lambda s: s.insert(person(BAD), {"name": "b"})),
    ("bulk item", Field("name"), lambda s: s.bulk_insert([(person("o2"), {"name": "b"}),
                                                          (person("o3"), {"name": BAD})])),
    ("bulk object id", Field("object_id"), lambda s: s.bulk_insert([(person("o2"), {"name": "b"}),
                                                                    (person(BAD), {"name": "c"})])),
    ("update value", Field("name"), lambda s: s.update(person("o1"), {"name": BAD})),
    ("update id", Field("object_id"), lambda s: s.update(person(BAD), {"name": "b"})),
    ("bulk update", Field("name"), lambda s: s.bulk_update([(person("o1"), {"name": BAD})])),
    ("bulk update id", Field("object_id"), lambda s: s.bulk_update([(person("o1"), {"name": "b"}),
                                                                    (person(BAD), {"name": "c"})])),
    ("delete id", Field("object_id"), lambda s: s.delete(person(BAD))),
    ("bulk delete id", Field("object_id"), lambda s: s.bulk_delete([person("o1"), person(BAD)])),
    ("filter", Field("name"), lambda s: s.query(person(), conditions=Q(name=BAD))),
    ("count filter", Field("name"), lambda s: s.count(person(), conditions=Q(name=BAD))),
]


@pytest.mark.parametrize("store", STORES[2:], indirect=True)
@pytest.mark.parametrize("case, statement, call", STATE_WRITES, ids=[c[0] for c in STATE_WRITES])
def test_state_store(store, case, statement, call):
    store.begin()
    store.insert(person("o1"), {"name": "a"})
    with pytest.raises(OrvaneConnectionError) as failed:
        call(store)
    assert_unsendable(failed, statement)
    # the level keeps the one insert made before
    assert [entry[1].object_id for entry in store._revert_data[-1]] == ["o1"]
    store.commit()
    assert rows(store) == [("o1", "a")]


@pytest.mark.parametrize("store", STORES, indirect=True)
@pytest.mark.parametrize("name", [BAD, "a b", "x;COMMIT", "1st", ""])
def test_savepoint_name_must_be_a_plain_identifier(store, name):
    store.begin()
    store._savepoint_name = lambda: name
    with pytest.raises(ValueError, match="^Savepoint name '.*' is not a plain SQL identifier$") as failed:
        store.begin()
    assert name in str(failed.value)
    assert store._savepoints == []  # the name was refused before it was kept or sent
    assert len(store._revert_data) == 1  # and the refused level was not left open
    # nothing failed on the server: the transaction commits
    store.commit()
    assert store._revert_data == []


def write_one(store, object_id):
    if isinstance(store, PostgresStateConnection):
        store.insert(person(object_id), {"name": "a"})
    else:
        store.put(person(object_id, "1"), {"name": "a"})


@pytest.mark.parametrize("store", STORES, indirect=True)
def test_refused_savepoint_name_keeps_the_outer_levels(store):
    """An inner begin whose name is refused opens nothing: the inner level the caller
    then opens and rolls back is a savepoint, and the outer write commits."""
    store.begin()
    write_one(store, "o1")
    names = iter(["x;COMMIT", "good_name"])
    store._savepoint_name = lambda: next(names)
    with pytest.raises(ValueError):
        store.begin()
    store.begin()
    write_one(store, "o2")
    store.rollback()
    store.commit()
    assert rows(store) == [("o1", "a")]


# (case, call, what fails: the start of the unsendable statement, or the ValueError of
# a name written bare; per store where it differs: the state store writes a filter's
# field bare)
QUOTED, BARE = "quoted", "bare"
REFUSALS = [
    *[(f"{lookup} value", lambda s, lookup=lookup: s.query(person(), conditions=Q(**{f"name__{lookup}": BAD})),
       Field("name")) for lookup in ("contains", "icontains", "startswith", "istartswith", "endswith", "iendswith",
                                     "neq", "gt", "gte", "lt", "lte")],
    ("count with a LIKE value", lambda s: s.count(person(), conditions=Q(name__startswith=BAD)), Field("name")),
    ("nested LIKE value", lambda s: s.query(person(), conditions=Q(data__k__contains=BAD)), Field("data__k")),
    ("nested neq value", lambda s: s.query(person(), conditions=Q(data__a__b__neq=BAD)), Field("data__a__b")),
    ("field name", lambda s: s.query(person(), conditions=Q(**{"na\ud800me": "x"})),
     {QUOTED: "SELECT", BARE: ValueError}),
    ("nested key", lambda s: s.query(person(), conditions=Q(**{"data__k\ud800": "x"})), "SELECT"),
    ("ordering field", lambda s: s.query(person(), order_by=[OrderBy("na\ud800me")]), ValueError),
    ("nested ordering key", lambda s: s.query(person(), order_by=[OrderBy("data__k\ud800")]), "SELECT"),
    ("selected field", lambda s: s.query(person(), query_specifier=QuerySpecifier(only=["na\ud800me"])),
     ValueError),
    ("class name, query", lambda s: s.query(CLASS_BAD()), "SELECT"),
    ("class name, count", lambda s: s.count(CLASS_BAD()), "SELECT"),
    ("class name, write", lambda s: (s.insert(CLASS_BAD("o2"), {"name": "b"}) if isinstance(s, PostgresStateConnection)
                                     else s.put(CLASS_BAD("o2", "1"), {"name": "b"})), "SELECT"),
]


def CLASS_BAD(object_id="", object_version=""):
    return Address(class_name="Pe\ud800rson", class_version="1", object_id=object_id,
                   object_version=object_version)


@pytest.mark.parametrize("store", STORES, indirect=True)
@pytest.mark.parametrize("case, call, expected", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_names_and_patterns(store, case, call, expected):
    ClassVersionManager.register_class_versions("Pe\ud800rson", ["1"])
    state = isinstance(store, PostgresStateConnection)
    if isinstance(expected, dict):
        expected = expected[BARE if state else QUOTED]
    store.begin()
    if state:
        store.insert(person("o1"), {"name": "a"})
    else:
        store.put(person("o1", "1"), {"name": "a"})
    if expected is ValueError:
        with pytest.raises(ValueError, match="^Field name 'na\ud800me' is not a plain SQL identifier$"):
            call(store)
    else:
        with pytest.raises(OrvaneConnectionError) as failed:
            call(store)
        assert_unsendable(failed, expected)
    store.commit()  # nothing reached the server: the transaction commits
    assert rows(store) == [("o1", "a")]


@pytest.mark.parametrize("store", STORES, indirect=True)
@pytest.mark.parametrize("query, args, message", [
    ("SELECT %s", (BAD,), "SELECT %s with args: ('a\\ud800b',)"),
    ("SELECT %s, %s", (1, [["x", BAD]]), "SELECT %s, %s with args: (1, [['x', 'a\\ud800b']])"),
    ("SELECT 'a\ud800b'", (), "SELECT 'a\ud800b' with args: ()"),
])
def test_execute(store, query, args, message):
    with pytest.raises(OrvaneConnectionError) as failed:
        store.execute(query, *args)
    assert str(failed.value) == "Error executing query: " + message
    assert type(failed.value.__cause__) is UnicodeEncodeError
    assert store.execute("SELECT 1").fetchall() == [(1,)]


def test_sqlite_lets_the_encoding_error_through(tmp_path):
    store = SqliteHistoricalConnection()
    store.connect(str(tmp_path / "s.db"))
    for query, args in [("SELECT ?", (BAD,)), ("SELECT 'a\ud800b'", ())]:
        with pytest.raises(UnicodeEncodeError):
            store.execute(query, *args)
    store.disconnect()


# A NUL or a lone surrogate inside a list or dictionary value: the server would keep it in
# the json column as \u0000 or \ud800, and every nested condition on that column would
# then fail for the whole table ("unsupported Unicode escape sequence", "invalid input
# syntax for type json"). It is refused before anything is recorded or sent, naming the
# field and the place inside the value; the open transaction goes on.
NUL, SURROGATE = ("a NUL character", "22021"), ("a lone surrogate", "22P02")
UNREADABLE = {  # id: (value, what it holds, its place)
    "NUL in a text": ({"k": "a\0b"}, NUL, "['k']"),
    "NUL in a key": ({"k\0": 1}, NUL, r"[key 'k\x00']"),
    "NUL deep in a list": ([1, {"k": ["x", "\0"]}], NUL, "[1]['k'][1]"),
    "surrogate in a text": ({"k": "a\ud800b"}, SURROGATE, "['k']"),
    "surrogate in a key": ({"k": {"j\udc00": 1}}, SURROGATE, r"['k'][key 'j\udc00']"),
    # two code points of a Python str that the server would read as one character
    "surrogates of a pair": (["\ud83d\ude00"], SURROGATE, "[0]"),
    # stored as its JSON text, which escapes the NUL
    "NUL in a reference's object id": (Reference(ref=Address(class_name="Person", class_version="1",
                                                             object_id="a\0b", object_version="1")),
                                       NUL, "['ref']['object_id']"),
}
TEXTS = {"NUL in a text for json": ("a\0b", NUL), "surrogate in a text for json": ("a\ud800b", SURROGATE)}
CASES = {**{k: (v, what, f" at {place}") for k, (v, what, place) in UNREADABLE.items()},
         **{k: (v, what, "") for k, (v, what) in TEXTS.items()}}
VALUE_REFUSED = "Value refused before anything was sent: "
# The six characters \u0000 written in a text are no NUL: kept as they are, nested or not.
ESCAPE_AS_TEXT = {"k": "\\u0000", "\\u0000": 1}


def assert_refused(failed, value, what, place, field="data"):
    """The refusal before anything was sent, naming the field and the place."""
    (text, sqlstate) = what
    assert str(failed.value) == f"{VALUE_REFUSED}field '{field}'{place} holds {text}: {value!r}"
    cause = failed.value.__cause__
    assert type(cause).__name__ == "PostgresError" and cause.sqlstate == sqlstate


def assert_text_sent_as_is(failed, value, what, field="data"):
    """A text bound as it is: refused as a text parameter holding a NUL, or as one with
    no UTF-8 form, naming the field."""
    assert str(failed.value) == f"{VALUE_REFUSED}field '{field}' holds {what[0]}: {value!r}"
    cause = failed.value.__cause__
    if what is NUL:
        assert type(cause).__name__ == "PostgresError" and cause.sqlstate == "22021"
    else:
        assert type(cause) is UnicodeEncodeError


def records(store):
    return [[entry[-2].object_id for entry in level] for level in store._revert_data]


def refused_write(store, write, case, as_given):
    """`write` of the case's value is refused before anything was recorded or sent: as a
    text bound as it is when the write sends a text `as_given`, else as what its JSON
    text holds; the level's one earlier write (of o1) commits."""
    value, what, place = CASES[case]
    with pytest.raises(OrvaneConnectionError) as failed:
        write(store, value)
    if isinstance(value, str) and as_given:
        assert_text_sent_as_is(failed, value, what)
    else:
        assert_refused(failed, value, what, place)
    assert records(store) == [["o1"]]
    store.commit()
    assert rows(store) == [("o1", "a")]


VERSION_NUL_WRITES = {
    "put": lambda s, v: s.put(person("o2", "1"), {"name": "b", "data": v}),
    "bulk_put": lambda s, v: s.bulk_put([(person("o2", "1"), {"name": "b"}), (person("o3", "1"), {"data": v})]),
}


@pytest.mark.parametrize("store", STORES[:2], indirect=True)
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("write", VERSION_NUL_WRITES)
def test_version_stores_refuse_unreadable_json(store, case, write):
    store.begin()
    store.put(person("o1", "1"), {"name": "a", "data": ESCAPE_AS_TEXT})
    # only the historical store's put writes a text for a json column as its JSON
    # text; elsewhere it is sent as it is
    refused_write(store, VERSION_NUL_WRITES[write], case,
                  as_given=write == "bulk_put" or isinstance(store, PostgresImmutableConnection))
    assert store.execute('SELECT data FROM "person_v_1"').fetchall() == [(json.dumps(ESCAPE_AS_TEXT),)]


STATE_NUL_WRITES = {
    "insert": lambda s, v: s.insert(person("o2"), {"name": "b", "data": v}),
    "update": lambda s, v: s.update(person("o1"), {"name": "b", "data": v}),
    "bulk_insert": lambda s, v: s.bulk_insert([(person("o2"), {"name": "b"}), (person("o3"), {"data": v})]),
    "bulk_update": lambda s, v: s.bulk_update([(person("o1"), {"name": "b", "data": v})]),
}


@pytest.mark.parametrize("store", STORES[2:], indirect=True)
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("write", STATE_NUL_WRITES)
def test_state_store_refuses_unreadable_json(store, case, write):
    store.begin()
    store.insert(person("o1"), {"name": "a", "data": ESCAPE_AS_TEXT})
    # a text goes into a json column as its JSON text, except in bulk_insert, which
    # sends it as it is
    refused_write(store, STATE_NUL_WRITES[write], case, as_given=write == "bulk_insert")
    assert store.count(person(), conditions=Q(data__k="\\u0000")) == 1
    # the refusal is the writes': the value's own preparation gives its JSON text
    assert store.process_value_before_insert("a\0b", "json") == '"a\\u0000b"'


@pytest.mark.parametrize("store", STORES[2:], indirect=True)
@pytest.mark.parametrize("field, items", [
    ("name", [(person("o1"), {"name": "b\0"})]),
    ("object_id", [(person("o1"), {"name": "b"}), (person("b\0"), {"name": "c"})]),
], ids=["value", "object id"])
def test_state_store_refuses_a_nul_in_an_array_parameter(store, field, items):
    # bulk_update sends each column's values, and the object ids, as one array: a text
    # holding a NUL is refused as a text parameter is (libpq would cut the array's text
    # there)
    store.begin()
    store.insert(person("o1"), {"name": "a"})
    with pytest.raises(OrvaneConnectionError) as failed:
        store.bulk_update(items)
    assert_text_sent_as_is(failed, "b\0", NUL, field=field)
    store.commit()
    assert rows(store) == [("o1", "a")]


# A text written as it is into a json column (its JSON text) whose escapes stand for a
# NUL or a lone surrogate: the server keeps it and then cannot read it back, so it is
# refused as the values above are. An escaped backslash before u0000, a surrogate pair
# and any text for a text column are no such escapes.
JSON_TEXTS = {  # id: (JSON text, what it holds, its place)
    "escape of a NUL": ('{"k": "a\\u0000b"}', NUL, "['k']"),
    "escape of a NUL in a key": ('{"k\\u0000": 1}', NUL, "[key 'k\\x00']"),
    "escape of a NUL after an escaped backslash": ('["\\\\\\u0000"]', NUL, "[0]"),
    "escape of a lone high surrogate": ('{"k": ["\\ud800x"]}', SURROGATE, "['k'][0]"),
    "escape of a lone low surrogate": ('"\\uDC00"', SURROGATE, ""),
    "escapes of a pair the wrong way round": ('"\\udc00\\ud800"', SURROGATE, ""),
}
JSON_TEXTS_KEPT = ['{"k": "\\\\u0000"}', '"\\ud83d\\ude00"', '"\\\\ud800"']
TEXT_AS_GIVEN = {
    "historical bulk_put": (STORES[0], lambda s, v: s.bulk_put([(person("o2", "1"), {"name": "b"}),
                                                               (person("o3", "1"), {"data": v})])),
    "immutable put": (STORES[1], lambda s, v: s.put(person("o2", "1"), {"name": "b", "data": v})),
    "immutable bulk_put": (STORES[1], lambda s, v: s.bulk_put([(person("o2", "1"), {"name": "b"}),
                                                              (person("o3", "1"), {"data": v})])),
    "state bulk_insert": (STORES[2], lambda s, v: s.bulk_insert([(person("o2"), {"name": "b"}),
                                                                (person("o3"), {"data": v})])),
}


def opened_write(writes, name, pg_server):
    """The store of the write `name` of `writes` (id: (store class, write)) and the write;
    the store closed after."""
    cls, write = writes[name]
    s = open_store(cls, pg_server)
    yield s, write
    s.disconnect()


@pytest.fixture
def given(request, pg_server, registries):
    yield from opened_write(TEXT_AS_GIVEN, request.param, pg_server)


@pytest.mark.parametrize("given", TEXT_AS_GIVEN, indirect=True)
@pytest.mark.parametrize("case", JSON_TEXTS)
def test_json_text_written_as_given_is_refused(given, case):
    store, write = given
    text, what, place = JSON_TEXTS[case]
    store.begin()
    write_one(store, "o1")
    with pytest.raises(OrvaneConnectionError) as failed:
        write(store, text)
    assert_refused(failed, text, what, f" at {place}" if place else "")
    store.commit()
    assert rows(store) == [("o1", "a")]


@pytest.mark.parametrize("given", TEXT_AS_GIVEN, indirect=True)
@pytest.mark.parametrize("text", JSON_TEXTS_KEPT)
def test_json_text_written_as_given_without_such_escapes_is_kept(given, text):
    store, write = given
    table = "person" if isinstance(store, PostgresStateConnection) else "person_v_1"
    store.begin()
    write(store, text)
    store.commit()
    # kept as it was given, and read as text by the server's JSON functions
    (stored, read), = store.execute(f'SELECT data::text, data #>> %s FROM "{table}" WHERE data IS NOT NULL',
                                    "{}").fetchall()
    value = json.loads(text)
    assert stored == text and read == (value if isinstance(value, str) else text)


# A float for a json column, in the writes that prepare json values: written as its JSON
# text, a JSON number that reads back as the float (the server refuses a float bound for
# a json column, which spoils the open transaction). NaN and the infinities, which JSON
# has not, are refused before anything is sent, naming the field. The level's earlier
# writes commit either way.
FLOATS = [1.5, -0.0, 0.1, 1e300, 5e-324, 2.2606631148481385e-299]
FLOAT_WRITES = {  # id: (store class, its table, write of a value at an object id written by write_one)
    "historical put": (STORES[0], "person_v_1",
                       lambda s, i, v: s.put(person(i, "2"), {"name": "b", "data": v})),
    "state insert": (STORES[2], "person", lambda s, i, v: s.insert(person(i + "_new"), {"data": v})),
    "state update": (STORES[2], "person", lambda s, i, v: s.update(person(i), {"data": v})),
    "state bulk_update": (STORES[2], "person", lambda s, i, v: s.bulk_update([(person(i), {"data": v})])),
}


@pytest.fixture
def float_write(request, pg_server, registries):
    cls, table, write = FLOAT_WRITES[request.param]
    s = open_store(cls, pg_server)
    yield s, table, write
    s.disconnect()


@pytest.mark.parametrize("float_write", FLOAT_WRITES, indirect=True)
def test_a_float_for_a_json_column_is_kept_as_a_json_number(float_write):
    store, table, write = float_write
    ids = [f"f{n}" for n in range(len(FLOATS))]
    store.begin()
    for object_id, value in zip(ids, FLOATS):
        write_one(store, object_id)
        write(store, object_id, value)
    store.commit()
    stored = store.execute(f'SELECT data::text FROM "{table}" WHERE data IS NOT NULL '
                           'ORDER BY partition_key').fetchall()
    assert [repr(json.loads(text)) for text, in stored] == [repr(v) for v in FLOATS]


@pytest.mark.parametrize("float_write", FLOAT_WRITES, indirect=True)
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan], ids=["inf", "-inf", "nan"])
def test_a_non_finite_float_for_a_json_column_is_refused_before_sending(float_write, value):
    store, _, write = float_write
    store.begin()
    write_one(store, "o1")
    with pytest.raises(OrvaneConnectionError) as failed:
        write(store, "o1", value)
    assert str(failed.value) == f"Value refused before anything was sent: field 'data' holds NaN or an infinity: {value!r}"
    cause = failed.value.__cause__
    assert type(cause).__name__ == "PostgresError" and cause.sqlstate == "22P02"
    assert records(store) == [["o1"]]
    store.commit()
    assert rows(store) == [("o1", "a")]


# A value the driver sends as a number, a boolean or bytes, for a json column, in the
# writes that send values as given: the server refuses it there ("column ... is of type
# json but expression is of type double precision") and would spoil the open
# transaction. It is refused before anything is recorded or sent, naming the field and
# the type it would be sent as; the level's earlier write commits.
NOT_TEXT = {  # id: (value, the type it would be sent as)
    "float": (1.5, "double precision"),
    "-0.0": (-0.0, "double precision"),
    "inf": (math.inf, "double precision"),
    "nan": (math.nan, "double precision"),
    "int": (7, "bigint"),
    "bool": (True, "boolean"),
    "int beyond 64 bits": (2 ** 70, "numeric"),
    "decimal": (decimal.Decimal("1.5"), "numeric"),
    "date": (datetime.date(2020, 1, 2), "bigint"),  # its epoch seconds
    "bytes": (b"x", "bytea"),
}


# The same values for a jsonb column, which no write prepares, in every write, and those
# that a write preparing json values leaves as they are (a decimal, a date, bytes) for a
# json column: refused alike. The state store's bulk_update, which sends each column's
# values as one array, checks them as update does.
WRITES = {  # id: (store class, write of `value` into the field `field`)
    "historical put": (STORES[0], lambda s, f, v: s.put(person("o2", "1"), {"name": "b", f: v})),
    "historical bulk_put": (STORES[0], lambda s, f, v: s.bulk_put([(person("o2", "1"), {"name": "b"}),
                                                                  (person("o3", "1"), {f: v})])),
    "immutable put": (STORES[1], lambda s, f, v: s.put(person("o2", "1"), {"name": "b", f: v})),
    "immutable bulk_put": (STORES[1], lambda s, f, v: s.bulk_put([(person("o2", "1"), {"name": "b"}),
                                                                 (person("o3", "1"), {f: v})])),
    "state insert": (STORES[2], lambda s, f, v: s.insert(person("o2"), {"name": "b", f: v})),
    "state update": (STORES[2], lambda s, f, v: s.update(person("o1"), {f: v})),
    "state bulk_insert": (STORES[2], lambda s, f, v: s.bulk_insert([(person("o2"), {"name": "b"}),
                                                                   (person("o3"), {f: v})])),
    "state bulk_update": (STORES[2], lambda s, f, v: s.bulk_update([(person("o1"), {"name": "b"}),
                                                                   (person("o1"), {f: v})])),
}
PREPARED_FOR_JSON = {"float", "-0.0", "inf", "nan", "int", "bool", "int beyond 64 bits"}
TYPED = [pytest.param(write, field, case, id=f"{write}-{field}-{case}")
         for write in WRITES for field in ("doc", "data") for case in NOT_TEXT
         if field == "doc" or write in TEXT_AS_GIVEN or case not in PREPARED_FOR_JSON]


@pytest.fixture
def typed_write(request, pg_server, registries):
    yield from opened_write(WRITES, request.param, pg_server)


@pytest.mark.parametrize("typed_write, field, case", TYPED, indirect=["typed_write"])
def test_a_value_not_sent_as_text_for_a_json_column_is_refused_before_sending(typed_write, field, case):
    store, write = typed_write
    value, type_name = NOT_TEXT[case]
    store.begin()
    write_one(store, "o1")
    with pytest.raises(OrvaneConnectionError) as failed:
        write(store, field, value)
    assert str(failed.value) == f"{VALUE_REFUSED}field '{field}' holds a value sent as {type_name}, not as JSON text: {value!r}"
    cause = failed.value.__cause__
    assert type(cause).__name__ == "PostgresError" and cause.sqlstate == "42804"
    assert records(store) == [["o1"]]
    store.commit()
    assert rows(store) == [("o1", "a")]



# A JSON text for a jsonb column, which every write sends as it is, nested more than 100
# deep: refused as such a text for a json column is (reading it back takes a Python
# call per level; one nested far deeper the server refuses, spoiling the transaction).
@pytest.mark.parametrize("typed_write", WRITES, indirect=True)
@pytest.mark.parametrize("depth", [101, 1_000_000])
def test_a_json_text_nested_too_deep_for_a_jsonb_column_is_refused(typed_write, depth):
    store, write = typed_write
    store.begin()
    write_one(store, "o1")
    with pytest.raises(ValueError, match=r"^The value of field 'doc' must not nest lists and dicts more than "
                                         r"100 deep \(reading it back takes a Python call per level\), at (\[0\]){100}$"):
        write(store, "doc", "[" * depth + "]" * depth)
    assert records(store) == [["o1"]]
    store.commit()
    assert rows(store) == [("o1", "a")]


# A value the driver has no parameter form for (nor the store a conversion: a date is
# sent as its epoch seconds, a list or dict as its JSON text), in a write or a
# condition's parameter: refused before anything is sent, naming the field and the
# type, the driver's error its cause; the level's earlier write commits. The state
# store's bulk_update sends each column's values as one array, which takes no bytes.
UNSENDABLE = {"tuple": (1, 2), "set": {1}, "UUID": uuid.UUID(int=1), "datetime.time": datetime.time(1, 2)}
UNSENDABLE_WRITES = [pytest.param(write, value, name, id=f"{write}-{name}")
                     for write in WRITES for name, value in UNSENDABLE.items()]
UNSENDABLE_WRITES.append(pytest.param("state bulk_update", b"x", "bytes", id="state bulk_update-bytes"))
CONDITIONS = {  # id: (the filter's field, query of `value`)
    "query": ("name", lambda s, v: s.query(person(), conditions=Q(name=v))),
    "count": ("name", lambda s, v: s.count(person(), conditions=Q(name__neq=v))),
    "nested query": ("data__k", lambda s, v: s.query(person(), conditions=Q(data__k=v))),
}


def assert_unsendable_value(failed, field, value, type_name):
    assert str(failed.value) == (f"{VALUE_REFUSED}field '{field}' holds a value of type '{type_name}', "
                                 f"which the driver cannot send: {value!r}")
    cause = failed.value.__cause__
    assert type(cause).__name__ == "PostgresError" and "cannot be sent to the server" in str(cause)


@pytest.mark.parametrize("typed_write, value, type_name", UNSENDABLE_WRITES, indirect=["typed_write"])
def test_a_value_the_driver_cannot_send_is_refused_naming_the_field(typed_write, value, type_name):
    store, write = typed_write
    store.begin()
    write_one(store, "o1")
    with pytest.raises(OrvaneConnectionError) as failed:
        write(store, "name", value)
    assert_unsendable_value(failed, "name", value, type_name)
    assert records(store) == [["o1"]]
    store.commit()
    assert rows(store) == [("o1", "a")]


@pytest.mark.parametrize("store", STORES, indirect=True)
@pytest.mark.parametrize("condition", CONDITIONS)
@pytest.mark.parametrize("type_name", UNSENDABLE)
def test_a_condition_value_the_driver_cannot_send_is_refused_naming_the_field(store, condition, type_name):
    field, call = CONDITIONS[condition]
    value = UNSENDABLE[type_name]
    store.begin()
    write_one(store, "o1")
    with pytest.raises(OrvaneConnectionError) as failed:
        call(store, value)
    assert_unsendable_value(failed, field, value, type_name)
    # a template that makes a text of the value sends it (LIKE's pattern)
    assert store.query(person(), conditions=Q(name__contains=value)) == []
    store.commit()
    assert rows(store) == [("o1", "a")]
