"""Field selection of a query."""

from dataclasses import dataclass, field
from typing import List


@dataclass
class QuerySpecifier:
    """``only``: the selected fields; ``distinct``: the fields selected distinct."""

    only: List[str] = field(default_factory=list)
    distinct: List[str] = field(default_factory=list)
