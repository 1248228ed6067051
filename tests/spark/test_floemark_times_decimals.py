"""Timestamps, dates and decimals in the Iceberg store, in columns of their own and
inside nested columns: what reads back, what is refused (naming the field), on a
real local Spark session whose time zone is the process's (UTC here)."""
import datetime as dt
import logging
from decimal import Decimal
from zoneinfo import ZoneInfo

import pytest

from orvane_data.table_schemas.data_models.iceberg_table_column import (
    IcebergDataTypes as T,
    ListType,
    StructType,
)
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import (
    NestedSchemaModel,
    TableSchema,
    TableSchemaColumn,
)
from orvane_utils.query.utils import Q

LOGGER = "orvane_data.connections.implementations.floemark"


def tz(**offset):
    return dt.timezone(dt.timedelta(**offset))


def new_class(store, name, columns):
    ClassVersionManager.register_class_versions(name, ["1"])
    store.table_schema_manager.create_table(
        TableSchema(address=Address(class_name=name, class_version="1"), columns=columns))
    return name


def save(store, name, object_id, data):
    """One object version and its metadata row, inside the open level."""
    object_id = name + object_id
    store.put(Address(class_name=name, class_version="1", object_id=object_id, object_version="1"),
              dict(data))
    store.put(Address.from_string("#metadata"), {
        "address": {"resource": "", "class_name": name, "class_version": "1",
                    "object_id": object_id, "object_version": "1"},
        "is_deleted": False, "created_at": "2024-03-05"})


def rows(store, name):
    return {row["_object_id"][len(name):]: row
            for row in store.query(Address(class_name=name, class_version="1"))}


def refused(store, name, data, error, words, caplog):
    """`data` is refused with `error` naming its words, and no INSERT runs."""
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(error) as caught:
        store.put(Address(class_name=name, class_version="1", object_id=name + "z",
                          object_version="1"), dict(data))
    for word in words:
        assert word in str(caught.value)
    assert not any(r.getMessage().startswith('Executing statement "INSERT') for r in caplog.records)
    caplog.clear()


@pytest.fixture
def stamps(iceberg, unique):
    """A class with a timestamp column and a struct with a timestamp and a date."""
    return new_class(iceberg, unique, [
        TableSchemaColumn(name="at", type=dt.datetime),
        TableSchemaColumn(name="event", type=NestedSchemaModel(
            properties={"at": dt.datetime, "on": dt.date}))])


@pytest.fixture
def session_zone(iceberg):
    """Sets the session's time zone for one test."""
    conf = iceberg.connection.conf
    before = conf.get("spark.sql.session.timeZone")
    yield lambda zone: conf.set("spark.sql.session.timeZone", zone)
    conf.set("spark.sql.session.timeZone", before)


# Offsets Spark's cast does not read (beyond ±18:00, a fraction of a second): the
# value's instant is stored all the same.
AWARE = [dt.datetime(2024, 3, 5, 6, 7, 8, 9, tzinfo=tz(hours=5, minutes=30, seconds=15, microseconds=5)),
         dt.datetime(2024, 3, 5, 6, 7, 8, tzinfo=tz(hours=20)),
         dt.datetime(2024, 3, 5, 6, 7, 8, tzinfo=tz(hours=-23, minutes=-59)),
         dt.datetime(2024, 3, 5, 6, 7, 8, tzinfo=tz(hours=18))]


def test_aware_timestamps_store_their_instant(iceberg, stamps):
    iceberg.begin()
    given = {}
    for i, value in enumerate(AWARE):
        for form, v in (("value", value), ("text", value.isoformat())):
            given[f"{form}{i}"] = value
            save(iceberg, stamps, f"{form}{i}", {"at": v, "event": {"at": v}})
    found = rows(iceberg, stamps)
    for key, value in given.items():
        local = value.astimezone().replace(tzinfo=None)
        assert (found[key]["at"], found[key]["event"]["at"]) == (local, local), key
    # A condition given such a value finds the rows of its instant, in an IN too (whose
    # items are bound as datetimes: the offset's fraction of a second must not be lost).
    address = Address(class_name=stamps, class_version="1")
    for value in AWARE:
        assert iceberg.count(address, Q(at=value)) == 2
        assert iceberg.count(address, Q(at__in=[value])) == 2, value


class NoOffset(dt.tzinfo):
    """A zone that gives no offset: Python counts a datetime of it as naive."""

    def utcoffset(self, moment):
        return None


