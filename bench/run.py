#!/usr/bin/env python3
"""Benchmarks of the stores against the obvious alternatives, in one command.

    .venv/bin/python bench/run.py          # every workload at its default size (a few minutes)
    .venv/bin/python bench/run.py --quick  # smoke run: small sizes, checks that all of it works

Needs the packages of requirements/test.txt (scripts/setup.sh installs them into .venv).
Builds the C++ peer with CMake and the package's modules in the build directory, then
runs every workload for our store and each peer, each (peer, workload) in a fresh
process, and prints one table of the median times with each peer's time divided by ours (above 1: ours is faster), the peak
memory of the query workloads, and the targets.  The same table is written as JSON to
bench/results/.  Exits non-zero when something failed or two peers disagree on the
rows they wrote or read.

Peers of the SQLite stores:
        c     the same statements through SQLite's C library (bench/sqlite_peer.cpp)
        py    Python's sqlite3 with json.dumps/json.loads and dictionaries built by hand
        py_rec  the same, keeping what revert recording keeps: (address.model_copy(), data)
              per written version until the level ends (the peer of our defaults' writes)
        sa    SQLAlchemy Core 2.x over the same tables
Peers of the PostgreSQL stores, on one server started for each (bench_lib/pg.py for the
historical and immutable stores, bench_lib/pg_state.py for the state store and its own
workloads):
        cpg   the same statements through libpq from C++ (bench/pg_peer.cpp)
        pg    psycopg 3 (executemany, binary values, dictionaries built by hand)
        sapg  SQLAlchemy Core 2.x on psycopg
"""

from __future__ import annotations

import argparse
import datetime as _dt
import importlib.util
import json
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

from bench_lib import data, nested, pg, pg_state, sql  # noqa: E402

PEERS = ["ours", "ours_off", "c", "py", "py_rec", "sa", "sa_cached", "cpg", "pg", "sapg"]
LABELS = {"ours": "ours", "ours_off": "ours, revert off", "c": "C sqlite3", "py": "py sqlite3",
          "py_rec": "py sqlite3, recording",
          "sa": "SQLAlchemy", "sa_cached": "SQLAlchemy, cached", **pg.LABELS}
WORKLOADS = ["bulk_put", "put", "query_latest", "query_all", "count", "build_select"]
READS = ("query_latest", "query_all", "count")
STORES = ["historical", "immutable", *pg.STORES, pg_state.STORE]
# Which peers run which workload. The SQLite stores run with their defaults (revert
# recording on: "ours") and, for the writes, with revert recording off beside them
# ("ours_off"); of the other peers only "py_rec" keeps revert records.
# build_select: SQLAlchemy compiling one statement object again ("sa", no cache) and
# building the statement each time with its compiled-statement cache ("sa_cached").
RUNS_ON = {"bulk_put": ("ours", "ours_off", "c", "py", "py_rec", "sa"),
           "put": ("ours", "ours_off", "c", "py", "py_rec", "sa"),
           "build_select": ("ours", "sa", "sa_cached"), "query_latest": ("ours", "c", "py", "sa"),
           "query_all": ("ours", "c", "py", "sa"), "count": ("ours", "c", "py", "sa")}
OUR_PEERS = ("ours", "ours_off")


def log(*parts) -> None:
    print(*parts, file=sys.stderr, flush=True)


# ---- set-up ---------------------------------------------------------------------------
# The Python packages of the peers that need one.
PEER_PACKAGES = {"py_rec": ("pydantic",), "sa": ("sqlalchemy",), "sa_cached": ("sqlalchemy",), "pg": ("psycopg",),
                 "sapg": ("sqlalchemy", "psycopg")}


def check_python_deps(args) -> None:
    """The packages the peers need come from the set-up (requirements/test.txt); a run
    never installs anything."""
    needed = {name for peer in args.peers for name in PEER_PACKAGES.get(peer, ())}
    missing = sorted(name for name in needed if importlib.util.find_spec(name) is None)
    if missing:
        sys.exit(f"not installed in this interpreter: {', '.join(missing)}; run scripts/setup.sh and use "
                 ".venv/bin/python (or pip install -r requirements/test.txt), or leave out the peers "
                 "that need them")


