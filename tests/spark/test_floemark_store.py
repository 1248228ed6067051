"""The Iceberg store on a real local Spark session: writes, reads, counts,
transaction levels with snapshot revert, table descriptions and row decoding."""
import datetime as dt
import json
import logging
import os
import subprocess
import sys

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
from orvane_data.table_schemas.data_models.iceberg_table_column import (
    IcebergDataTypes as T,
    ListType,
    MapType,
    StructType,
)
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    ArraySchemaModel,
    DictSchemaModel,
    NestedSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

LOGGER = "orvane_data.connections.implementations.floemark"
COLUMNS = [TableSchemaColumn(name="name"), TableSchemaColumn(name="age", type=int),
           TableSchemaColumn(name="born", type=dt.date)]


def make_class(store, name, versions=("1", "2"), columns=COLUMNS):
    ClassVersionManager.register_class_versions(name, list(versions))
    service = store.table_schema_manager
    for version in versions:
        service.create_table(TableSchema(address=Address(class_name=name, class_version=version),
                                         columns=columns))


def write(store, name, version, object_id, data, object_version="1", prior=None):
    """One object version: its row and its metadata row, inside the open level.
    Object ids are unique across classes (the metadata join matches ids alone), so
    each is prefixed with the class name."""
    object_id = name + object_id
    address = Address(class_name=name, class_version=version, object_id=object_id,
                      object_version=object_version)
    store.put(address, dict(data))
    store.put(Address.from_string("#metadata"), {
        "address": {"resource": "", "class_name": name, "class_version": version,
                    "object_id": object_id, "object_version": object_version},
        "is_deleted": False, "prior_version": prior, "created_at": "2024-03-05",
        "class_schema_reference": '{"ref": null}'})
    return address


def people(store, name):
    """Three people in class version 1 and three in version 2."""
    make_class(store, name)
    store.begin()
    for i in range(3):
        for version in ("1", "2"):
            write(store, name, version, f"o{version}{i}", {"name": f"n{i}", "age": 10 * i + int(version)})
    store.commit()
    store.on_transaction_complete()


def all_of(name):
    return Address(class_name=name, class_version=Versions.ALL)


def table(store, name, version="1"):
    return store.get_full_table_name(Address(class_name=name, class_version=version))


def test_put_query_count_across_class_versions(iceberg, unique):
    people(iceberg, unique)
    assert iceberg.count(all_of(unique)) == 6
    assert iceberg.count(Address(class_name=unique, class_version="2")) == 3
    rows = iceberg.query(all_of(unique), order_by=[OrderBy("age", OrderDirection.DESC)])
    assert [r["age"] for r in rows] == [22, 21, 12, 11, 2, 1]
    first = rows[0]
    assert (first["_object_id"], first["_object_version"], first["name"]) == (unique + "o22", "1", "n2")
    assert first["_metadata"]["address"]["class_version"] == "2"
    assert first["_metadata"]["next_version"] is None
    assert first["_metadata"]["class_schema_reference"] == {"ref": None}
    assert list(first) == ["name", "age", "born", "_object_id", "_object_version", "_metadata"]


def test_latest_selectors(iceberg, unique):
    make_class(iceberg, unique)
    iceberg.begin()
    write(iceberg, unique, "1", "a", {"name": "old", "age": 1}, object_version="v1")
    write(iceberg, unique, "1", "a", {"name": "new", "age": 2}, object_version="v2", prior="v1")
    write(iceberg, unique, "2", "b", {"name": "other", "age": 3})
    iceberg.commit()
    rows = iceberg.query(Address(class_name=unique, class_version="1"),
                         conditions=Q(_address__object_version=Versions.LATEST))
    assert [r["name"] for r in rows] == ["new"]
    old = iceberg.query(Address(class_name=unique, class_version="1"), conditions=Q(name="old"))
    assert old[0]["_metadata"]["next_version"] == "v2"
    # LATEST is the registry's latest version; merged with the explicit "2", read once.
    latest = Address(class_name=unique, class_version=Versions.LATEST)
    assert iceberg.count(latest) == 1
    assert iceberg.count(latest, Q(_address__class_version="2") | Q(age=3)) == 1


@pytest.fixture(scope="module")
def zeros(store):
    """A class whose rows hold 0.0 and -0.0, each row in a data file of its own (a put
    is one commit): the files' bounds are the one zero each holds."""
    import uuid
    name = "Z" + uuid.uuid4().hex[:10]
    make_class(store, name, versions=("1",), columns=[
        TableSchemaColumn(name="name"), TableSchemaColumn(name="r", type=float),
        TableSchemaColumn(name="j", type=StructType(fields={"x": T.DOUBLE}))])
    store.begin()
    for key, value in (("plus", 0.0), ("minus", -0.0), ("one", 1.0)):
        write(store, name, "1", key, {"name": key, "r": value, "j": {"x": value}})
    store.commit()
    store.on_transaction_complete()
    return Address(class_name=name, class_version="1")


