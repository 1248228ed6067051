"""One condition of a condition tree."""

from dataclasses import dataclass
from typing import Any

from orvane_utils.query.enums import Lookup


@dataclass
class Filter:
    """``field_name`` ("__" separates nested parts), ``lookup``, ``value``.

    A lookup given as text is turned into its ``Lookup`` member when there is
    one; anything else is kept as given.
    """

    field_name: str
    lookup: Lookup = Lookup.EQ
    value: Any = None
    is_nested_selection: bool = False

    def __post_init__(self) -> None:
        if isinstance(self.lookup, str) and not isinstance(self.lookup, Lookup):
            try:
                self.lookup = Lookup(self.lookup)
            except ValueError:
                pass
