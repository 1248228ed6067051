// Transaction levels and revert by deletion, following the store's transaction
// policy (engine/txn.h): the outermost level is the engine's transaction; inner
// levels are emulated (each records what it wrote, and an inner level that is
// rolled back deletes it, newest first) or savepoints.
#include "py/dispatch.h"
#include "sql/names.h"
#include "sql/ops.h"
#include "store/operations.h"
#include "store/support.h"

#include <mutex>
#include <random>

namespace orvane::store {

using namespace detail;

namespace {

void run_text(nb::handle self, std::string statement) {
  sql::Statement st;
  st.text = std::move(statement);
  detail::run_statement(self, st);
}

// Runs `head` followed by the savepoint name `name` (its str), unencoded until sent.
void run_with_name(nb::handle self, std::string_view head, nb::handle name) {
  nb::str tail = nb::str(name);
  PyObject* text = PyUnicode_Concat(py::make_str(head).ptr(), tail.ptr());
  if (!text) throw nb::python_error();
  sql::Statement st;
  st.text_object = nb::steal(text);
  detail::run_statement(self, st);
}

nb::object levels_of(nb::handle self) { return py::instance_attr(self, names().revert_data); }

nb::object pop_level(nb::handle levels) {
  if (PyList_CheckExact(levels.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(levels.ptr());
    if (n == 0) {
      PyErr_SetString(PyExc_IndexError, "pop from empty list");
      throw nb::python_error();
    }
    nb::object last = nb::borrow(PyList_GET_ITEM(levels.ptr(), n - 1));
    if (PyList_SetSlice(levels.ptr(), n - 1, n, nullptr) != 0) throw nb::python_error();
    return last;
  }
  return levels.attr("pop")();
}

nb::object savepoints_of(nb::handle self) { return getattr(self, names().savepoints); }

// The savepoint name of a new level, from the object's `_savepoint_name()`: written
// bare into the statement, so it must be a plain identifier. A name with no UTF-8
// form cannot be sent at all: `execute` reports that as the statement's failure.
nb::object new_savepoint_name(nb::handle self) {
  nb::object name = call_method(self, names().savepoint_name, {});
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_TypeError, "_savepoint_name must return text, not %s",
                 Py_TYPE(name.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size))
    sql::check_plain_name(std::string_view(text, static_cast<std::size_t>(size)), "Savepoint name");
  else
    PyErr_Clear();
  return name;
}

nb::object innermost(nb::handle levels) {
  if (PyList_CheckExact(levels.ptr()) && PyList_GET_SIZE(levels.ptr()) > 0)
    return nb::borrow(PyList_GET_ITEM(levels.ptr(), PyList_GET_SIZE(levels.ptr()) - 1));
  PyObject* last = PySequence_GetItem(levels.ptr(), -1);
  if (!last) throw nb::python_error();
  return nb::steal(last);
}

}  // namespace

void begin(nb::handle self, const StoreModule& store) {
  const engine::TxnPolicy& txn = *store.txn;
  nb::object levels = levels_of(self);
  levels.attr("append")(nb::list());
  if (length(levels) == 1) {
    run_text(self, std::string(txn.begin));
    return;
  }
  switch (txn.nesting) {
    case engine::Nesting::kEmulated:
      nb::handle(store.logger).attr("warning")(py::make_str(txn.nested_warning));
      break;
    case engine::Nesting::kSavepoints: {
      nb::object name = new_savepoint_name(self);
      savepoints_of(self).attr("append")(name);
      run_with_name(self, txn.savepoint, name);
      break;
    }
    case engine::Nesting::kSnapshots:
      break;
  }
}

void commit(nb::handle self, const StoreModule& store) {
  nb::object levels = levels_of(self);
  nb::object popped = pop_level(levels);
  const bool outermost = length(levels) == 0;
  if (store.txn->nesting == engine::Nesting::kSavepoints) {
    // The committed level's savepoint stays defined on the server until the
    // transaction ends; only its name is dropped.
    nb::object names_left = savepoints_of(self);
    if (outermost)
      setattr(self, names().savepoints, nb::list());
    else if (length(names_left) > 0)
      pop_level(names_left);
  }
  if (outermost)
    run_text(self, std::string(store.txn->commit));
  else
    innermost(levels).attr("extend")(popped);
}

void rollback(nb::handle self, const StoreModule& store) {
  const engine::TxnPolicy& txn = *store.txn;
  nb::object levels = levels_of(self);
  if (txn.nesting == engine::Nesting::kSavepoints) {
    // The level's records are dropped: the server undoes its writes.
    pop_level(levels);
    if (length(levels) == 0) {
      // At depth one the whole transaction ends, whatever names are left.
      setattr(self, names().savepoints, nb::list());
      run_text(self, std::string(txn.rollback));
      return;
    }
    nb::object names_left = savepoints_of(self);
    if (length(names_left) == 0) {
      run_text(self, std::string(txn.rollback));
      return;
    }
    nb::object name = pop_level(names_left);
    run_with_name(self, txn.rollback_to, name);
    return;
  }
  if (length(levels) == 1) {
    pop_level(levels);
    run_text(self, std::string(txn.rollback));
  } else if (const StoreModule* own_store = own(self, Op::Revert, names().revert)) {
    revert(self, *own_store);
  } else {
    call_method(self, names().revert, {});
  }
}

void revert(nb::handle self, const StoreModule& store) {
  const Names& n = names();
  if (!py::truthy(getattr(self, n.is_revert_enabled)))
    raise_connection_error("Revert is not supported");
  nb::object levels = levels_of(self);
  if (length(levels) == 0) raise_connection_error("No active transaction");

  // The records of the innermost level, newest first; taken as a list first so
  // that what the deletes do to the level cannot change the walk.
  PyObject* listed = PySequence_List(innermost(levels).ptr());
  if (!listed) throw nb::python_error();
  nb::list records = nb::steal<nb::list>(listed);
  setattr(self, n.is_revert_enabled, nb::bool_(false));
  try {
    bool direct = own(self, Op::Delete, n.delete_) != nullptr;
    for (Py_ssize_t i = PyList_GET_SIZE(records.ptr()) - 1; i >= 0; --i) {
      PyObject* address = PySequence_GetItem(PyList_GET_ITEM(records.ptr(), i), 0);
      if (!address) throw nb::python_error();
      nb::object owner = nb::steal(address);
      if (direct)
        delete_version(self, owner);
      else
        call_method(self, n.delete_, {address});
    }
  } catch (...) {
    // Recording is switched back on whether or not every delete succeeded; the
    // level stays with all its records when one failed. (A pending Python error
    // is held by the exception object, so the indicator is free here.)
    if (PyObject_SetAttr(self.ptr(), n.is_revert_enabled, Py_True) != 0) throw nb::python_error();
    throw;
  }
  setattr(self, n.is_revert_enabled, nb::bool_(true));
  close_reverted_level(self, store);
}

void close_reverted_level(nb::handle self, const StoreModule& store) {
  nb::object levels = levels_of(self);
  pop_level(levels);
  if (store.txn->nesting == engine::Nesting::kSavepoints) {
    // The reverted level's savepoint name goes with it, so that names and levels
    // stay in step (a later rollback of the outermost level sends ROLLBACK).
    nb::object names_left = savepoints_of(self);
    Py_ssize_t depth = length(levels);
    if (depth > 0 && length(names_left) >= depth) pop_level(names_left);
  }
}

std::string savepoint_name() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string name(10, ' ');
  std::lock_guard<std::mutex> lock(mutex);
  for (char& c : name) c = letters[pick(generator)];
  return name;
}

