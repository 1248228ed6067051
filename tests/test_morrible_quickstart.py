"""The quick start program runs and prints what the README shows."""
import getpass
import os
import stat
import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def run_quickstart(tmp_path, *args, check=True):
    # TMPDIR: the program's folder goes under this test's own directory
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    return subprocess.run([sys.executable, str(QUICKSTART), *args], capture_output=True, text=True,
                          env=env, check=check)


def test_quickstart_output(tmp_path):
    folder = tmp_path / f"orvane-quickstart-{getpass.getuser()}"
    for _ in range(2):  # a second run starts afresh
        result = run_quickstart(tmp_path)
    lines = result.stdout.splitlines()
    assert result.stderr == ""
    assert lines[0] == f"database: {folder / 'people.db'}"
    assert (folder / "people.db").exists()
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert lines[1] == "  (log) SQLite does not support nested transactions. It will use the outermost transaction."
    assert lines[2:5] == ["stored versions: 7", "latest versions in Oslo: 4", "first page, oldest first:"]
    assert [line.split()[:4] for line in lines[7:]] == [
        ["2", "dan", "1", "Dan"], ["1", "bob", "1", "Bob"], ["2", "eve", "1", "Eve"]]


def test_quickstart_database_path_argument(tmp_path):
    path = tmp_path / "mine" / "people.db"
    result = run_quickstart(tmp_path, str(path))
    assert result.stdout.splitlines()[0] == f"database: {path}"
    assert not list(tmp_path.glob("orvane-quickstart-*"))
    # an existing file is never overwritten
    again = run_quickstart(tmp_path, str(path), check=False)
    assert again.returncode != 0 and "exists already" in again.stderr
    assert path.stat().st_size > 0


def test_quickstart_refuses_a_folder_of_someone_else(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / f"orvane-quickstart-{getpass.getuser()}").symlink_to(tmp_path / "elsewhere")
    result = run_quickstart(tmp_path, check=False)
    assert result.returncode != 0 and "is not a folder of this user's" in result.stderr
    assert not list((tmp_path / "elsewhere").iterdir())
