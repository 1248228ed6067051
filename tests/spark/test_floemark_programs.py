"""Several programs on one Spark Connect server: each a process of its own (its own
client session), all on one Iceberg JDBC catalog in a PostgreSQL database."""
import itertools
import json
import os
import random
import re
import select
import shlex
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from spark_support import CONNECT_PACKAGES, ROOT, ConnectServer, connect_spark_home

HERE = Path(__file__).resolve().parent


class Program:
    """A running program.py, driven one command at a time. With a `timeout`, an answer
    that does not come within that many seconds fails the test instead of hanging it."""

    def __init__(self, url, namespace, catalog, workdir, timeout=None):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ORVANE_TEST_CATALOG=json.dumps(catalog))
        self.timeout = timeout
        self.workdir = Path(workdir)
        self.stderr = open(self.workdir / "stderr.log", "w")
        self.process = subprocess.Popen([sys.executable, str(HERE / "program.py"), url, namespace],
                                        cwd=workdir, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True)

    def send(self, op, **args):
        self.process.stdin.write(json.dumps(dict(args, op=op)) + "\n")
        self.process.stdin.flush()

    def answer(self):
        if self.timeout is not None and not select.select([self.process.stdout], [], [], self.timeout)[0]:
            self.process.kill()
            raise AssertionError(f"no answer within {self.timeout} s")
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the program ended: " + (self.workdir / "stderr.log").read_text()[-3000:])
        return json.loads(line)

    def __call__(self, op, **args):
        self.send(op, **args)
        answer = self.answer()
        assert answer["ok"], f"{op}: {answer['error']}"
        return answer["result"]

    def failure(self, op, **args):
        """The answer to a command that must fail."""
        self.send(op, **args)
        answer = self.answer()
        assert not answer["ok"], f"{op} did not fail: {answer['result']}"
        return answer

    def ready(self):
        """Whether the answer to the command sent last has come."""
        return bool(select.select([self.process.stdout], [], [], 0)[0])

    def close(self):
        self.process.stdin.close()
        self.process.wait(60)
        self.stderr.close()


def all_at_once(programs, op, **args):
    """The same command sent to every program before any answer is read."""
    for p in programs:
        p.send(op, **args)
    answers = [p.answer() for p in programs]
    assert all(a["ok"] for a in answers), [a.get("error") for a in answers]
    return [a["result"] for a in answers]


def fresh_catalog(pg_server, warehouse):
    """The settings of an Iceberg JDBC catalog in a new database of its own."""
    database = pg_server.create_database("iceberg_" + uuid.uuid4().hex[:8])
    return {"spark.sql.catalog.orvane.uri": f"jdbc:postgresql://127.0.0.1:{pg_server.port}/{database}",
            "spark.sql.catalog.orvane.jdbc.user": pg_server.user,
            "spark.sql.catalog.orvane.jdbc.password": pg_server.password,
            "spark.sql.catalog.orvane.warehouse": str(warehouse)}


@pytest.fixture(scope="module")
def catalog(pg_server, tmp_path_factory):
    """The Iceberg JDBC catalog in a database of its own, with its own warehouse."""
    return fresh_catalog(pg_server, tmp_path_factory.mktemp("shared-warehouse"))


@pytest.fixture(scope="module")
def programs(connect_server, catalog, tmp_path_factory):
    """Three programs connected at once; the first makes the store's tables."""
    namespace = "multi_" + uuid.uuid4().hex[:8]
    started = [Program(connect_server.url, namespace, catalog, tmp_path_factory.mktemp(f"program{i}"))
               for i in range(3)]
    try:
        all_at_once(started, "connect")
        started[0]("prepare")
        for p in started[1:]:
            p("prepare")
        yield started
    finally:
        for p in started:
            p.close()


def test_three_programs_write_see_each_other_and_roll_back_their_own_level(programs, catalog):
    first = programs[0]
    first("create", class_name="Shared")
    for p in programs[1:]:
        p("register", class_name="Shared")
    # Each reads the class before the others write: what it loaded then must not
    # stand for what it reads later.
    assert all_at_once(programs, "names", class_name="Shared") == [[]] * 3
    for i, p in enumerate(programs):
        p("begin")
        p("put", class_name="Shared", object_id=f"kept{i}")
        p("commit")
        p("complete")
    everyone = ["kept0", "kept1", "kept2"]
    assert all_at_once(programs, "names", class_name="Shared") == [everyone] * 3
    assert all_at_once(programs, "count", class_name="Shared") == [3] * 3
    for i, p in enumerate(programs):
        p("begin")
        p("put", class_name="Shared", object_id=f"dropped{i}")
        assert p("names", class_name="Shared") == sorted(everyone + [f"dropped{i}"])
        p("rollback")
        p("complete")
        assert p("names", class_name="Shared") == everyone
    assert all_at_once(programs, "names", class_name="Shared") == [everyone] * 3
    assert all_at_once(programs, "metadata", class_name="Shared") == [everyone] * 3
    # The catalog's password is in no log line of any program.
    for lines in all_at_once(programs, "logs"):
        assert lines and not [line for line in lines if catalog["spark.sql.catalog.orvane.jdbc.password"] in line]


