// The check of a nested column's value against the column's type. Such a value
// travels as JSON text through Spark's from_json, which turns what it cannot parse
// into NULL (a whole map or array, or one struct field) and a number or truth value
// given for a text into that text; the read path decodes JSON texts at the value's
// top level. The check refuses, before anything is written, every value that would
// not read back as it was given.
#include "json/json.h"
#include "spark/spark.h"
#include "time/epoch.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::spark {

namespace {

constexpr const char* kModels = "orvane_data.table_schemas.data_models.iceberg_table_column";

// What one place of a nested value may hold, read once from the column's type.
struct Slot {
  enum class Kind {
    kAny,  // a type this check does not know: the engine decides
    kStruct,
    kMap,
    kList,
    kText,
    kInteger,
    kFloat,  // 32 bits
    kDouble,
    kDecimal,
    kBoolean,
    kDate,
    kTimestamp,
    kNoneOnly,  // binary and timestamp_ntz: no JSON value reads back as given
  };
  Kind kind = Kind::kAny;
  std::string name;   // the type text, for messages
  long long min = 0;  // kInteger
  long long max = 0;
  int bits = 0;
  int precision = 0;  // kDecimal
  int scale = 0;
  nb::object field_index;   // kStruct: a dict, field name -> position in `parts`
  std::vector<Slot> parts;  // kStruct: one per field; kMap: the value; kList: the item
  bool has_dates = false;   // a date or timestamp place is here or inside
};

// The nested type models; a member of the exact class is told without Python's
// instance check (the models' metaclass runs Python code for it).
struct Models {
  nb::handle struct_type = fw(kModels, "StructType");
  nb::handle map_type = fw(kModels, "MapType");
  nb::handle list_type = fw(kModels, "ListType");

