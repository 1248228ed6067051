"""Enumerations of the query model."""

from enum import Enum


class Lookup(str, Enum):
    """Comparison of one filter."""

    EQ = "eq"
    NEQ = "neq"
    GT = "gt"
    GTE = "gte"
    LT = "lt"
    LTE = "lte"
    IN = "in"
    CONTAINS = "contains"
    ICONTAINS = "icontains"
    STARTSWITH = "startswith"
    ISTARTSWITH = "istartswith"
    ENDSWITH = "endswith"
    IENDSWITH = "iendswith"
    ISNULL = "isnull"


class OrderDirection(str, Enum):
    ASC = "asc"
    DESC = "desc"
