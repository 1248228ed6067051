// Table-schema service of the SQLite state store: SqliteStateTableSchemaService.
//
// One table per class, named by to_camel_case(class_name). The service finds out
// whether the table exists (pragma table_info), creates it with one index per
// indexed column or adds the columns it lacks, and drops it. The table
// "class_tables" records which class each table was made for: a class whose name
// gives the table of another ("parking_spot" and "ParkingSpot") is refused. It writes the
// table-information statement itself; every other statement comes from the
// inherited builders of SqlStatementsMixin, and every statement runs through
// self.connection.execute. The operations reach each other and the builders
// through the service object, so a derived service can override any of them.
#include "py/module.h"
#include "py/operation.h"
#include "py/py.h"
#include "sql/builder.h"

#include <string>
#include <vector>

namespace {

// Framework objects bound at load and kept for the life of the process.
PyObject* g_to_camel_case = nullptr;
PyObject* g_sql_table_column = nullptr;
PyObject* g_primary_key = nullptr;  // the key column every table gets
PyObject* g_base_init = nullptr;    // TableSchemaServiceBase.__init__

// Table names already resolved, keyed by class name (the only thing the name
// depends on; both exact str), shared by every service object. Keying by the class name keeps
// one entry per class however many service objects the framework builds, and
// holds no service alive. Guarded by the GIL: every access is a single dict
// operation, and two threads that both miss store the same name.
PyObject* g_table_names = nullptr;

[[noreturn]] void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw nb::python_error();
}

void require_text_argument(nb::handle value, const char* op, const char* arg) {
  if (!PyUnicode_Check(value.ptr()))
    raise_type_error(std::string(op) + "() argument '" + arg + "' must be str, not " +
                     Py_TYPE(value.ptr())->tp_name);
}

void require_text_result(nb::handle value, const char* op) {
  if (!PyUnicode_Check(value.ptr()))
    raise_type_error(std::string(op) + "() must return str, not " + Py_TYPE(value.ptr())->tp_name);
}

