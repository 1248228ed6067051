"""Writes of SqliteHistoricalConnection: rows, partition keys, the column filter and the metadata row."""
import copy
import datetime
import decimal
import gc
import sqlite3
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions

from recording import recording


Observed = recording(SqliteHistoricalConnection)


@pytest.fixture
def db_path(tmp_path):
    ClassVersionManager.clear()
    ClassVersionManager.register_class_versions("Person", ["1", "2"])
    yield tmp_path / "writes.db"
    ClassVersionManager.clear()


def connect(db_path, **kwargs):
    conn = Observed(**kwargs)
    conn.connect(db_path)
    conn.prepare_connection()
    service = conn.table_schema_manager
    service.create_table("Person", "1", {"name": "TEXT", "tags": "JSON", "age": "INTEGER"})
    service.create_table("Person", "2", {"name": "TEXT"})
    return conn


@pytest.fixture
def conn(db_path):
    c = connect(db_path, is_revert_supported=False)
    yield c
    c.disconnect()


def person(object_id="p1", version="v1", class_version="1"):
    return Address(class_name="Person", class_version=class_version, object_id=object_id, object_version=version)


def stored(db_path, sql):
    with sqlite3.connect(db_path) as db:
        return db.execute(sql).fetchall()


def test_put_writes_the_columns_of_the_table_with_the_partition_keys(conn, db_path):
    data = {"name": "Ann", "Name": "dropped", "unknown": 1, "tags": ["a", {"b": 1}]}
    original = copy.deepcopy(data)
    conn.put(person(), data)
    assert data == original  # nested values included
    statement, values = conn.sent.of("INSERT")[-1]
    assert statement == "INSERT INTO `person_v_1` (`name`, `tags`, `partition_key`, `range_key`) VALUES (?, ?, ?, ?)"
    assert values == ("Ann", '["a", {"b": 1}]', "p1", "v1")
    assert stored(db_path, "SELECT name, age, partition_key, range_key FROM person_v_1") == [("Ann", None, "p1", "v1")]


def test_partition_keys_in_the_data_take_the_address_values_in_place(conn):
    conn.put(person(), {"range_key": "x", "name": "Ann", "partition_key": "y"})
    statement, values = conn.sent.of("INSERT")[-1]
    assert statement.startswith("INSERT INTO `person_v_1` (`range_key`, `name`, `partition_key`)")
    assert values == ("v1", "Ann", "p1")


class EmptiesItsHolder:
    """A value whose deep copy empties the dictionary that holds it."""

    def __deepcopy__(self, memo):
        self.holder.clear()
        filler = ["".join(["x", str(i)]) for i in range(10_000)]  # reuses freed memory
        return "copied" if filler else None


class Key(str):
    pass


def fresh(text):
    return "".join(list(text))  # an equal str that is another object


@pytest.mark.parametrize("make_key", [str, fresh, Key], ids=["literal", "fresh", "subclass"])
def test_keys_equal_to_the_partition_keys_take_their_values_in_place_whatever_their_objects(conn, make_key):
    data = {make_key("range_key"): "x", make_key("name"): "Ann", make_key("partition_key"): "y", "age": 3}
    conn.put(person(), data)
    statement, values = conn.sent.of("INSERT")[-1]
    assert statement == "INSERT INTO `person_v_1` (`range_key`, `name`, `partition_key`, `age`) VALUES (?, ?, ?, ?)"
    assert values == ("v1", "Ann", "p1", 3)
    assert list(data.values()) == ["x", "Ann", "y", 3]


def test_data_emptied_while_it_is_copied(conn, db_path):
    for i in range(20):
        value = EmptiesItsHolder()
        data = {"".join(["na", "me"]): value}  # a key that only the dictionary holds
        value.holder = data
        del value
        conn.put(person(f"p{i}"), data)
        assert data == {}
    assert stored(db_path, "SELECT DISTINCT name FROM person_v_1") == [("copied",)]


def test_metadata_row_takes_the_described_address(conn, db_path):
    record = {
        "address": {"class_name": "Person", "object_id": "p1", "object_version": "v1"},
        "object_id": "ignored",
        "object_version": "ignored",
        "prior_version": None,
        "is_deleted": False,
        "transaction": {"id": "t1"},
    }
    conn.put(Address.from_string("#metadata").model_copy(update={"object_id": "m1"}), record)
    statement, _ = conn.sent.of("INSERT")[-1]
    assert "range_key" not in statement
    assert stored(
        db_path, "SELECT partition_key, object_id, object_version, is_deleted, \"transaction\" FROM metadata"
    ) == [("m1", "p1", "v1", 0, '{"id": "t1"}')]


