// The one order of the values an ordering reads (value_order.h).
#include "store/value_order.h"

#include "py/arguments.h"
#include "sql/framework.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

namespace orvane::store::detail {

namespace {

// The position of each kind here is the order across kinds: compare_in compares the enumerators
// when two values differ in kind, so moving one moves that kind's place among the others.
enum class Kind { kNone, kText, kNumber, kBoolean, kList, kObject, kOther };

PyObject* decimal_type() {
  // The Decimal class is imported on the first call only; releasing the reference keeps the class
  // alive for the process.
  static PyObject* type = [] {
    nb::object t = nb::module_::import_("decimal").attr("Decimal");
    return t.release().ptr();
  }();
  return type;
}

Kind kind_of(PyObject* v) {
  if (v == Py_None) return Kind::kNone;
  // Booleans are tested before numbers because Python's bool is a subclass of int; tested later,
  // True would count as the number 1.
  if (PyBool_Check(v)) return Kind::kBoolean;
  if (PyUnicode_Check(v)) return Kind::kText;
  if (PyLong_Check(v) || PyFloat_Check(v)) return Kind::kNumber;
  if (PyList_Check(v) || PyTuple_Check(v)) return Kind::kList;
  if (PyDict_Check(v)) return Kind::kObject;
  // Decimal comes last because isinstance can run Python code and fail, which is raised here.
  int is_decimal = PyObject_IsInstance(v, decimal_type());
  if (is_decimal < 0) throw nb::python_error();
  return is_decimal ? Kind::kNumber : Kind::kOther;
}

bool is_nan(PyObject* v) {
  if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
  // Only numbers reach this function, so anything that is neither a float nor an int is a Decimal
  // and is asked through its own is_nan.
  if (PyLong_Check(v)) return false;
  nb::object nan = nb::steal(PyObject_CallMethod(v, "is_nan", nullptr));  // a Decimal
  if (!nan.is_valid()) throw nb::python_error();
  return PyObject_IsTrue(nan.ptr()) == 1;
}

int compare_in(PyObject* a, PyObject* b, bool nested);

// When both flags are set, less wins.
int sign(bool less, bool greater) { return less ? -1 : greater ? 1 : 0; }

bool less_than(PyObject* a, PyObject* b) {
  int r = PyObject_RichCompareBool(a, b, Py_LT);
  if (r < 0) throw nb::python_error();
  return r != 0;
}

// A float of 2**53 or more from zero as the whole number its shortest text (repr, the
// JSON a store writes) stands for; any other number itself.
nb::object as_written(PyObject* v) {
  if (!PyFloat_Check(v)) return nb::borrow(v);
  const double d = PyFloat_AS_DOUBLE(v);
  // Floats below 2**53 in magnitude, and inf and NaN, are left as they are. Example: 1e20 gives
  // the text "1e+20", then a Decimal, then the int 100000000000000000000.
  if (!std::isfinite(d) || std::fabs(d) < 9007199254740992.0) return nb::borrow(v);
  char* text = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
  if (!text) throw nb::python_error();
  nb::object decimal = nb::steal(PyObject_CallFunction(decimal_type(), "s", text));
  // The C string is freed before the Decimal call's result is checked, so it is freed on both
  // paths.
  PyMem_Free(text);
  if (!decimal.is_valid()) throw nb::python_error();
  nb::object whole = nb::steal(PyNumber_Long(decimal.ptr()));
  if (!whole.is_valid()) throw nb::python_error();
  return whole;
}

int compare_numbers(PyObject* a, PyObject* b, bool nested) {
  bool an = is_nan(a), bn = is_nan(b);
  // Two NaNs compare equal, and a NaN sorts after any other number. Example: a is NaN and b is
  // 2.0, so sign(false, true) returns 1.
  if (an || bn) return sign(bn && !an, an && !bn);
  if (nested) {
    nb::object x = as_written(a), y = as_written(b);
    return sign(less_than(x.ptr(), y.ptr()), less_than(y.ptr(), x.ptr()));
  }
  // At the top level, Python's exact mixed comparison is used, for example an int against a float.
  return sign(less_than(a, b), less_than(b, a));
}

std::string_view utf8(PyObject* text) {
  Py_ssize_t size;
  // The view points into the str's cached UTF-8 buffer. It stays valid only while the str object
  // lives.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

// An object's keys in the order the one order walks them: shorter first (a text's
// UTF-8 bytes), then by their bytes; keys that are no text after them, in the one order.
std::vector<PyObject*> walked_keys(PyObject* object) {
  std::vector<PyObject*> keys;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key, &value)) keys.push_back(key);
  std::stable_sort(keys.begin(), keys.end(), [](PyObject* x, PyObject* y) {
    bool xt = PyUnicode_Check(x), yt = PyUnicode_Check(y);
    // Text keys come before all other keys. Keys that are not text fall back to the nested order.
    // Example: "b" (1 byte) comes before "aa" (2 bytes), and "é" (2 bytes) comes after "z".
    if (!xt || !yt) return xt != yt ? xt : compare_in(x, y, true) < 0;
    std::string_view a = utf8(x), b = utf8(y);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return keys;
}

int compare_others(PyObject* a, PyObject* b) {
  // Different types order by their type names, byte by byte.
  int by_type = std::strcmp(Py_TYPE(a)->tp_name, Py_TYPE(b)->tp_name);
  if (by_type) return by_type < 0 ? -1 : 1;
  int lt = PyObject_RichCompareBool(a, b, Py_LT);
  // The reverse comparison runs only if the first one succeeded. Only a TypeError falls back to
  // comparing text; any other error is raised.
  int gt = lt < 0 ? -1 : PyObject_RichCompareBool(b, a, Py_LT);
  if (lt >= 0 && gt >= 0) return sign(lt != 0, gt != 0);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  // No `<` between them: by their text, as sort_items falls back to.
  nb::object x = nb::steal(PyObject_Str(a)), y = nb::steal(PyObject_Str(b));
  if (!x.is_valid() || !y.is_valid()) throw nb::python_error();
  int r = PyUnicode_Compare(x.ptr(), y.ptr());
  // PyUnicode_Compare also returns -1 on failure, so only a pending error tells the two apart.
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r;
}

// The one order of two values; `nested` where they are inside a list or an object.
int compare_in(PyObject* a, PyObject* b, bool nested) {
  Kind ka = kind_of(a), kb = kind_of(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  switch (ka) {
    case Kind::kNone:
      return 0;
    case Kind::kText: {
      int r = PyUnicode_Compare(a, b);
      if (r == -1 && PyErr_Occurred()) throw nb::python_error();
      return r;
    }
    case Kind::kNumber:
      return compare_numbers(a, b, nested);
    case Kind::kBoolean:
      // True and False are singletons, so identity decides.
      return sign(a == Py_False && b == Py_True, a == Py_True && b == Py_False);
    case Kind::kList: {
      // Lists and tuples are one kind. The length decides first, so [9] comes before [1, 2].
      nb::object x = nb::steal(PySequence_Fast(a, "a list")),
                 y = nb::steal(PySequence_Fast(b, "a list"));
      if (!x.is_valid() || !y.is_valid()) throw nb::python_error();
      Py_ssize_t n = PySequence_Fast_GET_SIZE(x.ptr()), m = PySequence_Fast_GET_SIZE(y.ptr());
      if (n != m) return n < m ? -1 : 1;
      for (Py_ssize_t i = 0; i < n; ++i)
        if (int r = compare_in(PySequence_Fast_GET_ITEM(x.ptr(), i),
                               PySequence_Fast_GET_ITEM(y.ptr(), i), true))
          return r;
      return 0;
    }
    case Kind::kObject: {
      // Equal sizes guarantee that the two walked key vectors have the same length for the paired
      // loop.
      Py_ssize_t n = PyDict_GET_SIZE(a), m = PyDict_GET_SIZE(b);
      if (n != m) return n < m ? -1 : 1;
      std::vector<PyObject*> x = walked_keys(a), y = walked_keys(b);
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (int r = compare_in(x[i], y[i], true)) return r;
        // Each key came from its own dict, so the borrowed lookups find it.
        if (int r = compare_in(PyDict_GetItem(a, x[i]), PyDict_GetItem(b, y[i]), true)) return r;
      }
      return 0;
    }
    case Kind::kOther:
      return compare_others(a, b);
  }
  // Reached only for a value outside the enumeration.
  return 0;
}

}  // namespace

// Top-level values are not nested, so floats of 2**53 or more compare by their exact value.
int compare_values(PyObject* a, PyObject* b) { return compare_in(a, b, false); }

namespace {

// An ordering's field name, as sort_items reads it from a row: the key holding the
// whole name, else a walk through nested dictionaries along its parts ("__"), a path
// into `_address` read from the row's metadata address where the row has no
// `_address`; None for anything missing.
struct FieldPath {
  nb::object whole;
  std::vector<nb::object> parts;
  bool address_first = false;