def test_a_datetime_whose_zone_gives_no_offset_is_the_naive_one_in_an_in(iceberg, stamps, local_zone,
                                                                           session_zone):
    # Both zones other than UTC: a naive time is the same instant in each.
    local_zone("Asia/Kolkata")
    session_zone("Asia/Kolkata")
    wall = dt.datetime(2024, 3, 5, 12, 30, 15, 250000)
    iceberg.begin()
    save(iceberg, stamps, "w", {"at": wall})
    address = Address(class_name=stamps, class_version="1")
    for value in (wall, wall.replace(tzinfo=NoOffset())):
        assert iceberg.count(address, Q(at__in=[value])) == iceberg.count(address, Q(at=value)) == 1, value


# Instants that a reader in some time zone (at an offset up to ±18:00) cannot read
# back: Python reads local times from 0001-01-02 (it probes a day back for a fold) to
# the end of 9999, and any query of the table would fail in that reader's zone.
UNREADABLE = [dt.datetime.max, dt.datetime(9999, 12, 31, 6), dt.datetime.min,
              dt.datetime(1, 1, 2, 17, 59, 59, 999999),
              dt.datetime(1, 1, 1, tzinfo=tz(hours=5)), "0001-01-01T00:00+05:00",
              dt.datetime(9999, 12, 31, 6, tzinfo=dt.timezone.utc),
              dt.datetime(9999, 12, 31, 23, 59, tzinfo=tz(hours=-1))]


@pytest.mark.parametrize("value", UNREADABLE, ids=repr)
def test_instants_some_time_zone_cannot_show_are_refused(iceberg, stamps, caplog, value):
    iceberg.begin()
    refused(iceberg, stamps, {"at": value}, ValueError,
            ["Field 'at'", "cannot read back", "0001-01-02T18:00:00+00:00"], caplog)
    refused(iceberg, stamps, {"event": {"at": value}}, ValueError,
            ["Field 'event'", "event.at", "cannot read back"], caplog)


def test_the_bounds_of_what_every_time_zone_shows_are_taken(iceberg, stamps):
    last, first = dt.datetime(9999, 12, 31, 5, 59, 59, 999999), dt.datetime(1, 1, 2, 18)
    edges = [last, first, last.replace(hour=23, tzinfo=tz(hours=18)),
             first.replace(hour=0, tzinfo=tz(hours=-18))]
    iceberg.begin()
    for i, value in enumerate(edges):
        save(iceberg, stamps, f"e{i}", {"at": value, "event": {"at": value}})
    found = rows(iceberg, stamps)
    for i, value in enumerate(edges):
        local = value.astimezone().replace(tzinfo=None) if value.tzinfo else value
        assert (found[f"e{i}"]["at"], found[f"e{i}"]["event"]["at"]) == (local, local)


@pytest.mark.parametrize("zone", ["-10:00", "-10", "America/Adak"])
def test_a_naive_timestamp_near_the_ends_is_read_in_the_sessions_zone(iceberg, stamps, caplog,
                                                                      session_zone, zone):
    # 20:00 on the last day, ten hours behind UTC, is 06:00 UTC the next day: beyond
    # what a zone 18 hours ahead of UTC shows within year 9999.
    late = dt.datetime(9999, 12, 30, 20)
    session_zone(zone)
    iceberg.begin()
    refused(iceberg, stamps, {"at": late}, ValueError, ["Field 'at'", "session's time zone"], caplog)
    refused(iceberg, stamps, {"event": {"at": late}}, ValueError, ["event.at"], caplog)
    session_zone("UTC")
    save(iceberg, stamps, "late", {"at": late})


@pytest.mark.parametrize("data, words", [
    ({"event": {"on": "2024-02-30"}}, ["event.on", "a nested date takes a date or its ISO text"]),
    ({"event": {"on": dt.datetime(2024, 3, 5, 6)}}, ["event.on", "a datetime loses its time"]),
    ({"event": {"on": 5}}, ["event.on", "int 5", "a nested date takes a date or its ISO text"]),
    ({"event": {"at": dt.date(2024, 3, 5)}}, ["event.at", "a nested timestamp takes a datetime"]),
    ({"event": {"at": "yesterday"}}, ["event.at", "'yesterday'", "isoformat"]),
])
def test_nested_dates_and_timestamps_refuse_what_does_not_read_back(iceberg, stamps, caplog,
                                                                    data, words):
    iceberg.begin()
    refused(iceberg, stamps, data, ValueError, ["Field 'event'", *words], caplog)


