"""Table descriptions (with their memo), result rows and column decoding."""
import gc
import json
import sqlite3
import threading
import weakref

import pytest

from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin as M
from orvane_utils.models.enums import Versions
from recording_store import RecordingStore

META = json.dumps({"next_version": None, "address": {"class_version": "2", "object_version": "v7"},
                   "object_id": "o"})


Connection = RecordingStore


@pytest.fixture
def db(tmp_path):
    db = sqlite3.connect(tmp_path / "rows.db", check_same_thread=False)
    db.execute("CREATE TABLE person (partition_key TEXT, range_key TEXT, tags JSON, plain)")
    return db


# ---------------------------------------------------------------- description

def test_describe_table(db):
    c = Connection(db)
    assert list(c._describe_table("person").items()) == [
        ("partition_key", "TEXT"), ("range_key", "TEXT"), ("tags", "JSON"), ("plain", "")]
    assert c.sent.texts() == ["pragma table_info('person');"]


def test_memo_per_object(db):
    first, second = Connection(db), Connection(db)
    assert first._describe_table("person") == first._describe_table("person") == second._describe_table("person")
    assert len(first.sent) == 1 and len(second.sent) == 1
    # one object keeps its (old) description after the table changes
    db.execute("ALTER TABLE person ADD COLUMN extra TEXT")
    assert "extra" not in first._describe_table("person")
    assert "extra" in Connection(db)._describe_table("person")


def test_a_missing_table_is_described_again_once_it_exists(db):
    c = Connection(db)
    assert c._describe_table("later") == {}
    assert c._describe_table("later") == {}
    assert len(c.sent) == 2
    db.execute("CREATE TABLE later (a INTEGER)")
    assert c._describe_table("later") == {"a": "INTEGER"}
    assert c._describe_table("later") == {"a": "INTEGER"}
    assert len(c.sent) == 3


def test_memo_keeps_no_connection_alive(db):
    c = Connection(db)
    c._describe_table("person")
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None


def test_memo_never_serves_a_destroyed_objects_entries(db):
    # Objects created and destroyed one after another usually reuse the same address.
    addresses = set()
    for _ in range(50):
        c = Connection(db)
        c._describe_table("person")
        assert len(c.sent) == 1
        addresses.add(id(c))
        del c
    assert addresses  # (reuse of addresses is what this test exercises when it happens)


def test_failed_description_leaves_no_entry(db):
    class Failing(Connection):
        fail = True

        def execute(self, statement, *args):
            if self.fail:
                raise RuntimeError("boom")
            return super().execute(statement, *args)

    c = Failing(db)
    with pytest.raises(RuntimeError, match="boom"):
        c._describe_table("person")
    c.fail = False
    assert "tags" in c._describe_table("person")


@pytest.mark.parametrize(
    "rows, message",
    [([(0, "a", "TEXT", 0, None)], "not enough values to unpack (expected 6, got 5)"),
     ([(0, "a", "TEXT", 0, None, 0, 9)], "too many values to unpack (expected 6)")],
)
def test_description_rows_need_six_values(rows, message):
    class Fake(M):
        def execute(self, statement):
            class Cursor:
                def fetchall(self):
                    return rows
            return Cursor()

    with pytest.raises(ValueError) as error:
        Fake()._describe_table("t")
    assert str(error.value) == message


def test_quoted_table_name(db):
    db.execute("CREATE TABLE \"it's\" (a JSON)")
    c = Connection(db)
    assert c._describe_table("it's") == {"a": "JSON"}
    assert c.sent.texts() == ["pragma table_info('it''s');"]


def test_memo_under_threads(tmp_path):
    path = tmp_path / "threads.db"
    setup = sqlite3.connect(path)
    for i in range(20):
        setup.execute(f"CREATE TABLE t{i} (c{i} TEXT, d INTEGER)")
    setup.commit()
    errors = []

    def work():
        try:
            for _ in range(5):
                c = Connection(sqlite3.connect(path))
                for i in range(20):
                    assert c._describe_table(f"t{i}") == {f"c{i}": "TEXT", "d": "INTEGER"}
                    assert c._describe_table(f"t{i}") == {f"c{i}": "TEXT", "d": "INTEGER"}
                assert len(c.sent) == 20
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------- rows

DESC = {"partition_key": "TEXT", "range_key": "TEXT", "name": "TEXT", "tags": "json"}


def test_row_with_joined_metadata():
    b = M()
    row = b._process_result("person", {"partition_key": "o", "range_key": "v1", "name": "x", "_metadata": META}, DESC)
    assert list(row) == ["name", "_metadata", "_object_id", "_object_version"]
    assert row["_object_id"] == "o" and row["_object_version"] == "v1"
    assert row["_metadata"]["address"] == {"class_version": "2", "object_version": "v7"}
    assert row["_metadata"]["reference_to"] == [] and row["_metadata"]["referenced_by"] == []


def test_row_keeps_only_described_columns_and_drops_f33():
    b = M()
    f33, f32, f34 = "f" + "x" * 32, "f" + "x" * 31, "f" + "x" * 33
    description = {f33: "TEXT", f32: "TEXT", f34: "TEXT", "name": "TEXT", "g" + "x" * 32: "TEXT"}
    result = {f33: 1, f32: 2, "unknown": 3, f34: 4, "name": 5, "g" + "x" * 32: 6}
    assert b._process_result("t", result, description) == {f32: 2, f34: 4, "name": 5, "g" + "x" * 32: 6}


