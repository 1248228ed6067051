"""Base of the table-schema services."""

from typing import Any

from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.enums import Versions, version_text


class TableSchemaServiceBase:
    """A table-schema service works on the tables of one connection."""

    def __init__(self, connection: Any) -> None:
        self.connection = connection


def concrete_version(class_name: str, class_version: Any) -> str:
    """The version text of a table: the latest registered version for LATEST."""
    if class_version == Versions.LATEST:
        latest = ClassVersionManager().get_latest_class_version(class_name)
        if latest is None:
            raise ValueError(f"No versions are registered for the class '{class_name}'")
        class_version = latest.version
    return version_text(class_version)
