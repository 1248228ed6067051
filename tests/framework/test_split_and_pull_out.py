import pytest

from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.enums import Lookup
from orvane_utils.query.pull_out_filter import pull_out_filter_from_query
from orvane_utils.query.split import split_q
from orvane_utils.query.utils import ConnectorEnum, Q

PATH = "_address__class_version"


def test_split_or_tree_gives_one_part_per_child():
    sub = Q(a=1, b=2)
    q = Q.create([Filter("x", value=1), sub], ConnectorEnum.OR)
    parts = split_q(q)
    assert parts == [Q.create([Filter("x", value=1)]), sub]
    assert all(isinstance(p, Q) for p in parts)


@pytest.mark.parametrize(
    "q",
    [Q(a=1, b=2), ~(Q(a=1) | Q(b=2)), Q(a=1)],
    ids=["and", "negated-or", "single"],
)
def test_split_anything_else_is_one_part(q):
    assert split_q(q) == [q]
    assert split_q(q)[0] is q


def test_split_empty_or_tree_gives_no_part():
    assert split_q(Q(_connector=ConnectorEnum.OR)) == []


@pytest.mark.parametrize(
    "q, selection, rest",
    [
        (Q(**{PATH: "3"}), ["3"], None),
        (Q(**{PATH + "__in": ("1", "2")}), ["1", "2"], None),
        (Q(**{PATH: Versions.ALL}, name="x"), [Versions.ALL], Q(name="x")),
        (Q(name="x", **{PATH: "1"}), ["1"], Q(name="x")),
        (Q(**{PATH: "1"}) & Q(age=3) & Q(**{PATH + "__in": ["2", "3"]}), ["1", "2", "3"], Q(age=3)),
    ],
    ids=["eq-only", "in-only", "selector-and-rest", "rest-first", "several"],
)
def test_pull_out_takes_eq_and_in_filters(q, selection, rest):
    before = Q.create(list(q.children), q.connector, q.negated)
    got_selection, got_rest = pull_out_filter_from_query(q, PATH)
    assert got_selection == selection
    assert got_rest == rest
    assert q == before


@pytest.mark.parametrize(
    "q",
    [
        Q(name="x"),
        Q(**{PATH: "1"}) | Q(name="x"),
        ~Q(**{PATH: "1"}),
        Q(Q(**{PATH: "1"}), name="x"),  # only direct children count
        Q(**{PATH + "__neq": "1"}),
    ],
    ids=["no-match", "or-tree", "negated", "nested", "other-lookup"],
)
def test_pull_out_without_match_returns_tree_itself(q):
    selection, rest = pull_out_filter_from_query(q, PATH)
    assert selection is None and rest is q


def test_pull_out_rest_keeps_other_lookups_on_the_path():
    q = Q(**{PATH: "1", PATH + "__neq": "2"})
    selection, rest = pull_out_filter_from_query(q, PATH)
    assert selection == ["1"]
    assert rest.children == [Filter(PATH, Lookup.NEQ, "2", True)]