void on_transaction_complete(nb::handle self) {
  setattr(self, names().revert_data, nb::list());
}

void check_revert_data(nb::handle data) {
  if (!PyDict_Check(data.ptr())) {
    PyErr_Format(PyExc_TypeError, "revert data must be a dict, not %s", Py_TYPE(data.ptr())->tp_name);
    throw nb::python_error();
  }
}

nb::object revert_level(nb::handle self) { return innermost(levels_of(self)); }

void add_revert_data(nb::handle self, nb::handle address, nb::handle data) {
  check_revert_data(data);
  append_revert_record(revert_level(self), address, data);
}

void append_revert_record(nb::handle level, nb::handle address, nb::handle data) {
  nb::object record = nb::steal(PyTuple_Pack(2, address.ptr(), data.ptr()));
  if (!record.is_valid()) throw nb::python_error();
  if (PyList_CheckExact(level.ptr())) {
    if (PyList_Append(level.ptr(), record.ptr()) != 0) throw nb::python_error();
  } else {
    level.attr("append")(record);
  }
}

void delete_version(nb::handle self, nb::handle address) {
  const Names& n = names();
  const Framework& f = framework();
  nb::object object_version = getattr(address, n.object_version);
  int is_selector = PyObject_IsInstance(object_version.ptr(), f.versions);
  if (is_selector < 0) throw nb::python_error();
  if (is_selector) {
    // str(), not format(): Python 3.10 formats a str-mixin enum member as its value.
    nb::object text = nb::steal(PyObject_Str(object_version.ptr()));
    if (!text) throw nb::python_error();
    raise_connection_error("Deleting in reverse requires a specific version. Current version is " +
                           py::to_str(text) + ".");
  }
  nb::object table_name = resolve_table_name(self, address);
  nb::str table = table_name_text(table_name);
  nb::dict keys;
  keys[f.primary_key] = getattr(address, n.object_id);
  const bool internal = sql::is_internal_table_name(py::str_view(table));
  if (!internal) keys[f.secondary_key] = object_version;
  sql::Builder builder(self);
  sql::Statement statement = builder.build_delete_statement(table, keys);
  // The rows of an internal table share their partition key (an object's metadata
  // versions, its references): one revert record undoes one write, the newest row
  // with that key, so rows written by an enclosing level stay.
  if (internal && builder.dialect().name == "sqlite")
    statement.text = sql::ops::delete_newest_row_only(table, std::move(statement.text));
  run_statement(self, statement);
}

}  // namespace orvane::store
