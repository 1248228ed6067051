"""Test set-up.

By default the tests import the installed package (scripts/test.sh installs it).
For a build-tree run set ORVANE_BUILD_DIR to a CMake build directory: its staged
modules and the stand-in framework sources are then put first on the path.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
_build = os.environ.get("ORVANE_BUILD_DIR")
if _build:
    sys.path.insert(0, str(ROOT / "framework"))
    sys.path.insert(0, str(Path(_build).resolve() / "python"))


import pytest  # noqa: E402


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
