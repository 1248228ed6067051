// Value conversion for storage: the value a data or filter value is bound as.
#include "json/json.h"
#include "sql/builder.h"
#include "sql/dialect.h"
#include "sql/framework.h"
#include "time/epoch.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::sql {

nb::object to_sql_value(nb::handle value) {
  json::Held held;
  return to_sql_value_noting(value, held);
}

nb::object to_sql_value_noting(nb::handle value, json::Held& held, json::Options options) {
  // The common kinds first: nothing to convert, or JSON text straight away.
  if (bound_unchanged(value.ptr())) return nb::borrow(value);
  PyTypeObject* tp = Py_TYPE(value.ptr());
  if (tp == &PyList_Type || tp == &PyDict_Type) return json::dumps(value, held, options);

  // 1. An enumeration member gives its value, unconverted.
  if (fw::is_instance(value, fw::enum_base())) return value.attr("value");
  // 2. Dates and date-times: whole epoch seconds.
  if (time::is_date(value)) return nb::int_(time::epoch_seconds(value));
  // 3. A model stands for its reference.
  nb::object v = nb::borrow(value);
  if (fw::is_instance(v, fw::model_base())) v = v.attr("get_metadata")().attr("reference");
  // 4. A reference is stored as its JSON, under field names.
  if (fw::is_instance(v, fw::reference())) {
    nb::object text = v.attr("model_dump_json")(nb::arg("by_alias") = false);
    if (PyUnicode_Check(text.ptr())) {
      Py_ssize_t size = 0;
      const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
      if (!s) throw nb::python_error();
      held = json::escapes_in(std::string_view(s, static_cast<std::size_t>(size)));
    }
    return text;
  }
  // 5. Lists and dictionaries (subclasses too) as JSON text.
  if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) return json::dumps(v, held, options);
  // 6. Everything else unchanged.
  return v;
}

namespace {

// "The value of field '<field>'", or "A value" for a value of no known field.
std::string value_of(nb::handle field) {
  if (!field.is_valid() || field.is_none()) return "A value";
  return "The value of field " + py::text_of(nb::repr(field));
}

[[noreturn]] void refuse(nb::handle field, std::string_view what, nb::handle value) {
  const std::string msg = value_of(field) + std::string(what) + py::text_of(nb::repr(value));
  PyErr_SetObject(PyExc_ValueError, py::make_str(msg).ptr());
  throw nb::python_error();
}

// True when the JSON text `t` (read as JSON already, constants allowed) holds one of
// the constants NaN, Infinity, -Infinity: outside its strings only they hold an N or I.
bool holds_constants(std::string_view t) {
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == 'N' || c == 'I') {
      return true;
    }
  }
  return false;
}

// Whether the int `v` fits in 64 bits, as the column keeps it.
bool fits_int64(PyObject* v) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(v, &overflow);
  return overflow == 0;
}

// What the text `s` (a str) holds of what an engine may not take in a text bound as it
// is: a NUL character, a surrogate (which has no UTF-8 form). Only a str of two or four
// bytes per character can hold a surrogate.
json::Held held_in_text(PyObject* s) {
  json::Held held;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  if (kind == PyUnicode_1BYTE_KIND) {
    held.nul = n > 0 && std::memchr(data, 0, static_cast<std::size_t>(n)) != nullptr;
    return held;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    held.nul = held.nul || c == 0;
    held.surrogate = held.surrogate || c - 0xd800 < 0x800;
  }
  return held;
}

// How many keys the dicts of `v`, a value read from JSON text, hold.
std::size_t keys_read(PyObject* v) {
  std::size_t keys = 0;
  if (PyList_Check(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) keys += keys_read(PyList_GET_ITEM(v, i));
  } else if (PyDict_Check(v)) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) keys += 1 + keys_read(value);
  }
  return keys;
}

}  // namespace

void refuse_beyond_int64(nb::handle field, nb::handle value) {
  refuse(field,
         " must not be an integer beyond 64 bits (the engine binds integers of 64 bits "
         "only): ",
         value);
}

