"""Filter values that expand into a condition tree of their own."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from orvane_utils.query.utils import Q


class QueryableMixin:
    """A filter value that turns itself into a condition tree.

    ``to_query(prefix)`` returns a ``Q`` whose field paths start with
    ``prefix`` (the field name of the filter followed by "__").
    """

    def to_query(self, prefix: str = "") -> Q:
        raise NotImplementedError(f"{type(self).__name__} does not implement to_query")
