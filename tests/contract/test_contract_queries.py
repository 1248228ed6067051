"""Query semantics on every store: conditions, class versions, ordering, number
pages and counts, over the same objects (contract_engines.OBJECTS), each engine's
own behaviour written beside the case (contract_cases)."""
import datetime as dt
import decimal
import enum
import uuid

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_utils.models.base import ModelBase
from orvane_utils.models.data_models.reference import Reference
from orvane_utils.models.enums import Versions
from orvane_utils.query.data_models.filter import Filter
from orvane_utils.query.data_models.order_by import OrderBy
from orvane_utils.query.data_models.paginator import NumberPaginator
from orvane_utils.query.data_models.query_specifier import QuerySpecifier
from orvane_utils.query.enums import OrderDirection
from orvane_utils.query.utils import ConnectorEnum, Q

from contract_cases import Case, Raises
from contract_engines import address, object_id, short, store_params

TOKEN_J = object_id("j")[-4:]

# Class version 1, every version of every object.
EVERY = "a1 a2 b1 c1 d1 e1 f1 g1 g2"
IN_NOT_FLAT = "for IN must be a list of plain values"
# A NUL in a LIKE value: SQLite's LIKE would end the pattern there ("%" alone finds every
# row), PostgreSQL takes no text holding one; both refuse the filter
NUL_PATTERN = dict(sqlite=Raises(ValueError, "for a LIKE pattern must not hold a NUL character"),
                   postgres=Raises(OrvaneConnectionError, "^Value refused before anything was sent: "
                                                          "field '(name|data__k)' holds a NUL character: "))

# An int beyond 64 bits: PostgreSQL compares it as numeric, exactly; SQLite's driver binds
# 64 bits only and Spark SQL takes none: both refuse the filter, naming the field
WIDE_INT = dict(sqlite=Raises(ValueError, r"^The value of field 'i' must not be an integer beyond 64 bits "),
                iceberg=Raises(ValueError, "^Field 'i': a value of type int outside the 64-bit integer range"))

WHOLE_DICT = Raises(ValueError, "^The value of field 'data' must not be a dict: ")
SPARK_DICT = Raises(TypeError, "^Field 'data': a value of type dict cannot be taken by Spark SQL$")

STORES = store_params()
# The stores that keep class versions apart (the state store has one table per class).
VERSIONED_STORES = store_params(where=lambda spec: spec.kind.class_versions)


def case(name, conditions, expected, **differences):
    made = Case(name, expected, differences)
    made.conditions = conditions
    return made


def holding_itself(made):
    made.append(made)
    return made


def with_lookup(field, lookup, value):
    return Q(Filter(field_name=field, lookup=lookup, value=value, is_nested_selection="__" in field))


