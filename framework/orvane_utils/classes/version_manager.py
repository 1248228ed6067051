"""Registry of the versions of each class."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional


@dataclass
class ClassVersion:
    class_name: str
    version: Optional[str]


class ClassVersionManager:
    """Class versions known to the process.

    Instances are cheap views; the data lives on the class, so every
    ``ClassVersionManager()`` sees the same registry.
    """

    _versions: Dict[str, List[ClassVersion]] = {}
    _latest: Dict[str, ClassVersion] = {}

    @classmethod
    def register_class_versions(
        cls, class_name: str, versions: Iterable[Optional[str]], latest: Optional[str] = None
    ) -> None:
        """Set the versions of a class, in order; ``latest`` names the latest one
        (default: the last of ``versions``).  Replaces what was registered."""
        records = [ClassVersion(class_name, version) for version in versions]
        cls._versions[class_name] = records
        cls._latest.pop(class_name, None)
        if latest is not None:
            found = next((r for r in records if r.version == latest), None)
            cls._latest[class_name] = found or ClassVersion(class_name, latest)

    @classmethod
    def clear(cls) -> None:
        cls._versions.clear()
        cls._latest.clear()

    def get_class_versions(self, class_name: str) -> List[ClassVersion]:
        return list(self._versions.get(class_name, ()))

    def get_latest_class_version(self, class_name: str) -> Optional[ClassVersion]:
        if class_name in self._latest:
            return self._latest[class_name]
        records = self._versions.get(class_name)
        return records[-1] if records else None
