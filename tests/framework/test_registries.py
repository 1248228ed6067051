from orvane_data.table_schemas.manager import TableSchemasManager
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.enums import Versions


def test_class_versions_are_shared_and_ordered():
    ClassVersionManager.register_class_versions("Person", ["1", "", "1", "2"])
    assert [r.version for r in ClassVersionManager().get_class_versions("Person")] == ["1", "", "1", "2"]
    assert ClassVersionManager().get_latest_class_version("Person").version == "2"
    assert ClassVersionManager().get_class_versions("Unknown") == []
    assert ClassVersionManager().get_latest_class_version("Unknown") is None


def test_explicit_latest_wins_over_registration_order():
    ClassVersionManager.register_class_versions("Person", ["3", "1"], latest="3")
    assert ClassVersionManager().get_latest_class_version("Person").version == "3"
    ClassVersionManager.register_class_versions("Person", ["3", "1"])
    assert ClassVersionManager().get_latest_class_version("Person").version == "1"


def test_returned_list_does_not_change_registry():
    ClassVersionManager.register_class_versions("Person", ["1"])
    ClassVersionManager().get_class_versions("Person").clear()
    assert len(ClassVersionManager().get_class_versions("Person")) == 1


def test_schema_maps_and_reverse_maps():
    TableSchemasManager.set_schemas_map("order", "2", {"total": "c_total", "id": "c_id"})
    manager = TableSchemasManager()
    assert manager.get_schemas_map("order", "2") == {"total": "c_total", "id": "c_id"}
    assert manager.get_schemas_reverse_map("order", "2") == {"c_total": "total", "c_id": "id"}
    assert not TableSchemasManager().get_schemas_map("order", "3")
    assert not TableSchemasManager().get_schemas_reverse_map("Order", "2")  # keys as given


def test_selector_and_its_text_are_one_schema_version():
    TableSchemasManager.set_schemas_map("order", Versions.LATEST, {"total": "t"})
    assert TableSchemasManager().get_schemas_map("order", "latest") == {"total": "t"}
    TableSchemasManager.set_schemas_map("order", "latest", {"total": "u"})
    assert TableSchemasManager().get_schemas_reverse_map("order", Versions.LATEST) == {"u": "total"}
