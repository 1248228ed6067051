"""INSERT and DELETE statements of the builder."""
import datetime as dt
import sqlite3

import pytest

from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.reference import Reference
from orvane_utils.models.enums import Versions

b = SqliteStatementsMixin()


@pytest.mark.parametrize(
    "data, text, values",
    [
        ({"a": 1}, "INSERT INTO `t` (`a`) VALUES (?)", (1,)),
        ({"a": 1, "b": "x"}, "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)", (1, "x")),
        ({"b": "x", "a": 1}, "INSERT INTO `t` (`b`, `a`) VALUES (?, ?)", ("x", 1)),
        ({}, "INSERT INTO `t` () VALUES ()", ()),
        ({"tags": ["é"], "when": dt.date(1970, 1, 2), "v": Versions.ALL},
         "INSERT INTO `t` (`tags`, `when`, `v`) VALUES (?, ?, ?)", ('["\\u00e9"]', 86400, "all")),
        ({"odd`name": 1}, "INSERT INTO `t` (`odd``name`) VALUES (?)", (1,)),
    ],
)
def test_insert(data, text, values):
    assert b._build_insert_statement("t", data) == (text, values)


def test_insert_text_follows_each_table_and_key_list():
    # More tables than the builder keeps texts of, each twice with the same key
    # objects and with other keys in between.
    for _ in range(2):
        for i in range(12):
            table = f"t{i}" if i % 3 else "".join(["t", str(i)])  # equal text, other objects too
            assert b._build_insert_statement(table, {"a": 1, "b": 2}) == (
                f"INSERT INTO `{table}` (`a`, `b`) VALUES (?, ?)", (1, 2))
            assert b._build_insert_statement(table, {"b": 1, "a": 2})[0] == (
                f"INSERT INTO `{table}` (`b`, `a`) VALUES (?, ?)")
            assert b._build_insert_statement(table, {"a": 1})[0] == f"INSERT INTO `{table}` (`a`) VALUES (?)"


class Loud(str):
    def __str__(self):
        return self.upper()


@pytest.mark.parametrize("key, column", [(Loud("k"), "k"), (1, "1"), (("x",), "('x',)")])
def test_insert_names_a_key_that_is_not_plain_text_by_its_text(key, column):
    for _ in range(2):
        assert b._build_insert_statement("t", {key: 1, "a": 2})[0] == (
            f"INSERT INTO `t` (`{column}`, `a`) VALUES (?, ?)")
        assert b._build_insert_statement("t", {"a": 1, "b": 2})[0] == "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)"


def test_insert_quotes_the_table_with_backticks():
    assert b._build_insert_statement("we`ird", {"a": 1})[0] == "INSERT INTO `we``ird` (`a`) VALUES (?)"


@pytest.mark.parametrize(
    "rows, text, values",
    [
        ([{"a": 1, "b": 2}, {"b": 3, "c": 4}],
         "INSERT INTO `t` (`a`, `b`, `c`) VALUES (?, ?, ?), (?, ?, ?)", (1, 2, None, None, 3, 4)),
        ([{"a": 1}], "INSERT INTO `t` (`a`) VALUES (?)", (1,)),
        ([], "INSERT INTO `t` () VALUES ", ()),
        ([{}, {}], "INSERT INTO `t` () VALUES (), ()", ()),
    ],
)
def test_bulk_insert(rows, text, values):
    assert b._build_bulk_insert_statement("t", rows) == (text, values)


@pytest.mark.parametrize(
    "data, text, values",
    [
        ({"partition_key": "o", "range_key": "v"},
         "DELETE FROM t WHERE `partition_key` = ? AND `range_key` = ?", ("o", "v")),
        ({"a": 1}, "DELETE FROM t WHERE `a` = ?", (1,)),
        ({}, "DELETE FROM t WHERE ", ()),
        ({"d": {"k": 1}}, "DELETE FROM t WHERE `d` = ?", ('{"k": 1}',)),
    ],
)
def test_delete(data, text, values):
    assert b._build_delete_statement("t", data) == (text, values)


@pytest.mark.parametrize(
    "rows, text, values",
    [
        ([{"a": 1, "b": 2}, {"c": 3}], "DELETE FROM t WHERE (`a` = ? AND `b` = ?) OR (`c` = ?)", (1, 2, 3)),
        ([{"b": 1, "a": 2}, {}], "DELETE FROM t WHERE (`b` = ? AND `a` = ?) OR ()", (1, 2)),
        ([], "DELETE FROM t WHERE ", ()),
    ],
)
def test_bulk_delete(rows, text, values):
    assert b._build_bulk_delete_statement("t", rows) == (text, values)