CONDITIONS = [
    # lookups on plain fields
    case("eq text", Q(name="anna"), "b1"),
    case("eq integer", Q(i=2), "b1"),
    case("eq float", Q(score=2.5), "a2"),
    case("neq skips null", Q(i__neq=2), "a1 a2 c1 e1 f1 g1 g2"),
    case("gt", Q(i__gt=5), "a2 f1 g1 g2"),
    case("lte", Q(i__lte=2), "a1 b1"),
    case("gte float", Q(score__gte=2.5), "a2 d1 g1 g2"),
    case("lt float", Q(score__lt=0.5), "e1 f1"),
    case("in", Q(i__in=[1, 3, 99]), "a1 c1"),
    case("in texts", Q(name__in=["Ann", "abc"]), "a1 a2 e1"),
    case("in empty", Q(i__in=[]), ""),
    case("not in empty", ~Q(i__in=[]), EVERY),
    # IN: the SQL engines read the JSON text of an array; Iceberg takes a list, tuple or set
    case("in the JSON text of an array", Q(i__in="[1, 3]"), "a1 c1",
         iceberg=Raises(ValueError, f"field 'i' {IN_NOT_FLAT}")),
    case("in a tuple", Q(i__in=(1, 3)), Raises(TypeError, "JSON"), iceberg="a1 c1"),
    case("in a version selector", Q(i__in=Versions.ALL), EVERY,
         iceberg=Raises(ValueError, f"field 'i' {IN_NOT_FLAT}")),
    case("eq none matches nothing", Q(note=None), ""),
    # a value no driver parameter takes: PostgreSQL and the Iceberg store refuse it before
    # anything is sent, naming the field; sqlite3's error names the parameter
    case("eq a UUID", Q(name=uuid.UUID(int=1)), Raises(OrvaneConnectionError, "^Error executing query: "),
         postgres=Raises(OrvaneConnectionError, "^Value refused before anything was sent: field 'name' holds "
                                                "a value of type 'UUID', which the driver cannot send: "),
         iceberg=Raises(TypeError, "^Field 'name': a value of type UUID cannot be taken by Spark SQL$")),
    # a list that contains itself has no JSON text: refused naming the field
    case("eq a list holding itself", Q(name=holding_itself([])),
         Raises(ValueError, r"^The value of field 'name' must not contain itself "),
         iceberg=Raises(ValueError, r"^Field 'name': a value of type list that contains itself cannot be taken")),
    case("eq an int beyond 64 bits", Q(i=2**64), "", **WIDE_INT),
    case("lt an int beyond 64 bits", Q(i__lt=2**63), "a1 a2 b1 c1 e1 f1 g1 g2", **WIDE_INT),
    case("in with an int beyond 64 bits", Q(i__in=[1, -2**63 - 1]), "a1", **WIDE_INT),
    # LIKE: the value is not escaped; letter case and the backslash are the engine's
    case("contains", Q(name__contains="nn"), "a1 a2 b1"),
    case("contains other case", Q(name__contains="ANN"), "", sqlite="a1 a2 b1"),
    case("startswith", Q(name__startswith="a"), "b1 c1 d1 e1 f1", sqlite="a1 a2 b1 c1 d1 e1 f1"),
    case("endswith", Q(name__endswith="C"), "", sqlite="c1 d1 e1 f1"),
    case("icontains", Q(name__icontains="ANN"), "a1 a2 b1"),
    case("istartswith", Q(name__istartswith="AN"), "a1 a2 b1"),
    case("iendswith", Q(name__iendswith="NA"), "b1"),
    case("percent is a wildcard", Q(name__contains="%"), "a1 a2 b1 c1 d1 e1 f1 g2"),
    case("underscore is a wildcard", Q(name__endswith="_c"), "c1 d1 e1 f1"),
    case("backslash", Q(name__contains="a\\c"), "f1",
         postgres="",  # the default escape character: \c is the letter c
         iceberg=Raises(Exception, "ESC_IN_THE_MIDDLE")),
    case("backslash at the end", Q(name__endswith="\\"), "",
         postgres=Raises(OrvaneConnectionError, "^Error executing query: "),
         iceberg=Raises(Exception, "ESC_AT_THE_END")),
    case("contains a NUL", Q(name__contains="\0"), "", **NUL_PATTERN),
    case("endswith a NUL and a text", Q(name__endswith="\0c"), "", **NUL_PATTERN),
    case("istartswith a text and a NUL", Q(name__istartswith="a\0"), "", **NUL_PATTERN),
    case("nested contains a NUL", Q(data__k__contains="\0"), "", **NUL_PATTERN),
    # a nested text holding a NUL: SQLite's JSON functions end a nested text there, so that
    # the filter could not compare it exactly; PostgreSQL takes no text holding one
    case("nested eq a text with a NUL", Q(data__k="red\0x"), "",
         sqlite=Raises(ValueError, "^The value of field 'data__k' must not hold a NUL character"),
         postgres=Raises(OrvaneConnectionError, "^Value refused before anything was sent: field 'data__k' holds a NUL")),
    # a lone surrogate has no UTF-8 form: refused before anything is sent, naming the field
    case("a text with a lone surrogate", Q(name__neq="a\ud800b"), Raises(ValueError, "'name'.*surrogate"),
         postgres=Raises(OrvaneConnectionError,
                         "^Value refused before anything was sent: field 'name' holds a lone surrogate")),
    # case folding beyond ASCII: the long s folds to S (Gus) where every letter folds, on
    # PostgreSQL as the database's LC_CTYPE says (the test server's is C.UTF-8)
    case("icontains folds a letter beyond ASCII", Q(name__icontains="\u017f"), "g2", sqlite=""),
    # null tests
    case("isnull", Q(note__isnull=True), "b1 e1"),
    case("not isnull", Q(note__isnull=False), "a1 a2 c1 d1 f1 g1 g2"),
    case("isnull of zero", Q(note__isnull=0), "a1 a2 c1 d1 f1 g1 g2"),
    # a list reaches the SQL null test as its JSON text, which is never empty
    case("isnull of an empty list", Q(note__isnull=[]), "b1 e1", iceberg="a1 a2 c1 d1 f1 g1 g2"),
    case("isnull of a list", Q(note__isnull=["x"]), "b1 e1"),
    # booleans: IS on SQLite and PostgreSQL, = on Iceberg, which differ at NULL
    case("boolean true", Q(flag=True), "a1 a2 e1"),
    case("boolean false", Q(flag=False), "b1 d1 g1 g2"),
    case("boolean neq", Q(flag__neq=True), "b1 c1 d1 f1 g1 g2", iceberg="b1 d1 g1 g2"),
    case("boolean negated", ~Q(flag=True), "b1 c1 d1 f1 g1 g2", iceberg="b1 d1 g1 g2"),
    case("boolean isnull", Q(flag__isnull=True), "c1 f1"),
    case("boolean against an integer column", Q(i=True), "a1",
         postgres=Raises(OrvaneConnectionError, "^Error executing query: ")),
    # connectors and negation (three-valued: a NULL comparison is not true, nor its negation)
    case("and", Q(note="x") & Q(i__gt=5), "a2 f1"),
    case("or", Q(note="x") | Q(i__gt=6), "a1 a2 f1 g1 g2"),
    case("negation skips null", ~Q(note="x"), "c1 d1 g1 g2"),
    case("negated or", ~(Q(name="Ann") | Q(i__lt=3)), "c1 e1 f1 g2"),
    case("group in and", (Q(i__lt=3) | Q(i__gt=7)) & ~Q(note="x"), "g2"),
    case("icontains and a bound", Q(name__icontains="AN") & Q(i__gte=2), "a2 b1"),
    case("a metadata column and a bound", Q(_metadata__is_deleted=False) & Q(i__lt=3), "a1 b1"),
    case("or of ands", Q.create([Q(note="x", i__lt=5), Q(note="z", i__gt=7)], ConnectorEnum.OR), "a1 g2"),
    case("empty tree", Q(), EVERY),
    case("negated empty tree", ~Q(), EVERY),
    case("empty part of an and", Q.create([Q(), Q(i=1)]), "a1"),
    # the state store's query walks the tree itself, which drops an empty part
    case("empty part of an or", Q.create([Q(), Q(i=1)], ConnectorEnum.OR), EVERY, state="a1"),
    case("negated empty part of an or", Q.create([~Q(), Q(i=1)], ConnectorEnum.OR), EVERY, state="a1"),
    # nested fields
    case("nested eq", Q(data__k="red"), "a1 a2"),
    case("nested icontains", Q(data__k__icontains="RED"), "a1 a2 c1"),
    case("nested gt", Q(data__n__gt=5), "a2 f1 g2"),
    case("nested in", Q(data__n__in=[2, 3]), "b1 c1"),
    case("nested two steps", Q(data__sub__z="p"), "a1 a2 e1"),
    case("nested isnull", Q(data__k__isnull=True), "d1 e1"),
    case("nested two steps isnull", Q(data__sub__z__isnull=True), "c1 d1"),
    case("a nested column isnull", Q(data__isnull=True), "d1"),
    # a nested key that is not a plain identifier: SQLite writes a path's keys bare,
    # PostgreSQL quotes them, Iceberg binds them as a map's keys, which a struct has not
    case("nested key not a plain identifier", Q(**{"data__k k": "red"}), Raises(ValueError, "a plain"),
         postgres="", iceberg=Raises(Exception, r"^\[FIELD_NOT_FOUND\] No such struct field `k k`")),
    # a field named in other letter case: SQLite writes a path's field bare, which finds
    # the column whatever its case; PostgreSQL quotes it under the model's alias; the
    # immutable stores' map of names holds none such
    case("nested field in other letter case", Q(DATA__k="red"), "a1 a2",
         postgres=Raises(OrvaneConnectionError, "^Error executing query: "),
         immutable=Raises(OrvaneConnectionError, "^Error executing query: ")),
    case("nested negation skips null", ~Q(data__k="red"), "b1 c1 f1 g1 g2"),
    # a boolean finds booleans only; Iceberg's bigint place compares true as 1
    case("nested boolean against a number", Q(data__n=True), "", iceberg="a1"),
    # the object's address and metadata
    case("object id", Q(_address__object_id=object_id("b")), "b1"),
    case("object ids", Q(_address__object_id__in=[object_id("a"), object_id("e")]), "a1 a2 e1"),
    # the state store's row is the version its metadata names
    case("object version", Q(_address__object_version="2"), "a2 g2"),
    case("object versions", Q(_address__object_version__in=["2"]), "a2 g2"),
    case("not an object version", Q(_address__object_version__neq="1"), "a2 g2"),
    case("latest versions", Q(_address__object_version=Versions.LATEST), "a2 b1 c1 d1 e1 f1 g2"),
    case("all versions", Q(_address__object_version=Versions.ALL), EVERY),
    case("metadata column", Q(_metadata__is_deleted=False), EVERY),
    case("metadata prior version", Q(_metadata__prior_version="1"), "a2 g2"),
    # version selectors as values of other fields: dropped by the SQL walker, an
    # ordinary value on Iceberg
    case("all as a plain value", Q(name=Versions.ALL), EVERY, iceberg=""),
    case("all as a nested value", Q(data__k=Versions.ALL), EVERY, iceberg=""),
    case("the text all as a nested value", Q(data__k="all"), EVERY, iceberg=""),
    case("the text all as a plain value", Q(name="all"), ""),
    case("latest as a plain value", Q(note=Versions.LATEST), ""),
    # refusals
    case("unsupported lookup", with_lookup("name", "regex", "x"),
         Raises(ValueError, "^Lookup 'regex' is not supported for this connection.$")),
    case("in of nested lists", Q(i__in=[[1], 2]), Raises(ValueError, f"field 'i' {IN_NOT_FLAT}")),
    case("in of a mapping", Q(i__in={"x": 1}), Raises(ValueError, f"field 'i' {IN_NOT_FLAT}")),
    case("nested in of nested lists", Q(data__n__in=[1, [2]]),
         Raises(ValueError, f"field 'data__n' {IN_NOT_FLAT}")),
    # a whole dict or list is not compared with a field (its JSON text's key order would
    # decide, or the engine refuses the comparison)
    case("eq a whole dict", Q(data={"n": 1, "k": "red", "sub": {"z": "p"}}), WHOLE_DICT, iceberg=SPARK_DICT),
    case("neq a whole dict", Q(data__neq={"k": "red"}), WHOLE_DICT, iceberg=SPARK_DICT),
    case("eq a whole list", Q(note=["x"]), Raises(ValueError, "^The value of field 'note' must not be a list: "),
         iceberg=Raises(TypeError, "^Field 'note': a value of type list cannot be taken by Spark SQL$")),
]