  // The name is split on "__". Example: "_address__object_id" gives the parts "_address" and
  // "object_id" and sets address_first.
  explicit FieldPath(nb::handle name) : whole(nb::borrow(name)) {
    std::string_view path = utf8(name.ptr());
    std::size_t start = 0;
    while (true) {
      std::size_t end = path.find("__", start);
      std::string_view part = path.substr(start, end == path.npos ? path.npos : end - start);
      parts.push_back(nb::str(part.data(), part.size()));
      if (end == path.npos) break;
      start = end + 2;
    }
    address_first = path.substr(0, path.find("__")) == "_address";
  }

  // The value in `row`, borrowed from it.
  PyObject* value_in(PyObject* row) const {
    if (!PyDict_Check(row)) return Py_None;
    // The whole name is tried first, so a key that itself contains "__" wins over the walk.
    PyObject* value = PyDict_GetItemWithError(row, whole.ptr());
    if (value) return value;
    if (PyErr_Occurred()) throw nb::python_error();
    std::size_t i = 0;
    value = row;
    // If the row has no `_address`, the walk starts at row["_metadata"]["address"] and skips the
    // first part. Example: "_address__object_id" reads row["_metadata"]["address"]["object_id"].
    if (address_first && !PyDict_GetItemString(row, "_address")) {
      PyObject* metadata = PyDict_GetItemString(row, "_metadata");
      value =
          metadata && PyDict_Check(metadata) ? PyDict_GetItemString(metadata, "address") : nullptr;
      if (!value) return Py_None;
      i = 1;
    }
    for (; i < parts.size(); ++i) {
      // A step into anything that is not a dict yields None.
      if (!PyDict_Check(value)) return Py_None;
      value = PyDict_GetItemWithError(value, parts[i].ptr());
      if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return Py_None;
      }
    }
    return value;
  }
};

// True where the framework's sort already put `values` in the one order: each None or
// all of one kind whose `<` is that order (texts, numbers without NaN, booleans, one
// other type).
bool ordered_by_sort_items(const std::vector<PyObject*>& values) {
  // `seen` is the first kind that is not None. `other` is the single type allowed for values of
  // kind kOther.
  Kind seen = Kind::kNone;
  PyTypeObject* other = nullptr;
  for (PyObject* v : values) {
    Kind k = kind_of(v);
    if (k == Kind::kNone) continue;
    // Lists and objects always need the one order, so their presence alone means a re-sort.
    if (k == Kind::kList || k == Kind::kObject) return false;
    if (seen != Kind::kNone && k != seen) return false;
    seen = k;
    // A NaN breaks `<`-based sorting, so it forces a re-sort.
    if (k == Kind::kNumber && is_nan(v)) return false;
    if (k == Kind::kOther) {
      if (other && Py_TYPE(v) != other) return false;
      other = Py_TYPE(v);
    }
  }
  return true;
}

}  // namespace

bool orders_lists_or_objects(nb::handle rows, nb::handle order_by) {
  // With no ordering, or rows that are not a list, nothing is checked.
  if (!order_by.is_valid() || order_by.is_none() || !PyList_Check(rows.ptr())) return false;
  for (nb::handle order : order_by) {
    nb::object name = order.attr("field_name");
    // Orderings whose field name is not text are skipped here. order_merged_rows instead leaves
    // the rows as they are.
    if (!PyUnicode_Check(name.ptr())) continue;
    const FieldPath path(name);
    for (nb::handle row : rows) {
      Kind k = kind_of(path.value_in(row.ptr()));
      if (k == Kind::kList || k == Kind::kObject) return true;
    }
  }
  return false;
}

nb::object order_merged_rows(nb::handle rows, nb::handle order_by) {
  if (!order_by.is_valid() || order_by.is_none() || !PyList_Check(rows.ptr()))
    return nb::borrow(rows);
  // Orderings are read by position, whatever sequence type was given.
  nb::object orders = nb::steal(PySequence_Fast(order_by.ptr(), "order_by must be a sequence"));
  if (!orders.is_valid()) throw nb::python_error();
  const Py_ssize_t key_count = PySequence_Fast_GET_SIZE(orders.ptr());
  const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
  // With no keys or fewer than two rows there is nothing to reorder.
  if (key_count == 0 || n < 2) return nb::borrow(rows);

  // The rows (held) and each key's values (borrowed from them).
  std::vector<nb::object> held;
  held.reserve(static_cast<std::size_t>(n));
  // Holding each row keeps the borrowed values in `values` valid even if Python comparisons change
  // the list.
  for (Py_ssize_t i = 0; i < n; ++i) held.push_back(nb::borrow(PyList_GET_ITEM(rows.ptr(), i)));
  std::vector<std::vector<PyObject*>> values(static_cast<std::size_t>(key_count));
  std::vector<bool> descending(static_cast<std::size_t>(key_count));
  bool sorted = true;
  nb::handle asc = sql::fw::order_asc();
  for (Py_ssize_t k = 0; k < key_count; ++k) {
    nb::handle order = PySequence_Fast_GET_ITEM(orders.ptr(), k);
    nb::object name = order.attr("field_name");
    if (!PyUnicode_Check(name.ptr())) return nb::borrow(rows);
    // Any direction that is not equal to the ascending marker counts as descending.
    int ne = PyObject_RichCompareBool(order.attr("direction").ptr(), asc.ptr(), Py_NE);
    if (ne < 0) throw nb::python_error();
    descending[k] = ne != 0;
    const FieldPath path(name);
    std::vector<PyObject*>& column = values[k];
    column.reserve(static_cast<std::size_t>(n));
    for (const nb::object& row : held) column.push_back(path.value_in(row.ptr()));
    // Once one key needs the one order, later keys' values are still collected but no longer
    // checked.
    sorted = sorted && ordered_by_sort_items(column);
  }
  // The framework's order already matches, so the same list is returned.
  if (sorted) return nb::borrow(rows);

  std::vector<std::size_t> index(static_cast<std::size_t>(n));
  std::iota(index.begin(), index.end(), 0);
  // Sorting indices stably keeps sort_items' order for rows whose keys are all equal.
  std::stable_sort(index.begin(), index.end(), [&](std::size_t x, std::size_t y) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      int r = compare_values(values[k][x], values[k][y]);
      // Equal keys move on to the next key. For a descending key, r = 1 puts x before y.
      if (r) return descending[k] ? r > 0 : r < 0;
    }
    return false;
  });
  // A new list is built, and `rows` itself is left unchanged.
  nb::list out;
  for (std::size_t i : index) out.append(held[i]);
  return out;
}

}  // namespace orvane::store::detail
