// Values on their way into Spark SQL (filter values, column values of an INSERT)
// and back out of result rows.
#include "json/json.h"
#include "spark/spark.h"
#include "time/epoch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::spark {

namespace {

constexpr const char* kModels = "orvane_data.table_schemas.data_models.iceberg_table_column";

nb::handle types() { return fw(kModels, "IcebergDataTypes"); }

nb::object reference_json(nb::handle reference) {
  return reference.attr("model_dump_json")(nb::arg("by_alias") = false);
}

bool is_one_of(nb::handle type, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    nb::object m = types().attr(n);
    if (equals(type, m)) return true;
  }
  return false;
}

bool is_row(nb::handle value) {
  static PyObject* row_type = nullptr;
  if (!row_type) row_type = py::import_attr("pyspark.sql.types", "Row").release().ptr();
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(row_type)) != 0;
}

// The row's columns as (name, value) pairs, in select order.
nb::dict row_mapping(nb::handle row) {
  if (!is_row(row)) {
    nb::object as_dict = row.attr("asDict")();
    return dict_of(as_dict);
  }
  nb::object fields = nb::steal(PyObject_GetAttrString(row.ptr(), "__fields__"));
  if (!fields.is_valid()) {
    PyErr_Clear();
    return dict_of(row.attr("asDict")());
  }
  nb::dict out;
  Py_ssize_t n = PyTuple_GET_SIZE(row.ptr());
  Py_ssize_t i = 0;
  for (nb::handle name : fields) {
    if (i >= n) break;
    out[name] = nb::borrow(PyTuple_GET_ITEM(row.ptr(), i++));
  }
  return out;
}

bool starts_json(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  std::string_view s = py::str_view(value);
  return !s.empty() && (s[0] == '{' || s[0] == '[');
}

// JSON decoding of the top level of a list, map or complex column's value.
nb::object decode_embedded(nb::object value) {
  if (PyDict_Check(value.ptr())) {
    nb::dict d = nb::borrow<nb::dict>(value);
    nb::list items = nb::steal<nb::list>(PyDict_Items(d.ptr()));
    for (nb::handle item : items) {
      nb::object v = item[1];
      if (!starts_json(v)) continue;
      try {
        d[item[0]] = json::loads(v);
      } catch (nb::python_error&) {
      }
    }
    return value;
  }
  if (PyList_Check(value.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(value.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::handle v = PyList_GET_ITEM(value.ptr(), i);
      if (!starts_json(v)) continue;
      try {
        nb::object decoded = json::loads(v);
        PyList_SetItem(value.ptr(), i, decoded.release().ptr());
      } catch (nb::python_error&) {
      }
    }
    return value;
  }
  if (starts_json(value)) return json::loads(value);
  return value;
}

// The type conversion of a described column; any failure leaves the value.
nb::object convert_by_type(nb::object value, nb::handle type) {
  try {
    if (is_one_of(type, {"FLOAT", "DOUBLE"})) {
      if (PyFloat_Check(value.ptr())) return value;
      if (PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        nb::object f = nb::steal(PyUnicode_Check(value.ptr()) ? PyFloat_FromString(value.ptr())
                                                              : PyNumber_Float(value.ptr()));
        if (!f.is_valid()) throw nb::python_error();
        return f;
      }
      return value;
    }
    if (is_one_of(type, {"BINARY"})) {
      if (!PyUnicode_Check(value.ptr())) return value;
      nb::object b = nb::steal(PyUnicode_AsUTF8String(value.ptr()));
      if (!b.is_valid()) throw nb::python_error();
      return b;
    }
    if (is_one_of(type, {"INT", "LONG", "BIGINT"})) {
      if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        nb::object i = nb::steal(PyNumber_Long(value.ptr()));
        if (!i.is_valid()) throw nb::python_error();
        return i;
      }
      return value;
    }
    if (is_one_of(type, {"LIST", "MAP"}) || is_instance(type, fw(kModels, "ComplexType")))
      return decode_embedded(std::move(value));
  } catch (nb::python_error&) {
  }
  return value;
}

nb::object literal_eval(nb::handle text) {
  static PyObject* fn = nullptr;
  if (!fn) fn = py::import_attr("ast", "literal_eval").release().ptr();
  return nb::borrow(fn)(text);
}

// A metadata field's value: JSON, else literal notation of a mapping, list or bytes.
nb::object decode_metadata(nb::object value) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    try {
      return json::loads(value);
    } catch (nb::python_error&) {
    }
  }
  if (!PyUnicode_Check(value.ptr())) return value;
  try {
    nb::object lit = literal_eval(value);
    if (PyDict_Check(lit.ptr()) || PyList_Check(lit.ptr()) || PyBytes_Check(lit.ptr())) return lit;
  } catch (nb::python_error&) {
  }
  return value;
}

