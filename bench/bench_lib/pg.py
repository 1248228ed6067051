"""The PostgreSQL stores (historical and immutable) and their peers, on one PostgreSQL
server started for each store's run (tests/pg_server.py): the same workloads and rows
as the SQLite stores.

Peers:  cpg   the store's own statements through libpq from C++ (bench/pg_peer.cpp):
              each text prepared once, values bound, the writes in one transaction
        pg    psycopg 3: executemany of the single-row INSERT, values adapted in binary
              where psycopg does so, row dictionaries built by hand from its rows
        sapg  SQLAlchemy Core 2.x on psycopg: executemany of insert(), rows into
              dictionaries by hand
Each (peer, workload, run) writes into its own copy of an empty template database;
the reads run on one database written beforehand. The reads of every peer run the
statements our store sends (recorded from it), and the C++ peer's writes too.
"""

from __future__ import annotations

import hashlib
import importlib
import json
import re
import subprocess
import sys
import time
import traceback
from pathlib import Path

from . import data

STORE = "postgres"
# Our PostgreSQL stores and the framework's table-schema service of each (module, class).
STORES = {
    STORE: ("orvane_data.table_schemas.implementations.pellagor",
            "PostgresHistoricalTableSchemaService"),
    "postgres-immutable": ("orvane_data.table_schemas.implementations.granitor",
                           "PostgresImmutableTableSchemaService"),
}
PEERS = ["ours", "cpg", "pg", "sapg"]
LABELS = {"cpg": "C libpq", "pg": "psycopg 3", "sapg": "SA on psycopg"}
WORKLOADS = ["bulk_put", "put", "query_latest", "query_all", "count"]
READS = ("query_latest", "query_all", "count")

BENCH = Path(__file__).resolve().parent.parent
ROOT = BENCH.parent

# The class table in PostgreSQL types.
PG_COLUMNS = {"name": "text", "email": "text", "city": "text", "age": "integer",
              "visits": "integer", "level": "integer", "balance": "double precision",
              "joined_at": "bigint", "tags": "json", "attrs": "json"}


def _q(names):
    return ", ".join(f'"{n}"' for n in names)


CLASS_INSERT = (f'INSERT INTO "{data.TABLE_NAME}" ({_q(data.CLASS_INSERT_COLUMNS)}) VALUES ('
                + ", ".join(["%s"] * len(data.CLASS_INSERT_COLUMNS)) + ")")
META_INSERT = (f'INSERT INTO "{data.METADATA_TABLE}" ({_q(data.META_INSERT_COLUMNS)}) VALUES ('
               + ", ".join(["%s"] * len(data.META_INSERT_COLUMNS)) + ")")


# ---- the server and its databases -----------------------------------------------------------
class Server:
    """The benchmark's PostgreSQL server: a template database with the store's tables,
    copies of it, connection parameters."""

    def __init__(self, store: str = STORE):
        sys.path.insert(0, str(ROOT / "tests"))
        from pg_server import PgServer

        self.server = PgServer().start()
        self._serial = 0
        self.template = self.server.create_database("bench_template")
        with self.connect(self.template) as con:
            sys.path.insert(0, str(ROOT / "framework"))
            module, name = STORES[store]
            service = getattr(importlib.import_module(module), name)(_Executor(con))
            service.register_internal_tables()
            assert service.create_table(data.CLASS_NAME, data.CLASS_VERSION, PG_COLUMNS) == data.TABLE_NAME

    def params(self, database: str) -> dict:
        s = self.server
        return {"host": "127.0.0.1", "port": s.port, "user": s.user, "password": s.password,
                "database": database}

    def dsn(self, database: str) -> str:
        return self.server.dsn(database)

    def connect(self, database: str):
        import psycopg

        return psycopg.connect(self.dsn(database), autocommit=True)

    def copy(self, prefix: str, template: str = None) -> str:
        """A new database with the tables of `template` (default: the store's empty ones)."""
        self._serial += 1
        name = f"{prefix}_{self._serial}"
        self.server.psql(f"CREATE DATABASE {name} TEMPLATE {template or self.template} "
                         f"OWNER {self.server.user}")
        return name

    def drop(self, name: str) -> None:
        self.server.psql(f"DROP DATABASE IF EXISTS {name}")

    def stop(self) -> None:
        self.server.stop()


class _Executor:
    def __init__(self, con):
        self.con = con

    def execute(self, statement, *params):
        return self.con.execute(statement, params or None)


