"""The PostgreSQL state store (one row per object, changed in place) and its peers, on
one PostgreSQL server started for the run (tests/pg_server.py).

Workloads, over the class table "person" (the columns of bench_lib/pg.py plus the
object's `_metadata`), all writes inside one transaction:
        insert       one insert per object into an empty table
        update       one update per object (age, city, visits) of a filled table
        bulk_insert  all objects in calls of --batch objects into an empty table
        bulk_update  all objects in calls of --batch objects (age, city, visits)
        bulk_delete  all objects of a filled table in calls of --batch objects
        state_query  every row of a filled table into row dictionaries
Ours runs with its defaults (revert recording on: each update and delete first reads
the object's row) and, for the writes, with revert recording off beside it.
Peers:  cpg   the statements our store sends (revert off), recorded from it, through libpq from C++
              (bench/pg_peer.cpp): each text prepared once, values bound as text
        pg    psycopg 3: the single-row statement per object (execute), or executemany
              of it per call of the bulk workloads; row dictionaries built by hand
        sapg  SQLAlchemy Core 2.x on psycopg: insert()/update()/delete() executed per
              object or executemany per call; rows into dictionaries by hand
Each (peer, workload, run) writes into its own copy of a template database; every run
checks that all peers leave the same rows and read the same dictionaries.
"""

from __future__ import annotations

import hashlib
import json
import sys
import time
from pathlib import Path

from . import data, pg

STORE = "postgres-state"
WORKLOADS = ["insert", "update", "bulk_insert", "bulk_update", "bulk_delete", "state_query"]
WRITES = WORKLOADS[:5]
FILLED = ("update", "bulk_update", "bulk_delete", "state_query")  # start from a filled table
CLASS_NAME = "person"
TABLE = "person"
COLUMNS = list(pg.PG_COLUMNS) + ["_metadata"]
INSERT_COLUMNS = COLUMNS + ["partition_key"]
UPDATE_COLUMNS = ["age", "city", "visits"]
BENCH = pg.BENCH
ROOT = pg.ROOT

INSERT_SQL = (f'INSERT INTO "{TABLE}" ({pg._q(INSERT_COLUMNS)}) VALUES ('
              + ", ".join(["%s"] * len(INSERT_COLUMNS)) + ")")
UPDATE_SQL = (f'UPDATE "{TABLE}" SET ' + ", ".join(f'"{c}" = %s' for c in UPDATE_COLUMNS)
              + ' WHERE "partition_key" = %s')
DELETE_SQL = f'DELETE FROM "{TABLE}" WHERE "partition_key" = %s'
SELECT_SQL = f'SELECT * FROM "{TABLE}" t1'


# ---- the data -------------------------------------------------------------------------
def _plain(value):
    """Dates as epoch seconds, inside dictionaries and lists too (JSON-ready)."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if hasattr(value, "tzinfo"):
        return data.epoch_seconds(value)
    return value


def rows(count: int, seed: int):
    """(object id, row) per object: the data's fields and its `_metadata`, plain values."""
    return [(oid, dict(_plain(d), _metadata=_plain(m))) for oid, _, d, m in data.generate(count, 1, seed)]


def changes(objects):
    """The new values of each object's update, as (object id, {age, city, visits})."""
    return [(oid, {"age": row["age"] + 1, "city": row["city"].upper(), "visits": row["visits"] * 2})
            for oid, row in objects]


def _row_params(oid, row, dumps=json.dumps):
    return (row["name"], row["email"], row["city"], row["age"], row["visits"], row["level"],
            row["balance"], row["joined_at"], dumps(row["tags"]), dumps(row["attrs"]),
            dumps(row["_metadata"]), oid)


def _dicts(columns, fetched):
    """Row dictionaries as the store makes them, from rows whose json values the client
    has decoded."""
    i_pk = columns.index("partition_key")
    fields = [(name, i) for i, name in enumerate(columns) if name != "partition_key"]
    out = []
    append = out.append
    for r in fetched:
        row = {name: r[i] for name, i in fields}
        row["_object_id"] = r[i_pk]
        row["_object_version"] = row["_metadata"]["address"]["object_version"]
        append(row)
    return out


