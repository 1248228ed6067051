/*
 * Shared helpers for the Spark Iceberg store. They hold the module-wide values, fill an operator
 * template's placeholders, check names written bare into Spark SQL, double quotes inside literals,
 * look up framework objects with a cache, raise Python exceptions with a cause, and convert Python
 * arguments. plain_identifier and table_name_arg read their text through text_arg, so a non-str is
 * refused with TypeError before any name rule is checked. Every failure sets a Python error and
 * throws nb::python_error.
 */
#include "spark/spark.h"

#include "store/historical.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvane::spark {

// A function-local static, built on the first call with thread-safe initialisation and shared by
// every caller for the life of the process.
Module& module() {
  static Module m;
  return m;
}

std::string IcebergTemplate::build_statement(std::string_view field_name,
                                             std::string_view filter_key, nb::handle value) const {
  // The working template depends on the value; its "{field_name}" placeholder is filled first,
  // then "{filter_key}".
  std::string tmpl = op.working_template(value);
  std::string with_field = sql::fill_placeholder(tmpl, "{field_name}", field_name);
  return sql::fill_placeholder(with_field, "{filter_key}", filter_key);
}

bool is_plain(std::string_view s) {
  // Only ASCII counts, so any byte of a multi-byte UTF-8 character (0x80 and above) makes the text
  // not plain.
  if (s.empty()) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (!(first == '_' || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')))
    return false;
  for (unsigned char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

std::string plain_identifier(nb::handle name, const char* what) {
  std::string_view s = text_arg(name, what);
  if (!is_plain(s)) {
    PyErr_Format(PyExc_ValueError,
                 "%s must be a plain identifier (letters, digits and '_', not starting with a "
                 "digit): %R",
                 what, name.ptr());
    throw nb::python_error();
  }
  return std::string(s);
}

// For example, "cat.ns.tbl" passes with or without `full`, "ns.tbl" passes only without it, "a..b"
// fails on its empty part, and "a.b.c.d" fails on its fourth part.
std::string table_name_arg(nb::handle name, bool full) {
  std::string text(text_arg(name, "table_name"));
  std::string_view rest = text;
  int parts = 0;
  while (true) {
    size_t dot = rest.find('.');
    const bool last = dot == std::string_view::npos;
    // Because of short-circuiting, ++parts runs only when the part is plain; the `full` rule is
    // checked at the last part, so "a.b" fails there with parts == 2.
    if (!is_plain(rest.substr(0, dot)) || ++parts > 3 || (full && last && parts != 3)) {
      PyErr_Format(PyExc_ValueError,
                   full ? "table_name must be catalog.namespace.table, three plain identifiers: %R"
                        : "table_name must be up to three plain identifiers joined by '.': %R",
                   name.ptr());
      throw nb::python_error();
    }
    if (last) return text;
    rest = rest.substr(dot + 1);
  }
}

std::string quote_literal_inner(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, it's becomes it''s.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

nb::handle fw(const char* module_name, const char* name) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, PyObject*> cache;
  auto key = std::make_pair(std::string(module_name), std::string(name));
  {
    // The lock is released before the import, so the import can run Python code, including a
    // nested fw call, without deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  // release() keeps a strong reference for the whole process, so the handle returned from the
  // cache stays valid.
  PyObject* obj = py::import_attr(module_name, name).release().ptr();  // kept for the process
  std::lock_guard<std::mutex> lock(mutex);
  // If two threads import at once, emplace keeps the first entry; both objects stay referenced.
  cache.emplace(key, obj);
  return obj;
}

void raise_from(PyObject* type, const std::string& message, nb::handle cause) {
  nb::object err = nb::borrow(type)(py::make_str(message));
  if (cause.is_valid()) {
    // Each setter steals a reference, so each call gets its own borrow.
    PyException_SetCause(err.ptr(), nb::borrow(cause).release().ptr());
    PyException_SetContext(err.ptr(), nb::borrow(cause).release().ptr());
  }
  // The exception is raised with the instance's own type, which may be a subclass of `type`.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

void raise_connection_error(const std::string& message, nb::handle cause) {
  raise_from(fw("orvane_data.connections.errors", "OrvaneConnectionError").ptr(), message, cause);
}

bool equals(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

std::string_view text_arg(nb::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be a text, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t size = 0;
  // CPython caches the UTF-8 buffer in the str, so the view is valid only while `value` lives.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    // Errors other than an encoding failure, such as running out of memory, propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be a text with a UTF-8 form (no lone surrogate): %R",
                 what, value.ptr());
    throw nb::python_error();
  }
  return {data, static_cast<size_t>(size)};
}

nb::dict dict_of(nb::handle src) {
  PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), src.ptr());
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

nb::list collect(nb::handle result) {
  nb::object rows = result.attr("collect")();
  // A list result is returned as is; any other iterable is copied into a new list.
  if (PyList_Check(rows.ptr())) return nb::borrow<nb::list>(rows);
  return nb::list(rows);
}

}  // namespace orvane::spark