void refuse_deep(nb::handle field, nb::handle value) {
  json::Held which;
  which.deep = true;
  std::string what = value_of(field) + " must not nest lists and dicts more than " +
                     std::to_string(json::kMaxDepth) +
                     " deep (reading it back takes a Python call per level)";
  // A JSON text given as the value: the place inside what it reads as.
  if (std::optional<std::string> place = PyUnicode_Check(value.ptr())
                                             ? json::deep_place_in(py::Text(value).view())
                                             : json::place_of(value, which))
    what += ", at " + *place;
  PyErr_SetObject(PyExc_ValueError, py::make_str(what).ptr());
  throw nb::python_error();
}

void refuse_no_json_form(nb::handle field, nb::handle value) {
  std::string what = " must not hold a value that JSON has no form for inside it";
  if (auto found = json::no_json_form_in(value)) {
    const bool key = found->first.ends_with("[key " + py::text_of(nb::repr(found->second)) + "]");
    what += std::string(" (") + (key ? "a key" : "a value") + " of type '" +
            py::text_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(found->second.ptr())))
                            .attr("__name__")) +
            "'), at " + found->first;
  }
  refuse(field, what + ": ", value);
}

void refuse_unreadable_json(nb::handle field, nb::handle value, nb::handle json_text,
                            json::Held held) {
  if (!json_text.is_valid()) {
    // A text bound as it is: SQLite keeps a NUL in it; a surrogate cannot be sent.
    if (held.surrogate)
      refuse(field,
             " must not hold a lone surrogate (a text holding one has no UTF-8 form): ", value);
    return;
  }
  if (!held.any()) return;
  // The first of what the text holds, in this order, is named.
  json::Held which;
  std::string what;
  if (held.nul) {
    which.nul = true;
    what =
        " must not hold a NUL character inside it (the engine's JSON functions end a text "
        "there)";
  } else if (held.surrogate) {
    which.surrogate = true;
    what =
        " must not hold a lone surrogate inside it (the engine's JSON functions give it back "
        "as a text that is not UTF-8)";
  } else if (held.non_finite) {
    which.non_finite = true;
    what =
        " must not hold NaN or an infinity inside it (the engine's JSON functions cannot read "
        "them)";
  } else {
    which.repeated_key = true;
    what =
        " must not hold one key twice in a dict (a key that is no str is written as its JSON "
        "text, True as \"true\"; the engine's JSON functions read the first, a read gives the "
        "last)";
  }
  std::optional<std::string> place = json::place_of(value, which);
  // A JSON text given as the value: the place inside what it reads as.
  if (!place && PyUnicode_Check(json_text.ptr()))
    place = json::place_of(json::loads(json_text), which);
  if (place && !place->empty()) what += ", at " + *place;
  refuse(field, what + ": ", value);
}

nb::object Builder::caller_field(nb::handle field) {
  if (column_names_ && field.is_valid()) return column_names_->field_of(field);
  return field.is_valid() ? nb::borrow(field) : nb::none();
}

void Builder::check_held_text(nb::handle value, nb::handle field) {
  auto refuse_text = dialect().refuse_json_text;
  if (!refuse_text) return;
  const json::Held held = held_in_text(value.ptr());
  if (held.any()) refuse_text(caller_field(field), value, nb::handle(), held);
}

void Builder::check_wide_int(nb::handle value, nb::handle field) {
  if (dialect().binds_int64_only) refuse_beyond_int64(caller_field(field), value);
}

