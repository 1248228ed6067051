"""Transaction levels and revert on every store: what stays after nested begins,
commits, rollbacks and reverts, what the open levels record, and which statements
each engine sends for them. SQLite emulates inner levels (one real transaction; an
inner rollback deletes what the level wrote), PostgreSQL nests savepoints, Iceberg
has no transaction and returns each table a level wrote to its snapshot from before
the level."""
import itertools
import logging
import re

import pytest

from orvane_data.connections.errors import OrvaneConnectionError

from contract_cases import Case, Raises, Skip
from contract_engines import NEST, TOKEN, address, short, store_params

STORES = store_params()
# The stores whose levels nest without revert records.
UNRECORDED_STORES = store_params(where=lambda spec: spec.engine.revert_records_optional)
# The transaction statements of each engine; writes and reads are left out.
TRANSACTION = ("BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "DELETE", "CALL")
_prefixes = itertools.count()


def case(name, steps, expected, **differences):
    made = Case(name, expected, differences)
    made.steps = steps
    return made


class Writer:
    """Writes objects named by one letter (a row of the class NEST and its metadata
    row) under ids no other test uses, and reads back which of them are stored."""

    def __init__(self, store, prefix=None):
        self.store = store
        self.prefix = prefix or f"n{next(_prefixes)}"

    def write(self, letter):
        self.store.write(self.where(letter), {"name": letter, "i": 1})

    def present(self):
        return sorted(self.stored())

    def stored(self):
        """The stored objects' names by their letter."""
        rows = self.store.conn.query(address("1", class_name=NEST))
        return {short(r["_object_id"])[len(self.prefix):]: r["name"] for r in rows
                if short(r["_object_id"]).startswith(self.prefix)}

    def where(self, letter):
        return address("1", self.prefix + letter, "1", NEST)

    def levels(self):
        """What each open level records: on SQLite and PostgreSQL the objects written
        in it (a metadata record as the object's letter and "*"), on Iceberg the
        tables whose snapshots it returns to."""
        return self.store.levels(self._letter)

    def _letter(self, where):
        if where.object_id.startswith("#"):  # a metadata record, keyed by the object's address
            return self._letter(where.from_string(where.object_id)) + "*"
        return short(where.object_id)[len(self.prefix):]


def fail(store):
    """A statement the engine refuses; the caller catches its error and goes on."""
    with pytest.raises(Exception):
        store.conn.execute("SELECT no_such_column FROM no_such_table")


# A commit of a level that holds no transaction (its begin failed, or the engine ended
# its transaction): it closes the level and raises.
NOTHING_COMMITTED = r"(?s)^Nothing was committed: .*; the level is closed$"


def commit_refused(store):
    with pytest.raises(OrvaneConnectionError, match=NOTHING_COMMITTED):
        store.conn.commit()


def run(store, writer, steps):
    """b begin, c commit, C a commit that raises NOTHING_COMMITTED, r rollback, v
    revert, f a failing statement, l a read of the levels from Python; any other letter
    writes that object."""
    for step in steps.split():
        {"b": store.conn.begin, "c": store.conn.commit, "C": lambda: commit_refused(store),
         "r": store.conn.rollback, "v": store.conn.revert, "f": lambda: fail(store), "l": writer.levels,
         }.get(step, lambda: writer.write(step))()


def transaction_statements(store, caplog):
    """The transaction statements sent during the test: recorded on the override
    route, else from the store's own log where it logs them (Iceberg), else None."""
    texts = store.conn.sent.texts() if hasattr(store.conn, "sent") else store.engine.logged_statements(caplog)
    if texts is None:
        return None
    return " ".join("ROLLBACK_TO" if t.startswith("ROLLBACK TO") else t.split()[0]
                    for t in texts if t.split()[0] in TRANSACTION)


def store_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.WARNING and r.name.startswith("orvane_data")]