def test_converted_values_are_the_same_in_insert_and_delete():
    reference = Reference(ref=Address(class_name="P", class_version="1", object_id="o"))
    when = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    data = {"r": reference, "w": when, "l": [1]}
    assert b._build_insert_statement("t", data)[1] == b._build_delete_statement("t", data)[1]


class Renaming(SqliteStatementsMixin):
    TABLE_SEPARATOR = '"'
    COLUMN_SEPARATOR = '"'
    SUBSTITUTE_CHAR = "%s"

    def _fields_map(self, table_name, field_name, class_version):
        assert class_version is Versions.LATEST
        return f"c_{field_name}"


def test_field_mapping_renames_delete_columns_only():
    r = Renaming()
    assert r._build_insert_statement("t", {"a": 1}) == ("INSERT INTO `t` (`a`) VALUES (?)", (1,))
    assert r._build_delete_statement("t", {"a": 1}) == ("DELETE FROM t WHERE `c_a` = ?", (1,))
    assert r._build_bulk_delete_statement("t", [{"a": 1}]) == ("DELETE FROM t WHERE (`c_a` = ?)", (1,))


@pytest.mark.parametrize(
    "name, head",
    [
        ("person_v_1", "DELETE FROM person_v_1 WHERE "),
        ("__x", "DELETE FROM __x WHERE "),
        ("person_v_1.0", "DELETE FROM `person_v_1.0` WHERE "),
        ("t; DROP TABLE x", "DELETE FROM `t; DROP TABLE x` WHERE "),
        ("we`ird", "DELETE FROM `we``ird` WHERE "),
        ("1t", "DELETE FROM `1t` WHERE "),
        ("", "DELETE FROM `` WHERE "),
    ],
)
def test_delete_writes_an_identifier_table_bare_and_quotes_any_other(name, head):
    assert b._build_delete_statement(name, {"a": 1})[0] == head + "`a` = ?"
    assert b._build_bulk_delete_statement(name, [{"a": 1}])[0] == head + "(`a` = ?)"


def test_delete_quotes_a_mapped_column_with_backticks_doubled():
    class Odd(SqliteStatementsMixin):
        def _fields_map(self, table_name, field_name, class_version):
            return "x`y"

    assert Odd()._build_delete_statement("t", {"a": 1})[0] == "DELETE FROM t WHERE `x``y` = ?"


@pytest.mark.parametrize(
    "call",
    [
        lambda: b._build_insert_statement(None, {}),
        lambda: b._build_insert_statement("t", None),
        lambda: b._build_insert_statement("t", [("a", 1)]),
        lambda: b._build_bulk_insert_statement("t", ({"a": 1},)),
        lambda: b._build_bulk_insert_statement("t", None),
        lambda: b._build_bulk_insert_statement("t", [("a", 1)]),
        lambda: b._build_delete_statement(b"t", {}),
        lambda: b._build_bulk_delete_statement("t", {"a": 1}),
    ],
)
def test_declared_kinds_are_checked(call):
    with pytest.raises(TypeError):
        call()


def test_statements_run_in_sqlite(tmp_path):
    db = sqlite3.connect(tmp_path / "w.db")
    db.execute("CREATE TABLE `odd``t` (a, b, c)")
    db.execute("CREATE TABLE plain (a, b, c)")
    db.execute(*_flat(b._build_insert_statement("odd`t", {"a": 1, "b": [1, 2]})))
    db.execute(*_flat(b._build_bulk_insert_statement("plain", [{"a": 1, "b": 2}, {"b": 3, "c": 4}, {"a": 5}])))
    assert sorted(db.execute("SELECT a, b, c FROM plain").fetchall(), key=repr) == sorted(
        [(1, 2, None), (None, 3, 4), (5, None, None)], key=repr)
    assert db.execute("SELECT a, b FROM `odd``t`").fetchall() == [(1, "[1, 2]")]
    db.execute(*_flat(b._build_bulk_delete_statement("plain", [{"a": 1, "b": 2}, {"a": 5}])))
    assert db.execute("SELECT a, b, c FROM plain").fetchall() == [(None, 3, 4)]
    db.execute(*_flat(b._build_delete_statement("plain", {"b": 3})))
    assert db.execute("SELECT COUNT(*) FROM plain").fetchone() == (0,)
    # a table the INSERT forms can write, the DELETE forms reach too
    db.execute(*_flat(b._build_bulk_insert_statement("odd`t", [{"a": 2}, {"a": 3}])))
    db.execute(*_flat(b._build_delete_statement("odd`t", {"a": 1})))
    db.execute(*_flat(b._build_bulk_delete_statement("odd`t", [{"a": 2}])))
    assert db.execute("SELECT a FROM `odd``t`").fetchall() == [(3,)]


def _flat(statement):
    text, values = statement
    return text, list(values)
