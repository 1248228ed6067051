"""repr() and str() of the connected Iceberg store and of what it holds (the other
modules' objects are in tests/test_reprs.py)."""
from test_reprs import shown


def test_connected_store_and_its_session(iceberg):
    shown(iceberg)
    shown(iceberg._connection)
    shown(iceberg.execute("SELECT 1 AS one"))
