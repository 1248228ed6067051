// The check of a nested column's value against the column's type. Such a value
// travels as JSON text through Spark's from_json, which turns what it cannot parse
// into NULL (a whole map or array, or one struct field) and a number or truth value
// given for a text into that text; the read path decodes JSON texts at the value's
// top level. The check refuses, before anything is written, every value that would
// not read back as it was given.
#include "spark/spark.h"

#include <cfloat>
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
    kDecimal,  // the type text "decimal": from_json reads decimal(10,0)
    kBoolean,
    kNoneOnly,  // binary, date and timestamps: no JSON value reads back as given
  };
  Kind kind = Kind::kAny;
  std::string name;   // the type text, for messages
  long long min = 0;  // kInteger
  long long max = 0;
  nb::object field_index;   // kStruct: a dict, field name -> position in `parts`
  std::vector<Slot> parts;  // kStruct: one per field; kMap: the value; kList: the item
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
  long long min;
  long long max;
};

constexpr Leaf kLeaves[] = {
    {"string", Slot::Kind::kText, 0, 0},
    {"int", Slot::Kind::kInteger, INT32_MIN, INT32_MAX},
    {"bigint", Slot::Kind::kInteger, INT64_MIN, INT64_MAX},
    {"long", Slot::Kind::kInteger, INT64_MIN, INT64_MAX},
    {"smallint", Slot::Kind::kInteger, INT16_MIN, INT16_MAX},
    {"tinyint", Slot::Kind::kInteger, INT8_MIN, INT8_MAX},
    {"float", Slot::Kind::kFloat, 0, 0},
    {"double", Slot::Kind::kDouble, 0, 0},
    {"decimal", Slot::Kind::kDecimal, 0, 0},
    {"boolean", Slot::Kind::kBoolean, 0, 0},
    {"binary", Slot::Kind::kNoneOnly, 0, 0},
    {"date", Slot::Kind::kNoneOnly, 0, 0},
    {"timestamp", Slot::Kind::kNoneOnly, 0, 0},
    {"timestamp_ntz", Slot::Kind::kNoneOnly, 0, 0},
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
      break;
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
  return slot;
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
  explicit Checker(std::string_view field) : field_(field) {}

  void check(const Slot& slot, PyObject* v, const Place& at, int depth) const {
    if (v == Py_None) return;  // every nested place takes NULL
    switch (slot.kind) {
      case Slot::Kind::kAny:
        return;
      case Slot::Kind::kStruct:
        return check_struct(slot, v, at, depth);
      case Slot::Kind::kMap:
        if (!PyDict_Check(v)) refuse(at, v, "a map takes a mapping");
        for (auto [k, item] : nb::borrow<nb::dict>(v)) {
          Place inside{&at, Place::Step::kKey, k.ptr()};
          if (!PyUnicode_Check(k.ptr()))
            refuse(inside, k.ptr(), "map keys are texts", "the key of ");
          check(slot.parts[0], item.ptr(), inside, depth + 1);
        }
        return;
      case Slot::Kind::kList: {
        if (!PyList_Check(v) && !PyTuple_Check(v)) refuse(at, v, "an array takes a list");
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
                     std::to_string(slot.max));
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
      case Slot::Kind::kDecimal:
        if (!held_as_decimal(v)) refuse(at, v, "decimal takes whole numbers of at most 10 digits");
        return;
      case Slot::Kind::kBoolean:
        if (!PyBool_Check(v)) refuse(at, v, "boolean takes True and False");
        return;
      case Slot::Kind::kNoneOnly:
        refuse(at, v,
               "a nested " + slot.name + " takes only None: no JSON value reads back as given");
    }
  }

 private:
  void check_struct(const Slot& slot, PyObject* v, const Place& at, int depth) const {
    if (!PyDict_Check(v)) refuse(at, v, "a struct takes a mapping of its fields");
    for (auto [k, item] : nb::borrow<nb::dict>(v)) {
      bool named = PyUnicode_Check(k.ptr());
      Place inside{&at, named ? Place::Step::kField : Place::Step::kKey, k.ptr()};
      // A text of a subclass (an enumeration member) is written as its plain text.
      nb::object text = named && !PyUnicode_CheckExact(k.ptr())
                            ? nb::steal(PyUnicode_FromObject(k.ptr()))
                            : nb::borrow(k);
      if (!text.is_valid()) throw nb::python_error();
      PyObject* index =
          named ? PyDict_GetItemWithError(slot.field_index.ptr(), text.ptr()) : nullptr;
      if (!index && PyErr_Occurred()) throw nb::python_error();
      if (!index) {
        std::string names;
        for (auto [name, position] : nb::borrow<nb::dict>(slot.field_index))
          names += (names.empty() ? "" : ", ") + py::to_str(name);
        refuse(inside, item.ptr(), "the struct has no such field (its fields: " + names + ")");
      }
      check(slot.parts[PyLong_AsSize_t(index)], item.ptr(), inside, depth + 1);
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
  // NaN and the infinities as texts, and JSON keys are texts.
  void check_json_text(PyObject* v, const Place& at) const {
    py::RecursionGuard guard(" while checking a value");
    if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v)))
      refuse(at, v,
             "NaN and the infinities inside a list or mapping held as text read back as texts");
    if (PyDict_Check(v)) {
      for (auto [k, item] : nb::borrow<nb::dict>(v)) {
        Place inside{&at, Place::Step::kKey, k.ptr()};
        if (!PyUnicode_Check(k.ptr()))
          refuse(inside, k.ptr(), "keys inside a mapping held as text read back as texts",
                 "the key of ");
        check_json_text(item.ptr(), inside);
      }
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
        check_json_text(PySequence_Fast_GET_ITEM(v, i),
                        Place{&at, Place::Step::kIndex, nullptr, i});
    }
  }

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
    } else {
      return false;
    }
    if (!single) return true;
    return std::fabs(d) <= FLT_MAX && static_cast<double>(static_cast<float>(d)) == d;
  }

  static bool held_as_decimal(PyObject* v) {
    constexpr double kLimit = 1e10;  // decimal(10,0)
    long long n = 0;
    if (whole(v, &n)) return n > -kLimit && n < kLimit;
    if (!PyFloat_Check(v)) return false;
    double d = PyFloat_AS_DOUBLE(v);
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < kLimit;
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
};

}  // namespace

void check_nested_value(std::string_view field, nb::handle value, nb::handle type) {
  Slot slot = slot_of(Models::get(), type);
  Checker(field).check(slot, value.ptr(), Place{nullptr, Place::Step::kColumn}, 0);
}

}  // namespace orvane::spark
