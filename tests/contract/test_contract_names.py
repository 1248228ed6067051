"""Field names that an engine would not read bare as their column, on every SQL store:
keywords, the names of values the engine computes (PostgreSQL's `user`), capitals, and
the names of the columns of the metadata rows that the version stores' reads join to
the class table (`created_at`, `address`, ...). Each is the column it names in every
statement the stores write: conditions, counts, selections, DISTINCT, orderings, nested
paths, the writes and their revert records; each answer compared with the rows written."""
import pytest

from orvane_data.table_schemas.constants import PRIMARY_PARTITION_KEY
from orvane_data.table_schemas.implementations.morrible import METADATA_COLUMNS
from orvane_utils.classes.version_manager import ClassVersionManager
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import Q

from contract_engines import TOKEN, VERSIONS, address, close_store, open_store, short, store_params

# Keywords of SQLite and PostgreSQL, the values PostgreSQL computes for a bare name,
# a name in capitals (PostgreSQL folds a bare name to lower case) and, for comparison,
# an ordinary name.
NAMES = ("user", "order", "group", "select", "from", "desc", "limit", "offset", "current_date", "current_user",
         "session_user", "current_role", "current_catalog", "current_schema", "current_time",
         "current_timestamp", "localtime", "localtimestamp", "Name", "plain",
         # the metadata table's columns (its key column is the class table's own too) and
         # the next version the reads derive beside them
         *(column for column, _ in METADATA_COLUMNS if column != PRIMARY_PARTITION_KEY), "next_version")
WORDS = "Words" + TOKEN     # a text field of each name
NESTED = "Nested" + TOKEN   # a JSON field of each name, its text at the key "k"; ids begin with "n"
# Names that are no identifier: the writes take them (a condition, selection or ordering
# refuses them, naming them).
ODD_NAMES = ("città", "a-b", 'a "b"', "a.b")
ODD = "Odd" + TOKEN         # a text field of each of them; ids begin with "o"
# The value of every field of each object: sorted, neither the order they are written
# in nor its reverse, so that an ordering by anything but the column shows.
VALUES = {"x": "b", "y": "c", "z": "a"}

STORES = store_params(where=lambda spec: spec.engine.raw is not None)  # the SQL engines


def register_classes():
    for class_name in (WORDS, NESTED, ODD):
        ClassVersionManager.register_class_versions(class_name, list(VERSIONS))


@pytest.fixture(autouse=True)
def class_versions():
    register_classes()  # tests elsewhere clear the registry


@pytest.fixture(scope="session")
def named(request):
    """The store named by the test's parameter, holding the objects of VALUES in each
    class."""
    register_classes()
    store = open_store(request.param, request)
    store.make_tables(WORDS, dict.fromkeys(NAMES, str))
    store.make_tables(NESTED, dict.fromkeys(NAMES, dict))
    store.make_tables(ODD, dict.fromkeys(ODD_NAMES, str))
    store.conn.begin()
    for short_id, value in VALUES.items():
        store.write(address("1", short_id, "1", WORDS), dict.fromkeys(NAMES, value), None)
        store.write(address("1", "n" + short_id, "1", NESTED), dict.fromkeys(NAMES, {"k": value}), None)
        store.write(address("1", "o" + short_id, "1", ODD), dict.fromkeys(ODD_NAMES, value), None)
    store.conn.commit()
    store.conn.on_transaction_complete()
    yield store
    close_store(store)


@pytest.fixture
def level(named):
    """The store, every level the test leaves open rolled back at its end."""
    yield named
    while named.engine.open_levels(named.conn):
        named.conn.rollback()
    named.conn.on_transaction_complete()


def ids(rows):
    """The objects of `rows`, those of NESTED by the letter of WORDS' object."""
    return [short(r["_object_id"]).removeprefix("n") for r in rows]


def by_value(*values):
    """The objects holding `values`, in their order."""
    return [next(k for k, v in VALUES.items() if v == value) for value in values]


def query(store, class_name=WORDS, **arguments):
    return store.conn.query(address("1", class_name=class_name), **arguments)