# ---- the peers, in a worker process --------------------------------------------------------
class Psycopg(pg.Psycopg):
    def insert(self, objects, batch):
        execute = self.con.cursor().execute
        with self.con.transaction():
            for oid, row in objects:
                execute(INSERT_SQL, _row_params(oid, row))

    def bulk_insert(self, objects, batch):
        cur = self.con.cursor()
        with self.con.transaction():
            for chunk in data.batches(objects, batch):
                cur.executemany(INSERT_SQL, [_row_params(oid, row) for oid, row in chunk])

    def update(self, updates, batch):
        execute = self.con.cursor().execute
        with self.con.transaction():
            for oid, new in updates:
                execute(UPDATE_SQL, (new["age"], new["city"], new["visits"], oid))

    def bulk_update(self, updates, batch):
        cur = self.con.cursor()
        with self.con.transaction():
            for chunk in data.batches(updates, batch):
                cur.executemany(UPDATE_SQL, [(n["age"], n["city"], n["visits"], oid) for oid, n in chunk])

    def bulk_delete(self, ids, batch):
        cur = self.con.cursor()
        with self.con.transaction():
            for chunk in data.batches(ids, batch):
                cur.executemany(DELETE_SQL, [(oid,) for oid in chunk])

    def state_query(self):
        cur = self.con.execute(SELECT_SQL)
        return _dicts([c.name for c in cur.description], cur.fetchall())


class SqlAlchemy(pg.SqlAlchemy):
    def __init__(self, params):
        from sqlalchemy import (JSON, BigInteger, Column, Float, Integer, MetaData, String, Table,
                                bindparam)

        super().__init__(params)  # the engine and its connection
        self.person = Table(
            TABLE, MetaData(),
            Column("name", String), Column("email", String), Column("city", String),
            Column("age", Integer), Column("visits", Integer), Column("level", Integer),
            Column("balance", Float), Column("joined_at", BigInteger), Column("tags", JSON),
            Column("attrs", JSON), Column("_metadata", JSON),
            Column("partition_key", String, primary_key=True))
        t = self.person
        self.ins = t.insert()
        self.upd = (t.update().where(t.c.partition_key == bindparam("oid"))
                    .values(age=bindparam("age"), city=bindparam("city"), visits=bindparam("visits")))
        self.dele = t.delete().where(t.c.partition_key == bindparam("oid"))

    def insert(self, objects, batch):
        execute, ins = self.conn.execute, self.ins
        with self.conn.begin():
            for oid, row in objects:
                execute(ins, dict(row, partition_key=oid))

    def bulk_insert(self, objects, batch):
        with self.conn.begin():
            for chunk in data.batches(objects, batch):
                self.conn.execute(self.ins, [dict(row, partition_key=oid) for oid, row in chunk])

    def update(self, updates, batch):
        execute, upd = self.conn.execute, self.upd
        with self.conn.begin():
            for oid, new in updates:
                execute(upd, dict(new, oid=oid))

    def bulk_update(self, updates, batch):
        with self.conn.begin():
            for chunk in data.batches(updates, batch):
                self.conn.execute(self.upd, [dict(new, oid=oid) for oid, new in chunk])

    def bulk_delete(self, ids, batch):
        with self.conn.begin():
            for chunk in data.batches(ids, batch):
                self.conn.execute(self.dele, [{"oid": oid} for oid in chunk])

    def state_query(self):
        result = self.conn.exec_driver_sql(SELECT_SQL)
        items = _dicts(list(result.keys()), result.fetchall())
        self.conn.rollback()
        return items


