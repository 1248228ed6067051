// Deep copies of the caller's data, made in C++ with copy.deepcopy's results.
//
// Plain containers (exact dict, list and tuple) are copied here; values that a deep
// copy returns unchanged, or whose copy could not be told apart from the original
// (exact immutable types: None, bool, int, float, complex, str, bytes, date,
// timedelta, date-time and time without a zone or with a fixed-offset zone, UUID,
// Decimal, enumeration members that keep Enum's own __deepcopy__), are shared;
// anything else goes to copy.deepcopy with the same memo. As with one deepcopy call,
// a container met twice is copied once (aliasing and cycles are kept), and a tuple
// whose items all copy to themselves is shared.
#pragma once

#include "py/py.h"

#include <unordered_map>
#include <vector>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store::detail {

// One deep copy operation: every value copied through the same DeepCopy shares
// one memo, as the calls of copy.deepcopy(value, memo) with one memo do.
class DeepCopy {
 public:
  DeepCopy() = default;
  DeepCopy(const DeepCopy&) = delete;
  DeepCopy& operator=(const DeepCopy&) = delete;

  // The deep copy of `value`.
  nb::object copy(nb::handle value);

  // A new dict holding the deep copy of every item of the dict `data` (a dict
  // subclass too), in its order; the new dict stands for `data` in the memo.
  nb::dict copy_items(nb::handle data);

  // True when the deep copy of `value` itself runs no Python code: it is shared,
  // rebuilt or a plain container (whose items are not looked at here).
  static bool copies_natively(PyObject* value) {
    PyTypeObject* tp = Py_TYPE(value);
    if (tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyDict_Type || tp == &PyList_Type ||
        value == Py_None || tp == &PyFloat_Type || tp == &PyBool_Type)
      return true;  // the common kinds, without a call
    return kind_of(value) != Kind::Other;
  }

 private:
  // Kinds of values, by how a deep copy treats them.
  enum class Kind { Shared, Rebuilt, Dict, List, Tuple, Other };
  static Kind kind_of(PyObject* v);

  PyObject* find(PyObject* original);  // the memo's copy (borrowed) or nullptr
  void remember(PyObject* original, PyObject* copy);
  PyObject* rebuilt(PyObject* v);  // new reference
  nb::dict copy_dict(PyObject* source);
  nb::object copy_list(PyObject* v);
  nb::object copy_tuple(PyObject* v);
  nb::object fallback(PyObject* v);
  nb::handle python_memo();

  // The memo: each container met (and each immutable value that deepcopy would
  // rebuild, as its own copy), in the order met. Both objects are held, so that an
  // address cannot be reused meanwhile. Searched in order while short, through an
  // index beyond.
  struct Entry {
    nb::object original;
    nb::object copy;
  };
  static constexpr std::size_t kShortMemo = 16;
  std::vector<Entry> memo_;
  std::unordered_map<PyObject*, std::size_t> index_;
  nb::object py_memo_;  // the dict handed to copy.deepcopy, made when first needed
  bool has_py_memo_ = false;
};

// A deep copy of a data mapping as a new dict, keys in the caller's order.
nb::dict copy_data(nb::handle data);

}  // namespace orvane::store::detail

#pragma GCC visibility pop