def test_a_rollback_keeps_what_another_program_committed_before_the_level(programs):
    a, b = programs[0], programs[1]
    a("create", class_name="Kept")
    b("register", class_name="Kept")
    assert a("names", class_name="Kept") == []
    assert a("metadata", class_name="Kept") == []
    b("begin")
    b("put", class_name="Kept", object_id="b0")
    b("commit")
    b("complete")
    # A query sees what was committed before it started.
    assert a("names", class_name="Kept") == ["b0"]
    # A's revert point is the table's snapshot at the level's first write: B's row
    # and its metadata row stay. No other program committed to the tables since: A
    # counts the rows of its keys without reading which files hold them.
    a("begin")
    a("put", class_name="Kept", object_id="a1")
    a("sent")
    a("rollback")
    a("complete")
    assert reads_of_files(a("sent")) == [0, 0]
    assert a("names", class_name="Kept") == ["b0"] == b("names", class_name="Kept")
    assert a("metadata", class_name="Kept") == ["b0"] == b("metadata", class_name="Kept")


def reads_of_files(statements):
    """Per DELETE of a rollback's `statements`, how many reads of the files the
    level's INSERTs added came before it since the previous one."""
    counts, reads = [], 0
    for statement in statements:
        if statement.startswith("DELETE FROM"):
            counts.append(reads)
            reads = 0
        elif ".entries" in statement:
            reads += 1
    return counts


def make_classes(programs, *class_names):
    for class_name in class_names:
        programs[0]("create", class_name=class_name)
        for p in programs[1:]:
            p("register", class_name=class_name)


def committed(program, class_name, object_id):
    """One object written and committed in a level of its own."""
    program("begin")
    program("put", class_name=class_name, object_id=object_id)
    program("commit")
    program("complete")


def stored(program, *class_names):
    """Per class, the names a query finds and the objects of its metadata rows."""
    return {c: (program("names", class_name=c), program("metadata", class_name=c)) for c in class_names}


def test_a_rollback_keeps_what_another_program_committed_meanwhile(programs):
    # A's level and B's write the same class and another one each; whoever commits
    # while the other's level is open keeps its rows through the other's rollback,
    # class rows and metadata rows alike.
    a, b = programs[0], programs[1]
    make_classes(programs, "Same", "OwnA", "OwnB")
    a("begin")
    a("put", class_name="Same", object_id="ka1")
    a("put", class_name="OwnA", object_id="ka2")
    b("begin")
    b("put", class_name="Same", object_id="kb1")
    b("put", class_name="OwnB", object_id="kb2")
    b("commit")
    b("complete")
    a("rollback")
    a("complete")
    after_a = {"Same": (["kb1"], ["kb1"]), "OwnA": ([], []), "OwnB": (["kb2"], ["kb2"])}
    assert stored(a, *after_a) == after_a == stored(b, *after_a)

    b("begin")
    b("put", class_name="Same", object_id="kb3")
    b("bulk_put", class_name="OwnA", object_ids=["kb4", "kb5"])
    a("begin")
    a("put", class_name="Same", object_id="ka3")
    a("bulk_put", class_name="OwnA", object_ids=["ka4", "ka5"])
    a("commit")
    a("complete")
    b("rollback")
    b("complete")
    after_b = {"Same": (["ka3", "kb1"], ["ka3", "kb1"]), "OwnA": (["ka4", "ka5"], ["ka4", "ka5"]),
               "OwnB": (["kb2"], ["kb2"])}
    assert stored(a, *after_b) == after_b == stored(b, *after_b)


def test_a_bulk_put_commits_once_per_table_and_its_rollback_keeps_the_others_rows(programs):
    # One INSERT per table: the class's table and the metadata table each get one
    # snapshot for the call. Another program commits to both while the level is open:
    # the rollback deletes the level's rows by their keys and keeps the other's.
    a, b = programs[0], programs[1]
    make_classes(programs, "Bulk")
    committed(b, "Bulk", "bk0")
    a("begin")
    before = a("snapshots", class_name="Bulk")
    a("bulk_put", class_name="Bulk", object_ids=[f"ba{i}" for i in range(5)])
    assert a("snapshots", class_name="Bulk") == [n + 1 for n in before]
    committed(b, "Bulk", "bk1")
    a("sent")
    a("rollback")
    a("complete")
    # B committed between A's write and its rollback: A reads which files hold the
    # rows of its keys in both tables.
    assert reads_of_files(a("sent")) == [1, 1]
    assert stored(a, "Bulk") == {"Bulk": (["bk0", "bk1"],) * 2} == stored(b, "Bulk")


def test_interleaved_levels_and_inner_levels_take_back_only_their_own_rows(programs):
    # Two open levels write the same tables; each rollback, of an inner level or of the
    # outermost, takes back its own rows and meets no refusal. (Object ids are unique
    # across classes: a query joins metadata rows by object id.)
    a, b, c = programs
    make_classes(programs, "Mixed")
    committed(c, "Mixed", "mc0")
    a("begin")
    a("put", class_name="Mixed", object_id="ma1")
    b("begin")
    b("put", class_name="Mixed", object_id="mb1")
    a("begin")
    a("put", class_name="Mixed", object_id="ma2")
    b("begin")
    b("put", class_name="Mixed", object_id="mb2")
    a("rollback")  # A's inner level
    assert stored(c, "Mixed") == {"Mixed": (["ma1", "mb1", "mb2", "mc0"],) * 2}
    b("commit")  # B's inner level goes to its outer one
    a("rollback")
    a("complete")
    assert stored(c, "Mixed") == {"Mixed": (["mb1", "mb2", "mc0"],) * 2}
    b("rollback")
    b("complete")
    assert stored(c, "Mixed") == {"Mixed": (["mc0"],) * 2}


def sqlite_catalog(tmp_path):
    """The settings of an Iceberg JDBC catalog in a SQLite file of its own."""
    return {"spark.sql.catalog.orvane.uri": f"jdbc:sqlite:{tmp_path}/catalog.sqlite3",
            "spark.sql.catalog.orvane.warehouse": str(tmp_path / "warehouse")}


