/*
 * Turns one lookup's operator template into SQL condition text with parameter markers, and the
 * filter value into its bound parameter. assign sorts the statement and the modifier into plain
 * text, a Python callable, or one of the functions registered by builtin_statement_function and
 * builtin_modifier_function, so that build_statement and build_value can run those in C++. The
 * registry is process-wide, guarded by a mutex, and matched by object identity. build_statement
 * takes the working template for the value and puts the column reference in place of
 * "{field_name}". build_value applies the modifier and then the value template. operator_map
 * assembles a dialect's whole Lookup-to-template map from these parts.
 */
#include "sql/operator_template.h"

#include "json/json.h"
#include "sql/names.h"

#include <nanobind/stl/string.h>

#include <mutex>
#include <vector>

namespace orvane::sql {

namespace {

// Holds a strong reference for the rest of the process once set_no_value or the first no_value
// call fills it.
PyObject* g_no_value = nullptr;

// One registry record: fn is matched by pointer, and is_statement says whether statement_kind or
// modifier_kind applies. dialect matters only for statement functions.
struct BuiltinFunction {
  PyObject* fn;
  bool is_statement;
  StatementKind statement_kind;
  ModifierKind modifier_kind;
  const Dialect* dialect;
};

// The array IN reads: the JSON text of one, or a list of the values an IN's items were
// converted to (the condition's own, as the builder hands them on), taken as it is.
nb::object decoded_array(nb::handle value) {
  // A list is taken as already decoded and is borrowed, not copied; anything else is read as JSON
  // text.
  if (PyList_Check(value.ptr())) return nb::borrow(value);
  return json::loads(value);
}

// Functions of our own, handed out to Python as callables; recognised again when a
// template is built from them. Entries live for the life of the process.
std::mutex g_builtins_mutex;
// Each entry owns an extra reference taken with inc_ref, so the function object stays alive and
// its address cannot be reused by another object. That keeps identity matches sound.
std::vector<BuiltinFunction> g_builtins;

// Scans linearly under the lock and compares raw pointers only, so an equal but distinct Python
// callable is not recognised and stays a plain Python function.
const BuiltinFunction* find_builtin(nb::handle fn) {
  std::lock_guard<std::mutex> lock(g_builtins_mutex);
  for (const auto& b : g_builtins)
    if (b.fn == fn.ptr()) return &b;
  return nullptr;
}

// With n=3 and marker "?" this gives "{field_name} IN (?,?,?)". With n=0 it returns the dialect's
// empty_in_list text as it is.
std::string in_list_statement(size_t n, const Dialect& d) {
  if (n == 0) return std::string(d.empty_in_list);
  std::string out = "{field_name} IN (";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += d.marker;
  }
  out += ')';
  return out;
}

// EqBool and NeqBool use IS or IS NOT only for a Python bool and plain = or != otherwise. InList
// counts the decoded array, and IsNull chooses by the value's truthiness. Kinds that are not
// built-in statements raise logic_error.
std::string run_builtin_statement(StatementKind kind, const Dialect& d, nb::handle value) {
  const std::string_view marker = d.marker;
  switch (kind) {
    case StatementKind::EqBool:
      return (py::is_bool(value) ? "{field_name} IS " : "{field_name} = ") + std::string(marker);
    case StatementKind::NeqBool:
      return (py::is_bool(value) ? "{field_name} IS NOT " : "{field_name} != ") +
             std::string(marker);
    case StatementKind::InList: {
      nb::object decoded = decoded_array(value);
      Py_ssize_t n = PyObject_Length(decoded.ptr());
      // PyObject_Length gives -1 with a Python error set for an object without a length, such as a
      // JSON number. That error is rethrown here.
      if (n < 0) throw nb::python_error();
      return in_list_statement(static_cast<size_t>(n), d);
    }
    case StatementKind::IsNull:
      return py::truthy(value) ? "{field_name} IS NULL" : "{field_name} IS NOT NULL";
    default:
      break;
  }
  throw std::logic_error("not a built-in statement function");
}

nb::object run_builtin_modifier(ModifierKind kind, nb::handle value) {
  switch (kind) {
    case ModifierKind::BoolToInt:
      // Only a bool becomes 0 or 1; any other value passes through unchanged.
      if (py::is_bool(value)) return nb::int_(value.ptr() == Py_True ? 1 : 0);
      return nb::borrow(value);
    case ModifierKind::JsonArray:
      if (PyList_Check(value.ptr())) {
        // A shallow copy, so the parameter handed on is not the caller's list object.
        PyObject* copy = PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX);
        if (!copy) throw nb::python_error();
        return nb::steal(copy);
      }
      return json::loads(value);
    case ModifierKind::Upper:
      return upper_text(value);
    case ModifierKind::UpperAscii:
      return upper_ascii_text(value);
    case ModifierKind::AlwaysNoValue:
      // The value itself is ignored: the null test lives in the statement, so the parameter is
      // always the sentinel.
      return nb::borrow(no_value());
    case ModifierKind::AlwaysNone:
      return nb::none();
    default:
      break;
  }
  throw std::logic_error("not a built-in modifier");
}

