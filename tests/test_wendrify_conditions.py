"""Condition trees, filters, nested paths and ordering."""
import datetime as dt
import json
import re

import pytest

from orvane_data.connections.implementations.mixins.wendrify import NoValue, SqliteStatementsMixin, sql_operator_map
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.enums import Lookup, OrderDirection
from orvane_utils.query.mixin import QueryableMixin
from orvane_utils.query.utils import ConnectorEnum, Q

b = SqliteStatementsMixin()
AND, OR = ConnectorEnum.AND, ConnectorEnum.OR
JOIN = {"use_internal_meta_tables": True}
INTERNAL = {"is_internal_table": True}

# A number at a nested path, NULL for a value that is no number.
NUMBER_AB = "CASE WHEN json_type(a, '$.b') IN ('integer', 'real') THEN json_extract(a, '$.b') END"
NUMBER_ABC = "CASE WHEN json_type(a, '$.b.c') IN ('integer', 'real') THEN json_extract(a, '$.b.c') END"
TEXT_AB = "CASE WHEN json_type(a, '$.b') = 'text' THEN json_extract(a, '$.b') END"
TEXT_ABC = "CASE WHEN json_type(a, '$.b.c') = 'text' THEN json_extract(a, '$.b.c') END"
BOOLEAN_AB = "CASE json_type(a, '$.b') WHEN 'true' THEN 1 WHEN 'false' THEN 0 END"


def F(field, lookup=Lookup.EQ, value=None, nested=None):
    return Filter(field, lookup, value, "__" in field if nested is None else nested)


def tree(*children, connector=AND, negated=False):
    return Q.create(list(children), connector, negated)


def cond(conditions, **flags):
    return b._get_conditions_statement("t", conditions, **flags)


class Sub(QueryableMixin):
    """A queryable value whose query has one plain and one nested filter."""

    def __init__(self):
        self.prefixes = []

    def to_query(self, prefix=""):
        self.prefixes.append(prefix)
        return Q(Filter("k", Lookup.EQ, 1), **{f"{prefix}y__gt": 2})


# ---------------------------------------------------------------- trees

@pytest.mark.parametrize(
    "conditions, flags, text, params",
    [
        (Q(), {}, "", []),
        (tree(negated=True), {"is_grouped": True}, "", []),
        (tree(F("a", value=1)), {}, "a = ?", [1]),
        (tree(F("a", value=1)), JOIN, "t1.'a' = ?", [1]),
        (tree(F("a", value=1), F("b", Lookup.GT, 2)), {}, "a = ? AND b > ?", [1, 2]),
        (tree(F("a", value=1), F("b", Lookup.GT, 2), connector=OR), {}, "a = ? OR b > ?", [1, 2]),
        (tree(F("a", value=1), tree(F("b", value=2), F("c", value=3), connector=OR)), {},
         "a = ? AND (b = ? OR c = ?)", [1, 2, 3]),
        (tree(F("a", value=1), tree(F("b", value=2), F("c", value=3), connector=OR, negated=True)), {},
         "a = ? AND NOT ((b = ? OR c = ?))", [1, 2, 3]),
        (tree(F("a", value=1), F("b", value=2), negated=True), {}, "NOT (a = ? AND b = ?)", [1, 2]),
        (tree(F("a", Lookup.ISNULL, True)), {}, "a IS NULL", []),
        (tree(F("a", Lookup.IN, [1, 2, 3])), {}, "a IN (?,?,?)", [1, 2, 3]),
        (tree(F("a", value=1), F("b", value=Versions.ALL), F("c", value=3)), {}, "a = ? AND c = ?", [1, 3]),
        (tree(F("b", value=Versions.ALL), F("c", value=3)), {}, "c = ?", [3]),
        (tree(F("a", value=1), tree(F("b", value=Versions.ALL)), F("c", value=3)), {}, "a = ? AND c = ?", [1, 3]),
        (tree(F("a", value=1), tree(F("b", Lookup.IN, [2, 3])), F("c", value=4)), {},
         "a = ? AND (b IN (?,?)) AND c = ?", [1, 2, 3, 4]),
        (tree(F("a", value=Versions.LATEST)), {}, "a = ?", ["latest"]),
        (tree(F("a", value=True)), {}, "a IS ?", [1]),
        (tree(F("a", Lookup.NEQ, False)), {}, "a IS NOT ?", [0]),
        (tree(F("a", value=None)), {}, "a = ?", [None]),
        (tree(F("a", value=(1, 2))), {}, "a = ?", [(1, 2)]),
        (tree(F("a", Lookup.ICONTAINS, "abc"), F("a", Lookup.STARTSWITH, "a%b")), {},
         "UPPER(a) LIKE ? AND a LIKE ?", ["%ABC%", "a%b%"]),
        (tree(F("a", value=dt.date(1970, 1, 2))), {}, "a = ?", [86400]),
        (tree(F("a", value=1), F("b", value=2)), {"is_grouped": True}, "(a = ? AND b = ?)", []),
        # flags are truth values: None reads as false
        (tree(F("a", value=1)), {"is_internal_table": None, "use_internal_meta_tables": None, "is_grouped": None},
         "a = ?", [1]),
    ],
)
def test_condition_trees(conditions, flags, text, params):
    got_text, got_params = cond(conditions, **flags)
    assert got_text == text
    if not flags.get("is_grouped"):
        assert got_params == params


