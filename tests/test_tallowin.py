"""SqliteStateTableSchemaService against real SQLite files."""

import gc
import sqlite3
import sys
import threading
import uuid
import weakref

import pytest

from orvane_data.connections.errors import OrvaneConnectionError
from orvane_data.connections.implementations.tallowin import SqliteStateConnection
from orvane_data.table_schemas.base import TableSchemaServiceBase
from orvane_data.table_schemas.data_models.sql_table_column import SqlTableColumn
from orvane_data.table_schemas.implementations.mixins.sql_statements_mixin import (
    SqlStatementsMixin,
)
from orvane_data.table_schemas.implementations.tallowin import SqliteStateTableSchemaService
from orvane_utils.models.data_models.address import Address
from orvane_utils.models.data_models.table_schema import TableSchema
from orvane_utils.utils.text import to_camel_case

from recording import recording


RecordingConnection = recording(SqliteStateConnection)  # the real connection, keeping every statement

@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "state" / "store.sqlite3"


@pytest.fixture
def conn(db_path):
    connection = RecordingConnection()
    connection.connect(db_path)
    yield connection
    connection.disconnect()


@pytest.fixture
def service(conn):
    return SqliteStateTableSchemaService(conn)


def unique(prefix="item"):
    """A class name no other test uses (the name memo lives for the process)."""
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def make_schema(class_name, columns=(), indexed=(), class_version="1"):
    return TableSchema(
        address=Address(class_name=class_name, class_version=class_version),
        columns=[
            c if isinstance(c, dict) else {"name": c[0], "type": c[1]} for c in columns
        ],
        indexed=[{"column_name": name} for name in indexed],
    )


def read_db(db_path, sql, *args):
    """Read the file through a separate connection."""
    with sqlite3.connect(db_path) as other:
        return other.execute(sql, args).fetchall()


def column_names(db_path, table):
    return [row[1] for row in read_db(db_path, "select * from pragma_table_info(?)", table)]


def indexes(db_path):
    """index name -> (table, [columns]) for every explicit index in the file."""
    found = {}
    for name, table in read_db(
        db_path, "select name, tbl_name from sqlite_master where type = 'index' and sql is not null"
    ):
        cols = [row[2] for row in read_db(db_path, "select * from pragma_index_info(?)", name)]
        found[name] = (table, cols)
    return found


def test_class_shape():
    assert SqliteStateTableSchemaService.__bases__ == (SqlStatementsMixin, TableSchemaServiceBase)
    assert SqliteStateTableSchemaService.__annotations__ == {"connection": SqliteStateConnection}
    assert (
        SqliteStateTableSchemaService.__module__
        == "orvane_data.table_schemas.implementations.tallowin"
    )


# --- create -----------------------------------------------------------------------------


@pytest.mark.parametrize("indexed", [(), ("sku",), ("sku", "qty")])
def test_register_new_table_creates_it_and_its_indexes(db_path, conn, service, indexed):
    class_name = unique("order_line")
    schema = make_schema(class_name, [("sku", str), ("qty", int), ("price", float)], indexed)
    table = to_camel_case(class_name)

    assert service.register_table(schema) == (table, True)

    assert column_names(db_path, table) == ["sku", "qty", "price", "partition_key"]
    expected_indexes = {f"{table}_{col}_idx": (table, [col]) for col in indexed}
    assert indexes(db_path) == expected_indexes
    ran = [query for query, _ in conn.sent]
    assert ran[0] == f"pragma table_info('{table}')"
    assert ran[1].startswith(f'CREATE TABLE "{table}"')
    # Each index reads the table's columns first.
    assert ran[2:] == [
        statement
        for col in indexed
        for statement in (f"pragma table_info('{table}')",
                          f'CREATE INDEX "{table}_{col}_idx" ON "{table}" ("{col}")')
    ]
    assert conn.sent[0][1] == ()  # the table-information statement takes no parameters


def test_register_reaches_overridden_operations_through_the_object(conn):
    calls = []

    class Derived(SqliteStateTableSchemaService):
        def create_table(self, table_name, table_schema):
            calls.append(("create_table", table_name))
            super().create_table(table_name, table_schema)

        def create_index(self, table_name, column_name):
            calls.append(("create_index", table_name, column_name))
            super().create_index(table_name, column_name)

    class_name = unique()
    table = to_camel_case(class_name)
    Derived(conn).register_table(make_schema(class_name, [("a", str), ("b", str)], ["b", "a"]))
    assert calls == [
        ("create_table", table),
        ("create_index", table, "b"),
        ("create_index", table, "a"),
    ]


