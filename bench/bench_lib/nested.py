"""Conditions on a value at a nested JSON path (`bench/run.py --nested`): the store's
`count` and `query` with one nested condition of each kind (numbers, booleans, texts;
selective and wide), on PostgreSQL `json` and `jsonb` columns and on SQLite, side by
side with the same statement run by hand with the plain cast in place of the store's
condition (`cast(... as integer) = %s`, as the store wrote it before it compared by kind)
and with a hand-written exact condition, and with the store of another build
(`--compare-dir`, say main's) on the same tables.

Each target runs in a process of its own: ours and the other build through the store
(rows made into dictionaries), the hand-written statements through psycopg 3 and
sqlite3 (rows fetched as tuples); on SQLite the store runs once more in that process, taking
turns with them ("ours, same process"), and their ratios are to that. The rows: `--nested-objects` objects of one class
version, `data = {"n": i % 1000, "f": i % 2 == 0, "s": "s<i % 1000>", ...}`, each with its
metadata row. The targets take turns, round after round (`--rounds`), each running every
condition `--runs` times after one warm-up: a slower stretch of the machine then falls on
every target alike; the figure is the median of all its runs: on PostgreSQL in wall time,
on SQLite, which works in the process, in the process's CPU time.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent
ROOT = BENCH.parent

CLASS_VERSION = "1"
# (name, condition as Q keywords, key, cast of the plain form, value)
CONDITIONS = [
    ("number eq, selective", {"data__n": 5}, "n", "integer", 5),
    ("number gt, wide", {"data__n__gt": 500}, "n", "integer", 500),
    ("boolean eq, wide", {"data__f": True}, "f", "boolean", True),
    ("text eq, selective", {"data__s": "s5"}, "s", "text", "s5"),
]
OPS = ("count", "query")
# (label, engine, column type of `data`, class name)
PLACES = [("PostgreSQL jsonb", "postgres", "jsonb", "NestB"),
          ("PostgreSQL json", "postgres", "json", "NestJ"),
          ("SQLite JSON", "sqlite", "JSON", "NestS")]
SENTINEL = "condition-goes-here"


def _record(i):
    return {"n": i % 1000, "f": i % 2 == 0, "s": f"s{i % 1000}", "x": (i % 1000) + 0.5,
            "city": f"city {i % 97}", "tags": ["a", "b", "c"], "sub": {"z": i, "w": "x" * 20}}


# ---- the hand-written conditions --------------------------------------------------------------
def plain(engine, column, key, cast, jsonb_own=False):
    if engine == "sqlite":
        return f"cast(json_extract(data, '$.{key}') as {cast}) = ?"
    if jsonb_own:
        return f"cast(t1.\"data\"->>'{key}' as {cast}) = %s"
    return f"cast(t1.\"data\"::json->>'{key}' as {cast}) = %s"


def exact(engine, column, key):
    if engine == "sqlite":
        at = f"data, '$.{key}'"
        forms = {"integer": f"CASE WHEN json_type({at}) IN ('integer', 'real') THEN json_extract({at}) END",
                 "boolean": f"CASE json_type({at}) WHEN 'true' THEN 1 WHEN 'false' THEN 0 END",
                 "text": f"CASE WHEN json_type({at}) = 'text' THEN json_extract({at}) END"}
        return forms, "?"
    ref, text = f"t1.\"data\"->'{key}'", f"t1.\"data\"->>'{key}'"
    typeof = "jsonb_typeof" if column == "jsonb" else "json_typeof"
    number = f"({ref})::numeric" if column == "jsonb" else f"({text})::numeric"
    boolean = ref if column == "jsonb" else f"({ref})::text"
    forms = {"integer": f"CASE WHEN {typeof}({ref}) = 'number' THEN {number} END",
             "boolean": f"CASE {boolean} WHEN 'true' THEN true WHEN 'false' THEN false END",
             "text": f"CASE WHEN {typeof}({ref}) = 'string' THEN {text} END"}
    return forms, "%s"


def hand_conditions(engine, column):
    """name -> {peer: (condition text, parameter)} of the hand-written peers."""
    made = {}
    for name, kwargs, key, cast, value in CONDITIONS:
        op = ">" if "__gt" in next(iter(kwargs)) else "="
        forms, marker = exact(engine, column, key)
        param = int(value) if engine == "sqlite" and isinstance(value, bool) else value
        peers = {"plain": (plain(engine, column, key, cast).replace(" = ", f" {op} "), param),
                 "exact": (f"{forms[cast]} {op} {marker}", param)}
        if column == "jsonb":
            peers["plain, jsonb's own"] = (plain(engine, column, key, cast, True).replace(" = ", f" {op} "), param)
        made[name] = peers
    return made


# ---- worker -----------------------------------------------------------------------------------
def _store(job):
    sys.path[:0] = job["sys_path"]
    from orvane_utils.classes.version_manager import ClassVersionManager

    for _, _, _, class_name in PLACES:
        ClassVersionManager.register_class_versions(class_name, [CLASS_VERSION])
    if job["engine"] == "sqlite":
        from orvane_data.connections.implementations.morrible import SqliteHistoricalConnection as cls
        conn = cls()
        conn.connect(job["sqlite"])
    else:
        from orvane_data.connections.implementations.pellagor import PostgresHistoricalConnection as cls
        conn = cls()
        conn.connect(**job["postgres"])
    conn.prepare_connection()
    return conn


def _address(class_name, object_id=""):
    from orvane_utils.models.data_models.address import Address

    return Address(class_name=class_name, class_version=CLASS_VERSION, object_id=object_id,
                   object_version="1" if object_id else "")


def _fill(job):
    conn = _store(job)
    class_name = job["class_name"]
    manager = conn.table_schema_manager
    manager.create_table(class_name, CLASS_VERSION, {"name": "text" if job["engine"] == "postgres" else "TEXT",
                                                     "data": job["column"]})
    meta_address = _metadata_address()
    for start in range(0, job["objects"], 1000):
        items, metas = [], []
        for i in range(start, min(start + 1000, job["objects"])):
            where = _address(class_name, f"{class_name}-{i}")
            items.append((where, {"name": f"o{i}", "data": _record(i)}))
            metas.append((meta_address.model_copy(update={"object_id": where.to_string()}),
                          {"address": where.model_dump(mode="json"), "prior_version": None,
                           "is_deleted": False, "created_at": 1700000000}))
        conn.begin()
        conn.bulk_put(items)
        conn.bulk_put(metas)
        conn.commit()
        conn.on_transaction_complete()
    return {"table": manager.resolve_table_name(_address(class_name))}


def _metadata_address():
    from orvane_utils.models.data_models.address import Address

    return Address.from_string("#metadata")


def _timed(fn, runs, clock=time.perf_counter):
    """The times of `runs` calls after one warm-up, and what the last gave."""
    fn()
    times = []
    for _ in range(runs):
        started = clock()
        result = fn()
        times.append(clock() - started)
    return times, result


def _clock(job):
    """SQLite works in the process: its CPU time, which other work on the machine moves
    little; a PostgreSQL statement's time is the server's, in wall time."""
    return time.process_time if job["engine"] == "sqlite" else time.perf_counter


def _ours(job):
    from orvane_utils.query.utils import Q

    conn = _store(job)
    where = _address(job["class_name"])
    out = {}
    for name, kwargs, *_ in CONDITIONS:
        condition = Q(**kwargs)
        out[name] = {"count": _timed(lambda: conn.count(where, conditions=condition), job["runs"], _clock(job)),
                     "query": _timed(lambda: len(conn.query(where, conditions=condition)), job["runs"],
                                     _clock(job))}
    return out


def _hand(job):
    """The store's statements with the hand-written condition in place of one on a plain
    field, run through the engine's own Python client."""
    from orvane_utils.query.utils import Q

    conn = _store(job)
    table = job["table"]
    sentinel = Q(name=SENTINEL)
    piece, _ = conn._get_conditions_statement(table, sentinel, use_internal_meta_tables=True)
    statements = {"count": conn._build_count_statement(table, sentinel, use_internal_meta_tables=True),
                  "query": conn._build_select_statement(table, None, sentinel, None, None,
                                                        use_internal_meta_tables=True)}
    if job["engine"] != "sqlite":
        conn.disconnect()
    if job["engine"] == "sqlite":
        import sqlite3

        db = sqlite3.connect(job["sqlite"])
        run = lambda text, params: db.execute(text, params).fetchall()  # noqa: E731
    else:
        import psycopg

        p = dict(job["postgres"])
        p["dbname"] = p.pop("database")
        db = psycopg.connect(**p, autocommit=True)
        run = lambda text, params: db.execute(text, params).fetchall()  # noqa: E731
    out = {}
    kwargs_of = {name: kwargs for name, kwargs, *_ in CONDITIONS}
    where = _address(job["class_name"])
    for name, peers in hand_conditions(job["engine"], job["column"]).items():
        out[name] = {}
        for op, (statement, params) in statements.items():
            calls = {}
            for peer, (text, param) in peers.items():
                made = statement.replace(piece, text)
                values = [param if v == SENTINEL else v for v in params]
                calls[peer] = lambda made=made, values=values: run(made, values)
            if job["engine"] == "sqlite":
                # SQLite works in this process: the store runs here too, the calls taking
                # turns, so that each ratio holds whatever else the machine does.
                condition = Q(**kwargs_of[name])
                calls["ours, same process"] = (
                    (lambda: [(conn.count(where, conditions=condition),)]) if op == "count"
                    else (lambda: conn.query(where, conditions=condition)))
            times = {peer: [] for peer in calls}
            got = {peer: call() for peer, call in calls.items()}
            for _ in range(job["runs"]):
                for peer, call in calls.items():
                    started = _clock(job)()
                    call()
                    times[peer].append(_clock(job)() - started)
            for peer, rows in got.items():
                out[name].setdefault(peer, {})[op] = (times[peer], rows[0][0] if op == "count" else len(rows))
    return out


