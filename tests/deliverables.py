"""The extension modules this package delivers, by module path."""

DELIVERABLES = [
    "orvane_data.connections.implementations.mixins.wendrify",
    "orvane_data.connections.implementations.mixins.quenlith",
    "orvane_data.connections.implementations.morrible",
    "orvane_data.connections.implementations.caskovel",
    "orvane_data.connections.implementations.pellagor",
    "orvane_data.connections.implementations.granitor",
    "orvane_data.connections.implementations.kestrune",
    "orvane_data.connections.implementations.floemark",
    "orvane_data.table_schemas.implementations.tallowin",
    "orvane_data.lock.implementations.ludderan",
    "orvane_data.lock.implementations.brassock",
]
