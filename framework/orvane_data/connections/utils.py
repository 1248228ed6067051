"""Helpers shared by the connection classes."""

from __future__ import annotations

from typing import Any, Iterable, List, Optional

from orvane_utils.query.enums import OrderDirection


class _SortKey:
    """Orders values: None first, then by ``<``; values that cannot be compared
    (``<`` raises TypeError) by type name, then by their text."""

    __slots__ = ("value",)

    def __init__(self, value: Any):
        self.value = value

    def __lt__(self, other: "_SortKey") -> bool:
        a, b = self.value, other.value
        if a is None:
            return b is not None
        if b is None:
            return False
        try:
            return bool(a < b)
        except TypeError:
            return (type(a).__name__, str(a)) < (type(b).__name__, str(b))


def _field_value(item: Any, field_name: str) -> Any:
    """Value of ``field_name`` in a row; "__" walks into nested dictionaries.
    A key holding the whole name wins; anything missing is None.  A path into
    ``_address`` reads the object's address from the row's metadata when the
    row has no ``_address`` of its own (row dictionaries carry it there)."""
    if isinstance(item, dict) and field_name in item:
        return item[field_name]
    parts = field_name.split("__")
    value = item
    if parts[0] == "_address" and isinstance(item, dict) and "_address" not in item:
        metadata = item.get("_metadata")
        value = {"_address": metadata.get("address")} if isinstance(metadata, dict) else None
    for part in parts:
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


def sort_items(items: Iterable[Any], order_by: Optional[List[Any]]) -> List[Any]:
    """Rows in the given ordering, as a new list.

    The first ``OrderBy`` is the primary key; equal rows keep their order.
    Missing values count as None, which comes first ascending and last
    descending.  ``OrderDirection.ASC`` is ascending, anything else descending.
    """
    result = list(items)
    for order in reversed(order_by or []):
        name: str = order.field_name

        def key(item: Any, name: str = name) -> _SortKey:
            return _SortKey(_field_value(item, name))

        result.sort(key=key, reverse=order.direction != OrderDirection.ASC)
    return result