@pytest.mark.parametrize("condition, found", [
    (Q(r=-0.0), "minus plus"), (Q(r=0.0), "minus plus"),
    (Q(r__in=[-0.0]), "minus plus"), (Q(r__in=[0.0, 1.0]), "minus one plus"),
    (Q(r__in=[-0.0, 0.0]), "minus plus"), (~Q(r__in=[-0.0]), "one"), (~Q(r=0.0), "one"),
    (Q(j__x=-0.0), "minus plus"), (Q(j__x=0.0), "minus plus"), (Q(j__x__in=[0.0]), "minus plus"),
    (Q(r__lte=-0.0), "minus plus"), (Q(r__gte=0.0), "minus one plus"),
    (Q(j__x__lte=-0.0), "minus plus"), (Q(j__x__gte=0.0), "minus one plus"),
    (Q(r__lt=0.0), ""), (Q(r__gt=-0.0), "one"), (Q(r__neq=-0.0), "one"),
    # an int zero, which Spark compares with a double as 0.0
    (Q(r=0), "minus plus"), (Q(r__in=[0]), "minus plus"), (Q(r__in=[0, 1]), "minus one plus"),
    (Q(r__gte=0), "minus one plus"), (Q(r__gte=0) & Q(r__lte=0), "minus plus"), (Q(j__x=0), "minus plus"),
], ids=str)
def test_the_two_zeros_are_equal_in_conditions(iceberg, zeros, condition, found):
    """Spark, as Python, takes -0.0 and 0.0 as equal, while Iceberg's file bounds order
    -0.0 first: a condition on either zero finds the rows of both."""
    rows = iceberg.query(zeros, conditions=condition)
    assert " ".join(sorted(row["name"] for row in rows)) == found
    assert iceberg.count(zeros, condition) == len(rows)


def test_nan_and_whole_floats_compare_as_python_in_any_file_layout(iceberg):
    """Rows of NaN, 1.0 and 2.0 (each in a data file of its own, then compacted into one):
    a bound finds no NaN and its negation finds it, as Python compares a float read back,
    whichever files Iceberg's bounds pass over; a float compared with a bigint place is
    compared exactly (-2.0**63 is not -9223372036854775807)."""
    import uuid
    name = "N" + uuid.uuid4().hex[:10]
    make_class(iceberg, name, versions=("1",), columns=[
        TableSchemaColumn(name="name"), TableSchemaColumn(name="r", type=float),
        TableSchemaColumn(name="j", type=StructType(fields={"x": T.DOUBLE, "n": T.BIGINT}))])
    iceberg.begin()
    for key, value, whole in (("nan", float("nan"), -2**63 + 1), ("one", 1.0, 2**53 + 1), ("two", 2.0, 0)):
        write(iceberg, name, "1", key, {"name": key, "r": value, "j": {"x": value, "n": whole}})
    iceberg.commit()
    iceberg.on_transaction_complete()
    where = Address(class_name=name, class_version="1")
    nan = float("nan")
    cases = [  # (condition, found, found by its negation)
        (Q(r__gt=1.5), "two", "nan one"), (Q(r__gte=1.0), "one two", "nan"), (Q(r__lt=1.5), "one", "nan two"),
        (Q(r__lte=2.0), "one two", "nan"), (Q(r__gt=1), "two", "nan one"), (Q(r__gt=nan), "", "nan one two"),
        (Q(r__lte=nan), "", "nan one two"), (Q(j__x__gt=1.5), "two", "nan one"), (Q(j__x__lte=1.0), "one", "nan two"),
        (Q(j__n=-2.0**63), "", "nan one two"), (Q(j__n__lt=-2.0**63), "", "nan one two"),
        (Q(j__n=2.0**53), "", "nan one two"), (Q(j__n__gt=2.0**53), "one", "nan two"),
        (Q(j__n__in=[2.0**53, 0]), "two", "nan one"),
    ]

    def found(condition):
        names = " ".join(sorted(row["name"] for row in iceberg.query(where, conditions=condition)))
        assert iceberg.count(where, condition) == len(names.split())
        return names

    table = iceberg.get_full_table_name(where)
    for layout in ("a file a row", "compacted"):
        if layout == "compacted":
            iceberg.execute(f"CALL {table.split('.')[0]}.system.rewrite_data_files(table => '{table}', "
                            "options => map('min-input-files', '2'))")
            assert iceberg.execute(f"SELECT count(*) AS n FROM {table}.files").collect()[0].n == 1
        got = [(found(condition), found(~condition)) for condition, _, _ in cases]
        assert got == [(yes, no) for _, yes, no in cases], layout


def test_distinct_selection(iceberg, unique):
    make_class(iceberg, unique, versions=("1",))
    iceberg.begin()
    for i in range(3):
        iceberg.put(Address(class_name=unique, class_version="1", object_id=f"{unique}x{i}", object_version="1"),
                    {"name": "same", "age": 1})
    rows = iceberg.execute(*iceberg._build_select_statement(
        Address(class_name=unique, class_version="1"),
        QuerySpecifier(only=["name", "age"], distinct=["name"]))).collect()
    assert rows == []  # no metadata rows: the inner join keeps nothing, but Spark took the text
    for i in range(2):
        iceberg.put(*metadata_item(unique, "1", f"{unique}x{i}"))
    address = Address(class_name=unique, class_version="1")
    assert len(iceberg.query(address, QuerySpecifier(only=["name"]))) == 2
    rows = iceberg.query(address, QuerySpecifier(only=["name"], distinct=["name"]))
    assert [r["name"] for r in rows] == ["same"]