# steps: b begin, c commit, r rollback, v revert, a letter writes that object; the
# objects stored afterwards; per nesting policy, the transaction statements sent.
SCENARIOS = [
    ("b x c", "x", {"emulated": "BEGIN COMMIT", "savepoint": "BEGIN COMMIT", "snapshot": ""}),
    ("b x r", "", {"emulated": "BEGIN ROLLBACK", "savepoint": "BEGIN ROLLBACK", "snapshot": "CALL CALL"}),
    ("b x b y c c", "x y", {"emulated": "BEGIN COMMIT", "savepoint": "BEGIN SAVEPOINT COMMIT", "snapshot": ""}),
    ("b x b y r c", "x", {"emulated": "BEGIN DELETE DELETE COMMIT",
                          "savepoint": "BEGIN SAVEPOINT ROLLBACK_TO COMMIT", "snapshot": "CALL CALL"}),
    ("b x b y c r", "", {"emulated": "BEGIN ROLLBACK", "savepoint": "BEGIN SAVEPOINT ROLLBACK",
                         "snapshot": "CALL CALL"}),
    ("b x b y b z r r c", "x", {"emulated": "BEGIN DELETE DELETE DELETE DELETE COMMIT",
                                "savepoint": "BEGIN SAVEPOINT SAVEPOINT ROLLBACK_TO ROLLBACK_TO COMMIT",
                                "snapshot": "CALL CALL CALL CALL"}),
    ("b x b y v c", "x", {"emulated": "BEGIN DELETE DELETE COMMIT",
                          "savepoint": "BEGIN SAVEPOINT DELETE DELETE COMMIT", "snapshot": "CALL CALL"}),
    # a reverted inner level takes its savepoint along: the outer rollback ends the transaction
    ("b x b y v r", "", {"emulated": "BEGIN DELETE DELETE ROLLBACK",
                         "savepoint": "BEGIN SAVEPOINT DELETE DELETE ROLLBACK",
                         "snapshot": "CALL CALL CALL CALL"}),
]


@pytest.mark.parametrize("steps, present, statements", SCENARIOS, ids=[s[0] for s in SCENARIOS])
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_levels(nest, caplog, steps, present, statements):
    writer = Writer(nest)
    caplog.clear()
    run(nest, writer, steps)
    assert writer.levels() == []
    assert writer.present() == present.split()
    sent = transaction_statements(nest, caplog)
    if sent is not None:
        assert sent == statements[nest.engine.policy]
    nested = steps.split().count("b") - 1
    warning = nest.engine.nested_warning
    assert store_warnings(caplog) == ([warning] * nested if warning else [])


# What the open levels record after the steps (a rollback of every level follows);
# the state store's object row holds its metadata: one record per write.
RECORDS = [
    case("one level", "b x", [["x", "x*"]], snapshot=[["class", "metadata"]], state=[["x"]]),
    case("two levels", "b x b y", [["x", "x*"], ["y", "y*"]],
         snapshot=[["class", "metadata"], ["class", "metadata"]], state=[["x"], ["y"]]),
    case("an inner level committed", "b x b y c", [["x", "x*", "y", "y*"]], snapshot=[["class", "metadata"]],
         state=[["x", "y"]]),
    case("an inner level rolled back", "b x b y r", [["x", "x*"]], snapshot=[["class", "metadata"]],
         state=[["x"]]),
    case("an empty inner level", "b x b", [["x", "x*"], []], snapshot=[["class", "metadata"], []],
         state=[["x"], []]),
    case("an empty outer level", "b b x", [[], ["x", "x*"]], snapshot=[[], ["class", "metadata"]],
         state=[[], ["x"]]),
]


