"""A real Spark session with the Iceberg runtime for the Iceberg store's tests.

One local session serves the whole test run (the session is the process's). It
starts in a temporary directory, since the Iceberg catalog (catalog.sqlite3) and
the warehouse (./warehouse) are relative to the JVM's working directory. The
remote-mode tests start a Spark Connect server of their own (PySpark 4.0 with its
Iceberg runtime) on a free loopback port, in another temporary directory.

Every test here carries the marker ``spark``: ``pytest -m "not spark"`` leaves them
out; without that they run, and a missing Spark fails them (never a silent skip). On
a Python that PySpark 3.5 does not support (3.13 and later) they are deselected, and
the run says so.
"""
import os
import sys
import uuid

import pytest

from spark_support import CONNECT_PACKAGES, SPARK_PACKAGES, ConnectServer, connect_spark_home

os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
os.environ.setdefault("SPARK_JARS_PACKAGES", SPARK_PACKAGES)


SUPPORTED = (3, 10) <= sys.version_info[:2] <= (3, 12)


def pytest_collection_modifyitems(config, items):
    here = os.path.dirname(__file__)
    spark = [item for item in items if str(item.fspath).startswith(here)]
    for item in spark:
        item.add_marker(pytest.mark.spark)
    if not SUPPORTED and spark:
        items[:] = [item for item in items if item not in spark]
        config.hook.pytest_deselected(items=spark)
        reporter = config.pluginmanager.get_plugin("terminalreporter")
        if reporter:
            reporter.write_line(f"{len(spark)} spark tests deselected: PySpark 3.5 does not run on "
                                f"Python {sys.version_info[0]}.{sys.version_info[1]} "
                                "(they run on 3.10 to 3.12)", yellow=True, bold=True)


@pytest.fixture(scope="session")
def spark_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("spark-local")


@pytest.fixture(scope="session")
def store(spark_dir):
    """The connected store that holds the test run's session open."""
    from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection

    before = os.getcwd()
    os.chdir(spark_dir)
    try:
        connection = IcebergHistoricalConnection()
        connection.connect(app_name="orvane-tests", configs={"spark.ui.enabled": "false",
                                                             "spark.ui.showConsoleProgress": "false"})
    finally:
        os.chdir(before)
    connection.prepare_connection()
    yield connection
    connection.on_transaction_complete()
    connection.disconnect()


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
