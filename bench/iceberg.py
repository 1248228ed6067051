#!/usr/bin/env python3
"""Benchmark of the Iceberg store against Spark itself.

    python3 bench/iceberg.py            # put, query and count of 2,000 objects (long: Spark
                                        # commits one Iceberg snapshot per INSERT), bulk_put
                                        # of 1,000 against put, rollbacks of 1,000
    python3 bench/iceberg.py --quick    # smoke run: 20 objects, two rounds
    python3 bench/iceberg.py --rollbacks-only   # the rollbacks alone

Our store (IcebergHistoricalConnection, default settings, a local Spark session in a
temporary directory) writes N object versions of a class over two class versions
(`put`, each with its metadata row, inside one transaction level), reads them all
back (`query` over Versions.ALL, ordered) and counts them (`count`).  The peer sends
exactly the statements our store sent, recorded while it ran, with the same named
values, straight through `spark.sql` on fresh tables of the same shape (in a namespace
of their own, with their own metadata table), collecting
the results our store collects.  The difference is what the store adds to Spark's
own time: building statements, converting values, parsing descriptions, decoding
rows.  Beside them, our store once more on a catalog of its own with Iceberg's catalog
cache on ("cache on"): the store turns that cache off for the catalogs it sets up, so
that every statement reads a table as other programs last committed it; the ratio of
the two is what those fresh reads cost.  Then `bulk_put` of `--bulk-objects` objects
(their rows over two class versions and their metadata rows, in one call: one INSERT per
table) against a loop of `put` writing the same objects, each in one level on fresh
classes.  Then what a rollback costs, for levels that wrote each of `--rollback-sizes`
objects in one `bulk_put` (each with its metadata row): on the SQLite catalog with one
writer (every snapshot since the revert points is the level's own: the snapshot calls,
after one read of each table's snapshot chain), against the same snapshot calls sent
straight through `spark.sql` on a level written alike; on the SQLite catalog with
another connection committing an object to the same tables meanwhile (the level's rows
are deleted by their keys); on a catalog that several programs can write (a JDBC
catalog in a PostgreSQL database, on a server started for the run: the level's rows are
deleted by their keys), with one writer, and with another connection of the process
committing objects to the same tables all through the rollback (its statements beyond
the lone writer's are refused DELETEs and their repeats).
Medians over the rounds; the tables are printed and written as JSON to
bench/results/.  Needs PySpark 3.5 (requirements/spark.txt) and, for the build tree,
ORVANE_BUILD_DIR; the Iceberg runtime comes from SPARK_JARS_PACKAGES (default: the
packages the tests use; the PostgreSQL JDBC driver is added when it names none).
"""

from __future__ import annotations

import argparse
import datetime as _dt
import itertools
import json
import os
import platform
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
PG_DRIVER = "org.postgresql:postgresql:42.7.14"
PACKAGES = ("org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.12.0,"
            "org.xerial:sqlite-jdbc:3.43.0.0," + PG_DRIVER)
WORKLOADS = ("put", "query", "count")
TARGET = 0.05
PEER_NAMESPACE = "peer"  # the store may add at most 5% to Spark's own time
CACHED = "cached"  # the catalog (and namespace) of our store with Iceberg's catalog cache on
CACHED_CATALOG = {f"spark.sql.catalog.{CACHED}": "org.apache.iceberg.spark.SparkCatalog",
                  f"spark.sql.catalog.{CACHED}.catalog-impl": "org.apache.iceberg.jdbc.JdbcCatalog",
                  f"spark.sql.catalog.{CACHED}.uri": "jdbc:sqlite:catalog-cached.sqlite3",
                  f"spark.sql.catalog.{CACHED}.warehouse": "./warehouse-cached",
                  f"spark.sql.catalog.{CACHED}.cache-enabled": "true"}
SHARED = "shared"  # the catalog (and namespace) in PostgreSQL, which several programs can write


