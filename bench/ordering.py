#!/usr/bin/env python3
"""Orderings of the PostgreSQL state store, whose rows come in the server's order.

    ORVANE_BUILD_DIR=build/dev .venv/bin/python bench/ordering.py --rows 50000 --runs 7

One class table of --rows objects on a PostgreSQL server started for the run: `score`
(double precision, every tenth NULL) and `data` (json, or --column jsonb) whose key `n` holds an int, a
float, a text, null or nothing (one row in ten each for the last four kinds). Each
query runs --runs times; printed are the medians of its time in the engine (EXPLAIN
ANALYZE of the statement the store sends, its "Execution Time") and through the store
(`query`, rows into dictionaries), for:
        nested page     OrderBy("data__n"), a page of 100 rows at offset 1000
        nested all      OrderBy("data__n"), every row
        plain page      OrderBy("score"), a page of 100 rows at offset 1000
Run it with two builds (ORVANE_BUILD_DIR) to set one commit beside another.
"""

from __future__ import annotations

import argparse
import random
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def value(i: int, rng: random.Random):
    kind = i % 10
    if kind == 0:
        return None
    if kind == 1:
        return "missing"
    if kind == 2:
        return str(rng.randint(-1000, 1000))  # a text that looks like a number
    if kind == 3:
        return rng.uniform(-1e6, 1e6)
    return rng.randint(-10**6, 10**6)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=50000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--column", choices=["json", "jsonb"], default="json")
    args = parser.parse_args()
    from iceberg import setup_paths  # the build's modules first (ORVANE_BUILD_DIR)

    setup_paths()
    sys.path.insert(0, str(ROOT / "tests"))

    import psycopg
    from pg_server import PgServer

    from orvane_data.connections.implementations.kestrune import PostgresStateConnection
    from orvane_utils.models.data_models.address import Address
    from orvane_utils.query.data_models.order_by import OrderBy
    from orvane_utils.query.data_models.paginator import NumberPaginator

    server = PgServer().start()
    try:
        database = server.create_database("ordering_bench")
        store = PostgresStateConnection()
        store.connect(host="127.0.0.1", port=server.port, user=server.user, password=server.password,
                      database=database)
        table = store.table_schema_manager.create_table("Person", {"score": "double precision",
                                                                   "data": args.column})
        rng = random.Random(7)
        items = []
        for i in range(args.rows):
            where = Address(class_name="Person", class_version="1", object_id=f"o{i:06d}", object_version="1")
            n = value(i, rng)
            data = {} if n == "missing" else {"n": n}
            items.append((where, {"score": None if i % 10 == 5 else rng.random(), "data": data,
                                  "_metadata": {"address": where.model_dump(mode="json"),
                                                "next_version": None}}))
        store.begin()
        for start in range(0, len(items), 1000):
            store.bulk_insert(items[start:start + 1000])
        store.commit()
        store.on_transaction_complete()
        with psycopg.connect(server.dsn(database), autocommit=True) as con:
            con.execute(f'VACUUM ANALYZE "{table}"')

        everything = Address(class_name="Person", class_version="1")
        queries = [
            ("nested page", [OrderBy("data__n")], NumberPaginator(limit=100, offset=1000)),
            ("nested all", [OrderBy("data__n")], None),
            ("plain page", [OrderBy("score")], NumberPaginator(limit=100, offset=1000)),
        ]
        print(f"{args.rows} rows, data {args.column}, medians of {args.runs} runs")
        print(f"{'query':<14}{'engine':>12}{'store':>12}  rows")
        # The statements as the store sends them (built for the column types it reads from
        # the table's description), seen by a connection whose execute notes them.
        class Noting(PostgresStateConnection):
            def execute(self, statement, *args):
                self.sent.append((statement, *args))
                return super().execute(statement, *args)

        noting = Noting()
        noting.sent = []
        noting.connect(host="127.0.0.1", port=server.port, user=server.user, password=server.password,
                       database=database)
        with psycopg.connect(server.dsn(database), autocommit=True) as con:
            for name, order_by, page in queries:
                noting.sent.clear()
                noting.query(everything, pagination=page, order_by=order_by)
                text, *params = next(s for s in reversed(noting.sent)
                                     if " ORDER BY " in s[0] and "information_schema" not in s[0])
                if len(params) == 1 and isinstance(params[0], (list, tuple)):
                    params = list(params[0])
                engine, through = [], []
                for _ in range(args.runs):
                    plan = con.execute("EXPLAIN (ANALYZE, FORMAT JSON) " + text, params).fetchone()[0]
                    engine.append(plan[0]["Execution Time"] / 1000)
                    t0 = time.perf_counter()
                    rows = store.query(everything, pagination=page, order_by=order_by)
                    through.append(time.perf_counter() - t0)
                print(f"{name:<14}{statistics.median(engine) * 1000:>9.1f} ms"
                      f"{statistics.median(through) * 1000:>9.1f} ms  {len(rows)}")
        store.disconnect()
        noting.disconnect()
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
