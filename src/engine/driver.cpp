/*
 * Keeps two process-wide registries and implements the Driver and Cursor helpers that no engine
 * overrides. One registry maps each engine to the factory that turns its DriverError into a Python
 * exception; the other maps each handle type to the function that reaches its Driver. A Cursor
 * hands out its buffered rows in order and empties its buffer once all are taken.
 */
#include "engine/driver.h"
#include "engine/txn.h"

#include <mutex>
#include <utility>

namespace orvane::engine {

namespace {

// Written while modules load and read afterwards; the interpreter lock orders both.
// Each grows by one entry per engine (or handle type) that registers.
std::vector<std::pair<const Engine*, ErrorFactory>> g_error_factories;
std::vector<std::pair<PyTypeObject*, DriverOf>> g_handle_types;

// Sets `key`'s value in `entries`, adding the entry when it has none.
template <typename K, typename V>
void set_entry(std::vector<std::pair<K, V>>& entries, K key, V value) {
  // Linear search, so registering a key again replaces its value and each key appears once.
  for (auto& entry : entries)
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  entries.emplace_back(key, value);
}

}  // namespace

void raise_no_open_level() {
  PyErr_SetString(PyExc_IndexError, kNoOpenLevel);
  throw nb::python_error();
}

void register_error_factory(const Engine& engine, ErrorFactory make) {
  set_entry(g_error_factories, &engine, make);
}

nb::object to_python(const DriverError& e) {
  for (const auto& [engine, make] : g_error_factories)
    if (engine == &e.engine()) return make(e);
  // An engine without a registered factory gets a RuntimeError carrying its message.
  return nb::borrow(PyExc_RuntimeError)(py::decode_replacing(e.what()));
}

void register_handle_type(PyTypeObject* type, DriverOf get) {
  set_entry(g_handle_types, type, get);
}

std::string_view Driver::text_of(nb::handle query) const {
  Py_ssize_t size = 0;
  // The view points into the str's own UTF-8 buffer, so it is valid only while `query` lives.
  const char* text = PyUnicode_AsUTF8AndSize(query.ptr(), &size);
  if (!text) {
    // Takes the pending Python error so that it can be rethrown as it is, or wrapped when the
    // driver fails unsendable statements.
    nb::python_error error;
    if (fails_unsendable()) throw UnsendableError(error);
    throw error;
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

void Driver::run_own(std::string_view sql) {
  // Discards columns and rows, so run_own only runs the statement.
  struct Dropped : RowSink {
    void columns(std::vector<nb::object>) override {}
    void row(nb::object*) override {}
  } dropped;
  read(sql, Params{}, dropped);
}

std::shared_ptr<Driver> driver_of(nb::handle connection) {
  PyTypeObject* type = Py_TYPE(connection.ptr());
  // Matches the exact type: an object of a subclass of a registered type yields nullptr.
  for (const auto& [t, get] : g_handle_types)
    if (t == type) return get(connection.ptr());
  return nullptr;
}

nb::object Cursor::fetchone() {
  if (next >= rows.size()) return nb::none();
  nb::object row = std::move(rows[next]);
  ++next;
  // With 2 rows, the second call returns the last row and clears the buffer; the third returns
  // None.
  if (next == rows.size()) {
    rows.clear();
    next = 0;
  }
  return row;
}

nb::list Cursor::fetchall() {
  nb::list out;
  for (std::size_t i = next; i < rows.size(); ++i) out.append(rows[i]);
  // Clears the buffer, so a second call returns an empty list.
  rows.clear();
  next = 0;
  return out;
}

std::vector<nb::object> Cursor::column_names() const {
  std::vector<nb::object> names;
  if (!description.is_valid() || description.is_none()) return names;
  nb::tuple desc = nb::borrow<nb::tuple>(description);
  names.reserve(desc.size());
  for (nb::handle entry : desc) names.push_back(nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0)));
  return names;
}

}  // namespace orvane::engine
