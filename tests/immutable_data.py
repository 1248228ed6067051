"""Addresses and metadata records of the immutable stores' tests: orders of the
class "Order"."""
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.models.data_models.address import Address


def order(class_version, object_id="", object_version=""):
    return Address(class_name="Order", class_version=class_version, object_id=object_id,
                   object_version=object_version)


def metadata_for(address, prior=None, class_version=None):
    """The (address, data) write of the metadata row of `address`; `class_version`
    names another class version in the described address."""
    described = address.model_dump(mode="json")
    if class_version is not None:
        described["class_version"] = class_version
    return (Address.from_string("#metadata").model_copy(update={"object_id": address.to_string()}),
            {"address": described, "prior_version": prior, "is_deleted": False})


def count_registry_calls(monkeypatch):
    """The schema-map registry's answers from now on, as a list of the getters asked."""
    calls = []
    for getter in ("get_schemas_map", "get_schemas_reverse_map"):
        original = getattr(TableSchemasManager, getter)
        monkeypatch.setattr(TableSchemasManager, getter,
                            lambda self, key, version, _o=original, _g=getter: calls.append(_g) or _o(self, key, version))
    return calls
