#include "store/deep_copy.h"

#include "py/dispatch.h"
#include "store/support.h"

#include <datetime.h>

#include <cstring>

namespace orvane::store::detail {

namespace {

py::LazyAttr g_uuid("uuid", "UUID");
py::LazyAttr g_decimal("decimal", "Decimal");
py::LazyAttr g_enum("enum", "Enum");
py::LazyAttr g_enum_type("enum", "EnumMeta");

PyObject* g_deepcopy_name = nullptr;  // "__deepcopy__"
PyObject* g_enum_deepcopy = nullptr;  // Enum.__dict__["__deepcopy__"]

void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
}

// A zone that leaves a date-time immutable: none, or a fixed offset.
bool plain_zone(PyObject* tz) {
  return tz == Py_None || Py_TYPE(tz) == Py_TYPE(PyDateTime_TimeZone_UTC);
}

// The exact class `cls` (named `name`) of a module that may not be loaded: a type
// of that name is compared with the class only then.
bool is_exact(PyTypeObject* tp, const char* name, py::LazyAttr& cls) {
  const char* dot = std::strrchr(tp->tp_name, '.');
  const char* own = dot ? dot + 1 : tp->tp_name;
  return std::strcmp(own, name) == 0 && reinterpret_cast<PyObject*>(tp) == cls.get().ptr();
}

// An enumeration member whose deep copy is Enum's own: the member itself.
bool is_plain_enum_member(PyObject* v) {
  PyTypeObject* meta = Py_TYPE(Py_TYPE(v));
  if (meta == &PyType_Type) return false;
  if (!PyType_IsSubtype(meta, reinterpret_cast<PyTypeObject*>(g_enum_type.get().ptr())))
    return false;
  if (!g_deepcopy_name) {
    g_deepcopy_name = PyUnicode_InternFromString("__deepcopy__");
    if (!g_deepcopy_name) throw nb::python_error();
  }
  if (!g_enum_deepcopy) {
    PyObject* fn =
        py::find_on_type(reinterpret_cast<PyTypeObject*>(g_enum.get().ptr()), g_deepcopy_name);
    if (!fn) return false;
    Py_INCREF(fn);  // kept for the life of the process
    g_enum_deepcopy = fn;
  }
  return py::find_on_type(Py_TYPE(v), g_deepcopy_name) == g_enum_deepcopy &&
         !py::in_instance_dict(v, g_deepcopy_name);
}

nb::object id_of(PyObject* v) {
  PyObject* id = PyLong_FromVoidPtr(v);
  if (!id) throw nb::python_error();
  return nb::steal(id);
}

}  // namespace

DeepCopy::Kind DeepCopy::kind_of(PyObject* v) {
  PyTypeObject* tp = Py_TYPE(v);
  if (v == Py_None || tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type ||
      tp == &PyBool_Type || tp == &PyBytes_Type || tp == &PyComplex_Type || v == Py_Ellipsis ||
      v == Py_NotImplemented || PyType_Check(v))
    return Kind::Shared;
  if (tp == &PyDict_Type) return Kind::Dict;
  if (tp == &PyList_Type) return Kind::List;
  if (tp == &PyTuple_Type) return Kind::Tuple;
  ensure_datetime_api();
  if (PyDateTime_CheckExact(v)) {
    return plain_zone(PyDateTime_DATE_GET_TZINFO(v)) ? Kind::Rebuilt : Kind::Other;
  }
  if (PyDate_CheckExact(v) || PyDelta_CheckExact(v)) return Kind::Rebuilt;
  if (PyTime_CheckExact(v))
    return plain_zone(PyDateTime_TIME_GET_TZINFO(v)) ? Kind::Rebuilt : Kind::Other;
  if (is_exact(tp, "UUID", g_uuid)) return Kind::Rebuilt;
  if (is_exact(tp, "Decimal", g_decimal)) return Kind::Shared;
  if (is_plain_enum_member(v)) return Kind::Shared;
  return Kind::Other;
}

nb::handle DeepCopy::python_memo() {
  if (!has_py_memo_) {
    py_memo_ = nb::dict();
    has_py_memo_ = true;
    for (const Entry& e : memo_)
      if (PyDict_SetItem(py_memo_.ptr(), id_of(e.original.ptr()).ptr(), e.copy.ptr()) != 0)
        throw nb::python_error();
  }
  return py_memo_;
}