@pytest.mark.parametrize("case", RECORDS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_what_the_levels_record(nest, case):
    writer = Writer(nest)
    run(nest, writer, case.steps)
    assert writer.levels() == case.expected_on(nest.name)
    while writer.levels():
        nest.conn.rollback()
    assert writer.present() == []


NO_LEVEL = Raises(IndexError, r"^No open transaction level; call begin\(\) first$")
NO_TRANSACTION = Raises(OrvaneConnectionError, "^No active transaction$")
# Each also once the levels were read from Python (they are then a list Python holds).
OUTSIDE = [
    case("a write", "x", NO_LEVEL, snapshot=NO_TRANSACTION),
    case("a write after the levels were read", "l x", NO_LEVEL, snapshot=NO_TRANSACTION),
    # an emulated or snapshot rollback outside a level is the store's revert, which
    # refuses before any change
    case("a rollback", "r", NO_TRANSACTION, savepoint=NO_LEVEL),
    case("a rollback after the levels were read", "l r", NO_TRANSACTION, savepoint=NO_LEVEL),
    case("a revert", "v", NO_TRANSACTION),
    case("a commit", "c", NO_LEVEL),
    case("a commit after the levels were read", "l c", NO_LEVEL),
    case("a commit after the last level closed", "b c c", NO_LEVEL),
]


@pytest.mark.parametrize("case", OUTSIDE, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_outside_any_level(nest, case):
    writer = Writer(nest)
    expected = case.expected_on(nest.name)
    with pytest.raises(expected.error, match=expected.match):
        run(nest, writer, case.steps)
    assert writer.levels() == [] and writer.present() == []


# A statement fails inside the transaction, then the outermost level commits. A
# PostgreSQL transaction is spoilt by the failure: the server answers COMMIT with
# ROLLBACK, and the commit fails as a failing statement does (its level is closed all
# the same). SQLite goes on with its transaction; Iceberg has none.
ROLLED_BACK = Raises(OrvaneConnectionError, r"^Error executing query: COMMIT with args: \(\)$")
AFTER_A_FAILURE = [
    case("at depth 1", ("b x f", "c"), "x", postgres=ROLLED_BACK),
    case("in an inner level committed", ("b x b y f c", "c"), "x y", postgres=ROLLED_BACK),
    case("after an inner level committed", ("b x b y c f", "c"), "x y", postgres=ROLLED_BACK),
]


class Sent:
    """A last step that sends `statement` through execute."""

    def __init__(self, statement):
        self.statement = statement

    def __repr__(self):
        return repr(self.statement)


def ending(statement, spoilt, expected):
    """A case of `statement` sent through execute to end the transaction that wrote
    x, after a statement failed in it (`spoilt`) or not."""
    return case(f"{statement!r}{' after a failure' if spoilt else ''}", ("b x f" if spoilt else "b x", Sent(statement)),
                expected, emulated=Skip("a failed statement leaves SQLite's transaction as it was"),
                snapshot=Skip("no transaction to end"))


def refused(statement):
    return Raises(OrvaneConnectionError, rf"^Error executing query: {re.escape(statement)} with args: \(\)$")


# The same through execute: every statement that was to commit a transaction spoilt
# by a failure is answered with ROLLBACK: a COMMIT or END behind the blanks,
# comments and empty statements the server skips, a PREPARE TRANSACTION. It fails as
# the commit does, under its own text. In a good transaction such a COMMIT commits;
# a ROLLBACK or ABORT never fails. The store's level stays open
# (on_transaction_complete closes it).
AFTER_A_FAILURE += [ending(s, True, refused(s)) for s in (
    "COMMIT", " end", "/* done */ COMMIT", "-- x\nCOMMIT", "-- x\r\n-- y\rcommit;", "\fCOMMIT",
    "\f\t\r\n END -- trailing", "/* a /* nested */ still a comment */END/**/",
    "/*/ not closed by its own star */ commit", ";COMMIT", "; END", "/* done */ ; COMMIT;", ";;commit work",
    "PREPARE TRANSACTION 'x'")] + [
    ending(";COMMIT", False, "x"),
    ending("/* done */ ; COMMIT;", False, "x"),
    ending(";;commit work", False, "x"),
    ending("ROLLBACK", True, ""),
    ending("; ROLLBACK", True, ""),
    ending("/* undo */ ;\tabort;", True, ""),
]


@pytest.mark.parametrize("case", AFTER_A_FAILURE, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_commit_after_a_failed_statement(nest, case):
    writer = Writer(nest)
    steps, last = case.steps
    sent = isinstance(last, Sent)
    expected = case.expected_on(nest.name)
    run(nest, writer, steps)
    finish = (lambda: nest.conn.execute(last.statement)) if sent else (lambda: run(nest, writer, last))
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.match) as failed:
            finish()
        assert failed.value.__cause__.sqlstate == "25P02"
        assert "rolled the transaction back" in str(failed.value.__cause__)
        expected = ""
    else:
        finish()
    if sent:  # the store's level stays open
        assert len(nest.engine.open_levels(nest.conn)) == 1
        nest.conn.on_transaction_complete()
    assert writer.levels() == []
    assert writer.present() == expected.split()
    run(nest, writer, "b z c")  # the connection goes on at once
    assert writer.present() == sorted(expected.split() + ["z"])


# The engine refuses the outermost COMMIT: SQLite while another connection reads the
# file ("database is locked"), PostgreSQL after a failed statement. Neither keeps the
# transaction open: the store rolls SQLite's back (a ROLLBACK after the COMMIT).
REFUSED = {"emulated": "BEGIN COMMIT ROLLBACK BEGIN COMMIT", "savepoint": "BEGIN SAVEPOINT COMMIT BEGIN COMMIT"}
COMMITS = store_params(where=lambda spec: spec.engine.refused_commit is not None)


@pytest.mark.parametrize("filled", COMMITS, indirect=True)
def test_a_refused_commit_stores_nothing_and_the_next_transaction_starts_afresh(nest, caplog):
    writer = Writer(nest)
    other = nest.peer()
    try:
        run(nest, writer, "b x b y c")
        caplog.clear()
        with nest.engine.refused_commit(nest):
            with pytest.raises(OrvaneConnectionError, match=ROLLED_BACK.match) as refused:
                nest.conn.commit()
            assert refused.value.__cause__ is not None
            assert writer.levels() == []
            # no lock is left on the data: another connection reads it meanwhile
            assert Writer(other, writer.prefix).present() == []
        run(nest, writer, "b z c")
        assert writer.present() == ["z"]
        assert Writer(other, writer.prefix).present() == ["z"]
    finally:
        other.conn.disconnect()
    sent = transaction_statements(nest, caplog)
    if sent is not None:
        assert sent == REFUSED[nest.engine.policy]


# A statement sent through execute ends the transaction, then the outermost level
# commits: its COMMIT finds no transaction open. SQLite refuses that COMMIT; with
# emulated levels the store then asks its driver whether the engine still holds a
# transaction, finds none, and sends no ROLLBACK, which would fail as well and be
# reported as an ignored error. PostgreSQL takes a COMMIT outside a transaction with
# a warning. Iceberg has no transaction to end.
NO_TRANSACTION_TO_COMMIT = Raises(OrvaneConnectionError, r"^Error executing query: COMMIT with args: \(\)$")
ENDED_BEFORE_THE_COMMIT = [
    case(statement, statement, (None, present), sqlite=(NO_TRANSACTION_TO_COMMIT, present),
         snapshot=Skip("no transaction to end"))
    for statement, present in (("COMMIT", "x"), ("ROLLBACK", ""))]


@pytest.mark.parametrize("case", ENDED_BEFORE_THE_COMMIT, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_commit_that_finds_the_transaction_ended_sends_nothing_after_it(nest, caplog, unraisable, case):
    writer = Writer(nest)
    refused, present = case.expected_on(nest.name)
    caplog.clear()
    run(nest, writer, "b x")
    nest.conn.execute(case.steps)
    if refused:
        with pytest.raises(refused.error, match=refused.match):
            nest.conn.commit()
    else:
        nest.conn.commit()
    assert unraisable == []
    assert writer.levels() == []
    assert writer.present() == present.split()
    sent = transaction_statements(nest, caplog)
    if sent is not None:
        assert sent == f"BEGIN {case.steps} COMMIT"
    run(nest, writer, "b z c")
    assert writer.present() == sorted(present.split() + ["z"])


NOT_CONNECTED = "^Connection not established$"
NO_STATEMENT_OPENS = Skip("no statement opens a level: a begin needs no connection")

# A begin with no connection fails and keeps its level, so that the caller's rollback
# or commit of it stays balanced, whenever it comes: the level was never opened, so
# closing it sends nothing (its commit raises: nothing of it was committed), and the
# next begin opens a transaction of its own (taken for a nested level, it would run in
# autocommit on SQLite, and send a SAVEPOINT that PostgreSQL refuses outside a
# transaction).
# steps: (before connecting, after connecting, after the next transaction).
FAILED_BEGIN = [
    case("rolled back before connecting", ("r", "", ""), None, snapshot=NO_STATEMENT_OPENS),
    case("committed before connecting", ("C", "", ""), None, snapshot=NO_STATEMENT_OPENS),
    case("rolled back after connecting", ("", "r", ""), None, snapshot=NO_STATEMENT_OPENS),
    case("rolled back after the next transaction", ("", "", "r"), None, snapshot=NO_STATEMENT_OPENS),
    case("committed after the next transaction", ("", "", "C"), None, snapshot=NO_STATEMENT_OPENS),
]
A_REAL_TRANSACTION = {"emulated": "BEGIN COMMIT", "savepoint": "BEGIN SAVEPOINT COMMIT"}


@pytest.mark.parametrize("case", FAILED_BEGIN, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_begin_with_no_connection_leaves_the_next_transaction_whole(nest, caplog, unraisable, case):
    before, after, at_end = case.steps
    writer = Writer(nest)
    other = nest.peer()
    try:
        nest.conn.disconnect()
        try:
            with pytest.raises(OrvaneConnectionError, match=NOT_CONNECTED):
                nest.conn.begin()
            run(nest, writer, before)
        finally:
            nest.connect()
        run(nest, writer, after)
        caplog.clear()
        if hasattr(nest.conn, "sent"):
            nest.conn.sent.clear()
        seen = Writer(other, writer.prefix)
        run(nest, writer, "b x b y c")
        assert seen.present() == []  # a transaction, not autocommit
        run(nest, writer, "c")
        assert seen.present() == ["x", "y"]
        run(nest, writer, at_end)
        sent = transaction_statements(nest, caplog)
        if sent is not None:
            assert sent == A_REAL_TRANSACTION[nest.engine.policy]
        assert writer.levels() == [] and unraisable == []
        run(nest, writer, "b z r b w c")  # the store goes on
        assert seen.present() == ["w", "x", "y"]
    finally:
        other.conn.disconnect()


# A write in a level whose begin failed (here with no connection; the program then
# connects) would run outside any transaction: committed at once, and kept by the
# level's rollback. Every write of every SQL store refuses it before anything is sent,
# and the level's rollback closes it. The Iceberg store's begin sends nothing, so its
# level is open whatever the connection. case: the write, of a new object or of o,
# stored before.
NEVER_OPENED = Raises(OrvaneConnectionError, r"^Write refused: this transaction level was never opened "
                                             r"\(its begin\(\) failed\); close the level with rollback\(\)$")
NO_SUCH_WRITE = Skip("the kind has no such write")
WRITES = {
    "put": lambda store, writer: store.kind.put(store, writer.where("p"), {"name": "p"}),
    "bulk_put": lambda store, writer: store.kind.bulk_put(store, [(writer.where("p"), {"name": "p"})]),
    "bulk_replace": lambda store, writer: store.kind.bulk_replace(store, [(writer.where("o"), {"name": "new"})]),
    "bulk_remove": lambda store, writer: store.kind.bulk_remove(store, [writer.where("o")]),
    "change": lambda store, writer: store.kind.change(store, writer.where("o"), {"name": "new"}),
    "remove": lambda store, writer: store.kind.remove(store, writer.where("o")),
}
IN_A_LEVEL_NEVER_OPENED = [
    case("put", "put", NEVER_OPENED, snapshot=NO_STATEMENT_OPENS),
    case("bulk_put", "bulk_put", NEVER_OPENED, snapshot=NO_STATEMENT_OPENS),
    case("bulk_replace", "bulk_replace", NEVER_OPENED, snapshot=NO_STATEMENT_OPENS),
    case("bulk_remove", "bulk_remove", NO_SUCH_WRITE, state=NEVER_OPENED),
    case("change", "change", NO_SUCH_WRITE, state=NEVER_OPENED),
    case("remove", "remove", NO_SUCH_WRITE, state=NEVER_OPENED),
]


@pytest.mark.parametrize("case", IN_A_LEVEL_NEVER_OPENED, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_write_in_a_level_whose_begin_failed_is_refused(nest, unraisable, case):
    writer = Writer(nest)
    other = nest.peer()
    try:
        run(nest, writer, "b o c")
        nest.conn.on_transaction_complete()
        nest.conn.disconnect()
        try:
            with pytest.raises(OrvaneConnectionError, match=NOT_CONNECTED):
                nest.conn.begin()
        finally:
            nest.connect()
        if hasattr(nest.conn, "sent"):
            nest.conn.sent.clear()
        expected = case.expected_on(nest.name)
        with pytest.raises(expected.error, match=expected.match):
            WRITES[case.steps](nest, writer)
        assert getattr(nest.conn, "sent", []) == []
        assert Writer(other, writer.prefix).stored() == {"o": "o"}  # nothing committed meanwhile
        nest.conn.rollback()
        assert writer.levels() == [] and unraisable == []
        assert writer.stored() == {"o": "o"}
        run(nest, writer, "b x c")  # the store goes on
        assert Writer(other, writer.prefix).present() == ["o", "x"]
    finally:
        other.conn.disconnect()


# The engine ends the transaction by itself when a write fails: SQLite rolls it back on
# a full disk, an I/O error or an interrupt (here a trigger's RAISE(ROLLBACK)); a
# PostgreSQL server ends it with the session. The store asks its driver, finds no
# transaction open, and the open levels hold none from then on: a later write in them
# is refused before anything is sent, naming the failure, a commit raises, a rollback
# or revert closes its level sending nothing. A begin in them is refused as a write is
# (its transaction would be one of its own, committed while the ended level's commit
# says nothing was), and so is a write sent through execute() on SQLite, which would
# run in autocommit (on PostgreSQL it fails, the session being gone); E and X are
# those steps. steps: before the failing write; expected: (the steps after the
# refused write, the transaction statements sent by them, the objects stored).
ENDED_BY_THE_ENGINE = (r"^{} refused: the engine ended the transaction of this level \(no transaction was open "
                       r"after a statement failed: {}\); close the level with rollback\(\)$")
FAILED_WRITE = r"^Error executing query: "
BEGIN_WITH_NO_SESSION = Raises(OrvaneConnectionError, r"^Error executing query: BEGIN with args: \(\)$")
AFTER_THE_END = [
    case("rolled back", "b x", ("r", "", "")),
    case("committed", "b x", ("C", "", "")),
    case("reverted", "b x", ("v", "", "")),
    case("two levels rolled back", "b x b y", ("r r", "", "")),
    case("two levels committed", "b x b y", ("C C", "", "")),
    case("the inner one committed, the outer one rolled back", "b x b y", ("C r", "", "")),
    case("the inner one reverted, the outer one committed", "b x b y", ("v C", "", "")),
    case("a level begun in it", "b x", ("E r", "", "")),
    case("a level begun in it, then committed", "b x", ("E C", "", "")),
    case("a level begun in an inner one", "b x b y", ("E r r", "", "")),
    case("a write through execute in it", "b x", ("X r", "", "")),
]


def begin_refused(store):
    with pytest.raises(BEGIN_WITH_NO_SESSION.error, match=BEGIN_WITH_NO_SESSION.match):
        store.conn.begin()


def class_rows(store, writer, letter, statement="SELECT count(*) FROM {table} WHERE {where}"):
    """Runs `statement` on the class row of the object `letter` through execute()."""
    table = store.engine.table_of(store.conn, address("1", class_name=NEST))
    key = f"'{TOKEN}{writer.prefix}{letter}'"
    return store.conn.execute(statement.format(table=table, where=f"partition_key = {key}", key=key)).fetchall()


@pytest.mark.parametrize("case", AFTER_THE_END, ids=str)
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.ended_transaction is not None),
                         indirect=True)
def test_a_level_whose_transaction_the_engine_ended_takes_no_write(nest, caplog, unraisable, case):
    writer = Writer(nest)
    other = nest.peer()
    after, statements, present = case.expected_on(nest.name)
    try:
        run(nest, writer, case.steps)
        with nest.engine.ended_transaction(nest):
            with pytest.raises(OrvaneConnectionError, match=FAILED_WRITE) as failed:
                writer.write("z")
            caplog.clear()
            if hasattr(nest.conn, "sent"):
                nest.conn.sent.clear()
            why = re.escape(str(failed.value.__cause__))
            with pytest.raises(OrvaneConnectionError, match=ENDED_BY_THE_ENGINE.format("Write", why)):
                writer.write("w")
            for step in after.split():
                if step == "E":
                    with pytest.raises(OrvaneConnectionError, match=ENDED_BY_THE_ENGINE.format("Begin", why)):
                        nest.conn.begin()
                elif step == "X":
                    refused = ENDED_BY_THE_ENGINE.format("Write", why) if nest.engine.name == "sqlite" else FAILED_WRITE
                    with pytest.raises(OrvaneConnectionError, match=refused):
                        class_rows(nest, writer, "u", "INSERT INTO {table} (partition_key, range_key) VALUES ({key}, '1')")
                    assert class_rows(other, writer, "u") == [(0,)]
                else:
                    run(nest, writer, step)
            assert writer.levels() == [] and unraisable == []
            sent = transaction_statements(nest, caplog)
            if sent is not None:
                assert sent == statements
        assert Writer(other, writer.prefix).present() == present.split()
        run(nest, writer, "b n c")  # the next transaction is whole
        assert Writer(other, writer.prefix).present() == sorted(present.split() + ["n"])
    finally:
        other.conn.disconnect()


# The server ends the session while no level is open: the next begin fails on its
# BEGIN, and its level, never opened, takes no write and is closed by the caller's
# rollback sending nothing (a ROLLBACK would fail too: "no connection to the server").
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.ended_session is not None),
                         indirect=True)
def test_a_begin_after_the_server_ended_the_session_is_closed_sending_nothing(nest, caplog, unraisable):
    writer = Writer(nest)
    with nest.engine.ended_session(nest):
        begin_refused(nest)
        caplog.clear()
        if hasattr(nest.conn, "sent"):
            nest.conn.sent.clear()
        with pytest.raises(NEVER_OPENED.error, match=NEVER_OPENED.match):
            writer.write("x")
        nest.conn.rollback()
        assert writer.levels() == [] and unraisable == []
        assert getattr(nest.conn, "sent", []) == []
    run(nest, writer, "b y c")
    assert writer.present() == ["y"]


# A statement fails in the transaction, then a nested begin: PostgreSQL refuses its
# SAVEPOINT in the transaction the failure spoilt; its level stays, known as not
# opened, so that the caller's rollback (or commit) of it sends nothing, rather than
# a ROLLBACK TO a savepoint that does not exist, and the rollback of the level below
# returns the transaction to a usable state (its commit raises: nothing of it was
# committed). SQLite and Iceberg send nothing for a nested begin. steps: before the
# nested begin; expected: (the steps after it, the objects stored).
SPOILT_SAVEPOINT = Raises(OrvaneConnectionError, r"^Error executing query: SAVEPOINT [a-zA-Z]{10} with args: \(\)$")
AFTER_A_REFUSED_BEGIN = [
    case("rolled back at depth 2", "b x f", ("r r b z c", "z")),
    case("rolled back at depth 3", "b x b y f", ("r r c", "x")),
    case("committed at depth 3", "b x b y f", ("c r c", "x"), savepoint=("C r c", "x")),
]
REFUSED_NESTED = {"savepoint": SPOILT_SAVEPOINT}


@pytest.mark.parametrize("case", AFTER_A_REFUSED_BEGIN, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_refused_nested_begin_keeps_the_levels_balanced(nest, unraisable, case):
    writer = Writer(nest)
    after, present = case.expected_on(nest.name)
    run(nest, writer, case.steps)
    refused = REFUSED_NESTED.get(nest.engine.policy)
    if refused:
        with pytest.raises(refused.error, match=refused.match) as failed:
            nest.conn.begin()
        assert failed.value.__cause__.sqlstate == "25P02"
    else:
        nest.conn.begin()
    run(nest, writer, after)
    assert writer.levels() == [] and unraisable == []
    assert writer.present() == present.split()


# A level open while its connection is gone (here: levels Python code set), then
# commit: its COMMIT fails, and that is the one error. With no connection there is
# no transaction left to roll back: a ROLLBACK would fail too, and be reported as an
# ignored error besides.
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.policy != "snapshot"), indirect=True)
def test_a_commit_with_no_connection_reports_one_error(nest, capfd, unraisable):
    nest.conn.disconnect()
    try:
        nest.conn._revert_data = [[]]
        capfd.readouterr()
        with pytest.raises(OrvaneConnectionError, match=NOT_CONNECTED):
            nest.conn.commit()
        assert unraisable == []
        assert capfd.readouterr() == ("", "")
        assert len(nest.conn._revert_data) == 0
    finally:
        nest.connect()