def test_one_program_on_a_sqlite_catalog_rolls_back_to_its_snapshots(connect_server, tmp_path):
    # A SQLite catalog serves one program: where every snapshot since a level's revert
    # point is the level's own, the rollback is the snapshot call; a table written for
    # the first time in the level is emptied.
    (tmp_path / "alone").mkdir()
    a = Program(connect_server.url, "alone", sqlite_catalog(tmp_path), tmp_path / "alone", timeout=240)
    try:
        a("connect")
        a("prepare")
        make_classes([a], "Alone", "Fresh")
        committed(a, "Alone", "kept")
        a("begin")
        a("put", class_name="Alone", object_id="dropped")
        a("bulk_put", class_name="Fresh", object_ids=["f1", "f2"], with_metadata=False)
        a("rollback")
        a("complete")
        statements = [line.split('"')[1] for line in a("logs") if line.startswith("INFO Executing statement")]
        undone = [s for s in statements if s.startswith(("CALL", "DELETE"))][-3:]
        patterns = [r"CALL orvane\.system\.rollback_to_snapshot\('orvane\.alone\.alone_v_1', \d+\)",
                    r"CALL orvane\.system\.rollback_to_snapshot\('orvane\.alone\.metadata', \d+\)",
                    r"DELETE FROM orvane\.alone\.fresh_v_1"]
        assert len(undone) == 3 and all(re.fullmatch(pattern, s) for pattern, s in zip(patterns, undone)), undone
        assert stored(a, "Alone", "Fresh") == {"Alone": (["kept"], ["kept"]), "Fresh": ([], [])}
    finally:
        a.close()


def test_a_lone_writers_rollback_keeps_what_another_program_commits_at_that_moment(programs):
    # A's level is the only writer of its tables since its first write; B's level,
    # open since before, writes to the same tables at a moment swept across A's
    # rollback, from a little before it starts to well after. Whatever the moment, B's
    # rows stay and A's go: on a catalog that several programs share, a rollback
    # deletes its level's rows by their keys.
    a, b = programs[0], programs[1]
    make_classes(programs, "Lone")
    kept = []
    for step in range(10):
        b("begin")
        b("put", class_name="Lone", object_id=f"lb{step}")
        a("begin")
        a("put", class_name="Lone", object_id=f"la{step}")
        offset = 0.05 * (step - 4)  # B's write first while negative
        sends = [lambda: b.send("put", class_name="Lone", object_id=f"lc{step}"), lambda: a.send("rollback")]
        if offset >= 0:
            sends.reverse()
        sends[0]()
        time.sleep(abs(offset))
        sends[1]()
        answers = [a.answer(), b.answer()]
        assert all(answer["ok"] for answer in answers), (step, answers)
        a("complete")
        b("commit")
        b("complete")
        kept += [f"lb{step}", f"lc{step}"]
        assert stored(a, "Lone") == {"Lone": (sorted(kept),) * 2}, step


def test_programs_rolling_back_at_the_same_instant_take_back_their_own_rows_alone(programs):
    # Two programs send their rollbacks at one instant, over the same class table and
    # metadata, while a third commits to them: over every round, each rollback takes
    # back its own rows and the third's stay.
    a, b, c = programs
    make_classes(programs, "Twin", "TwinA", "TwinB")
    kept = []
    for step in range(8):
        all_at_once(programs, "begin")
        for p, who in ((a, "a"), (b, "b")):
            p.send("put", class_name="Twin", object_id=f"t{who}{step}")
        assert [p.answer()["ok"] for p in (a, b)] == [True, True]
        for p, who, own in ((a, "a", "TwinA"), (b, "b", "TwinB")):
            p.send("bulk_put", class_name=own, object_ids=[f"o{who}{step}x", f"o{who}{step}y"])
        assert [p.answer()["ok"] for p in (a, b)] == [True, True]
        for p in (a, b):
            p.send("rollback")
        c.send("put", class_name="Twin", object_id=f"tc{step}")
        answers = [p.answer() for p in (a, b, c)]
        assert all(answer["ok"] for answer in answers), (step, answers)
        c("commit")
        all_at_once(programs, "complete")
        kept.append(f"tc{step}")
        expected = {"Twin": (sorted(kept),) * 2, "TwinA": ([], []), "TwinB": ([], [])}
        assert stored(c, *expected) == expected, step


def test_a_large_level_is_taken_back_while_another_program_keeps_committing(programs):
    # More keys than Iceberg weighs against a file's bounds (200), in several
    # statements per table, while another program commits to the same tables before
    # and all through the rollback.
    a, b = programs[0], programs[1]
    make_classes(programs, "Large")
    a("begin")
    a("bulk_put", class_name="Large", object_ids=[f"big{i:03}" for i in range(520)])
    committed(b, "Large", "keep0")
    kept = ["keep0"]
    a.send("rollback")
    while not a.ready():
        kept.append(f"keep{len(kept)}")
        committed(b, "Large", kept[-1])
    answer = a.answer()
    assert answer["ok"], answer
    a("complete")
    assert len(kept) > 1
    assert stored(b, "Large") == {"Large": (sorted(kept),) * 2}


def write_levels(program, class_name, steps, prefix=""):
    """Levels of a put and a bulk_put of three objects each (their object ids begin
    with `prefix`), every third rolled back, the others committed: the writes refused,
    and the objects of the committed levels."""
    refused, kept = [], []
    for step in range(steps):
        program("begin")
        ids = [f"{prefix}p{step}", f"{prefix}q{step}a", f"{prefix}q{step}b", f"{prefix}q{step}c"]
        for op, args in (("put", {"object_id": ids[0]}), ("bulk_put", {"object_ids": ids[1:]})):
            program.send(op, class_name=class_name, **args)
            answer = program.answer()
            if not answer["ok"]:
                refused.append((step, op, answer["error"][:300]))
        if step % 3 == 2:
            program("rollback")
        else:
            program("commit")
            kept += ids
        program("complete")
    return refused, kept


