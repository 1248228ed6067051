"""Schema of a class table: its address, its columns and its indexed columns.

A column's ``type`` is a primitive type of the framework (a Python type such
as ``str``, ``int``, ``float``, ``bool``, ``bytes`` or ``datetime``) or one of
the composite schema types below.
"""

from __future__ import annotations

from typing import Any, Dict, List

from pydantic import BaseModel, ConfigDict, Field

from orvane_utils.models.data_models.address import Address


class NestedSchemaModel(BaseModel):
    """A nested object: field name -> schema type, in field order."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    properties: Dict[str, Any] = Field(default_factory=dict)


class ArraySchemaModel(BaseModel):
    """A list whose elements have the schema type ``item_type``."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    item_type: Any


class DictSchemaModel(BaseModel):
    """A mapping from ``key_type`` to ``value_type``."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    key_type: Any
    value_type: Any


class TableSchemaColumn(BaseModel):
    """One column of a class table."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    name: str
    type: Any = str
    nullable: bool = True


class IndexedColumn(BaseModel):
    """A column that gets an index of its own."""

    column_name: str


class TableSchema(BaseModel):
    """The table of the class named by ``address.class_name``."""

    address: Address
    columns: List[TableSchemaColumn] = Field(default_factory=list)
    indexed: List[IndexedColumn] = Field(default_factory=list)
