#!/usr/bin/env python3
"""An IN condition of the Iceberg store, timed in the engine.

    ORVANE_BUILD_DIR=build/dev .venv/bin/python bench/iceberg_in.py --rows 50000 --runs 7

One Iceberg table of --rows rows (`b` bigint, `s` string: the row's number and its text)
in a local Spark session in a temporary directory. For IN lists of 1, 10, 100 and 1,000
items (numbers spread over the rows, or their texts), the condition the store builds
(`_get_conditions_statement` of `Q(b__in=...)`, `Q(s__in=...)`) is sent in
`SELECT count(*) FROM <table> WHERE <condition>` with its named values; printed are the
medians of --runs runs. Run it with two builds (ORVANE_BUILD_DIR) to set one commit beside
another. Needs PySpark 3.5 (requirements/spark.txt); the Iceberg runtime comes from
SPARK_JARS_PACKAGES (default: the packages the tests use).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=50000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    from iceberg import PACKAGES, setup_paths  # the build's modules first (ORVANE_BUILD_DIR)

    setup_paths()
    os.environ.setdefault("SPARK_JARS_PACKAGES", PACKAGES)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from orvane_data.connections.implementations.floemark import IcebergHistoricalConnection
    from orvane_utils.query.utils import Q

    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)
        store = IcebergHistoricalConnection()
        store.connect(app_name="bench-in", configs={"spark.ui.enabled": "false",
                                                    "spark.ui.showConsoleProgress": "false"})
        table = "orvane.orvane.bench_in"
        store.execute(f"CREATE TABLE {table} (b bigint, s string) USING iceberg")
        store.execute(f"INSERT INTO {table} SELECT id, CAST(id AS STRING) FROM range({args.rows})")
        print(f"count(*) with an IN, {args.rows} rows, medians of {args.runs} runs (ms)")
        for n in (1, 10, 100, 1000):
            numbers = list(range(0, args.rows, max(1, args.rows // n)))[:n]
            line = f"  {n:5d} items:"
            for field, items in (("b", numbers), ("s", [str(i) for i in numbers])):
                text, values = store._get_conditions_statement(Q(**{field + "__in": items}))
                statement = f"SELECT count(*) AS n FROM {table} WHERE {text}"

                def run():
                    return store.execute(statement, values).collect()[0].n

                assert run() == len(items)
                times = []
                for _ in range(args.runs):
                    start = time.perf_counter()
                    run()
                    times.append(time.perf_counter() - start)
                kind = "bigint" if field == "b" else "string"
                line += f"  {kind} {statistics.median(times) * 1000:7.0f}"
            print(line, flush=True)
        store.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