def test_grouped_parameters_follow_the_markers():
    assert cond(tree(F("a", value=1), F("b", value=2)), is_grouped=True) == ("(a = ? AND b = ?)", [1, 2])


def test_negated_tree_without_contributing_children_is_empty():
    # The whole tree contributes nothing: no "NOT ()" at the top level either.
    for conditions in (tree(F("a", value=Versions.ALL), negated=True),
                       tree(tree(F("a", value=Versions.ALL)), negated=True)):
        assert cond(conditions) == ("", [])
    assert b._build_select_statement("t", conditions=tree(F("a", value=Versions.ALL), negated=True)) == (
        "SELECT * FROM 't'", [])


def test_too_deep_a_tree_raises_recursion_error():
    conditions = tree(F("a", value=1))
    for i in range(100_000):
        conditions = tree(conditions, F("b", value=2), negated=bool(i % 2))
    with pytest.raises(RecursionError):
        cond(conditions)


def test_unknown_connector_fails_only_when_needed():
    assert cond(tree(F("a", value=1), connector="XOR")) == ("a = ?", [1])
    assert cond(tree(F("b", value=Versions.ALL), F("a", value=1), connector="XOR")) == ("a = ?", [1])
    # looked up at every child after a contributing one, even one that is then dropped
    for second in (F("b", value=2), F("b", value=Versions.ALL)):
        with pytest.raises(KeyError):
            cond(tree(F("a", value=1), second, connector="XOR"))
    assert cond(tree(F("a", value=1), F("b", value=2), connector="AND")) == ("a = ? AND b = ?", [1, 2])


def test_unsupported_lookup():
    with pytest.raises(ValueError) as error:
        cond(tree(F("a", "regex", "x")))
    assert str(error.value) == "Lookup 'regex' is not supported for this connection."

    class Narrow(SqliteStatementsMixin):
        SQL_OPERATOR_MAP = {Lookup.EQ: sql_operator_map[Lookup.EQ]}

    with pytest.raises(ValueError) as error:
        Narrow()._get_filter_statement("t", F("a", Lookup.GT, 1))
    assert str(error.value) == f"Lookup '{Lookup.GT}' is not supported for this connection."


def test_queryable_values():
    value = Sub()
    sub = "k = ? AND CASE WHEN json_type(a, '$.y') IN ('integer', 'real') THEN json_extract(a, '$.y') END > ?"
    assert cond(tree(F("a", value=value))) == (f"({sub})", [1, 2])
    assert value.prefixes == ["a__"]
    assert cond(tree(F("z", value=0), F("a", Lookup.NEQ, value))) == (f"z = ? AND NOT (({sub}))", [0, 1, 2])
    # A queryable value never reaches the operator map.
    assert cond(tree(F("a", "not-a-lookup", value)))[0] == f"({sub})"


def test_in_with_invalid_json_raises_the_json_error():
    with pytest.raises(json.JSONDecodeError):
        cond(tree(F("a", Lookup.IN, "[1,")))
    assert cond(tree(F("a", Lookup.IN, "[]"))) == ("a IN ()", [])