def test_writes_are_sent_again_when_another_programs_commit_came_first(programs, tmp_path):
    # Iceberg refuses a commit that another program's came before once its own tries
    # are spent (CommitFailedException, nothing committed): with the table's
    # commit.retry.num-retries at 0, each race lost reaches the store. A's puts,
    # committed one after another, and B's puts and bulk_puts into the same table
    # meanwhile are all written, and B's level's records stay right across the
    # resends: a rollback takes back the level's rows alone.
    a, b = programs[0], programs[1]
    make_classes(programs, "Busy")
    a("table_property", class_name="Busy", key="commit.retry.num-retries", value="0")
    stop = tmp_path / "stop"
    a.send("keep_committing", class_name="Busy", stop=str(stop))
    try:
        refused, kept = write_levels(b, "Busy", 12)
    finally:
        stop.touch()
        busy = a.answer()
    assert refused == [] and busy["ok"], (refused, busy)
    lost = [line for p in (a, b) for line in p("logs") if "CommitFailedException" in line]
    assert lost, "no race was lost: nothing was sent again"
    assert b("rows", class_name="Busy") == sorted(kept + [f"busy{i}" for i in range(busy["result"])])


def metadata_table(table):
    """The metadata table of the namespace of the class table `table`."""
    return table.rsplit(".", 1)[0] + ".metadata"


def test_puts_and_bulk_puts_are_stored_once_while_another_program_adds_columns(programs, tmp_path):
    # A adds a column to the class's table or to the metadata table every 0.5 s; now
    # and then one lands between B's reading of a table's columns and B's INSERT, which
    # Spark then refuses before writing anything (no data for the new column). Every
    # put and bulk_put is stored, each row once, the new columns NULL, and the rolled
    # back levels' rows are gone.
    a, b = programs[0], programs[1]
    make_classes(programs, "Widening")
    table = a("table", class_name="Widening")
    stop = tmp_path / "stop"
    a.send("keep_adding_columns", tables=[table, metadata_table(table)], stop_file=str(stop), every=0.5)
    try:
        refused, kept = write_levels(b, "Widening", 6, prefix="w")
    finally:
        stop.touch()
        added = a.answer()
    assert refused == [] and added["ok"] and len(added["result"]) > 4, (refused, added)
    assert b("rows", class_name="Widening") == sorted(kept)
    assert b("metadata", class_name="Widening") == sorted(kept)
    assert b("names", class_name="Widening") == sorted(kept)
    for t, column in added["result"]:
        assert b("sql", statement=f"SELECT count({column}) FROM {t}") == [[0]]
    refused = [line for line in b("logs") if "CANNOT_FIND_DATA" in line]
    assert refused, "no column was added between a reading of the columns and the INSERT"


@pytest.mark.parametrize("op, metadata, change, refused", [
    ("put", False, "ADD COLUMN {new} string", None),
    ("put", True, "ADD COLUMN {new} string", None),
    ("bulk_put", False, "ADD COLUMN {new} bigint", None),
    ("bulk_put", True, "ADD COLUMN {new} string", None),
    ("put", False, "DROP COLUMN val", "`val`"),
    ("bulk_put", False, "RENAME COLUMN val TO {new}", "`val`"),
    # Spark's refusal names the new column among its suggestions: no refusal for another
    # commit, whose class it is named after.
    ("put", False, "RENAME COLUMN val TO CommitFailedException", "`val`"),
])
def test_a_column_changed_between_reading_a_tables_columns_and_the_insert(programs, tmp_path, op, metadata,
                                                                         change, refused):
    # B reads the columns of the table it writes; A changes them before B's INSERT. A
    # column added is written NULL, the row stored once; a column dropped or renamed
    # fails the write with Spark's refusal and a note naming the table and the column,
    # nothing of it stored, the level open.
    a, b = programs[0], programs[1]
    class_name = "Between" + uuid.uuid4().hex[:6]
    a("create", class_name=class_name, counter=True)
    b("register", class_name=class_name)
    target = a("table", class_name=class_name)
    if metadata:
        target = metadata_table(target)
    new = "new" + uuid.uuid4().hex[:6]
    ready, resume = tmp_path / "ready", tmp_path / "resume"
    b("pause_after_describe", table=target, ready=str(ready), resume=str(resume))
    b("begin")
    ids = ["x1"] if op == "put" else ["x1", "x2", "x3"]
    ids = [f"{class_name}{i}" for i in ids]
    b.send(op, **({"object_id": ids[0]} if op == "put" else {"object_ids": ids}), class_name=class_name)
    deadline = time.monotonic() + 120
    while not ready.exists():
        assert time.monotonic() < deadline, "the columns were never read"
        time.sleep(0.05)
    a("sql", statement=f"ALTER TABLE {target} " + change.format(new=new))
    resume.touch()
    answer = b.answer()
    if refused is None:
        assert answer["ok"], answer
        b("commit")
        b("complete")
        assert stored(a, class_name) == {class_name: (sorted(ids),) * 2}
        assert a("rows", class_name=class_name) == sorted(ids)
        assert a("sql", statement=f"SELECT count({new}) FROM {target}") == [[0]]
    else:
        assert not answer["ok"] and "UNRESOLVED_COLUMN" in answer["error"], answer
        assert answer["notes"] == [
            f"Raised writing to {target}: its column {refused} was dropped or renamed by another program "
            "after the store read the table's columns; nothing of this INSERT was stored"]
        assert a("rows", class_name=class_name) == []
        b("rollback")
        b("complete")
        committed(b, class_name, ids[0])
        assert stored(a, class_name) == {class_name: ([ids[0]],) * 2}


