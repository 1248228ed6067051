"""Every program of examples/ runs as a user runs it, in a process of its own, against
the test run's servers, and prints what the README shows."""
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def fresh_database(pg_server):
    return pg_server.create_database("ex_" + uuid.uuid4().hex[:12])


def pg_historical(request, tmp_path):
    server = request.getfixturevalue("pg_server")
    return [], server.environ(fresh_database(server))


def pg_state(request, tmp_path):
    server = request.getfixturevalue("pg_server")
    return [], {name.replace("POSTGRES_", "POSTGRES_STATE_", 1): value
                for name, value in server.environ(fresh_database(server)).items()}


def redis(request, tmp_path):
    return [], {"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(request.getfixturevalue("redis_server").port)}


def in_folder(request, tmp_path):
    return [str(tmp_path / "data" / "example.db")], {}


def spark_folder(request, tmp_path):
    return [str(tmp_path / "spark")], {}


# (program, its arguments and variables, runs in a row, lines its output holds in order)
CASES = [
    pytest.param("pg_historical.py", pg_historical, 2, [
        "versions stored: 2",
        "latest: 2 Final 480 ['idea', 'done']",
        "  its metadata: ['address', 'class_meta_schema_reference', 'class_schema_reference', "
        "'class_schema_type', 'created_at', 'is_deleted', 'next_version', 'object_id', "
        "'object_version', 'prior_version', 'reference_to', 'referenced_by', 'transaction', "
        "'updated_at']"], id="pg_historical"),
    pytest.param("immutable.py", in_folder, 1, [
        "columns: ['amount_eur', 'buyer', 'note']",
        "stored:  [(99.5, 'Kim', 'gift wrap')]",
        "read back: {'total': 99.5, 'customer': 'Kim', 'note': 'gift wrap', '_object_id': 'o-17'}"],
        id="immutable"),
    pytest.param("pg_state.py", pg_state, 2, [
        "members: 2",
        "  Bob: 30 points, Rome",
        "  Ann: 12 points, Oslo",
        "in Oslo: ['Ann']",
        "row keys: ['_metadata', '_object_id', '_object_version', 'name', 'points', 'profile', 'team']"],
        id="pg_state"),
    pytest.param("locks.py", redis, 1, [
        "thread lock: balance 10000",
        "redis lock: first takes it: True",
        "redis lock: second, one attempt: False",
        "redis lock: second after release: True"], id="locks"),
    pytest.param("sqlite_state_tables.py", in_folder, 1, [
        "register version 1: parkingSpot created",
        "  columns [('level', 'INTEGER'), ('label', 'TEXT'), ('partition_key', 'TEXT')]",
        "  indexes ['parkingSpot_level_idx']",
        "register version 2: parkingSpot updated",
        "  columns [('level', 'INTEGER'), ('label', 'TEXT'), ('partition_key', 'TEXT'), "
        "('covered', 'INTEGER'), ('sensors', 'JSON')]",
        "  indexes ['parkingSpot_level_idx']",
        "after unregister: True"], id="sqlite_state_tables"),
    pytest.param("iceberg.py", spark_folder, 1, [
        "versions stored: 2",
        "latest: 2 Nice 930 {'Dijon': 1, 'Lyon': 2}"], id="iceberg", marks=pytest.mark.spark),
]


@pytest.mark.parametrize("program, settings, runs, expected", CASES)
def test_example(request, tmp_path, program, settings, runs, expected):
    args, variables = settings(request, tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **variables)
    for _ in range(runs):  # a run again (a user's second try) works as well
        result = subprocess.run([sys.executable, str(EXAMPLES / program), *args], env=env,
                                capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, result.stderr[-3000:]
        lines = result.stdout.splitlines()
        found = [line for line in lines if line in expected]
        assert found == expected, result.stdout
        if program != "iceberg.py":  # Spark writes its own start-up lines there
            assert result.stderr == ""
