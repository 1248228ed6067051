"""Registry of the field-name to column-name maps of the class versions."""

from __future__ import annotations

from enum import Enum
from typing import Any, Dict, Optional, Tuple


def _version_key(class_version: Any) -> Any:
    return class_version.value if isinstance(class_version, Enum) else class_version


class TableSchemasManager:
    """Schema maps known to the process, per (key, class version).

    Instances are cheap views on data held by the class.  A ``Versions``
    member and its value text are the same class version; no other resolution
    is made (``Versions.LATEST`` is simply the key "latest").
    """

    _maps: Dict[Tuple[str, object], Dict[str, str]] = {}
    _reverse_maps: Dict[Tuple[str, object], Dict[str, str]] = {}

    @classmethod
    def set_schemas_map(cls, key: str, class_version: Any, fields_map: Dict[str, str]) -> None:
        """Store the field -> column map and its inverse."""
        slot = (key, _version_key(class_version))
        cls._maps[slot] = dict(fields_map)
        cls._reverse_maps[slot] = {column: field for field, column in fields_map.items()}

    @classmethod
    def clear(cls) -> None:
        cls._maps.clear()
        cls._reverse_maps.clear()

    # Each returns a new dict (a caller may change it freely), or None.
    def get_schemas_map(self, key: str, class_version: Any) -> Optional[Dict[str, str]]:
        found = self._maps.get(
            (key, class_version.value if isinstance(class_version, Enum) else class_version))
        return found.copy() if found is not None else None

    def get_schemas_reverse_map(self, key: str, class_version: Any) -> Optional[Dict[str, str]]:
        found = self._reverse_maps.get(
            (key, class_version.value if isinstance(class_version, Enum) else class_version))
        return found.copy() if found is not None else None
