"""PostgreSQL state store: one row per object, changed in place.

The state store has variables of its own: POSTGRES_STATE_HOST, POSTGRES_STATE_PORT,
POSTGRES_STATE_USER, POSTGRES_STATE_PASSWORD and POSTGRES_STATE_DATABASE (those set
and not empty; libpq's defaults for the others). It never creates tables: the
program makes the table of the class Member where it is missing, through the
framework's table-schema service.

Each row keeps the object's metadata record in its `_metadata` column (JSON). The
store reads two entries of it: `address` (its `object_version` is the row's
`_object_version`) and `next_version` (null or "" while the row is the object's
latest version: `Q(_address__object_version=Versions.LATEST)` keeps only those).

    POSTGRES_STATE_HOST=127.0.0.1 POSTGRES_STATE_USER=me POSTGRES_STATE_PASSWORD=... \\
    POSTGRES_STATE_DATABASE=mine python examples/pg_state.py
"""
import uuid
from typing import Any

from orvane_data.connections.implementations.kestrune import PostgresStateConnection
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

store = PostgresStateConnection()
store.connect()  # the POSTGRES_STATE_* variables; named parameters win
store.table_schema_manager.create_table("Member", {"team": "text", "name": "text",
                                                   "points": "integer", "profile": "json"})

team = uuid.uuid4().hex  # this run's objects


def member(name: str) -> Address:
    return Address(class_name="Member", class_version="1", object_id=f"{team}-{name}")


def metadata(address: Address) -> dict[str, Any]:
    return {"address": address.model_dump(mode="json"), "next_version": None}


ann, bob = member("ann"), member("bob")
store.begin()
store.insert(ann, {"team": team, "name": "Ann", "points": 12, "profile": {"city": "Oslo"},
                   "_metadata": metadata(ann)})
store.insert(bob, {"team": team, "name": "Bob", "points": 7, "profile": {"city": "Rome"},
                   "_metadata": metadata(bob)})
store.commit()
store.on_transaction_complete()

store.begin()
store.begin()  # a nested level
store.update(ann, {"points": 0})
store.delete(bob)
store.revert()  # undoes the level by compensating writes: Bob is back, Ann has 12
store.update(bob, {"points": 30})
store.commit()
store.on_transaction_complete()

members = Address(class_name="Member", class_version="1")
mine = Q(team=team)
print("members:", store.count(members, mine))
rows = store.query(members, conditions=mine & Q(_address__object_version=Versions.LATEST),
                   order_by=[OrderBy("points", OrderDirection.DESC)])
for row in rows:
    print(f"  {row['name']}: {row['points']} points, {row['profile']['city']}")
in_oslo = store.query(members, conditions=mine & Q(profile__city="Oslo"))
print("in Oslo:", [row["name"] for row in in_oslo])
print("row keys:", sorted(in_oslo[0]))
store.disconnect()