@pytest.mark.parametrize("field", ["a", "a__b"])
@pytest.mark.parametrize("value", ['{"x": 1}', '"abc"', "1", "[[1, 2], 3]", '[1, {"x": 1}]', [[1, 2], 3]])
def test_in_refuses_what_is_not_a_flat_array_naming_the_field(field, value):
    with pytest.raises(ValueError, match=f"field '{field}' for IN must be a list of plain values"):
        cond(tree(F("z", value=0), F(field, Lookup.IN, value)))


@pytest.mark.parametrize("value", ['{"x": 1}', '[[1, 2], 3]'])
def test_nested_filter_hook_called_directly_still_refuses(value):
    # The tree has its nested filter's value checked once; a direct call of the hook,
    # before and after, checks the value itself.
    in_ = sql_operator_map[Lookup.IN]
    for _ in range(2):
        with pytest.raises(ValueError, match="field 'a__b' for IN must be a list of plain values"):
            b._nested_filter_statement("t", "a", "b", in_, value, list)
        assert cond(tree(F("a__b", Lookup.IN, [1, 2]))) == (
            f"{NUMBER_AB} IN (?, ?)", [1, 2])


@pytest.mark.parametrize("field, lookup, value", [
    ("a", Lookup.CONTAINS, "\0"), ("a", Lookup.ISTARTSWITH, "q\0"), ("a", Lookup.ENDSWITH, "\0x"),
    ("a__b", Lookup.ICONTAINS, "x\0"),
])
def test_a_like_pattern_holding_a_nul_is_refused_naming_the_field(field, lookup, value):
    # SQLite's LIKE would end the pattern at the NUL: "%" alone finds every row
    refused = f"^The value of field '{field}' for a LIKE pattern must not hold a NUL character"
    with pytest.raises(ValueError, match=refused):
        cond(tree(F("z", value=0), F(field, lookup, value)))
    if "__" in field:
        with pytest.raises(ValueError, match=refused):
            b._nested_filter_statement("t", "a", "b", sql_operator_map[lookup], value, str)


def test_filter_statement_pairs():
    assert b._get_filter_statement("t", F("a", Lookup.ISNULL, False)) == ("a IS NOT NULL", NoValue)
    assert b._get_filter_statement("t", F("a", value=Versions.ALL)) == ("", None)
    assert b._get_filter_statement("t", F("a", Lookup.IN, "[1, 2]"), **JOIN) == ("t1.'a' IN (?,?)", [1, 2])
    # is_internal_table changes nothing for a plain field
    assert b._get_filter_statement("t", F("a", value=1), **INTERNAL) == ("a = ?", 1)


def test_nested_flag_alone_decides():
    assert cond(tree(F("a__b", value=1, nested=False)))[0] == "a__b = ?"
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cond(tree(F("ab", value=1, nested=True)))


# ---------------------------------------------------------------- nested paths