def test_fields_named_as_constants_are_their_columns_in_every_statement(iceberg, unique):
    """Spark reads a bare `true`, `false` or `null` (in any letter case) as the constant:
    a field so named, or a nested place or map key, is its column in every statement."""
    make_class(iceberg, unique, versions=("1",), columns=[
        TableSchemaColumn(name="true"), TableSchemaColumn(name="NULL"),
        TableSchemaColumn(name="False", type=NestedSchemaModel(properties={"true": str})),
        TableSchemaColumn(name="m", type=MapType(key_type=T.STRING, value_type=T.STRING))])

    def data(value):
        return {"true": value, "NULL": value, "False": {"true": value}, "m": {"null": value}}

    iceberg.begin()
    iceberg.bulk_put([item for oid, value in (("x", "b"), ("y", "c"))
                      for item in ((Address(class_name=unique, class_version="1", object_id=unique + oid,
                                            object_version="1"), data(value)),
                                   metadata_item(unique, "1", unique + oid))])
    write(iceberg, unique, "1", "z", data("a"))
    iceberg.commit()
    iceberg.on_transaction_complete()
    iceberg.begin()
    write(iceberg, unique, "1", "w", data("b"))
    iceberg.rollback()
    iceberg.on_transaction_complete()

    address = Address(class_name=unique, class_version="1")

    def ids(**arguments):
        return [row["_object_id"][len(unique):] for row in iceberg.query(address, **arguments)]

    first = NumberPaginator(limit=1, offset=0)  # each version reads its first row in Spark's order
    for name in ("true", "NULL", "False__true", "m__null"):
        assert sorted(ids(conditions=Q(**{name: "b"}))) == ["x"], name
        assert sorted(ids(conditions=Q(**{name + "__in": ["a", "c"]}))) == ["y", "z"], name
        assert ids(order_by=[OrderBy(name, OrderDirection.DESC)], pagination=first) == ["y"], name
    assert iceberg.count(address, ~Q(true__in=["a", "c"])) == 1
    selected = iceberg.query(address, QuerySpecifier(only=["true", "NULL", "False"]),
                             order_by=[OrderBy("true")])
    assert [(row["true"], row["NULL"], row["False"]) for row in selected] == [
        (v, v, {"true": v}) for v in "abc"]


def test_missing_fields_are_written_as_null_and_dates_as_dates(iceberg, unique):
    make_class(iceberg, unique, versions=("1",))
    iceberg.begin()
    data = {"name": "Ann", "unknown": 5}
    write(iceberg, unique, "1", "a", data)
    write(iceberg, unique, "1", "b", {"born": dt.date(2024, 3, 5), "age": "7"})
    rows = iceberg.query(Address(class_name=unique, class_version="1"), order_by=[OrderBy("partition_key")])
    assert [(r["name"], r["age"], r["born"]) for r in rows] == [
        ("Ann", None, None), (None, 7, dt.date(2024, 3, 5))]
    assert "unknown" not in rows[0]


MOMENT = dt.datetime(2024, 3, 5, 6, 7, 8, 9)
AWARE = dt.datetime(2024, 3, 5, 23, 30, tzinfo=dt.timezone(dt.timedelta(hours=-5)))
# (given, read back): a naive datetime is a time of the session's time zone and comes
# back as given; an aware one comes back as the same instant in the local time zone
# (both are the machine's here); an ISO text as the datetime it names.
TIMESTAMPS = [
    (MOMENT, MOMENT),
    (AWARE, AWARE.astimezone().replace(tzinfo=None)),
    (MOMENT.isoformat(), MOMENT),
    (AWARE.isoformat(), AWARE.astimezone().replace(tzinfo=None)),
    ("2024-03-05 06:07", dt.datetime(2024, 3, 5, 6, 7)),
    (dt.date(2024, 3, 5), dt.datetime(2024, 3, 5)),
    (None, None),
]


def test_timestamps_read_back_as_the_datetimes_given(iceberg, unique):
    make_class(iceberg, unique, versions=("1",), columns=[TableSchemaColumn(name="name"),
                                                          TableSchemaColumn(name="at", type=dt.datetime)])
    iceberg.begin()
    for i, (given, _) in enumerate(TIMESTAMPS):
        write(iceberg, unique, "1", f"o{i}", {"name": f"o{i}", "at": given})
    rows = {row["name"]: row["at"] for row in iceberg.query(Address(class_name=unique, class_version="1"))}
    assert [rows[f"o{i}"] for i in range(len(TIMESTAMPS))] == [expected for _, expected in TIMESTAMPS]


