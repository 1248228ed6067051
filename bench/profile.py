#!/usr/bin/env python3
"""Runs one workload of our store once, in this process, for a profiler.

    perf record -g -o perf.data python3 bench/profile.py bulk_put --build-dir build/prof
    valgrind --tool=callgrind python3 bench/profile.py query_all --build-dir build/prof --objects 2000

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


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("workload", choices=["bulk_put", "put", "query_latest", "query_all", "count",
                                         "build_select"])
    p.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    p.add_argument("--store", choices=["historical", "immutable"], default="historical")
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
    from bench_lib import data, peer_ours, peer_pure
    import run as bench_run

    peer_ours.setup(args.store, args.revert)
    work = Path(tempfile.mkdtemp(prefix="orvane-profile-"))
    try:
        template = work / "template.db"
        bench_run.make_template(template)
        if args.workload in ("bulk_put", "put"):
            prepared = peer_ours.prepare(data.generate(args.objects, 1, 11))
        elif args.workload != "build_select":
            shutil.copyfile(template, work / "query.db")
            con = peer_pure.open_db(str(work / "query.db"))
            peer_pure.bulk_put(con, data.generate(args.objects, 3, 31), args.batch)
            con.close()
            read_args = peer_ours.read_args(args.workload, 30, 1000, 500)
        else:
            obj = peer_ours.builder_object(args.store)
            inputs = peer_ours.build_inputs()
        total = 0.0
        for _ in range(args.repeat):
            if args.workload in ("bulk_put", "put"):
                db = work / "w.db"
                shutil.copyfile(template, db)
                conn = peer_ours.open_db(str(db))
            elif args.workload != "build_select":
                conn = peer_ours.open_db(str(work / "query.db"))
            print("start", file=sys.stderr, flush=True)
            gc.collect()
            if args.gc_off:
                gc.disable()
            _perf(args.perf_control, "enable")
            t0 = time.perf_counter()
            result = None  # freed after the window, as in the benchmark
            if args.workload == "bulk_put":
                peer_ours.bulk_put(conn, prepared, args.batch)
            elif args.workload == "put":
                peer_ours.put(conn, prepared)
            elif args.workload == "count":
                result = peer_ours.count(conn, read_args)
            elif args.workload == "build_select":
                result = peer_ours.build_statements(obj, inputs, args.objects)
            else:
                result = peer_ours.query(conn, read_args)
            total += time.perf_counter() - t0
            _perf(args.perf_control, "disable")
            gc.enable()
            del result
            print("stop", file=sys.stderr, flush=True)
            if args.workload != "build_select":
                peer_ours.close(conn)
        print(f"{args.workload}: {total / args.repeat:.4f} s per run", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