def test_reference_row_gets_no_version_key(conn, db_path):
    conn.put(Address(class_name="Reference", class_version="", object_id="r1", object_version="v9"),
             {"from_address": {"a": 1}, "to_address": {"b": 2}})
    statement, _ = conn.sent.of("INSERT")[-1]
    assert statement == "INSERT INTO `reference` (`from_address`, `to_address`, `partition_key`) VALUES (?, ?, ?)"
    assert stored(db_path, "SELECT * FROM reference") == [("r1", '{"a": 1}', '{"b": 2}')]


@pytest.mark.parametrize("record", [{}, {"address": {"object_id": "p1"}}])
def test_metadata_row_without_the_described_address_fails_before_any_statement(db_path, record):
    conn = connect(db_path)
    conn.begin()
    conn.sent.clear()
    with pytest.raises(KeyError):
        conn.put(Address(class_name="metadata", class_version="", object_id="m1"), record)
    assert conn.sent.of("INSERT") == []
    assert conn._revert_data == [[]]  # the failed write took its record back
    conn.disconnect()


def test_a_table_that_does_not_exist_fails_in_execute(conn):
    with pytest.raises(OrvaneConnectionError, match="^Error executing query: INSERT INTO `person_v_7`"):
        conn.put(person(class_version="7"), {"name": "Ann"})


def test_put_records_a_copy_of_the_address_and_the_callers_data(db_path):
    conn = connect(db_path)
    conn.begin()
    address, data = person(), {"name": "Ann"}
    conn.put(address, data)
    [(recorded, recorded_data)] = conn._revert_data[-1]
    assert recorded == address and recorded is not address
    assert recorded_data is data
    conn.disconnect()


class CopiesMarked(Address):
    def model_copy(self, **kwargs):
        copied = super().model_copy(**kwargs)
        copied.resource = "marked"
        return copied


class WithPrivate(Address):
    _note: str = "private"


@pytest.mark.parametrize("write", ["put", "bulk_put"])
@pytest.mark.parametrize(
    "make",
    [
        lambda: person(),
        lambda: Address(class_name="Person", class_version="1", object_id="p1"),  # defaults unset
        lambda: CopiesMarked(class_name="Person", class_version="1", object_id="p1", object_version="v1"),
        lambda: WithPrivate(class_name="Person", class_version="1", object_id="p1", object_version="v1"),
    ],
)
def test_revert_records_are_what_model_copy_gives(db_path, write, make):
    conn = connect(db_path)
    conn.begin()
    address = make()
    expected = address.model_copy()
    if write == "put":
        conn.put(address, {"name": "Ann"})
    else:
        conn.bulk_put([(address, {"name": "Ann"})])
    [(recorded, _)] = conn._revert_data[-1]
    assert type(recorded) is type(address) and recorded is not address
    assert recorded.__dict__ == expected.__dict__ and list(recorded.__dict__) == list(expected.__dict__)
    assert recorded.model_fields_set == expected.model_fields_set
    assert recorded.__pydantic_private__ == expected.__pydantic_private__
    recorded.object_id = "changed"  # independent of the caller's address
    recorded.model_fields_set.add("resource")
    assert address.object_id == "p1" and "resource" not in address.model_fields_set
    conn.rollback()
    conn.disconnect()


@pytest.mark.parametrize("write", ["put", "bulk_put"])
def test_an_address_whose_class_turned_abstract_fails_to_copy_as_model_copy_does(db_path, write):
    class Later(Address):
        pass

    address = Later(class_name="Person", class_version="1", object_id="p1", object_version="v1")
    Later.__abstractmethods__ = frozenset({"later"})
    with pytest.raises(TypeError) as expected:
        address.model_copy()
    conn = connect(db_path)
    conn.begin()
    with pytest.raises(TypeError) as raised:
        conn.put(address, {"name": "Ann"}) if write == "put" else conn.bulk_put([(address, {"name": "Ann"})])
    assert str(raised.value) == str(expected.value)
    assert conn._revert_data == [[]] and conn.sent.of("INSERT") == []
    conn.disconnect()