def cmake_build(source: Path, build: Path, *extra: str) -> None:
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", *extra], check=True, stdout=subprocess.DEVNULL)
    else:  # re-run the configure step so new module sources are picked up
        subprocess.run(["cmake", str(build)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)


def store_path(args) -> list:
    """sys.path entries under which our modules and the framework import."""
    if args.installed:
        return []
    return [str(args.build_dir / "python"), str(ROOT / "framework")]


def importable(sys_path: list, what: str) -> str:
    """Empty when ``what`` (an expression over the adapter ``peer_ours``, e.g.
    ``store_class('historical')``) works with ``sys_path`` first, else the error."""
    code = ("import sys; sys.path[:0] = %r; sys.path.insert(0, %r); "
            "from bench_lib import peer_ours; peer_ours.%s" % (sys_path, str(BENCH), what))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if proc.returncode == 0:
        return ""
    lines = [line for line in proc.stderr.strip().splitlines() if line.strip()]
    return lines[-1] if lines else f"exit {proc.returncode}"


class _Executor:
    """The ``execute`` the framework's table-schema service calls."""

    def __init__(self, con):
        self.con = con

    def execute(self, statement, *params):
        return self.con.execute(statement, params)


def make_template(path: Path) -> None:
    """An empty database with the store's tables, as the framework creates them."""
    sys.path.insert(0, str(ROOT / "framework"))
    from orvane_data.table_schemas.implementations.morrible import SqliteHistoricalTableSchemaService

    con = sqlite3.connect(path, isolation_level=None)
    service = SqliteHistoricalTableSchemaService(_Executor(con))
    service.register_internal_tables()
    table = service.create_table(data.CLASS_NAME, data.CLASS_VERSION, data.COLUMNS)
    assert table == data.TABLE_NAME, table
    con.close()


def make_query_db(template: Path, path: Path, args) -> int:
    from bench_lib import peer_pure

    shutil.copyfile(template, path)
    records = data.generate(args.query_objects, args.versions, seed=31)
    con = peer_pure.open_db(str(path))
    peer_pure.bulk_put(con, records, args.batch)
    con.close()
    return len(records)


def db_digest(path: Path) -> dict:
    """Digest of every stored row of the class table and the metadata table."""
    con = sqlite3.connect(path)
    try:
        return data.tables_digest(con.execute)
    finally:
        con.close()


# ---- running one (peer, workload) -----------------------------------------------------------
class Runner:
    def __init__(self, args, work: Path, peer_bin: Path, ours_path: list):
        self.args = args
        self.work = work
        self.peer_bin = peer_bin
        self.ours_path = ours_path
        self.errors: list = []
        self._serial = 0

    def python(self, peer: str, workload: str, store: str, extra: dict) -> dict:
        self._serial += 1
        job = {
            "peer": "ours" if peer in OUR_PEERS else "sa" if peer == "sa_cached" else peer,
            "workload": workload, "store": store, "cached": peer == "sa_cached",
            "revert": peer == "ours", "runs": self.args.runs,
            "sys_path": (self.ours_path if peer in OUR_PEERS else
                         [str(ROOT / "framework")] if peer == "py_rec" else []),
            "template": str(self.work / "template.db"), "query_db": str(self.work / "query.db"),
            "db": str(self.work / f"{peer}-{store}-{workload}.db"), "batch": self.args.batch,
            "min_age": self.args.min_age, "offset": self.args.page_offset,
            "limit": self.args.page_limit, "build_count": self.args.build_count,
            "result": str(self.work / f"result-{self._serial}.json"),
        }
        job.update(extra)
        job_path = self.work / f"job-{self._serial}.json"
        job_path.write_text(json.dumps(job))
        proc = subprocess.run([sys.executable, str(BENCH / "worker.py"), str(job_path)],
                              capture_output=True, text=True)
        try:
            result = json.loads(Path(job["result"]).read_text())
        except (OSError, ValueError):
            result = {"error": f"worker exited {proc.returncode}: {proc.stderr.strip()[-2000:]}"}
        result["db"] = job["db"]
        return result

    def cpp(self, workload: str, extra: dict) -> dict:
        argv = [str(self.peer_bin), workload, "--runs", str(self.args.runs)]
        for key, value in extra.items():
            argv += [f"--{key}", str(value)]
        proc = subprocess.run(argv, capture_output=True, text=True)
        if proc.returncode != 0:
            return {"error": f"sqlite_peer exited {proc.returncode}: {proc.stderr.strip()}"}
        return json.loads(proc.stdout.strip().splitlines()[-1])


def cache_key(peer: str, workload: str, store: str, statement):
    """Runs that do the same work whichever store is measured are made once."""
    if peer in OUR_PEERS:
        return (peer, workload, store)
    if workload in ("bulk_put", "put", "build_select"):
        return (peer, workload)
    if peer == "sa":
        return (peer, workload, None if workload == "count" else store)
    return (peer, workload, statement)


def median(values):
    return statistics.median(values) if values else None


# ---- the whole run ----------------------------------------------------------------------
def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="smoke run: small sizes, 2 runs; checks that every peer and workload works")
    p.add_argument("--runs", type=int, help="runs per (peer, workload); the median is reported [5]")
    p.add_argument("--rounds", type=int, default=1,
                   help="the SQLite stores' peers take turns this many times, each making --runs "
                        "runs in a new process; the median of all is reported [1]")
    p.add_argument("--objects", type=int, help="objects of bulk_put [100000]")
    p.add_argument("--batch", type=int, help="objects per bulk_put call [500]")
    p.add_argument("--put-objects", type=int, help="objects of put [20000]")
    p.add_argument("--query-objects", type=int, help="objects of the query data [10000]")
    p.add_argument("--versions", type=int, help="versions per object of the query data [3]")
    p.add_argument("--min-age", type=int, default=30, help="condition of query_latest and count [30]")
    p.add_argument("--page-limit", type=int, help="page size of query_latest [500]")
    p.add_argument("--page-offset", type=int, help="page offset of query_latest [1000]")
    p.add_argument("--build-count", type=int, help="statements built per build_select run [5000]")
    p.add_argument("--state-objects", type=int,
                   help="objects of the state store's bulk workloads and query [100000]")
    p.add_argument("--state-single", type=int,
                   help="objects of the state store's insert and update [20000]")
    p.add_argument("--state-workloads", default=",".join(pg_state.WORKLOADS),
                   help="comma-separated subset of " + ",".join(pg_state.WORKLOADS))
    p.add_argument("--workloads", default=",".join(WORKLOADS),
                   help="comma-separated subset of " + ",".join(WORKLOADS))
    p.add_argument("--peers", default=",".join(PEERS), help="comma-separated subset of " + ",".join(PEERS))
    p.add_argument("--store", choices=STORES + ["both", "all"], default="all",
                   help="which of our stores to run: one, both SQLite stores, or all [all]")
    p.add_argument("--revert", action="store_true",
                   help="our PostgreSQL stores record revert data while writing (the framework's "
                        "default; off by default there). The SQLite stores are always measured "
                        "both ways: with their defaults (revert recording on, 'ours') and with "
                        "it off ('ours, revert off')")
    p.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench",
                   help="CMake build directory of the package [build/bench]")
    p.add_argument("--installed", action="store_true",
                   help="use the installed package instead of building into --build-dir")
    p.add_argument("--no-build", action="store_true", help="do not build the package (use --build-dir as it is)")
    p.add_argument("--allow-missing-store", action="store_true",
                   help="do not fail when our store cannot be imported (its column stays empty)")
    p.add_argument("--json", type=Path, help="where to write the results [bench/results/<time>.json]")
    p.add_argument("--work-dir", type=Path, help="where the databases go [a new temporary directory]")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--nested", action="store_true",
                   help="run only the workload of nested conditions (bench_lib/nested.py)")
    p.add_argument("--nested-objects", type=int, help="objects of the nested workload [50000]")
    p.add_argument("--compare-dir", type=Path,
                   help="the nested workload also runs the store of this build (its python directory)")
    p.add_argument("--compare-label", default="other build", help="the name of that build in the table")
    args = p.parse_args(argv)

    quick = dict(runs=2, objects=1100, batch=250, put_objects=300, query_objects=200, versions=3,
                 page_limit=50, page_offset=20, build_count=200, state_objects=1100, state_single=300,
                 nested_objects=2000)
    full = dict(runs=5, objects=100_000, batch=500, put_objects=20_000, query_objects=10_000,
                versions=3, page_limit=500, page_offset=1000, build_count=5000,
                state_objects=100_000, state_single=20_000, nested_objects=50_000)
    for key, value in (quick if args.quick else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.workloads = [w for w in args.workloads.split(",") if w]
    args.state_workloads = [w for w in args.state_workloads.split(",") if w]
    for w in args.state_workloads:
        if w not in pg_state.WORKLOADS:
            p.error(f"unknown state workload {w}")
    args.peers = [p_ for p_ in args.peers.split(",") if p_]
    for w in args.workloads:
        if w not in WORKLOADS:
            p.error(f"unknown workload {w}")
    for p_ in args.peers:
        if p_ not in PEERS:
            p.error(f"unknown peer {p_}")
    args.stores = (STORES if args.store == "all" else STORES[:2] if args.store == "both"
                   else [args.store])
    args.build_dir = args.build_dir if args.build_dir.is_absolute() else (Path.cwd() / args.build_dir)
    return args


def size_text(args, workload: str, query_rows: int) -> str:
    if workload == "bulk_put":
        return f"{args.objects} obj / {args.batch}"
    if workload == "put":
        return f"{args.put_objects} obj"
    if workload == "query_latest":
        return f"{query_rows} rows, page {args.page_limit}"
    if workload in ("query_all", "count"):
        return f"{query_rows} rows"
    return "50 leaves"


def main(argv=None) -> int:
    args = parse_args(argv)
    started = time.time()
    problems: list = []   # failures: make the exit status non-zero
    notes: list = []      # worth knowing, not failures

    check_python_deps(args)

    # The C++ peer: its own small CMake project.
    peer_build = (ROOT / "build" / "bench-peer") if args.installed else (args.build_dir / "bench_peer")
    log(f"building the C++ peer in {peer_build.relative_to(ROOT) if peer_build.is_relative_to(ROOT) else peer_build} ...")
    cmake_build(BENCH, peer_build)
    peer_bin = peer_build / "sqlite_peer"

    # Our modules.
    ours_path = store_path(args)
    if not args.installed and not args.no_build:
        log(f"building the package in {args.build_dir} ...")
        try:
            cmake_build(ROOT, args.build_dir, f"-DPython_EXECUTABLE={sys.executable}")
        except subprocess.CalledProcessError as exc:
            notes.append(f"the package build failed ({exc}); using what {args.build_dir} holds")
    if not args.installed:
        os.environ["ORVANE_BENCH_MODULE_DIR"] = str(args.build_dir / "python")
    if args.nested:
        return run_nested(args, ours_path, started)
    available = {}
    for store in args.stores:
        error = importable(ours_path, f"store_class({store!r})")
        available[store] = not error
        if error:
            message = f"our {store} store cannot be imported ({error})"
            if "ours" in args.peers and not args.allow_missing_store:
                problems.append(message)
            else:
                notes.append(message)
    builder_error = importable(ours_path, "builder_object('historical')._build_select_statement")
    if builder_error and "ours" in args.peers and "build_select" in args.workloads:
        message = f"our statement builder cannot build selects ({builder_error})"
        if not any(available.values()) and args.allow_missing_store:
            notes.append(message)
        elif not any(available.values()):
            problems.append(message)

    work = args.work_dir or Path(tempfile.mkdtemp(prefix="orvane-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    log(f"work directory {work}")
    make_template(work / "template.db")
    runner = Runner(args, work, peer_bin, ours_path)

    need_reads = (any(w in READS for w in args.workloads)
                  and any(store not in (*pg.STORES, pg_state.STORE) for store in args.stores))
    query_rows = 0
    if need_reads:
        log(f"writing the query data ({args.query_objects} objects x {args.versions} versions) ...")
        query_rows = make_query_db(work / "template.db", work / "query.db", args)
    datasets = {}
    if "c" in args.peers:
        for workload, count, seed in (("bulk_put", args.objects, 11), ("put", args.put_objects, 23)):
            if workload in args.workloads:
                path = work / f"{workload}.dataset"
                data.write_dataset(str(path), data.generate(count, 1, seed))
                datasets[workload] = path
    seeds = {"bulk_put": 11, "put": 23}

    # The statements the peers run: the store's own when it can be imported, else the
    # texts written out in bench_lib/sql.py (the same by construction).
    statements = {}
    sqlite_stores = [store for store in args.stores if store not in (*pg.STORES, pg_state.STORE)]
    for store in sqlite_stores:
        statements[store] = sql.workload_statements(store, args.min_age)
        if available.get(store) and need_reads:
            got = runner.python("ours", "capture", store, {})
            if "error" in got:
                problems.append(f"{store}: recording the store's statements failed: {got['error']}")
                continue
            for name, selects in got["check"]["statements"].items():
                if len(selects) != 1:
                    notes.append(f"{store} {name}: the store ran {len(selects)} SELECT statements")
                    continue
                text, params = selects[0]
                expected, expected_params = statements[store][name]
                if text != expected or params != expected_params:
                    notes.append(f"{store} {name}: the store's statement differs from the one written "
                                 f"out in bench_lib/sql.py; the peers run the store's")
                statements[store][name] = (text, params)

    results: dict = {}
    cache: dict = {}
    for store in sqlite_stores:
        results[store] = {}
        for workload in args.workloads:
            per_peer = {}
            made = {}  # peer -> cache key of the results made for this workload
            # The peers take turns, round after round: a slower stretch of the machine
            # then falls on every peer alike.
            for round_ in range(args.rounds):
                for peer in ["c", "py", "py_rec", "sa", "sa_cached", "ours", "ours_off"]:
                    if peer not in args.peers or peer not in RUNS_ON.get(workload, PEERS):
                        continue
                    if peer in OUR_PEERS and not available.get(store):
                        if workload != "build_select" or builder_error:
                            continue
                    if peer == "c" and workload == "build_select":
                        continue
                    if "error" in per_peer.get(peer, {}):
                        continue
                    stmt = statements[store].get(workload, (None, None))
                    key = cache_key(peer, workload, store, stmt[0])
                    if key in cache:
                        per_peer[peer] = cache[key]
                        continue
                    rounds_text = f" (round {round_ + 1} of {args.rounds})" if args.rounds > 1 else ""
                    log(f"[{store}] {workload:<13} {LABELS[peer]:<11} ...{rounds_text}")
                    if peer == "c":
                        if workload in ("bulk_put", "put"):
                            res = runner.cpp(workload, {
                                "template": work / "template.db", "db": work / f"c-{workload}.db",
                                "dataset": datasets[workload], "batch": args.batch})
                            res["db"] = str(work / f"c-{workload}.db")
                        else:
                            text, params = stmt
                            sql_file = work / f"{store}-{workload}.sql"
                            sql_file.write_text(text)
                            par_file = work / f"{store}-{workload}.params"
                            par_file.write_text(data.encode_values(params))
                            extra = {"db": work / "query.db", "sql": sql_file, "params": par_file}
                            if workload == "query_latest":
                                extra.update(offset=args.page_offset, limit=args.page_limit)
                            res = runner.cpp("count" if workload == "count" else "query", extra)
                    else:
                        extra = {}
                        if workload in ("bulk_put", "put"):
                            extra = {"objects": args.objects if workload == "bulk_put" else args.put_objects,
                                     "seed": seeds[workload]}
                        elif workload in READS:
                            extra = {"statement": stmt[0], "params": stmt[1]}
                        res = runner.python(peer, workload, store, extra)
                    if "error" in res:
                        problems.append(f"{store} {workload} {LABELS[peer]}: {res['error']}")
                        if res.get("traceback"):
                            log(res["traceback"])
                    elif workload in ("bulk_put", "put") and res.get("db"):
                        res["check"] = dict(res.get("check", {}), tables=db_digest(Path(res["db"])))
                        Path(res["db"]).unlink(missing_ok=True)
                    if peer in made and "error" not in res:
                        per_peer[peer]["times"] = per_peer[peer]["times"] + res["times"]
                    else:
                        per_peer[peer] = res
                    made[peer] = key
            for peer, key in made.items():
                cache[key] = per_peer[peer]
            results[store][workload] = per_peer
            problems += check_agreement(store, workload, per_peer, notes)

    for store in args.stores:
        if store in pg.STORES and available.get(store, True):
            results[store] = pg.run(args, work, peer_build, ours_path, problems, notes, log, store)
            for workload, per_peer in results[store].items():
                problems += check_agreement(store, workload, per_peer, notes)
    if pg_state.STORE in args.stores and available.get(pg_state.STORE, True):
        results[pg_state.STORE] = pg_state.run(args, work, peer_build, ours_path, problems, notes, log)

    query_rows = query_rows or args.query_objects * args.versions
    report = build_report(args, results, query_rows, available, notes, problems, started)
    print(render(report))
    out = args.json or (BENCH / "results" / (("quick-" if args.quick else "")
                                             + _dt.datetime.now().strftime("%Y%m%d-%H%M%S") + ".json"))
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=2, default=repr))
    if not args.json:
        shutil.copyfile(out, out.parent / ("quick-latest.json" if args.quick else "latest.json"))
    print(f"\nresults written to {out}")
    if not args.keep and not args.work_dir:
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        print("\nFAILED:\n  " + "\n  ".join(problems))
        return 1
    return 0


def run_nested(args, ours_path: list, started: float) -> int:
    """The workload of nested conditions alone: its table, and its figures as JSON."""
    work = args.work_dir or Path(tempfile.mkdtemp(prefix="orvane-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    results = nested.run(args, work, ours_path, log)
    print(nested.render(results))
    out = args.json or (BENCH / "results" / (("quick-" if args.quick else "") + "nested-"
                                             + _dt.datetime.now().strftime("%Y%m%d-%H%M%S") + ".json"))
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"nested": results, "seconds": time.time() - started}, indent=2))
    print(f"\nresults written to {out}")
    if not args.keep and not args.work_dir:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def check_agreement(store: str, workload: str, per_peer: dict, notes: list) -> list:
    """Every peer must have written the same rows, read the same page, counted the same."""
    ok = {p: r for p, r in per_peer.items() if "error" not in r}
    problems = []

    def compare(field, peers):
        values = {p: ok[p]["check"].get(field) for p in peers if field in ok[p].get("check", {})}
        if len({json.dumps(v, sort_keys=True) for v in values.values()}) > 1:
            problems.append(f"{store} {workload}: peers disagree on {field}: "
                            + "; ".join(f"{LABELS[p]}={v}" for p, v in values.items()))

    if workload in ("bulk_put", "put"):
        compare("tables", ok)
    elif workload == "count":
        compare("count", ok)
    elif workload in ("query_latest", "query_all"):
        compare("page", ok)
        compare("page_ids", ok)
        # (the C++ peers make no row dictionaries)
        compare("digest", [p for p in ok if p not in ("c", "cpg")])
        keys = {p: ok[p]["check"].get("keys") for p in ok if p not in ("c", "cpg")}
        if len({json.dumps(v) for v in keys.values()}) > 1:
            notes.append(f"{store} {workload}: row dictionaries have their keys in different orders: "
                         + "; ".join(f"{LABELS[p]}={v}" for p, v in keys.items()))
    return problems


