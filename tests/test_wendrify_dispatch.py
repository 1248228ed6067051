"""Every hook, writer and dialect value is reached through the object."""
import sys
import types

import pytest

from orvane_data.connections.implementations.mixins import wendrify
from orvane_data.connections.implementations.mixins.wendrify import (
    NoValue, SqliteStatementsMixin, SqlOperatorTemplate, sql_operator_map)
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import Lookup
from orvane_utils.query.utils import Q


class Mapped(SqliteStatementsMixin):
    def _fields_map(self, table_name, field_name, class_version):
        assert class_version is Versions.LATEST
        return "c_" + field_name if field_name.isalpha() else field_name


def test_fields_map_reaches_every_statement():
    m = Mapped()
    assert m._build_select_statement("t", QuerySpecifier(only=["b", "a"]))[0] == "SELECT _metadata, c_a, c_b FROM 't'"
    assert m._get_conditions_statement("t", Q(a=1)) == ("c_a = ?", [1])
    assert m._build_order_by_statement("t", [OrderBy("a")]) == " ORDER BY c_a ASC"
    assert m._build_delete_statement("t", {"a": 1})[0] == "DELETE FROM t WHERE `c_a` = ?"
    assert m._resolve_nested_field_name("t", "a", "b") == "cast(json_extract(c_a, '$.b') as text)"
    assert m._build_select_statement("t", QuerySpecifier(only=["a"]), use_internal_meta_tables=True)[0].startswith(
        "SELECT t1.c_a, \njson_object(")


def test_operator_map_reaches_the_conditions():
    class Dialect(SqliteStatementsMixin):
        SQL_OPERATOR_MAP = {
            **sql_operator_map,
            Lookup.EQ: SqlOperatorTemplate(template="{field_name} == %s"),
            Lookup.GT: SqlOperatorTemplate(template=lambda v: "{field_name} >> %s", value_modifier=lambda v: v * 10),
        }

    d = Dialect()
    assert d._get_conditions_statement("t", Q(a=1) & Q(b__gt=2) & Q(c__lt=3)) == (
        "a == %s AND b >> %s AND c < ?", [1, 20, 3])
    assert d._build_count_statement("t", Q(a=1))[0] == "SELECT COUNT(*) FROM 't' WHERE a == %s"
    assert d._get_conditions_statement("t", Q(j__k=1))[0] == "cast(json_extract(j, '$.k') as integer) == %s"
    # the base class keeps its own map
    assert SqliteStatementsMixin()._get_conditions_statement("t", Q(a=1))[0] == "a = ?"


def test_python_templates_in_the_map():
    class Loud(SqlOperatorTemplate):
        def build_statement(self, field_name, value, table_name="", column_separator="'"):
            return f"LOUD({field_name}, {table_name}, {column_separator})"

        def build_value(self, value):
            return [value, value]

    class Dialect(SqliteStatementsMixin):
        SQL_OPERATOR_MAP = {Lookup.EQ: Loud(template="x")}

    assert Dialect()._get_conditions_statement("t", Q(a=1), use_internal_meta_tables=True) == (
        "LOUD(a, t1, ')", [1, 1])


def test_writers_are_called_through_the_object():
    calls = []

    class Writers(SqliteStatementsMixin):
        def _select_statement(self, table_name, select_only, conditions=None, pagination=None, order_by=None,
                              *, is_internal_table=False):
            calls.append(("plain", table_name, select_only, pagination, order_by, is_internal_table))
            return "plain", [1]

        def _select_with_internal_meta_statement(self, table_name, select_only, conditions=None,
                                                 pagination=None, order_by=None):
            calls.append(("join", table_name, select_only[:9], pagination, order_by))
            return "join", [2]

    w = Writers()
    page = NumberPaginator(1)
    assert w._build_select_statement("t", None, Q(a=1), page, [OrderBy("a")]) == ("plain", [1])
    assert w._build_select_statement("t", use_internal_meta_tables=True) == ("join", [2])
    assert w._build_count_statement("t") == ("plain", [1])
    assert w._build_count_statement("t", use_internal_meta_tables=True) == ("join", [2])
    assert calls == [
        ("plain", "t", "*", page, [OrderBy("a")], False),
        ("join", "t", "t1.*, \njs", None, None),
        ("plain", "t", "COUNT(*)", None, None, False),
        ("join", "t", "COUNT(t1.", None, None),
    ]


def test_count_passes_only_its_arguments_to_a_writer():
    class Strict(SqliteStatementsMixin):
        def _select_statement(self, table_name, *, select_only, conditions, is_internal_table):
            return f"{select_only}|{is_internal_table}", []

        def _select_with_internal_meta_statement(self, table_name, *, select_only, conditions):
            return select_only, []

    s = Strict()
    assert s._build_count_statement("x_metadata", use_internal_meta_tables=True) == ("COUNT(*)|True", [])
    assert s._build_count_statement("t", use_internal_meta_tables=True) == ("COUNT(t1.'partition_key')", [])


def test_separators_and_substitute_char():
    class Quoted(SqliteStatementsMixin):
        TABLE_SEPARATOR = '"'
        COLUMN_SEPARATOR = '"'
        SUBSTITUTE_CHAR = "%s"

    q = Quoted()
    assert q._build_select_statement('we"ird', conditions=Q(a=1)) == ('SELECT * FROM "we""ird" WHERE a = ?', [1])
    assert q._build_count_statement("t", use_internal_meta_tables=True)[0].startswith(
        'SELECT COUNT(t1."partition_key") FROM "t" AS t1 JOIN (')
    assert q._get_conditions_statement("t", Q(a=1), use_internal_meta_tables=True)[0] == 't1."a" = ?'
    # the write builders keep their own backticks and markers
    assert q._build_insert_statement("t", {"a": 1})[0] == "INSERT INTO `t` (`a`) VALUES (?)"