@pytest.mark.parametrize("change", ["hook", "level"])
def test_bulk_put_looks_at_the_recording_again_after_a_copy_that_runs_python(db_path, change):
    """A model_copy written in Python may change what records the next items: the
    recording hook and the innermost level are looked up again after it."""
    conn = connect(db_path)
    conn.begin()
    seen = []

    class Switching(Address):
        def model_copy(self, **kwargs):
            if change == "hook":
                conn._add_revert_data = lambda address, data: seen.append(address.object_id)
            else:
                conn._revert_data.append([])
            return super().model_copy(**kwargs)

    switching = Switching(class_name="Person", class_version="1", object_id="p1", object_version="v1")
    conn.bulk_put([(person("p0"), {"name": "a"}), (switching, {"name": "b"}), (person("p2"), {"name": "c"}),
                   (person("p3"), {"name": "d"})])
    levels = [[a.object_id for a, _ in level] for level in conn._revert_data]
    if change == "hook":
        assert levels == [["p0"]] and seen == ["p1", "p2", "p3"]
    else:
        assert levels == [["p0"], ["p1", "p2", "p3"]] and seen == []
    conn.disconnect()


class NotesCollector:
    """Notes whether Python's cyclic collector was enabled each time it is called."""

    def __init__(self):
        self.seen = []

    def __call__(self):
        self.seen.append(gc.isenabled())


@pytest.mark.parametrize("hook", ["model_copy", "_add_revert_data", "_build_bulk_insert_statement",
                                  "_describe_table", "execute"])
@pytest.mark.parametrize("enabled", [True, False])
def test_python_code_run_by_bulk_put_finds_the_collector_as_the_user_left_it(db_path, hook, enabled):
    """The store may pause the collector over its own work, never while Python code runs,
    and leaves it as it found it."""
    note = NotesCollector()

    class Noting(Address):
        def model_copy(self, **kwargs):
            note()
            return super().model_copy(**kwargs)

    class Store(Observed):
        def _add_revert_data(self, address, data):
            note()
            super()._add_revert_data(address, data)

        def _build_bulk_insert_statement(self, table_name, data):
            note()
            return super()._build_bulk_insert_statement(table_name, data)

        def _describe_table(self, table_name):
            note()
            return super()._describe_table(table_name)

        def execute(self, query, *args):
            note()
            return super().execute(query, *args)

    conn = Store()
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    for name in {"_add_revert_data", "_build_bulk_insert_statement", "_describe_table", "execute"} - {hook}:
        setattr(Store, name, getattr(SqliteHistoricalConnection, name))
    conn.begin()
    # Copies made natively first, so that a pause over them would still be on when the
    # Python copy of the third item runs.
    items = [(person("p0"), {"name": "a"}), (person("p1"), {"name": "b"}),
             (Noting(class_name="Person", class_version="1", object_id="p2", object_version="v1"), {"name": "c"}),
             (person("p3"), {"name": "d"})]
    note.seen.clear()
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        conn.bulk_put(items)
        after = gc.isenabled()
    finally:
        (gc.enable if was else gc.disable)()
    assert note.seen and set(note.seen) == {enabled}
    assert after is enabled
    assert [a.object_id for a, _ in conn._revert_data[-1]] == ["p0", "p1", "p2", "p3"]
    conn.disconnect()


def test_hooks_and_copies_changed_on_their_classes_after_writes_take_effect(db_path):
    class Store(Observed):
        pass

    class Versioned(Address):
        pass

    conn = Store()
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    conn.begin()
    recorded = []

    def write(object_id):
        address = Versioned(class_name="Person", class_version="1", object_id=object_id, object_version="v1")
        conn.put(address, {"name": object_id})
        return address

    changes = [
        (Store, "_add_revert_data", lambda self, address, data: recorded.append(address)),
        (Versioned, "model_copy", lambda self: ("copied", self.object_id)),
        (Versioned, "object_version", property(lambda self: "from-property")),
    ]
    write("a")
    for cls, name, value in changes:
        setattr(cls, name, value)
    write("b")
    for cls, name, _ in changes:
        delattr(cls, name)
    c = write("c")
    assert recorded == [("copied", "b")]
    assert [type(a) for a, _ in conn._revert_data[-1]] == [Versioned, Versioned]
    assert conn._revert_data[-1][1][0] == c
    assert [values[-1] for _, values in conn.sent.of("INSERT")] == ["v1", "from-property", "v1"]
    conn.disconnect()


