"""Enumerations of the connections."""

from enum import Enum


class ModifyOperation(str, Enum):
    """The kind of write a state store recorded for revert."""

    CREATE = "create"
    UPDATE = "update"
    DELETE = "delete"
