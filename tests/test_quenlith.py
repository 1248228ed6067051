"""Splitting a query by class version, and the tables of all class versions."""
import pytest

from orvane_data.connections.implementations.mixins.quenlith import SqlHistoryConnectionMixin
from orvane_data.connections.implementations.mixins.wendrify import SqliteStatementsMixin
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.utils import Q

split = SqlHistoryConnectionMixin._build_queries_by_version


@pytest.fixture(autouse=True)
def registry():
    ClassVersionManager.clear()
    yield ClassVersionManager
    ClassVersionManager.clear()


def address(version, class_name="Person"):
    return Address(class_name=class_name, class_version=version, object_id="o1", object_version="v1")


def test_class_layout():
    assert SqlHistoryConnectionMixin.__bases__ == (SqliteStatementsMixin,)
    assert isinstance(SqlHistoryConnectionMixin.__dict__["_build_queries_by_version"], staticmethod)


@pytest.mark.parametrize("conditions", [None, Q()])
@pytest.mark.parametrize(
    "version, expected_keys",
    [
        ("2", ["2"]),
        # selectors are expanded through the registry, also without conditions
        (Versions.ALL, ["1", "2"]),
        ("all", ["1", "2"]),
        (Versions.LATEST, ["2"]),
    ],
)
def test_without_conditions_every_version_reads_its_whole_table(registry, conditions, version, expected_keys):
    registry.register_class_versions("Person", ["1", "2"])
    result = split(address(version), conditions)
    assert list(result) == expected_keys
    assert all(tree == Q() for tree in result.values())


def test_without_conditions_and_no_registered_version_there_is_nothing_to_read():
    assert split(address(Versions.ALL)) == {}


def test_part_without_class_version_condition_uses_the_address_version(registry):
    tree = Q(name="Ann")
    assert split(address("2"), tree) == {"2": tree}
    registry.register_class_versions("Person", ["1", "2"])
    assert split(address(Versions.ALL), tree) == {"1": tree, "2": tree}


def test_part_with_only_a_class_version_condition_reads_every_row_of_that_version():
    result = split(address(Versions.ALL), Q(_address__class_version="3"))
    assert result == {"3": Q()}
    assert not result["3"]  # no condition at all, so an object with the id "empty" is found too


@pytest.mark.parametrize(
    "class_name, expected",
    [("Person", ["1", "2"]), ("Metadata", ["1", "", "2"]), ("TRANSACTION", ["1", "", "2"]), ("object", ["1", "", "2"])],
)
@pytest.mark.parametrize("empty", ["", None])
def test_all_skips_repeats_and_empty_versions_except_for_framework_classes(registry, class_name, expected, empty):
    registry.register_class_versions(class_name, ["1", empty, "1", "2"])
    result = split(address(Versions.ALL, class_name), Q(x=1))
    assert list(result) == [e if e else empty for e in expected]


def test_latest_and_explicit_versions(registry):
    registry.register_class_versions("Person", ["1", "5"])
    assert list(split(address(Versions.LATEST), Q(x=1))) == ["5"]
    assert list(split(address("1"), Q(_address__class_version="9", x=1))) == ["9"]
    assert list(split(address("1"), Q(_address__class_version="latest", x=1))) == ["5"]


def test_a_version_named_twice_in_one_part_gets_the_part_twice(registry):
    registry.register_class_versions("Person", ["1", "2"])
    tree = Q(_address__class_version__in=[Versions.ALL, "2"], name="Ann")
    result = split(address("1"), tree)
    assert list(result) == ["1", "2"]
    assert result["1"] == Q(name="Ann")
    assert result["2"] == Q(name="Ann") | Q(name="Ann")


def test_parts_are_ored_per_version_in_part_order():
    conditions = Q(_address__class_version="1", a=1) | Q(_address__class_version__in=["1", "2"], b=2)
    before = repr(conditions)
    result = split(address("7"), conditions)
    assert list(result) == ["1", "2"]
    assert result["1"] == Q(a=1) | Q(b=2)
    assert result["2"] == Q(b=2)
    assert repr(conditions) == before


def test_a_whole_table_part_absorbs_the_other_parts_of_its_version():
    conditions = Q(_address__class_version="1") | Q(_address__class_version="1", name="Ann")
    assert split(address("7"), conditions) == {"1": Q()}
    conditions = Q(_address__class_version="1", name="Ann") | Q(_address__class_version="1")
    assert split(address("7"), conditions) == {"1": Q()}


class InPlaceQ(Q):
    """A tree whose |= and &= change the left tree itself, as some tree types do."""

    def __ior__(self, other):
        self.children.append(other)
        self.connector = "OR"
        return self

    def __iand__(self, other):
        self.children.append(other)
        return self


def test_merging_never_changes_the_callers_tree_or_another_entry(registry):
    registry.register_class_versions("Person", ["1", "2"])
    first, second = InPlaceQ(a=1), InPlaceQ(b=2)
    conditions = Q.create([first, second], connector="OR")
    result = split(address(Versions.ALL), conditions)
    assert first == InPlaceQ(a=1) and second == InPlaceQ(b=2)
    assert result["1"] == Q(a=1) | Q(b=2)
    assert result["2"] == Q(a=1) | Q(b=2)
    assert result["1"] is not result["2"]


def test_errors_of_the_framework_propagate(monkeypatch):
    def refused(self, class_name):
        raise LookupError(f"no registry for {class_name}")

    monkeypatch.setattr(ClassVersionManager, "get_latest_class_version", refused)
    with pytest.raises(LookupError, match="^no registry for Person$"):
        split(address(Versions.LATEST), Q(x=1))


# The latest version of a class with none registered is refused as the framework's
# table-schema services refuse it, wherever the selector stands.
@pytest.mark.parametrize("version, conditions", [
    (Versions.LATEST, None),
    (Versions.LATEST, Q(x=1)),
    ("1", Q(_address__class_version=Versions.LATEST)),
    (Versions.ALL, Q(_address__class_version="latest") | Q(x=1)),
], ids=["address", "address-with-conditions", "condition", "condition-text"])
def test_the_latest_version_of_a_class_with_none_registered(version, conditions):
    with pytest.raises(ValueError, match="^No versions are registered for the class 'Person'$"):
        split(address(version), conditions)


@pytest.fixture
def connection():
    return SqliteHistoricalConnection()


@pytest.mark.parametrize(
    "version, registered, expected",
    [
        ("3", ["1"], ["person_v_3"]),
        (Versions.LATEST, ["1", "4"], ["person_v_4"]),
        (Versions.ALL, ["1", "1", "2"], ["person_v_1", "person_v_1", "person_v_2"]),
        (Versions.ALL, ["1", ""], ["person_v_1", "person_v_"]),
        (Versions.ALL, [], []),
    ],
)
def test_get_table_names(registry, connection, version, registered, expected):
    registry.register_class_versions("Person", registered)
    location = address(version)
    assert connection._get_table_names(location) == expected
    assert location.class_version == version
