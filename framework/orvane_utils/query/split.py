"""Cutting a condition tree into alternatives."""

from typing import List

from orvane_utils.query.utils import ConnectorEnum, Q


def split_q(q: Q) -> List[Q]:
    """Parts whose OR means the same as ``q``.

    A non-negated OR tree gives one part per child (a ``Filter`` child wrapped
    in a one-child AND tree; a ``Q`` child as it is); any other tree is its
    own single part.  ``q`` is not changed.
    """
    if q.connector == ConnectorEnum.OR and not q.negated:
        return [child if isinstance(child, Q) else Q.create([child]) for child in q.children]
    return [q]