// True for the plain text of a number: an optional sign, ASCII digits with at most
// one point among them, and an optional exponent ("e" or "E", an optional sign,
// digits). Python's Decimal reads more (blanks around it, "_" between digits, the
// digits of other scripts, NaN and the infinities), none of which a number column
// should take silently.
bool plain_number_text(std::string_view s) {
  auto digits = [&s]() {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n;
  };
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  size_t whole = digits();
  size_t fraction = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (digits() == 0) return false;
  }
  return s.empty();
}

// The text of a number that a decimal(precision,scale) column holds: an int, a
// float (by its shortest text), a Decimal or the plain text of a number.
nb::object decimal_value(nb::handle value, int precision, int scale) {
  nb::object number = nb::borrow(value);
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) PyErr_Clear();  // a lone surrogate: no number
    if (!text || !plain_number_text(std::string_view(text, static_cast<size_t>(size)))) {
      std::string msg =
          "a decimal column takes a number or its plain text (ASCII digits, an optional sign, "
          "point and exponent), not " +
          py::to_str(nb::repr(value));
      throw nb::value_error(msg.c_str());
    }
    number = py::import_attr("decimal", "Decimal")(value);
  } else if (PyBool_Check(value.ptr()) ||
             !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || is_decimal(value))) {
    std::string msg =
        std::string("a decimal column takes an int, a float, a Decimal or the text of one, not ") +
        Py_TYPE(value.ptr())->tp_name;
    throw nb::type_error(msg.c_str());
  }
  if (!held_as_decimal(number, precision, scale)) {
    std::string msg = "decimal(" + std::to_string(precision) + "," + std::to_string(scale) +
                      ") holds " + decimal_rule(precision, scale) + ", not " +
                      py::to_str(nb::repr(value));
    throw nb::value_error(msg.c_str());
  }
  return py::make_str(decimal_literal(number));
}

bool is_empty_reference(nb::handle value) {
  if (!PyDict_Check(value.ptr()) || PyDict_GET_SIZE(value.ptr()) != 1) return false;
  PyObject* ref = PyDict_GetItemString(value.ptr(), "ref");
  return ref == Py_None;
}

}  // namespace

nb::object to_sql_value(nb::handle value) {
  if (time::is_date(value)) {
    // An aware datetime is compared as its instant, in UTC: Spark reads no offset
    // beyond ±18:00 nor one with a fraction of a second (the condition would match
    // nothing). One whose instant has no datetime in UTC stays as given.
    if (is_datetime(value) && !value.attr("utcoffset")().is_none()) {
      try {
        return value.attr("astimezone")(py::import_attr("datetime", "timezone").attr("utc"))
            .attr("isoformat")();
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
      }
    }
    return value.attr("isoformat")();
  }
  nb::object v = nb::borrow(value);
  // An enumeration member is compared as its value, as the other stores compare it (a
  // version selector stays: the conditions on versions read it).
  if (is_instance(v, fw("enum", "Enum")) &&
      !is_instance(v, fw("orvane_utils.models.enums", "Versions")))
    return to_sql_value(v.attr("value"));
  if (is_instance(v, fw("orvane_utils.models.base", "ModelBase")))
    v = v.attr("get_metadata")().attr("reference");
  if (is_instance(v, fw("orvane_utils.models.data_models.reference", "Reference")))
    return reference_json(v);
  return v;
}