# A statement text holding a NUL: the SQL engines' clients would end it there and
# run the first part (this one would delete x alone). It is refused before
# anything is sent, as a statement that fails, its cause the engine's error; keyed by
# the nesting policy, as the other cases here: with emulated levels (SQLite) the
# engine finds more text after the end of the statement, with snapshots (Iceberg)
# Spark's parser refuses it and its error passes through unchanged.
FAILED_UNSENT = Raises(OrvaneConnectionError, r"^Error executing query: DELETE FROM ")
NUL_TEXT = Case("a text holding a NUL", (FAILED_UNSENT, "NUL"),
                {"emulated": (FAILED_UNSENT, "^You can only execute one statement at a time"),
                 "snapshot": (Raises(Exception, None), None)})


@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_statement_text_holding_a_nul_is_refused_unsent(nest):
    writer = Writer(nest)
    run(nest, writer, "b x y z c")
    nest.conn.on_transaction_complete()
    table = nest.engine.table_of(nest.conn, address("1", class_name=NEST))
    key = f"{TOKEN}{writer.prefix}"
    statement = f"DELETE FROM {table} WHERE partition_key = '{key}x'\0 OR partition_key = '{key}y'"
    expected, cause = NUL_TEXT.expected_on(nest.name)
    with pytest.raises(expected.error, match=expected.match) as failed:
        nest.conn.execute(statement)
    if cause:
        assert re.search(cause, str(failed.value.__cause__))
    assert writer.present() == ["x", "y", "z"]