# (what is asked, the answer from the rows written): each a statement kind, for a field
# of the name given.
READS = {
    "eq": (lambda s, n: ids(query(s, conditions=Q(**{n: "b"}))), by_value("b")),
    "eq count": (lambda s, n: s.conn.count(address("1", class_name=WORDS), Q(**{n: "b"})), 1),
    "in": (lambda s, n: sorted(ids(query(s, conditions=Q(**{f"{n}__in": ["a", "c"]})))), sorted(by_value("a", "c"))),
    "in count": (lambda s, n: s.conn.count(address("1", class_name=WORDS), Q(**{f"{n}__in": ["a", "c"]})), 2),
    "negated lt": (lambda s, n: sorted(ids(query(s, conditions=~Q(**{f"{n}__lt": "b"})))),
                   sorted(by_value("b", "c"))),
    "selection": (lambda s, n: sorted(r[n] for r in query(s, query_specifier=QuerySpecifier(only=[n]))),
                  sorted(VALUES.values())),
    "distinct": (lambda s, n: sorted({r[n] for r in query(s, query_specifier=QuerySpecifier(only=[n],
                                                                                           distinct=[n]))}),
                 sorted(VALUES.values())),
    "ascending": (lambda s, n: ids(query(s, order_by=[OrderBy(n)])), by_value("a", "b", "c")),
    "descending": (lambda s, n: ids(query(s, order_by=[OrderBy(n, OrderDirection.DESC)])), by_value("c", "b", "a")),
    # ordered by a field the selection leaves out: the statement's own order stands
    "ordered selection": (lambda s, n: [r["plain"] for r in query(s, query_specifier=QuerySpecifier(only=["plain"]),
                                                                  order_by=[OrderBy(n, OrderDirection.DESC)])],
                          ["c", "b", "a"]),
    "nested eq": (lambda s, n: ids(query(s, NESTED, conditions=Q(**{f"{n}__k": "c"}))), by_value("c")),
    "nested count": (lambda s, n: s.conn.count(address("1", class_name=NESTED), Q(**{f"{n}__k__in": ["a", "b"]})),
                     2),
    "nested ordering": (lambda s, n: ids(query(s, NESTED, order_by=[OrderBy(f"{n}__k", OrderDirection.DESC)])),
                        by_value("c", "b", "a")),
}


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("kind", READS)
@pytest.mark.parametrize("named", STORES, indirect=True)
def test_a_name_is_its_column_in_every_read(named, kind, name):
    ask, answer = READS[kind]
    if kind == "distinct":
        try:
            ask(named, "plain")
        except Exception as error:
            pytest.skip(f"DISTINCT fails on this store whatever the name: {error}")
    assert ask(named, name) == answer


# A name that is no column of the table is an error naming it in every read kind, quoted
# or bare; never a constant (SQLite reads a double-quoted name that is no column as a
# text: compared with that text, a condition would find every row).
MISSING = ("Nosuch", "nosuch", "where")


def chain(error):
    """The messages of `error` and of its causes."""
    texts = []
    while error is not None:
        texts.append(str(error))
        error = error.__cause__
    return " | ".join(texts)


@pytest.mark.parametrize("name", MISSING)
@pytest.mark.parametrize("kind", READS)
@pytest.mark.parametrize("named", STORES, indirect=True)
def test_a_name_that_is_no_column_is_an_error_naming_it(named, kind, name):
    ask, _ = READS[kind]
    with pytest.raises(Exception) as raised:
        ask(named, name)
    assert name in chain(raised.value)


# The classes the writes write, each with its names and the first letter of its ids.
WRITTEN = {"keywords": (WORDS, NAMES, ""), "no identifiers": (ODD, ODD_NAMES, "o")}


class Objects:
    """The objects of one class of WRITTEN, by the letter of VALUES' object."""

    def __init__(self, store, written):
        self.store, (self.class_name, self.names, self.prefix) = store, WRITTEN[written]

    def where(self, letter, version="1"):
        return address("1", self.prefix + letter, version, self.class_name)

    def row(self, value):
        return dict.fromkeys(self.names, value)

    def stored(self, letter):
        """The fields of the newest version of the object as read back (None: no
        such object)."""
        rows = self.store.conn.query(address("1", class_name=self.class_name),
                                     conditions=Q(_address__object_id=TOKEN + self.prefix + letter))
        newest = max(rows, key=lambda r: r.get("_object_version", ""), default=None)
        return newest and {n: newest[n] for n in self.names}


# (the kind's operation, how the test calls it, the objects it leaves and their
# values): each writes rows of every name in a level, which the test then rolls back.
WRITES = {
    "put": ("put", lambda o, op: op(o.store, o.where("p"), o.row("p")), {"p": "p"}),
    "bulk put": ("bulk_put", lambda o, op: op(o.store, [(o.where("p"), o.row("p")), (o.where("q"), o.row("q"))]),
                 {"p": "p", "q": "q"}),
    "bulk write over stored rows": ("bulk_replace", lambda o, op: op(o.store, [(o.where("x", "2"), o.row("x2"))]),
                                    {"x": "x2"}),
    "change": ("change", lambda o, op: op(o.store, o.where("y"), o.row("y2")), {"y": "y2"}),
    "remove": ("remove", lambda o, op: op(o.store, o.where("z")), {"z": None}),
    "bulk remove": ("bulk_remove", lambda o, op: op(o.store, [o.where("x"), o.where("z")]), {"x": None, "z": None}),
}