namespace {

// check_bound_value, `open` the lists, tuples and dicts being walked: one met again
// inside itself is refused (it has no form to send).
void check_bound(std::string_view field, nb::handle value, bool nested,
                 std::vector<PyObject*>& open) {
  PyObject* v = value.ptr();
  auto refuse = [&](PyObject* type, const char* what) {
    std::string msg = "Field '" + std::string(field) + "': a value of type " + Py_TYPE(v)->tp_name +
                      what + " cannot be taken by Spark SQL";
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
  };
  struct Opened {
    std::vector<PyObject*>& open;
    ~Opened() { open.pop_back(); }
  };
  auto enter = [&] {
    if (std::find(open.begin(), open.end(), v) != open.end())
      refuse(PyExc_ValueError, " that contains itself");
    open.push_back(v);
  };
  if (PyLong_Check(v)) {
    // Inside a nested value the column's type decides (check_nested_value).
    if (nested) return;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (PyErr_Occurred()) throw nb::python_error();
    if (overflow) refuse(PyExc_ValueError, " outside the 64-bit integer range");
  } else if (PyUnicode_Check(v)) {
    if (!PyUnicode_AsUTF8AndSize(v, nullptr)) {
      PyErr_Clear();
      refuse(PyExc_ValueError, " holding a lone surrogate");
    }
  } else if (PyList_Check(v) || PyTuple_Check(v)) {
    py::RecursionGuard guard(" while checking a value");
    enter();
    const Opened opened{open};
    nb::object items = nb::steal(PySequence_Fast(v, "a sequence"));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
      check_bound(field, PySequence_Fast_GET_ITEM(items.ptr(), i), nested, open);
  } else if (nested && PyDict_Check(v)) {
    py::RecursionGuard guard(" while checking a value");
    enter();
    const Opened opened{open};
    for (auto [k, item] : nb::borrow<nb::dict>(value)) {
      check_bound(field, k, true, open);
      check_bound(field, item, true, open);
    }
  } else if (!nested && (PyAnySet_Check(v) || PyDict_Check(v))) {
    // Inside a nested value a set is refused by the column's check, naming its place.
    refuse(PyExc_TypeError, "");
  } else if (!nested && !(v == Py_None || PyBool_Check(v) || PyFloat_Check(v) || PyBytes_Check(v) ||
                          PyByteArray_Check(v) || is_decimal(value) || time::is_date(value) ||
                          is_instance(value, fw("datetime", "timedelta")))) {
    // The driver makes a literal of none else (a UUID, a time, any other object).
    refuse(PyExc_TypeError, "");
  }
}

}  // namespace

void check_bound_value(std::string_view field, nb::handle value, bool nested) {
  std::vector<PyObject*> open;
  check_bound(field, value, nested, open);
}

