"""Constants, metadata texts and operator templates of the statement builder."""
import json
import sqlite3

import pytest

from orvane_data.connections.implementations import floemark
from orvane_data.connections.implementations.mixins import wendrify as w
from orvane_utils.query.enums import Lookup
from orvane_utils.query.utils import Q

OPS = w.sql_operator_map


def test_constants_and_class_values():
    assert (w.ADDRESS_FIELD, w.METADATA_FIELD) == ("_address", "_metadata")
    assert (w.MODEL_TABLE_ALIAS, w.METADATA_TABLE_ALIAS) == ("t1", "t2")
    cls = w.SqliteStatementsMixin
    assert cls.__bases__ == (object,)
    assert (cls.TABLE_SEPARATOR, cls.COLUMN_SEPARATOR, cls.SUBSTITUTE_CHAR) == ("'", "'", "?")
    assert cls.SQL_OPERATOR_MAP is w.sql_operator_map
    assert list(OPS) == list(Lookup)


@pytest.mark.parametrize("name,length", [("METADATA_SELECT_STATEMENT", 232), ("METADATA_SELECT_FIELD", 534)])
def test_metadata_text_layout(name, length):
    text = getattr(w, name)
    assert len(text) == length
    assert text.startswith("\n") and text.endswith("\n")
    assert "\t" not in text
    assert all(line == line.rstrip() for line in text.split("\n"))


def test_metadata_select_field_uses_the_alias():
    assert w.METADATA_SELECT_FIELD.count("t2.") == 12
    assert "json(t2.'transaction')" in w.METADATA_SELECT_FIELD
    assert w.METADATA_SELECT_FIELD.endswith(") AS _metadata\n")


@pytest.fixture
def metadata_db(tmp_path):
    db = sqlite3.connect(tmp_path / "m.db")
    db.execute(
        "CREATE TABLE metadata (object_id TEXT, object_version TEXT, prior_version TEXT, address JSON,"
        " class_schema_reference JSON, class_meta_schema_reference JSON, class_schema_type TEXT,"
        " is_deleted INTEGER, created_at INTEGER, updated_at INTEGER, 'transaction' JSON)"
    )
    rows = [("a", "1", None), ("a", "2", "1"), ("a", "3", "2"), ("b", "9", "3")]
    for oid, ver, prior in rows:
        db.execute(
            "INSERT INTO metadata VALUES (?,?,?,?,?,?,?,?,?,?,?)",
            (oid, ver, prior, json.dumps({"object_id": oid}), json.dumps({"ref": None}), "null",
             "model", 0, 10, 20, json.dumps({"id": "tx"})),
        )
    yield db
    db.close()


def test_metadata_sub_select_chains_versions(metadata_db):
    got = dict(
        ((oid, ver), nxt)
        for oid, ver, nxt in metadata_db.execute(
            f"SELECT object_id, object_version, next_version FROM ({w.METADATA_SELECT_STATEMENT})"
        )
    )
    # "b"/9 names version 3 as prior, but of another object: "a"/3 stays the latest.
    assert got == {("a", "1"): "2", ("a", "2"): "3", ("a", "3"): None, ("b", "9"): None}


def test_metadata_object_keys_and_nested_json(metadata_db):
    (text,) = metadata_db.execute(
        f"SELECT {w.METADATA_SELECT_FIELD} FROM ({w.METADATA_SELECT_STATEMENT}) AS t2"
        " WHERE t2.object_version = '1'"
    ).fetchone()
    meta = json.loads(text)
    assert list(meta) == [
        "next_version", "address", "object_id", "object_version", "prior_version",
        "class_schema_reference", "class_meta_schema_reference", "class_schema_type",
        "is_deleted", "created_at", "updated_at", "transaction",
    ]
    assert meta["address"] == {"object_id": "a"} and meta["transaction"] == {"id": "tx"}
    assert meta["class_schema_reference"] == {"ref": None} and meta["next_version"] == "2"


NV = object()  # stands for NoValue in the table below