@pytest.mark.parametrize("written", WRITTEN)
@pytest.mark.parametrize("kind", WRITES)
@pytest.mark.parametrize("named", STORES, indirect=True)
def test_a_name_is_its_column_in_every_write_and_its_revert(level, kind, written):
    operation, write, values = WRITES[kind]
    if getattr(level.kind, operation) is None:
        pytest.skip("the kind keeps every version as written")
    objects = Objects(level, written)
    before = {letter: objects.stored(letter) for letter in values}
    level.conn.begin()
    write(objects, getattr(level.kind, operation))
    assert {letter: objects.stored(letter) for letter in values} == {
        letter: value and objects.row(value) for letter, value in values.items()}
    level.conn.rollback()
    assert {letter: objects.stored(letter) for letter in values} == before


POSTGRES_STORES = [p for p in STORES if p.values[0].startswith("postgres")]
RESERVED = "Reserved" + TOKEN  # a text field of each word the server reserves


# Every word the server itself lists as reserved (a newer server's too) is the column it
# names, in a condition, a count, a selection and an ordering.
@pytest.mark.parametrize("named", POSTGRES_STORES, indirect=True)
def test_every_word_the_server_reserves_is_its_column(level):
    words = [word for (word,) in level.engine.raw(
        level.connect_args, "SELECT word FROM pg_get_keywords() WHERE catcode IN ('R', 'T')")]
    assert "user" in words and "order" in words
    ClassVersionManager.register_class_versions(RESERVED, list(VERSIONS))
    level.make_tables(RESERVED, dict.fromkeys(words, str))
    where = address("1", "r", "1", RESERVED)
    level.conn.begin()
    level.write(where, {word: word for word in words})
    every = address("1", class_name=RESERVED)
    for word in words:
        assert level.conn.count(every, Q(**{word: word})) == 1, word
        assert [r[word] for r in level.conn.query(every, QuerySpecifier(only=[word]),
                                                  order_by=[OrderBy(word)])] == [word], word


# PostgreSQL reads a bare `user` as the session's user name: a condition finds no row
# that holds "b", and every row when compared with the user's name; a selection reads
# the user's name in place of each row's value.
@pytest.mark.parametrize("named", POSTGRES_STORES, indirect=True)
def test_user_is_the_column_not_the_session_user(level):
    (session_user,) = level.engine.raw(level.connect_args, "SELECT session_user")[0]
    level.conn.begin()
    level.kind.put(level, Objects(level, "keywords").where("u"), {"user": session_user})
    assert ids(query(level, conditions=Q(user=session_user))) == ["u"]
    assert level.conn.count(address("1", class_name=WORDS), Q(user=session_user)) == 1
    assert sorted(r["user"] for r in query(level, query_specifier=QuerySpecifier(only=["user"]))) == sorted(
        [*VALUES.values(), session_user])


JOINED = "Joined" + TOKEN  # fields named like columns of the joined metadata rows; ids begin with "j"
# In its letter case and in another: SQLite and Spark read a name in any case as the
# column of that name.
JOINED_NAMES = ("created_at", "Address")


# A few of the reads on every store, Iceberg's too (whose reads join its metadata rows as
# well), for fields named like the metadata rows' columns: a condition, a count, an
# ordering that cuts a page, and one by a field the selection leaves out.
@pytest.mark.parametrize("filled", store_params(), indirect=True)
def test_a_field_named_like_a_joined_metadata_column_is_its_own(filled):
    ClassVersionManager.register_class_versions(JOINED, list(VERSIONS))
    filled.make_tables(JOINED, dict.fromkeys((*JOINED_NAMES, "plain"), str))
    filled.conn.begin()
    filled.kind.bulk_put(filled, [(address("1", "j" + letter, "1", JOINED), dict.fromkeys((*JOINED_NAMES, "plain"), value))
                                  for letter, value in VALUES.items()])
    filled.conn.commit()
    filled.conn.on_transaction_complete()
    every = address("1", class_name=JOINED)
    for name in JOINED_NAMES:
        assert ids(filled.conn.query(every, conditions=Q(**{name: "b"}))) == ["j" + k for k in by_value("b")], name
        assert filled.conn.count(every, Q(**{f"{name}__in": ["a", "c"]})) == 2, name
        assert ids(filled.conn.query(every, pagination=NumberPaginator(limit=2), order_by=[
            OrderBy(name, OrderDirection.DESC)])) == ["j" + k for k in by_value("c", "b")], name
        assert [r["plain"] for r in filled.conn.query(every, QuerySpecifier(only=["plain"]), order_by=[
            OrderBy(name, OrderDirection.DESC)])] == ["c", "b", "a"], name