def digest(server: Server, database: str) -> dict:
    """Digest of every stored row of the class table and the metadata table (values as
    their text)."""
    with server.connect(database) as con:
        return data.tables_digest(con.execute, column=lambda name: f'"{name}"::text')


# ---- the peers, in a worker process ---------------------------------------------------------
def _epoch(value):
    return data.epoch_seconds(value)


def _class_params(oid, ver, d, dumps=json.dumps):
    return (d["name"], d["email"], d["city"], d["age"], d["visits"], d["level"], d["balance"],
            _epoch(d["joined_at"]), dumps(d["tags"]), dumps(d["attrs"]), oid, ver)


def _meta_params(oid, m, dumps=json.dumps):
    return (m["object_id"], m["object_version"], m["prior_version"], dumps(m["address"]),
            dumps(m["class_schema_reference"]), dumps(m["class_meta_schema_reference"]),
            m["class_schema_type"], m["is_deleted"], _epoch(m["created_at"]),
            _epoch(m["updated_at"]), dumps(m["transaction"]), oid)


def _row_dicts(columns, rows):
    """Row dictionaries as the store makes them, from rows whose json values psycopg
    has decoded already."""
    i_pk, i_rk, i_meta = columns.index("partition_key"), columns.index("range_key"), columns.index("_metadata")
    fields = [(name, i) for i, name in enumerate(columns)
              if name not in ("partition_key", "range_key", "_metadata")]
    items = []
    append = items.append
    for r in rows:
        row = {name: r[i] for name, i in fields}
        meta = r[i_meta]
        meta["reference_to"] = []
        meta["referenced_by"] = []
        row["_metadata"] = meta
        row["_object_id"] = r[i_pk]
        row["_object_version"] = r[i_rk]
        append(row)
    return items


def _page(items, offset, limit):
    if limit is None:
        return items
    return items[offset or 0:(offset or 0) + limit]


class Psycopg:
    def __init__(self, params):
        import psycopg

        p = dict(params)
        p["dbname"] = p.pop("database")
        self.con = psycopg.connect(**p, autocommit=True)

    def close(self):
        self.con.close()

    def bulk_put(self, records, batch):
        cur = self.con.cursor()
        with self.con.transaction():
            for chunk in data.batches(records, batch):
                cur.executemany(CLASS_INSERT, [_class_params(oid, ver, d) for oid, ver, d, _ in chunk])
                cur.executemany(META_INSERT, [_meta_params(oid, m) for oid, _, _, m in chunk])

    def put(self, records):
        execute = self.con.cursor().execute
        with self.con.transaction():
            for oid, ver, d, m in records:
                execute(CLASS_INSERT, _class_params(oid, ver, d))
                execute(META_INSERT, _meta_params(oid, m))

    def query(self, statement, params, offset, limit):
        cur = self.con.execute(statement, params)
        columns = [c.name for c in cur.description]
        return _page(_row_dicts(columns, cur.fetchall()), offset, limit)

    def count(self, statement, params):
        return self.con.execute(statement, params).fetchone()[0]


class SqlAlchemy:
    def __init__(self, params):
        from sqlalchemy import (JSON, BigInteger, Boolean, Column, Float, Integer, MetaData, String,
                                Table, create_engine)
        from sqlalchemy.engine import URL

        url = URL.create("postgresql+psycopg", username=params["user"], password=params["password"],
                         host=params["host"], port=params["port"], database=params["database"])
        self.engine = create_engine(url)
        self.conn = self.engine.connect()
        md = MetaData()
        self.person = Table(
            data.TABLE_NAME, md,
            Column("name", String), Column("email", String), Column("city", String),
            Column("age", Integer), Column("visits", Integer), Column("level", Integer),
            Column("balance", Float), Column("joined_at", BigInteger),
            Column("tags", JSON), Column("attrs", JSON),
            Column("partition_key", String, primary_key=True), Column("range_key", String, primary_key=True))
        self.meta = Table(
            data.METADATA_TABLE, md,
            Column("object_id", String), Column("object_version", String), Column("prior_version", String),
            Column("address", JSON), Column("class_schema_reference", JSON),
            Column("class_meta_schema_reference", JSON), Column("class_schema_type", String),
            Column("is_deleted", Boolean), Column("created_at", BigInteger),
            Column("updated_at", BigInteger), Column("transaction", JSON), Column("partition_key", String))

    def close(self):
        self.conn.close()
        self.engine.dispose()

    @staticmethod
    def _rows(chunk):
        class_rows = [{**d, "joined_at": _epoch(d["joined_at"]), "partition_key": oid, "range_key": ver}
                      for oid, ver, d, _ in chunk]
        meta_rows = [{**m, "created_at": _epoch(m["created_at"]), "updated_at": _epoch(m["updated_at"]),
                      "partition_key": oid} for oid, _, _, m in chunk]
        return class_rows, meta_rows

    def bulk_put(self, records, batch):
        ins_person, ins_meta = self.person.insert(), self.meta.insert()
        with self.conn.begin():
            for chunk in data.batches(records, batch):
                class_rows, meta_rows = self._rows(chunk)
                self.conn.execute(ins_person, class_rows)
                self.conn.execute(ins_meta, meta_rows)

    def put(self, records):
        execute = self.conn.execute
        ins_person, ins_meta = self.person.insert(), self.meta.insert()
        with self.conn.begin():
            for record in records:
                class_rows, meta_rows = self._rows([record])
                execute(ins_person, class_rows[0])
                execute(ins_meta, meta_rows[0])

    def query(self, statement, params, offset, limit):
        result = self.conn.exec_driver_sql(statement, tuple(params))
        items = _row_dicts(list(result.keys()), result.fetchall())
        self.conn.rollback()
        return _page(items, offset, limit)

    def count(self, statement, params):
        value = self.conn.exec_driver_sql(statement, tuple(params)).scalar_one()
        self.conn.rollback()
        return value