def test_a_class_without_a_version_column_loses_only_the_rows_its_level_wrote(programs):
    # The class `transaction`'s table has the object id and no version column: a
    # rollback finds the level's rows by every value it sent, so another program's
    # committed version of the same object stays; a query joins its rows with their
    # metadata by the object id.
    a, b, c = programs
    make_classes(programs, "Transaction")
    a("begin")
    a("put", class_name="Transaction", object_id="tx1", version="1", name="first")
    a("commit")
    a("complete")
    b("begin")
    b("put", class_name="Transaction", object_id="tx1", version="2", name="second")
    committed(c, "Transaction", "tx2")
    b("rollback")
    b("complete")
    assert stored(a, "Transaction") == {"Transaction": (["first", "tx2"], ["tx1", "tx2"])}


@pytest.mark.parametrize("committer", [0, 1])
def test_a_rollback_keeps_a_committed_version_of_the_same_object_in_a_table_without_a_version_column(
        programs, committer):
    # The class `transaction`'s table, its rows holding a timestamp alone: version 1 of
    # an object committed (by the program itself or another one), version 2 written in
    # a level and rolled back. The rollback takes version 2 alone, and returns.
    a = programs[0]
    make_classes(programs, "Transaction")
    table = a("table", class_name="Transaction")
    a.send("sql", statement=f"ALTER TABLE {table} ADD COLUMN at timestamp")
    a.answer()  # the column may be there already
    object_id = f"tt{committer}"
    first = programs[committer]
    first("begin")
    first("put", class_name="Transaction", object_id=object_id, version="1", at="2024-03-05T06:07:08")
    first("commit")
    first("complete")
    a("begin")
    a("put", class_name="Transaction", object_id=object_id, version="2", at="2024-03-05T06:07:09")
    a("rollback")
    a("complete")
    assert a("sql", statement=f"SELECT partition_key, string(at) FROM {table} WHERE partition_key = '{object_id}'") \
        == [[object_id, "2024-03-05 06:07:08"]]
    assert object_id in a("metadata", class_name="Transaction")


CHANGED = ("{n} rows that the level wrote to {table} were no longer as it wrote them: other programs changed, "
           "rewrote or deleted them before the rollback could. A row that another program changed holds that "
           "program's change: such rows were left")
ALIKE = ("{n} rows that the level wrote to {table} have the same values as rows there that other programs wrote "
         "or changed: nothing tells them apart, and they were left")


@pytest.mark.parametrize("class_name, other, update, left", [
    # Another program's row of the object moved onto the level's values, the level's row
    # off them.
    ("Transaction", "b", "UPDATE {table} SET name = CASE name WHEN 'b' THEN 'a' WHEN 'a' THEN 'c' END "
                         "WHERE partition_key = '{id}'", CHANGED),
    # The level's row in a class table given another version.
    ("Rekeyed", "b", "UPDATE {table} SET range_key = '9' WHERE partition_key = '{id}'", CHANGED),
    # Another program's row with the same values as the level's.
    ("Transaction", "a", None, ALIKE),
])
def test_a_rollback_keeps_and_names_a_row_of_the_level_that_other_rows_stand_for(programs, class_name, other,
                                                                                 update, left):
    # B commits version 1 of an object, A's level writes version 2, C's UPDATE changes
    # rows of the object: A's rollback deletes no row of B, keeps its own row where it
    # cannot tell it from B's, and says so, naming the table.
    a, b, c = programs
    make_classes(programs, class_name)
    table = a("table", class_name=class_name)
    object_id = f"mv{class_name[:2]}{other}"
    b("begin")
    b("put", class_name=class_name, object_id=object_id, version="1", name=other)
    b("commit")
    b("complete")
    a("begin")
    a("put", class_name=class_name, object_id=object_id, version="2", name="a")
    if update:
        c("sql", statement=update.format(table=table, id=object_id))
    rows = sorted(c("sql", statement=f"SELECT name FROM {table} WHERE partition_key = '{object_id}'"))
    refused = a.failure("rollback")
    a("complete")
    assert refused["error"] == "OrvaneConnectionError: " + left.format(n=1, table=table), refused
    assert len(rows) == 2  # B's and A's, as they were before the rollback
    assert sorted(a("sql", statement=f"SELECT name FROM {table} WHERE partition_key = '{object_id}'")) == rows
    assert a("metadata", class_name=class_name).count(object_id) == 1


def rollback_while_repeating(a, b, statement, stop, wait):
    """A's rollback while B sends `statement` again and again, from `wait` seconds before
    it until it has answered (B stops once the file `stop` exists): A's answer."""
    b.send("repeat", statement=statement, stop_file=str(stop))
    time.sleep(wait)
    a.send("rollback")
    answer = a.answer()
    stop.touch()
    done, refused = b.answer()["result"]
    a("complete")
    assert done, refused
    return answer


def level_rows(program, table, prefix):
    """(object id, name) of the rows of `table` whose object ids begin with `prefix`."""
    return program("sql", statement=f"SELECT partition_key, name FROM {table} "
                                    f"WHERE partition_key LIKE '{prefix}%' ORDER BY 1, 2")