def test_nested_dates_and_timestamps_read_back_and_write_again(iceberg, stamps):
    moment = dt.datetime(2024, 3, 5, 6, 7, 8, 9)
    iceberg.begin()
    save(iceberg, stamps, "a", {"at": moment, "event": {"at": moment, "on": dt.date(2024, 3, 5)}})
    save(iceberg, stamps, "b", {"event": {"at": moment.isoformat(), "on": "2024-03-05"}})
    found = rows(iceberg, stamps)
    expected = {"at": moment, "on": dt.date(2024, 3, 5)}
    assert found["a"]["event"] == found["b"]["event"] == expected
    save(iceberg, stamps, "c", {"at": found["a"]["at"], "event": found["a"]["event"]})
    assert rows(iceberg, stamps)["c"]["event"] == expected


@pytest.fixture
def priced(iceberg, unique):
    """A class whose table, made by hand, has a decimal(10,2) column."""
    ClassVersionManager.register_class_versions(unique, ["1"])
    full = iceberg.get_full_table_name(Address(class_name=unique, class_version="1"))
    iceberg.execute(f"CREATE TABLE {full} (price decimal(10,2), partition_key string, "
                    "range_key string) USING iceberg")
    return unique


def test_a_decimal_column_takes_the_numbers_it_holds(iceberg, priced):
    given = [Decimal("12.34"), Decimal("1.230"), 5, 1.25, "-7.5", Decimal("-99999999.99"),
             Decimal("1E+3"), 0.0, "+.5", "2.5e-1", "7.", "-1E2"]
    iceberg.begin()
    for i, value in enumerate(given):
        save(iceberg, priced, f"p{i}", {"price": value})
    found = rows(iceberg, priced)
    assert [found[f"p{i}"]["price"] for i in range(len(given))] == [
        Decimal("12.34"), Decimal("1.23"), Decimal("5.00"), Decimal("1.25"), Decimal("-7.50"),
        Decimal("-99999999.99"), Decimal("1000.00"), Decimal("0.00"), Decimal("0.50"),
        Decimal("0.25"), Decimal("7.00"), Decimal("-100.00")]


@pytest.mark.parametrize("value, error, words", [
    (1.255, ValueError, ["8 digits before the point and 2 after it", "1.255"]),
    (Decimal("100000000"), ValueError, ["decimal(10,2) holds"]),
    (10 ** 40, ValueError, ["decimal(10,2) holds"]),
    (Decimal("NaN"), ValueError, ["decimal(10,2) holds"]),
    ("abc", ValueError, ["a decimal column takes a number or its plain text", "'abc'"]),
    # Texts Python's Decimal reads but that are no plain number text.
    (" 1.5", ValueError, ["its plain text (ASCII digits", "' 1.5'"]),
    ("1.5\n", ValueError, ["its plain text", "'1.5\\n'"]),
    ("1_000", ValueError, ["its plain text", "'1_000'"]),
    ("\u0661\u0662", ValueError, ["its plain text"]),  # Arabic-Indic digits
    ("１２", ValueError, ["its plain text"]),  # fullwidth digits
    ("NaN", ValueError, ["its plain text", "'NaN'"]),
    ("1e", ValueError, ["its plain text"]),
    (".", ValueError, ["its plain text"]),
    (True, TypeError, ["a decimal column takes an int, a float, a Decimal", "not bool"]),
    ([1], TypeError, ["not list"]),
])
def test_a_decimal_column_refuses_before_sending(iceberg, priced, caplog, value, error, words):
    iceberg.begin()
    refused(iceberg, priced, {"price": value}, error, ["Field 'price'", *words], caplog)


@pytest.fixture
def nested_decimals(iceberg, unique):
    return new_class(iceberg, unique, [
        TableSchemaColumn(name="price", type=StructType(fields={"p": "decimal(10,2)"})),
        TableSchemaColumn(name="wide", type=ListType(element_type="decimal(38,0)")),
        TableSchemaColumn(name="plain", type=ListType(element_type=T.DECIMAL))])


def test_nested_decimals_read_back_and_write_again(iceberg, nested_decimals):
    value = {"price": {"p": Decimal("1.25")}, "wide": [Decimal(10 ** 38 - 1), Decimal("-0"), 7],
             "plain": [Decimal("9999999999"), Decimal("1E+2")]}
    iceberg.begin()
    save(iceberg, nested_decimals, "a", value)
    first = rows(iceberg, nested_decimals)["a"]
    assert [first[k] for k in value] == [value[k] for k in value]
    save(iceberg, nested_decimals, "b", {k: first[k] for k in value})
    assert {k: rows(iceberg, nested_decimals)["b"][k] for k in value} == value