# --- update -----------------------------------------------------------------------------


def test_register_existing_table_adds_missing_columns_and_keeps_rows(db_path, conn, service):
    class_name = unique("customer")
    table = to_camel_case(class_name)
    service.register_table(make_schema(class_name, [("name", str)], ["name"]))
    conn.execute(f'INSERT INTO "{table}" (name, partition_key) VALUES (?, ?)', "ann", "o1")
    conn.sent.clear()

    wider = make_schema(
        class_name,
        [("name", str), {"name": "age", "type": int, "nullable": False}, ("tags", list)],
        ["name", "age"],
    )
    assert service.register_table(wider) == (table, False)

    assert column_names(db_path, table) == ["name", "partition_key", "age", "tags"]
    assert read_db(db_path, f'SELECT name, partition_key, age, tags FROM "{table}"') == [
        ("ann", "o1", None, None)
    ]
    # The update path makes no index, not even for a newly indexed column.
    assert indexes(db_path) == {f"{table}_name_idx": (table, ["name"])}
    assert [q for q, _ in conn.sent] == [
        f"pragma table_info('{table}')",
        f'ALTER TABLE "{table}" ADD COLUMN "age" INTEGER',
        f'ALTER TABLE "{table}" ADD COLUMN "tags" JSON',
    ]


def test_register_existing_table_passes_its_columns_by_name(conn, service):
    seen = []

    class Derived(SqliteStateTableSchemaService):
        def update_table(self, *args, **kwargs):
            seen.append((args, kwargs))

    class_name = unique()
    table = to_camel_case(class_name)
    schema = make_schema(class_name, [{"name": "code", "type": str, "nullable": False}, ("n", int)])
    service.register_table(schema)

    assert Derived(conn).register_table(schema) == (table, False)
    (args, kwargs), = seen
    assert args == (table, schema)
    assert list(kwargs) == ["table_columns"]
    assert kwargs["table_columns"] == [
        SqlTableColumn(cid=0, name="code", type="TEXT", notnull=1, dflt_value=None, pk=0),
        SqlTableColumn(cid=1, name="n", type="INTEGER", notnull=0, dflt_value=None, pk=0),
        SqlTableColumn(cid=2, name="partition_key", type="TEXT", notnull=1, dflt_value=None, pk=1),
    ]


def test_update_with_nothing_missing_runs_no_statement(conn, service):
    class_name = unique()
    schema = make_schema(class_name, [("a", str)])
    service.register_table(schema)
    conn.sent.clear()

    assert service.register_table(schema) == (to_camel_case(class_name), False)
    assert len(conn.sent) == 1  # the table-information statement only
    conn.sent.clear()
    assert service.update_table("anything", make_schema(class_name), []) is None
    assert conn.sent == []


def test_update_runs_every_statement_of_a_one_pass_series(db_path, conn):
    class Derived(SqliteStateTableSchemaService):
        def _build_update_table_statements(self, table_name, table_schema, table_columns):
            yield f'ALTER TABLE "{table_name}" ADD COLUMN "x" TEXT'
            yield f'ALTER TABLE "{table_name}" ADD COLUMN "y" TEXT'

    service = Derived(conn)
    conn.execute('CREATE TABLE "t" ("a" TEXT)')
    service.update_table("t", make_schema("t"), [])
    assert column_names(db_path, "t") == ["a", "x", "y"]


def test_failed_index_leaves_the_table_and_the_next_register_updates(db_path, conn, service):
    class_name = unique()
    table = to_camel_case(class_name)
    # Another table already owns the index name this table's second index needs.
    conn.execute('CREATE TABLE "other" ("b" TEXT)')
    conn.execute(f'CREATE INDEX "{table}_b_idx" ON "other" ("b")')
    schema = make_schema(class_name, [("a", str), ("b", str)], ["a", "b"])

    with pytest.raises(OrvaneConnectionError) as raised:
        service.register_table(schema)
    assert isinstance(raised.value.__cause__, sqlite3.Error)

    assert column_names(db_path, table) == ["a", "b", "partition_key"]
    assert f"{table}_a_idx" in indexes(db_path)
    assert service.register_table(schema) == (table, False)


# --- one class per table ----------------------------------------------------------------


