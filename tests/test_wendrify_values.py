"""Value conversion for storage (`_to_sql_value`)."""
import datetime as dt
import enum
import json
import random

import pytest

from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin as M
from orvane_utils.models.base import ModelBase
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.reference import Reference
from orvane_utils.models.enums import Versions

UTC = dt.timezone.utc
DAY = 86400


class Day(enum.Enum):
    FIRST = dt.date(2024, 1, 2)


class Level(enum.IntEnum):
    HIGH = 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (Versions.LATEST, "latest"),
        (Level.HIGH, 3),
        (Day.FIRST, dt.date(2024, 1, 2)),  # an enum member's value is not converted further
        (dt.date(1970, 1, 1), 0),
        (dt.date(1970, 1, 2), DAY),
        (dt.date(1969, 12, 31), -DAY),
        (dt.date(2024, 2, 29), 1709164800),
        (dt.date(1, 1, 1), -62135596800),
        (dt.date(9999, 12, 31), 253402214400),
        (dt.datetime(2024, 1, 1, 12, 0, 0, 999000, tzinfo=dt.timezone(dt.timedelta(hours=2))), 1704103200),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC), 0),
        (dt.datetime(1970, 1, 1, 0, 0, 1, 900000, tzinfo=UTC), 1),
        (dt.datetime(1969, 12, 31, 23, 59, 58, 100000, tzinfo=UTC), -1),
        (dt.datetime(2000, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30, seconds=-15))), 946704615),
        ([], "[]"),
        ({}, "{}"),
        ({"b": 1, "a": "é"}, '{"b": 1, "a": "\\u00e9"}'),
        ([Versions.ALL, Level.HIGH], '["all", 3]'),
    ],
    ids=repr,
)
def test_conversions(value, expected):
    result = M._to_sql_value(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "value", ["text", 1, 2.5, True, False, None, b"\x00", (1, 2), {1, 2}, frozenset(), object()],
    ids=repr,
)
def test_other_values_pass_unchanged(value):
    assert M._to_sql_value(value) is value


def test_reached_through_instances_and_subclasses():
    class Sub(M):
        pass

    assert Sub()._to_sql_value([1]) == "[1]"
    assert Sub._to_sql_value(dt.date(1970, 1, 2)) == DAY


@pytest.mark.parametrize("value", [[dt.date(2024, 1, 1)], {"when": dt.datetime(2024, 1, 1)}, [b"x"], [{1}]])
def test_nested_values_are_not_converted(value):
    with pytest.raises(TypeError) as mine:
        M._to_sql_value(value)
    with pytest.raises(TypeError) as host:
        json.dumps(value)
    assert str(mine.value) == str(host.value)


def test_models_and_references():
    address = Address(class_name="Person", class_version="1", object_id="o1", object_version="v2")
    reference = Reference(ref=address)
    expected = reference.model_dump_json(by_alias=False)
    assert M._to_sql_value(reference) == expected
    assert M._to_sql_value(ModelBase(_address=address, name="x")) == expected
    assert M._to_sql_value(ModelBase()) is None  # a model without reference


def test_utc_zone_reads_naive_time_as_utc(local_zone):
    local_zone("UTC")
    naive = dt.datetime(2024, 5, 6, 7, 8, 9, 123456)
    assert M._to_sql_value(naive) == M._to_sql_value(naive.replace(tzinfo=UTC)) == 1714979289


def test_naive_time_depends_on_the_zone(local_zone):
    naive = dt.datetime(2024, 7, 1, 12, 0)
    local_zone("UTC")
    in_utc = M._to_sql_value(naive)
    local_zone("America/New_York")
    in_new_york = M._to_sql_value(naive)
    local_zone("Asia/Kolkata")
    in_kolkata = M._to_sql_value(naive)
    assert in_new_york - in_utc == 4 * 3600
    assert in_utc - in_kolkata == 5 * 3600 + 1800


def _exact_timestamp(value):
    """Whole seconds of value.timestamp() computed without float rounding."""
    whole = int(value.replace(microsecond=0).timestamp())
    total = whole * 10**6 + value.microsecond
    return total // 10**6 if total >= 0 else -((-total) // 10**6)


