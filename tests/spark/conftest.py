"""Fixtures of the Iceberg store's tests on a real Spark session (the session's own
fixtures, ``spark_dir`` and ``store``, are in the top-level conftest: the contract
suite shares them). The remote-mode tests start a Spark Connect server of their own
(PySpark 4.0 with its Iceberg runtime) on a free loopback port, in another temporary
directory.
"""
import uuid

import pytest

from spark_support import CONNECT_PACKAGES, ConnectServer, connect_spark_home


@pytest.fixture
def iceberg(store):
    """The session's store, with no level left open by the test."""
    yield store
    store.on_transaction_complete()


@pytest.fixture
def unique():
    """A class name no other test uses (tables outlive tests)."""
    return "C" + uuid.uuid4().hex[:10]


@pytest.fixture(scope="session")
def connect_server(tmp_path_factory):
    server = ConnectServer(connect_spark_home(), tmp_path_factory.mktemp("spark-connect"),
                           CONNECT_PACKAGES)
    server.start()
    yield server
    server.stop()
