"""The extension modules this package delivers, by module path, each with the
database client libraries it loads through the core libraries it links: its own
engine's and no other (the Iceberg store's Spark runs in the JVM, the locks and the
statement mixins run no database of their own)."""

CLIENTS_OF = {
    "orvane_data.connections.implementations.mixins.wendrify": set(),
    "orvane_data.connections.implementations.mixins.quenlith": set(),
    "orvane_data.connections.implementations.morrible": {"libsqlite3.so"},
    "orvane_data.connections.implementations.caskovel": {"libsqlite3.so"},
    "orvane_data.connections.implementations.pellagor": {"libpq.so"},
    "orvane_data.connections.implementations.granitor": {"libpq.so"},
    "orvane_data.connections.implementations.kestrune": {"libpq.so"},
    "orvane_data.connections.implementations.floemark": set(),
    "orvane_data.table_schemas.implementations.tallowin": set(),
    "orvane_data.lock.implementations.ludderan": set(),
    "orvane_data.lock.implementations.brassock": set(),
}
DELIVERABLES = list(CLIENTS_OF)
# Every client library some module loads.
CLIENTS = set().union(*CLIENTS_OF.values())