def test_a_property_of_a_subclass_comes_before_the_instance_dict(db_path):
    class Store(Observed):
        # The instance dict holds True (set by __init__); the property says False.
        _is_revert_enabled = property(lambda self: False,
                                      lambda self, value: self.__dict__.__setitem__("_is_revert_enabled", value))

    conn = Store()
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT"})
    assert conn.__dict__["_is_revert_enabled"] is True
    conn.put(person(), {"name": "Ann"})  # not recorded: no level is needed
    assert len(conn.sent.of("INSERT")) == 1 and conn._revert_data == []
    conn.disconnect()


class ConvertsInPlace(Observed):
    """A value conversion that changes what it is given."""

    def _to_sql_value(self, value):
        if isinstance(value, list):
            value.append("seen")
        return super()._to_sql_value(value)


def name_and_tags(cls, db_path):
    """A connection of `cls` on a Person table with a text and a JSON column."""
    conn = cls(is_revert_supported=False)
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT", "tags": "JSON"})
    return conn


def write_one(conn, write, address, data):
    if write == "put":
        conn.put(address, data)
    else:
        conn.bulk_put([(address, data)])


@pytest.mark.parametrize("write", ["put", "bulk_put"])
def test_python_value_conversion_gets_copies_of_the_values(db_path, write):
    conn = name_and_tags(ConvertsInPlace, db_path)
    data = {"name": "Ann", "tags": ["a"]}
    write_one(conn, write, person(), data)
    assert data == {"name": "Ann", "tags": ["a"]}
    assert conn.sent.of("INSERT")[-1][1][1] == '["a", "seen"]'
    conn.disconnect()


class DescribesAnew(Observed):
    """A description made anew at every call, from a column list that can change."""

    columns = ["name"]

    def _describe_table(self, table_name):
        return {column: "TEXT" for column in self.columns}


@pytest.mark.parametrize("write", ["put", "bulk_put"])
def test_the_column_filter_follows_the_description_of_each_write(db_path, write):
    conn = name_and_tags(DescribesAnew, db_path)
    for i, columns in enumerate((["name", "partition_key", "range_key"],
                                 ["name", "tags", "partition_key", "range_key"])):
        conn.columns = columns
        write_one(conn, write, person(f"p{i}"), {"name": "Ann", "tags": ["a"]})
        statement, _ = conn.sent.of("INSERT")[-1]
        assert ("`tags`" in statement) == ("tags" in columns)
    conn.disconnect()


def test_bulk_put_writes_one_statement_and_fills_missing_columns_with_null(conn, db_path):
    conn.bulk_put([
        (person("p1"), {"name": "Ann"}),
        (person("p2"), {"age": 3, "other": "dropped"}),
        (person("p3", "v7"), {"name": "Cy", "age": 5}),
    ])
    assert len(conn.sent.of("INSERT")) == 1
    assert stored(db_path, "SELECT partition_key, range_key, name, age FROM person_v_1 ORDER BY partition_key") == [
        ("p1", "v1", "Ann", None), ("p2", "v1", None, 3), ("p3", "v7", "Cy", 5),
    ]


def test_bulk_put_records_every_item_in_order_before_writing(db_path):
    conn = connect(db_path)
    conn.begin()
    items = [(person(f"p{i}"), {"name": str(i)}) for i in range(3)]
    recorded_before_insert = []
    original_execute = conn.execute

    def execute(query, *args):
        if query.startswith("INSERT"):
            recorded_before_insert.append([r[0].object_id for r in conn._revert_data[-1]])
        return original_execute(query, *args)

    conn.execute = execute
    conn.bulk_put(items)
    assert recorded_before_insert == [["p0", "p1", "p2"]]
    conn.disconnect()


def test_bulk_put_of_nothing_does_nothing(db_path):
    conn = connect(db_path)  # recording on, no level open: still no error
    conn.sent.clear()
    conn.bulk_put([])
    assert conn.sent == [] and conn._revert_data == []
    conn.disconnect()


@pytest.mark.parametrize("second", ["2", "latest"])
def test_bulk_put_over_several_class_versions_is_refused_before_anything(db_path, second):
    conn = connect(db_path)
    conn.begin()
    conn.sent.clear()
    with pytest.raises(ValueError, match="class version"):
        conn.bulk_put([(person("p1"), {"name": "a"}), (person("p2", class_version=second), {"name": "b"})])
    assert conn.sent == [] and conn._revert_data == [[]]
    conn.disconnect()


