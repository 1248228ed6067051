"""Taking the conditions on one field path out of a condition tree."""

from typing import Any, List, Optional, Tuple, Union

from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.enums import Lookup
from orvane_utils.query.utils import ConnectorEnum, Q


def pull_out_filter_from_query(q: Q, path: str) -> Tuple[Optional[List[Any]], Optional[Q]]:
    """Split ``q`` into the values selected on ``path`` and the rest.

    Only the direct ``Filter`` children of a non-negated AND tree count: an
    EQ filter on ``path`` selects ``[value]``, an IN filter ``list(value)``.
    All of them are taken out, their selections joined in order.  The rest is
    None when nothing else remains, otherwise a new AND tree of the other
    children.  When nothing matches, ``(None, q)`` comes back.  ``q`` is never
    changed.
    """
    if q.connector != ConnectorEnum.AND or q.negated:
        return None, q
    selection: List[Any] = []
    rest: List[Union[Q, Filter]] = []
    matched = False
    for child in q.children:
        if isinstance(child, Filter) and child.field_name == path:
            if child.lookup == Lookup.EQ:
                selection.append(child.value)
                matched = True
                continue
            if child.lookup == Lookup.IN:
                selection.extend(list(child.value))
                matched = True
                continue
        rest.append(child)
    if not matched:
        return None, q
    if not rest:
        return selection, None
    return selection, Q.create(rest, ConnectorEnum.AND)
