"""Base of the framework's model objects."""

from __future__ import annotations

from typing import Any, Optional

from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.reference import Reference


class ModelMetadata:
    """What a model knows about its stored version; here only its reference."""

    def __init__(self, reference: Optional[Reference] = None):
        self.reference = reference

    def __repr__(self) -> str:
        return f"ModelMetadata(reference={self.reference!r})"


class ModelBase:
    """A model object: plain attributes plus the address it is stored under.

    ``ModelBase(_address=address, name="x")`` sets ``name`` as an attribute;
    ``get_metadata().reference`` is ``Reference(ref=address)``, or None when
    the model has no address.
    """

    def __init__(self, *, _address: Optional[Address] = None, **fields: Any) -> None:
        self._address = _address
        for name, value in fields.items():
            setattr(self, name, value)

    def get_metadata(self) -> ModelMetadata:
        if self._address is None:
            return ModelMetadata(reference=None)
        return ModelMetadata(reference=Reference(ref=self._address))