// The Python type name, used in assign's error messages.
const char* kind_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace

// Takes its own reference to the sentinel and keeps it for the process.
void set_no_value(nb::handle sentinel) {
  Py_XINCREF(sentinel.ptr());
  g_no_value = sentinel.ptr();
}

// Imports NoValue lazily on first use when no module has registered it, and keeps the reference
// that import returned.
nb::handle no_value() {
  if (!g_no_value) {
    nb::object nv =
        py::import_attr("orvane_data.connections.implementations.mixins.wendrify", "NoValue");
    g_no_value = nv.release().ptr();
  }
  return g_no_value;
}

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string ascii_upper(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// A non-str value is converted with str() first. Pure ASCII text is upper-cased in C++; other text
// goes through Python's str.upper, which can change length, for example "ß" to "SS".
nb::object upper_text(nb::handle value) {
  nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::str(value);
  py::Text v(text);
  if (is_ascii(v)) return py::make_str(ascii_upper(v));
  return text.attr("upper")();
}

nb::object upper_ascii_text(nb::handle value) {
  nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::str(value);
  // Always ASCII-only: "é" stays as it is, while "a" becomes "A".
  return py::make_str(ascii_upper(py::Text(text)));
}

bool OperatorTemplate::reads_array() const {
  // Both parts must be the built-in ones; an IN with only one of them does not qualify.
  return statement_kind == StatementKind::InList && modifier_kind == ModifierKind::JsonArray;
}

// Decodes only when the statement is InList or the modifier is JsonArray. The value counts as flat
// only if it decodes to a list with no list or dict items: "[1,2]" passes, "[1,[2]]" and "{}"
// fail, and "[]" passes.
bool OperatorTemplate::accepts(nb::handle value) const {
  if (statement_kind != StatementKind::InList && modifier_kind != ModifierKind::JsonArray)
    return true;
  nb::object decoded = decoded_array(value);
  bool flat = PyList_Check(decoded.ptr());
  for (Py_ssize_t i = 0; flat && i < PyList_GET_SIZE(decoded.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(decoded.ptr(), i);
    flat = !PyList_Check(item) && !PyDict_Check(item);
  }
  return flat;
}

void OperatorTemplate::refuse(std::string_view field, nb::handle value, std::string_view accepted) {
  std::string msg = "The value of field '" + std::string(field) + "' for IN must be " +
                    std::string(accepted) + ", got: " + py::text_of(nb::repr(value));
  // Sets ValueError and throws python_error, so nanobind re-raises it in Python.
  PyErr_SetObject(PyExc_ValueError, py::make_str(msg).ptr());
  throw nb::python_error();
}

// With table "t", field "a'b" and separator "'", this appends t.'a''b'. Without a table the field
// is appended bare, with no quoting.
void append_column_reference(std::string& out, std::string_view field_name,
                             std::string_view table_name, std::string_view sep) {
  if (table_name.empty()) {
    out.append(field_name);
    return;
  }
  out.append(table_name);
  out += '.';
  out.append(sep);
  append_quoted_inner(out, field_name, sep);
  out.append(sep);
}

// Scans left to right for non-overlapping hits and never rescans the inserted text, so a
// replacement that itself contains the placeholder is not expanded again.
std::string fill_placeholder(std::string_view tmpl, std::string_view placeholder,
                             std::string_view replacement) {
  std::string out;
  out.reserve(tmpl.size() + replacement.size());
  size_t pos = 0;
  while (true) {
    size_t hit = tmpl.find(placeholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(tmpl.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + placeholder.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

// Every argument is checked before any member is written, so a raised value_error leaves the
// template unchanged.
void OperatorTemplate::assign(nb::handle stmt, nb::handle vtemplate, nb::handle modifier) {
  StatementKind skind;
  // The dialect is used only by built-in statement functions, and a recognised one replaces this
  // default.
  const Dialect* sdialect = &kSqlite;
  std::string stext;
  if (PyUnicode_Check(stmt.ptr())) {
    skind = StatementKind::Text;
    stext = py::text_of(stmt);
  } else if (PyCallable_Check(stmt.ptr())) {
    skind = StatementKind::Python;
    if (const BuiltinFunction* b = find_builtin(stmt); b && b->is_statement) {
      skind = b->statement_kind;
      sdialect = b->dialect;
    }
  } else {
    throw nb::value_error(("SqlOperatorTemplate.template must be a text or a function of one "
                           "value, not " +
                           std::string(kind_name(stmt)))
                              .c_str());
  }
  bool has_vt = false;
  std::string vtext;
  if (!vtemplate.is_none()) {
    if (!PyUnicode_Check(vtemplate.ptr()))
      throw nb::value_error(("SqlOperatorTemplate.value_template must be a text or None, not " +
                             std::string(kind_name(vtemplate)))
                                .c_str());
    has_vt = true;
    vtext = py::text_of(vtemplate);
  }
  ModifierKind mkind = ModifierKind::None;
  if (!modifier.is_none()) {
    if (!PyCallable_Check(modifier.ptr()))
      throw nb::value_error(("SqlOperatorTemplate.value_modifier must be a function of one "
                             "value or None, not " +
                             std::string(kind_name(modifier)))
                                .c_str());
    mkind = ModifierKind::Python;
    // A registered statement function passed as a modifier is not matched here and is called as a
    // plain Python function.
    if (const BuiltinFunction* b = find_builtin(modifier); b && !b->is_statement)
      mkind = b->modifier_kind;
  }
  statement = nb::borrow(stmt);
  value_template = nb::borrow(vtemplate);
  value_modifier = nb::borrow(modifier);
  statement_kind = skind;
  modifier_kind = mkind;
  dialect = sdialect;
  statement_text = std::move(stext);
  has_value_template = has_vt;
  value_template_text = std::move(vtext);
}

std::string OperatorTemplate::working_template(nb::handle value) const {
  switch (statement_kind) {
    case StatementKind::Text:
      return statement_text;
    // A Python statement function is called on every build, and its result must be a str or a
    // TypeError follows.
    case StatementKind::Python: {
      nb::object result = statement(value);
      if (!PyUnicode_Check(result.ptr()))
        throw nb::type_error("an operator's statement function must return a text");
      return py::text_of(result);
    }
    default:
      return run_builtin_statement(statement_kind, *dialect, value);
  }
}

// For a Text template "{field_name} > ?" with field "age" and no table, this gives "age > ?".
std::string OperatorTemplate::build_statement(std::string_view field_name, nb::handle value,
                                              std::string_view table_name,
                                              std::string_view column_separator) const {
  std::string tmpl = working_template(value);
  std::string column;
  append_column_reference(column, field_name, table_name, column_separator);
  return fill_placeholder(tmpl, "{field_name}", column);
}

// The modifier runs first and the value template formats its result. For example, ICONTAINS with
// the Upper modifier and the pattern "%{value}%" turns "ab" into "%AB%".
nb::object OperatorTemplate::build_value(nb::handle value) const {
  nb::object v;
  switch (modifier_kind) {
    case ModifierKind::None:
      v = nb::borrow(value);
      break;
    case ModifierKind::Python:
      v = value_modifier(value);
      break;
    default:
      v = run_builtin_modifier(modifier_kind, value);
      break;
  }
  if (!has_value_template) return v;
  // The value's text form: text unchanged, anything else as Python's str().
  std::string text = fill_placeholder(value_template_text, "{value}", py::text_of(v));
  return py::make_str(text);
}

// Stores a pointer to the dialect, so that Dialect must outlive the returned function. Each call
// adds a new registry entry, and entries are never removed.
nb::object builtin_statement_function(StatementKind kind, const Dialect& dialect) {
  const Dialect* d = &dialect;
  nb::object fn = nb::cpp_function(
      [kind, d](nb::handle value) { return run_builtin_statement(kind, *d, value); },
      nb::arg("value").none(), nb::name("statement_template"));
  std::lock_guard<std::mutex> lock(g_builtins_mutex);
  g_builtins.push_back({fn.inc_ref().ptr(), true, kind, ModifierKind::None, d});
  return fn;
}

// EQ and NEQ become built-in IS-aware functions or plain text, depending on the dialect's
// bool_compare, and BoolToInt is added when the dialect stores bools as integers. IN uses the
// JSON-reading built-in only in dialects whose IN reads JSON.
nb::dict operator_map(const Dialect& d, nb::handle lookup, nb::handle cls, TemplateFactory make) {
  const std::string m(d.template_marker);
  nb::object none = nb::none();
  nb::dict ops;
  auto put = [&](const char* name, nb::handle tmpl, nb::handle vt, nb::handle mod) {
    ops[lookup.attr(name)] = make(cls, tmpl, vt, mod);
  };
  auto text = [](const std::string& t) { return py::make_str(t); };

  nb::object as_int = d.bool_as_integer ? builtin_modifier_function(ModifierKind::BoolToInt) : none;
  if (d.bool_compare == BoolCompare::kIs) {
    put("EQ", builtin_statement_function(StatementKind::EqBool, d), none, as_int);
    put("NEQ", builtin_statement_function(StatementKind::NeqBool, d), none, as_int);
  } else {
    put("EQ", text("{field_name} = " + m), none, as_int);
    put("NEQ", text("{field_name} != " + m), none, as_int);
  }
  put("GT", text("{field_name} > " + m), none, none);
  put("GTE", text("{field_name} >= " + m), none, none);
  put("LT", text("{field_name} < " + m), none, none);
  put("LTE", text("{field_name} <= " + m), none, none);
  if (d.in_reads_json)
    put("IN", builtin_statement_function(StatementKind::InList, d), none,
        builtin_modifier_function(ModifierKind::JsonArray));
  else
    put("IN", text("{field_name} IN " + m), none, none);

  std::string folded = "UPPER({field_name}) LIKE " + m;
  nb::object upper = none;
  // kBothOnServer keeps the modifier None and wraps the marker in UPPER; the two value modes fold
  // the parameter in C++ instead.
  switch (d.case_fold) {
    case CaseFold::kValueAscii:
      upper = builtin_modifier_function(ModifierKind::UpperAscii);
      break;
    case CaseFold::kBothOnServer:
      folded = "UPPER({field_name}) LIKE UPPER(" + m + ")";
      break;
    case CaseFold::kValue:
      upper = builtin_modifier_function(ModifierKind::Upper);
      break;
  }
  const std::string like = "{field_name} LIKE " + m;
  // Each row gives a plain lookup, its case-insensitive form and the value pattern. STARTSWITH
  // with "ab" binds "ab%".
  const char* const patterns[][3] = {{"CONTAINS", "ICONTAINS", "%{value}%"},
                                     {"STARTSWITH", "ISTARTSWITH", "{value}%"},
                                     {"ENDSWITH", "IENDSWITH", "%{value}"}};
  for (const auto& [plain, insensitive, pattern] : patterns) {
    put(plain, text(like), nb::str(pattern), none);
    put(insensitive, text(folded), nb::str(pattern), upper);
  }
  // The statement carries the null test, and the modifier binds either None or the NoValue
  // sentinel, as the dialect asks.
  put("ISNULL", builtin_statement_function(StatementKind::IsNull, d), none,
      builtin_modifier_function(d.isnull_binds_none ? ModifierKind::AlwaysNone
                                                    : ModifierKind::AlwaysNoValue));
  return ops;
}

nb::object builtin_modifier_function(ModifierKind kind) {
  nb::object fn =
      nb::cpp_function([kind](nb::handle value) { return run_builtin_modifier(kind, value); },
                       nb::arg("value").none(), nb::name("value_modifier"));
  std::lock_guard<std::mutex> lock(g_builtins_mutex);
  // statement_kind and dialect are recorded but unused for a modifier entry, because is_statement
  // is false.
  g_builtins.push_back({fn.inc_ref().ptr(), false, StatementKind::Text, kind, &kSqlite});
  return fn;
}

}  // namespace orvane::sql