@pytest.mark.parametrize("when", ["before", "during"])
def test_a_rollback_keeps_and_names_the_rows_another_program_changed_in_a_table_without_a_version_column(
        programs, tmp_path, when):
    # Another program changes two of the level's rows of the class `transaction` (and the
    # row of one object committed before the level) before the rollback, or while it
    # runs (after its first read, before its DELETE): those rows hold its change now, and
    # nothing tells them from the object's other rows there. The rollback takes back the
    # level's other rows and its metadata rows, keeps the changed ones, and says so,
    # naming the table.
    a, b, c = programs
    make_classes(programs, "Transaction")
    table = a("table", class_name="Transaction")
    prefix = f"tu{when[0]}"
    c("begin")
    c("put", class_name="Transaction", object_id=f"{prefix}0", name="kept")
    c("commit")
    c("complete")
    level = [f"{prefix}{i}" for i in range(6)]
    a("begin")
    a("bulk_put", class_name="Transaction", object_ids=level, version="2")
    update = f"UPDATE {table} SET name = concat(name, '+') WHERE partition_key IN ('{prefix}0', '{prefix}3')"
    if when == "before":
        b("sql", statement=update)
        a.send("rollback")
    else:
        a("pause_before", text=f"DELETE FROM {table} ", folder=str(tmp_path))
        a.send("rollback")
        while not (tmp_path / "paused").exists():
            time.sleep(0.05)
        b("sql", statement=update)
        (tmp_path / "go").touch()
    refused = a.answer()
    a("complete")
    assert not refused["ok"] and refused["error"] == "OrvaneConnectionError: " + CHANGED.format(n=2, table=table), \
        refused
    assert refused["notes"] == ["The level is closed; its tables not named here were undone."]
    assert level_rows(a, table, prefix) == [[f"{prefix}0", "kept+"], [f"{prefix}0", f"{prefix}0+"],
                                            [f"{prefix}3", f"{prefix}3+"]]
    assert [i for i in a("metadata", class_name="Transaction") if i.startswith(prefix)] == [f"{prefix}0"]


def test_a_rollback_in_a_table_without_a_version_column_while_another_program_keeps_changing_its_rows(
        programs, tmp_path):
    # Another program keeps changing every row of the level's objects while the level
    # rolls back: a rollback that returns has left none of the level's rows; one that
    # cannot take them all back says so, naming the table. Either way its metadata rows
    # are gone.
    a, b = programs[0], programs[1]
    make_classes(programs, "Transaction")
    table = a("table", class_name="Transaction")
    for step in range(2):
        prefix = f"td{step}x"
        a("begin")
        a("bulk_put", class_name="Transaction", object_ids=[f"{prefix}{i:02}" for i in range(20)])
        answer = rollback_while_repeating(a, b, f"UPDATE {table} SET name = concat(name, '+') "
                                                f"WHERE partition_key LIKE '{prefix}%'",
                                          tmp_path / f"stop{step}", 0.5 + 0.3 * step)
        left = level_rows(a, table, prefix)
        if answer["ok"]:
            assert left == [], step
        else:
            assert table in answer["error"] + "".join(answer["notes"]), answer
            if answer["error"].startswith("OrvaneConnectionError"):
                assert left and all(name != key for key, name in left), left
        assert [i for i in a("metadata", class_name="Transaction") if i.startswith(prefix)] == []


def test_a_rollback_that_a_lost_session_ends_names_every_table_left(programs):
    # The level wrote three tables: a class's (whose DELETE Spark refuses: another program
    # renamed its version column), metadata and another class's. The session ends before
    # the metadata DELETE: the store's own error is raised, with a note saying where, one
    # for the table left before it and one for the table not reached, and the level is
    # closed. Every table keeps the level's rows.
    a, b = programs[0], programs[1]
    make_classes(programs, "Refused", "Unreached")
    refused, unreached = a("table", class_name="Refused"), a("table", class_name="Unreached")
    metadata = a("table", class_name="metadata")
    level = [f"rf{i:02}" for i in range(20)]
    a("begin")
    a("bulk_put", class_name="Refused", object_ids=level)
    a("put", class_name="Unreached", object_id="un0", with_metadata=False)
    b("sql", statement=f"ALTER TABLE {refused} RENAME COLUMN range_key TO version")
    a("stop_session_before", text=f"DELETE FROM {metadata} ")
    ended = a.failure("rollback")
    a("disconnect")
    a("connect")
    assert ended["error"] == "OrvaneConnectionError: The Spark session is stopped; disconnect and connect again"
    notes = ended["notes"]
    assert notes[0] == f"Raised deleting the level's rows from {metadata}"
    assert notes[1].startswith(f"Left too: Raised deleting the level's rows from {refused}: AnalysisException: "
                               "[UNRESOLVED_COLUMN"), notes
    assert notes[2:] == [f"Not reached, so the level's rows stay there: {unreached}",
                         "The level is closed; its tables not named here were undone."]
    assert a("levels") == 0
    a("complete")
    assert b("sql", statement=f"SELECT count(*) FROM {refused}") == [[20]]
    assert b("metadata", class_name="Refused") == level
    assert b("rows", class_name="Unreached") == ["un0"]


def test_a_refusal_is_sent_again_only_when_the_class_at_its_head_says_another_commit_came_first(programs):
    # Spark refuses the level's DELETE for what it says itself (another program renamed the
    # version column), and its text names the class of another commit's refusal (the new
    # column's name, among Spark's suggestions): the refused statement (the read of the
    # level's rows before the DELETE) is not sent again, and the rollback raises the
    # refusal at once, naming the table.
    a, b = programs[0], programs[1]
    make_classes(programs, "Renamed")
    table = a("table", class_name="Renamed")
    a("begin")
    a("put", class_name="Renamed", object_id="rn1")
    b("sql", statement=f"ALTER TABLE {table} RENAME COLUMN range_key TO CommitFailedException")
    sent = len(a("logs"))
    refused = a.failure("rollback")
    a("complete")
    assert refused["error"].startswith("AnalysisException: [UNRESOLVED_COLUMN")
    assert "`CommitFailedException`" in refused["error"].split("\n")[0]
    assert refused["notes"] == [f"Raised deleting the level's rows from {table}",
                                "The level is closed; its tables not named here were undone."]
    reads = [line for line in a("logs")[sent:] if line.startswith('INFO Executing statement "') and
             f" FROM {table} " in line]
    assert len(reads) == 1, reads
    assert a("metadata", class_name="Renamed") == []