class Ours:
    def __init__(self, params, revert, store):
        from . import peer_ours

        self.peer = peer_ours
        self.conn = peer_ours.store_class(store)(is_revert_supported=revert)
        self.conn.connect(**params)
        self.conn.prepare_connection()

    def close(self):
        self.conn.disconnect()


def _open(peer, params, revert, store=STORE):
    if peer == "ours":
        return Ours(params, revert, store)
    return Psycopg(params) if peer == "pg" else SqlAlchemy(params)


def _timed(fn):
    import gc

    gc.collect()
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def _page_check(page) -> dict:
    return {
        "page": len(page),
        "page_ids": data.fnv1a(row["_object_id"] for row in page),
        "digest": hashlib.sha1(json.dumps(page, sort_keys=True, default=repr).encode()).hexdigest(),
        "keys": list(page[0]) if page else [],
    }


def run_job(job: dict) -> dict:
    for entry in reversed(job.get("sys_path", [])):
        sys.path.insert(0, entry)
    peer, workload = job["peer"], job["workload"]
    if peer == "ours":
        from . import peer_ours

        peer_ours.setup(job["store"], job.get("revert", False))
    times, check = [], {}
    if workload in ("bulk_put", "put"):
        records = data.generate(job["objects"], 1, job["seed"])
        prepared = None
        for database in job["databases"]:
            state = _open(peer, dict(job["params"], database=database), job.get("revert", False),
                          job["store"])
            if peer == "ours":
                prepared = prepared or state.peer.prepare(records)
                call = ((lambda: state.peer.bulk_put(state.conn, prepared, job["batch"]))
                        if workload == "bulk_put" else (lambda: state.peer.put(state.conn, prepared)))
            else:
                call = ((lambda: state.bulk_put(records, job["batch"]))
                        if workload == "bulk_put" else (lambda: state.put(records)))
            elapsed, _ = _timed(call)
            state.close()
            times.append(elapsed)
        check = {"objects": len(records)}
    elif workload in READS:
        offset, limit = job["offset"], job["limit"]
        state = _open(peer, job["params"], False, job["store"])
        for _ in range(job["runs"]):
            if peer == "ours":
                args = state.peer.read_args(workload, job["min_age"], offset, limit)
                call = ((lambda: state.peer.count(state.conn, args)) if workload == "count"
                        else (lambda: state.peer.query(state.conn, args)))
            elif workload == "count":
                call = lambda: state.count(job["statement"], job["params_list"])  # noqa: E731
            else:
                call = lambda: state.query(  # noqa: E731
                    job["statement"], job["params_list"],
                    offset if workload == "query_latest" else None,
                    limit if workload == "query_latest" else None)
            elapsed, result = _timed(call)
            times.append(elapsed)
            check = {"count": result} if workload == "count" else _page_check(result)
            del result
        state.close()
    elif workload == "capture":
        check = {"statements": capture(job)}
    else:
        raise ValueError(workload)
    return {"times": times, "check": check}


