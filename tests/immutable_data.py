"""Addresses and metadata records of the immutable stores' tests: orders of the
class "Order"."""
from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions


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


def orders_registered(map_v1, map_v2):
    """Around one test (a fixture's body): the class versions 1 and 2 of "Order" with
    their schema maps, version 2's also for Versions.LATEST; both registries are
    cleared before and after."""
    ClassVersionManager.clear()
    TableSchemasManager.clear()
    ClassVersionManager.register_class_versions("Order", ["1", "2"])
    TableSchemasManager.set_schemas_map("order", "1", map_v1)
    TableSchemasManager.set_schemas_map("order", "2", map_v2)
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, map_v2)
    yield
    ClassVersionManager.clear()
    TableSchemasManager.clear()


def write(conn, items, prior=None):
    """Writes (address, data) pairs with their metadata rows in one transaction."""
    conn.begin()
    for address, data in items:
        conn.put(address, data)
        conn.put(*metadata_for(address, prior))
    conn.commit()
    conn.on_transaction_complete()


def count_registry_calls(monkeypatch):
    """The schema-map registry's answers from now on, as a list of the getters asked."""
    calls = []
    for getter in ("get_schemas_map", "get_schemas_reverse_map"):
        original = getattr(TableSchemasManager, getter)
        monkeypatch.setattr(TableSchemasManager, getter,
                            lambda self, key, version, _o=original, _g=getter: calls.append(_g) or _o(self, key, version))
    return calls