def versions(rows):
    return sorted(short(r["_object_id"]) + r["_object_version"] for r in rows)


def check(store, where, conditions, expected):
    """The query and the count of `conditions` give the object versions `expected`
    (those of them the store holds) or both raise it."""
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.match):
            store.conn.query(where, conditions=conditions)
        with pytest.raises(expected.error, match=expected.match):
            store.conn.count(where, conditions)
        return
    held = [version for version in expected.split() if store.holds(version)]
    assert versions(store.conn.query(where, conditions=conditions)) == sorted(held)
    assert store.conn.count(where, conditions) == len(held)


@pytest.mark.parametrize("case", CONDITIONS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_conditions(filled, case):
    check(filled, address("1"), case.conditions, case.expected_on(filled.name))


# The state store keeps each object's metadata in its row, as written: a row whose
# metadata names a next version is not the latest, and the latest-version test leaves
# it out (read in the level that wrote it, which is then rolled back).
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.kind.name == "state"), indirect=True)
def test_a_state_row_that_names_its_next_version_is_not_the_latest(nest):
    where = address("1", "k", "1")
    nest.conn.begin()
    nest.conn.insert(where, {"name": "Kim", "_metadata": {"address": where.model_dump(mode="json"),
                                                          "prior_version": None, "is_deleted": False,
                                                          "next_version": "2"}})
    check(nest, address("1"), Q(_address__object_version=Versions.LATEST), "a2 b1 c1 d1 e1 f1 g2")