def test_put_fills_partition_keys_in_the_callers_data(iceberg, unique):
    make_class(iceberg, unique, versions=("1",))
    data = {"name": "x"}
    with pytest.raises(OrvaneConnectionError, match="No active transaction"):
        iceberg.put(Address(class_name=unique, class_version="1", object_id="a", object_version="1"), data)
    assert data == {"name": "x", "partition_key": "a", "range_key": "1"}
    iceberg.begin()
    only_id = {"name": "y"}
    # The key columns are NOT NULL: the engine refuses the row without a version.
    with pytest.raises(Exception, match="range_key|NULL|null"):
        iceberg.put(Address(class_name=unique, class_version="1", object_id="b"), only_id)
    assert only_id == {"name": "y", "partition_key": "b"}


def test_bulk_put_writes_every_pair(iceberg, unique):
    make_class(iceberg, unique, versions=("1",))
    iceberg.begin()
    iceberg.bulk_put([(Address(class_name=unique, class_version="1", object_id=f"b{i}", object_version="1"),
                       {"name": f"n{i}"}) for i in range(3)])
    rows = iceberg.execute(f"SELECT name FROM {table(iceberg, unique)} ORDER BY name").collect()
    assert [r.name for r in rows] == ["n0", "n1", "n2"]


def snapshot_count(store, full_name):
    return store.execute(f"SELECT count(*) AS n FROM {full_name}.snapshots").collect()[0].n


def metadata_item(name, version, object_id):
    return (Address.from_string("#metadata"), {
        "address": {"resource": "", "class_name": name, "class_version": version, "object_id": object_id,
                    "object_version": "1"}, "is_deleted": False, "created_at": "2024-03-05"})


def test_bulk_put_writes_each_table_in_one_commit_with_the_rows_put_writes(iceberg, unique):
    # Items of two class versions and their metadata rows, interleaved, whose data hold
    # their fields in other orders, leave some out, add others or give None: each table
    # gets one snapshot, holding the rows a put of each item writes (into a twin class).
    # Each row is recorded for the rollback with the snapshot its table had after the
    # write; the rollback takes back the whole call.
    twin = unique + "Put"
    metadata = iceberg._table_name_with_catalog("metadata")
    iceberg.begin()
    for name in (unique, twin):
        make_class(iceberg, name)
        write(iceberg, name, "1", "seed", {"name": "seed"})
    iceberg.commit()
    iceberg.on_transaction_complete()
    born = dt.date(2024, 3, 5)
    datas = [{"name": "a", "age": 1, "born": born}, {"age": 2, "name": "b"},
             {"born": born, "note": "x", "name": None}, {"age": "4"}, {}]

    def items(name, tag="o"):
        out = []
        for i, data in enumerate(datas):
            version = "1" if i % 2 else "2"
            out.append((Address(class_name=name, class_version=version, object_id=f"{name}{tag}{i}",
                                object_version="1"), dict(data)))
            out.append(metadata_item(name, version, f"{name}{tag}{i}"))
        return out

    def stored(name):
        rows = [[tuple(r) for r in iceberg.execute(
            f"SELECT name, age, born, replace(partition_key, '{name}', '') AS k FROM {table(iceberg, name, v)} "
            "ORDER BY k").collect()] for v in ("1", "2")]
        meta = iceberg.execute(f"SELECT * FROM {metadata} WHERE address.class_name = :c ORDER BY address.object_id",
                               {"c": name}).collect()
        return rows, [str(r).replace(name, "C") for r in meta]

    tables = [table(iceberg, unique, "2"), metadata, table(iceberg, unique, "1")]
    before = {t: snapshot_count(iceberg, t) for t in tables}
    revert_points = {t: iceberg._get_latest_snapshot_id(t) for t in tables}
    iceberg.begin()
    level = iceberg._current_branch_name()
    iceberg.bulk_put(items(unique))
    assert {t: snapshot_count(iceberg, t) - before[t] for t in tables} == {t: 1 for t in tables}
    assert list(iceberg._branches_revert[level].items()) == list(revert_points.items())
    for t in tables:
        after = iceberg._get_latest_snapshot_id(t)
        assert iceberg._branches_changes[level][t] == after
        assert {snapshot for _, snapshot in iceberg._branches_written[level][t]} == {after}
    assert [key for key, _ in iceberg._branches_written[level][metadata]] == [
        (("address.object_id", f"{unique}o{i}"), ("address.object_version", "1")) for i in range(len(datas))]
    assert [key for key, _ in iceberg._branches_written[level][tables[2]]] == [
        (("partition_key", f"{unique}o{i}"), ("range_key", "1")) for i in (1, 3)]
    iceberg.commit()
    iceberg.begin()
    for address, data in items(twin):
        iceberg.put(address, data)
    iceberg.commit()
    iceberg.on_transaction_complete()
    assert stored(unique) == stored(twin)
    assert stored(unique)[0][1] == [("a", 1, born, "o0"), (None, None, born, "o2"), (None, None, None, "o4")]

    kept = stored(unique)
    iceberg.begin()
    iceberg.bulk_put(items(unique, "p"))
    iceberg.rollback()
    assert stored(unique) == kept


def names_in(store, full_name):
    return sorted(r.name for r in store.execute(f"SELECT name FROM {full_name}").collect())