class RenamesItsAddress(str):
    """A class version whose comparison gives its address a new class name, so that
    the name the address held is freed while the addresses are compared."""

    def __eq__(self, other):
        self.address.__dict__["class_name"] = "".join(["Per", "son"])
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_bulk_put_compares_the_class_of_an_item_whose_comparison_changes_it(conn, db_path):
    second = person("p2")
    second.__dict__["class_name"] = "".join(["Per", "son"])  # held by the address alone
    version = RenamesItsAddress("1")
    version.address = second
    second.__dict__["class_version"] = version
    conn.bulk_put([(person("p1"), {"name": "a"}), (second, {"name": "b"})])
    assert stored(db_path, "SELECT partition_key, name FROM person_v_1 ORDER BY 1") == [("p1", "a"), ("p2", "b")]


def test_bulk_put_is_all_or_nothing(conn, db_path):
    conn.put(person("p2"), {"name": "first"})
    with pytest.raises(OrvaneConnectionError):
        conn.bulk_put([(person("p1"), {"name": "a"}), (person("p2"), {"name": "b"})])
    assert stored(db_path, "SELECT partition_key FROM person_v_1") == [("p2",)]


def test_a_batch_over_the_parameter_limit_fails_whole(conn, db_path):
    # 300000 parameters: above the limit of common SQLite builds (32766, or 250000 in Debian)
    items = [(person(f"p{i}"), {"name": "x"}) for i in range(100_000)]
    with pytest.raises(OrvaneConnectionError) as err:
        conn.bulk_put(items)
    assert "too many SQL variables" in str(err.value.__cause__)
    assert stored(db_path, "SELECT count(*) FROM person_v_1") == [(0,)]


def test_writes_without_recording_need_no_level(conn):
    conn.put(person("p1"), {"name": "a"})
    conn.bulk_put([(person("p2"), {"name": "b"})])
    assert conn._revert_data == []


def test_bulk_put_items_must_be_pairs(db_path):
    conn = connect(db_path)
    conn.begin()
    with pytest.raises(ValueError, match="unpack"):
        conn.bulk_put([(person("p1"), {"name": "a"}), (person("p2"),)])
    assert conn._revert_data == [[]]
    conn.disconnect()


class ConvertsInPython(Observed):
    """Converts values through a Python override: bulk_put builds its rows as dicts and
    passes them to the builder one by one, the general route."""

    def _to_sql_value(self, value):
        return super()._to_sql_value(value)


def metadata_record(object_id, **extra):
    return {"address": {"object_id": object_id, "object_version": "v" + object_id}, "object_id": "no",
            "is_deleted": False, **extra}


@pytest.mark.parametrize(
    "table, batch",
    [
        ("person_v_1", [{"name": "Ann"}, {"age": 3, "other": "dropped"}, {"name": "Cy", "age": 5}]),
        ("person_v_1", [{"name": "a", "age": 1}, {"age": 2, "name": "b"}, {"tags": ["x", {"y": [1]}]}]),
        ("person_v_1", [{"range_key": "x", "name": "a", "partition_key": "y"}, {"name": "b"}, {},
                        {fresh("partition_key"): "z", fresh("age"): 4, fresh("name"): "c"}]),
        ("person_v_1", [{Key("name"): "subclass key", "age": 1}, {"name": "b", "age": 2}]),
        ("person_v_1", [{"name": "a"}, {"name": datetime.date(2024, 2, 29), "tags": ["x"], "age": Versions.LATEST}]),
        ("metadata", [metadata_record("1"), metadata_record("2", transaction={"id": "t"}, prior_version="v0")]),
        ("person_v_1", [{"partition_key": "y", "name": "a", "other": "dropped", "tags": [1]} for _ in range(3)]),
        ("metadata", [metadata_record("1"), metadata_record("2"), metadata_record("3")]),
    ],
    ids=["mixed keys", "key order", "partition keys in data", "str subclass key", "converted values", "metadata",
         "same keys", "metadata, same keys"],
)
def test_bulk_put_writes_what_the_general_route_writes(db_path, table, batch):
    """The rows of bulk_put made of the data's pairs (the builder's own INSERT and
    conversion) give the statement and values of rows built as dicts."""
    written = []
    for cls in (Observed, ConvertsInPython):
        conn = cls(is_revert_supported=False)
        conn.connect(db_path.with_name(f"{cls.__name__}.db"))
        conn.prepare_connection()
        conn.table_schema_manager.create_table("Person", "1", {"name": "TEXT", "tags": "JSON", "age": "TEXT"})
        address = person if table == "person_v_1" else (
            lambda i, v: Address.from_string("#metadata").model_copy(update={"object_id": i}))
        conn.bulk_put([(address(f"p{i}", f"v{i}"), data) for i, data in enumerate(batch)])
        written.append(conn.sent.of("INSERT"))
        conn.disconnect()
    assert len(written[0]) == 1 and written[0] == written[1]