# Class versions: the address's and those the conditions name.
LATEST = address(Versions.LATEST)
ACROSS = [
    case("every class version", (address(), None), EVERY + " h1 j1 j2"),
    case("the latest class version", (LATEST, None), "h1 j1 j2"),
    # the version named twice is read once, its conditions joined by OR
    case("the latest class version named again", (LATEST, Q(_address__class_version="2") | Q(i=4)), "h1 j1 j2"),
    case("a class version condition", (address(), Q(_address__class_version="2")), "h1 j1 j2"),
    case("class versions alone", (address(), Q(_address__class_version__in=["1", "2"])), EVERY + " h1 j1 j2"),
    case("class versions in a condition", (address(), Q(_address__class_version__in=["1", "2"], i__gt=8)),
         "a2 j1 j2"),
    case("another condition per class version",
         (address(), Q(_address__class_version="1", i__gt=7) | Q(_address__class_version="2", note="x")),
         "a2 g2 h1"),
    case("one class version or a condition on every one",
         (address(), Q(_address__class_version="2", i=4) | Q(name="Ann")), "a1 a2 h1"),
    case("latest versions of every class version", (address(), Q(_address__object_version=Versions.LATEST)),
         "a2 b1 c1 d1 e1 f1 g2 h1 j2"),
    case("object ids across class versions", (address(), Q(_address__object_id__endswith=TOKEN_J)), "j1 j2"),
    case("the metadata's class version", (address(), Q(_metadata__address__class_version="2")), "h1 j1 j2"),
]