# Without revert records (SQLite and PostgreSQL only: the Iceberg store always keeps its
# snapshots) an inner level is a savepoint on either engine (SQLite opens one for it, its
# levels being emulated), so that its rollback undoes it; a revert needs the records.
UNRECORDED = [
    case("commit", "b x b y c c", "x y"),
    case("outer rollback", "b x b y c r", ""),
    case("inner rollback", "b x b y r c", "x"),
    case("inner rollback of a level that wrote nothing", "b x b r c", "x"),
    case("inner rollback of two levels", "b x b y b z r r c", "x"),
    case("inner rollback below a committed level", "b x b y b z c r c", "x"),
    case("revert", "b x b y v", Raises(OrvaneConnectionError, "^Revert is not supported$")),
]


@pytest.mark.parametrize("case", UNRECORDED, ids=str)
@pytest.mark.parametrize("filled", UNRECORDED_STORES, indirect=True)
def test_levels_without_revert_records(nest, case):
    writer = Writer(nest)
    expected = case.expected_on(nest.name)
    nest.conn._is_revert_enabled = False
    try:
        if isinstance(expected, Raises):
            with pytest.raises(expected.error, match=expected.match):
                run(nest, writer, case.steps)
            assert len(nest.conn._revert_data) == 2 and nest.conn._revert_data[-1] == []  # still open
        else:
            run(nest, writer, case.steps)
            assert writer.present() == expected.split()
    finally:
        nest.conn._is_revert_enabled = True


