"""Ordering of query results."""

from dataclasses import dataclass

from orvane_utils.query.enums import OrderDirection


@dataclass
class OrderBy:
    field_name: str
    direction: OrderDirection = OrderDirection.ASC

    def __post_init__(self) -> None:
        if isinstance(self.direction, str) and not isinstance(self.direction, OrderDirection):
            try:
                self.direction = OrderDirection(self.direction)
            except ValueError:
                pass