def setup_paths() -> None:
    # bench/ holds a profile.py of its own: keep it from shadowing the standard module.
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != BENCH]
    build = os.environ.get("ORVANE_BUILD_DIR")
    if build:
        sys.path.insert(0, str(ROOT / "framework"))
        sys.path.insert(0, str(Path(build).resolve() / "python"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objects", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5, help="read pairs per round")
    parser.add_argument("--rollback-sizes", default="20,200,1000",
                        help="objects a rolled-back level writes (in one bulk_put), comma-separated")
    parser.add_argument("--rollbacks-only", action="store_true", help="the rollbacks alone")
    parser.add_argument("--bulk-objects", type=int, default=1000,
                        help="objects of one bulk_put, and of the loop of put it is timed against")
    parser.add_argument("--quick", action="store_true", help="20 objects, two rounds")
    args = parser.parse_args()
    if args.quick:
        args.objects, args.rounds, args.repeats, args.rollback_sizes = 20, 2, 2, "5"
        args.bulk_objects = 20

    sizes = [int(size) for size in args.rollback_sizes.split(",")]
    setup_paths()
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    sys.path.insert(0, str(ROOT / "tests"))
    from pg_server import PgServer

    pg_server = PgServer().start()
    database = pg_server.create_database("iceberg_bench")
    shared_catalog = {f"spark.sql.catalog.{SHARED}": "org.apache.iceberg.spark.SparkCatalog",
                      f"spark.sql.catalog.{SHARED}.catalog-impl": "org.apache.iceberg.jdbc.JdbcCatalog",
                      f"spark.sql.catalog.{SHARED}.uri": f"jdbc:postgresql://127.0.0.1:{pg_server.port}/{database}",
                      f"spark.sql.catalog.{SHARED}.jdbc.user": pg_server.user,
                      f"spark.sql.catalog.{SHARED}.jdbc.password": pg_server.password,
                      f"spark.sql.catalog.{SHARED}.warehouse": "./warehouse-shared"}
    # The shared catalog's JDBC driver is needed whatever packages the caller names.
    packages = os.environ.get("SPARK_JARS_PACKAGES") or PACKAGES
    if PG_DRIVER.rsplit(":", 1)[0] + ":" not in packages:
        packages += "," + PG_DRIVER
    os.environ["SPARK_JARS_PACKAGES"] = packages

    from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
    from orvane_utils.classes.version_manager import ClassVersionManager
    from orvane_utils.models.data_models.address import Address
    from orvane_utils.models.data_models.table_schema import TableSchema, TableSchemaColumn
    from orvane_utils.models.enums import Versions
    from orvane_utils.query.data_models.order_by import OrderBy

    class Recording(IcebergHistoricalConnection):
        """Our store, noting each statement and its values as it sends them."""

        def execute(self, stm, values=None):
            self.sent.append((stm, None if values is None else dict(values)))
            return super().execute(stm, values)

    workdir = tempfile.mkdtemp(prefix="orvane-iceberg-bench-")
    before = os.getcwd()
    os.chdir(workdir)
    store = Recording()
    store.sent = []
    settings = dict(CACHED_CATALOG, **shared_catalog, **{"spark.ui.showConsoleProgress": "false"})
    store.connect(configs=settings)
    os.chdir(before)
    store.prepare_connection()
    spark = store.connection
    cached = Recording()
    cached.sent = []
    cached.connect(catalog_name=CACHED, namespace_name=CACHED, configs=settings)
    cached.prepare_connection()
    # The peer's tables, its metadata table included, live in a namespace of their
    # own, so both sides write and read tables that grow alike.
    tables = IcebergHistoricalConnection()
    tables.connect(namespace_name=PEER_NAMESPACE)
    tables.prepare_connection()
    columns = [TableSchemaColumn(name="name"), TableSchemaColumn(name="age", type=int),
               TableSchemaColumn(name="score", type=float), TableSchemaColumn(name="born", type=_dt.date)]

    def make_class(name, owner):
        ClassVersionManager.register_class_versions(name, ["1", "2"])
        for version in ("1", "2"):
            owner.table_schema_manager.create_table(TableSchema(
                address=Address(class_name=name, class_version=version), columns=columns))

    def object_items(name, version, oid, i):
        """One object version: its row and its metadata row, as (address, data) pairs."""
        return [(Address(class_name=name, class_version=version, object_id=oid, object_version="1"),
                 {"name": f"n{i}", "age": i, "score": i / 3, "born": _dt.date(2000, 1, 1 + i % 28)}),
                (Address.from_string("#metadata"), {
                    "address": {"resource": "", "class_name": name, "class_version": version,
                                "object_id": oid, "object_version": "1"},
                    "is_deleted": False, "created_at": "2024-03-05"})]

    def put_object(store, name, version, oid, i):
        for address, data in object_items(name, version, oid, i):
            store.put(address, data)

    def put_ours(name, objects, store=store):
        """Writes the objects with our store; returns the time and the statements sent."""
        store.sent = []
        start, cpu = time.perf_counter(), time.process_time()
        store.begin()
        for i in range(objects):
            put_object(store, name, "1" if i % 2 else "2", f"{name}-{i}", i)
        store.commit()
        store.on_transaction_complete()
        return (time.perf_counter() - start, time.process_time() - cpu), store.sent

    def read_ours(workload, name, objects, store=store):
        everything = Address(class_name=name, class_version=Versions.ALL)
        store.sent = []
        start, cpu = time.perf_counter(), time.process_time()
        if workload == "query":
            result = store.query(everything, order_by=[OrderBy("age")])
            assert len(result) == objects, len(result)
        else:
            result = store.count(everything)
            assert result == objects, result
        return (time.perf_counter() - start, time.process_time() - cpu), store.sent

    def peer(statements, ours_name, peer_name):
        """The same statements, on the peer's tables, straight through spark.sql."""
        replay = [(stm.replace(ours_name.lower(), peer_name.lower())
                   .replace("orvane.orvane.", f"orvane.{PEER_NAMESPACE}."),
                   None if values is None else {k: (v.replace(ours_name, peer_name) if isinstance(v, str) else v)
                                                for k, v in values.items()})
                  for stm, values in statements]
        start, cpu = time.perf_counter(), time.process_time()
        for stm, values in replay:
            frame = spark.sql(stm, values) if values is not None else spark.sql(stm)
            if stm.startswith(("SELECT", "DESCRIBE")):
                frame.collect()
        return time.perf_counter() - start, time.process_time() - cpu

    # Spark's timings drift (JIT, the code it generates and caches per plan shape, the
    # catalog's caches), so both sides run in turns, each going first as often as the
    # other, after one untimed round (of at most 20 objects). Writes: one pair per round,
    # on fresh tables.
    # Reads: `--repeats` pairs per round over the tables just written.
    results = {w: {"ours": [], "spark": [], "ours_cpu": [], "spark_cpu": [], "cached": []} for w in WORKLOADS}

    def note(workload, ours_times, peer_times):
        results[workload]["ours"].append(ours_times[0])
        results[workload]["spark"].append(peer_times[0])
        results[workload]["ours_cpu"].append(ours_times[1])
        results[workload]["spark_cpu"].append(peer_times[1])

    statements = {}
    previous = None
    for r in range(0 if args.rollbacks_only else args.rounds + 1):
        name_ours, name_peer = f"BenchOurs{r}", f"BenchPeer{r}"
        objects = args.objects if r else min(args.objects, 20)
        make_class(name_ours, store)
        make_class(name_peer, tables)
        make_class(name_ours, cached)  # the same names, in the other catalog
        # The cache-on side goes first in odd rounds, last in even ones.
        if r % 2:
            cached_put = put_ours(name_ours, objects, cached)[0]
        # Replays of the round before hold the same statements (same object count).
        peer_first = r >= 2 and r % 2 == 0
        if peer_first:
            peer_put = peer(previous[1], previous[0], name_peer)
        ours_put, sent = put_ours(name_ours, objects)
        if not peer_first:
            peer_put = peer(sent, name_ours, name_peer)
        previous = (name_ours, sent)
        if not r % 2:
            cached_put = put_ours(name_ours, objects, cached)[0]
        statements["put"] = len(sent)
        if r:
            note("put", ours_put, peer_put)
            results["put"]["cached"].append(cached_put[0])
        for workload in ("query", "count"):
            for k in range(args.repeats):
                if (r + k) % 2:
                    cached_read = read_ours(workload, name_ours, objects, cached)[0]
                    peer_time = peer(read_ours(workload, name_ours, objects)[1], name_ours, name_peer)
                    ours_time, sent = read_ours(workload, name_ours, objects)
                else:
                    ours_time, sent = read_ours(workload, name_ours, objects)
                    peer_time = peer(sent, name_ours, name_peer)
                    cached_read = read_ours(workload, name_ours, objects, cached)[0]
                statements[workload] = len(sent)
                if r:
                    note(workload, ours_time, peer_time)
                    results[workload]["cached"].append(cached_read[0])
        if r:
            log(f"round {r}: " + ", ".join(
                f"{w} ours {results[w]['ours'][-1]:.3f} s / spark.sql {results[w]['spark'][-1]:.3f} s"
                f" / cache on {results[w]['cached'][-1]:.3f} s"
                for w in WORKLOADS))

    # bulk_put against a loop of put: the same objects (over two class versions, as the put
    # workload writes them), each side in one level on classes of its own, taking turns
    # at going first, after one untimed round of at most 20 objects.
    bulk = {"bulk_put": [], "put loop": []}
    bulk_statements = {}
    for r in range(0 if args.rollbacks_only else args.rounds + 1):
        objects = args.bulk_objects if r else min(args.bulk_objects, 20)
        for k, case in enumerate(sorted(bulk, reverse=bool(r % 2))):
            name = f"BenchBulk{r}{k}"
            make_class(name, store)
            items = [item for i in range(objects)
                     for item in object_items(name, "1" if i % 2 else "2", f"{name}-{i}", i)]
            # Rows first, then metadata rows, as the framework writes a batch.
            items = items[0::2] + items[1::2]
            store.sent = []
            start = time.perf_counter()
            store.begin()
            if case == "bulk_put":
                store.bulk_put(items)
            else:
                for address, data in items:
                    store.put(address, data)
            store.commit()
            store.on_transaction_complete()
            took = time.perf_counter() - start
            bulk_statements[case] = len(store.sent)
            assert store.count(Address(class_name=name, class_version=Versions.ALL)) == objects
            if r:
                bulk[case].append(took)
        if r:
            log(f"bulk round {r}: " + ", ".join(f"{case} {times[-1]:.3f} s" for case, times in bulk.items()))

    def open_level(name, objects, prefix="level", version="1", store=store):
        """A level that wrote the objects in one bulk_put: their rows, then their metadata rows."""
        store.begin()
        items = [item for i in range(objects) for item in object_items(name, version, f"{name}-{prefix}{i}", i)]
        store.bulk_put(items[0::2] + items[1::2])

    def timed_rollback(store=store):
        store.sent = []
        start = time.perf_counter()
        store.rollback()
        took = time.perf_counter() - start
        store.on_transaction_complete()
        return took, len(store.sent)

    def other_writer_commits(name, other, prefix="other"):
        other.begin()
        put_object(other, name, "1", f"{name}-{prefix}", 0)
        other.commit()
        other.on_transaction_complete()

    def committing_all_through(name, other, stop):
        """Another connection's objects, each committed in a level of its own, until `stop`."""
        count = itertools.count()
        while not stop.is_set():
            other_writer_commits(name, other, f"other{next(count)}")

    # Rollbacks: for each size, each round five levels on fresh classes (the tables and
    # metadata already hold rows, so every table has a revert point), the cases taking
    # turns at going first.
    other = IcebergHistoricalConnection()
    other.connect()
    shared = Recording()
    shared.sent = []
    shared.connect(catalog_name=SHARED, namespace_name=SHARED, configs=shared_catalog)
    shared.prepare_connection()
    shared_other = IcebergHistoricalConnection()
    shared_other.connect(catalog_name=SHARED, namespace_name=SHARED, configs=shared_catalog)
    cases = ("one writer", "snapshot calls", "another writer", "several programs", "several, one writing")
    rollbacks = {(size, case): [] for size in sizes for case in cases}
    rollback_statements = {key: [] for key in rollbacks}
    for size in sizes:
        for r in range(args.rounds + 1):
            names = {case: f"BenchRollback{size}x{r}x{i}" for i, case in enumerate(cases)}
            for case, name in names.items():
                owner = shared if case.startswith("several") else store
                make_class(name, owner)
                open_level(name, 1, "before", store=owner)
                owner.commit()
                owner.on_transaction_complete()
            for case in (cases if r % 2 else reversed(cases)):
                name = names[case]
                if case == "snapshot calls":
                    open_level(name, size)
                    level = store._branches_lineage[-1]
                    calls = [f"CALL orvane.system.rollback_to_snapshot('{table}', {snapshot})"
                             for table, snapshot in store._branches_revert[level].items()]
                    start = time.perf_counter()
                    for call in calls:
                        spark.sql(call).collect()
                    took, sent = time.perf_counter() - start, len(calls)
                    store.on_transaction_complete()
                elif case in ("one writer", "another writer"):
                    open_level(name, size)
                    if case == "another writer":
                        other_writer_commits(name, other)
                    took, sent = timed_rollback()
                    left = store.count(Address(class_name=name, class_version=Versions.ALL))
                    assert left == (2 if case == "another writer" else 1), (case, left)
                else:
                    open_level(name, size, store=shared)
                    stop, writer = threading.Event(), None
                    if case == "several, one writing":
                        other_writer_commits(name, shared_other, "first")
                        writer = threading.Thread(target=committing_all_through, args=(name, shared_other, stop))
                        writer.start()
                    try:
                        took, sent = timed_rollback(shared)
                    finally:
                        stop.set()
                        if writer:
                            writer.join()
                    table = shared.get_full_table_name(Address(class_name=name, class_version="1"))
                    stays = shared.execute(f"SELECT count(*) AS n FROM {table} WHERE partition_key LIKE :level",
                                           {"level": f"{name}-level%"}).collect()[0].n
                    assert stays == 0, (case, stays)
                if r:
                    rollbacks[(size, case)].append(took)
                    rollback_statements[(size, case)].append(sent)
            log(f"rollback of {size}, round {r}: " + ", ".join(
                f"{case} {rollbacks[(size, case)][-1]:.3f} s" for case in cases if r))
    shared_other.disconnect()
    shared.disconnect()
    other.disconnect()
    cached.disconnect()
    tables.disconnect()
    store.disconnect()
    shutil.rmtree(workdir, ignore_errors=True)
    pg_server.stop()

    table, bulk_table = [], []
    if not args.rollbacks_only:
        # Two figures per workload. Wall: the medians of both sides' elapsed times, which
        # carry the engine's run-to-run drift. Added: what the store itself costs, this
        # process's CPU time beyond the peer's (the Spark JVM is a process of its own, so
        # the engine's work is not in it), relative to Spark's own (the peer's) wall time.
        ok = True
        for workload in WORKLOADS:
            res = results[workload]
            o, s = statistics.median(res["ours"]), statistics.median(res["spark"])
            c = statistics.median(res["cached"])
            cpu = statistics.median(a - b for a, b in zip(res["ours_cpu"], res["spark_cpu"]))
            added = cpu / s
            ok = ok and added < TARGET
            table.append({"workload": workload, "objects": args.objects, "statements": statements[workload],
                          "ours_s": round(o, 4), "spark_sql_s": round(s, 4),
                          "wall_ratio": round(o / s, 4), "store_cpu_s": round(cpu, 4), "added": round(added, 4),
                          "cache_on_s": round(c, 4), "fresh_reads": round(o / c, 4)})
        print(f"Iceberg store, {args.objects} objects, medians over {args.rounds} round(s) "
              f"({args.repeats} read pairs each)")
        print(f"{'workload':<10}{'statements':>11}{'ours (s)':>11}{'spark.sql (s)':>15}{'wall ratio':>12}"
              f"{'store CPU (s)':>15}{'added':>9}{'cache on (s)':>14}{'fresh reads':>13}")
        for row in table:
            print(f"{row['workload']:<10}{row['statements']:>11}{row['ours_s']:>11.3f}{row['spark_sql_s']:>15.3f}"
                  f"{row['wall_ratio']:>12.2f}{row['store_cpu_s']:>15.3f}{row['added']:>+9.1%}"
                  f"{row['cache_on_s']:>14.3f}{row['fresh_reads']:>13.2f}")
        print(f"target: the store adds less than {TARGET:.0%} to Spark's own time: {'met' if ok else 'missed'}")
        loop = statistics.median(bulk["put loop"])
        bulk_table = [{"write": case, "objects": args.bulk_objects, "statements": bulk_statements[case],
                       "seconds": round(statistics.median(times), 4),
                       "against_put_loop": round(statistics.median(times) / loop, 4)}
                      for case, times in bulk.items()]
        print(f"\nbulk_put of {args.bulk_objects} objects (3 tables) against a loop of put, "
              f"medians over {args.rounds} round(s)")
        print(f"{'write':<10}{'statements':>11}{'seconds':>10}{'against put loop':>18}")
        for row in bulk_table:
            print(f"{row['write']:<10}{row['statements']:>11}{row['seconds']:>10.3f}{row['against_put_loop']:>18.3f}")
    rollback_table = []
    for size in sizes:
        calls = statistics.median(rollbacks[(size, "snapshot calls")])
        for case in cases:
            times = rollbacks[(size, case)]
            rollback_table.append({"rollback": case, "objects": size,
                                   "statements": statistics.median(rollback_statements[(size, case)]),
                                   "most_statements": max(rollback_statements[(size, case)]),
                                   "seconds": round(statistics.median(times), 4),
                                   "against_snapshot_calls": round(statistics.median(times) / calls, 4)})
    print(f"\nRollbacks of levels (2 tables), medians over {args.rounds} round(s)")
    print(f"{'rollback':<22}{'objects':>8}{'statements':>11}{'most':>6}{'seconds':>10}{'against snapshot calls':>24}")
    for row in rollback_table:
        print(f"{row['rollback']:<22}{row['objects']:>8}{row['statements']:>11}{row['most_statements']:>6}"
              f"{row['seconds']:>10.3f}{row['against_snapshot_calls']:>24.2f}")
    out = BENCH / "results"
    out.mkdir(exist_ok=True)
    stamp = _dt.datetime.now().strftime("%Y%m%d-%H%M%S")
    (out / f"iceberg-{stamp}.json").write_text(json.dumps(
        {"machine": platform.platform(), "python": platform.python_version(), "results": table,
         "bulk": bulk_table, "rollbacks": rollback_table}, indent=2))
    return 0


def log(*parts) -> None:
    print(*parts, file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
