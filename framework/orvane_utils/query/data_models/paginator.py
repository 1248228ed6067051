"""Paginators of query results."""

from dataclasses import dataclass
from typing import Optional


@dataclass
class NumberPaginator:
    """``limit`` None means no paging; ``offset`` None counts as 0."""

    limit: Optional[int] = None
    offset: Optional[int] = None


@dataclass
class CursorPaginator:
    """Cursor-based paging; carries no fields here."""