PyObject* DeepCopy::find(PyObject* original) {
  if (index_.empty()) {
    for (const Entry& e : memo_)
      if (e.original.ptr() == original) return e.copy.ptr();
  } else if (auto it = index_.find(original); it != index_.end()) {
    return memo_[it->second].copy.ptr();
  }
  if (!has_py_memo_) return nullptr;
  PyObject* found = PyDict_GetItemWithError(py_memo_.ptr(), id_of(original).ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return found;
}

void DeepCopy::remember(PyObject* original, PyObject* copy) {
  if (memo_.empty()) memo_.reserve(8);
  memo_.push_back(Entry{nb::borrow(original), nb::borrow(copy)});
  if (memo_.size() > kShortMemo) {
    if (index_.empty())
      for (std::size_t i = 0; i < memo_.size(); ++i) index_.emplace(memo_[i].original.ptr(), i);
    else
      index_.emplace(original, memo_.size() - 1);
  }
  if (has_py_memo_ && PyDict_SetItem(py_memo_.ptr(), id_of(original).ptr(), copy) != 0)
    throw nb::python_error();
}

PyObject* DeepCopy::rebuilt(PyObject* v) {
  PyObject* copy = v;
  if (has_py_memo_) {
    // copy.deepcopy may have made its own copy of this value already.
    copy = PyDict_SetDefault(py_memo_.ptr(), id_of(v).ptr(), v);
    if (!copy) throw nb::python_error();
  }
  if (copy == v) remember(v, v);
  Py_INCREF(copy);
  return copy;
}

nb::object DeepCopy::copy(nb::handle value) {
  PyObject* v = value.ptr();
  Kind kind = kind_of(v);
  if (kind == Kind::Shared) return nb::borrow(v);
  if (PyObject* found = find(v)) return nb::borrow(found);
  switch (kind) {
    case Kind::Rebuilt:
      return nb::steal(rebuilt(v));
    case Kind::Dict: {
      py::RecursionGuard nesting(" while copying data");
      return copy_dict(v);
    }
    case Kind::List:
      return copy_list(v);
    case Kind::Tuple:
      return copy_tuple(v);
    default:
      return fallback(v);
  }
}

nb::dict DeepCopy::copy_items(nb::handle data) { return copy_dict(data.ptr()); }

nb::dict DeepCopy::copy_dict(PyObject* source) {
  bool text_keys = PyDict_CheckExact(source);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (text_keys && PyDict_Next(source, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key)) {
      text_keys = false;
      break;
    }

  if (text_keys) {
    // An exact dict whose keys are text (they copy to themselves): the items are taken over at
    // once, and each value that is not shared is then replaced by its copy. The walk is over the
    // new dict, which no Python code has seen yet; replacing a value keeps its slot.
    PyObject* raw = PyDict_Copy(source);
    if (!raw) throw nb::python_error();
    nb::dict target = nb::steal<nb::dict>(raw);
    remember(source, raw);
    pos = 0;
    while (PyDict_Next(raw, &pos, &key, &value)) {
      if (kind_of(value) == Kind::Shared) continue;
      // Held while Python code runs (a value's __deepcopy__).
      nb::object k = nb::borrow(key), v = nb::borrow(value);
      nb::object copied = copy(v);
      if (copied.ptr() != v.ptr() && PyDict_SetItem(raw, k.ptr(), copied.ptr()) != 0)
        throw nb::python_error();
    }
    return target;
  }

  nb::dict target;
  remember(source, target.ptr());
  pos = 0;
  while (PyDict_Next(source, &pos, &key, &value)) {
    // Held while Python code runs (a value's __deepcopy__, a key's __hash__): that
    // code may change the source and drop its entries.
    nb::object k = nb::borrow(key), v = nb::borrow(value);
    nb::object key_copy = copy(k);
    nb::object value_copy = copy(v);
    if (PyDict_SetItem(target.ptr(), key_copy.ptr(), value_copy.ptr()) != 0)
      throw nb::python_error();
  }
  return target;
}

nb::object DeepCopy::copy_list(PyObject* v) {
  py::RecursionGuard nesting(" while copying data");
  // The items are taken over at once; each one that is not shared is then replaced
  // by its copy, walking the new list (its size is read at every step).
  PyObject* raw = PyList_GetSlice(v, 0, PyList_GET_SIZE(v));
  if (!raw) throw nb::python_error();
  nb::object target = nb::steal(raw);
  remember(v, raw);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(raw, i));
    if (kind_of(item.ptr()) == Kind::Shared) continue;
    nb::object copied = copy(item);
    if (copied.ptr() != item.ptr() && i < PyList_GET_SIZE(raw)) {
      PyObject* old = PyList_GET_ITEM(raw, i);
      PyList_SET_ITEM(raw, i, copied.release().ptr());
      Py_DECREF(old);
    }
  }
  return target;
}

nb::object DeepCopy::copy_tuple(PyObject* v) {
  py::RecursionGuard nesting(" while copying data");
  Py_ssize_t n = PyTuple_GET_SIZE(v);
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(n));
  bool same = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    items.push_back(copy(PyTuple_GET_ITEM(v, i)));
    same = same && items.back().ptr() == PyTuple_GET_ITEM(v, i);
  }
  // An item may have reached this tuple again (a cycle through a container) and
  // copied it meanwhile.
  if (PyObject* found = find(v)) return nb::borrow(found);
  if (same) return nb::borrow(v);
  PyObject* raw = PyTuple_New(n);
  if (!raw) throw nb::python_error();
  nb::object target = nb::steal(raw);
  for (Py_ssize_t i = 0; i < n; ++i)
    PyTuple_SET_ITEM(raw, i, items[static_cast<std::size_t>(i)].release().ptr());
  remember(v, raw);
  return target;
}

nb::object DeepCopy::fallback(PyObject* v) {
  PyObject* args[] = {v, python_memo().ptr()};
  PyObject* r = PyObject_Vectorcall(framework().deepcopy, args, 2, nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::dict copy_data(nb::handle data) {
  DeepCopy copier;
  if (PyDict_Check(data.ptr())) return copier.copy_items(data);
  nb::object copied = copier.copy(data);
  nb::dict row;
  if (PyDict_Merge(row.ptr(), copied.ptr(), 1) != 0) throw nb::python_error();
  return row;
}

}  // namespace orvane::store::detail
