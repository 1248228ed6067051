"""Runs one workload of one Python peer in this process and writes its result.

Invoked by bench/run.py as ``python3 bench/worker.py JOB.json``; every (peer, workload)
gets a fresh process, so memory peaks and warm-up are the peer's own.  Only the work
itself is timed: generating the rows, building the framework's inputs, copying the
empty database and opening the connection happen before the clock starts.
"""

from __future__ import annotations

import gc
import hashlib
import json
import re
import shutil
import sys
import time
import traceback


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as handle:
        match = re.search(rf"^{field}:\s+(\d+)", handle.read(), re.M)
    return int(match.group(1)) if match else -1


def _reset_peak() -> int:
    """Resets the process's peak resident size to the current one; returns that."""
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
    except OSError:
        pass
    return _status_kb("VmRSS")


def _page_check(page) -> dict:
    from .data import fnv1a

    first = page[0] if page else {}
    return {
        "page": len(page),
        "page_ids": fnv1a(row["_object_id"] for row in page),
        "digest": hashlib.sha1(json.dumps(page, sort_keys=True, default=repr).encode()).hexdigest(),
        "keys": list(first),
        "metadata_keys": list(first.get("_metadata", {})),
    }


def _timed(fn, mem: list):
    gc.collect()
    base = _reset_peak()
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    mem.append({"base_kb": base, "peak_kb": _status_kb("VmHWM")})
    return elapsed, result


def run(job: dict) -> dict:
    for entry in reversed(job.get("sys_path", [])):
        sys.path.insert(0, entry)
    from . import data

    peer_name, workload = job["peer"], job["workload"]
    if peer_name == "ours":
        from . import peer_ours as peer

        peer.setup(job["store"], job.get("revert", False))
    elif peer_name in ("py", "py_rec"):
        from . import peer_pure as peer
    elif peer_name == "sa":
        from . import peer_sa as peer
    else:
        raise ValueError(peer_name)

    times: list = []
    mem: list = []
    check: dict = {}
    runs = job["runs"]

    if workload in ("bulk_put", "put"):
        records = data.generate(job["objects"], 1, job["seed"])
        recording = {"recording": True} if peer_name == "py_rec" else {}
        prepared = peer.prepare(records, **recording)
        for run_index in range(runs):
            shutil.copyfile(job["template"], job["db"])
            state = peer.open_db(job["db"])
            if workload == "bulk_put":
                elapsed, _ = _timed(lambda: peer.bulk_put(state, prepared, job["batch"], **recording), mem)
            else:
                elapsed, _ = _timed(lambda: peer.put(state, prepared, **recording), mem)
            peer.close(state)
            times.append(elapsed)
        check = {"objects": len(records)}

    elif workload in ("query_latest", "query_all", "count"):
        offset, limit, min_age = job["offset"], job["limit"], job["min_age"]
        for run_index in range(runs):
            state = peer.open_db(job["query_db"])
            if peer_name == "ours":
                args = peer.read_args(workload, min_age, offset, limit)
                call = (lambda: peer.count(state, args)) if workload == "count" else (
                    lambda: peer.query(state, args))
            elif peer_name == "py":
                call = (lambda: peer.count(state, job["statement"], job["params"])) \
                    if workload == "count" else (
                    lambda: peer.query(state, job["statement"], job["params"],
                                       offset if workload == "query_latest" else None,
                                       limit if workload == "query_latest" else None))
            else:
                call = (lambda: peer.count(state, min_age)) if workload == "count" else (
                    lambda: peer.query(state, workload, job["store"], min_age, offset, limit))
            elapsed, result = _timed(call, mem)
            times.append(elapsed)
            check = {"count": result} if workload == "count" else _page_check(result)
            del result
            peer.close(state)

    elif workload == "build_select":
        count = job["build_count"]
        if peer_name == "ours":
            obj = peer.builder_object(job["store"])
            inputs = peer.build_inputs()
            peer.build_statements(obj, inputs, 10)
            for run_index in range(runs):
                elapsed, result = _timed(lambda: peer.build_statements(obj, inputs, count), mem)
                times.append(elapsed / count)
            check = {"statement": result[0], "params": [repr(v) for v in result[1]]}
        elif peer_name == "sa" and job.get("cached"):
            from . import workload as wl

            # As users get it: the statement built each time, its compiled form taken
            # from SQLAlchemy's compiled-statement cache.
            def build():
                return peer.build_and_compile_cached(wl.CONDITION_GROUPS, wl.ORDER_BY,
                                                     wl.PAGE_LIMIT, wl.PAGE_OFFSET)

            def cached_loop():
                out = None
                for _ in range(count):
                    out = build()
                return out

            build()
            for run_index in range(runs):
                elapsed, result = _timed(cached_loop, mem)
                times.append(elapsed / count)
            check = {"statement": result[0], "params": [repr(v) for v in result[1]]}
        elif peer_name == "sa":
            from . import workload as wl

            stmt = peer.build_statement(wl.CONDITION_GROUPS, wl.ORDER_BY, wl.PAGE_LIMIT, wl.PAGE_OFFSET)
            compile_ = peer.compile_statement

            def loop():
                out = None
                for _ in range(count):
                    out = compile_(stmt)
                return out

            compile_(stmt)
            for run_index in range(runs):
                elapsed, result = _timed(loop, mem)
                times.append(elapsed / count)
            check = {"statement": result[0], "params": [repr(v) for v in result[1]]}
        else:
            raise ValueError(f"{peer_name} does not build statements")

    elif workload == "capture":
        # The statements the store really sends for each read workload.
        captured = {}
        cls = peer.recording_class(job["store"])
        conn = peer.open_db(job["query_db"], cls)
        for name in ("query_latest", "query_all", "count"):
            cls.statements.clear()
            args = peer.read_args(name, job["min_age"], job["offset"], job["limit"])
            (peer.count if name == "count" else peer.query)(conn, args)
            selects = [(text, params) for text, params in cls.statements
                       if text.lstrip().upper().startswith("SELECT")]
            captured[name] = selects
        peer.close(conn)
        check = {"statements": captured}

    else:
        raise ValueError(workload)

    return {"times": times, "mem": mem, "check": check}


def main(argv) -> int:
    with open(argv[1]) as handle:
        job = json.load(handle)
    try:
        result = run(job)
    except BaseException as exc:  # reported to the orchestrator, which decides
        result = {"error": f"{type(exc).__name__}: {exc}", "traceback": traceback.format_exc()}
    with open(job["result"], "w") as handle:
        json.dump(result, handle, default=repr)
    return 0 if "error" not in result else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