@pytest.mark.parametrize("data, words", [
    ({"price": {"p": "1.23"}}, ["price.p (str '1.23')", "decimal(10,2) takes numbers (an int, a float or a Decimal)"]),
    ({"price": {"p": Decimal("1.255")}}, ["price.p", "2 after it"]),
    ({"price": {"p": Decimal("Infinity")}}, ["price.p", "decimal(10,2)"]),
    ({"wide": [Decimal("0.5")]}, ["wide[0]", "at most 38 digits"]),
    ({"plain": [Decimal(10 ** 10)]}, ["plain[0]", "at most 10 digits"]),
])
def test_nested_decimals_refuse_what_their_type_does_not_hold(iceberg, nested_decimals, caplog,
                                                              data, words):
    iceberg.begin()
    refused(iceberg, nested_decimals, data, ValueError, [f"Field '{next(iter(data))}'", *words],
            caplog)


@pytest.mark.parametrize("zone, wall, first, second", [
    # Paris sets its clocks back at 03:00 on 2024-10-27: 02:30 comes twice, first at
    # 00:30 UTC, then (fold=1) at 01:30 UTC.
    ("Europe/Paris", dt.datetime(2024, 10, 27, 2, 30),
     dt.datetime(2024, 10, 27, 0, 30), dt.datetime(2024, 10, 27, 1, 30)),
    # New York skips from 02:00 to 03:00 on 2021-03-14: 02:30 with fold=0 takes the
    # offset before the change (-05:00), 07:30 UTC, which is 03:30 there; with fold=1
    # the offset after it (-04:00), 06:30 UTC, which is 01:30 there, as Python's zone
    # data gives them.
    ("America/New_York", dt.datetime(2021, 3, 14, 2, 30),
     dt.datetime(2021, 3, 14, 7, 30), dt.datetime(2021, 3, 14, 6, 30)),
], ids=["repeated", "skipped"])
def test_a_naive_time_where_clocks_change_takes_its_folds_instant(iceberg, stamps, session_zone,
                                                                   zone, wall, first, second):
    session_zone(zone)
    iceberg.begin()
    for fold in (0, 1):
        value = wall.replace(fold=fold)
        save(iceberg, stamps, f"f{fold}", {"at": value, "event": {"at": value}})
    found = rows(iceberg, stamps)  # this process reads back in UTC
    for fold, utc in ((0, first), (1, second)):
        assert utc == wall.replace(fold=fold, tzinfo=ZoneInfo(zone)).astimezone(
            dt.timezone.utc).replace(tzinfo=None)
        assert (found[f"f{fold}"]["at"], found[f"f{fold}"]["event"]["at"]) == (utc, utc)
    # A condition given the value finds its own row, not the other fold's.
    address = Address(class_name=stamps, class_version="1")
    for fold in (0, 1):
        for q in (Q(at=wall.replace(fold=fold)), Q(event__at=wall.replace(fold=fold))):
            assert [row["_object_id"] for row in iceberg.query(address, conditions=q)] == [
                f"{stamps}f{fold}"], (fold, q)


@pytest.fixture
def texts(iceberg, unique):
    """A class whose nested places hold texts: a struct field and an array's items."""
    return new_class(iceberg, unique, [
        TableSchemaColumn(name="note", type=StructType(fields={"tags": "string"})),
        TableSchemaColumn(name="lines", type=ListType(element_type="string"))])


@pytest.mark.parametrize("data, words", [
    ({"note": {"tags": [dt.date(2024, 3, 5)]}}, ["note.tags[0] (datetime.date)"]),
    ({"lines": [{"at": dt.datetime(2024, 3, 5, 6)}]}, ["lines[0]['at'] (datetime.datetime)"]),
    ({"lines": [[b"x"]]}, ["lines[0][0] (bytes)"]),
])
def test_a_list_or_mapping_held_as_text_refuses_what_json_cannot_write(iceberg, texts, caplog,
                                                                       data, words):
    iceberg.begin()
    refused(iceberg, texts, data, ValueError,
            [f"Field '{next(iter(data))}'", *words, "written as JSON, which has no form for"],
            caplog)