@pytest.mark.parametrize("call", [lambda c: c.put(person(), ["name"]), lambda c: c.bulk_put((1, 2))])
def test_declared_argument_kinds_are_enforced(conn, call):
    with pytest.raises(TypeError):
        call(conn)


# ---- the deep copy of the caller's data ---------------------------------------------------
class Holder:
    """A plain object: copied by copy.deepcopy, with the memo of the whole row."""

    def __init__(self, item):
        self.item = item


class MutableZone(datetime.tzinfo):
    def __init__(self):
        self.offset = datetime.timedelta(hours=1)

    def utcoffset(self, dt):
        return self.offset


class Tagged(list):
    pass


class Capturing(SqliteHistoricalConnection):
    """Keeps the rows the writes build, and runs a harmless statement instead."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.rows = []

    def _build_insert_statement(self, table_name, data):
        self.rows.append(data)
        return "SELECT 1", ()

    def _build_bulk_insert_statement(self, table_name, rows):
        self.rows.extend(rows)
        return "SELECT 1", ()


@pytest.fixture
def capturing(db_path):
    conn = Capturing(is_revert_supported=False)
    conn.connect(db_path)
    conn.prepare_connection()
    conn.table_schema_manager.create_table("Person", "1", {k: "JSON" for k in ("a", "b", "c", "d")})
    yield conn
    conn.disconnect()


def shared_list():
    items = [1, {"x": [2]}]
    return {"a": items, "b": {"inner": items}, "c": (items, 3)}


def cycle():
    items = [0]
    items.append(items)
    return {"a": items}


def through_deepcopy_first():
    items = [1]
    return {"a": Holder(items), "b": items}


def through_deepcopy_last():
    items = [1]
    return {"a": items, "b": Holder(items)}


@pytest.mark.parametrize("write", ["put", "bulk_put"])
@pytest.mark.parametrize(
    "make, same",
    [
        # (data, pairs of paths that name one object in the copy as in the data)
        (shared_list, [(("a",), ("b", "inner")), (("a",), ("c", 0))]),
        (cycle, [(("a",), ("a", 1))]),
        (through_deepcopy_first, [(("a", "item"), ("b",))]),
        (through_deepcopy_last, [(("a",), ("b", "item"))]),
    ],
)
def test_the_copy_is_independent_and_keeps_the_aliasing_of_the_data(capturing, write, make, same):
    def at(value, path):
        for step in path:
            value = getattr(value, step) if isinstance(value, Holder) else value[step]
        return value

    data = make()
    if write == "put":
        capturing.put(person(), data)
    else:
        capturing.bulk_put([(person(), data)])
    [row] = capturing.rows
    assert list(row)[:len(data)] == list(data)
    for first, second in same:
        assert at(row, first) is at(row, second)
        assert at(row, first) is not at(data, first)
    for key in data:
        if not isinstance(data[key], (int, str)):
            assert row[key] is not data[key]


def test_the_copy_shares_immutable_values_and_copies_everything_else(capturing):
    moment = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    atoms = (1, "text", (1, "two"), moment, decimal.Decimal("1.5"), uuid.UUID(int=7), Versions.LATEST)
    zoned = datetime.datetime(2024, 5, 6, tzinfo=MutableZone())
    data = {"a": list(atoms), "b": Tagged([1, [2]]), "c": zoned, "d": {"k": (1, [2])}}
    capturing.put(person(), data)
    [row] = capturing.rows
    assert row["a"] == list(atoms) and row["a"] is not data["a"]
    # what a deep copy returns unchanged stays the same object
    assert all(row["a"][i] is atoms[i] for i in (0, 1, 2, 4, 6))
    assert type(row["b"]) is Tagged and row["b"] == data["b"] and row["b"][1] is not data["b"][1]
    assert row["c"] == zoned and row["c"].tzinfo is not zoned.tzinfo  # a zone that can change
    assert row["d"] == {"k": (1, [2])} and row["d"]["k"] is not data["d"]["k"]
    assert data == {"a": list(atoms), "b": [1, [2]], "c": zoned, "d": {"k": (1, [2])}}


def test_data_nested_too_deeply_fails_with_recursion_error(capturing):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        capturing.put(person(), {"a": deep})
