import copy

import pytest

from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.enums import Lookup
from orvane_utils.query.utils import ConnectorEnum, Q


@pytest.mark.parametrize(
    "path, field_name, lookup, nested",
    [
        ("name", "name", Lookup.EQ, False),
        ("name__eq", "name", Lookup.EQ, False),
        ("age__gte", "age", Lookup.GTE, False),
        ("tags__in", "tags", Lookup.IN, False),
        ("name__istartswith", "name", Lookup.ISTARTSWITH, False),
        ("_address__class_version", "_address__class_version", Lookup.EQ, True),
        ("_metadata__address__object_id__neq", "_metadata__address__object_id", Lookup.NEQ, True),
        ("owner__name__isnull", "owner__name", Lookup.ISNULL, True),
        ("owner__GT", "owner__GT", Lookup.EQ, True),  # lookups are lower-case only
        ("in", "in", Lookup.EQ, False),  # a lookup name alone is a field name
    ],
)
def test_keyword_path_becomes_one_filter(path, field_name, lookup, nested):
    q = Q(**{path: 7})
    assert q.connector == ConnectorEnum.AND and q.negated is False
    assert q.children == [Filter(field_name, lookup, 7, nested)]


def test_several_keywords_give_filters_in_order():
    q = Q(b=1, a__lt=2)
    assert q.children == [Filter("b", Lookup.EQ, 1), Filter("a", Lookup.LT, 2)]


def test_empty_tree_is_false_and_filled_tree_true():
    assert not Q()
    assert not Q(_negated=True)
    assert Q(a=None)


def test_attributes_are_assignable():
    q = Q()
    q.children = [Filter("a", value=1)]
    q.connector = ConnectorEnum.OR
    q.negated = True
    assert q == Q.create([Filter("a", value=1)], ConnectorEnum.OR, True)


def snapshot(q):
    return copy.deepcopy(q)


@pytest.mark.parametrize(
    "combine",
    [
        lambda q, r: q | r,
        lambda q, r: q & r,
        lambda q, r: ~q,
        lambda q, r: r | q,
    ],
    ids=["or", "and", "invert", "or-reversed"],
)
def test_operators_leave_operands_unchanged(combine):
    q = Q(a=1) | Q(b=2)
    r = ~Q(c__in=[3, 4])
    before_q, before_r = snapshot(q), snapshot(r)
    result = combine(q, r)
    assert q == before_q and r == before_r
    assert result is not q and result is not r
    # the result shares no node with the operands
    result.children.append(Filter("z"))
    for child in result.children:
        if isinstance(child, Q):
            child.children.append(Filter("z"))
        else:
            child.value = "changed"
    assert q == before_q and r == before_r


def test_in_place_operators_rebind_without_touching_the_old_tree():
    q = Q(a=1)
    alias = q
    q |= Q(b=2)
    assert alias == Q(a=1)
    assert q == Q.create([Filter("a", value=1), Filter("b", value=2)], ConnectorEnum.OR)
    q &= Q(c=3)
    assert q.connector == ConnectorEnum.AND


@pytest.mark.parametrize("op", [lambda x, y: x | y, lambda x, y: x & y])
def test_empty_side_gives_copy_of_the_other(op):
    q = ~Q(a=1)
    for result in (op(Q(), q), op(q, Q())):
        assert result == q and result is not q
    assert op(Q(), Q()) == Q()


def test_or_flattens_same_connector_and_single_child_operands():
    q = Q(a=1) | Q(b=2) | Q(c=3)
    assert q.connector == ConnectorEnum.OR and not q.negated
    assert [c.field_name for c in q.children] == ["a", "b", "c"]


def test_negated_or_other_connector_operands_stay_sub_trees():
    both = Q(a=1, b=2)  # AND with two children
    neg = ~Q(c=3)
    q = both | neg
    assert q.children == [both, neg]
    # a negated OR tree is not spliced into an OR
    n = ~(Q(a=1) | Q(b=2))
    assert (n | Q(c=3)).children == [n, Filter("c", value=3)]


def test_invert_flips_negated_on_a_copy():
    q = Q(a=1) | Q(b=2)
    n = ~q
    assert n.negated is True and n.connector == q.connector and n.children == q.children
    assert ~n == q


def test_equality_is_structural():
    assert Q(a=1) == Q(a=1)
    assert Q(a=1) != Q(a=2)
    assert Q(a=1) != ~Q(a=1)
    assert Q(a=1) | Q(b=2) != Q(a=1) & Q(b=2)
    assert Q(Q(a=1)) != Q(a=1)
    assert Q(a=1) != Filter("a", value=1)


def test_deepcopy_and_repr():
    q = ~(Q(a=1) | Q(b__in=[1, 2]))
    c = copy.deepcopy(q)
    assert c == q and c.children[1].value is not q.children[1].value
    text = repr(q)
    assert "NOT" in text and "OR" in text and "'b'" in text


def test_filter_defaults_and_text_lookup():
    assert Filter("a") == Filter(field_name="a", lookup=Lookup.EQ, value=None, is_nested_selection=False)
    assert Filter("a", "gt").lookup is Lookup.GT
    assert Filter("a", "regex").lookup == "regex"  # unknown lookups are kept as given
