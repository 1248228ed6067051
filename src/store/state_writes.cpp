// The state store's single writes: insert, update and delete of one object's row,
// each recorded for revert before it writes.
#include "store/state_parts.h"

#include "py/arguments.h"
#include "py/dispatch.h"
#include "sql/dialect.h"
#include "sql/names.h"
#include "store/deep_copy.h"
#include "store/operations.h"
#include "store/revert_log.h"
#include "store/support.h"

namespace orvane::store::state {

using namespace detail;

namespace {

// True when `self.name` finds a Python function whose code is `code` (the
// framework's own function), on its class and not shadowed by an instance attribute.
bool finds_framework_function(nb::handle self, PyObject* name, PyObject* code) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (!py::generic_lookup(type)) return false;
  PyObject* fn = py::find_on_type(type, name);
  return fn && PyFunction_Check(fn) && PyFunction_GET_CODE(fn) == code &&
         !py::in_instance_dict(self, name);
}

}  // namespace

// The table's description through the object (served from its cache).
nb::object describe(sql::Builder& b, nb::handle table) { return b.describe_table(table); }

namespace {

// The failure of a table whose description came back empty: a table that exists with
// its columns hidden from the role, else a missing one.
[[noreturn]] void raise_no_columns(sql::Builder& b, nb::handle table) {
  const std::string name = py::text_of(table);
  if (columns_hidden(b, table))
    raise_connection_error("Table " + name + " exists but the role has no privilege on it");
  raise_connection_error("Table " + name + " does not exist");
}

}  // namespace

nb::object described_columns(sql::Builder& b, nb::handle table) {
  nb::object description = describe(b, table);
  const Py_ssize_t columns = PyObject_Length(description.ptr());
  if (columns < 0) PyErr_Clear();  // a description that is no collection is read as any other
  if (columns == 0) raise_no_columns(b, table);
  return description;
}

bool names_missing_table(nb::handle self, const nb::python_error& e) {
  const std::string_view state = sql::dialect_of(self).missing_table_state;
  if (state.empty() || !e.matches(framework().connection_error)) return false;
  nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
  if (!cause) return false;
  static PyObject* const sqlstate = py::interned("sqlstate");
  nb::object code = nb::steal(PyObject_GetAttr(cause.ptr(), sqlstate));
  if (!code) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(code.ptr()) && py::Text(code).view() == state;
}

void raise_missing_table(nb::handle self, nb::handle address, nb::handle cause) {
  nb::object table = resolve_table_name(self, address);
  raise_connection_error("Table " + py::text_of(table) + " does not exist", cause);
}

// The described columns of `data`, in its order, each value prepared for its
// column's type by the object's `process_value_before_insert`; with `check`, while
// the statement is the builder's own, a value the engine refuses for a column it
// checks as JSON refused (sql::check_sent_type).
nb::dict prepared_row(nb::handle self, sql::Builder& b, nb::handle data, nb::handle description,
                      bool check) {
  const StoreModule* direct =
      detail::own(self, store::kProcessValueBeforeInsert, sn().process_value);
  nb::dict row;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  if (!PyDict_Check(data.ptr())) {
    PyErr_Format(PyExc_TypeError, "data must be a dict, not %.100s", Py_TYPE(data.ptr())->tp_name);
    throw nb::python_error();
  }
  while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
    PyObject* type = PyObject_GetItem(description.ptr(), key);
    if (!type) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
      // No column has a name the engine would cut: its value would be lost without a word.
      sql::check_name_bytes(b.dialect(), key, "Field name");
      continue;
    }
    nb::object type_text = nb::steal(type);
    nb::object prepared = direct ? direct->rules->process_value_to_write(value, type_text, key)
                                 : call_method(self, sn().process_value, {value, type_text.ptr()});
    if (check) sql::check_sent_type(b, key, prepared, type_text);
    if (PyDict_SetItem(row.ptr(), key, prepared.ptr()) != 0) throw nb::python_error();
  }
  return row;
}

void run(nb::handle self, const sql::Statement& st) { execute_statement(self, st); }