# ---- report -----------------------------------------------------------------------------
def build_report(args, results, query_rows, available, notes, problems, started) -> dict:
    try:
        import sqlalchemy

        sa_version = sqlalchemy.__version__
    except ImportError:
        sa_version = None
    stores = {}
    for store, per_workload in results.items():
        workloads = {}
        for workload, per_peer in per_workload.items():
            entry = {"size": (pg_state.size_text(args, workload) if store == pg_state.STORE
                              else size_text(args, workload, query_rows)),
                     "unit": "s/statement" if workload == "build_select" else "s", "peers": {}}
            for peer, res in per_peer.items():
                if "error" in res:
                    entry["peers"][peer] = {"error": res["error"]}
                    continue
                mem = res.get("mem") or []
                entry["peers"][peer] = {
                    "median": median(res["times"]), "times": res["times"],
                    "peak_mib": (mem[0]["peak_kb"] / 1024) if mem else None,
                    "peak_above_start_mib": ((mem[0]["peak_kb"] - mem[0]["base_kb"]) / 1024) if mem else None,
                    "check": {k: v for k, v in res.get("check", {}).items() if k != "statements"},
                }
            ours = entry["peers"].get("ours", {}).get("median")
            entry["ratio_to_ours"] = {
                peer: (v["median"] / ours) if ours and v.get("median") else None
                for peer, v in entry["peers"].items() if peer != "ours"}
            off = entry["peers"].get("ours_off", {}).get("median")
            if off:
                entry["ratio_to_ours_off"] = {
                    peer: (v["median"] / off) if v.get("median") else None
                    for peer, v in entry["peers"].items() if peer not in OUR_PEERS}
            workloads[workload] = entry
        stores[store] = {"workloads": workloads,
                         "targets": (pg_targets(workloads, pg) if store in pg.STORES else
                                     pg_targets(workloads, pg_state) if store == pg_state.STORE
                                     else targets(workloads, store)),
                         "store_available": bool(available.get(store))}
    return {
        "meta": {
            "date": _dt.datetime.now().isoformat(timespec="seconds"),
            "seconds": round(time.time() - started, 1),
            "machine": platform.platform(), "cpus": os.cpu_count(),
            "python": platform.python_version(), "sqlite": sqlite3.sqlite_version,
            "sqlalchemy": sa_version, "quick": args.quick, "runs": args.runs,
            "rounds": args.rounds,
            "revert_recording": {"sqlite": "'ours' with the stores' defaults (revert recording "
                                           "on), 'ours, revert off' with it off",
                                 "postgresql-state": "as sqlite",
                                 "postgresql": "on" if args.revert else "off"},
            "sizes": {k: getattr(args, k) for k in ("objects", "batch", "put_objects", "query_objects",
                                                     "versions", "min_age", "page_limit",
                                                     "page_offset", "build_count", "state_objects",
                                                     "state_single")},
            "command": " ".join([Path(sys.argv[0]).name] + sys.argv[1:]),
            "ratio_to_ours": "peer median / our median: above 1 means ours is faster",
            "memory": "VmHWM of the run's process during the first run, and its rise above "
                      "the resident size just before the workload",
        },
        "stores": stores, "notes": notes, "problems": problems,
    }


