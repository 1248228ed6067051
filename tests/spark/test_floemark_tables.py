"""The tables of two class versions whose names the naming rule makes one ("1.0" and
"1_0": any character that is no letter, digit or "_" becomes "_") are never one table:
the table keeps, in its properties, the class and class version it was made for, and a
create_table for another is refused, naming both; a table made before it kept them is
taken by the first class version that asks for it."""
import re

import pytest

from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import TableSchema, TableSchemaColumn

pytestmark = pytest.mark.spark


def schema(class_name, class_version):
    return TableSchema(address=Address(class_name=class_name, class_version=class_version),
                       columns=[TableSchemaColumn(name="name")])


def refused(full_name, owner, claimant):
    return (rf"^Table {re.escape(full_name)} was made for class '{owner[0]}' version '{owner[1]}': "
            rf"class '{claimant[0]}' version '{re.escape(claimant[1])}' cannot have a table of its own")


def test_two_class_versions_never_share_a_table(iceberg, unique):
    service = iceberg.table_schema_manager
    made = service.create_table(schema(unique, "1.0"))
    assert made.endswith("_v_1_0")
    assert service.create_table(schema(unique, "1.0")) == made  # its own again
    with pytest.raises(ValueError, match=refused(made, (unique, "1.0"), (unique, "1_0"))):
        service.create_table(schema(unique, "1_0"))

    # A table made without the properties goes to the first class version that asks.
    before = iceberg.get_full_table_name(Address(class_name=unique, class_version="v_2"))
    iceberg.execute(f"CREATE TABLE {before} (name string) USING iceberg")
    assert service.create_table(schema(unique, "v-2")) == before
    with pytest.raises(ValueError, match=refused(before, (unique, "v-2"), (unique, "v_2"))):
        service.create_table(schema(unique, "v_2"))