  static const Models& get() {
    static const Models models;  // the classes are kept for the process by fw()
    return models;
  }
  static bool is(nb::handle type, nb::handle cls) {
    return Py_TYPE(type.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()) ||
           is_instance(type, cls);
  }
};

struct Leaf {
  const char* text;
  Slot::Kind kind;
  long long min = 0;
  long long max = 0;
  int bits = 0;
};

constexpr Leaf kLeaves[] = {
    {"string", Slot::Kind::kText},
    {"int", Slot::Kind::kInteger, INT32_MIN, INT32_MAX, 32},
    {"bigint", Slot::Kind::kInteger, INT64_MIN, INT64_MAX, 64},
    {"long", Slot::Kind::kInteger, INT64_MIN, INT64_MAX, 64},
    {"smallint", Slot::Kind::kInteger, INT16_MIN, INT16_MAX, 16},
    {"tinyint", Slot::Kind::kInteger, INT8_MIN, INT8_MAX, 8},
    {"float", Slot::Kind::kFloat},
    {"double", Slot::Kind::kDouble},
    {"decimal", Slot::Kind::kDecimal},
    {"boolean", Slot::Kind::kBoolean},
    {"binary", Slot::Kind::kNoneOnly},
    {"date", Slot::Kind::kDate},
    {"timestamp", Slot::Kind::kTimestamp},
    {"timestamp_ntz", Slot::Kind::kNoneOnly},
};

Slot slot_of(const Models& models, nb::handle type) {
  py::RecursionGuard guard(" while reading a nested column type");
  Slot slot;
  if (PyUnicode_Check(type.ptr())) {
    // A member of the column types is its type text, as from_json is given it.
    std::string_view text = py::str_view(type);
    for (const Leaf& leaf : kLeaves) {
      if (text != leaf.text) continue;
      slot.kind = leaf.kind;
      slot.name = leaf.text;
      slot.min = leaf.min;
      slot.max = leaf.max;
      slot.bits = leaf.bits;
      break;
    }
    // A decimal read from a table description is the member DECIMAL, whose to_sql()
    // gives the precision and scale of the described type.
    nb::object full = slot.kind == Slot::Kind::kDecimal && !PyUnicode_CheckExact(type.ptr())
                          ? type.attr("to_sql")()
                          : nb::borrow(type);
    if (decimal_type_digits(py::str_view(full), &slot.precision, &slot.scale)) {
      slot.kind = Slot::Kind::kDecimal;
      slot.name = "decimal";
    } else if (slot.kind == Slot::Kind::kDecimal) {
      slot.kind = Slot::Kind::kAny;  // a text the engine reads otherwise: it decides
    }
  } else if (Models::is(type, models.struct_type)) {
    slot.kind = Slot::Kind::kStruct;
    slot.name = "struct";
    nb::object given = type.attr("fields");
    nb::dict fields = PyDict_Check(given.ptr()) ? nb::borrow<nb::dict>(given) : dict_of(given);
    slot.parts.reserve(nb::len(fields));
    slot.field_index = nb::dict();
    for (auto [name, field_type] : fields) {
      slot.field_index[name] = slot.parts.size();
      slot.parts.push_back(slot_of(models, field_type));
    }
  } else if (Models::is(type, models.map_type)) {
    // from_json takes text keys only: the engine refuses any other key type.
    slot.kind = Slot::Kind::kMap;
    slot.name = "map";
    slot.parts.push_back(slot_of(models, type.attr("value_type")));
  } else if (Models::is(type, models.list_type)) {
    slot.kind = Slot::Kind::kList;
    slot.name = "array";
    slot.parts.push_back(slot_of(models, type.attr("element_type")));
  }
  slot.has_dates = slot.kind == Slot::Kind::kDate || slot.kind == Slot::Kind::kTimestamp;
  for (const Slot& part : slot.parts) slot.has_dates = slot.has_dates || part.has_dates;
  return slot;
}

// The slot of the struct field named `key` (a text, or a text of a subclass such as
// an enumeration member, which is written as its plain text); null when the struct
// has no such field.
const Slot* field_slot(const Slot& slot, nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return nullptr;
  nb::object text = PyUnicode_CheckExact(key.ptr()) ? nb::borrow(key)
                                                    : nb::steal(PyUnicode_FromObject(key.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  PyObject* index = PyDict_GetItemWithError(slot.field_index.ptr(), text.ptr());
  if (!index && PyErr_Occurred()) throw nb::python_error();
  return index ? &slot.parts[PyLong_AsSize_t(index)] : nullptr;
}

// One step of the path from the column to a place inside its value.
struct Place {
  enum class Step { kColumn, kField, kKey, kIndex };
  const Place* up;
  Step step;
  PyObject* key = nullptr;  // kField, kKey
  Py_ssize_t index = 0;     // kIndex
};

std::string path_of(std::string_view field, const Place& at) {
  if (at.step == Place::Step::kColumn) return std::string(field);
  std::string out = path_of(field, *at.up);
  switch (at.step) {
    case Place::Step::kField:
      out += '.';
      out += py::to_str(nb::handle(at.key));
      break;
    case Place::Step::kKey:
      out += '[' + py::to_str(nb::repr(nb::handle(at.key))) + ']';
      break;
    default:
      out += '[' + std::to_string(at.index) + ']';
  }
  return out;
}

class Checker {
 public:
  Checker(std::string_view field, SessionZone& zone) : field_(field), zone_(zone) {}

  void check(const Slot& slot, PyObject* v, const Place& at, int depth) const {
    if (v == Py_None) return;  // every nested place takes NULL
    switch (slot.kind) {
      case Slot::Kind::kAny:
        if (PyAnySet_Check(v))
          refuse(at, v, "a value is written as JSON, which has no form for a set");
        return;
      case Slot::Kind::kStruct:
        return check_struct(slot, v, at, depth);
      case Slot::Kind::kMap: {
        if (!PyDict_Check(v)) refuse(at, v, "a map takes a mapping");
        const Open open(*this, v, at);
        for (auto [k, item] : nb::borrow<nb::dict>(v)) {
          Place inside{&at, Place::Step::kKey, k.ptr()};
          if (!PyUnicode_Check(k.ptr()))
            refuse(inside, k.ptr(), "map keys are texts", "the key of ");
          check(slot.parts[0], item.ptr(), inside, depth + 1);
        }
        return;
      }
      case Slot::Kind::kList: {
        if (!PyList_Check(v) && !PyTuple_Check(v)) refuse(at, v, "an array takes a list");
        const Open open(*this, v, at);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
          check(slot.parts[0], PySequence_Fast_GET_ITEM(v, i),
                Place{&at, Place::Step::kIndex, nullptr, i}, depth + 1);
        return;
      }
      case Slot::Kind::kText:
        return check_text(v, at, depth);
      case Slot::Kind::kInteger: {
        long long n = 0;
        if (!whole(v, &n) || n < slot.min || n > slot.max)
          refuse(at, v,
                 slot.name + " takes whole numbers from " + std::to_string(slot.min) + " to " +
                     std::to_string(slot.max) + " (" + std::to_string(slot.bits) + "-bit)");
        return;
      }
      case Slot::Kind::kFloat:
      case Slot::Kind::kDouble:
        if (!held_as_float(v, slot.kind == Slot::Kind::kFloat))
          refuse(at, v,
                 slot.name + " takes the numbers a " +
                     (slot.kind == Slot::Kind::kFloat ? "32" : "64") +
                     "-bit float holds exactly (no truth values or texts)");
        return;
      case Slot::Kind::kDecimal: {
        std::string type =
            "decimal(" + std::to_string(slot.precision) + "," + std::to_string(slot.scale) + ")";
        if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v) || is_decimal(v)))
          refuse(at, v, type + " takes numbers (an int, a float or a Decimal)");
        if (!held_as_decimal(v, slot.precision, slot.scale))
          refuse(at, v,
                 "decimal takes " + decimal_rule(slot.precision, slot.scale) + " (" + type + ")");
        return;
      }
      case Slot::Kind::kBoolean:
        if (!PyBool_Check(v)) refuse(at, v, "boolean takes True and False");
        return;
      case Slot::Kind::kDate:
        check_date(v, at);
        return;
      case Slot::Kind::kTimestamp:
        check_timestamp(v, at);
        return;
      case Slot::Kind::kNoneOnly:
        refuse(at, v,
               "a nested " + slot.name + " takes only None: no JSON value reads back as given");
    }
  }

