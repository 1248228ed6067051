"""Entry of one PostgreSQL benchmark worker process (see bench_lib/pg.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lib.pg import worker_main  # noqa: E402

if __name__ == "__main__":
    sys.exit(worker_main(sys.argv))
