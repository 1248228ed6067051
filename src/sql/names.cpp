/*
 * Checks and writes the names that go into SQL text. is_plain_name splits a name at "__" and tests
 * each part with is_identifier. The check_ functions turn a failed test, or a name too long for
 * the dialect, into a Python ValueError through value_error. append_quoted writes a name between
 * quote characters, doubling the quote inside. None of these functions keep any state between
 * calls.
 */
#include "sql/names.h"

#include "py/py.h"
#include "sql/dialect.h"

namespace orvane::sql {

namespace {

inline bool is_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
inline bool is_rest(char c) { return is_start(c) || (c >= '0' && c <= '9'); }

// Raises ValueError(message); the message may quote statement text (py::make_str).
[[noreturn]] void value_error(const std::string& message) {
  PyErr_SetObject(PyExc_ValueError, py::make_str(message).ptr());
  // nb::python_error takes up the error set just above, so the Python caller receives the
  // ValueError with this message.
  throw nb::python_error();
}

[[noreturn]] void refuse(const char* what, std::string_view name) {
  value_error(std::string(what) + " '" + std::string(name) + "' is not a plain SQL identifier");
}

}  // namespace

bool is_identifier(std::string_view part) {
  // A part must start with a letter or underscore, so "1a" and the empty text are refused.
  if (part.empty() || !is_start(part[0])) return false;
  for (char c : part.substr(1))
    if (!is_rest(c)) return false;
  return true;
}

bool is_plain_name(std::string_view name, bool head_only) {
  if (name.empty()) return head_only;
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t hit = name.find("__", pos);
    std::string_view part = name.substr(pos, hit == std::string_view::npos ? name.npos : hit - pos);
    // An empty part passes only as the first part and only when a separator follows it. "__x"
    // splits into "" and "x" and passes. "a__" ends in an empty part and "a____b" has one between
    // separators, so both are refused.
    if (!(first && part.empty() && hit != std::string_view::npos) && !is_identifier(part))
      return false;
    if (hit == std::string_view::npos) return true;
    pos = hit + 2;
    first = false;
  }
}

void check_plain_name(std::string_view name, const char* what, bool head_only) {
  if (!is_plain_name(name, head_only)) refuse(what, name);
}

void check_path_part(std::string_view part, std::string_view head, std::string_view rest) {
  if (!is_identifier(part)) {
    value_error("Field name '" + std::string(head) + "__" + std::string(rest) +
                "' has a path part '" + std::string(part) + "' that is not a plain SQL identifier");
  }
}

void check_name_bytes(const Dialect& dialect, std::string_view name, const char* what) {
  const std::size_t most = dialect.name_bytes_max;
  // A limit of zero means the dialect sets none.
  if (most == 0 || name.size() <= most) return;
  value_error(std::string(what) + " '" + std::string(name) + "' is " + std::to_string(name.size()) +
              " bytes long (UTF-8): the database keeps " + std::to_string(most) +
              " bytes of a name and would cut it");
}

void check_name_bytes(const Dialect& dialect, nb::handle name, const char* what) {
  const std::size_t most = dialect.name_bytes_max;
  PyObject* text = name.ptr();
  // A name of at most most/4 characters has at most `most` bytes.
  if (most == 0 || !PyUnicode_Check(text) ||
      static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * 4 <= most)
    return;
  // Past the shortcut, the exact UTF-8 size decides: 20 ASCII characters against a limit of 63
  // give 80 > 63 and reach this point, yet their 20 bytes pass.
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (!bytes) {
    PyErr_Clear();  // no UTF-8 form (a lone surrogate): the statement refuses it
    return;
  }
  check_name_bytes(dialect, std::string_view(bytes, static_cast<std::size_t>(size)), what);
}

void append_quoted_inner(std::string& out, std::string_view name, std::string_view quote) {
  if (quote.empty()) {
    out.append(name);
    return;
  }
  size_t pos = 0;
  while (true) {
    // Each quote found is written twice. With quote `"`, the name a"b becomes a""b, which
    // append_quoted then wraps as "a""b".
    size_t hit = name.find(quote, pos);
    if (hit == std::string_view::npos) break;
    out.append(name.substr(pos, hit - pos));
    out.append(quote);
    out.append(quote);
    pos = hit + quote.size();
  }
  out.append(name.substr(pos));
}

void append_quoted(std::string& out, std::string_view name, std::string_view quote) {
  out.append(quote);
  append_quoted_inner(out, name, quote);
  out.append(quote);
}

bool ascii_iequals(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only `name` is folded, so `lower` must already be lower case: "INT" matches "int" but never
    // "INT".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace orvane::sql
