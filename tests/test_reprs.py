"""repr() and str() of every public class of every module, and of a connected object
of each with the handles, cursors and errors it holds (the Iceberg store's in
tests/spark)."""
import importlib
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError

from orvane_data.connections.implementations.caskovel import SqliteImmutableConnection
from orvane_data.connections.implementations.floemark import (
    SqlOperatorTemplate as IcebergOperatorTemplate,
)
from orvane_data.connections.implementations.granitor import PostgresImmutableConnection
from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_data.connections.implementations.mixins.wendrify import NoValue, SqlOperatorTemplate
from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection
from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection
from orvane_data.connections.implementations.tallowin import SqliteStateConnection
from orvane_data.lock.implementations.brassock import RedisLock
from orvane_data.lock.implementations.ludderan import ThreadLock
from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService
from orvane_utils.models.data_models.address import Address

from deliverables import DELIVERABLES


def shown(obj):
    """repr(obj), after checking that it is a text naming the object's type and that
    str(obj) is a text too."""
    text = repr(obj)
    name = obj.__name__ if isinstance(obj, type) else type(obj).__name__
    assert type(text) is str and name in text
    assert type(str(obj)) is str and str(obj)
    return text


def test_every_public_class_and_connected_object(tmp_path, pg_server, redis_server):
    classes = [value for module in DELIVERABLES
               for key, value in vars(importlib.import_module(module)).items()
               if isinstance(value, type) and not key.startswith("_")]
    assert len(classes) > len(DELIVERABLES)
    for cls in classes:
        shown(cls)

    held = []  # (object, its handle)
    for cls in (SqliteHistoricalConnection, SqliteImmutableConnection):
        store = cls()
        store.connect(str(tmp_path / f"{cls.__name__}.db"))
        held.append((store, store._connection))
    database = pg_server.create_database(f"reprs_{uuid.uuid4().hex[:12]}")
    for cls in (PostgresHistoricalConnection, PostgresImmutableConnection, PostgresStateConnection):
        store = cls()
        store.connect(host="127.0.0.1", port=pg_server.port, user=pg_server.user,
                      password=pg_server.password, database=database)
        held.append((store, store._connection))
    for store, handle in held:
        shown(store)
        assert shown(handle) == f"<{type(handle).__name__} open>"
        shown(store.execute("SELECT 1"))
        with pytest.raises(OrvaneConnectionError) as failed:
            store.execute("SELEC 1")
        shown(failed.value)
        shown(failed.value.__cause__)
    state = SqliteStateConnection()  # the framework's, which the service runs on
    state.connect(str(tmp_path / "state.db"))
    shown(SqliteStateTableSchemaService(state))
    state.disconnect()

    locks = [ThreadLock(), RedisLock()]
    locks[0].connect()
    locks[1].connect("127.0.0.1", port=redis_server.port)
    address = Address(class_name="Order", class_version="1", object_id=uuid.uuid4().hex)
    for lock in locks:
        assert lock.acquire(address)
        shown(lock)
        lock.release(address)
        lock.disconnect()
    shown(SqlOperatorTemplate("{field_name} = ?"))
    shown(IcebergOperatorTemplate("{field_name} = :v"))
    shown(NoValue())

    for store, handle in held:
        store.disconnect()
        assert shown(handle) == f"<{type(handle).__name__} closed>"