class Ours:
    """The state store as the framework drives it: writes between begin and commit."""

    def __init__(self, params, revert):
        from . import peer_ours

        module = peer_ours._import("orvane_data.connections.implementations.kestrune")
        self.conn = module.PostgresStateConnection(is_revert_supported=revert)
        self.conn.connect(**params)
        self.conn.prepare_connection()

    def close(self):
        self.conn.disconnect()

    def _transaction(self, work):
        self.conn.begin()
        work()
        self.conn.commit()
        self.conn.on_transaction_complete()

    def insert(self, items, batch):
        insert = self.conn.insert
        self._transaction(lambda: [insert(address, row) for address, row in items])

    def update(self, items, batch):
        update = self.conn.update
        self._transaction(lambda: [update(address, new) for address, new in items])

    def bulk_insert(self, items, batch):
        call = self.conn.bulk_insert
        self._transaction(lambda: [call(items[i:i + batch]) for i in range(0, len(items), batch)])

    def bulk_update(self, items, batch):
        call = self.conn.bulk_update
        self._transaction(lambda: [call(items[i:i + batch]) for i in range(0, len(items), batch)])

    def bulk_delete(self, addresses, batch):
        call = self.conn.bulk_delete
        self._transaction(
            lambda: [call(addresses[i:i + batch]) for i in range(0, len(addresses), batch)])

    def state_query(self, address):
        return self.conn.query(address)


def _address(oid=""):
    from orvane_utils.models.data_models.address import Address

    return Address(class_name=CLASS_NAME, class_version="1", object_id=oid)


def _inputs(peer, workload, job):
    """What one run of `workload` takes, for `peer` (our store takes addresses)."""
    objects = rows(job["objects"], job["seed"])
    if workload in ("insert", "bulk_insert"):
        items = objects
    elif workload in ("update", "bulk_update"):
        items = changes(objects)
    else:
        items = [oid for oid, _ in objects]
    if peer != "ours":
        return items
    if workload == "bulk_delete":
        return [_address(oid) for oid in items]
    return [(_address(oid), value) for oid, value in items]


def _open(peer, params, revert):
    if peer == "ours":
        return Ours(params, revert)
    return Psycopg(params) if peer == "pg" else SqlAlchemy(params)


def _query_check(items) -> dict:
    return {
        "rows": len(items),
        "page_ids": data.fnv1a(sorted(row["_object_id"] for row in items)),
        "digest": hashlib.sha1(json.dumps(sorted(items, key=lambda r: r["_object_id"]),
                                          sort_keys=True, default=repr).encode()).hexdigest(),
    }


def run_job(job: dict) -> dict:
    for entry in reversed(job.get("sys_path", [])):
        sys.path.insert(0, entry)
    peer, workload = job["peer"], job["workload"]
    times, check = [], {}
    if workload == "capture":
        return {"times": [], "check": capture(job)}
    if workload in WRITES:
        items = _inputs(peer, workload, job)
        for database in job["databases"]:
            state = _open(peer, dict(job["params"], database=database), job.get("revert", False))
            elapsed, _ = pg._timed(lambda: getattr(state, workload)(items, job["batch"]))
            state.close()
            times.append(elapsed)
        check = {"objects": len(items)}
    else:
        state = _open(peer, job["params"], False)
        for _ in range(job["runs"]):
            call = ((lambda: state.state_query(_address())) if peer == "ours" else state.state_query)
            elapsed, result = pg._timed(call)
            times.append(elapsed)
            check = _query_check(result)
            del result
        state.close()
    return {"times": times, "check": check}


def capture(job: dict) -> dict:
    """The statements our store sends for each write workload (recorded into a scratch
    database each), written for the C++ peer; and its query's statement."""
    from . import peer_ours

    module = peer_ours._import("orvane_data.connections.implementations.kestrune")
    sent = []

    class Recording(module.PostgresStateConnection):
        def execute(self, query, *args):
            sent.append((query, list(args)))
            return super().execute(query, *args)

    out = {}
    for workload, database in job["scratch"].items():
        conn = Recording(is_revert_supported=False)
        conn.connect(**dict(job["params"], database=database))
        items = _inputs("ours", workload, dict(job, objects=job["objects_of"][workload]))
        sent.clear()
        getattr(Ours, workload)(_Wrapped(conn), items, job["batch"])
        conn.disconnect()
        statements = [s for s in sent if s[0].split(" ", 1)[0] in ("INSERT", "UPDATE", "DELETE")]
        Path(job["files"][workload]).write_bytes(encode_statements(statements))
        out[workload] = len(statements)
    return out