@pytest.mark.parametrize(
    "owner, other",
    [
        ("ParkingSpot", "parking_spot"),  # one name in camel case
        ("My-Class", "My Class"),
        ("Foo", "FOO"),  # "foo" and "fOO": one table to SQLite, which ignores letter case
    ],
    ids=["camel-case", "hyphen-and-blank", "letter-case"],
)
def test_a_table_made_for_one_class_is_refused_to_another(db_path, conn, service, owner, other):
    stem = uuid.uuid4().hex[:6]
    owner, other = owner + stem, other + stem
    table = to_camel_case(owner)
    assert service.register_table(make_schema(owner, [("a", str)], ["a"])) == (table, True)
    assert service.register_table(make_schema(owner, [("a", str), ("b", str)])) == (table, False)
    conn.sent.clear()

    message = (rf"^Table {to_camel_case(owner)} was made for class '{owner}': class '{other}' cannot "
               rf"have a table of its own named {to_camel_case(other)}, which the database takes")
    with pytest.raises(ValueError, match=message):
        service.register_table(make_schema(other, [("a", str), ("c", str)], ["c"]))
    with pytest.raises(ValueError, match=message):
        service.unregister_table(Address(class_name=other, class_version="1"))
    assert conn.sent == [(f"pragma table_info('{to_camel_case(other)}')", ())]
    assert column_names(db_path, table) == ["a", "partition_key", "b"]

    # Once the owner's table is dropped, the name is free for the other class.
    service.unregister_table(Address(class_name=owner, class_version="1"))
    assert service.register_table(make_schema(other, [("c", str)])) == (to_camel_case(other), True)


def test_a_table_made_before_the_record_goes_to_the_first_class_that_asks(db_path, conn, service):
    owner = "Parking_Spot" + uuid.uuid4().hex[:6]
    table = to_camel_case(owner)
    conn.execute(f'CREATE TABLE "{table}" ("a" TEXT, "partition_key" TEXT NOT NULL PRIMARY KEY)')
    assert service.register_table(make_schema(owner, [("a", str), ("b", str)])) == (table, False)
    with pytest.raises(ValueError, match=f"^Table {table} was made for class '{owner}'"):
        service.register_table(make_schema(owner.replace("_", ""), [("a", str)]))


def test_two_programs_registering_one_table_at_the_same_moment(db_path):
    """Two connections register the two classes of one table together, round after round:
    one of them gets the table, the other is refused."""
    for round_ in range(5):
        names = [f"Spot_Round{round_}{uuid.uuid4().hex[:6]}"]
        names.append(names[0].replace("_", "-"))
        barrier = threading.Barrier(2)
        outcomes = {}

        def register(class_name):
            connection = SqliteStateConnection()
            connection.connect(db_path, timeout=30)
            try:
                barrier.wait()
                outcomes[class_name] = SqliteStateTableSchemaService(connection).register_table(
                    make_schema(class_name, [("a", str)]))
            except ValueError as error:
                outcomes[class_name] = error
            finally:
                connection.disconnect()

        threads = [threading.Thread(target=register, args=(name,)) for name in names]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        made = [name for name in names if isinstance(outcomes[name], tuple)]
        assert len(made) == 1, outcomes
        assert outcomes[made[0]] == (to_camel_case(names[0]), True)
        (other,) = set(names) - set(made)
        assert str(outcomes[other]).startswith(f"Table {to_camel_case(names[0])} was made for class '{made[0]}'")


# --- indexes ----------------------------------------------------------------------------


def test_two_tables_index_a_column_of_the_same_name(db_path, conn, service):
    first, second = unique("invoice"), unique("receipt")
    for class_name in (first, second):
        name, created = service.register_table(make_schema(class_name, [("number", str)], ["number"]))
        assert created

    t1, t2 = to_camel_case(first), to_camel_case(second)
    assert indexes(db_path) == {
        f"{t1}_number_idx": (t1, ["number"]),
        f"{t2}_number_idx": (t2, ["number"]),
    }


def test_create_index_names_the_index_after_table_and_column(db_path, conn, service):
    conn.execute('CREATE TABLE "shelf" ("slot" TEXT, "row" TEXT)')
    assert service.create_index("shelf", "slot") is None
    assert conn.sent[-1] == ('CREATE INDEX "shelf_slot_idx" ON "shelf" ("slot")', ())
    assert indexes(db_path) == {"shelf_slot_idx": ("shelf", ["slot"])}