@pytest.mark.parametrize("case", ACROSS, ids=str)
@pytest.mark.parametrize("filled", VERSIONED_STORES, indirect=True)
def test_class_versions(filled, case):
    where, conditions = case.conditions
    check(filled, where, conditions, case.expected_on(filled.name))


def ordered(store, order_by, pagination=None, conditions=None):
    rows = store.conn.query(address(), conditions=conditions, pagination=pagination, order_by=order_by)
    return " ".join(short(r["_object_id"]) + r["_object_version"] for r in rows)


BY_I = "d1 a1 b1 c1 h1 e1 f1 g1 g2 j1 j2 a2"  # no value first


def page(limit, offset):
    return NumberPaginator(limit=limit, offset=offset)


BY_I_ = [OrderBy("i")]

# Rows of both class versions, sorted and paged once after they are merged. The
# state store holds the latest version of each object of class version 1 and sorts
# on the server, no value first ascending and last descending as every store does.
BY_I_STATE = "d1 b1 c1 e1 f1 g2 a2"
ORDERINGS = [
    case("ascending", (BY_I_, None, None), BY_I, state=BY_I_STATE),
    case("descending", ([OrderBy("i", OrderDirection.DESC)], None, None), " ".join(reversed(BY_I.split())),
         state=" ".join(reversed(BY_I_STATE.split()))),
    case("three keys", ([OrderBy("note"), OrderBy("score", OrderDirection.DESC), OrderBy("i")], None, None),
         "j1 b1 e1 c1 h1 a2 a1 f1 j2 d1 g1 g2", state="b1 e1 c1 a2 f1 d1 g2"),
    case("nested key", ([OrderBy("data__n", OrderDirection.DESC), OrderBy("i")], None, None),
         "a2 j2 j1 g2 f1 e1 h1 c1 b1 a1 d1 g1", state="a2 g2 f1 e1 c1 b1 d1"),
    case("address key", ([OrderBy("_address__object_id", OrderDirection.DESC), OrderBy("i")], None, None),
         "j1 j2 h1 g1 g2 f1 e1 d1 c1 b1 a1 a2", state="g2 f1 e1 d1 c1 b1 a2"),
    case("a page", (BY_I_, page(4, 3), None), "c1 h1 e1 f1", state="e1 f1 g2 a2"),
    case("the first page", (BY_I_, page(3, None), None), "d1 a1 b1", state="d1 b1 c1"),
    case("the last page", (BY_I_, page(5, 10), None), "j2 a2", state=""),
    case("beyond the end", (BY_I_, page(3, 12), None), ""),
    case("an empty page", (BY_I_, page(0, 0), None), ""),
    case("no limit", (BY_I_, page(None, 5), None), BY_I, state=BY_I_STATE),
    case("a page of a condition", (BY_I_, page(2, 1), Q(note="x")), "h1 f1", state="a2"),
    # refused before anything is sent (the server would refuse it, ending the open
    # transaction)
    case("a negative limit", (BY_I_, page(-1, 0), None), Raises(ValueError, "^The pagination limit must not be negative")),
    case("a negative offset", (BY_I_, page(2, -1), None),
         Raises(ValueError, "^The pagination offset must not be negative")),
]