class _Wrapped:
    """An Ours around an open connection (for capture)."""

    def __init__(self, conn):
        self.conn = conn

    _transaction = Ours._transaction


def _array_text(values) -> str:
    """A list as a PostgreSQL array literal (elements quoted, NULL for None)."""
    out = []
    for v in values:
        if v is None:
            out.append("NULL")
        else:
            text = pg._text_value(v).decode()
            out.append('"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"')
    return "{" + ",".join(out) + "}"


def encode_statements(statements) -> bytes:
    """As pg.encode_statements, list values (the bulk update's arrays) as array literals."""
    return pg.encode_statements([(text, [_array_text(v) if isinstance(v, list) else v for v in values])
                                 for text, values in statements])


def digest(server, database: str) -> dict:
    h = hashlib.sha1()
    n = 0
    with server.connect(database) as con:
        listed = ", ".join(f'"{c}"::text' for c in INSERT_COLUMNS)
        for row in con.execute(f'SELECT {listed} FROM "{TABLE}" ORDER BY partition_key'):
            h.update(repr(row).encode())
            n += 1
    return {"rows": n, "sha1": h.hexdigest()}


def size_text(args, workload: str) -> str:
    if workload in ("insert", "update"):
        return f"{args.state_single} obj"
    if workload == "state_query":
        return f"{args.state_objects} rows"
    return f"{args.state_objects} obj / {args.batch}"


# ---- the run, in the harness ----------------------------------------------------------------
def run(args, work: Path, peer_build: Path, ours_path: list, problems: list, notes: list, log) -> dict:
    """Every workload of the state store and its peers; results per workload and peer."""
    server = pg.Server()
    serial = [0]
    sizes = {w: args.state_single if w in ("insert", "update") else args.state_objects
             for w in WORKLOADS}
    seed = 41

    def python(peer, workload, extra):
        serial[0] += 1
        job = {"runner": "pg_state", "peer": "ours" if peer == "ours_off" else peer,
               "workload": workload, "runs": args.runs, "revert": peer == "ours",
               "sys_path": ours_path if peer in ("ours", "ours_off") else [],
               "batch": args.batch, "objects": sizes.get(workload, 0), "seed": seed}
        job.update(extra)
        return pg.run_worker(work, f"pgs-{serial[0]}", job)

    def cpp(mode, database, file, extra=None):
        return pg.run_pg_peer(peer_build, server, mode, database, file, extra)

    try:
        # The empty class table, and copies of it filled with the objects.
        empty = server.server.create_database("bench_state_empty")
        with server.connect(empty) as con:
            sys.path.insert(0, str(ROOT / "framework"))
            from orvane_data.table_schemas.implementations.kestrune import PostgresStateTableSchemaService

            assert PostgresStateTableSchemaService(pg._Executor(con)).create_table(
                CLASS_NAME, pg.PG_COLUMNS) == TABLE
        filled = {}
        for count in sorted({sizes[w] for w in FILLED if w in args.state_workloads}):
            name = server.copy("bench_state_filled", template=empty)
            writer = Psycopg(server.params(name))
            writer.bulk_insert(rows(count, seed), args.batch)
            writer.con.execute("VACUUM ANALYZE")
            writer.close()
            filled[count] = name

        def start_of(workload):
            return filled[sizes[workload]] if workload in FILLED else empty

        files = {}
        if "ours" in args.peers and "cpg" in args.peers:
            scratch = {w: server.copy("bench_state_scratch", template=start_of(w))
                       for w in WRITES if w in args.state_workloads}
            files = {w: str(work / f"pgs-{w}.statements") for w in scratch}
            got = python("ours", "capture", {"params": server.params(empty), "scratch": scratch,
                                             "files": files, "objects_of": sizes})
            if "error" in got:
                problems.append(f"{STORE}: recording the store's statements failed: {got['error']}")
                files = {}

        results = {}
        for workload in args.state_workloads:
            per_peer = {}
            for peer in ["cpg", "pg", "sapg", "ours", "ours_off"]:
                if peer not in args.peers or (peer == "ours_off" and workload not in WRITES):
                    continue
                label = {"ours": "ours", "ours_off": "ours, revert off"}.get(peer) or pg.LABELS[peer]
                log(f"[{STORE}] {workload:<13} {label:<13} ...")
                if workload in WRITES:
                    databases = [server.copy(f"bench_state_{peer}", template=start_of(workload))
                                 for _ in range(args.runs)]
                    if peer == "cpg":
                        if workload not in files:
                            continue
                        times, res = [], {}
                        for database in databases:
                            res = cpp("write", database, files[workload])
                            if "error" in res:
                                break
                            times += res["times"]
                        res = res if "error" in res else {"times": times, "check": res["check"]}
                    else:
                        res = python(peer, workload, {"databases": databases,
                                                      "params": server.params(empty)})
                    if "error" not in res:
                        res["check"] = dict(res.get("check", {}), tables=digest(server, databases[-1]))
                    for database in databases:
                        server.drop(database)
                else:
                    database = start_of(workload)
                    if peer == "cpg":
                        path = work / "pgs-query.statement"
                        path.write_bytes(encode_statements([(SELECT_SQL, [])]))
                        res = cpp("query", database, path, {"runs": args.runs})
                    else:
                        res = python(peer, workload, {"params": server.params(database)})
                if "error" in res:
                    problems.append(f"{STORE} {workload} {label}: {res['error']}")
                    if res.get("traceback"):
                        log(res["traceback"])
                per_peer[peer] = res
            results[workload] = per_peer
            problems += agreement(workload, per_peer)
        return results
    finally:
        server.stop()


