// The data descriptors `_revert_data` and `__dict__` of the stores' classes, and
// where an object's levels are found.
#include "store/levels_attribute.h"

#include "py/dispatch.h"
#include "store/support.h"

namespace orvane::store {

using namespace detail;

namespace {

// Gives a new reference to the instance dict through the generic getter, which makes an empty dict
// when the instance has none yet; a failure becomes nb::python_error.
PyObject* instance_dict(PyObject* obj) {
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) throw nb::python_error();
  return dict;
}

// The instance's `_revert_data` entry, made into the Python stack when it is the
// native log. A borrowed reference (the dict holds it); nullptr when absent.
PyObject* listed_entry(PyObject* dict) {
  PyObject* entry = PyDict_GetItemWithError(dict, names().revert_data);
  if (!entry) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nullptr;
  }
  // The stack replaces the log in the dict, so later reads find the Python lists and never convert
  // the same log twice.
  if (NativeLog* log = as_log(entry)) {
    nb::object stack = listed(log);
    if (PyDict_SetItem(dict, names().revert_data, stack.ptr()) != 0) throw nb::python_error();
    return stack.ptr();  // held by the dict
  }
  return entry;
}

// One instance layout serves both descriptors, and whole_dict picks which one an instance is.
struct Attribute {
  PyObject_HEAD bool whole_dict;  // `__dict__`; else `_revert_data`
};

PyObject* attribute_get(PyObject* self, PyObject* obj, PyObject*) {
  // A lookup on the class itself (no instance, or None) returns the descriptor, as Python's own
  // descriptors do.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  try {
    nb::object dict = nb::steal(instance_dict(obj));
    // This runs for `__dict__` too, so Python code reading the whole dict sees the levels as
    // lists, never the native log.
    PyObject* entry = listed_entry(dict.ptr());
    if (reinterpret_cast<Attribute*>(self)->whole_dict) return dict.release().ptr();
    if (!entry) {
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_revert_data'",
                   Py_TYPE(obj)->tp_name);
      return nullptr;
    }
    return Py_NewRef(entry);
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

int attribute_set(PyObject* self, PyObject* obj, PyObject* value) {
  if (reinterpret_cast<Attribute*>(self)->whole_dict) {
    if (!value) {
      PyErr_SetString(PyExc_TypeError, "cannot delete __dict__");
      return -1;
    }
    return PyObject_GenericSetDict(obj, value, nullptr);
  }
  // Setting or deleting `_revert_data` writes the dict entry directly; a native log stored there
  // is replaced without being converted.
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) return -1;
  int r;
  if (value) {
    r = PyDict_SetItem(dict, names().revert_data, value);
  } else {
    r = PyDict_DelItem(dict, names().revert_data);
    // A missing entry is reported as AttributeError, as ordinary attribute deletion reports it,
    // rather than as KeyError.
    if (r != 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_revert_data'",
                   Py_TYPE(obj)->tp_name);
    }
  }
  Py_DECREF(dict);
  return r;
}

// Instances of a heap type hold a reference to their type, which is released only after the memory
// is freed.
void attribute_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

nb::object attribute(bool whole_dict) {
  // The type is made on the first call only; every call, this one included, then allocates a fresh
  // descriptor instance.
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(attribute_get)},
                                  {Py_tp_descr_set, reinterpret_cast<void*>(attribute_set)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(attribute_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"orvane_data.RevertLevelsAttribute", sizeof(Attribute), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  }();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw nb::python_error();
  reinterpret_cast<Attribute*>(obj)->whole_dict = whole_dict;
  return nb::steal(obj);
}

// Only one `_revert_data` descriptor exists, so native_class can recognise a store's class by the
// identity of what the lookup finds.
PyObject* g_revert_data_attribute = nullptr;  // the one made for the classes

}  // namespace

nb::object revert_data_attribute() {
  if (!g_revert_data_attribute) g_revert_data_attribute = attribute(false).release().ptr();
  return nb::borrow(g_revert_data_attribute);
}

// `__dict__` descriptors are never compared by identity, so each call makes a new one.
nb::object dict_attribute() { return attribute(true); }

bool native_class(nb::handle self) {
  // Until the `_revert_data` descriptor has been made, no class can hold it.
  if (!g_revert_data_attribute) return false;
  PyTypeObject* type = Py_TYPE(self.ptr());
  return py::generic_lookup(type) &&
         py::find_on_type(type, names().revert_data) == g_revert_data_attribute;
}

Levels locate_native(nb::handle self) {
  Levels at;
  nb::object dict = nb::steal(instance_dict(self.ptr()));
  PyObject* entry = PyDict_GetItemWithError(dict.ptr(), names().revert_data);
  // With no dict entry, the levels are whatever ordinary attribute lookup on the object gives.
  if (!entry) {
    if (PyErr_Occurred()) throw nb::python_error();
    at.holder = py::instance_attr(self, names().revert_data);
    return at;
  }
  NativeLog* log = as_log(entry);
  // A log whose levels were already listed gives way to its stack, which takes its place in the
  // dict so that later lookups skip the log.
  if (log && log->listed) {
    at.holder = nb::borrow(log->stack);
    if (PyDict_SetItem(dict.ptr(), names().revert_data, at.holder.ptr()) != 0)
      throw nb::python_error();
    return at;
  }
  // Otherwise the entry itself is the holder; log stays null when the entry is not a native log,
  // such as the Python stack.
  at.holder = nb::borrow(entry);
  at.log = log;
  return at;
}

Levels locate(nb::handle self) {
  if (native_class(self)) return locate_native(self);
  // For any other class there is no native log, and the holder is whatever attribute lookup gives.
  return Levels{nullptr, py::instance_attr(self, names().revert_data)};
}

}  // namespace orvane::store