namespace {

// The length of each depth of the array `list` as its first items nest (a list at
// each depth, up to one that is empty or holds no list first).
std::vector<Py_ssize_t> array_shape(PyObject* list) {
  std::vector<Py_ssize_t> shape;
  for (PyObject* l = list; PyList_Check(l); l = PyList_GET_ITEM(l, 0)) {
    shape.push_back(PyList_GET_SIZE(l));
    if (PyList_GET_SIZE(l) == 0) break;
  }
  return shape;
}

// True for a value the driver writes as an array's element.
bool array_element(PyObject* v) {
  if (v == Py_None || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return true;
  static PyObject* decimal = py::import_attr("decimal", "Decimal").release().ptr();
  const int is = PyObject_IsInstance(v, decimal);
  if (is < 0) throw nb::python_error();
  return is != 0;
}

// Where `list`, at `depth` of an array of `shape`, first holds what the array cannot:
// its place (as json::place_of writes it) and why; nullopt when it holds none.
std::optional<std::pair<std::string, std::string>> array_fault(PyObject* list,
                                                               const std::vector<Py_ssize_t>& shape,
                                                               std::size_t depth) {
  py::RecursionGuard guard(" while looking into an array value");
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n != shape[depth]) {
    std::string why = "a list of ";
    why += std::to_string(n);
    why += " items where ";
    why += std::to_string(shape[depth]);
    why += " stand beside it (an array of arrays is of one length at each depth)";
    return std::make_pair(std::string(), std::move(why));
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    std::string at(1, '[');
    at += std::to_string(i);
    at += ']';
    if (depth + 1 < shape.size()) {
      if (!PyList_Check(item))
        return std::make_pair(at, std::string("a value beside lists (an array of arrays holds "
                                              "lists of one length at each depth)"));
      if (auto fault = array_fault(item, shape, depth + 1)) {
        at += fault->first;
        return std::make_pair(std::move(at), std::move(fault->second));
      }
    } else if (PyList_Check(item) || !array_element(item)) {
      std::string why = "a value of type '";
      why += py::text_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(item))).attr("__name__"));
      why += "', which an array does not hold";
      return std::make_pair(std::move(at), std::move(why));
    }
  }
  return std::nullopt;
}

}  // namespace

void Builder::check_array(nb::handle value, nb::handle field) {
  std::string why;
  if (PyDict_Check(value.ptr())) {
    why = "a dict, which an array column does not hold";
  } else {
    const std::vector<Py_ssize_t> shape = array_shape(value.ptr());
    auto fault = array_fault(value.ptr(), shape, 0);
    if (!fault) return;
    why = std::move(fault->second);
    if (!fault->first.empty()) {
      why += ", at ";
      why += fault->first;
    }
  }
  std::string what =
      " for an array column must be a list of None, bools, ints, floats, texts or Decimals, or "
      "of such lists of one length at each depth; it holds ";
  what += why;
  what += ": ";
  refuse(caller_field(field), what, value);
}

nb::object Builder::own_converted_value(nb::handle value, nb::handle field, bool as_param) {
  // A list for an array column is sent as the array it is.
  if (column_names_ && field.is_valid() &&
      (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) &&
      dialect().takes_array != &checks_no_json && column_names_->takes_array(field)) {
    check_array(value, field);
    return nb::borrow(value);
  }
  json::Held held;
  nb::object converted = to_sql_value_noting(value, held, json::Options{.bounded_depth = true});
  if (held.circular)
    refuse(
        caller_field(field),
        " must not contain itself (a list or dict inside its own items has no JSON text): ", value);
  if (held.deep) refuse_deep(caller_field(field), value);
  if (held.no_json_form) refuse_no_json_form(caller_field(field), value);
  if (held.any())
    if (auto refuse_json = dialect().refuse_json_text)
      refuse_json(caller_field(field), value, converted, held);
  if (PyFloat_Check(converted.ptr()) && std::isnan(PyFloat_AS_DOUBLE(converted.ptr())) &&
      dialect().binds_nan_as_null)
    refuse(caller_field(field), " must not be NaN (the engine would store NULL): ", value);
  // An int subclass bound as it is (check_sendable checks an exact int).
  PyObject* c = converted.ptr();
  if (as_param && PyLong_Check(c) && !PyLong_CheckExact(c) && !PyBool_Check(c))
    check_int(converted, field);
  // A text bound as it is (a str subclass, an enumeration member's value), not the JSON
  // text of a list or dictionary, which escapes what it holds.
  if (PyUnicode_Check(converted.ptr()) && !PyList_Check(value.ptr()) &&
      !PyDict_Check(value.ptr()) && !fw::is_instance(value, fw::reference()) &&
      !fw::is_instance(value, fw::model_base()))
    check_text(converted, field);
  if (as_param) check_sendable(field, value, converted);
  return converted;
}

void Builder::refuse_unsendable(nb::handle field, nb::handle value, nb::handle param,
                                bool element) {
  if (auto refuse = dialect().refuse_unsendable) refuse(caller_field(field), value, param, element);
}

JsonCheck json_check_of(const Dialect& dialect, PyObject* type) {
  if (!type || !PyUnicode_Check(type)) return JsonCheck::kNone;
  const py::Text text{nb::handle(type)};
  if (dialect.writes_check_json(text.view())) return JsonCheck::kValue;
  if (dialect.keeps_json_escapes(text.view())) return JsonCheck::kEscapes;
  if (dialect.refuse_json_column_value && dialect.checks_json(text.view()))
    return JsonCheck::kSentType;
  return JsonCheck::kNone;
}