def targets(workloads: dict, store: str) -> list:
    out = []

    def ratio(workload, peer, of="ratio_to_ours"):
        return workloads.get(workload, {}).get(of, {}).get(peer)

    def add(text, value, ok):
        out.append({"target": text, "value": value,
                    "status": "n/a" if value is None else ("PASS" if ok(value) else "MISS")})

    # Writes with the defaults (revert recording on) and with recording off.
    for workload in ("bulk_put", "put"):
        add(f"{workload}, revert on, at least 1.5x faster than py sqlite3 (py/ours >= 1.5)",
            ratio(workload, "py"), lambda v: v >= 1.5)
        add(f"{workload}, revert off, at least 1.7x faster than py sqlite3 (py/ours >= 1.7)",
            ratio(workload, "py", "ratio_to_ours_off"), lambda v: v >= 1.7)
        c_on, c_off = ratio(workload, "c"), ratio(workload, "c", "ratio_to_ours_off")
        add(f"{workload}, revert on, within 1.3x of C sqlite3 (ours/C <= 1.3)",
            (1 / c_on) if c_on else None, lambda v: v <= 1.3)
        add(f"{workload}, revert off, within 1.3x of C sqlite3 (ours/C <= 1.3)",
            (1 / c_off) if c_off else None, lambda v: v <= 1.3)
    # With the defaults (revert recording on) against the hand-written route; the same
    # route keeping the same records ("py_rec") is printed beside it.
    put_on = {"historical": 1.3, "immutable": 1.2}.get(store)
    if put_on:
        add(f"put, revert on, at least {put_on}x faster than py sqlite3 (py/ours >= {put_on})",
            ratio("put", "py"), lambda v: v >= put_on)
    if store == "historical":
        add("bulk_put, revert on, at least 1.8x faster than py sqlite3 (py/ours >= 1.8)",
            ratio("bulk_put", "py"), lambda v: v >= 1.8)
    for workload in ("bulk_put", "put"):
        add(f"{workload}, revert on, faster than py sqlite3 keeping the same records "
            f"(py_rec/ours > 1)", ratio(workload, "py_rec"), lambda v: v > 1.0)
    peers = workloads.get("bulk_put", {}).get("peers", {})
    on, off = (peers.get(p, {}).get("peak_above_start_mib") for p in ("ours", "ours_off"))
    add("bulk_put, memory that revert recording adds (MiB, ours - ours revert off) <= 56 MiB "
        "at 100,000 objects", (on - off) if on is not None and off is not None else None,
        lambda v: v <= 56)
    add("bulk_put at least 2x faster than py sqlite3 (py/ours >= 2)", ratio("bulk_put", "py"),
        lambda v: v >= 2.0)
    add("bulk_put within 1.5x of C sqlite3 (ours/C <= 1.5)",
        (1 / ratio("bulk_put", "c")) if ratio("bulk_put", "c") else None, lambda v: v <= 1.5)
    add("query_all (rows into row dictionaries) at least 2x faster than py sqlite3",
        ratio("query_all", "py"), lambda v: v >= 2.0)
    for workload in WORKLOADS:
        if workload in workloads:
            add(f"{workload} faster than SQLAlchemy (sa/ours > 1)", ratio(workload, "sa"),
                lambda v: v > 1.0)
    add("build_select faster than SQLAlchemy with its compiled-statement cache (sa/ours > 1)",
        ratio("build_select", "sa_cached"), lambda v: v > 1.0)
    return out