def worker(job_path):
    job = json.loads(Path(job_path).read_text())
    result = {"fill": _fill, "ours": _ours, "hand": _hand}[job["mode"]](job)
    Path(job["result"]).write_text(json.dumps(result))


# ---- runner -----------------------------------------------------------------------------------
def run(args, work: Path, ours_path: list, log) -> dict:
    """Fills the tables, times every target; returns {place: {condition: {op: {target: (s, n)}}}}."""
    sys.path.insert(0, str(ROOT / "tests"))
    from pg_server import PgServer

    server = PgServer().start()
    postgres = {"host": "127.0.0.1", "port": server.port, "user": server.user,
                "password": server.password, "database": server.database}
    base = {"postgres": postgres, "sqlite": str(work / "nested.db"), "runs": args.runs,
            "objects": args.nested_objects}
    serial = [0]

    def job(**kwargs):
        serial[0] += 1
        spec = dict(base, **kwargs, result=str(work / f"nested-{serial[0]}.json"))
        path = work / f"nested-job-{serial[0]}.json"
        path.write_text(json.dumps(spec))
        proc = subprocess.run([sys.executable, __file__, str(path)], capture_output=True, text=True)
        if proc.returncode:
            raise RuntimeError(f"{spec['mode']} failed: {proc.stderr[-3000:]}")
        return json.loads(Path(spec["result"]).read_text())

    builds = {"ours": ours_path}
    if args.compare_dir:
        builds[args.compare_label] = [str(args.compare_dir), str(ROOT / "framework")]
    results = {}

    def add(place, name, op, target, figure):
        times, rows = figure
        kept = place[name][op].setdefault(target, [[], rows])
        kept[0] += times
        if kept[1] != rows:
            kept[1] = f"{kept[1]}/{rows}"

    try:
        for label, engine, column, class_name in PLACES:
            log(f"[nested] {label}: writing {args.nested_objects} objects ...")
            table = job(mode="fill", engine=engine, column=column, class_name=class_name,
                        sys_path=ours_path)["table"]
            place = results[label] = {name: {op: {} for op in OPS} for name, *_ in CONDITIONS}
            for round_ in range(args.rounds):
                for build, path in builds.items():
                    log(f"[nested] {label}: {build} (round {round_ + 1} of {args.rounds}) ...")
                    got = job(mode="ours", engine=engine, column=column, class_name=class_name,
                              sys_path=path)
                    for name, ops in got.items():
                        for op, figure in ops.items():
                            add(place, name, op, build, figure)
                log(f"[nested] {label}: by hand (round {round_ + 1} of {args.rounds}) ...")
                got = job(mode="hand", engine=engine, column=column, class_name=class_name, table=table,
                          sys_path=ours_path)
                for name, peers in got.items():
                    for peer, ops in peers.items():
                        for op, figure in ops.items():
                            add(place, name, op, peer, figure)
            for ops in place.values():
                for figures in ops.values():
                    for target, (times, rows) in figures.items():
                        figures[target] = (statistics.median(times), rows)
    finally:
        server.stop()
    return results