@pytest.mark.parametrize("case", ORDERINGS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_ordering_and_pages(filled, case):
    order_by, pagination, conditions = case.conditions
    expected = case.expected_on(filled.name)
    if isinstance(expected, str):  # the rows the store holds, in that order
        expected = " ".join(version for version in expected.split() if filled.holds(version))
    if isinstance(expected, Raises):
        with pytest.raises(expected.error, match=expected.match):
            ordered(filled, order_by, pagination, conditions)
    else:
        assert ordered(filled, order_by, pagination, conditions) == expected


# A bound the server would refuse, ending the open transaction, is refused before
# anything is sent: the transaction goes on.
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.name != "iceberg"), indirect=True)
def test_a_refused_page_leaves_the_transaction_open(nest):
    nest.conn.begin()
    with pytest.raises(ValueError, match="must not be negative"):
        nest.conn.query(address("1"), pagination=page(-1, None))
    assert nest.conn.count(address("1")) == len([v for v in EVERY.split() if nest.holds(v)])


# One row per distinct value over every class version, the first of its value in the
# query's order (the highest i here, no value last); a page is cut from those rows.
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_distinct(filled):
    first = {}
    for *_, data in filled.kind.objects():
        note, i = data["note"], data["i"]
        if note not in first or (i is not None and (first[note] is None or i > first[note])):
            first[note] = i
    notes = [None, "", "x", "y", "z"]
    order_by = [OrderBy("note"), OrderBy("i", OrderDirection.DESC)]

    def distinct(specifier, pagination=None):
        rows = filled.conn.query(address(), query_specifier=specifier, pagination=pagination, order_by=order_by)
        return [(row.get("note"), row.get("i")) for row in rows]

    assert distinct(QuerySpecifier(only=["note", "i"], distinct=["note"])) == [(n, first[n]) for n in notes]
    assert [n for n, _ in distinct(QuerySpecifier(distinct=["note"]))] == notes
    assert distinct(QuerySpecifier(only=["note", "i"], distinct=["note"]), page(2, 1)) == [
        (n, first[n]) for n in notes[1:3]]