def test_nested_levels_revert_to_recorded_snapshots(iceberg, unique):
    make_class(iceberg, unique, versions=("1", "2"))
    a, b = table(iceberg, unique, "1"), table(iceberg, unique, "2")
    iceberg.begin()
    write(iceberg, unique, "1", "base", {"name": "base"})
    iceberg.commit()
    iceberg.on_transaction_complete()

    iceberg.begin()
    iceberg.put(Address(class_name=unique, class_version="1", object_id="o1", object_version="1"), {"name": "outer"})
    outer = iceberg._current_branch_name()
    iceberg.begin()
    iceberg.put(Address(class_name=unique, class_version="1", object_id="i1", object_version="1"), {"name": "inner"})
    iceberg.put(Address(class_name=unique, class_version="2", object_id="i2", object_version="1"), {"name": "inner"})
    iceberg.commit()
    assert list(iceberg._branches_revert[outer]) == [a, b]
    assert names_in(iceberg, a) == ["base", "inner", "outer"]
    iceberg.rollback()
    # A returns to its state before the outer level; B had no snapshot: it was empty.
    assert names_in(iceberg, a) == ["base"] and names_in(iceberg, b) == []
    assert iceberg._branches_lineage == [] and outer in iceberg._branches_revert


def test_inner_revert_keeps_the_outer_levels_rows(iceberg, unique, caplog):
    make_class(iceberg, unique, versions=("1",))
    a = table(iceberg, unique)
    iceberg.begin()
    iceberg.put(Address(class_name=unique, class_version="1", object_id="o", object_version="1"), {"name": "outer"})
    iceberg.begin()
    iceberg.put(Address(class_name=unique, class_version="1", object_id="i", object_version="1"), {"name": "inner"})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        iceberg.revert()
    calls = [r.getMessage() for r in caplog.records if "rollback_to_snapshot" in r.getMessage()]
    assert len(calls) == 1 and f"CALL orvane.system.rollback_to_snapshot('{a}', " in calls[0]
    assert names_in(iceberg, a) == ["outer"]
    # The snapshot after a rollback is the rolled-back-to one (history beats snapshots).
    assert iceberg._get_latest_snapshot_id(a) == iceberg._branches_changes[iceberg._branches_lineage[0]][a]


def test_rows_without_key_columns_are_found_by_their_values_where_another_connection_committed(iceberg,
                                                                                              unique):
    # Tables without key columns, whose rows name no object version: where another
    # connection committed to them during the level, the level's rows are found by the
    # values sent for their text, integer, truth and date columns, NULL included. A
    # table with no such column has nothing that tells them from the others': they
    # stay, and the rollback says so once it has undone the level's other tables, in
    # one error that names each table left.
    make_class(iceberg, unique, versions=("1",))
    bare, floats, doubles = f"{unique}Bare", f"{unique}Floats", f"{unique}Halves"
    for name in (bare, floats, doubles):
        ClassVersionManager.register_class_versions(name, ["1"])
    plain, inexact, inexact_too = table(iceberg, bare), table(iceberg, floats), table(iceberg, doubles)
    iceberg.execute(f"CREATE TABLE {plain} (name string, n bigint, day date) USING iceberg")
    iceberg.execute(f"CREATE TABLE {inexact} (ratio float) USING iceberg")
    iceberg.execute(f"CREATE TABLE {inexact_too} (half float) USING iceberg")
    other = IcebergHistoricalConnection()
    other.connect(spark_master=None)
    rows = {"mine": ({"name": "mine", "n": 1}, {"name": "mine", "n": None, "day": dt.date(2024, 3, 5)}),
            "theirs": ({"name": "mine", "n": 2}, {"name": "theirs", "n": None, "day": dt.date(2024, 3, 5)})}
    iceberg.begin()
    write(iceberg, unique, "1", "mine", {"name": "mine"})
    iceberg.put(Address(class_name=floats, class_version="1", object_id="x", object_version="1"), {"ratio": 0.5})
    other.begin()
    for store, who in ((iceberg, "mine"), (other, "theirs")):
        for data in rows[who]:
            store.put(Address(class_name=bare, class_version="1", object_id="x", object_version="1"), dict(data))
    other.put(Address(class_name=floats, class_version="1", object_id="y", object_version="1"), {"ratio": 0.5})
    write(other, unique, "1", "theirs", {"name": "theirs"})
    for store in (iceberg, other):
        store.put(Address(class_name=doubles, class_version="1", object_id="z", object_version="1"), {"half": 0.5})
    other.commit()
    other.on_transaction_complete()
    with pytest.raises(OrvaneConnectionError, match=f"^Rows the level wrote to {inexact} have nothing that "
                                                    "tells them from other programs' rows") as raised:
        iceberg.rollback()
    assert raised.value.__notes__ == [
        f"Left too: Rows the level wrote to {inexact_too} have nothing that tells them from other programs' "
        "rows, and other programs can write the table: those rows were left",
        "The level is closed; its tables not named here were undone."]
    assert iceberg._branches_lineage == []
    left = iceberg.execute(f"SELECT name, n FROM {plain} ORDER BY name, n").collect()
    assert [tuple(r) for r in left] == [("mine", 2), ("theirs", None)]
    assert iceberg.execute(f"SELECT count(*) AS c FROM {inexact}").collect()[0].c == 2
    assert iceberg.execute(f"SELECT count(*) AS c FROM {inexact_too}").collect()[0].c == 2
    assert names_in(iceberg, table(iceberg, unique)) == ["theirs"]
    assert [r["name"] for r in iceberg.query(Address(class_name=unique, class_version="1"))] == ["theirs"]