@pytest.mark.parametrize(
    "zone, wall",
    [
        ("America/New_York", dt.datetime(2021, 11, 7, 1, 30)),  # repeated hour
        ("America/New_York", dt.datetime(2021, 3, 14, 2, 30)),  # skipped hour
        ("Europe/Dublin", dt.datetime(2021, 10, 31, 1, 30)),  # negative DST rules
        ("Australia/Lord_Howe", dt.datetime(2021, 4, 4, 1, 45)),  # 30-minute shift
        ("Pacific/Apia", dt.datetime(2011, 12, 30, 12, 0)),  # a skipped day
        ("Europe/Moscow", dt.datetime(2014, 10, 26, 1, 30)),
    ],
)
@pytest.mark.parametrize("fold", [0, 1])
def test_fold_and_gaps_as_the_host_reads_them(local_zone, zone, wall, fold):
    local_zone(zone)
    value = wall.replace(fold=fold, microsecond=250000)
    assert M._to_sql_value(value) == _exact_timestamp(value)


def test_random_naive_times_in_several_zones(local_zone):
    r = random.Random(7)
    for zone in ("UTC", "America/New_York", "Europe/Berlin", "Australia/Sydney", "Asia/Tehran"):
        local_zone(zone)
        for _ in range(2000):
            value = dt.datetime(
                r.randint(1, 9998), r.randint(1, 12), r.randint(1, 28), r.randint(0, 23),
                r.randint(0, 59), r.randint(0, 59), r.choice([0, 1, 500000, 999999]),
                fold=r.randint(0, 1),
            )
            assert M._to_sql_value(value) == _exact_timestamp(value), (zone, value)


def test_random_aware_times():
    r = random.Random(8)
    epoch = dt.datetime(1970, 1, 1, tzinfo=UTC)
    for _ in range(5000):
        offset = dt.timedelta(minutes=r.randint(-23 * 60, 23 * 60), seconds=r.randint(0, 59))
        value = dt.datetime(
            r.randint(2, 9998), r.randint(1, 12), r.randint(1, 28), r.randint(0, 23),
            r.randint(0, 59), r.randint(0, 59), r.randint(0, 999999), tzinfo=dt.timezone(offset),
        )
        micros = (value - epoch) // dt.timedelta(microseconds=1)
        expected = micros // 10**6 if micros >= 0 else -((-micros) // 10**6)
        assert M._to_sql_value(value) == expected


def test_zone_limits_raise_the_host_error(local_zone):
    local_zone("America/New_York")
    value = dt.datetime(1, 1, 1)
    with pytest.raises(ValueError) as host:
        value.timestamp()
    with pytest.raises(ValueError) as mine:
        M._to_sql_value(value)
    assert str(mine.value) == str(host.value)


class NoOffset(dt.tzinfo):
    def utcoffset(self, d):
        return None


# A zone that gives no offset leaves a datetime naive, as Python counts it: its time is
# read in the local time zone, each fold as a naive one's.
@pytest.mark.parametrize("fold", [0, 1])
def test_a_zone_without_offset_is_read_as_local_time(local_zone, fold):
    local_zone("America/New_York")
    naive = dt.datetime(2021, 11, 7, 1, 30, 0, 250000, fold=fold)  # a repeated hour
    assert M._to_sql_value(naive.replace(tzinfo=NoOffset())) == M._to_sql_value(naive) == _exact_timestamp(naive)


def test_a_value_written_while_another_is_being_written():
    written_inside = []

    class Reentrant(list):
        def __iter__(self):
            written_inside.append(M._to_sql_value({"inner": ["x" * 50, 1]}))
            return super().__iter__()

    value = ["a" * 40, Reentrant([1, {"b": "c" * 30}]), "d"]
    expected = json.dumps(value)
    written_inside.clear()
    assert M._to_sql_value(value) == expected
    assert written_inside == [json.dumps({"inner": ["x" * 50, 1]})]