def capture(job: dict) -> dict:
    """The statements our store sends: for the reads, on the query database; for the
    writes, into a scratch database (the C++ peer replays them)."""
    from . import peer_ours

    peer_ours.setup(job["store"], False)
    sent = []

    class Recording(peer_ours.store_class(job["store"])):
        def execute(self, query, *args):
            sent.append((query, list(args)))
            return super().execute(query, *args)

    out = {}
    conn = Recording()
    conn.connect(**job["params"])
    for name in READS:
        sent.clear()
        args = peer_ours.read_args(name, job["min_age"], job["offset"], job["limit"])
        (peer_ours.count if name == "count" else peer_ours.query)(conn, args)
        out[name] = [s for s in sent if s[0].lstrip().upper().startswith("SELECT")
                     and "information_schema" not in s[0]]
    conn.disconnect()
    for workload, database in job["scratch"].items():
        records = data.generate(job["objects"][workload], 1, job["seeds"][workload])
        prepared = peer_ours.prepare(records)
        conn = Recording()
        conn.connect(**dict(job["params"], database=database))
        conn.prepare_connection()
        sent.clear()
        if workload == "bulk_put":
            peer_ours.bulk_put(conn, prepared, job["batch"])
        else:
            peer_ours.put(conn, prepared)
        conn.disconnect()
        statements = [s for s in sent if s[0].startswith("INSERT")]
        Path(job["files"][workload]).write_bytes(encode_statements(statements))
        out[workload] = len(statements)
    return out


def _text_value(value):
    if value is None:
        return None
    if value is True or value is False:
        return b"t" if value else b"f"
    if isinstance(value, float):
        return repr(value).encode()
    return str(value).encode()


def dollar_markers(text: str) -> str:
    """Our "%s" markers as libpq's $n (our statements hold no other percent sign)."""
    counter = iter(range(1, 1 << 30))
    return re.sub(r"%s", lambda _: f"${next(counter)}", text)


def encode_statements(statements) -> bytes:
    out = [b"ORVP1\n"]
    for text, values in statements:
        t = dollar_markers(text).encode()
        out.append(len(t).to_bytes(4, "little") + t + len(values).to_bytes(4, "little"))
        for v in values:
            b = _text_value(v)
            if b is None:
                out.append((0xFFFFFFFF).to_bytes(4, "little"))
            else:
                out.append(len(b).to_bytes(4, "little") + b)
    return b"".join(out)


def worker_main(argv) -> int:
    with open(argv[1]) as handle:
        job = json.load(handle)
    try:
        if job.get("runner", "pg") == "pg":
            result = run_job(job)
        else:  # another PostgreSQL store's module (bench_lib/<runner>.py)
            import importlib

            result = importlib.import_module(f"bench_lib.{job['runner']}").run_job(job)
    except BaseException as exc:
        result = {"error": f"{type(exc).__name__}: {exc}", "traceback": traceback.format_exc()}
    with open(job["result"], "w") as handle:
        json.dump(result, handle, default=repr)
    return 0 if "error" not in result else 1


# ---- the run, in the harness ----------------------------------------------------------------
def run_worker(work: Path, name: str, job: dict) -> dict:
    """Runs one job in a fresh worker process (bench/pg_worker.py); its result."""
    job = dict(job, result=str(work / f"{name}-result.json"))
    path = work / f"{name}-job.json"
    path.write_text(json.dumps(job))
    proc = subprocess.run([sys.executable, str(BENCH / "pg_worker.py"), str(path)],
                          capture_output=True, text=True)
    try:
        return json.loads(Path(job["result"]).read_text())
    except (OSError, ValueError):
        return {"error": f"worker exited {proc.returncode}: {proc.stderr.strip()[-2000:]}"}