def test_a_refusal_asking_for_the_catalogs_table_cache_says_the_store_keeps_it_off(iceberg, unique):
    # Iceberg refuses a row-level statement whose table another program changed while
    # it ran, and tells to turn the catalog's table cache on, which the store keeps off
    # on purpose. (Here the statement raises an error in Iceberg's words itself.)
    plain = f"orvane.orvane.{unique}_plain"
    iceberg.execute(f"CREATE TABLE {plain} (name string) USING iceberg")
    iceberg.execute(f"INSERT INTO {plain} VALUES ('a')")
    refusal = ("Runtime file filtering is not possible: the table has been concurrently modified. If an "
               "external process modifies the table, enable table caching in the catalog.")
    with pytest.raises(Exception, match="enable table caching") as raised:
        iceberg.execute(f"DELETE FROM {plain} WHERE raise_error(:m) IS NULL", {"m": refusal})
    assert raised.value.__notes__ == [
        "The store turns the Iceberg catalog's table cache off on purpose (cache-enabled false), so that every "
        "statement reads a table as other programs last committed it: another program committed to the table "
        "while this statement ran, and the statement can be sent again."]
    assert names_in(iceberg, plain) == ["a"]


def test_a_write_refused_for_columns_added_each_time_gives_up_after_ten_sends(iceberg, unique, caplog):
    # A column is added after each reading of the table's columns, before the INSERT:
    # Spark refuses each one (no data for the new column), and the store reads the
    # columns again and sends it again, 10 times in all; the last refusal is raised
    # with a note, nothing stored, the level open. Without the additions the same put
    # is stored, every column added NULL.
    make_class(iceberg, unique, versions=("1",))
    full = table(iceberg, unique)
    added = []

    def describe(table_name):
        columns = IcebergHistoricalConnection.get_table_description(iceberg, table_name)
        if table_name == full:
            added.append(f"added{len(added)}")
            iceberg.execute(f"ALTER TABLE {full} ADD COLUMN {added[-1]} string")
        return columns

    iceberg.get_table_description = describe
    iceberg.begin()
    try:
        with caplog.at_level(logging.INFO, logger="orvane_data.connections.implementations.floemark"):
            with pytest.raises(Exception, match=r"^\[INCOMPATIBLE_DATA_FOR_TABLE\.CANNOT_FIND_DATA\]") as raised:
                iceberg.put(Address(class_name=unique, class_version="1", object_id=unique + "a",
                                    object_version="1"), {"name": "a"})
    finally:
        del iceberg.get_table_description
    assert raised.value.__notes__ == [
        f"Raised writing to {full} (refused 10 times for columns that other programs added to the table "
        "meanwhile; this is the last refusal)"]
    inserts = [r for r in caplog.records if r.getMessage().startswith('Executing statement "INSERT')]
    assert len(inserts) == 10 and len(added) == 11  # the columns read after each refusal too
    assert names_in(iceberg, full) == []
    write(iceberg, unique, "1", "a", {"name": "a"})
    iceberg.commit()
    assert [r["name"] for r in iceberg.query(Address(class_name=unique, class_version="1"))] == ["a"]
    nulls = " AND ".join(f"{column} IS NULL" for column in added)
    assert iceberg.execute(f"SELECT count(*) AS n FROM {full} WHERE {nulls}").collect()[0].n == 1


def test_a_write_is_sent_again_only_when_the_class_at_the_head_of_its_refusal_says_so(iceberg, unique, caplog):
    # A column renamed to the name of Iceberg's refusal for another commit, between the
    # reading of the table's columns and the INSERT: Spark's refusal names it among its
    # suggestions, but its head is Spark's own (the column is gone). The INSERT is sent
    # once and raised with the note naming the column.
    make_class(iceberg, unique, versions=("1",))
    full = table(iceberg, unique)

    def describe(table_name):
        del iceberg.get_table_description
        columns = IcebergHistoricalConnection.get_table_description(iceberg, table_name)
        iceberg.execute(f"ALTER TABLE {full} RENAME COLUMN name TO CommitFailedException")
        return columns

    iceberg.get_table_description = describe
    iceberg.begin()
    with caplog.at_level(logging.INFO, logger="orvane_data.connections.implementations.floemark"):
        with pytest.raises(Exception, match="UNRESOLVED_COLUMN") as raised:
            iceberg.put(Address(class_name=unique, class_version="1", object_id=unique + "a", object_version="1"),
                        {"name": "a"})
    assert "CommitFailedException" in str(raised.value)
    assert raised.value.__notes__ == [
        f"Raised writing to {full}: its column `name` was dropped or renamed by another program after the store "
        "read the table's columns; nothing of this INSERT was stored"]
    inserts = [r for r in caplog.records if r.getMessage().startswith('Executing statement "INSERT')]
    assert len(inserts) == 1


