"""The Iceberg store's queries and counts on their native route and with each hook
they reach overridden in Python.

Each case overrides one hook with a Python method that only counts its calls and
returns what the store's own gives, then runs the same reads (conditions over two
class versions, an ordering and a page with an offset, a selection, counts): what
they return must equal the native run, and the override must have run.
"""
import uuid

import pytest

from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from recording import overriding
from test_floemark_store import people

# The hooks the reads reach through the object; None is the native route.
HOOKS = [None, "execute", "_query", "_count", "_paginate_items", "_split_conditions_by_class_version",
         "_build_select_statement", "_build_count_statement", "_select_statement",
         "_get_conditions_statement", "_get_filter_statement", "_to_sql_value",
         "_get_metadata_fields", "_metadata_next_version", "get_full_table_name",
         "_table_name_with_catalog", "get_table_description", "_process_row_into_result"]


@pytest.fixture(scope="module")
def stored(store):
    """A class with three people in each of its two class versions."""
    name = "R" + uuid.uuid4().hex[:10]
    people(store, name)
    return name


def reads(conn, name):
    every = Address(class_name=name, class_version=Versions.ALL)
    by_age = [OrderBy("age", OrderDirection.DESC)]
    return [
        conn.query(every, conditions=Q(age__gt=1) & ~Q(name="n0"), order_by=by_age,
                   pagination=NumberPaginator(limit=2, offset=1)),
        sorted(conn.query(Address(class_name=name, class_version="2"),
                          query_specifier=QuerySpecifier(only=["name"]),
                          conditions=Q(name__in=["n1", "n2"])), key=lambda r: r["name"]),
        conn.count(every, Q(_address__class_version="1") | Q(age__lt=10)),
        conn.count(every),
    ]


@pytest.fixture(scope="module")
def native(store, stored):
    return reads(store, stored)


@pytest.mark.parametrize("hook", HOOKS)
def test_reads_on_either_route(connect_store, stored, native, hook):
    calls = []
    conn = overriding(IcebergHistoricalConnection, hook, calls)()
    connect_store(conn)
    try:
        got = reads(conn, stored)
    finally:
        conn.disconnect()
    assert got == native
    assert [[r["age"] for r in native[0]], native[2], native[3]] == [[21, 12], 4, 6]
    assert [r["name"] for r in native[1]] == ["n1", "n2"]
    if hook is not None:
        assert hook in calls
