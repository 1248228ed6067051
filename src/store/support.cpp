/*
 * Holds the helpers every store operation leans on. bind_framework fetches the framework's Python
 * objects once, names() interns attribute names, and own() tells whether an object's method is the
 * store's own registered function, so a call can skip Python dispatch. Statements go either to the
 * native execute or through the object's Python `execute`, chosen per call by own(). Connection
 * errors are raised with their cause chained, pairs are unpacked with Python's own messages, and
 * table names are resolved through the schema service. CallerFields registers itself on a Builder
 * for its lifetime so that refusals can name the caller's fields; framework() yields null pointers
 * until bind_framework has run.
 */
#include "store/support.h"

#include "py/dispatch.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "sql/names.h"
#include "store/model_copy.h"
#include "store/operations.h"

#include <mutex>
#include <vector>

namespace orvane::store::detail {

namespace {

// Zero-initialised: framework() hands out these null pointers until bind_framework finishes.
Framework g_framework{};
// Set only at the end of bind_framework, so if a lookup throws part way, the flag stays false and
// the next call starts over.
bool g_framework_bound = false;

// What a store operation's function object is registered with (kept for the process).
struct OwnEntry {
  static constexpr py::NativeDomain kNativeDomain = py::NativeDomain::kStoreOperation;
  // own() compares this by address with the operation it is asked about, so a function registered
  // for one operation never counts as the store's own for another.
  const py::Operation* op;
  const StoreModule* store;
};

}  // namespace

const Framework& framework() { return g_framework; }

void bind_framework() {
  if (g_framework_bound) return;
  namespace fw = sql::fw;
  // Filled locally and published in one assignment at the end, so a throw from any lookup leaves
  // g_framework untouched.
  Framework f{};
  // Taken in a fixed order; the first missing module or name fails the load.
  f.versions = fw::versions().ptr();
  // The result is dropped: the import only makes the load fail here when this class is missing
  // (likewise the other bare import_attr calls).
  py::import_attr("orvane_utils.query.data_models.order_by", "OrderBy");
  f.cursor_paginator = fw::cursor_paginator().ptr();
  f.number_paginator = fw::number_paginator().ptr();
  py::import_attr("orvane_utils.query.data_models.query_specifier", "QuerySpecifier");
  f.q = fw::q().ptr();
  f.connection_error = fw::connection_error().ptr();
  py::import_attr("orvane_data.connections.historical_base", "HistoricalConnectionBase");
  f.sort_items = fw::sort_items().ptr();
  py::import_attr("orvane_data.table_schemas.base", "TableSchemaServiceBase");
  f.primary_key = fw::primary_key().ptr();
  f.secondary_key = fw::secondary_key().ptr();
  f.deepcopy = fw::deepcopy().ptr();
  g_framework = f;
  g_framework_bound = true;
}

const Names& names() {
  // A function-local static: the lambda runs once, on the first call, and the interned strings are
  // kept for the process.
  static const Names n = [] {
    Names x{};
    x.connection = py::interned("_connection");
    x.revert_data = py::interned("_revert_data");
    x.savepoints = py::interned("_savepoints");
    x.savepoint_name = py::interned("_savepoint_name");
    x.is_revert_enabled = py::interned("_is_revert_enabled");
    x.execute = py::interned("execute");
    x.add_revert_data = py::interned("_add_revert_data");
    x.delete_ = py::interned("_delete");
    x.revert = py::interned("revert");
    x.query_table = py::interned("_query");
    x.paginate_items = py::interned("_paginate_items");
    x.table_schema_manager = py::interned("table_schema_manager");
    x.resolve_table_name = py::interned("resolve_table_name");
    x.register_internal_tables = py::interned("register_internal_tables");
    x.model_copy = py::interned("model_copy");
    x.class_version = py::interned("class_version");
    x.class_name = py::interned("class_name");
    x.object_id = py::interned("object_id");
    x.object_version = py::interned("object_version");
    x.limit = py::interned("limit");
    x.offset = py::interned("offset");
    x.build_queries_by_version = py::interned("_build_queries_by_version");
    x.description = py::interned("description");
    x.fetchall = py::interned("fetchall");
    x.fetchone = py::interned("fetchone");
    x.lower = py::interned("lower");
    x.class_version_path = py::interned("_metadata__address__class_version");
    x.process_value_before_insert = py::interned("process_value_before_insert");
    return x;
  }();
  return n;
}

nb::object register_own(const py::Operation& op, nb::object fn, const StoreModule& store) {
  // The OwnEntry is allocated with new and handed to register_native; nothing here frees it.
  py::register_native(fn, new OwnEntry{&op, &store});
  return fn;
}

const StoreModule* own(nb::handle self, const py::Operation& op, PyObject* name) {
  const OwnEntry* entry = py::native_of<OwnEntry>(self, name);
  // Example: a store's `execute` function registered for kExecute gives its StoreModule when
  // own(self, kExecute, …) finds it, but nullptr when asked with any other Operation.
  return entry && entry->op == &op ? entry->store : nullptr;
}

nb::object call_method(nb::handle self, PyObject* name, std::initializer_list<PyObject*> args) {
  // Slot 0 holds self and the other ten hold the arguments; the size check runs before any slot is
  // written.
  PyObject* stack[11];
  if (args.size() > 10) throw std::length_error("call_method takes at most ten arguments");
  std::size_t n = 0;
  stack[n++] = self.ptr();
  for (PyObject* a : args) stack[n++] = a;
  // The method is looked up on stack[0] by name, and n counts self, as vectorcall expects.
  PyObject* r = PyObject_VectorcallMethod(name, stack, n, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object call_method_spread(nb::handle self, PyObject* name, PyObject* first,
                              PyObject* const* rest, std::size_t nrest) {
  std::vector<PyObject*> stack;
  stack.reserve(nrest + 2);
  stack.push_back(self.ptr());
  stack.push_back(first);
  stack.insert(stack.end(), rest, rest + nrest);
  PyObject* r = PyObject_VectorcallMethod(name, stack.data(), stack.size(), nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

namespace {

// `run(text, values, number of values)` for the statement `st`.
template <typename Run>
auto with_statement(const sql::Statement& st, Run&& run) {
  // The value pointers are borrowed from st.params and stay valid only while `st` lives, which
  // covers the call to `run`.
  nb::str text = st.text_str();
  std::vector<PyObject*> values;
  values.reserve(st.params.size());
  for (const nb::object& v : st.params) values.push_back(v.ptr());
  return run(text, values.data(), values.size());
}

}  // namespace

nb::object execute_statement(nb::handle self, const sql::Statement& st) {
  return with_statement(st, [&](nb::handle text, PyObject* const* values, std::size_t n) {
    // With our own execute the call skips Python dispatch; otherwise the statement goes through
    // whatever `execute` the object has.
    if (own(self, kExecute, names().execute)) return execute(self, text, values, n);
    return call_method_spread(self, names().execute, text.ptr(), values, n);
  });
}

void check_statement(nb::handle self, const sql::Statement& st) {
  // A foreign `execute` cannot be checked ahead of time, so nothing is refused here and any error
  // comes when it runs.
  if (!own(self, kExecute, names().execute)) return;
  with_statement(st, [&](nb::handle text, PyObject* const* values, std::size_t n) {
    check_sendable(self, text, values, n);
  });
}

namespace {

// Takes a result and keeps nothing of it.
class Dropped : public engine::RowSink {
 public:
  void columns(std::vector<nb::object>) override {}
  void row(nb::object*) override {}
};

}  // namespace

void run_statement(nb::handle self, const sql::Statement& st) {
  // A foreign `execute` returns something (a cursor) that is simply dropped; with ours, the rows
  // stream into Dropped and no cursor is made.
  if (!own(self, kExecute, names().execute)) {
    execute_statement(self, st);
    return;
  }
  Dropped dropped;
  execute_statement_rows(self, st, dropped);
}

bool run_statement_whole(nb::handle self, const sql::Statement& st, nb::handle table,
                         bool one_row) {
  Dropped dropped;
  return with_statement(st, [&](nb::handle text, PyObject* const* values, std::size_t n) {
    return execute_rows_whole(self, text, values, n, dropped, table, one_row);
  });
}

void execute_statement_rows(nb::handle self, const sql::Statement& st, engine::RowSink& sink) {
  with_statement(st, [&](nb::handle text, PyObject* const* values, std::size_t n) {
    execute_rows(self, text, values, n, sink);
  });
}

std::shared_ptr<const engine::KeptRows> keep_statement_rows(nb::handle self,
                                                            const sql::Statement& st) {
  return with_statement(st, [&](nb::handle text, PyObject* const* values, std::size_t n) {
    return keep_rows(self, text, values, n);
  });
}

nb::object getattr(nb::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

void setattr(nb::handle obj, PyObject* name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

void raise_connection_error(const std::string& message) {
  PyErr_SetObject(framework().connection_error, py::make_str(message).ptr());
  throw nb::python_error();
}

namespace {

[[noreturn]] void raise_from(nb::handle message, nb::handle cause) {
  nb::object error = nb::borrow(framework().connection_error)(message);
  // PyException_SetCause and PyException_SetContext each steal a reference, hence a fresh
  // reference per call.
  PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
  PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
  // Raises the instance itself, so the cause and context set above survive.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

}  // namespace

void raise_connection_error(const std::string& message, nb::handle cause) {
  raise_from(py::make_str(message), cause);
}

void raise_execute_error(nb::handle query, nb::handle values, nb::handle cause) {
  // Example: query "SELECT 1" with values (5,) gives "Error executing query: SELECT 1 with args:
  // (5,)".
  raise_from(nb::str("Error executing query: {} with args: {}").format(query, values), cause);
}

std::pair<nb::object, nb::object> unpack2(nb::handle x) {
  // Fast path for an exact two-item tuple; any other iterable, including a list or a tuple
  // subclass, goes through iteration below.
  if (PyTuple_CheckExact(x.ptr()) && PyTuple_GET_SIZE(x.ptr()) == 2)
    return {nb::borrow(PyTuple_GET_ITEM(x.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(x.ptr(), 1))};
  nb::object it = nb::steal(PyObject_GetIter(x.ptr()));
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                 Py_TYPE(x.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw nb::python_error();
      // Example: a one-item list stops at i = 1 and gives "expected 2, got 1".
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw nb::python_error();
    }
    got[i] = nb::steal(v);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw nb::python_error();
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return {std::move(got[0]), std::move(got[1])};
}

nb::str table_name_text(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_TypeError, "table name must be text, not %s", Py_TYPE(name.ptr())->tp_name);
    throw nb::python_error();
  }
  return nb::borrow<nb::str>(name);
}

void refuse_address_part(const sql::Dialect& dialect, PyObject* part, nb::handle value) {
  // check_address_part calls this after PyUnicode_FindChar, which sets an error and returns -2 on
  // failure, so a pending error is raised first.
  if (PyErr_Occurred()) throw nb::python_error();  // PyUnicode_FindChar's failure
  json::Held held;
  // Marks the text as holding a NUL for the dialect's refuse_json_text.
  held.nul = true;
  if (dialect.refuse_json_text) dialect.refuse_json_text(part, value, value, held);
}

bool columns_hidden(sql::Builder& b, nb::handle table) {
  const std::string_view hidden = b.dialect().hidden_table_statement;
  if (hidden.empty()) return false;
  // Goes through the object's Python-level `execute` with the table name as the statement's one
  // value; any row found means the table exists.
  nb::object rows = b.self().attr("execute")(py::make_str(hidden), table).attr("fetchall")();
  const Py_ssize_t found = PyObject_Length(rows.ptr());
  // A result without a length raises instead of reading as zero rows.
  if (found < 0) throw nb::python_error();
  return found > 0;
}

nb::object resolve_table_name(nb::handle self, nb::handle address) {
  // Our own property builds the service without a Python call.
  const StoreModule* store = own(self, kTableSchemaManager, names().table_schema_manager);
  // A foreign property is read as a plain attribute, so any override of it is honoured.
  nb::object service =
      store ? table_schema_manager(self, *store) : getattr(self, names().table_schema_manager);
  nb::object name = call_method(service, names().resolve_table_name, {address.ptr()});
  // A name the engine would cut reaches another table, or none.
  sql::check_name_bytes(sql::dialect_of(self), name, "Table name");
  return name;
}

nb::object address_with_version(nb::handle address, nb::handle class_version) {
  // The caller's address is left unchanged; only the copy gets the new class_version.
  nb::object copy = model_copy(address);
  setattr(copy, names().class_version, class_version);
  return copy;
}

Py_ssize_t length(nb::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

CallerFields::CallerFields(sql::Builder& b, nb::handle table, nb::handle address, bool mapped)
    : b_(b), table_(table), address_(address), mapped_(mapped) {
  // The builder asks this object for column names until the destructor sets its namer back to
  // none.
  b.name_columns(this);
}

CallerFields::~CallerFields() { b_.name_columns(nullptr); }

nb::object CallerFields::field_of(nb::handle column) const {
  const Framework& f = framework();
  const Names& n = names();
  if (PyUnicode_Check(column.ptr())) {
    // The key columns map to the address's fields whatever `mapped_` says; the match is by text
    // equality.
    if (py::same_text(column.ptr(), f.primary_key)) return nb::borrow(n.object_id);
    if (py::same_text(column.ptr(), f.secondary_key)) return nb::borrow(n.object_version);
    // The look-up of the object by its address (a record's prior row).
    if (py::Text(column).view() == "_address__object_id") return nb::borrow(n.object_id);
  }
  // Without a mapping or an address, the column's own name is the field name.
  if (!mapped_ || !address_.is_valid()) return nb::borrow(column);
  return b_.field_reverse_map(table_, column, py::instance_attr(address_, n.class_version));
}

bool CallerFields::takes_array(nb::handle column) const {
  if (!description_.is_valid()) {
    // Describes the table at most once, caching into the mutable description_; a missing or
    // non-text table name gives false.
    if (!table_.is_valid() || !PyUnicode_Check(table_.ptr())) return false;
    description_ = b_.describe_table(table_);
  }
  // A description that is not a dict yields no type, so the column reads as not taking an array.
  PyObject* type = PyDict_Check(description_.ptr())
                       ? PyDict_GetItemWithError(description_.ptr(), column.ptr())
                       : nullptr;
  if (!type && PyErr_Occurred()) throw nb::python_error();
  // Only a textual type reaches the dialect's takes_array; a missing or non-text type gives false.
  return type && PyUnicode_Check(type) && b_.dialect().takes_array(py::str_view(type));
}

}  // namespace orvane::store::detail
