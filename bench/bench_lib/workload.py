"""The query of the statement-building workload, as plain data both builders read.

Ten groups of five leaves (50 in all) under one AND: both connectors, negated groups,
every lookup, plain fields, paths into JSON columns, into the address and into the
metadata record; then an ordering with a nested key and a page."""

from __future__ import annotations

import datetime as _dt

UTC = _dt.timezone.utc

LOOKUPS = {"eq", "neq", "gt", "gte", "lt", "lte", "in", "contains", "icontains", "startswith",
           "istartswith", "endswith", "iendswith", "isnull"}

# (connector, negated, [(path, value), ...]); a path's last part names the lookup
# when it is one, as in the query model.
CONDITION_GROUPS = [
    ("AND", False, [("age__gte", 30), ("age__lt", 80), ("name__startswith", "Ada"),
                    ("city__in", ["Paris", "Oslo", "Rome"]), ("level__neq", 3)]),
    ("OR", False, [("attrs__color", "red"), ("attrs__size__gt", 10), ("attrs__vip", True),
                   ("tags__contains", "gold"), ("email__endswith", "@example.com")]),
    ("AND", True, [("balance__lte", 5000.5), ("visits__gt", 100), ("_metadata__is_deleted", True),
                   ("name__icontains", "ada"), ("city__istartswith", "pa")]),
    ("OR", False, [("_address__object_id", "0f3a"), ("_metadata__address__class_version", "1"),
                   ("attrs__note__contains", "note"),
                   ("joined_at__gte", _dt.datetime(2020, 1, 1, tzinfo=UTC)),
                   ("_metadata__created_at__lt", _dt.datetime(2024, 1, 1, tzinfo=UTC))]),
    ("AND", False, [("attrs__size__lte", 40), ("attrs__color__in", ["red", "blue"]),
                    ("level__gte", 2), ("age__isnull", False), ("email__iendswith", "COM")]),
    ("OR", True, [("city", "Oslo"), ("name__endswith", "1"), ("visits__lte", 5),
                  ("balance__gt", 99000.0), ("attrs__vip", False)]),
    ("AND", False, [("_metadata__class_schema_type", "model"),
                    ("_metadata__prior_version__isnull", True), ("tags__icontains", "vip"),
                    ("age__neq", 44), ("attrs__note__isnull", False)]),
    ("OR", False, [("level", 10), ("level__lt", 2), ("visits__gte", 99000),
                   ("name__istartswith", "kai"), ("city__endswith", "a")]),
    ("AND", False, [("attrs__size__gte", 1), ("balance__gte", 0.0),
                    ("joined_at__lt", _dt.datetime(2030, 1, 1, tzinfo=UTC)),
                    ("email__contains", "user"), ("_metadata__address__object_id__startswith", "0")]),
    ("OR", False, [("age", 18), ("visits", 0), ("level", 5), ("city__in", ["Bern", "Riga"]),
                   ("name__contains", "00")]),
]

ORDER_BY = [("age", "desc"), ("attrs__size", "asc"), ("name", "asc")]
PAGE_LIMIT = 50
PAGE_OFFSET = 100

assert sum(len(leaves) for _, _, leaves in CONDITION_GROUPS) == 50