def run_pg_peer(peer_build: Path, server: Server, mode: str, database: str, file, extra=None) -> dict:
    """One run of the C++ peer (bench/pg_peer.cpp); its JSON line."""
    argv = [str(peer_build / "pg_peer"), mode, "--dsn", server.dsn(database), "--file", str(file)]
    for key, value in (extra or {}).items():
        argv += [f"--{key}", str(value)]
    proc = subprocess.run(argv, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": f"pg_peer exited {proc.returncode}: {proc.stderr.strip()[-2000:]}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run(args, work: Path, peer_build: Path, ours_path: list, problems: list, notes: list, log,
        store: str = STORE) -> dict:
    """Every workload of one of our PostgreSQL stores and its peers; results per workload
    and peer."""
    server = Server(store)
    serial = [0]

    def python(peer, workload, extra):
        serial[0] += 1
        job = {"peer": peer, "workload": workload, "store": store, "runs": args.runs, "revert": args.revert,
               "sys_path": ours_path if peer == "ours" else [], "batch": args.batch,
               "min_age": args.min_age, "offset": args.page_offset, "limit": args.page_limit,
               "params": server.params(server.template)}
        job.update(extra)
        return run_worker(work, f"pg-{serial[0]}", job)

    def cpp(mode, database, file, extra=None):
        return run_pg_peer(peer_build, server, mode, database, file, extra)

    try:
        sizes = {"bulk_put": args.objects, "put": args.put_objects}
        seeds = {"bulk_put": 11, "put": 23}
        query_db = None
        if any(w in READS for w in args.workloads):
            log(f"[{store}] writing the query data ({args.query_objects} objects x {args.versions} versions) ...")
            query_db = server.copy("bench_query")
            writer = Psycopg(server.params(query_db))
            writer.bulk_put(data.generate(args.query_objects, args.versions, seed=31), args.batch)
            writer.con.execute("VACUUM ANALYZE")
            writer.close()

        # What our store sends: the peers run the same statements.
        statements, files = {}, {}
        if "ours" in args.peers:
            scratch = {w: server.copy("bench_scratch") for w in ("bulk_put", "put") if w in args.workloads}
            files = {w: str(work / f"pg-{w}.statements") for w in scratch}
            got = python("ours", "capture", {
                "params": server.params(query_db or server.template), "scratch": scratch, "files": files,
                "objects": sizes, "seeds": seeds})
            if "error" in got:
                problems.append(f"{store}: recording the store's statements failed: {got['error']}")
                return {}
            for name in READS:
                selects = got["check"]["statements"].get(name, [])
                if len(selects) == 1:
                    statements[name] = selects[0]
                else:
                    notes.append(f"{store} {name}: the store ran {len(selects)} SELECT statements")

        results = {}
        for workload in args.workloads:
            if workload not in WORKLOADS:
                continue
            per_peer = {}
            for peer in ["cpg", "pg", "sapg", "ours"]:
                label = LABELS.get(peer, "ours")
                if peer not in args.peers:
                    continue
                if workload in READS and workload not in statements and peer != "ours":
                    continue
                log(f"[{store}] {workload:<13} {label:<13} ...")
                if workload in ("bulk_put", "put"):
                    databases = [server.copy(f"bench_{peer}") for _ in range(args.runs)]
                    if peer == "cpg":
                        if workload not in files:
                            continue
                        times = []
                        res = {}
                        for database in databases:
                            res = cpp("write", database, files[workload])
                            if "error" in res:
                                break
                            times += res["times"]
                        res = res if "error" in res else {"times": times, "check": res["check"]}
                    else:
                        res = python(peer, workload, {"databases": databases, "objects": sizes[workload],
                                                      "seed": seeds[workload]})
                    if "error" not in res:
                        res["check"] = dict(res.get("check", {}), tables=digest(server, databases[-1]))
                    for database in databases:
                        server.drop(database)
                else:
                    statement = statements.get(workload, (None, None))
                    if peer == "cpg":
                        path = work / f"pg-{workload}.statement"
                        path.write_bytes(encode_statements([statement]))
                        extra = {"runs": args.runs}
                        if workload == "query_latest":
                            extra.update(offset=args.page_offset, limit=args.page_limit)
                        res = cpp("count" if workload == "count" else "query", query_db, path, extra)
                    else:
                        res = python(peer, workload, {"params": server.params(query_db),
                                                      "statement": statement[0], "params_list": statement[1]})
                if "error" in res:
                    problems.append(f"{store} {workload} {label}: {res['error']}")
                    if res.get("traceback"):
                        log(res["traceback"])
                per_peer[peer] = res
            results[workload] = per_peer
        return results
    finally:
        server.stop()


def targets(ratio) -> list:
    """(text, value, ok) of the PostgreSQL store's targets; `ratio(workload, peer)` is the
    peer's median over ours."""
    out = []
    for workload in WORKLOADS:
        for peer in ("pg", "sapg"):
            out.append((f"{workload} faster than {LABELS[peer]} ({peer}/ours > 1)", ratio(workload, peer),
                        lambda v: v > 1.0))
    for workload in ("bulk_put", "query_latest", "query_all", "count"):
        c = ratio(workload, "cpg")
        out.append((f"{workload} within 1.3x of C libpq (ours/C <= 1.3)", (1 / c) if c else None,
                    lambda v: v <= 1.3))
    return out
