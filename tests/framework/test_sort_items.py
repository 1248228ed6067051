import pytest

from orvane_data.connections.utils import sort_items
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.enums import OrderDirection

ASC, DESC = OrderDirection.ASC, OrderDirection.DESC


def ids(items):
    return [item["id"] for item in items]


@pytest.mark.parametrize("order_by", [None, []])
def test_no_ordering_keeps_order_in_a_new_list(order_by):
    items = [{"id": 2}, {"id": 1}]
    result = sort_items(items, order_by)
    assert result == items and result is not items


def test_nested_key_and_input_left_alone():
    items = [
        {"id": "a", "_metadata": {"created_at": 30}},
        {"id": "b", "_metadata": {"created_at": 10}},
        {"id": "c", "_metadata": {"created_at": 20}},
    ]
    original = list(items)
    assert ids(sort_items(items, [OrderBy("_metadata__created_at")])) == ["b", "c", "a"]
    assert items == original


@pytest.mark.parametrize(
    "direction, expected",
    [(ASC, ["none", "missing", "nested-missing", "x1", "x2"]), (DESC, ["x2", "x1", "none", "missing", "nested-missing"])],
)
def test_missing_and_none_sort_first_ascending_last_descending(direction, expected):
    items = [
        {"id": "x1", "m": {"v": 1}},
        {"id": "none", "m": {"v": None}},
        {"id": "missing"},
        {"id": "x2", "m": {"v": 2}},
        {"id": "nested-missing", "m": "not a dict"},
    ]
    assert ids(sort_items(items, [OrderBy("m__v", direction)])) == expected


@pytest.mark.parametrize("direction", [ASC, DESC, "desc", "anything"])
def test_equal_keys_keep_their_order(direction):
    items = [{"id": i, "k": i % 2} for i in range(6)]
    result = ids(sort_items(items, [OrderBy("k", direction)]))
    evens, odds = [0, 2, 4], [1, 3, 5]
    assert result == (evens + odds if direction == ASC else odds + evens)


def test_first_order_by_is_primary():
    items = [
        {"id": 1, "g": "b", "n": 1},
        {"id": 2, "g": "a", "n": 1},
        {"id": 3, "g": "b", "n": 2},
        {"id": 4, "g": "a", "n": 2},
    ]
    result = sort_items(items, [OrderBy("g", ASC), OrderBy("n", DESC)])
    assert ids(result) == [4, 2, 3, 1]


def test_mixed_types_sort_deterministically():
    items = [{"id": i, "v": v} for i, v in enumerate(["b", 2, None, "a", 1.5, {"x": 1}, [1]])]
    first = ids(sort_items(items, [OrderBy("v")]))
    assert first == ids(sort_items(list(reversed(items)), [OrderBy("v")]))
    assert first[0] == 2  # None first
    values = [items[i]["v"] for i in first]
    assert values.index(1.5) < values.index(2)
    assert values.index("a") < values.index("b")


def test_address_paths_read_the_metadata_address():
    rows = [
        {"_object_id": "b", "_metadata": {"address": {"object_id": "b"}}},
        {"_object_id": "a", "_metadata": {"address": {"object_id": "a"}}},
        {"_object_id": "c", "_metadata": None},
    ]
    ordered = sort_items(rows, [OrderBy("_address__object_id")])
    assert [row["_object_id"] for row in ordered] == ["c", "a", "b"]
