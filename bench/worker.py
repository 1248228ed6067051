"""Entry of one benchmark worker process (see bench_lib/worker.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lib.worker import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv))
