"""Condition trees of the query model.

``Q`` is a tree with ordered ``children`` (``Q`` or ``Filter``), a
``connector`` (AND / OR) and a ``negated`` flag.  ``Q(**{path: value})`` builds
one ``Filter`` per keyword argument: the last "__" part of the path is the
lookup when it names a ``Lookup`` member, otherwise the lookup is EQ.

Combining never changes an operand; every operator returns a new tree whose
``Q`` and ``Filter`` nodes are copies (filter values themselves are shared):

- ``~q`` is a copy of ``q`` with ``negated`` flipped;
- ``q | r`` / ``q & r``: when one side is empty, a copy of the other;
  otherwise a new, non-negated tree with that connector whose children are
  the contributions of ``q`` then ``r``.  An operand that is not negated and
  has the same connector, or has a single child, contributes (copies of) its
  children directly; any other operand is added as one sub-tree.  So
  ``Q(a=1) | Q(b=2) | Q(c=3)`` is one OR tree with three ``Filter`` children.
- ``|=`` and ``&=`` rebind the name to the new tree (no in-place change).
"""

from __future__ import annotations

from enum import Enum
from typing import Any, Iterable, List, Optional, Union

from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.enums import Lookup

_LOOKUP_VALUES = {lookup.value for lookup in Lookup}


class ConnectorEnum(str, Enum):
    AND = "AND"
    OR = "OR"


def filter_from_path(path: str, value: Any) -> Filter:
    """``"a__b__gt"`` -> Filter("a__b", GT); ``"a__b"`` -> Filter("a__b", EQ)."""
    head, sep, tail = path.rpartition("__")
    if sep and head and tail in _LOOKUP_VALUES:
        field_name, lookup = head, Lookup(tail)
    else:
        field_name, lookup = path, Lookup.EQ
    return Filter(
        field_name=field_name,
        lookup=lookup,
        value=value,
        is_nested_selection="__" in field_name,
    )


def _copy_node(node: Any) -> Any:
    if isinstance(node, Q):
        return node.copy()
    if isinstance(node, Filter):
        return Filter(node.field_name, node.lookup, node.value, node.is_nested_selection)
    return node


class Q:
    """Condition tree.  See the module documentation for combining rules."""

    def __init__(
        self,
        *children: Union["Q", Filter],
        _connector: ConnectorEnum = ConnectorEnum.AND,
        _negated: bool = False,
        **conditions: Any,
    ) -> None:
        self.children: List[Union[Q, Filter]] = list(children)
        self.children.extend(filter_from_path(path, value) for path, value in conditions.items())
        self.connector = _connector
        self.negated = _negated

    @classmethod
    def create(
        cls,
        children: Optional[Iterable[Union["Q", Filter]]] = None,
        connector: ConnectorEnum = ConnectorEnum.AND,
        negated: bool = False,
    ) -> "Q":
        """Tree from explicit parts (the children are taken as given)."""
        return cls(*(children or ()), _connector=connector, _negated=negated)

    def copy(self) -> "Q":
        """Copy of the tree: new ``Q`` and ``Filter`` nodes, shared filter values."""
        return type(self).create([_copy_node(c) for c in self.children], self.connector, self.negated)

    def __bool__(self) -> bool:
        return bool(self.children)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Q):
            return NotImplemented
        return (
            self.connector == other.connector
            and self.negated == other.negated
            and self.children == other.children
        )

    __hash__ = None  # type: ignore[assignment]

    def __invert__(self) -> "Q":
        result = self.copy()
        result.negated = not self.negated
        return result

    def _contribution(self, connector: ConnectorEnum) -> List[Union[Q, Filter]]:
        if not self.negated and (self.connector == connector or len(self.children) == 1):
            return [_copy_node(c) for c in self.children]
        return [self.copy()]

    def _combine(self, other: Q, connector: ConnectorEnum) -> "Q":
        if not other:
            return self.copy()
        if not self:
            return other.copy()
        children = self._contribution(connector) + other._contribution(connector)
        return type(self).create(children, connector)

    def __or__(self, other: object) -> "Q":
        if not isinstance(other, Q):
            return NotImplemented
        return self._combine(other, ConnectorEnum.OR)

    def __and__(self, other: object) -> "Q":
        if not isinstance(other, Q):
            return NotImplemented
        return self._combine(other, ConnectorEnum.AND)

    def __repr__(self) -> str:
        connector = getattr(self.connector, "value", self.connector)
        inner = ", ".join(repr(c) for c in self.children)
        text = f"({connector}: {inner})"
        if self.negated:
            text = f"NOT {text}"
        return f"<Q: {text}>"