nb::object concat(nb::handle a, nb::handle b) {
  PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Runs one statement without parameters on the service's connection, read anew
// for every statement.
void execute(nb::handle self, nb::handle statement) {
  self.attr("connection").attr("execute")(statement);
}

// `pragma table_info('<name>')`, the name as an SQL string literal (its single
// quotes doubled), and an empty parameter list.
nb::object build_select_table_name_statement(nb::handle table_name) {
  require_text_argument(table_name, "_build_select_table_name_statement", "table_name");
  nb::str quote("'");
  PyObject* escaped = PyUnicode_Replace(table_name.ptr(), quote.ptr(), nb::str("''").ptr(), -1);
  if (!escaped) throw nb::python_error();
  nb::object statement =
      concat(concat(nb::str("pragma table_info('"), nb::steal(escaped)), nb::str("')"));
  return nb::make_tuple(statement, nb::list());
}

nb::object resolve_table_name(nb::handle /*self*/, nb::handle address) {
  nb::object class_name = address.attr("class_name");
  // Only exact str are kept: one of a subclass is the caller's object, whose class
  // may hold anything, and must not outlive the call.
  const bool plain = PyUnicode_CheckExact(class_name.ptr());
  if (plain) {
    PyObject* hit = PyDict_GetItemWithError(g_table_names, class_name.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  nb::object name = nb::borrow(g_to_camel_case)(class_name);
  require_text_result(name, "to_camel_case");
  if (plain && PyUnicode_CheckExact(name.ptr()) &&
      PyDict_SetItem(g_table_names, class_name.ptr(), name.ptr()) < 0)
    throw nb::python_error();
  return name;
}

// The table's existing columns: one SqlTableColumn per row of the
// table-information result, built from the result's column names and the row's
// values. Every row is fetched before anything else runs.
nb::list read_table_columns(nb::handle result) {
  nb::object rows = result.attr("fetchall")();
  nb::list columns;
  nb::list names;
  bool have_names = false;
  for (nb::handle row : rows) {
    if (!have_names) {
      for (nb::handle entry : result.attr("description")) names.append(entry[0]);
      have_names = true;
    }
    nb::object values = nb::steal(PySequence_Fast(row.ptr(), "a result row must be a sequence"));
    if (!values.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(values.ptr());
    if (count != static_cast<Py_ssize_t>(nb::len(names))) {
      PyErr_Format(PyExc_ValueError, "a table_info row has %zd values for %zd column names", count,
                   static_cast<Py_ssize_t>(nb::len(names)));
      throw nb::python_error();
    }
    nb::dict fields;
    for (Py_ssize_t i = 0; i < count; ++i)
      fields[names[i]] = nb::handle(PySequence_Fast_GET_ITEM(values.ptr(), i));
    PyObject* column = PyObject_Call(g_sql_table_column, nb::tuple().ptr(), fields.ptr());
    if (!column) throw nb::python_error();
    columns.append(nb::steal(column));
  }
  return columns;
}

// True when the texts `a` and `b` name one column: SQLite compares names ignoring the
// case of ASCII letters.
bool same_column(nb::handle a, nb::handle b) {
  if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
  const orvane::py::Text x(a), y(b);
  const std::string_view l = x.view(), r = y.view();
  if (l.size() != r.size()) return false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    char p = l[i], q = r[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (q >= 'A' && q <= 'Z') q = static_cast<char>(q - 'A' + 'a');
    if (p != q) return false;
  }
  return true;
}
// Which class each table was made for: the table "class_tables" (the framework's
// services keep the same record, there also per class version; here the version is
// the empty text, as all versions of a class share its table). Its key compares as
// SQLite compares table names, ignoring the case of ASCII letters, so that the names
// of two classes that SQLite takes for one table ("Foo" and "FOO", "fOO" once in camel
// case) meet there too.
constexpr const char* kClassTablesStatement =
    "CREATE TABLE IF NOT EXISTS \"class_tables\" (table_name TEXT COLLATE NOCASE PRIMARY KEY, "
    "class_name TEXT NOT NULL, class_version TEXT NOT NULL)";

// The record of `table_name`, (table name as made, class name), or an invalid object
// when it has none; the record table made first when missing (`made`: it is there).
nb::object recorded_class(nb::handle self, nb::handle table_name, bool made = false) {
  nb::object execute_fn = self.attr("connection").attr("execute");
  if (!made) execute_fn(nb::str(kClassTablesStatement));
  nb::object row = execute_fn(nb::str("SELECT table_name, class_name FROM \"class_tables\" "
                                      "WHERE table_name = ?"),
                              table_name)
                       .attr("fetchone")();
  return row.is_none() ? nb::object() : row;
}

// Refuses `table_name` to the class `class_name` when its record names another class.
void refuse_if_another(nb::handle record, nb::handle table_name, nb::handle class_name) {
  if (!record.is_valid() || nb::handle(record[1]).equal(class_name)) return;
  PyErr_SetString(
      PyExc_ValueError,
      ("Table " + orvane::py::text_of(record[0]) + " was made for class " +
       orvane::py::text_of(nb::repr(record[1])) + ": class " +
       orvane::py::text_of(nb::repr(class_name)) + " cannot have a table of its own named " +
       orvane::py::text_of(table_name) + ", which the database takes for that table")
          .c_str());
  throw nb::python_error();
}

// Records `table_name` as the table of the class `class_name` unless it is recorded
// already, and refuses a table recorded for another class. The record is one INSERT
// against the record's key: of two programs that claim one table at the same moment,
// one wins and the other is refused. A table made before the record was kept is
// recorded for the first class that claims it.
void claim_table(nb::handle self, nb::handle table_name, nb::handle class_name) {
  nb::object execute_fn = self.attr("connection").attr("execute");
  execute_fn(nb::str(kClassTablesStatement));
  execute_fn(nb::str("INSERT INTO \"class_tables\" (table_name, class_name, class_version) "
                     "VALUES (?, ?, '') ON CONFLICT DO NOTHING"),
             table_name, class_name);
  refuse_if_another(recorded_class(self, table_name, /*made=*/true), table_name, class_name);
}

// Refuses (ValueError) an index on `column_name`, which none of `columns` (names) is:
// SQLite would read the quoted name as a text and index that constant.
void require_column(nb::handle table_name, nb::handle column_name,
                    const std::vector<nb::object>& columns) {
  for (const nb::object& c : columns)
    if (same_column(c, column_name)) return;
  std::string names;
  for (const nb::object& c : columns) {
    if (!names.empty()) names += ", ";
    names += orvane::py::text_of(c);
  }
  const std::string message = "The indexed column " + orvane::py::text_of(nb::repr(column_name)) +
                              " is no column of the table " + orvane::py::text_of(table_name) +
                              " (its columns: " + names + ")";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw nb::python_error();
}

// The table's columns as the table-information statement gives them (none when the
// table does not exist).
nb::list table_columns(nb::handle self, nb::handle table_name) {
  nb::object built = self.attr("_build_select_table_name_statement")(table_name);
  nb::object pair = nb::steal(PySequence_Tuple(built.ptr()));
  if (!pair.is_valid()) throw nb::python_error();
  if (nb::len(pair) != 2) {
    PyErr_SetString(PyExc_ValueError,
                    "_build_select_table_name_statement() must return (statement, parameters)");
    throw nb::python_error();
  }
  nb::object parameters = nb::steal(PySequence_Tuple(nb::handle(pair[1]).ptr()));
  if (!parameters.is_valid()) throw nb::python_error();
  nb::object args = nb::steal(PySequence_Concat(nb::make_tuple(pair[0]).ptr(), parameters.ptr()));
  if (!args.is_valid()) throw nb::python_error();
  nb::object execute_fn = self.attr("connection").attr("execute");
  PyObject* result = PyObject_Call(execute_fn.ptr(), args.ptr(), nullptr);
  if (!result) throw nb::python_error();
  return read_table_columns(nb::steal(result));
}

nb::object register_table(nb::handle self, nb::handle table_schema) {
  nb::object table_name = self.attr("resolve_table_name")(table_schema.attr("address"));
  require_text_result(table_name, "resolve_table_name");

  nb::list columns = table_columns(self, table_name);
  nb::object class_name = table_schema.attr("address").attr("class_name");
  if (nb::len(columns) > 0) {
    claim_table(self, table_name, class_name);
    self.attr("update_table")(table_name, table_schema, nb::arg("table_columns") = columns);
    return nb::make_tuple(table_name, false);
  }
  // Each indexed column is one of the table's, before anything is made.
  std::vector<nb::object> names;
  for (nb::handle column : table_schema.attr("columns")) names.push_back(column.attr("name"));
  names.push_back(nb::borrow(g_primary_key));
  for (nb::handle entry : table_schema.attr("indexed"))
    require_column(table_name, entry.attr("column_name"), names);
  claim_table(self, table_name, class_name);
  self.attr("create_table")(table_name, table_schema);
  nb::object create_index = self.attr("create_index");
  for (nb::handle entry : table_schema.attr("indexed"))
    create_index(table_name, entry.attr("column_name"));
  return nb::make_tuple(table_name, true);
}

// An index covers one column and is named "<table>_<column>_idx": SQLite index
// names are unique per database, so the table name keeps two tables that index
// a column of the same name from asking for the same index. The column is one of the
// table's, read first with the table-information statement: SQLite would read a
// quoted name that is no column as a text and index that constant. (A table that does
// not exist is left to the index statement, which fails naming it.)
void create_index(nb::handle self, nb::handle table_name, nb::handle column_name) {
  require_text_argument(table_name, "create_index", "table_name");
  require_text_argument(column_name, "create_index", "column_name");
  nb::list columns = table_columns(self, table_name);
  if (nb::len(columns) > 0) {
    std::vector<nb::object> names;
    for (nb::handle column : columns) names.push_back(column.attr("name"));
    require_column(table_name, column_name, names);
  }
  nb::object index_name =
      concat(concat(concat(table_name, nb::str("_")), column_name), nb::str("_idx"));
  nb::list column_names;
  column_names.append(column_name);
  nb::object statement =
      self.attr("_build_create_index_statement")(table_name, index_name, column_names);
  execute(self, statement);
}

// Drops the class's table, unless it is recorded for another class, and its record.
void unregister_table(nb::handle self, nb::handle address) {
  nb::object table_name = self.attr("resolve_table_name")(address);
  require_text_result(table_name, "resolve_table_name");
  nb::object statement = self.attr("_build_drop_table_statement")(table_name);
  require_text_result(statement, "_build_drop_table_statement");
  nb::object class_name = address.attr("class_name");
  nb::object record = recorded_class(self, table_name);
  refuse_if_another(record, table_name, class_name);
  execute(self, statement);
  if (record.is_valid())
    self.attr("connection")
        .attr("execute")(nb::str("DELETE FROM \"class_tables\" WHERE table_name = ?"), table_name);
}

void create_table(nb::handle self, nb::handle table_name, nb::handle table_schema) {
  require_text_argument(table_name, "create_table", "table_name");
  nb::object statement = self.attr("_build_create_table_statement")(table_name, table_schema);
  execute(self, statement);
}

void update_table(nb::handle self, nb::handle table_name, nb::handle table_schema,
                  nb::handle table_columns) {
  require_text_argument(table_name, "update_table", "table_name");
  if (!PyList_Check(table_columns.ptr()))
    raise_type_error(std::string("update_table() argument 'table_columns' must be list, not ") +
                     Py_TYPE(table_columns.ptr())->tp_name);
  nb::object statements =
      self.attr("_build_update_table_statements")(table_name, table_schema, table_columns);
  for (nb::handle statement : statements) execute(self, statement);
}

// The operations of the class, in definition order. Each runs its statements on
// `connection` (the SQLite state store's connection), whose `execute` raises
// OrvaneConnectionError when it is not connected or a statement fails.
using orvane::py::Operation;
using orvane::store::StoreModule;

nb::object init_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(
      op,
      [](nb::handle self, nb::handle connection) {
        nb::handle base_init = g_base_init;
        base_init(self, connection);
      },
      nb::arg("connection").none());
}

constexpr Operation kInit{
    "__init__", &init_body, "A service for the tables of `connection`, kept as `connection`.",
    "(self, connection: orvane_data.connections.implementations.tallowin.SqliteStateConnection) "
    "-> None"};

nb::object register_table_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, &register_table, nb::arg("table_schema").none());
}

constexpr Operation kRegisterTable{
    "register_table", &register_table_body,
    "Create the table of the schema's class with its indexes, or add the columns it lacks; "
    "returns (table name, whether it was created).\n\n"
    "Raises ValueError, before the table is made or changed, when it was made for another "
    "class (the table \"class_tables\" records which); OrvaneConnectionError when the "
    "connection is not established or a statement fails.",
    "(self, table_schema: orvane_utils.models.data_models.table_schema.TableSchema) -> "
    "tuple[str, bool]"};

nb::object create_index_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, &create_index, nb::arg("table_name").none(),
                            nb::arg("column_name").none());
}