def table_properties(program, table):
    """The table's properties but the one Iceberg sets at every commit."""
    return {key: value for key, value in program("sql", statement=f"SHOW TBLPROPERTIES {table}")
            if key != "current-snapshot-id"}


@pytest.mark.parametrize("isolation", [None, "snapshot"])
def test_a_rollback_on_a_merge_on_read_table_that_another_program_keeps_updating(programs, tmp_path, isolation):
    # The table's owner made it merge-on-read (one case also sets its deletes' isolation
    # to snapshot), and another program keeps rewriting every row of it: an UPDATE that
    # commits while a level's DELETE runs leaves copies of the level's rows in files of
    # its own. A rollback that returns has left none of its level's rows anywhere in the
    # table; one that cannot take them all back says so, naming the table. Either way
    # the table's properties are the owner's.
    a, b = programs[0], programs[1]
    name = f"Merge{isolation or 'Serial'}"
    a("create", class_name=name, counter=True)
    b("register", class_name=name)
    table = a("table", class_name=name)
    owned = ["'write.delete.mode' = 'merge-on-read'", "'write.update.mode' = 'merge-on-read'"]
    if isolation:
        owned.append(f"'write.delete.isolation-level' = '{isolation}'")
    a("sql", statement=f"ALTER TABLE {table} SET TBLPROPERTIES ({', '.join(owned)})")
    committed(a, name, "kept")
    owners = table_properties(a, table)
    for step in range(3):
        level = [f"m{step}x{i:02}" for i in range(20)]
        a("begin")
        a("bulk_put", class_name=name, object_ids=level)
        answer = rollback_while_repeating(a, b, f"UPDATE {table} SET val = val + 1", tmp_path / f"stop{step}",
                                          0.5 + 0.3 * step)
        left = [key for (key,) in a("sql", statement=f"SELECT partition_key FROM {table}") if key in level]
        if answer["ok"]:
            assert left == [], step
        else:
            assert table in answer["error"] + "".join(answer["notes"]), answer
        assert a("metadata", class_name=name) == ["kept"]
        assert table_properties(a, table) == owners


class Model:
    """What the store's rules leave stored: each program's open levels (the rows each
    wrote, innermost last) and the rows committed by outermost levels."""

    def __init__(self, count):
        self.levels = [[] for _ in range(count)]
        self.committed = set()

    def present(self, class_name):
        rows = set(self.committed)
        for levels in self.levels:
            for level in levels:
                rows |= level
        return sorted(i for c, i in rows if c == class_name)


def test_several_programs_at_random_lose_no_committed_row_and_keep_no_rolled_back_one(programs):
    seed = int(os.environ.get("ORVANE_TEST_SEED") or random.randrange(2 ** 32))
    rng = random.Random(seed)
    classes = ["RandA", "RandB"]
    make_classes(programs, *classes)
    model = Model(len(programs))
    written = itertools.count()
    writes = itertools.count()
    deadline = time.monotonic() + 300
    log = []

    def check(ok, what):
        assert ok, f"seed {seed} (ORVANE_TEST_SEED={seed} repeats it): {what}; steps: {log[-30:]}"

    for _ in range(120):
        if time.monotonic() > deadline:
            break
        n = rng.randrange(len(programs))
        p, levels = programs[n], model.levels[n]
        choice = rng.random()
        if not levels or (choice < 0.15 and len(levels) < 3):
            p("begin")
            levels.append(set())
            log.append(f"{n} begin")
        elif choice < 0.55:
            class_name = rng.choice(classes)
            # The first write, and now and then another, larger than Iceberg weighs
            # against a file's bounds.
            size = 210 if next(writes) == 0 or rng.random() < 0.03 else rng.choice([1, 1, 1, 2, 3])
            ids = [f"p{n}o{next(written)}" for _ in range(size)]
            if len(ids) == 1:
                p("put", class_name=class_name, object_id=ids[0])
            else:
                p("bulk_put", class_name=class_name, object_ids=ids)
            levels[-1] |= {(class_name, i) for i in ids}
            log.append(f"{n} put {class_name} {ids}")
        elif choice < 0.7:
            p("commit")
            rows = levels.pop()
            if levels:
                levels[-1] |= rows
            else:
                model.committed |= rows
                p("complete")
            log.append(f"{n} commit")
        elif choice < 0.85:
            # Now and then every program with an open level rolls back at one instant,
            # but for the last one (of three, or at times of two), which writes at that
            # instant.
            together, writer = [n], None
            if rng.random() < 0.3:
                together = [m for m, open_levels in enumerate(model.levels) if open_levels]
                if len(together) > 2 or (len(together) == 2 and rng.random() < 0.5):
                    writer = together.pop()
            for m in together:
                programs[m].send("rollback")
            if writer is not None:
                class_name = rng.choice(classes)
                ids = [f"p{writer}o{next(written)}"]
                programs[writer].send("put", class_name=class_name, object_id=ids[0])
            answers = [programs[m].answer() for m in together + ([writer] if writer is not None else [])]
            log.append(f"{together} rollback" + ("" if writer is None else f", {writer} put {class_name} {ids}"))
            check(all(answer["ok"] for answer in answers), f"rollbacks: {answers}")
            if writer is not None:
                model.levels[writer][-1] |= {(class_name, ids[0])}
            for m in together:
                model.levels[m].pop()
                if not model.levels[m]:
                    programs[m]("complete")
        else:
            class_name = rng.choice(classes)
            log.append(f"{n} query {class_name}")
            expected = model.present(class_name)
            check(p("names", class_name=class_name) == expected, f"names of {class_name}")
            check(p("metadata", class_name=class_name) == expected, f"metadata of {class_name}")
    for n, p in enumerate(programs):
        while model.levels[n]:
            p("rollback")
            model.levels[n].pop()
            log.append(f"{n} rollback")
        p("complete")
    for class_name in classes:
        expected = model.present(class_name)
        for p in programs:
            check(p("names", class_name=class_name) == expected, f"names of {class_name} at the end")
            check(p("metadata", class_name=class_name) == expected, f"metadata of {class_name} at the end")