def test_nested_hooks_are_called_through_the_object():
    class Pg(SqliteStatementsMixin):
        def _resolve_nested_field_name(self, table_name, field_name, nested_fields, *, value_type=str,
                                       is_internal_table=False, use_internal_meta_tables=False):
            return f"{field_name}->>'{nested_fields}'::{value_type.__name__}"

    p = Pg()
    assert p._get_conditions_statement("t", Q(a__b=1)) == ("a->>'b'::int = ?", [1])
    assert p._build_order_by_statement("t", [OrderBy("a__b")]) == " ORDER BY a->>'b'::str ASC"

    class Nested(SqliteStatementsMixin):
        def _nested_filter_statement(self, table_name, field_name, nested_fields, sql_operator_template, value,
                                     value_type, *, is_internal_table=False, use_internal_meta_tables=False):
            return f"N({field_name},{nested_fields},{value_type.__name__},{use_internal_meta_tables})", NoValue

    assert Nested()._get_conditions_statement("t", Q(a__b__c=Versions.ALL), use_internal_meta_tables=True) == (
        "N(a,b__c,Versions,True)", [])


def test_walk_calls_its_parts_through_the_object():
    class Counting(SqliteStatementsMixin):
        filters = 0
        groups = 0

        def _get_filter_statement(self, table_name, filter_item, **flags):
            Counting.filters += 1
            return super()._get_filter_statement(table_name, filter_item, **flags)

        def _get_conditions_statement(self, table_name, conditions, **flags):
            Counting.groups += 1
            return super()._get_conditions_statement(table_name, conditions, **flags)

        def _to_sql_value(self, value):
            return value * 2 if isinstance(value, int) else value

    c = Counting()
    assert c._build_select_statement("t", conditions=Q(a=1) & (Q(b=2) | Q(c=3))) == (
        "SELECT * FROM 't' WHERE a = ? AND (b = ? OR c = ?)", [2, 4, 6])
    assert (Counting.filters, Counting.groups) == (3, 2)
    assert c._build_insert_statement("t", {"a": 5}) == ("INSERT INTO `t` (`a`) VALUES (?)", (10,))


def test_instance_attributes_win():
    s = SqliteStatementsMixin()
    s._fields_map = lambda table_name, field_name, class_version: "i_" + field_name
    assert s._get_conditions_statement("t", Q(a=1)) == ("i_a = ?", [1])
    assert SqliteStatementsMixin()._get_conditions_statement("t", Q(a=1)) == ("a = ?", [1])


def test_row_hooks_are_called_through_the_object():
    class Rows(SqliteStatementsMixin):
        def _field_reverse_map(self, table_name, field_name, class_version):
            return field_name + "_f"

        @staticmethod
        def _process_field(field_type, value):
            return f"{field_type}:{value}"

    assert Rows()._process_result("t", {"a": 1}, {"a": "X"}) == {"a_f": "X:1"}


def _module_with_class(name, **constants):
    module = types.ModuleType(name)
    module.__dict__.update(constants)
    sys.modules[name] = module
    cls = type("Store", (SqliteStatementsMixin,), {"__module__": name})
    module.Store = cls
    return module, cls


def test_dialect_texts_come_from_the_class_module():
    module, store = _module_with_class(
        "test_dialect_module", METADATA_SELECT_STATEMENT="SUBSELECT", METADATA_SELECT_FIELD="META_FIELD",
        LIMIT_OFFSET_CLAUSE=" LIMIT %s OFFSET %s")
    try:
        s = store()
        text, params = s._build_select_statement("t", pagination=NumberPaginator(5), use_internal_meta_tables=True)
        assert text == ("SELECT t1.*, META_FIELD FROM 't' AS t1 JOIN (SUBSELECT) AS t2 ON t1.partition_key = "
                        "t2.object_id AND t1.range_key = t2.object_version LIMIT %s OFFSET %s")
        assert params == [5, 0]
        assert s._build_select_statement("x_reference", pagination=NumberPaginator(5))[0] == (
            "SELECT * FROM 'x_reference' LIMIT %s OFFSET %s")
        # a subclass defined elsewhere keeps the dialect of its base's module
        sub = type("Sub", (store,), {"__module__": __name__})
        assert "META_FIELD" in sub()._build_select_statement("t", use_internal_meta_tables=True)[0]
        # a class attribute wins over the module
        own = type("Own", (store,), {"METADATA_SELECT_FIELD": "OWN_FIELD"})
        assert "OWN_FIELD" in own()._build_select_statement("t", use_internal_meta_tables=True)[0]
    finally:
        del sys.modules["test_dialect_module"]


def test_wendrify_texts_by_default():
    text = SqliteStatementsMixin()._build_select_statement("t", use_internal_meta_tables=True)[0]
    assert wendrify.METADATA_SELECT_FIELD in text and wendrify.METADATA_SELECT_STATEMENT in text


def test_replaced_entry_operations_are_called_by_name():
    class Describe(SqliteStatementsMixin):
        def _describe_table(self, table_name):
            return {"x": "json"}

    assert Describe()._describe_table("t") == {"x": "json"}