void check_sent_type(Builder& b, nb::handle field, nb::handle value, nb::handle type) {
  PyObject* v = value.ptr();
  if (!b.dialect().refuse_json_column_value || v == Py_None || PyList_Check(v) || PyDict_Check(v))
    return;
  check_prepared_json_value(b, field, value, json_check_of(b.dialect(), type.ptr()));
}

void check_prepared_json_value(Builder& b, nb::handle field, nb::handle value, JsonCheck how) {
  PyObject* v = value.ptr();
  if (how < JsonCheck::kEscapes || v == Py_None || PyList_Check(v) || PyDict_Check(v)) return;
  // A text prepared for a column whose escapes the engine keeps is the JSON text the
  // preparation wrote.
  if (how == JsonCheck::kEscapes && PyUnicode_Check(v)) return;
  check_json_column_value(b, field, value, JsonCheck::kSentType);
}

void check_json_column_value(Builder& b, nb::handle field, nb::handle value, JsonCheck how) {
  if (!b.ours(Builder::kToSqlValue)) return;
  PyObject* v = value.ptr();
  if (how == JsonCheck::kEscapes || how == JsonCheck::kSentType) {
    if (!PyUnicode_Check(v)) {
      // The values the conversion writes as JSON text, and None, the column takes.
      if (v != Py_None && !PyList_Check(v) && !PyDict_Check(v))
        if (auto refuse_value = b.dialect().refuse_json_column_value)
          refuse_value(b.caller_field(field), value, to_sql_value(value));
      return;
    }
    const py::Text text(value);
    if (json::deep_place_in(text.view())) refuse_deep(b.caller_field(field), value);
    // The engine refuses such escapes itself in a column it does not keep them in.
    if (how == JsonCheck::kSentType) return;
    const json::Held held = json::escapes_in(text.view());
    if (held.any())
      if (auto refuse_json = b.dialect().refuse_json_text)
        refuse_json(b.caller_field(field), value, value, held);
    return;
  }
  if (v == Py_None || PyLong_Check(v) || PyList_Check(v) || PyDict_Check(v)) return;
  if (PyFloat_Check(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) return;
  if (PyUnicode_Check(v)) {
    if (json::deep_place_in(py::Text(value).view())) refuse_deep(b.caller_field(field), value);
    nb::object read;
    try {
      read = json::loads(value);
    } catch (nb::python_error& e) {
      if (!json::is_decode_error(e)) throw;
      refuse(b.caller_field(field),
             " for a JSON column must be JSON text (" + py::text_of(nb::str(e.value())) + "): ",
             value);
    }
    // A number other than a 64-bit integer: such a column stores the text as the number,
    // which reads back as another value ("1e400" an infinity, 23 digits rounded) or type
    // ("2.0" and "1E2" an int), and no text form of it stays a text there.
    if (PyFloat_Check(read.ptr()) || (PyLong_Check(read.ptr()) && !fits_int64(read.ptr())))
      refuse(b.caller_field(field),
             " for a JSON column must not be a JSON text of a number other than a 64-bit "
             "integer (the column would store it as a number, which reads back changed): ",
             value);
    const py::Text text(value);
    json::Held held = json::escapes_in(text.view());
    held.non_finite = holds_constants(text.view());
    held.repeated_key = json::keys_written_in(text.view()) != keys_read(read.ptr());
    if (held.any())
      if (auto refuse_json = b.dialect().refuse_json_text)
        refuse_json(b.caller_field(field), value, value, held);
    return;
  }
  // What the conversion binds: an enumeration member's value; a reference's JSON
  // text (a model's), an instant's seconds.
  if (fw::is_instance(value, fw::enum_base()))
    return check_json_column_value(b, field, value.attr("value"));
  if (time::is_date(value) || fw::is_instance(value, fw::model_base()) ||
      fw::is_instance(value, fw::reference()))
    return;
  refuse(b.caller_field(field),
         " for a JSON column must be JSON text, a finite number, a boolean or None (the engine's "
         "JSON functions cannot read anything else): ",
         value);
}

}  // namespace orvane::sql
