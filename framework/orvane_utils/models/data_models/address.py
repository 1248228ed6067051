"""Address of one object version."""

from __future__ import annotations

from typing import Optional, Tuple, Union

from pydantic import BaseModel, ConfigDict

from orvane_utils.models.enums import Versions, version_text

VersionValue = Optional[Union[Versions, str]]


class Address(BaseModel):
    """Identifies one object version.

    Text form: ``resource#class_name:class_version:object_id:object_version``,
    selectors written by their value ("all", "latest").  Addresses compare by
    their fields and hash accordingly, so they serve as dictionary keys; a
    selector and its value text count as the same version.
    """

    model_config = ConfigDict(coerce_numbers_to_str=True)

    resource: str = ""
    class_name: str
    class_version: VersionValue
    object_id: str = ""
    object_version: VersionValue = ""

    def _key(self) -> Tuple[str, str, str, str, str]:
        return (
            self.resource,
            self.class_name,
            version_text(self.class_version),
            self.object_id,
            version_text(self.object_version),
        )

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Address):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def to_string(self) -> str:
        resource, class_name, class_version, object_id, object_version = self._key()
        return f"{resource}#{class_name}:{class_version}:{object_id}:{object_version}"

    @classmethod
    def from_string(cls, text: str) -> "Address":
        """Inverse of ``to_string``; missing parts are empty.

        Text without "#" is read as the part after it (no resource).
        The version texts stay texts, also "all" and "latest".
        """
        resource, _, rest = text.rpartition("#")
        parts = rest.split(":", 3)
        parts += [""] * (4 - len(parts))
        class_name, class_version, object_id, object_version = parts
        return cls(
            resource=resource,
            class_name=class_name,
            class_version=class_version,
            object_id=object_id,
            object_version=object_version,
        )