constexpr Operation kCreateIndex{
    "create_index", &create_index_body,
    "Create the index \"<table>_<column>_idx\" on one column.\n\n"
    "Raises TypeError for a name that is not a str, ValueError naming the column when the "
    "table has no column of that name (before the index statement runs), "
    "OrvaneConnectionError when a statement fails (no such table, an index of that name "
    "exists).",
    "(self, table_name: str, column_name: str) -> None"};

nb::object unregister_table_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, &unregister_table, nb::arg("address").none());
}

constexpr Operation kUnregisterTable{
    "unregister_table", &unregister_table_body,
    "Drop the table of the address's class, if it exists.\n\n"
    "Raises ValueError when the table was made for another class; OrvaneConnectionError when "
    "not connected or a statement fails.",
    "(self, address: orvane_utils.models.data_models.address.Address) -> None"};

nb::object resolve_table_name_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, &resolve_table_name, nb::arg("address").none());
}

constexpr Operation kResolveTableName{
    "resolve_table_name", &resolve_table_name_body,
    "Table name of the address's class: to_camel_case(class_name), memoized per class name "
    "for the process.",
    "(self, address: orvane_utils.models.data_models.address.Address) -> str"};

nb::object build_select_table_name_statement_body(const Operation& op, const StoreModule*) {
  return orvane::py::static_method(op, &build_select_table_name_statement,
                                   nb::arg("table_name").none());
}