@pytest.mark.parametrize(
    "field, lookup, value, flags, text, params",
    [
        ("_address__object_id", Lookup.EQ, "x", JOIN, "t1.'partition_key' = ?", ["x"]),
        ("_address__object_id", Lookup.EQ, "x", {}, "partition_key = ?", ["x"]),
        ("_address__object_id", Lookup.EQ, "x", INTERNAL,
         "cast(json_extract(_address, '$.object_id') as text) = ?", ["x"]),
        ("_address__object_version", Lookup.EQ, 3, JOIN, "t1.'range_key' = ?", [3]),
        ("_address__object_version", Lookup.EQ, 3, {}, "", []),
        ("_address__object_version", Lookup.EQ, Versions.LATEST, JOIN,
         "(t2.'next_version' IS NULL OR t2.'next_version' = '')", []),
        ("_address__object_version", Lookup.EQ, "latest", {},
         "(cast(json_extract(_metadata, '$.next_version') as text) IS NULL OR "
         "cast(json_extract(_metadata, '$.next_version') as text) = '')", []),
        ("_address__object_version", Lookup.EQ, Versions.ALL, JOIN, "", []),
        ("a__b", Lookup.EQ, Versions.ALL, {}, "", []),
        ("_address__class_version", Lookup.EQ, "v", JOIN,
         "cast(json_extract(_address, '$.class_version') as text) = ?", ["v"]),
        ("_address__class_version", Lookup.EQ, "v", {}, "", []),
        ("_metadata__is_deleted", Lookup.EQ, True, JOIN, "t2.'is_deleted' IS ?", [1]),
        ("_metadata__is_deleted", Lookup.EQ, True, {},
         "cast(json_extract(_metadata, '$.is_deleted') as integer) IS ?", [1]),
        ("_metadata__address__class_name", Lookup.EQ, "P", JOIN,
         "cast(json_extract(t2.'address', '$.class_name') as text) = ?", ["P"]),
        # a number is compared as a number: a value that is no number gives NULL
        ("a__b__c", Lookup.GT, 30, {}, f"{NUMBER_ABC} > ?", [30]),
        ("a__b__c", Lookup.GT, 2.5, {}, f"{NUMBER_ABC} > ?", [2.5]),
        # a text as a text, a boolean as a boolean: a value of another kind gives NULL
        ("a__b__c", Lookup.GT, "x", {}, f"{TEXT_ABC} > ?", ["x"]),
        ("a__b", Lookup.EQ, Versions.LATEST, {}, f"{TEXT_AB} = ?", ["latest"]),
        ("a__b", Lookup.NEQ, True, {}, f"{BOOLEAN_AB} != ?", [1]),
        ("a__b", Lookup.CONTAINS, "x", {}, f"{TEXT_AB} LIKE ?", ["%x%"]),
        ("a__b", Lookup.EQ, dt.datetime(1970, 1, 1, 0, 1, tzinfo=dt.timezone.utc), {},
         f"{NUMBER_AB} = ?", [60]),
        ("a__b", Lookup.IN, [1, 2], {}, f"{NUMBER_AB} IN (?, ?)", [1, 2]),
        # items of several kinds: each kind's compared by its own expression
        ("a__b", Lookup.IN, [1, "x", False], {},
         f"COALESCE({NUMBER_AB} IN (?), {TEXT_AB} IN (?), {BOOLEAN_AB} IN (?))", [1, "x", False]),
        ("a__b", Lookup.ISNULL, True, JOIN, "cast(json_extract(a, '$.b') as integer) IS NULL", []),
    ],
)
def test_nested_filters(field, lookup, value, flags, text, params):
    assert cond(tree(F(field, lookup, value)), **flags) == (text, params)


def test_nested_filter_drops_and_connectors():
    conditions = tree(F("a", value=1), F("_address__object_version", value=3), F("b", value=2))
    assert cond(conditions) == ("a = ? AND b = ?", [1, 2])


def test_nested_filter_statement_directly():
    eq = sql_operator_map[Lookup.EQ]
    assert b._nested_filter_statement("t", "a", "b", eq, 5, int) == (f"{NUMBER_AB} = ?", 5)
    # the cast follows the converted value, not value_type
    assert b._nested_filter_statement("t", "a", "b", eq, "5", int) == (f"{TEXT_AB} = ?", "5")
    assert b._nested_filter_statement("t", "_address", "object_version", eq, "latest", Versions,
                                      use_internal_meta_tables=True) == (
        "(t2.'next_version' IS NULL OR t2.'next_version' = '')", NoValue)


@pytest.mark.parametrize(
    "field, nested, kwargs, expected",
    [
        ("a", "b__c", {}, "cast(json_extract(a, '$.b.c') as text)"),
        ("a", "b", {"value_type": bool}, "cast(json_extract(a, '$.b') as integer)"),
        ("a", "b", {"value_type": float}, "cast(json_extract(a, '$.b') as real)"),
        ("a", "b", {"value_type": type(None)}, "cast(json_extract(a, '$.b') as text)"),
        ("a", "b", {"value_type": type(True).__mro__[1]}, "cast(json_extract(a, '$.b') as integer)"),
        ("t2._address", "object_id", {}, "t2.object_id"),
        ("t2._address", "object_version", {}, "t2.object_version"),
        ("t2._address", "class_name", {}, "cast(json_extract(t2._address, '$.class_name') as text)"),
        ("", "x", {}, "cast(json_extract(, '$.x') as text)"),
        ("_metadata", "address", JOIN, "t2.'address'"),
        ("_metadata", "it's__x", JOIN, "cast(json_extract(t2.'it''s', '$.x') as text)"),
        ("_metadata", "is_deleted", {}, "cast(json_extract(_metadata, '$.is_deleted') as text)"),
        ("_metadata", "is_deleted", {**JOIN, **INTERNAL}, "cast(json_extract(_metadata, '$.is_deleted') as text)"),
    ],
)
def test_resolver(field, nested, kwargs, expected):
    assert b._resolve_nested_field_name("t", field, nested, **kwargs) == expected


