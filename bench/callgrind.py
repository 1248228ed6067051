#!/usr/bin/env python3
"""Instructions (callgrind) of the writes: the C program against our store.

    python3 bench/callgrind.py                  # bulk_put of 5,000 and put of 1,000 objects
    python3 bench/callgrind.py --objects 20000

Counts only the work itself: in the C program its timed function (`timed_writes`:
the statements, binding and JSON text), in our store the C++ of `bulk_put` / `put`
(everything below the Python call: copies, revert records, statements, JSON, SQLite).
Both write the same objects (seed 11) into copies of the same empty database. Our
store runs with its defaults (revert recording on) and with recording off. Needs
valgrind; builds the C program and the package as bench/run.py does.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))

import run as bench_run  # noqa: E402
from bench_lib import data  # noqa: E402

SEED = 11
OURS_FUNCTION = {"bulk_put": "orvane::store::bulk_put(*", "put": "orvane::store::put(*"}


def collected(argv, toggle: str) -> int:
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           f"--toggle-collect={toggle}", *argv], capture_output=True, text=True)
    match = re.search(r"Collected\s*:\s*([\d,]+)", proc.stderr)
    if proc.returncode != 0 or not match:
        raise RuntimeError(f"{' '.join(argv)} failed: {proc.stderr[-2000:]}")
    return int(match.group(1).replace(",", ""))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--objects", type=int, default=5000, help="objects of bulk_put [5000]")
    p.add_argument("--put-objects", type=int, default=1000, help="objects of put [1000]")
    p.add_argument("--batch", type=int, default=500)
    p.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    p.add_argument("--no-build", action="store_true")
    args = p.parse_args()

    peer_build = args.build_dir / "bench_peer"
    bench_run.cmake_build(BENCH, peer_build)
    if not args.no_build:
        bench_run.cmake_build(ROOT, args.build_dir, f"-DPython_EXECUTABLE={sys.executable}")
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane-callgrind-") as tmp:
        work = Path(tmp)
        template = work / "template.db"
        bench_run.make_template(template)
        for workload, count in (("bulk_put", args.objects), ("put", args.put_objects)):
            dataset = work / f"{workload}.dataset"
            data.write_dataset(str(dataset), data.generate(count, 1, SEED))
            c = collected([str(peer_build / "sqlite_peer"), workload, "--runs", "1",
                           "--template", str(template), "--db", str(work / "c.db"),
                           "--dataset", str(dataset), "--batch", str(args.batch)],
                          "*timed_writes*")
            ours = {}
            for revert in (True, False):
                argv = [sys.executable, str(BENCH / "profile.py"), workload, "--build-dir",
                        str(args.build_dir), "--objects", str(count), "--batch", str(args.batch)]
                ours[revert] = collected(argv + (["--revert"] if revert else []),
                                         OURS_FUNCTION[workload])
            rows.append((workload, count, c, ours[True], ours[False]))

    print("instructions (callgrind) of the writes; per object in brackets")
    print(f"{'workload':<9} {'objects':>7} {'C sqlite3':>22} {'ours, revert on':>30} "
          f"{'ours, revert off':>30}")
    for workload, count, c, on, off in rows:
        def cell(n):
            return f"{n:,} ({n // count:,})"
        print(f"{workload:<9} {count:>7} {cell(c):>22} {cell(on) + f' x{on / c:.2f}':>30} "
              f"{cell(off) + f' x{off / c:.2f}':>30}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