@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_what_another_connection_sees_of_an_open_level(nest):
    """SQLite and PostgreSQL show a level's writes to other connections at the
    outermost commit; Iceberg, which has no transaction, at once."""
    writer = Writer(nest)
    other = nest.peer()
    try:
        seen = Writer(other, writer.prefix)
        nest.conn.begin()
        writer.write("x")
        nest.conn.begin()
        writer.write("y")
        nest.conn.commit()
        assert seen.present() == (["x", "y"] if nest.engine.writes_shared_at_once else [])
        nest.conn.commit()
        assert seen.present() == ["x", "y"]
    finally:
        other.conn.disconnect()


# An inner level writes a second row of an internal table under the key of one the
# outer level wrote (the metadata row of x again), then rolls back: the rollback undoes
# that write alone. SQLite deletes the newest row of that key (by its row id),
# PostgreSQL returns to its savepoint, Iceberg to the table's snapshot; x keeps its
# metadata row, so it is still found, once.
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.kind.name != "state"), indirect=True)
def test_an_inner_rollback_keeps_the_outer_row_that_shares_its_key(nest):
    writer = Writer(nest)
    run(nest, writer, "b x b")
    where = address("1", writer.prefix + "x", "1", NEST)
    meta = {"address": where.model_dump(mode="json"), "prior_version": None, "is_deleted": False}
    nest.conn.put(*nest.engine.metadata_write(where, meta))
    run(nest, writer, "r c")
    assert writer.levels() == [] and writer.present() == ["x"]
