"""Enumerations shared by the model types."""

from enum import Enum
from typing import Any


class Versions(str, Enum):
    """Class-version selectors.

    A selector compares equal to its value text, so ``"latest" == Versions.LATEST``.
    """

    ALL = "all"
    LATEST = "latest"


def version_text(version: Any) -> str:
    """Text form of a version: a selector by its value, ``None`` as ""."""
    if version is None:
        return ""
    if isinstance(version, Enum):
        return str(version.value)
    return str(version)
