"""The typed calls of typed_calls.py (checked with mypy by scripts/test.sh) on the Iceberg
store: the types its stub declares are the ones it takes and gives."""
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import TableSchema, TableSchemaColumn

import typed_calls


def test_typed_calls(iceberg, unique):
    ClassVersionManager.register_class_versions(unique, ["1"])
    iceberg.table_schema_manager.create_table(TableSchema(
        address=Address(class_name=unique, class_version="1"),
        columns=[TableSchemaColumn(name="name", type=str), TableSchemaColumn(name="age", type=int)]))
    typed_calls.write_versions(iceberg, unique)
    rows, total, anns = typed_calls.read_versions(iceberg, unique)
    assert [(row["name"], row["age"]) for row in rows] == [("Bob", 45), ("Ann", 31)]
    assert (total, anns) == (2, 1)
    table, columns = typed_calls.iceberg_extras(iceberg, unique)
    assert table.endswith(f".{unique.lower()}_v_1")
    assert {"name", "age"} <= {column.name for column in columns}