def render(results: dict) -> str:
    lines = []
    for label, conditions in results.items():
        targets = list(next(iter(next(iter(conditions.values())).values())))
        lines.append(f"\n{label:<24}" + "".join(f"{t:>22}" for t in targets))
        for name, ops in conditions.items():
            for op, figures in ops.items():
                ours = figures["ours"][0]
                # The peers of SQLite beside the store run in their process.
                here = figures.get("ours, same process", (ours,))[0]
                cells = []
                for t in targets:
                    seconds, rows = figures[t]
                    cell = f"{seconds * 1000:.1f} ms"
                    if t != "ours":
                        base = here if t in ("plain", "exact") else ours
                        cell += f" ({seconds / base:.2f})"
                    cells.append(f"{cell:>22}")
                lines.append(f"{name + ' ' + op:<24}" + "".join(cells) + f"   rows {figures['ours'][1]}")
        mismatched = [f"{name} {op}: {t} {f[1]}" for name, ops in conditions.items() for op, figs in ops.items()
                      for t, f in figs.items() if t in ("ours", "exact") and f[1] != figs["ours"][1]]
        if mismatched:
            lines.append("  rows differ: " + "; ".join(mismatched))
    return "\n".join(lines)


if __name__ == "__main__":
    worker(sys.argv[1])
