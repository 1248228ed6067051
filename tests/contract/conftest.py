"""Fixtures of the contract suite: one filled store per name for the whole run
(queries only read it), and fresh stores for the tests that write."""
import logging
import sys

import pytest

from contract_cases import mark_cases
from contract_engines import close_store, open_store, register


def pytest_collection_modifyitems(items):
    mark_cases(items)


@pytest.fixture(scope="session")
def filled(request):
    """The store named by the test's parameter, holding `OBJECTS`."""
    store = open_store(request.param, request)
    store.fill()
    yield store
    close_store(store)


@pytest.fixture(autouse=True)
def registries():
    register()


@pytest.fixture
def nest(filled, caplog):
    """The store named by the test's parameter, with no level left open by the test."""
    caplog.set_level(logging.INFO)
    if hasattr(filled.conn, "sent"):
        filled.conn.sent.clear()
    yield filled
    while filled.engine.open_levels(filled.conn):
        filled.conn.rollback()
    filled.conn.on_transaction_complete()


@pytest.fixture
def unraisable(monkeypatch):
    """The errors reported during the test as ignored ("Exception ignored in ..."):
    raised where nothing could take them."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(repr(report.exc_value)))
    return reported
