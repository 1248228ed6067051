// PostgreSQL's rules in the shared store operations.
#include "pg/store_rules.h"

#include "engine/driver.h"
#include "json/json.h"
#include "pg/dialect.h"
#include "pg/libpq.h"
#include "pg/types.h"
#include "pg/values.h"
#include "sql/names.h"
#include "store/support.h"

#include <cmath>
#include <set>

namespace orvane::pg {

namespace {

// The place inside `value` (or, for a value that is not a list or dict, inside the
// value its JSON text reads as) of the first text or key holding what `which` names.
std::string place_in(nb::handle value, nb::handle json_text, json::Held which) {
  if (std::optional<std::string> place = json::place_of(value, which)) return *place;
  try {
    if (std::optional<std::string> place = json::place_of(json::loads(json_text), which))
      return *place;
  } catch (nb::python_error&) {
    // Not JSON text after all: the server refuses it by itself.
  }
  return {};
}

// Raises OrvaneConnectionError "Value refused before anything was sent: <where> holds
// <what>: <value>", its cause `cause`; <where> is the field (or "the value") and the
// place inside it.
[[noreturn]] void refuse_before_sending(nb::handle field, const std::string& place,
                                        const char* what, nb::handle value, nb::handle cause) {
  std::string where = field.is_none() ? "the value" : "field " + py::to_str(nb::repr(field));
  if (!place.empty()) where += " at " + place;
  nb::str message = nb::str("Value refused before anything was sent: {} holds {}: {!r}")
                        .format(nb::str(where.c_str()), nb::str(what), value);
  store::detail::raise_connection_error(py::to_str(message), cause);
}

}  // namespace

namespace {

// The cause of the refusal of a text bound as it is: the driver's own error for it, a
// text parameter holding a NUL (as the server refuses one) or the encoding error of a
// text with no UTF-8 form.
nb::object text_refusal_cause(nb::handle value, bool nul) {
  if (nul)
    return engine::to_python(Error("22021", "A text value cannot contain NUL (0x00) characters."));
  try {
    value.attr("encode")("utf-8");
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  }
  return nb::none();
}

}  // namespace

void refuse_json_text(nb::handle field, nb::handle value, nb::handle json_text, json::Held held) {
  // NaN and the infinities the server refuses by itself (invalid input syntax for type json).
  if (!held.nul && !held.surrogate) return;
  const json::Held which{held.nul, !held.nul && held.surrogate};
  const char* what = held.nul ? "a NUL character" : "a lone surrogate";
  if (!json_text.is_valid())  // a text bound as it is
    refuse_before_sending(field, {}, what, value, text_refusal_cause(value, held.nul));
  const Error cause =
      held.nul ? Error("22021",
                       "A JSON value cannot contain NUL (0x00) characters: the server keeps "
                       "\\u0000 in a json value but cannot read it back as text.")
               : Error("22P02",
                       "A JSON value cannot contain a lone surrogate (U+D800 to U+DFFF): the "
                       "server keeps its escape in a json value but cannot read it back "
                       "(Unicode low surrogate must follow a high surrogate).");
  refuse_before_sending(field, place_in(value, json_text, which), what, value,
                        engine::to_python(cause));
}

void refuse_json_column_value(nb::handle field, nb::handle value, nb::handle converted) {
  PyObject* v = converted.ptr();
  if (v == Py_None || PyUnicode_Check(v)) return;
  Value bound;
  try {
    bound = take_value(v);
  } catch (Error&) {
    return;  // the driver cannot send it: its own error says so
  } catch (nb::python_error&) {
    return;
  }
  const char* type = nullptr;
  switch (bound.kind) {
    case Value::kBool:
      type = "boolean";
      break;
    case Value::kInt:
      type = "bigint";
      break;
    case Value::kFloat:
      type = "double precision";
      break;
    case Value::kNumeric:
      type = "numeric";
      break;
    case Value::kBytes:
      type = "bytea";
      break;
    default:
      return;
  }
  const std::string what = std::string("a value sent as ") + type + ", not as JSON text";
  const std::string server = std::string("A json column takes JSON text, not a value of type ") +
                             type + " (column is of type json but expression is of type " + type +
                             ").";
  refuse_before_sending(field, {}, what.c_str(), value, engine::to_python(Error("42804", server)));
}

void refuse_unsendable(nb::handle field, nb::handle value, nb::handle param, bool element) {
  nb::object sent = nb::borrow(param);
  if (element) {
    sent = nb::steal(PyList_New(1));
    if (!sent.is_valid()) throw nb::python_error();
    PyList_SET_ITEM(sent.ptr(), 0, nb::borrow(param).release().ptr());
  }
  try {
    take_value(sent.ptr());
  } catch (Error& e) {
    if (!e.sqlstate().empty()) return;  // a text holding a NUL: the writes check it
    const std::string what = std::string("a value of type '") + Py_TYPE(param.ptr())->tp_name +
                             "', which the driver cannot send";
    refuse_before_sending(field, {}, what.c_str(), value, engine::to_python(e));
  } catch (nb::python_error&) {
    // a text with no UTF-8 form: the writes check it
  }
}

namespace {

bool processes_type(std::string_view type) { return type == "json"; }

// A text or integer as its JSON text; any other value unchanged. `Writing`: for a
// write into `field`, which refuses a text holding a NUL or a lone surrogate
// (refuse_json_text), and writes a float as its JSON text too (the server refuses a
// float bound for a json column, which would spoil the open transaction), NaN and the
// infinities refused, as JSON has none of them.
template <bool Writing>
nb::object json_value(PyObject* value, nb::handle field) {
  if (Writing && PyFloat_Check(value)) {
    if (!std::isfinite(PyFloat_AS_DOUBLE(value)))
      refuse_before_sending(
          field, {}, "NaN or an infinity", value,
          engine::to_python(Error("22P02",
                                  "A JSON value cannot be NaN or an infinity: JSON has no such "
                                  "number (invalid input syntax for type json).")));
    return json::dumps(value);
  }
  if (!PyUnicode_Check(value) && !PyLong_Check(value)) return nb::borrow(value);
  json::Held held;
  nb::str text = json::dumps(value, held);
  if (Writing && held.any()) refuse_json_text(field, value, text, held);
  return text;
}

template <bool Writing>
nb::object processed_value(nb::handle value, nb::handle data_type, nb::handle field) {
  if (!PyUnicode_Check(data_type.ptr())) {
    PyErr_Format(PyExc_TypeError, "data_type must be str, not %.100s",
                 Py_TYPE(data_type.ptr())->tp_name);
    throw nb::python_error();
  }
  if (processes_type(py::str_view(data_type))) return json_value<Writing>(value.ptr(), field);
  return nb::borrow(value);
}

}  // namespace

nb::object process_value_before_insert(nb::handle value, nb::handle data_type) {
  return processed_value<false>(value, data_type, nb::none());
}

namespace {

bool keeps_text(std::string_view type) { return type == "text" || type == "character varying"; }

void append_equals_any(std::string& s, std::string_view column, std::string_view marker) {
  s.append(column);
  s += " = ANY(";
  s.append(marker);
  s += ')';
}

// A column's name as the alias of its array and after "data_table.": as it is where the
// server reads it so, else between `quote`s, as every write takes any name.
void append_array_column(std::string& s, std::string_view column, std::string_view quote) {
  if (sql::is_plain_name(column) && sql::reads_bare(kPostgres, column))
    s.append(column);
  else
    sql::append_quoted(s, column, quote);
}

// The kinds of value a column of a bulk update carries, each in an array of its own
// type, so that the server converts each value as it converts that value bound alone
// (an update): a float as double precision (rounded half to even for an integer
// column, to 15 digits for a numeric one), an int as bigint, a Decimal or a larger int
// as numeric, a bool as boolean, a text (and a list, as its array's text) read in the
// column's type.
enum Carried : unsigned { kText = 1, kInt = 2, kNumeric = 4, kFloat = 8, kBool = 16 };
constexpr Carried kCarried[] = {kText, kInt, kNumeric, kFloat, kBool};

Carried carried(PyObject* v) {
  if (PyBool_Check(v)) return kBool;
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow ? kNumeric : kInt;
  }
  if (PyFloat_Check(v)) return kFloat;
  if (PyUnicode_Check(v) || PyList_Check(v)) return kText;
  int is_decimal = PyObject_IsInstance(v, decimal_type().ptr());
  if (is_decimal < 0) throw nb::python_error();
  return is_decimal ? kNumeric : kText;  // anything else: the driver names it
}

// The element type of a kind's array; for texts the column's type (`type`, its full
// name where the description gives only its category).
std::string_view carrier_type(Carried kind, std::string_view type) {
  switch (kind) {
    case kInt:
      return "int8";
    case kNumeric:
      return "numeric";
    case kFloat:
      return "float8";
    case kBool:
      return "boolean";
    case kText:
      break;
  }
  return type;
}

// True for a type the description names only by its category: an array, a type the
// user made (an enum, a composite).
bool names_category(std::string_view type) {
  return sql::ascii_iequals(type, "array") || sql::ascii_iequals(type, "user-defined");
}

std::string bulk_update_text(std::string_view table, std::string_view table_quote,
                             std::string_view column_quote, std::string_view marker,
                             std::string_view key, const std::vector<store::BulkColumn>& columns,
                             const std::function<std::string(std::string_view)>& type_name,
                             std::vector<nb::object>& params) {
  using sql::append_quoted;
  std::string set = " SET ", select = " FROM (SELECT unnest(";
  select.append(marker);
  select += "::text[]) as ";
  select.append(key);
  std::set<std::string> aliases{std::string(key)};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const store::BulkColumn& column = columns[c];
    // The kinds of its values; a list as its array's text.
    // An int goes with the texts, in the column's own type, which reads its digits as the
    // value bigint (numeric, beyond 64 bits) gives it, but where that type is named by its
    // category.
    const bool by_name = names_category(column.type);
    auto kind_of = [by_name](PyObject* v) {
      PyTypeObject* t = Py_TYPE(v);
      if (t == &PyUnicode_Type || (t == &PyLong_Type && !by_name)) return kText;
      if (t == &PyFloat_Type) return kFloat;
      const Carried kind = carried(v);
      return (kind == kInt || (kind == kNumeric && PyLong_Check(v))) && !by_name ? kText : kind;
    };
    unsigned kinds = 0;
    nb::list values = column.values;
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* v = PyList_GET_ITEM(values.ptr(), i);
      if (v == Py_None) continue;
      kinds |= kind_of(v);
      if (PyList_Check(v)) {
        if (values.ptr() == column.values.ptr()) {
          PyObject* copy = PySequence_List(values.ptr());
          if (!copy) throw nb::python_error();
          values = nb::steal<nb::list>(copy);
        }
        Value taken = take_value(v);
        if (PyList_SetItem(values.ptr(), i, py::make_str(taken.owned).release().ptr()) != 0)
          throw nb::python_error();
      }
    }
    if (kinds == 0) kinds = kText;
    std::string full;
    if (by_name) full = type_name(column.name);
    const std::string_view type = full.empty() ? column.type : std::string_view(full);
    std::string alias;
    append_array_column(alias, column.name, column_quote);
    if (c) set += ", ";
    append_quoted(set, column.name, column_quote);
    set += " = ";
    const bool mixed = (kinds & (kinds - 1)) != 0;
    if (mixed) set += "COALESCE(";
    bool first = true;
    for (Carried kind : kCarried) {
      if (!(kinds & kind)) continue;
      // A text of a type named by its category is sent as text and read in the type.
      const bool as_text = kind == kText && by_name;
      std::string name = alias;
      if (mixed) {
        // Each kind's array under a name of its own: the column's, then a suffix, made
        // longer until no other array of the statement has it.
        std::string label(column.name);
        label += ' ';
        label.append(carrier_type(kind, "text"));
        do {
          name.clear();
          append_quoted(name, label, column_quote);
          label += '#';
        } while (aliases.count(name));
      }
      aliases.insert(name);
      select += ", unnest(";
      select.append(marker);
      select += "::";
      select.append(as_text ? std::string_view("text") : carrier_type(kind, type));
      select += "[])";
      if (as_text) {
        select += "::";
        select.append(type);
      }
      select += " as ";
      select += name;
      if (!first) set += ", ";
      first = false;
      set += "data_table.";
      set += name;
      if (mixed) {
        set += "::";
        set.append(type);
      }
      if (!mixed) {
        params.push_back(values);
        continue;
      }
      nb::list own;
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);
        const bool mine = v != Py_None && kind_of(v) == kind;
        if (PyList_Append(own.ptr(), mine ? v : Py_None) != 0) throw nb::python_error();
      }
      params.push_back(std::move(own));
    }
    if (mixed) set += ')';
  }
  std::string s = "UPDATE ";
  append_quoted(s, table, table_quote);
  s += set;
  s += select;
  s += ") as data_table WHERE ";
  append_quoted(s, table, table_quote);
  s += '.';
  s.append(key);
  s += " = data_table.";
  s.append(key);
  return s;
}

}  // namespace

const store::EngineRules kStoreRules{
    .process_value = &process_value_before_insert,
    .process_value_to_write = &processed_value<true>,
    .processes_type = &processes_type,
    .process_value_of_processed_type = &json_value<true>,
    .keeps_text = &keeps_text,
    .append_equals_any = &append_equals_any,
    .bulk_update_text = &bulk_update_text,
    // A column's type by its full name (an array's as `integer[]`, a type the user made by
    // its name), as the server writes it in SQL, in the table the search path finds.
    .column_types_statement =
        "SELECT a.attname, pg_catalog.format_type(a.atttypid, NULL) FROM pg_catalog.pg_attribute a "
        "WHERE a.attrelid = to_regclass(quote_ident(%s)) AND a.attnum > 0 AND NOT a.attisdropped",
};

}  // namespace orvane::pg