def test_resolver_refuses_names_it_would_write_bare():
    for field, nested in [("a b", "x"), ("a", "x y"), ("a", "x'); DROP"), ("a", "b____c"),
                          ("a", ""), ("a", "0"), ("a)", "x"), ("a", "b__")]:
        with pytest.raises(ValueError, match="plain SQL identifier"):
            b._resolve_nested_field_name("t", field, nested)
    with pytest.raises(ValueError, match="plain SQL identifier"):
        cond(tree(F("a__b c", value=1)))


# ---------------------------------------------------------------- ordering

@pytest.mark.parametrize(
    "order_by, flags, expected",
    [
        (None, {}, ""),
        ([], {}, ""),
        ([OrderBy("name", OrderDirection.ASC)], {}, " ORDER BY name ASC"),
        ([OrderBy("a", OrderDirection.DESC), OrderBy("b", OrderDirection.ASC)], {}, " ORDER BY a DESC, b ASC"),
        ([OrderBy("a", None)], {}, " ORDER BY a DESC"),
        ([OrderBy("a", "asc")], {}, " ORDER BY a ASC"),
        ([OrderBy("a__b__c")], {}, " ORDER BY cast(json_extract(a, '$.b.c') as text) ASC"),
        ([OrderBy("__x")], {}, " ORDER BY cast(json_extract(, '$.x') as text) ASC"),
        ([OrderBy("name")], JOIN, " ORDER BY name ASC"),
        # a name the joined metadata rows have too (in any letter case) is the class table's column,
        # as is a nested path's field of such a name; bare without the join
        ([OrderBy("address"), OrderBy("Created_At")], JOIN, " ORDER BY t1.address ASC, t1.`Created_At` ASC"),
        ([OrderBy("transaction__k")], JOIN, " ORDER BY cast(json_extract(t1.`transaction`, '$.k') as text) ASC"),
        ([OrderBy("address"), OrderBy("transaction__k")], {},
         " ORDER BY address ASC, cast(json_extract(`transaction`, '$.k') as text) ASC"),
        ([OrderBy("a"), OrderBy("a", OrderDirection.DESC)], {}, " ORDER BY a ASC, a DESC"),
        ([OrderBy("_address__object_id")], JOIN, " ORDER BY t1.'partition_key' ASC"),
        ([OrderBy("_metadata__created_at", OrderDirection.DESC)], JOIN, " ORDER BY t2.'created_at' DESC"),
        # a path the statement cannot express gives no term, and no clause when none is left
        ([OrderBy("_address__object_version")], {}, ""),
        ([OrderBy("a"), OrderBy("_address__class_version"), OrderBy("b")], {}, " ORDER BY a ASC, b ASC"),
    ],
)
def test_order_by(order_by, flags, expected):
    assert b._build_order_by_statement("t", order_by, **flags) == expected


@pytest.mark.parametrize("name", ["a b", "a;", "a)", "1a", "a--", "é"])
def test_order_by_refuses_names_it_would_write_bare(name):
    with pytest.raises(ValueError, match=re.escape(f"'{name}' is not a plain SQL identifier")):
        b._build_order_by_statement("t", [OrderBy(name)])


def test_filter_refuses_names_it_would_write_bare_and_quotes_the_others():
    with pytest.raises(ValueError, match="plain SQL identifier"):
        cond(tree(F("a = 1 OR 1", value=1)))
    # with the table alias the name is quoted, its quote character doubled
    assert cond(tree(F("it's", value=1)), **JOIN) == ("t1.'it''s' = ?", [1])

    class DoubleQuoted(SqliteStatementsMixin):
        COLUMN_SEPARATOR = '"'

    assert DoubleQuoted()._get_conditions_statement("t", tree(F('a"b', value=1)), **JOIN) == ('t1."a""b" = ?', [1])


@pytest.mark.parametrize(
    "call",
    [
        lambda: b._get_conditions_statement(None, Q()),
        lambda: b._get_filter_statement(1, F("a")),
        lambda: b._nested_filter_statement("t", None, "b", None, 1, int),
        lambda: b._resolve_nested_field_name("t", "a", None),
        lambda: b._build_order_by_statement("t", (OrderBy("a"),)),
        lambda: b._build_order_by_statement(None, None),
    ],
)
def test_declared_kinds_are_checked(call):
    with pytest.raises(TypeError):
        call()