# A selection takes whole fields: a nested path, which conditions and orderings reach,
# is refused naming it.
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_a_nested_path_is_not_selected(filled):
    with pytest.raises(ValueError, match="^The selected field 'data__k' is a nested path, which a selection "
                                         "cannot name: select the field 'data'$"):
        filled.conn.query(address("1"), query_specifier=QuerySpecifier(only=["name", "data__k"]))


def read(store, short_id, object_version):
    """The row of the object version; on the state store, which holds one version of
    each object, the object's row."""
    conditions = dict(_address__object_id=object_id(short_id))
    if store.kind.class_versions:
        conditions["_address__object_version"] = object_version
    (row,) = store.conn.query(address("1"), conditions=Q(**conditions))
    return row


SQL_METADATA = ["next_version", "address", "object_id", "object_version", "prior_version",
                "class_schema_reference", "class_meta_schema_reference", "class_schema_type", "is_deleted",
                "created_at", "updated_at", "transaction", "reference_to", "referenced_by"]
ICEBERG_METADATA = ["address", "class_schema_reference", "class_schema_type", "is_deleted", "prior_version",
                    "created_at", "updated_at", "transaction", "next_version"]

# Row dictionaries: (object, version, what is read of the row) -> value.
ROWS = [
    # the state store holds the object's latest version, which a read of another gives
    case("fields", ("a", "1", lambda r: {f: r[f] for f in ("name", "i", "score", "note", "data")}),
         {"name": "Ann", "i": 1, "score": 1.5, "note": "x", "data": {"k": "red", "n": 1, "sub": {"z": "p"}}},
         state={"name": "Ann", "i": 11, "score": 2.5, "note": "x", "data": {"k": "red", "n": 11, "sub": {"z": "p"}}}),
    case("keys", ("a", "1", list), ["name", "i", "score", "flag", "note", "data", "_metadata", "_object_id",
                                     "_object_version"],
         iceberg=["name", "i", "score", "flag", "note", "data", "_object_id", "_object_version", "_metadata"]),
    case("ids", ("a", "2", lambda r: (short(r["_object_id"]), r["_object_version"])), ("a", "2")),
    case("a boolean", ("a", "1", lambda r: (type(r["flag"]).__name__, r["flag"])), ("bool", True),
         sqlite=("int", 1)),  # SQLite has no boolean type
    case("a null value", ("b", "1", lambda r: r["note"]), None),
    case("an empty text", ("c", "1", lambda r: r["note"]), ""),
    case("a text with a backslash", ("f", "1", lambda r: r["name"]), "a\\c"),
    case("a null nested value", ("d", "1", lambda r: r["data"]), None),
    case("a null value inside a nested one", ("c", "1", lambda r: r["data"]["sub"]), None),
    case("a null inside a nested value", ("e", "1", lambda r: r["data"]["k"]), None),
    # the state store's metadata is its row's own column, as written
    case("the metadata's keys", ("a", "1", lambda r: list(r["_metadata"])), SQL_METADATA,
         iceberg=ICEBERG_METADATA, state=["address", "prior_version", "is_deleted", "next_version"]),
    case("the metadata's address", ("a", "2", lambda r: r["_metadata"]["address"]),
         address("1", "a", "2").model_dump(mode="json")),
    # Iceberg reads a metadata text that is JSON as its value: the version "2" as the number 2
    case("the next version", ("a", "1", lambda r: r["_metadata"]["next_version"]), "2", iceberg=2, state=None),
    case("the prior version", ("a", "2", lambda r: r["_metadata"]["prior_version"]), "1", iceberg=1),
    case("no next version", ("a", "2", lambda r: r["_metadata"]["next_version"]), None),
    case("not deleted", ("a", "1", lambda r: (type(r["_metadata"]["is_deleted"]).__name__,
                                              r["_metadata"]["is_deleted"])), ("bool", False), sqlite=("int", 0)),
]


