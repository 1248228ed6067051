"""The quick start program runs and prints what the README shows."""
import os
import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def test_quickstart_output(tmp_path):
    # TMPDIR: the program's folder goes under this test's own directory
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    result = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True, env=env,
                            check=True)
    lines = result.stdout.splitlines()
    assert result.stderr == ""
    assert lines[0] == f"database: {tmp_path / 'orvane-quickstart' / 'people.db'}"
    assert (tmp_path / "orvane-quickstart" / "people.db").exists()
    assert lines[1] == "  (log) SQLite does not support nested transactions. It will use the outermost transaction."
    assert lines[2:5] == ["stored versions: 7", "latest versions in Oslo: 4", "first page, oldest first:"]
    assert [line.split()[:4] for line in lines[7:]] == [
        ["2", "dan", "1", "Dan"], ["1", "bob", "1", "Bob"], ["2", "eve", "1", "Eve"]]