def test_a_text_column_keeps_the_text_of_any_value(iceberg, unique):
    """A value that is not a text is stored as Python's str of it, and reads back so."""
    make_class(iceberg, unique, versions=("1",))
    given = [True, 1.5, {"x": 1, "y": [None, "a"]}, (1, "b")]
    iceberg.begin()
    for i, value in enumerate(given):
        write(iceberg, unique, "1", f"t{i}", {"name": value, "age": i})
    iceberg.commit()
    rows = iceberg.query(Address(class_name=unique, class_version="1"), order_by=[OrderBy("age")])
    assert [row["name"] for row in rows] == ["True", "1.5", "{'x': 1, 'y': [None, 'a']}", "(1, 'b')"]


def test_table_description_of_real_tables(iceberg, unique):
    columns = ("s struct<a:int,t:struct<x:string>>, l array<string>, m map<string,bigint>, "
               "d decimal(10,2), day date, p struct<q:decimal(5,1),r:string>, k string")
    plain, parted = f"orvane.orvane.{unique}_plain", f"orvane.orvane.{unique}_parted"
    iceberg.execute(f"CREATE TABLE {plain} ({columns}) USING iceberg")
    iceberg.execute(f"CREATE TABLE {parted} ({columns}) USING iceberg PARTITIONED BY (k, days(day))")
    expected = [
        ("s", StructType(fields={"a": T.INT, "t": StructType(fields={"x": T.STRING})})),
        ("l", ListType(element_type=T.STRING)),
        ("m", MapType(key_type=T.STRING, value_type=T.BIGINT)),
        ("d", T.DECIMAL), ("day", T.DATE),
        ("p", StructType(fields={"q": T.DECIMAL, "r": T.STRING})), ("k", T.STRING)]
    for name in (plain, parted):
        described = iceberg.get_table_description(name)
        assert [(c.name, c.type) for c in described] == expected
        assert [c.cid for c in described] == list(range(7))
        # Equal to DECIMAL, a described decimal writes its precision and scale again.
        assert [described[i].type.to_sql() for i in (3, 5)] == ["decimal(10,2)",
                                                                 "struct<q:decimal(5,1),r:string>"]


def test_table_created_from_a_schema_round_trips(iceberg, unique):
    ClassVersionManager.register_class_versions(unique, ["1"])
    schema = TableSchema(address=Address(class_name=unique, class_version="1"), columns=[
        TableSchemaColumn(name="tags", type=ArraySchemaModel(item_type=str)),
        TableSchemaColumn(name="scores", type=DictSchemaModel(key_type=str, value_type=int)),
        TableSchemaColumn(name="geo", type=NestedSchemaModel(properties={"lat": float, "name": str})),
        TableSchemaColumn(name="blob", type=bytes), TableSchemaColumn(name="ok", type=bool),
        TableSchemaColumn(name="ratio", type=float)])
    iceberg.table_schema_manager.create_table(schema)
    described = [(c.name, c.type) for c in iceberg.get_table_description(table(iceberg, unique))]
    assert described == [(c.name, c.type) for c in iceberg.build_columns_from_schema(schema)]
    iceberg.begin()
    write(iceberg, unique, "1", "a", {"tags": ["x", "y"], "scores": {"m": 3}, "geo": {"lat": 1.5, "name": "n"},
                                      "blob": "hi", "ok": "no", "ratio": "2.5"})
    row = iceberg.query(Address(class_name=unique, class_version="1"))[0]
    assert (row["tags"], row["scores"], row["geo"]) == (["x", "y"], {"m": 3}, {"lat": 1.5, "name": "n"})
    assert (row["blob"], row["ok"], row["ratio"]) == (bytearray(b"hi"), True, 2.5)


def test_row_decoding_of_engine_rows(iceberg, unique):
    from pyspark.sql.types import Row

    c = IcebergHistoricalConnection()
    described = {col.name: col for col in c.build_columns_from_schema(TableSchema(
        address=Address(class_name=unique, class_version="1"),
        columns=[TableSchemaColumn(name="n", type=int), TableSchemaColumn(name="m", type=DictSchemaModel(
            key_type=str, value_type=str)), TableSchemaColumn(name="ref", type=NestedSchemaModel(
                properties={"ref": str}))]))}
    row = Row(junk=1, partition_key="o", n="12", m={"a": "[1, 2]", "b": "x", "c": "{bad"},
              ref=Row(ref=None), _metadata__address=Row(object_id="o", inner=[Row(k=1)]),
              range_key="v", _metadata__created_at="123", _metadata__transaction="{'a': b'x'}",
              _metadata__prior_version="plain", _metadata__next_version=None)
    out = c._process_row_into_result(row=row, table_description=described)
    assert out == {"_object_id": "o", "n": 12, "m": {"a": [1, 2], "b": "x", "c": "{bad"}, "ref": None,
                   "_metadata": {"address": {"object_id": "o", "inner": [{"k": 1}]}, "created_at": 123,
                                 "transaction": {"a": b"x"}, "prior_version": "plain",
                                 "next_version": None},
                   "_object_version": "v"}
    assert list(out) == ["_object_id", "n", "m", "ref", "_metadata", "_object_version"]