constexpr Operation kBuildSelectTableNameStatement{
    "_build_select_table_name_statement", &build_select_table_name_statement_body,
    "(\"pragma table_info('<name>')\", []) with the name's single quotes doubled."};

nb::object create_table_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, &create_table, nb::arg("table_name").none(),
                            nb::arg("table_schema").none());
}

constexpr Operation kCreateTable{
    "create_table", &create_table_body,
    "Create the table from the schema.\n\n"
    "Raises TypeError for a `table_name` that is not a str, OrvaneConnectionError when the "
    "statement fails (the table exists).",
    "(self, table_name: str, table_schema: "
    "orvane_utils.models.data_models.table_schema.TableSchema) -> None"};

nb::object update_table_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, &update_table, nb::arg("table_name").none(),
                            nb::arg("table_schema").none(), nb::arg("table_columns").none());
}

constexpr Operation kUpdateTable{
    "update_table", &update_table_body,
    "Run the update statements built from the schema and the existing columns.\n\n"
    "Raises TypeError for a `table_name` that is not a str or `table_columns` that is not a "
    "list, OrvaneConnectionError when a statement fails.",
    "(self, table_name: str, table_schema: "
    "orvane_utils.models.data_models.table_schema.TableSchema, table_columns: "
    "list[orvane_data.table_schemas.data_models.sql_table_column.SqlTableColumn]) -> None"};