def test_internal_table_rows_take_the_version_from_the_metadata():
    b = M()
    row = b._process_result("object_reference", {"partition_key": "o", "_metadata": META}, {"partition_key": "TEXT"})
    assert row["_object_id"] == "o" and row["_object_version"] == "v7"
    assert "_object_version" not in b._process_result("object_reference", {"partition_key": "o"}, {"partition_key": "TEXT"})


def test_reverse_map_receives_the_class_version():
    seen = []

    class Mapping(M):
        def _field_reverse_map(self, table_name, field_name, class_version):
            seen.append(class_version)
            return field_name.upper()

    m = Mapping()
    assert m._process_result("t", {"name": 1}, {"name": "TEXT"}) == {"NAME": 1}
    assert seen == [Versions.LATEST]
    assert m._process_result("t", {"name": 1, "_metadata": META}, {"name": "TEXT"})["NAME"] == 1
    assert seen[-1] == "2"


def test_two_columns_with_one_field_name():
    class Folding(M):
        def _field_reverse_map(self, table_name, field_name, class_version):
            return "same" if field_name in ("a", "c") else field_name

    row = Folding()._process_result("t", {"a": 1, "b": 2, "c": 3}, {"a": "", "b": "", "c": ""})
    assert list(row.items()) == [("same", 3), ("b", 2)]


def test_real_metadata_column_is_decoded_without_lists():
    text = '{"address": {"class_version": "1", "object_version": "m"}}'
    row = M()._process_result("t", {"_metadata": text, "range_key": "v"}, {"_metadata": "TEXT"})
    assert row == {"_metadata": {"address": {"class_version": "1", "object_version": "m"}}, "_object_version": "v"}
    row = M()._process_result("t", {"_metadata": text}, {"_metadata": "TEXT"})
    assert row["_object_version"] == "m" and "reference_to" not in row["_metadata"]


def test_metadata_reference_lists_are_decoded():
    metadata = {"address": {"class_version": "1", "object_version": "v"},
                "reference_to": ['{"ref": 1}', b'[2]'], "x": 0}
    row = M()._process_result("t", {"_metadata": metadata}, {})
    assert row["_metadata"]["reference_to"] == [{"ref": 1}, [2]]
    assert list(row["_metadata"]) == ["address", "reference_to", "x", "referenced_by"]
    assert row["_object_version"] == "v"


@pytest.mark.parametrize(
    "metadata, error",
    [("{not json", json.JSONDecodeError), ('{"address": {}}', KeyError), ('{"x": 1}', KeyError),
     ('[1]', TypeError), (json.dumps({"address": {"class_version": 1}, "reference_to": [1]}), TypeError)],
)
def test_bad_metadata_fails_the_row(metadata, error):
    with pytest.raises(error):
        M()._process_result("t", {"_metadata": metadata}, {})


def test_key_columns_are_raw():
    class Loud(M):
        @staticmethod
        def _process_field(field_type, value):
            return ("processed", value)

    row = Loud()._process_result("t", {"partition_key": "o", "range_key": "v", "a": 1},
                                 {"partition_key": "TEXT", "range_key": "TEXT", "a": "TEXT"})
    assert row == {"a": ("processed", 1), "_object_id": "o", "_object_version": "v"}


@pytest.mark.parametrize(
    "field_type, value, expected",
    [
        ("json", "[1, 2]", [1, 2]),
        ("json", "abc", "abc"),
        ("json", "123", 123),
        ("JSON", '{"a": null}', {"a": None}),
        ("Json", b'{"a": 1}', {"a": 1}),
        ("jsonb", "[1]", "[1]"),
        ("text", "[1]", "[1]"),
        ("json", None, None),
        ("json", 5, 5),
        ("bytea", memoryview(b"ab"), b"ab"),
        ("BYTEA", memoryview(b""), b""),
        ("bytea", b"raw", b"raw"),
    ],
)
def test_process_field(field_type, value, expected):
    result = M._process_field(field_type, value)
    assert result == expected and type(result) is type(expected)


def test_process_field_views_in_other_columns_pass_unchanged():
    view = memoryview(b"x")
    assert M._process_field("blob", view) is view


def test_process_field_errors():
    with pytest.raises(json.JSONDecodeError):
        M._process_field("json", b"{not json")
    with pytest.raises(TypeError):
        M._process_field(None, "x")
    with pytest.raises(json.JSONDecodeError):
        M()._process_result("t", {"j": b"{bad"}, {"j": "json"})
    # a column is decoded before its field name is judged: a dropped name fails the row too
    with pytest.raises(json.JSONDecodeError):
        M()._process_result("t", {"f" + "x" * 32: b"{bad"}, {"f" + "x" * 32: "json"})


@pytest.mark.parametrize(
    "call",
    [lambda: M()._process_result(None, {}, {}), lambda: M()._process_result("t", [], {}),
     lambda: M()._process_result("t", {}, None), lambda: M()._describe_table(None)],
)
def test_declared_kinds_are_checked(call):
    with pytest.raises(TypeError):
        call()
