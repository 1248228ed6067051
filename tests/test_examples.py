"""Every program of examples/ runs as a user runs it, in a process of its own, against
the test run's servers, and prints what the README's output block of it shows: line for
line, the paths of the run written as the README writes them."""
import getpass
import os
import re
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
README = EXAMPLES.parent / "README.md"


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


def quickstart_folder(request, tmp_path):
    # TMPDIR: the program's folder goes under this test's own directory
    return [], {"TMPDIR": str(tmp_path)}


# (program, its arguments and variables, runs in a row, what its output shows of the run:
# the path the run used written as the README writes it)
CASES = [
    pytest.param("quickstart.py", quickstart_folder, 2,
                 lambda tmp_path: {str(tmp_path / f"orvane-quickstart-{getpass.getuser()}"):
                                   "/tmp/orvane-quickstart-root"}, id="quickstart"),
    pytest.param("pg_historical.py", pg_historical, 2, lambda tmp_path: {}, id="pg_historical"),
    pytest.param("immutable.py", in_folder, 1,
                 lambda tmp_path: {str(tmp_path / "data" / "example.db"): "/tmp/orders.db"},
                 id="immutable"),
    pytest.param("pg_state.py", pg_state, 2, lambda tmp_path: {}, id="pg_state"),
    pytest.param("locks.py", redis, 1, lambda tmp_path: {}, id="locks"),
    pytest.param("sqlite_state_tables.py", in_folder, 1,
                 lambda tmp_path: {str(tmp_path / "data" / "example.db"): "/tmp/state.db"},
                 id="sqlite_state_tables"),
    pytest.param("iceberg.py", spark_folder, 1,
                 lambda tmp_path: {str(tmp_path / "spark"): "/tmp/iceberg-trips"}, id="iceberg",
                 marks=pytest.mark.spark),
]


# Lines that Spark prints itself on standard output as its JVM starts, not the program:
# Ivy's, as it fetches the packages (":: loading settings :: url = ...").
SPARK_LINE = re.compile(r":: [\w ]+ ::")


def readme_outputs():
    """The README's output blocks (fences without a language), each under the example
    program that the text before it (its command included) names last."""
    blocks, program, block, in_code = {}, None, None, False
    for line in README.read_text().splitlines():
        if block is not None:
            if line.startswith("```"):
                blocks.setdefault(program, []).append(block)
                block = None
            else:
                block.append(line)
        elif line.startswith("```"):
            if in_code:
                in_code = False
            elif line == "```":
                block = []
            else:
                in_code = True
        elif named := re.findall(r"examples/(\w+\.py)", line):
            program = named[-1]
    return blocks


def test_readme_opens_with_its_title_and_the_two_commands():
    lines = README.read_text().splitlines()
    assert lines[0].startswith("# orvane_data"), lines[0]
    assert lines[2] == "```sh"


def test_every_output_block_is_an_example_that_runs():
    assert {program: len(blocks) for program, blocks in readme_outputs().items()} == {
        case.values[0]: 1 for case in CASES}


@pytest.mark.parametrize("program, settings, runs, shown", CASES)
def test_example(request, tmp_path, program, settings, runs, shown):
    (expected,) = readme_outputs()[program]
    args, variables = settings(request, tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **variables)
    for _ in range(runs):  # a run again (a user's second try) works as well
        result = subprocess.run([sys.executable, str(EXAMPLES / program), *args], env=env,
                                capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, result.stderr[-3000:]
        lines = result.stdout.splitlines()
        if program == "iceberg.py":  # Spark prints lines of its own as its JVM starts
            assert not [line for line in expected if SPARK_LINE.match(line)]
            lines = [line for line in lines if not SPARK_LINE.match(line)]
        else:
            assert result.stderr == ""
        for path, as_shown in shown(tmp_path).items():
            lines = [line.replace(path, as_shown) for line in lines]
        assert lines == expected, result.stdout