nb::object register_internal_tables_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(op, [](nb::handle) {});
}

constexpr Operation kRegisterInternalTables{
    "register_internal_tables", &register_internal_tables_body,
    "The state store has no internal tables: nothing to do."};

nb::object update_internal_table_body(const Operation& op, const StoreModule*) {
  return orvane::py::method(
      op, [](nb::handle, nb::handle) {}, nb::arg("table_schema").none());
}

constexpr Operation kUpdateInternalTable{
    "update_internal_table", &update_internal_table_body,
    "The state store has no internal tables: nothing to do.",
    "(self, table_schema: orvane_utils.models.data_models.table_schema.TableSchema) -> None"};

constexpr const Operation* kOperations[] = {
    &kInit,
    &kRegisterTable,
    &kCreateIndex,
    &kUnregisterTable,
    &kResolveTableName,
    &kBuildSelectTableNameStatement,
    &kCreateTable,
    &kUpdateTable,
    &kRegisterInternalTables,
    &kUpdateInternalTable,
};

}  // namespace

ORVANE_MODULE(tallowin, m) {
  m.doc() =
      "The SQLite state store's table-schema service: SqliteStateTableSchemaService finds, "
      "creates, updates, indexes and drops the table of each class.";
  // Framework names the service relies on: a missing one fails the load.
  orvane::py::import_attr("orvane_utils.models.data_models.address", "Address");
  orvane::py::import_attr("orvane_utils.models.data_models.table_schema", "TableSchema");
  nb::object to_camel_case = orvane::py::import_attr("orvane_utils.utils.text", "to_camel_case");
  nb::object connection_cls = orvane::py::import_attr(
      "orvane_data.connections.implementations.tallowin", "SqliteStateConnection");
  nb::object service_base =
      orvane::py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  nb::object sql_table_column = orvane::py::import_attr(
      "orvane_data.table_schemas.data_models.sql_table_column", "SqlTableColumn");
  nb::object statements_mixin = orvane::py::import_attr(
      "orvane_data.table_schemas.implementations.mixins.sql_statements_mixin",
      "SqlStatementsMixin");

  // Process-lifetime references, deliberately never released.
  g_to_camel_case = to_camel_case.release().ptr();
  g_primary_key =
      orvane::py::import_attr("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY")
          .release()
          .ptr();
  g_sql_table_column = sql_table_column.release().ptr();
  g_base_init = nb::object(service_base.attr("__init__")).release().ptr();
  if (!g_table_names) {
    g_table_names = PyDict_New();
    if (!g_table_names) throw nb::python_error();
  }

  nb::dict ns;
  nb::dict annotations;
  annotations["connection"] = connection_cls;
  ns["__annotations__"] = annotations;
  orvane::py::define(ns, {kOperations});
  orvane::py::make_class(m, "SqliteStateTableSchemaService",
                         nb::make_tuple(statements_mixin, service_base), ns,
                         "Finds, creates, updates, indexes and drops the tables of the SQLite "
                         "state store, one table per class.");
}