@pytest.mark.parametrize("round", range(4))
def test_programs_started_at_once_on_a_fresh_catalog_all_write_and_commit(round, connect_server, pg_server,
                                                                          tmp_path):
    # Each program of the first moment makes what is missing: the catalog's own tables,
    # the namespace, the metadata table, the class's table. The ones that lose the race
    # for it go on with what the winner made.
    catalog = fresh_catalog(pg_server, tmp_path / "warehouse")
    started = [Program(connect_server.url, "fresh", catalog, tmp_path / f"program{i}", timeout=240)
               for i in range(4) if not (tmp_path / f"program{i}").mkdir()]
    try:
        all_at_once(started, "connect")
        all_at_once(started, "prepare")
        all_at_once(started, "create", class_name="Started")
        all_at_once(started, "begin")
        for i, p in enumerate(started):
            p.send("put", class_name="Started", object_id=f"p{i}")
        assert [p.answer() for p in started] == [{"ok": True, "result": None}] * 4
        all_at_once(started, "commit")
        everyone = [f"p{i}" for i in range(4)]
        assert all_at_once(started, "names", class_name="Started") == [everyone] * 4
        assert all_at_once(started, "metadata", class_name="Started") == [everyone] * 4
        # The catalog made its own tables in the database it was given, and only those.
        database = catalog["spark.sql.catalog.orvane.uri"].rsplit("/", 1)[1]
        assert pg_server.psql("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1",
                              database).split() == ["iceberg_namespace_properties", "iceberg_tables"]
    finally:
        for p in started:
            p.close()


def test_a_program_locked_out_of_a_sqlite_catalog_is_told_why(connect_server, tmp_path):
    # A catalog in a SQLite file of its own (the server's default one serves the
    # other tests): once a second program has opened it, the first can no longer
    # write, and Iceberg's error gets a note. A PostgreSQL catalog's errors get none
    # (the refused rollback above has its own note alone).
    catalog = {"spark.sql.catalog.orvane.uri": f"jdbc:sqlite:{tmp_path}/catalog.sqlite3",
               "spark.sql.catalog.orvane.warehouse": str(tmp_path / "warehouse")}
    first, second = [Program(connect_server.url, "lite", catalog, tmp_path / name, timeout=240)
                     for name in ("first", "second") if not (tmp_path / name).mkdir()]
    try:
        first("connect")
        first("prepare")
        first("create", class_name="Lite")
        second("connect")
        second("prepare")
        first("begin")
        locked = first.failure("put", class_name="Lite", object_id="l1")
        assert "UncheckedSQLException" in locked["error"] and "Unknown failure" in locked["error"]
        assert locked["notes"] == [
            "The Iceberg catalog orvane is a SQLite database (spark.sql.catalog.orvane.uri), which "
            "serves one program at a time: another program has opened it since. Several programs "
            "share a catalog kept in PostgreSQL."]
    finally:
        first.close()
        second.close()


def test_calls_on_a_stopped_connect_server_fail_with_the_clients_error(tmp_path):
    # Its own server, which the test stops. PySpark's client would send each call
    # again for about ten minutes; the store bounds that, and the client's own error
    # (gRPC UNAVAILABLE) reaches the caller as it is. The bound here is a generous one, to fail the test rather than hang it.
    (tmp_path / "server").mkdir()
    server = ConnectServer(connect_spark_home(), tmp_path / "server", CONNECT_PACKAGES)
    server.start()
    program = Program(server.url, "stopped", {}, tmp_path, timeout=240)
    try:
        program("connect")
        program("prepare")
        program("create", class_name="Stopped")
        program("begin")
        program("put", class_name="Stopped", object_id="s1")
        server.stop()
        for op, args in (("rollback", {}), ("names", {"class_name": "Stopped"})):
            error = program.failure(op, **args)["error"]
            assert error.startswith("SparkConnectGrpcException: ") and "UNAVAILABLE" in error, error
        # Back on the same port: a new connect makes a new channel, whose first call
        # works (the old one's may still fail while it waits to connect again). What
        # the put committed before the stop is there.
        server.start()
        program("disconnect")
        program("connect")
        assert program("names", class_name="Stopped") == ["s1"]
    finally:
        program.close()
        server.stop()


def test_the_readme_starts_a_connect_server_as_the_tests_do():
    text = (ROOT / "README.md").read_text().replace("\\\n", " ")
    (line,) = [line for line in text.splitlines() if line.startswith("$SPARK_HOME/bin/spark-submit ")]
    server = ConnectServer("$SPARK_HOME", ROOT, CONNECT_PACKAGES)
    server.port = 15002
    assert shlex.split(line, posix=False) == server.command()

