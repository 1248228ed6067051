#!/usr/bin/env python3
"""Runs one workload of our store once, in this process, for a profiler.

    perf record -g -o perf.data python3 bench/profile.py bulk_put --build-dir build/prof
    valgrind --tool=callgrind python3 bench/profile.py query_all --build-dir build/prof --objects 2000
    python3 bench/profile.py update --store postgres-state --revert --objects 5000

The PostgreSQL state store's workloads (insert, update, bulk_insert, bulk_update,
bulk_delete, state_query; --store postgres-state) run against a PostgreSQL server started
for the run, each on a new copy of its database, as bench/run.py runs them. build_select
runs on every store, the PostgreSQL ones included (no server: it builds statements only;
the state store's select over its table alone, as its query writes it).

Everything before the workload (rows, addresses, databases) is made first; the
workload runs between two lines on standard error, "start" and "stop", and its time
is printed.  With --perf-control FIFO (perf record -D -1 --control fifo:FIFO ...), perf
records only while the workload runs.  Build the package with -DCMAKE_BUILD_TYPE=RelWithDebInfo into the build
directory so that the profile shows the store's own functions.
"""

from __future__ import annotations

import argparse
import gc
import shutil
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))


def _perf(fifo, command: str) -> None:
    if fifo:
        with open(fifo, "w") as handle:
            handle.write(command + "\n")


def _window(args, work) -> float:
    """Runs work() between the lines "start" and "stop" (perf enabled meanwhile, the
    cyclic collector paused with --gc-off) and returns its time; what it returns is
    freed after the window, as in the benchmark."""
    print("start", file=sys.stderr, flush=True)
    gc.collect()
    if args.gc_off:
        gc.disable()
    _perf(args.perf_control, "enable")
    t0 = time.perf_counter()
    result = work()
    elapsed = time.perf_counter() - t0
    _perf(args.perf_control, "disable")
    gc.enable()
    del result
    print("stop", file=sys.stderr, flush=True)
    return elapsed


STATE_WORKLOADS = ["insert", "update", "bulk_insert", "bulk_update", "bulk_delete",
                   "state_query"]


def profile_state(args) -> int:
    """One workload of the PostgreSQL state store (bench_lib/pg_state.py)."""
    from bench_lib import pg, pg_state

    server = pg.Server()
    try:
        empty = server.server.create_database("profile_state_empty")
        with server.connect(empty) as con:
            from orvane_data.table_schemas.implementations.kestrune import (
                PostgresStateTableSchemaService)

            PostgresStateTableSchemaService(pg._Executor(con)).create_table(
                pg_state.CLASS_NAME, pg.PG_COLUMNS)
        start = empty
        if args.workload in pg_state.FILLED:
            start = server.copy("profile_state_filled", template=empty)
            writer = pg_state.Psycopg(server.params(start))
            writer.bulk_insert(pg_state.rows(args.objects, 41), args.batch)
            writer.con.execute("VACUUM ANALYZE")
            writer.close()
        job = {"objects": args.objects, "seed": 41}
        items = (pg_state._inputs("ours", args.workload, job)
                 if args.workload in pg_state.WRITES else None)
        total = 0.0
        for _ in range(args.repeat):
            database = server.copy("profile_state_run", template=start)
            ours = pg_state.Ours(server.params(database), args.revert)
            if args.workload == "state_query":
                total += _window(args, lambda: ours.state_query(pg_state._address()))
            else:
                total += _window(args, lambda: getattr(ours, args.workload)(items, args.batch))
            ours.close()
            server.drop(database)
        print(f"{args.workload}: {total / args.repeat:.4f} s per run", flush=True)
    finally:
        server.server.stop()
    return 0


def profile_build_select(args) -> int:
    """`--objects` selects of the statement-building workload on the store's class."""
    from bench_lib import peer_ours

    peer_ours.setup(args.store, False)
    obj = peer_ours.builder_object(args.store)
    inputs = peer_ours.build_inputs()
    joined = args.store != "postgres-state"
    total = 0.0
    for _ in range(args.repeat):
        total += _window(args, lambda: peer_ours.build_statements(obj, inputs, args.objects, joined))
    print(f"{args.workload}: {total / args.repeat:.4f} s per run", flush=True)
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("workload", choices=["bulk_put", "put", "query_latest", "query_all", "count",
                                         "build_select"] + STATE_WORKLOADS)
    p.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    p.add_argument("--store", choices=["historical", "immutable", "postgres", "postgres-immutable",
                                       "postgres-state"],
                   default="historical")
    p.add_argument("--objects", type=int, default=20000,
                   help="objects written (bulk_put, put) or read, 3 versions each (reads)")
    p.add_argument("--batch", type=int, default=500)
    p.add_argument("--repeat", type=int, default=1, help="times the workload runs")
    p.add_argument("--revert", action="store_true")
    p.add_argument("--gc-off", action="store_true",
                   help="pause Python's cyclic collector around the workload")
    p.add_argument("--perf-control", help="perf's control fifo: enabled only around the workload")
    args = p.parse_args()

    sys.path[:0] = [str(args.build_dir.resolve() / "python"), str(ROOT / "framework")]
    if args.workload == "build_select":
        return profile_build_select(args)
    if args.store.startswith("postgres") and (args.store == "postgres-state") != (
            args.workload in STATE_WORKLOADS):
        p.error("the state store's workloads go with --store postgres-state, and only they")
    if args.store in ("postgres", "postgres-immutable"):
        p.error("the PostgreSQL version stores run build_select only here (bench/run.py runs the rest)")
    if args.store == "postgres-state":
        return profile_state(args)
    from bench_lib import data, peer_ours, peer_pure
    import run as bench_run

    peer_ours.setup(args.store, args.revert)
    work = Path(tempfile.mkdtemp(prefix="orvane-profile-"))
    try:
        template = work / "template.db"
        bench_run.make_template(template)
        if args.workload in ("bulk_put", "put"):
            prepared = peer_ours.prepare(data.generate(args.objects, 1, 11))
        else:
            shutil.copyfile(template, work / "query.db")
            con = peer_pure.open_db(str(work / "query.db"))
            peer_pure.bulk_put(con, data.generate(args.objects, 3, 31), args.batch)
            con.close()
            read_args = peer_ours.read_args(args.workload, 30, 1000, 500)
        total = 0.0
        for _ in range(args.repeat):
            if args.workload in ("bulk_put", "put"):
                db = work / "w.db"
                shutil.copyfile(template, db)
                conn = peer_ours.open_db(str(db))
            else:
                conn = peer_ours.open_db(str(work / "query.db"))

            def run():
                if args.workload == "bulk_put":
                    return peer_ours.bulk_put(conn, prepared, args.batch)
                if args.workload == "put":
                    return peer_ours.put(conn, prepared)
                if args.workload == "count":
                    return peer_ours.count(conn, read_args)
                return peer_ours.query(conn, read_args)

            total += _window(args, run)
            peer_ours.close(conn)
        print(f"{args.workload}: {total / args.repeat:.4f} s per run", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
