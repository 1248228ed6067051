"""Conditions, orderings and selections of the Iceberg store reach the places of a row
as it reads back: a struct member or a map key at a nested path (a map key of any text,
bound as a value), a field named in other letter case (a selection keeps the name it
gives), a struct column given None."""
import pytest

from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    DictSchemaModel,
    NestedSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

COLUMNS = [TableSchemaColumn(name="name"), TableSchemaColumn(name="Kind"),
           TableSchemaColumn(name="g", type=NestedSchemaModel(properties={"n": int})),
           TableSchemaColumn(name="attrs", type=DictSchemaModel(key_type=str, value_type=int)),
           TableSchemaColumn(name="dims", type=NestedSchemaModel(properties={"w": int}))]
# name -> data; "d" gives no dims at all, "c" a struct whose member is None.
ROWS = {
    "a": {"Kind": "x", "g": {"n": 5}, "attrs": {"ké": 3, "k-1": 1}, "dims": {"w": 1}},
    "b": {"Kind": "y", "g": {"n": -2}, "attrs": {"ké": 1, "1st": 7}, "dims": None},
    "c": {"Kind": "x", "g": None, "attrs": None, "dims": {"w": None}},
    "d": {"Kind": "y", "g": {"n": 10}, "attrs": {"k-1": 2, "a'b]": 4}},
}


@pytest.fixture(scope="module")
def places(store, tmp_path_factory):
    name = "Places" + tmp_path_factory.mktemp("p").name[-6:].replace("-", "_")
    ClassVersionManager.register_class_versions(name, ["1"])
    store.table_schema_manager.create_table(
        TableSchema(address=Address(class_name=name, class_version="1"), columns=COLUMNS))
    store.begin()
    for short_id, data in ROWS.items():
        # The metadata table is shared by every class: object ids of their own keep
        # these rows out of other tests' joins.
        where = Address(class_name=name, class_version="1", object_id=f"{name}-{short_id}",
                        object_version="1")
        store.put(where, {"name": short_id, **data})
        store.put(Address.from_string("#metadata"), {"address": where.model_dump(mode="json"),
                                                      "is_deleted": False})
    store.commit()
    store.on_transaction_complete()
    return Address(class_name=name, class_version="1")


def asc(field):
    return OrderBy(field_name=field, direction=OrderDirection.ASC)


def desc(field):
    return OrderBy(field_name=field, direction=OrderDirection.DESC)


@pytest.mark.parametrize("conditions, order_by, names", [
    (None, [asc("g__n")], "c b a d"),
    (None, [desc("g__n")], "d a b c"),
    (None, [asc("attrs__ké"), asc("name")], "c d b a"),
    (Q(attrs__ké=3), None, "a"),
    (Q(**{"attrs__k-1__gte": 1}), [desc("attrs__k-1")], "d a"),
    (Q(attrs__1st=7), None, "b"),
    (Q(**{"attrs__a'b]": 4}), None, "d"),
    (Q(attrs__nosuch=1), None, ""),
    (Q(dims__isnull=True), [asc("name")], "b d"),
    (Q(dims__isnull=False), [asc("name")], "a c"),
    (Q(KIND="x"), [desc("KIND"), asc("name")], "a c"),
], ids=["struct member ascending", "struct member descending", "map key of a non-ASCII letter",
        "condition on a non-ASCII map key", "map key holding '-'", "map key starting with a digit",
        "map key holding a quote and a bracket", "map key no row has", "struct given None is null",
        "struct of a null member is no null", "field in other letter case"])
def test_conditions_and_orderings_reach_nested_places(iceberg, places, conditions, order_by, names):
    rows = iceberg.query(places, conditions=conditions, order_by=order_by)
    got = [r["name"] for r in rows]
    assert (got if order_by else sorted(got)) == names.split()
    assert iceberg.count(places, conditions) == len(got)


@pytest.mark.parametrize("only, distinct, rows", [
    (["NAME"], None, [{"NAME": name} for name in sorted(ROWS)]),
    (["Name", "dims"], None, [{"Name": name, "dims": ROWS[name].get("dims")} for name in sorted(ROWS)]),
    (["KIND"], ["KIND"], [{"KIND": "x"}, {"KIND": "y"}]),
])
def test_a_selection_in_other_letter_case_reads_the_column_under_the_name_given(iceberg, places, only, distinct,
                                                                                   rows):
    got = iceberg.query(places, QuerySpecifier(only=only, distinct=distinct or []), order_by=[asc(only[0])])
    assert [{k: v for k, v in r.items() if k != "_metadata"} for r in got] == rows


def test_a_struct_given_none_reads_back_as_none(iceberg, places):
    rows = {r["name"]: r for r in iceberg.query(places)}
    assert {name: rows[name]["dims"] for name in ROWS} == {"a": {"w": 1}, "b": None, "c": {"w": None}, "d": None}
    assert rows["c"]["g"] is None