# create_index called by itself: a column the table lacks is refused naming it before the
# index statement runs (SQLite would index the quoted name as a text constant); a column
# in other letter case is the column, as SQLite reads it; a table that does not exist is
# the index statement's error.
@pytest.mark.parametrize("table, column, refused", [
    ("shelf", "nosuch", "The indexed column 'nosuch' is no column of the table shelf (its columns: slot, row)"),
    ("shelf", "Slot ", "The indexed column 'Slot ' is no column of the table shelf (its columns: slot, row)"),
    ("shelf", "ROW", None),
    ("nosuch", "slot", OrvaneConnectionError),
])
def test_create_index_refuses_a_column_the_table_lacks(db_path, conn, service, table, column, refused):
    conn.execute('CREATE TABLE "shelf" ("slot" TEXT, "row" TEXT)')
    conn.sent.clear()
    if refused is None:
        service.create_index(table, column)
        assert indexes(db_path) == {f"shelf_{column}_idx": ("shelf", ["row"])}
        return
    if refused is OrvaneConnectionError:
        with pytest.raises(OrvaneConnectionError) as raised:
            service.create_index(table, column)
        assert "no such table" in str(raised.value.__cause__)
    else:
        with pytest.raises(ValueError) as raised:
            service.create_index(table, column)
        assert str(raised.value) == refused
        assert [query for query, _ in conn.sent] == [f"pragma table_info('{table}')"]
    assert indexes(db_path) == {}


# --- remove -----------------------------------------------------------------------------


def test_unregister_drops_the_table_and_register_recreates_it(db_path, conn, service):
    class_name = unique("ticket")
    table = to_camel_case(class_name)
    schema = make_schema(class_name, [("title", str)], ["title"])
    service.register_table(schema)
    conn.sent.clear()

    assert service.unregister_table(Address(class_name=class_name, class_version="7")) is None

    assert conn.sent == [(f'DROP TABLE IF EXISTS "{table}"', ())]
    assert read_db(db_path, "select name from sqlite_master where tbl_name != 'class_tables'") == []
    assert service.register_table(schema) == (table, True)
    assert indexes(db_path) == {f"{table}_title_idx": (table, ["title"])}


# --- names ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "table_name, statement",
    [
        ("plain", "pragma table_info('plain')"),
        ("o'neil", "pragma table_info('o''neil')"),
        ("''", "pragma table_info('''''')"),
        ('dq"name', "pragma table_info('dq\"name')"),
        ("", "pragma table_info('')"),
    ],
)
def test_table_information_statement(table_name, statement):
    built = SqliteStateTableSchemaService._build_select_table_name_statement(table_name)
    assert built == (statement, [])
    again = SqliteStateTableSchemaService._build_select_table_name_statement(table_name)
    assert again[1] is not built[1]


@pytest.mark.parametrize(
    "class_name",
    [
        "o'neil",
        'dq"name',
        "x'); DROP TABLE victim; --",
        'x"); DROP TABLE victim; --',
        "x' OR 1=1 --",
    ],
)
def test_names_with_quotes_stay_names(db_path, conn, service, class_name):
    conn.execute('CREATE TABLE "victim" ("v" TEXT)')
    column = 'we"ird\'col'
    schema = make_schema(class_name, [(column, str)], [column])
    table = to_camel_case(class_name)

    assert service.register_table(schema) == (table, True)
    assert service.register_table(make_schema(class_name, [(column, str), ("more", str)])) == (
        table,
        False,
    )

    assert column_names(db_path, table) == [column, "partition_key", "more"]
    assert indexes(db_path) == {f"{table}_{column}_idx": (table, [column])}
    service.unregister_table(schema.address)
    assert [r[0] for r in read_db(
        db_path, "select name from sqlite_master where tbl_name != 'class_tables'")] == ["victim"]


def test_resolve_table_name_is_camel_case_of_the_class_name(service):
    assert service.resolve_table_name(Address(class_name="purchase_order", class_version="1")) == (
        "purchaseOrder"
    )


def test_name_memo_is_keyed_by_class_name(conn):
    code = to_camel_case.__code__
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            calls.append(frame.f_locals.get("text"))

    class_name = unique("memo_case")
    addresses = [
        Address(class_name=class_name, class_version="1"),
        Address(class_name=class_name, class_version="2", object_id="o1", object_version="3"),
        Address(class_name=class_name, class_version="1"),
    ]
    sys.setprofile(profile)
    try:
        names = [
            SqliteStateTableSchemaService(conn).resolve_table_name(address)
            for address in addresses
            for _ in range(3)
        ]
        names.append(conn.table_schema_manager.resolve_table_name(addresses[0]))
    finally:
        sys.setprofile(None)

    assert set(names) == {to_camel_case(class_name)}
    assert calls == [class_name]  # one conversion for the class, whatever the service