// Runs the (statement, values) pair a builder returned: `execute(statement, *values)`.
namespace {

// The statement of a (statement, values) pair a builder returned, and its values as
// a tuple.
std::pair<nb::object, nb::object> built_parts(nb::handle built) {
  auto [statement, values] = unpack2(built);
  nb::object params = nb::steal(PySequence_Tuple(values.ptr()));
  if (!params) throw nb::python_error();
  return {std::move(statement), std::move(params)};
}

}  // namespace

void run_built(nb::handle self, nb::handle built) {
  auto [statement, params] = built_parts(built);
  PyObject* const* items = PySequence_Fast_ITEMS(params.ptr());
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(params.ptr()));
  if (detail::own(self, store::kExecute, names().execute))
    store::execute(self, statement, items, count);
  else
    call_method_spread(self, names().execute, statement.ptr(), items, count);
}

namespace {

// What our own `execute` would refuse of a statement before sending it (check_statement),
// for the builder's own statement or a (statement, values) pair a builder returned.
void check(nb::handle self, const sql::Statement& st) { check_statement(self, st); }
void check(nb::handle self, const nb::object& built) {
  if (!detail::own(self, store::kExecute, names().execute)) return;
  auto [statement, params] = built_parts(built);
  check_sendable(self, statement, PySequence_Fast_ITEMS(params.ptr()),
                 static_cast<std::size_t>(PyTuple_GET_SIZE(params.ptr())));
}

void run_one(nb::handle self, const sql::Statement& st) { run(self, st); }
void run_one(nb::handle self, const nb::object& built) { run_built(self, built); }

template <typename Statements>
void check_then_run(nb::handle self, const Statements& statements) {
  for (std::size_t i = 1; i < statements.size(); ++i) check(self, statements[i]);
  for (const auto& st : statements) run_one(self, st);
}

}  // namespace

void run_all(nb::handle self, const std::vector<sql::Statement>& statements) {
  check_then_run(self, statements);
}

void run_all(nb::handle self, const std::vector<nb::object>& built) { check_then_run(self, built); }

// True when the object's `_get_table_name` is the framework mixin's: the table the
// store resolves is the one it names.
bool framework_table_name(nb::handle self) {
  return finds_framework_function(self, sn().get_table_name, sn().framework_table_name);
}

// The caller's data as the row to write. Nothing of ours changes a value nested in
// it, so while the statement is built by our own builder and values (no Python code
// of the object's can see or keep the row) a new top-level dict stands for the deep
// copy; otherwise the row is a deep copy.
nb::dict row_copy(nb::handle self, nb::handle data, PyObject* builder_name) {
  if (PyDict_Check(data.ptr()) && py::native_of<sql::HookEntry>(self, builder_name) &&
      py::native_of<sql::HookEntry>(self, sn().to_sql_value)) {
    PyObject* copy = PyDict_Copy(data.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::dict>(copy);
  }
  return copy_data(data);
}

namespace {

// True when the object's `_build_update_statement` (and the `_get_table_name` it
// calls) are the framework mixin's, whose text and values update_statement makes.
bool framework_update(nb::handle self) {
  return finds_framework_function(self, sn().build_update, sn().framework_update) &&
         framework_table_name(self);
}

// The UPDATE that the framework's `_build_update_statement` gives for `row` (the
// address's table already resolved): `UPDATE "t" SET "c" = %s, ... WHERE
// "partition_key" = %s`, the row's values then the object id, through
// `_to_sql_value`.
sql::Statement update_statement(sql::Builder& b, nb::handle table, nb::handle address,
                                nb::handle row) {
  auto text_of = [](PyObject* name) {
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "an SQL name must be text, not %s", Py_TYPE(name)->tp_name);
      throw nb::python_error();
    }
    return nb::handle(name);
  };
  sql::Statement st;
  std::string& s = st.text;
  std::string_view column_sep = b.column_separator();
  s = "UPDATE ";
  sql::append_quoted(s, py::Text(text_of(table.ptr())), b.table_separator());
  s += " SET ";
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  bool first = true;
  while (PyDict_Next(row.ptr(), &pos, &key, &value)) {
    if (!first) s += ", ";
    first = false;
    sql::append_quoted(s, py::Text(text_of(key)), column_sep);
    s += " = %s";
    st.params.push_back(b.to_sql_value(value, key));
  }
  s += " WHERE ";
  sql::append_quoted(s, py::Text(text_of(framework().primary_key)), column_sep);
  s += " = %s";
  st.params.push_back(b.to_sql_value(object_id_of(address), framework().primary_key));
  return st;
}

