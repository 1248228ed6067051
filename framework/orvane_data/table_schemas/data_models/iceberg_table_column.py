"""Column and type models of the Iceberg tables.

``IcebergDataTypes`` holds the primitive column types by the text the engine
prints for them in a table description ("string", "bigint", ...); a member is
built from such a text.  A decimal type text with its precision and scale
("decimal(10,2)") gives ``DECIMAL``: a member equal to ``DECIMAL`` (same name,
value and hash) whose ``to_sql()`` gives that text back, so that a type read
from a table description writes the same type again.  The nested types are ``ComplexType``
models whose ``to_sql()`` gives the engine's type text ("array<string>",
"map<string,bigint>", "struct<a:int,b:string>").
"""

from __future__ import annotations

import datetime
import re
from enum import Enum
from typing import Any, Dict, Union

from pydantic import BaseModel, ConfigDict, Field

_DECIMAL = re.compile(r"decimal\(\s*\d+\s*,\s*\d+\s*\)")


class IcebergDataTypes(str, Enum):
    STRING = "string"
    INT = "int"
    LONG = "long"
    BIGINT = "bigint"
    SMALLINT = "smallint"
    TINYINT = "tinyint"
    FLOAT = "float"
    DOUBLE = "double"
    DECIMAL = "decimal"
    BINARY = "binary"
    BOOLEAN = "boolean"
    DATE = "date"
    TIMESTAMP = "timestamp"
    TIMESTAMP_NTZ = "timestamp_ntz"
    MAP = "map"
    LIST = "list"

    @classmethod
    def _missing_(cls, value: object) -> IcebergDataTypes | None:
        if isinstance(value, str) and _DECIMAL.fullmatch(value):
            # DECIMAL with the text's precision and scale, kept for to_sql().
            member = str.__new__(cls, cls.DECIMAL.value)
            member._name_ = cls.DECIMAL.name
            member._value_ = cls.DECIMAL.value
            member.__dict__["_type_text"] = "".join(value.split())
            return member
        return None

    def to_sql(self) -> str:
        text: str = self.__dict__.get("_type_text", self.value)
        return text


def type_to_sql(type_: Any) -> str:
    """The engine's type text of a column type (a member or a ``ComplexType``)."""
    if isinstance(type_, ComplexType):
        return type_.to_sql()
    if isinstance(type_, IcebergDataTypes):
        return type_.to_sql()
    return str(type_)


class ComplexType(BaseModel):
    """Base of the nested column types."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    def to_sql(self) -> str:  # pragma: no cover - every subclass has its own
        raise NotImplementedError


class ListType(ComplexType):
    element_type: Any

    def to_sql(self) -> str:
        return f"array<{type_to_sql(self.element_type)}>"


class MapType(ComplexType):
    key_type: Any
    value_type: Any

    def to_sql(self) -> str:
        return f"map<{type_to_sql(self.key_type)},{type_to_sql(self.value_type)}>"


class StructType(ComplexType):
    fields: Dict[str, Any] = Field(default_factory=dict)

    def to_sql(self) -> str:
        inner = ",".join(f"{name}:{type_to_sql(t)}" for name, t in self.fields.items())
        return f"struct<{inner}>"


class IcebergTableColumn(BaseModel):
    """One column of an Iceberg table: position, name, type, not-null flag."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    cid: int
    name: str
    type: Union[IcebergDataTypes, ComplexType, Any]
    notnull: bool = False


# Primitive types of the framework's table schemas and their column types.
primitive_to_iceberg_types = {
    str: IcebergDataTypes.STRING,
    int: IcebergDataTypes.BIGINT,
    float: IcebergDataTypes.DOUBLE,
    bool: IcebergDataTypes.BOOLEAN,
    bytes: IcebergDataTypes.BINARY,
    datetime.date: IcebergDataTypes.DATE,
    datetime.datetime: IcebergDataTypes.TIMESTAMP,
}