def test_name_memo_keeps_no_service_alive(conn):
    service = SqliteStateTableSchemaService(conn)
    ref = weakref.ref(service)
    service.resolve_table_name(Address(class_name=unique(), class_version="1"))
    del service
    gc.collect()
    assert ref() is None


def test_failed_conversion_stores_nothing(conn):
    class Odd:
        class_name = 12  # not text: to_camel_case refuses it

    service = SqliteStateTableSchemaService(conn)
    for _ in range(2):
        with pytest.raises(TypeError):
            service.resolve_table_name(Odd())


# --- argument checks --------------------------------------------------------------------


def _schema():
    return make_schema("argcheck", [("a", str)])


@pytest.mark.parametrize(
    "operation, args, argument",
    [
        ("create_table", (None, _schema()), "table_name"),
        ("create_table", (b"t", _schema()), "table_name"),
        ("update_table", (3, _schema(), []), "table_name"),
        ("update_table", ("t", _schema(), ()), "table_columns"),
        ("update_table", ("t", _schema(), None), "table_columns"),
        ("create_index", (None, "a"), "table_name"),
        ("create_index", ("t", 1), "column_name"),
        ("_build_select_table_name_statement", (None,), "table_name"),
    ],
)
def test_non_text_arguments_fail_before_any_builder_or_statement(conn, operation, args, argument):
    built = []

    class Derived(SqliteStateTableSchemaService):
        def _build_create_table_statement(self, *a):
            built.append(a)
            return super()._build_create_table_statement(*a)

        def _build_update_table_statements(self, *a):
            built.append(a)
            return super()._build_update_table_statements(*a)

        def _build_create_index_statement(self, *a):
            built.append(a)
            return super()._build_create_index_statement(*a)

    with pytest.raises(TypeError, match=argument):
        getattr(Derived(conn), operation)(*args)
    assert built == []
    assert conn.sent == []


@pytest.mark.parametrize(
    "override, call",
    [
        ("resolve_table_name", lambda s: s.register_table(make_schema("x"))),
        ("resolve_table_name", lambda s: s.unregister_table(Address(class_name="x", class_version="1"))),
        ("_build_drop_table_statement", lambda s: s.unregister_table(Address(class_name="x", class_version="1"))),
    ],
)
def test_non_text_results_fail_before_the_next_step(conn, override, call):
    Derived = type("Derived", (SqliteStateTableSchemaService,), {override: lambda self, *a: None})
    with pytest.raises(TypeError, match=override):
        call(Derived(conn))
    assert conn.sent == []


def test_internal_tables_are_not_managed_here(db_path, conn, service):
    assert service.register_internal_tables() is None
    assert service.update_internal_table(make_schema("metadata", [("a", str)])) is None
    conn.prepare_connection()
    assert conn.sent == []
    assert read_db(db_path, "select name from sqlite_master") == []


def test_statement_errors_reach_the_caller():
    service = SqliteStateTableSchemaService(SqliteStateConnection())  # never connected
    with pytest.raises(OrvaneConnectionError, match="Connection not established"):
        service.register_table(make_schema(unique()))


# An index names a column of the table: SQLite would read a quoted name that is no
# column as a text and index that constant. register_table refuses it before it makes
# anything; a column named in other letter case is the column, as SQLite reads it.
@pytest.mark.parametrize("indexed, refused", [
    (["nosuch"], "nosuch"), (["sku", "sk u"], "sk u"), (["SKU", "Partition_Key"], None)])
def test_register_table_refuses_an_index_on_no_column(db_path, conn, service, indexed, refused):
    class_name = unique()
    table = to_camel_case(class_name)
    schema = make_schema(class_name, [("sku", str), ("qty", int)], indexed)
    if refused is None:
        assert service.register_table(schema) == (table, True)
        assert sorted(cols for _, cols in indexes(db_path).values()) == [["partition_key"], ["sku"]]
        return
    with pytest.raises(ValueError, match=rf"^The indexed column '{refused}' is no column of the table {table} "
                                         r"\(its columns: sku, qty, partition_key\)$"):
        service.register_table(schema)
    assert column_names(db_path, table) == []
    assert [query for query, _ in conn.sent] == [f"pragma table_info('{table}')"]
