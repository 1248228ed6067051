"""Benchmark harness of the SQLite stores (see bench/run.py)."""