def test_execute_logs_statements_and_failures(iceberg, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        iceberg.execute("SELECT :x AS v", {"x": 1})
        with pytest.raises(Exception):
            iceberg.execute("SELECT * FROM orvane.orvane.no_such_table")
        with pytest.raises(Exception):
            iceberg.execute("DESCRIBE orvane.orvane.no_such_table")
    messages = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert ("INFO", "Executing statement \"SELECT :x AS v\" with values: \"{'x': 1}\"") in messages
    errors = [m for level, m in messages if level == "ERROR"]
    assert errors == ["Error executing statement \"SELECT * FROM orvane.orvane.no_such_table\" with values: \"None\""]


def test_disconnect_stops_the_shared_session_only_for_the_last_object(iceberg):
    other = IcebergHistoricalConnection()
    other.connect(spark_master=None)
    assert other.connection is iceberg.connection
    with pytest.raises(OrvaneConnectionError, match="Connection already established"):
        other.connect()
    other.disconnect()
    assert iceberg.execute("SELECT 1 AS one").collect()[0].one == 1
    with pytest.raises(OrvaneConnectionError, match="Connection not established"):
        other.disconnect()
    with pytest.raises(OrvaneConnectionError, match="Connection not established"):
        other.execute("SELECT 1")



ICEBERG_CATALOG = "org.apache.iceberg.spark.SparkCatalog"


@pytest.mark.parametrize("configs, cache", [
    # The default catalog and each Iceberg catalog of the caller's read tables afresh.
    ({}, {"orvane": "false"}),
    ({"spark.sql.catalog.sales": ICEBERG_CATALOG}, {"orvane": "false", "sales": "false"}),
    ({"spark.sql.catalog.hive": "org.apache.iceberg.spark.SparkSessionCatalog"},
     {"orvane": "false", "hive": "false"}),
    # A caller's own setting wins; a catalog that is not Iceberg's is left alone.
    ({"spark.sql.catalog.orvane.cache-enabled": "true"}, {"orvane": "true"}),
    ({"spark.sql.catalog.other": "com.example.Catalog"}, {"orvane": "false", "other": None}),
])
def test_connect_turns_the_catalog_cache_off(iceberg, configs, cache):
    other = IcebergHistoricalConnection()
    other.connect(configs=configs)
    try:
        for catalog, value in cache.items():
            assert other._configs.get(f"spark.sql.catalog.{catalog}.cache-enabled") == value
    finally:
        other.disconnect()


def test_master_connect_is_not_remote(iceberg, monkeypatch):
    monkeypatch.setenv("SPARK_EXECUTOR_MEMORY", "3g")
    other = IcebergHistoricalConnection()
    other._is_remote = True  # as left by an earlier remote connect
    other.connect(configs={"spark.executor.memory": "4g", "spark.extra.key": "x"})
    try:
        assert other._is_remote is False
        assert list(other._configs)[:5] == list(
            __import__("orvane_data.connections.implementations.floemark", fromlist=["x"])
            .DEFAULT_MASTER_CONNECTION_CONFIGS)[:5]
        assert other._configs["spark.executor.memory"] == "4g"
        assert list(other._configs)[-1] == "spark.extra.key"
        assert other.execute("SELECT 2 AS two").collect()[0].two == 2
    finally:
        other.disconnect()


# A program whose SparkSession.builder offers only the calls a program makes of it
# (each forwarded to PySpark's own builder) and whose connect starts the Spark JVM.
PUBLIC_BUILDER = """
import json
from pyspark.sql import SparkSession
from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection

real, calls = SparkSession.builder, []


class Builder:
    __slots__ = ()

    def appName(self, name):
        return forward("appName", name)

    def master(self, url):
        return forward("master", url)

    def remote(self, url):
        return forward("remote", url)

    def config(self, key, value):
        return forward("config", key, value)

    def getOrCreate(self):
        calls.append(["getOrCreate"])
        return real.getOrCreate()


def forward(name, *args):
    calls.append([name, *args])
    getattr(real, name)(*args)
    return builder


builder = Builder()
SparkSession.builder = builder
store = IcebergHistoricalConnection()
store.connect(app_name="public-builder", spark_master="local[1]",
              configs={"spark.ui.enabled": "false"})
one = store.execute("SELECT 1 AS one").collect()[0].one
print(json.dumps({"calls": calls, "configs": list(store._configs.items()), "one": one}))
store.disconnect()
"""


def test_a_master_connect_starts_the_session_through_the_builders_public_calls(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", PUBLIC_BUILDER], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout.splitlines()[-1])
    assert seen["one"] == 1
    assert seen["calls"] == [["appName", "public-builder"], ["master", "local[1]"],
                             *(["config", key, value] for key, value in seen["configs"]),
                             ["getOrCreate"]]