def agreement(workload: str, per_peer: dict) -> list:
    """Every peer leaves the same rows and reads the same dictionaries."""
    ok = {p: r for p, r in per_peer.items() if "error" not in r}
    fields = ["tables"] if workload in WRITES else ["rows", "page_ids", "digest"]
    out = []
    for field in fields:
        # (the C++ peer makes no row dictionaries and reads the ids in the server's order)
        values = {p: r["check"].get(field) for p, r in ok.items()
                  if field in r.get("check", {})
                  and (workload in WRITES or field == "rows" or p != "cpg")}
        if len({json.dumps(v, sort_keys=True) for v in values.values()}) > 1:
            out.append(f"{STORE} {workload}: peers disagree on {field}: {values}")
    return out


def targets(ratio) -> list:
    """(text, value, ok): faster than psycopg 3 and SQLAlchemy on every workload, within
    1.3x of the C program. `ratio(workload, peer[, key])` is the peer's median over ours
    (with the defaults, revert recording on) or, with key "ratio_to_ours_off", over ours
    with revert recording off, which sends the very statements the C program runs."""
    out = []
    for workload in WORKLOADS:
        for peer in ("pg", "sapg"):
            out.append((f"{workload} faster than {pg.LABELS[peer]} ({peer}/ours > 1)",
                        ratio(workload, peer), lambda v: v > 1.0))
            if workload in WRITES:
                out.append((f"{workload}, revert off, faster than {pg.LABELS[peer]} "
                            f"({peer}/ours > 1)", ratio(workload, peer, "ratio_to_ours_off"),
                            lambda v: v > 1.0))
    for workload in WORKLOADS:
        c = ratio(workload, "cpg", "ratio_to_ours_off" if workload in WRITES else "ratio_to_ours")
        setting = ", revert off," if workload in WRITES else ""
        out.append((f"{workload}{setting} within 1.3x of C libpq (ours/C <= 1.3)",
                    (1 / c) if c else None, lambda v: v <= 1.3))
    return out
