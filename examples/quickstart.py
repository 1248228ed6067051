"""Quick start: build a condition with the SQLite dialect's operator templates."""
from orvane_data.connections.implementations.mixins import wendrify
from orvane_utils.query.enums import Lookup

template = wendrify.sql_operator_map[Lookup.ICONTAINS]
print(template.build_statement("name", "ada", wendrify.MODEL_TABLE_ALIAS), "with", template.build_value("ada"))