void insert_row(nb::handle self, nb::handle address, nb::handle data) {
  nb::dict copy = detail::own(self, store::kProcessValueBeforeInsert, sn().process_value)
                      ? row_copy(self, data, sn().build_insert)
                      : copy_data(data);
  copy[framework().primary_key] = object_id_of(address);
  nb::object table = resolve_table_name(self, address);
  sql::Builder b(self);
  const CallerFields fields(b, table);
  nb::object description = described_columns(b, table);
  fields.use_description(description);
  nb::dict row =
      prepared_row(self, b, copy, description, b.runs_natively(sql::Builder::kBuildInsert));
  run(self, b.build_insert_statement(table, row));
}

// True when no Python code of the object's sees the values of an update's row (its
// values prepared and bound by our own functions): the caller's data stands for
// its deep copy then.
bool update_values_unseen(nb::handle self, nb::handle data, sql::Builder& b) {
  return PyDict_Check(data.ptr()) &&
         detail::own(self, store::kProcessValueBeforeInsert, sn().process_value) &&
         b.runs_natively(sql::Builder::kToSqlValue);
}

void update_row(nb::handle self, nb::handle address, nb::handle data) {
  sql::Builder b(self);
  if (framework_update(self)) {
    // The framework's statement, built here: the table is resolved once.
    nb::object copy = update_values_unseen(self, data, b) ? nb::borrow(data) : copy_data(data);
    nb::object table = resolve_table_name(self, address);
    const CallerFields fields(b, table);
    nb::object description = described_columns(b, table);
    fields.use_description(description);
    nb::dict row = prepared_row(self, b, copy, description, true);
    // Nothing to write (no key of the data is a column): no statement.
    if (PyDict_GET_SIZE(row.ptr()) == 0) return;
    run(self, update_statement(b, table, address, row));
    return;
  }
  nb::dict copy = copy_data(data);
  nb::object table = resolve_table_name(self, address);
  const CallerFields fields(b, table);
  nb::object description = described_columns(b, table);
  fields.use_description(description);
  nb::dict row = prepared_row(self, b, copy, description, false);
  if (PyDict_GET_SIZE(row.ptr()) == 0) return;
  run_built(self, call_method(self, sn().build_update, {address.ptr(), row.ptr()}));
}

void delete_row(nb::handle self, nb::handle address) {
  nb::object table = resolve_table_name(self, address);
  nb::dict keys;
  keys[framework().primary_key] = object_id_of(address);
  sql::Builder b(self);
  const CallerFields fields(b, table);
  run(self, b.build_delete_statement(table, keys));
}

}  // namespace

void insert(nb::handle self, nb::handle address, nb::handle data) {
  py::check_address(address);
  Recording recording(self);
  on_class_table(self, address, [&] {
    if (recording.on()) recording.record(sn().create, address, data);
    insert_row(self, address, data);
  });
  recording.done();
}

void update(nb::handle self, nb::handle address, nb::handle data) {
  py::check_address(address);
  Recording recording(self);
  on_class_table(self, address, [&] {
    if (recording.on())
      recording.record(sn().update, address, prior_record(self, address, recording));
    update_row(self, address, data);
  });
  recording.done();
}

void delete_object(nb::handle self, nb::handle address) {
  py::check_address(address);
  Recording recording(self);
  on_class_table(self, address, [&] {
    if (recording.on())
      recording.record(sn().delete_, address, prior_record(self, address, recording));
    delete_row(self, address);
  });
  recording.done();
}

}  // namespace orvane::store::state