@pytest.mark.parametrize(
    "lookup,value,statement,param",
    [
        (Lookup.EQ, True, "active IS ?", 1),
        (Lookup.EQ, False, "active IS ?", 0),
        (Lookup.EQ, 1, "active = ?", 1),
        (Lookup.EQ, None, "active = ?", None),
        (Lookup.NEQ, False, "active IS NOT ?", 0),
        (Lookup.NEQ, "x", "active != ?", "x"),
        (Lookup.GT, 5, "active > ?", 5),
        (Lookup.GTE, 5, "active >= ?", 5),
        (Lookup.LT, 5, "active < ?", 5),
        (Lookup.LTE, 5, "active <= ?", 5),
        (Lookup.IN, "[1, 2, 3]", "active IN (?,?,?)", [1, 2, 3]),
        (Lookup.IN, "[]", "active IN ()", []),
        (Lookup.CONTAINS, 5, "active LIKE ?", "%5%"),
        (Lookup.ICONTAINS, "abc", "UPPER(active) LIKE ?", "%ABC%"),
        # upper-cased as SQLite's UPPER does the column: ASCII letters only
        (Lookup.ICONTAINS, "straße", "UPPER(active) LIKE ?", "%STRAßE%"),
        (Lookup.ICONTAINS, "café", "UPPER(active) LIKE ?", "%CAFé%"),
        (Lookup.ICONTAINS, 1.5, "UPPER(active) LIKE ?", "%1.5%"),
        (Lookup.STARTSWITH, "a%b", "active LIKE ?", "a%b%"),
        (Lookup.ISTARTSWITH, "abc", "UPPER(active) LIKE ?", "ABC%"),
        (Lookup.ENDSWITH, "abc", "active LIKE ?", "%abc"),
        (Lookup.IENDSWITH, "abc", "UPPER(active) LIKE ?", "%ABC"),
        (Lookup.ISNULL, True, "active IS NULL", NV),
        (Lookup.ISNULL, [0], "active IS NULL", NV),
        (Lookup.ISNULL, False, "active IS NOT NULL", NV),
        (Lookup.ISNULL, None, "active IS NOT NULL", NV),
        (Lookup.ISNULL, "", "active IS NOT NULL", NV),
    ],
)
def test_sqlite_operator_map(lookup, value, statement, param):
    template = OPS[lookup]
    assert template.build_statement("active", value) == statement
    built = template.build_value(value)
    if param is NV:
        assert built is w.NoValue
    else:
        assert built == param and type(built) is type(param)


@pytest.mark.parametrize(
    "table,sep,expected",
    [("t1", "'", "t1.'price' > ?"), ("t1", '"', 't1."price" > ?'), ("", "'", "price > ?")],
)
def test_build_statement_column_reference(table, sep, expected):
    assert OPS[Lookup.GT].build_statement("price", 1, table, sep) == expected


def test_separator_inside_column_name_is_doubled():
    assert OPS[Lookup.GT].build_statement("it's", 1, "t1") == "t1.'it''s' > ?"
    assert OPS[Lookup.GT].build_statement('a"b', 1, "t1", '"') == 't1."a""b" > ?'


def test_in_rejects_what_is_not_json():
    with pytest.raises(json.JSONDecodeError):
        OPS[Lookup.IN].build_value("not json")
    with pytest.raises(json.JSONDecodeError):
        OPS[Lookup.IN].build_statement("x", "[1,")


def test_template_record_with_python_functions():
    t = w.SqlOperatorTemplate(
        template=lambda v: "{field_name} ~ %s" if v else "{field_name} !~ %s",
        value_template="<{value}>",
        value_modifier=lambda v: v * 2,
    )
    assert t.build_statement("col", 1, "t1", '"') == 't1."col" ~ %s'
    assert t.build_value(21) == "<42>"
    assert w.SqlOperatorTemplate("{field_name} = ?", value_template="").build_value(3) == ""


@pytest.mark.parametrize("cls", [w.SqlOperatorTemplate, floemark.SqlOperatorTemplate])
def test_template_compares_with_any_value(cls):
    t = cls("{field_name} = ?", value_template="{value}")
    assert t == cls("{field_name} = ?", value_template="{value}")
    assert t != cls("{field_name} = ?")
    assert not (t == None) and t != None and None != t  # noqa: E711
    assert t != 1 and t != "{field_name} = ?" and t != object()
    assert t in [1, t] and t not in [None, 1]


@pytest.mark.parametrize(
    "kwargs",
    [{"template": 5}, {"template": None}, {"template": "x", "value_template": 3},
     {"template": "x", "value_modifier": "upper"}],
)
def test_template_record_refuses_wrong_kinds(kwargs):
    with pytest.raises(ValueError, match="SqlOperatorTemplate"):
        w.SqlOperatorTemplate(**kwargs)


@pytest.mark.parametrize(
    "lookup, field, expected",
    [
        (Lookup.EQ, "template", "{field_name} = ?"),
        (Lookup.NEQ, "template", "{field_name} != ?"),
        (Lookup.ISNULL, "template", "{field_name} IS NOT NULL"),
        (Lookup.EQ, "value_modifier", None),
        (Lookup.ICONTAINS, "value_modifier", "NONE"),
        (Lookup.ISNULL, "value_modifier", NV),
    ],
)
def test_map_functions_take_null_from_python(lookup, field, expected):
    # the map's functions are plain functions of one value, null included, so that a
    # dialect can wrap them in its own templates
    got = getattr(OPS[lookup], field)(None)
    assert got is w.NoValue if expected is NV else got == expected


def test_template_whose_init_never_ran_is_refused():
    class Broken(w.SqliteStatementsMixin):
        SQL_OPERATOR_MAP = {Lookup.EQ: w.SqlOperatorTemplate.__new__(w.SqlOperatorTemplate)}

    with pytest.warns(RuntimeWarning, match="uninitialized"), pytest.raises(TypeError):
        Broken()._get_conditions_statement("t", Q(a=1))


def test_no_value_is_a_class_sentinel():
    assert isinstance(w.NoValue, type) and w.NoValue is not None