@pytest.mark.parametrize("case", ROWS, ids=str)
@pytest.mark.parametrize("filled", STORES, indirect=True)
def test_row_dictionaries(filled, case):
    short_id, object_version, part = case.conditions
    assert part(read(filled, short_id, object_version)) == case.expected_on(filled.name)


class Tone(enum.Enum):
    X = "x"


UTC = dt.timezone.utc
# An IN's items are the values eq compares: (field, an item, another item eq finds rows
# of). Each kind of value eq takes, converted as eq converts it (a date-time or date to
# its epoch seconds, an enumeration member to its value, a reference or model to its
# JSON text), and those eq refuses, which IN refuses alike, naming the field.
IN_ITEMS = [
    ("i", dt.datetime(1970, 1, 1, 0, 0, 3, tzinfo=UTC), 5),
    ("i", dt.date(1970, 1, 1), 5),
    ("i", decimal.Decimal("2"), 5),
    ("score", decimal.Decimal("2.5"), 0.5),
    ("note", Tone.X, "y"),
    ("note", Reference(ref=address("1", "a", "1")), "y"),
    ("note", ModelBase(_address=address("1", "a", "1")), "y"),
    ("name", b"Ann", "abc"),
    ("flag", True, None),
    ("name", uuid.UUID(int=1), "abc"),
    ("name", {"Ann"}, "abc"),
    ("name", dt.time(1), "abc"),
    ("name", dt.timedelta(1), "abc"),
    ("data__n", dt.datetime(1970, 1, 1, 0, 0, 3, tzinfo=UTC), 5),
    ("data__k", Tone.X, "blue"),
]


def found(store, conditions):
    """The object versions `conditions` finds and counts, or the error both raise (its
    class, its cause's and the head of its message)."""
    try:
        rows = versions(store.conn.query(address("1"), conditions=conditions))
    except Exception as error:
        with pytest.raises(type(error)):
            store.conn.count(address("1"), conditions)
        return type(error), type(error.__cause__), str(error).split(":")[0]
    assert store.conn.count(address("1"), conditions) == len(rows)
    return rows


@pytest.mark.parametrize("item", IN_ITEMS, ids=lambda item: f"{item[0]}-{type(item[1]).__name__}")
@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.name != "iceberg"), indirect=True)
def test_an_in_finds_what_eq_finds(filled, item):
    field, value, other = item
    by_eq = found(filled, Q(**{field: value}))
    assert found(filled, Q(**{field + "__in": [value]})) == by_eq
    if isinstance(by_eq, list):
        assert found(filled, Q(**{field + "__in": [other, value]})) == sorted(
            set(by_eq) | set(found(filled, Q(**{field: other}))))
    else:
        assert found(filled, Q(**{field + "__in": [other, value]})) == by_eq


def found_rows(store, conditions):
    """The object versions `conditions` finds, or the error it raises (as `found`)."""
    try:
        return versions(store.conn.query(address("1"), conditions=conditions))
    except Exception as error:
        return type(error), type(error.__cause__), str(error).split(":")[0]


@pytest.mark.parametrize("filled", store_params(where=lambda spec: spec.engine.name == "iceberg"), indirect=True)
def test_an_in_finds_what_eq_finds_over_one_filling(filled):
    """The same on the Iceberg store, every item over one filling of its tables and each
    eq asked once (each Spark statement costs): an IN of the item and another finds what
    eq finds of either, or fails as eq fails."""
    asked = {}

    def by_eq(field, value):
        key = (field, type(value), repr(value))
        if key not in asked:
            asked[key] = found_rows(filled, Q(**{field: value}))
        return asked[key]

    for field, value, other in IN_ITEMS:
        expected = by_eq(field, value)
        if isinstance(expected, list):
            expected = sorted(set(expected) | set(by_eq(field, other)))
        assert found_rows(filled, Q(**{field + "__in": [other, value]})) == expected, (field, value)