def pg_targets(workloads: dict, module) -> list:
    def ratio(workload, peer, key="ratio_to_ours"):
        return workloads.get(workload, {}).get(key, {}).get(peer)

    return [{"target": text, "value": value,
             "status": "n/a" if value is None else ("PASS" if ok(value) else "MISS")}
            for text, value, ok in module.targets(ratio)]


def _fmt_time(seconds, unit: str) -> str:
    if seconds is None:
        return "-"
    if unit == "s/statement":
        return f"{seconds * 1e6:.1f} us ({1 / seconds / 1000:.1f}k/s)"
    if seconds >= 1:
        return f"{seconds:.3f} s"
    return f"{seconds * 1000:.1f} ms"


def render(report: dict) -> str:
    meta = report["meta"]
    rounds = meta.get("rounds", 1)
    taken = (f"{meta['runs']} runs each" if rounds == 1 else
             f"{rounds * meta['runs']} runs each (SQLite: the peers taking turns, {rounds} rounds of {meta['runs']})")
    lines = [f"Stores vs peers: median of {taken}; "
             f"(x.xx) = peer time / our time, above 1 means ours is faster",
             f"python {meta['python']}, sqlite {meta['sqlite']}, SQLAlchemy {meta['sqlalchemy']}, "
             f"{meta['cpus']} cpus{', quick run' if meta['quick'] else ''}",
             "SQLite stores and the PostgreSQL state store: 'ours' runs with the stores' "
             "defaults (revert recording on), 'ours, revert off' with recording off"
             + (f"; PostgreSQL version stores: revert recording "
                f"{meta['revert_recording']['postgresql']}"
                if isinstance(meta.get("revert_recording"), dict) else "")]
    for store, body in report["stores"].items():
        workloads = body["workloads"]
        peers = [p for p in PEERS if any(p in w["peers"] for w in workloads.values())]
        header = ["workload", "size"] + [("ours " + store) if p == "ours" else LABELS[p] for p in peers]
        rows = [header]
        for workload, entry in workloads.items():
            row = [workload, entry["size"]]
            for peer in peers:
                res = entry["peers"].get(peer)
                if res is None:
                    row.append("-")
                elif "error" in res:
                    row.append("ERROR")
                else:
                    text = _fmt_time(res["median"], entry["unit"])
                    r = entry["ratio_to_ours"].get(peer)
                    if r:
                        text += f" ({r:.2f})"
                    row.append(text)
            rows.append(row)
        lines.append("")
        if not body["store_available"]:
            lines.append(f"(our {store} store could not be imported: its column is empty)")
        lines += _table(rows)
        mem_rows = [["peak memory", ""] + [("ours " + store) if p == "ours" else LABELS[p] for p in peers]]
        for workload in ("bulk_put", "put", "query_latest", "query_all"):
            if workload in workloads:
                row = [workload, "MiB peak (above start)"]
                for peer in peers:
                    res = workloads[workload]["peers"].get(peer)
                    if not res or "error" in res or res.get("peak_mib") is None:
                        row.append("-")
                    else:
                        row.append(f"{res['peak_mib']:.1f} ({res['peak_above_start_mib']:.1f})")
                mem_rows.append(row)
        if len(mem_rows) > 1:
            lines.append("")
            lines += _table(mem_rows)
        lines.append("")
        lines.append(f"targets ({store}):")
        for t in body["targets"]:
            value = "-" if t["value"] is None else f"{t['value']:.2f}"
            lines.append(f"  {t['status']:<4}  {t['target']}: {value}")
    if report["notes"]:
        lines.append("")
        lines.append("notes:")
        lines += [f"  - {n}" for n in report["notes"]]
    return "\n".join(lines)


def _table(rows) -> list:
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    out = []
    for k, r in enumerate(rows):
        out.append("  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w)
                             for i, (c, w) in enumerate(zip(r, widths))).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    return out


if __name__ == "__main__":
    sys.exit(main())