  // A list or mapping given to a text column, which keeps it in Python's notation:
  // the row decoding reads the literals of that notation, which has none for NaN and
  // the infinities ("nan" and "inf" are names).
  void check_notation(PyObject* v, const Place& at) const {
    py::RecursionGuard guard(" while checking a value");
    if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v)))
      refuse(at, v,
             "NaN and the infinities inside a list or mapping held as text have no literal to "
             "read back");
    if (PyDict_Check(v)) {
      const Open open(*this, v, at);
      for (auto [k, item] : nb::borrow<nb::dict>(v)) {
        Place inside{&at, Place::Step::kKey, k.ptr()};
        if (PyFloat_Check(k.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(k.ptr())))
          refuse(inside, k.ptr(),
                 "NaN and the infinities inside a list or mapping held as text have no literal "
                 "to read back",
                 "the key of ");
        check_notation(item.ptr(), inside);
      }
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
      const Open open(*this, v, at);
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
        check_notation(PySequence_Fast_GET_ITEM(v, i), Place{&at, Place::Step::kIndex, nullptr, i});
    }
  }

 private:
  void check_struct(const Slot& slot, PyObject* v, const Place& at, int depth) const {
    if (!PyDict_Check(v)) refuse(at, v, "a struct takes a mapping of its fields");
    for (auto [k, item] : nb::borrow<nb::dict>(v)) {
      bool named = PyUnicode_Check(k.ptr());
      Place inside{&at, named ? Place::Step::kField : Place::Step::kKey, k.ptr()};
      const Slot* part = field_slot(slot, k);
      if (!part) {
        std::string names;
        for (auto [name, position] : nb::borrow<nb::dict>(slot.field_index))
          names += (names.empty() ? "" : ", ") + py::to_str(name);
        refuse(inside, item.ptr(), "the struct has no such field (its fields: " + names + ")");
      }
      check(*part, item.ptr(), inside, depth + 1);
    }
  }

  // A date, or its ISO text (which reads back as that date); a datetime would lose
  // its time.
  void check_date(PyObject* v, const Place& at) const {
    constexpr const char* kTakes = "a nested date takes a date or its ISO text (YYYY-MM-DD)";
    if (PyUnicode_Check(v)) {
      try {
        date_of_text(nb::handle(v));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse(at, v, std::string(kTakes) + ": " + py::to_str(e.value()));
      }
      return;
    }
    bool moment = is_datetime(v);
    if (!time::is_date(v) || moment)
      refuse(at, v, std::string(kTakes) + (moment ? ": a datetime loses its time" : ""));
  }

  // A datetime or its ISO text, taken as a timestamp column takes it; a date is no
  // point in time.
  void check_timestamp(PyObject* v, const Place& at) const {
    constexpr const char* kTakes = "a nested timestamp takes a datetime or its ISO text";
    if (!is_datetime(v) && !PyUnicode_Check(v)) refuse(at, v, kTakes);
    try {
      timestamp_text(v, zone_);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      refuse(at, v, std::string(kTakes) + ": " + py::to_str(e.value()));
    }
  }

  // The top level of the value (depth 1) is read back with its JSON texts decoded:
  // a list or mapping there travels as its JSON text and comes back, and a text that
  // holds JSON comes back as its decoded value.
  void check_text(PyObject* v, const Place& at, int depth) const {
    if (PyUnicode_Check(v)) {
      if (depth == 1 && reads_back_decoded(v))
        refuse(at, v, "a text of JSON at this place reads back decoded: give the value itself");
      return;
    }
    if (depth == 1 && (PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v))) {
      check_json_text(v, at);
      return;
    }
    refuse(at, v, depth == 1 ? "string takes texts, lists and mappings" : "string takes texts");
  }

  // A list or mapping held in a text place: the engine keeps its JSON text but writes
  // NaN and the infinities as texts, and JSON keys are texts. JSON has texts,
  // numbers, truth values, null, arrays and objects, and nothing else.
  void check_json_text(PyObject* v, const Place& at) const {
    py::RecursionGuard guard(" while checking a value");
    if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v)))
      refuse(at, v,
             "NaN and the infinities inside a list or mapping held as text read back as texts");
    if (is_decimal(v))
      refuse(at, v, "a Decimal inside a list or mapping held as text reads back as a float");
    if (!(v == Py_None || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) ||
          PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v)))
      refuse(at, v,
             "a list or mapping held as text is written as JSON, which has no form for a " +
                 std::string(Py_TYPE(v)->tp_name));
    if (PyDict_Check(v)) {
      const Open open(*this, v, at);
      for (auto [k, item] : nb::borrow<nb::dict>(v)) {
        Place inside{&at, Place::Step::kKey, k.ptr()};
        if (!PyUnicode_Check(k.ptr()))
          refuse(inside, k.ptr(), "keys inside a mapping held as text read back as texts",
                 "the key of ");
        check_json_text(item.ptr(), inside);
      }
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
      const Open open(*this, v, at);
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
        check_json_text(PySequence_Fast_GET_ITEM(v, i),
                        Place{&at, Place::Step::kIndex, nullptr, i});
    }
  }

  // Marks the list, tuple or dict `v` at `at` as being walked while it lives; one met
  // again inside itself is refused there (its text would never end).
  class Open {
   public:
    Open(const Checker& c, PyObject* v, const Place& at) : c_(c) {
      if (std::find(c.open_.begin(), c.open_.end(), v) != c.open_.end())
        c.refuse(at, v, "a list or mapping must not contain itself");
      c.open_.push_back(v);
    }
    ~Open() { c_.open_.pop_back(); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    const Checker& c_;
  };

  // An integer (not a truth value) within 64 bits, into `n`.
  static bool whole(PyObject* v, long long* n) {
    if (!PyLong_Check(v) || PyBool_Check(v)) return false;
    int overflow = 0;
    *n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (*n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
  }

  static bool held_as_float(PyObject* v, bool single) {
    double d = 0;
    long long n = 0;
    if (PyFloat_Check(v)) {
      d = PyFloat_AS_DOUBLE(v);
      if (!std::isfinite(d)) return true;
    } else if (whole(v, &n)) {
      d = static_cast<double>(n);
      // 2**63 is the first double above every 64-bit integer.
      if (d >= 9223372036854775808.0 || static_cast<long long>(d) != n) return false;
    } else if (PyLong_Check(v) && !PyBool_Check(v)) {
      // Beyond 64 bits: the integers a double holds exactly (2**63, 2**64, ...).
      if (!exact_double(v, &d)) return false;
    } else {
      return false;
    }
    if (!single) return true;
    return std::fabs(d) <= FLT_MAX && static_cast<double>(static_cast<float>(d)) == d;
  }

  // True when the integer `v` is a finite double exactly, into `d`.
  static bool exact_double(PyObject* v, double* d) {
    *d = PyLong_AsDouble(v);
    if (*d == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      PyErr_Clear();
      return false;
    }
    nb::object back = nb::steal(PyLong_FromDouble(*d));
    if (!back.is_valid()) throw nb::python_error();
    int same = PyObject_RichCompareBool(back.ptr(), v, Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
  }

  [[noreturn]] void refuse(const Place& at, PyObject* v, const std::string& rule,
                           const char* lead = "") const {
    std::string shown = Py_TYPE(v)->tp_name;
    if (PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) {
      std::string r = py::to_str(nb::repr(nb::handle(v)));
      if (r.size() > 40) {
        size_t cut = 37;
        while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;
        r = r.substr(0, cut) + "...";
      }
      shown += ' ' + r;
    }
    std::string msg = "Field '" + std::string(field_) + "': " + lead + path_of(field_, at) + " (" +
                      shown + ") would not read back as written: " + rule;
    throw nb::value_error(msg.c_str());
  }

  std::string_view field_;
  mutable std::vector<PyObject*> open_;  // the containers being walked (Open)
  SessionZone& zone_;
};

// The value with the dates and timestamps at their places turned into the texts
// from_json reads; `v` itself when nothing in it changes. What cannot be turned
// stays as it is (the check refuses it).
nb::object prepared(const Slot& slot, nb::handle v, SessionZone& zone) {
  if (v.is_none() || !slot.has_dates) return nb::borrow(v);
  py::RecursionGuard guard(" while preparing a nested value");
  PyObject* o = v.ptr();
  switch (slot.kind) {
    case Slot::Kind::kStruct:
    case Slot::Kind::kMap: {
      if (!PyDict_Check(o)) break;
      nb::object out;
      for (auto [k, item] : nb::borrow<nb::dict>(v)) {
        const Slot* part = slot.kind == Slot::Kind::kMap ? &slot.parts[0] : field_slot(slot, k);
        if (!part) continue;
        nb::object changed = prepared(*part, item, zone);
        if (changed.ptr() == item.ptr()) continue;
        if (!out.is_valid()) out = nb::steal(PyDict_Copy(o));
        if (!out.is_valid()) throw nb::python_error();
        out[k] = changed;
      }
      if (out.is_valid()) return out;
      break;
    }
    case Slot::Kind::kList: {
      if (!PyList_Check(o) && !PyTuple_Check(o)) break;
      nb::list out;
      bool any = false;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
        nb::handle item = PySequence_Fast_GET_ITEM(o, i);
        nb::object changed = prepared(slot.parts[0], item, zone);
        any = any || changed.ptr() != item.ptr();
        out.append(changed);
      }
      if (any) return out;
      break;
    }
    case Slot::Kind::kDate:
      try {
        if (PyUnicode_Check(o)) return date_text(date_of_text(v));
        if (!is_datetime(v)) return date_text(v);
      } catch (nb::python_error&) {
      }
      break;
    case Slot::Kind::kTimestamp:
      try {
        if (is_datetime(v) || PyUnicode_Check(o)) return timestamp_text(v, zone);
      } catch (nb::python_error&) {
      }
      break;
    default:
      break;
  }
  return nb::borrow(v);
}

// The number text of an int, a float (its shortest text, as JSON writes it) or a
// Decimal.
nb::object number_text(nb::handle v) {
  nb::object text =
      nb::steal(PyFloat_Check(v.ptr()) ? PyFloat_Type.tp_repr(v.ptr()) : PyObject_Str(v.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  return text;
}

// A number's digits as the engine reads its text: the value is 0.<digits> times
// 10 to the power `point`, `digits` without leading or trailing zeros (empty for
// zero).
struct Digits {
  bool negative = false;
  std::string digits;
  long long point = 0;
};

// Reads a float's or a finite Decimal's text; false for an exponent beyond any
// decimal type.
bool read_digits(std::string_view s, Digits* out) {
  if (!s.empty() && s.front() == '-') {
    out->negative = true;
    s.remove_prefix(1);
  }
  long long exponent = 0;
  if (size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view text = s.substr(e + 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exponent);
    if (error != std::errc() || end != text.data() + text.size() || exponent > 1000000 ||
        exponent < -1000000)
      return false;
    s = s.substr(0, e);
  }
  std::string& digits = out->digits;
  long long point = static_cast<long long>(s.size());  // digits before the point
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.')
      point = static_cast<long long>(i);
    else
      digits += s[i];
  }
  point += exponent;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    digits.clear();
    return true;
  }
  point -= static_cast<long long>(lead);
  digits.erase(0, lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  out->point = point;
  return true;
}

bool finite_number(nb::handle v) {
  if (PyFloat_Check(v.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
  return is_decimal(v) && py::truthy(v.attr("is_finite")());
}

}  // namespace

bool is_decimal(nb::handle value) {
  static PyObject* decimal = py::import_attr("decimal", "Decimal").release().ptr();
  int is = PyObject_IsInstance(value.ptr(), decimal);
  if (is < 0) throw nb::python_error();
  return is == 1;
}

// The precision and scale of a decimal type text: "decimal(p,s)", or "decimal", which
// the engine reads as decimal(10,0). False for any other text.
bool decimal_type_digits(std::string_view text, int* precision, int* scale) {
  constexpr std::string_view kName = "decimal";
  if (text.substr(0, kName.size()) != kName) return false;
  text.remove_prefix(kName.size());
  if (text.empty()) {
    *precision = 10;
    *scale = 0;
    return true;
  }
  int numbers[2] = {0, 0};
  char ends[2] = {',', ')'};
  if (text.front() != '(') return false;
  text.remove_prefix(1);
  for (int i = 0; i < 2; ++i) {
    size_t n = 0;
    while (n < text.size() && n < 3 && text[n] >= '0' && text[n] <= '9')
      numbers[i] = numbers[i] * 10 + (text[n++] - '0');
    if (n == 0 || n == text.size() || text[n] != ends[i]) return false;
    text.remove_prefix(n + 1);
  }
  if (!text.empty() || numbers[1] > numbers[0]) return false;
  *precision = numbers[0];
  *scale = numbers[1];
  return true;
}

std::string decimal_rule(int precision, int scale) {
  if (scale == 0) return "whole numbers of at most " + std::to_string(precision) + " digits";
  return "numbers of at most " + std::to_string(precision - scale) +
         " digits before the point and " + std::to_string(scale) + " after it";
}

// The engine reads the number's JSON text (a float's shortest text) and rounds it to
// the scale: it is held when no digit is lost and the digits before the point fit.
bool held_as_decimal(nb::handle value, int precision, int scale) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v)) return false;
  if (PyLong_Check(v)) {
    // |v| < 10**(precision - scale), without writing out a long integer's digits.
    std::string ten_power(static_cast<size_t>(precision - scale) + 1, '0');
    ten_power[0] = '1';
    nb::object limit = nb::steal(PyLong_FromString(ten_power.c_str(), nullptr, 10));
    if (!limit.is_valid()) throw nb::python_error();
    nb::object size = nb::steal(PyNumber_Absolute(v));
    if (!size.is_valid()) throw nb::python_error();
    int below = PyObject_RichCompareBool(size.ptr(), limit.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    return below == 1;
  }
  Digits d;
  if (!finite_number(value) || !read_digits(py::str_view(number_text(value)), &d)) return false;
  long long size = static_cast<long long>(d.digits.size());
  long long before = std::max(d.point, 0LL);
  long long after = std::max(size - d.point, 0LL);
  return size == 0 || (after <= scale && before <= precision - scale);
}

std::string decimal_literal(nb::handle value) {
  if (PyLong_Check(value.ptr())) return py::to_str(value);
  Digits d;
  if (!read_digits(py::str_view(number_text(value)), &d))
    throw nb::value_error("a number beyond any decimal type");
  if (d.digits.empty()) return "0";
  std::string out = d.negative ? "-" : "";
  long long size = static_cast<long long>(d.digits.size());
  if (d.point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  } else if (d.point >= size) {
    out += d.digits + std::string(static_cast<size_t>(d.point - size), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point)) + '.' +
           d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

void check_nested_value(std::string_view field, nb::handle value, nb::handle type,
                        SessionZone& zone) {
  Slot slot = slot_of(Models::get(), type);
  Checker(field, zone).check(slot, value.ptr(), Place{nullptr, Place::Step::kColumn}, 0);
}

void check_text_notation(std::string_view field, nb::handle value, SessionZone& zone) {
  Checker(field, zone).check_notation(value.ptr(), Place{nullptr, Place::Step::kColumn});
}

nb::str nested_json(nb::handle value, nb::handle type, SessionZone& zone) {
  nb::object given = nb::borrow(value);
  if (!value.is_none()) given = prepared(slot_of(Models::get(), type), value, zone);
  return json::dumps(given, json::Options{.decimals = true});
}

}  // namespace orvane::spark
