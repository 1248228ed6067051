"""Test set-up.

By default the tests import the installed package (scripts/test.sh installs it).
For a build-tree run set ORVANE_BUILD_DIR to a CMake build directory: its staged
modules and the stand-in framework sources are then put first on the path.

Tests that run a real Spark session with the Iceberg runtime carry the marker
``spark`` (every test under spark/, and the Iceberg cases of the contract suite):
``pytest -m "not spark"`` leaves them out; without that they run, and a missing
Spark fails them (never a silent skip). On a Python that PySpark 3.5 does not
support (3.13 and later) they are deselected, and the run says so. One local
session serves the whole run (the session is the process's).
"""
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
_build = os.environ.get("ORVANE_BUILD_DIR")
if _build:
    sys.path.insert(0, str(ROOT / "framework"))
    sys.path.insert(0, str(Path(_build).resolve() / "python"))


import pytest  # noqa: E402

from spark_support import SPARK_PACKAGES  # noqa: E402

# nanobind's report of instances still alive at the interpreter's end, which our
# modules leave off for users: on in this process and every program the tests start.
os.environ.setdefault("ORVANE_LEAK_REPORT", "1")
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
os.environ.setdefault("SPARK_JARS_PACKAGES", SPARK_PACKAGES)

SPARK_SUPPORTED = (3, 10) <= sys.version_info[:2] <= (3, 12)
SPARK_DIR = os.path.join(os.path.dirname(__file__), "spark")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if str(item.fspath).startswith(SPARK_DIR):
            item.add_marker(pytest.mark.spark)
    spark = [item for item in items if item.get_closest_marker("spark")]
    if not SPARK_SUPPORTED and spark:
        items[:] = [item for item in items if not item.get_closest_marker("spark")]
        config.hook.pytest_deselected(items=spark)
        reporter = config.pluginmanager.get_plugin("terminalreporter")
        if reporter:
            reporter.write_line(f"{len(spark)} spark tests deselected: PySpark 3.5 does not run on "
                                f"Python {sys.version_info[0]}.{sys.version_info[1]} "
                                "(they run on 3.10 to 3.12)", yellow=True, bold=True)


@pytest.fixture
def local_zone():
    """Runs the process in a given time zone (the TZ variable) for the duration of a test."""
    saved = os.environ.get("TZ")

    def use(zone):
        os.environ["TZ"] = zone
        time.tzset()

    yield use
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.fixture(scope="session")
def pg_server():
    """A PostgreSQL server for the whole run, started on first use (see pg_server.py).
    A server that cannot start fails the tests that need it."""
    from pg_server import PgServer

    server = PgServer().start()
    yield server
    server.stop()


@pytest.fixture
def pg_env(pg_server, monkeypatch):
    """The POSTGRES_* variables pointed at the test server's database."""
    for name, value in pg_server.environ().items():
        monkeypatch.setenv(name, value)
    return pg_server


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server for the whole run, started on first use (see redis_server.py)."""
    from redis_server import RedisServer

    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def spark_dir(tmp_path_factory):
    """The working directory of the Spark JVM: the Iceberg catalog (catalog.sqlite3)
    and the warehouse (./warehouse) are relative to it."""
    return tmp_path_factory.mktemp("spark-local")


def connect_test_store(connection, spark_dir):
    """Connects an Iceberg store to the tests' local session, in ``spark_dir``."""
    before = os.getcwd()
    os.chdir(spark_dir)
    try:
        # The tests' tables are tiny: one shuffle partition and no adaptive re-planning
        # keep each statement short.
        connection.connect(app_name="orvane-tests", configs={"spark.ui.enabled": "false",
                                                             "spark.ui.showConsoleProgress": "false",
                                                             "spark.sql.shuffle.partitions": "1",
                                                             "spark.sql.adaptive.enabled": "false"})
    finally:
        os.chdir(before)


@pytest.fixture(scope="session")
def connect_store(spark_dir):
    """Connects a given Iceberg store to the tests' local session."""
    return lambda connection: connect_test_store(connection, spark_dir)


@pytest.fixture(scope="session")
def store(spark_dir):
    """The connected Iceberg store that holds the test run's session open."""
    from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection

    connection = IcebergHistoricalConnection()
    connect_test_store(connection, spark_dir)
    connection.prepare_connection()
    yield connection
    connection.on_transaction_complete()
    connection.disconnect()