nb::tuple preprocess_data(nb::handle self, nb::handle value, nb::handle field_type) {
  SessionZone zone(self);
  if (is_instance(field_type, fw(kModels, "ComplexType"))) {
    // from_json reads the JSON null as a struct whose every field is null: a struct
    // column given None is sent NULL, as a list or mapping column stores it.
    if (value.is_none() && is_instance(field_type, fw(kModels, "StructType")))
      return nb::make_tuple(":{}", nb::none());
    std::string tmpl = "from_json(:{}, '" + py::to_str(field_type.attr("to_sql")()) + "')";
    return nb::make_tuple(py::make_str(tmpl), nested_json(value, field_type, zone));
  }
  nb::object type =
      is_instance(field_type, types()) ? nb::borrow(field_type) : nb::object(types()(field_type));
  if (value.is_none()) return nb::make_tuple(":{}", nb::none());
  if (is_one_of(type, {"STRING"})) return nb::make_tuple(":{}", nb::str(value));
  if (is_one_of(type, {"INT", "LONG", "BIGINT"})) {
    nb::object i = nb::steal(PyNumber_Long(value.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    return nb::make_tuple(":{}", i);
  }
  if (is_one_of(type, {"FLOAT", "DOUBLE"})) {
    nb::object f = nb::steal(PyUnicode_Check(value.ptr()) ? PyFloat_FromString(value.ptr())
                                                          : PyNumber_Float(value.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return nb::make_tuple(":{}", f);
  }
  if (is_one_of(type, {"BINARY"})) {
    if (PyUnicode_Check(value.ptr())) {
      nb::object b = nb::steal(PyUnicode_AsUTF8String(value.ptr()));
      if (!b.is_valid()) throw nb::python_error();
      return nb::make_tuple(":{}", b);
    }
    if (PyBytes_CheckExact(value.ptr())) return nb::make_tuple(":{}", value);
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
        PyMemoryView_Check(value.ptr())) {
      nb::object b = nb::steal(PyBytes_FromObject(value.ptr()));
      if (!b.is_valid()) throw nb::python_error();
      return nb::make_tuple(":{}", b);
    }
    // Spark takes no other value for binary (a number, a list, an enumeration member).
    PyErr_Format(PyExc_TypeError,
                 "a binary column takes bytes, a bytearray, a memoryview or a str, not %s",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  if (is_one_of(type, {"BOOLEAN"})) return nb::make_tuple(":{}", nb::bool_(py::truthy(value)));
  // Spark refuses to store text in a DATE, TIMESTAMP or DECIMAL column without an
  // explicit cast.
  if (is_one_of(type, {"DATE"})) return nb::make_tuple("CAST(:{} AS DATE)", date_text(value));
  if (is_one_of(type, {"TIMESTAMP"}))
    return nb::make_tuple("CAST(:{} AS TIMESTAMP)", timestamp_text(value, zone));
  int precision = 0;
  int scale = 0;
  if (is_one_of(type, {"DECIMAL"}) &&
      decimal_type_digits(py::str_view(type.attr("to_sql")()), &precision, &scale))
    return nb::make_tuple(py::make_str("CAST(:{} AS decimal(" + std::to_string(precision) + "," +
                                       std::to_string(scale) + "))"),
                          decimal_value(value, precision, scale));
  if (is_one_of(type, {"MAP"}) && PyDict_Check(value.ptr())) {
    std::string text;
    bool first = true;
    for (auto [k, v] : nb::borrow<nb::dict>(value)) {
      if (!first) text += '|';
      first = false;
      text += py::to_str(k);
      text += '#';
      json::write(text, v);
    }
    return nb::make_tuple("str_to_map(:{},'[|]','#')", py::make_str(text));
  }
  return nb::make_tuple(":{}", nb::str(value));
}

bool reads_back_decoded(nb::handle text) {
  if (!starts_json(text)) return false;
  // As the row decoding: a text that fails to decode, for whatever reason, stays.
  try {
    json::loads(text);
    return true;
  } catch (nb::python_error&) {
    return false;
  }
}

nb::object process_row_value(nb::handle value) {
  py::RecursionGuard guard(" while reading a row value");
  if (is_row(value)) {
    nb::dict source = row_mapping(value);
    nb::dict out;
    for (auto [k, v] : source) out[k] = process_row_value(v);
    return out;
  }
  if (PyList_Check(value.ptr())) {
    nb::list out;
    for (nb::handle v : value) out.append(process_row_value(v));
    return out;
  }
  if (PyDict_Check(value.ptr())) {
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(value)) out[k] = process_row_value(v);
    return out;
  }
  return nb::borrow(value);
}

namespace {

// The described column that a selected name in other letter case reaches (Spark
// resolves names regardless of case, as the conditions and orderings find them):
// its name, or an invalid object when none or more than one matches.
nb::object column_in_other_case(nb::handle name, nb::handle table_description) {
  if (!PyUnicode_Check(name.ptr()) || !PyDict_Check(table_description.ptr())) return {};
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string wanted = lower(py::str_view(name.ptr()));
  nb::object found;
  for (auto [column, entry] : nb::borrow<nb::dict>(table_description)) {
    if (!PyUnicode_Check(column.ptr()) || lower(py::str_view(column.ptr())) != wanted) continue;
    if (found.is_valid()) return {};
    found = nb::borrow(column);
  }
  return found;
}

}  // namespace

nb::object process_row_into_result(nb::handle row, nb::handle table_description) {
  nb::handle pk = fw("orvane_data.table_schemas.constants", "PRIMARY_PARTITION_KEY");
  nb::handle sk = fw("orvane_data.table_schemas.constants", "SECONDARY_PARTITION_KEY");
  if (!PyDict_Check(table_description.ptr()) &&
      !is_instance(table_description, fw("collections.abc", "Mapping")))
    throw nb::type_error("table_description must be a mapping");
  nb::dict result;
  nb::object metadata;
  nb::dict columns = row_mapping(row);
  for (auto [name, raw] : columns) {
    if (equals(name, pk)) {
      result["_object_id"] = raw;
      continue;
    }
    if (equals(name, sk)) {
      result["_object_version"] = raw;
      continue;
    }
    nb::object entry = table_description.attr("get")(name);
    bool described = !entry.is_none() && py::truthy(entry);
    std::string_view n = PyUnicode_Check(name.ptr()) ? py::str_view(name) : std::string_view();
    bool is_metadata = n.substr(0, 11) == "_metadata__";
    if (!described && !is_metadata) {
      // A field selected in other letter case: the column it reaches, kept under the
      // name the selection gives (a distinct selection and the merged rows' order read
      // the rows by it).
      if (nb::object column = column_in_other_case(name, table_description); column.is_valid()) {
        entry = table_description.attr("get")(column);
        described = !entry.is_none() && py::truthy(entry);
      }
    }
    if (!described && !is_metadata) continue;
    nb::object value = process_row_value(raw);
    if (described) {
      value = convert_by_type(std::move(value), entry.attr("type"));
      if (is_empty_reference(value)) value = nb::none();
    } else if (!value.is_none()) {
      value = decode_metadata(std::move(value));
    }
    if (is_metadata && !described) {
      if (!metadata.is_valid()) {
        metadata = nb::dict();
        result["_metadata"] = metadata;
      }
      std::string field = sql::fill_placeholder(n, "_metadata__", "");
      metadata[py::make_str(field)] = value;
    } else {
      result[name] = value;
    }
  }
  return result;
}

}  // namespace orvane::spark
