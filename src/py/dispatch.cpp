#include "py/dispatch.h"

#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace orvane::py {

namespace {

struct Native {
  NativeDomain domain;
  const void* data;
};

// Function object -> what was registered for it. Written while modules load,
// read afterwards; the mutex guards both (no Python code runs under it).
std::mutex g_natives_mutex;
std::unordered_map<PyObject*, Native> g_natives;

}  // namespace

namespace {

// The MRO walk of find_on_type, uncached.
PyObject* walk_mro(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (!mro) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // The class dictionary of a static built-in type lives per interpreter.
    nb::object dict = nb::steal(PyType_GetDict(cls));
#else
    nb::handle dict = cls->tp_dict;
#endif
    if (!dict.is_valid()) continue;
    // The class (and so its dictionary and the value found) stays alive through
    // the MRO tuple of `type`, which the caller's object holds.
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), name);
    if (found) return found;
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return nullptr;
}

// Results of find_on_type, remembered per (class, name) while the class keeps its
// version tag: the interpreter gives a class a new tag whenever it or a base
// changes, and never gives one tag to two classes, so an entry whose tag still
// matches answers for the class as it is now. Guarded by the interpreter lock.
struct LookupEntry {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  PyObject* name = nullptr;
  PyObject* found = nullptr;  // borrowed: the class's dictionary holds it
};
LookupEntry g_lookups[512];

}  // namespace

PyObject* find_on_type(PyTypeObject* type, PyObject* name) {
  if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return walk_mro(type, name);
  auto slot = (reinterpret_cast<std::uintptr_t>(type) >> 4) ^
              (reinterpret_cast<std::uintptr_t>(name) >> 4) * 31;
  LookupEntry& e = g_lookups[slot % std::size(g_lookups)];
  if (e.type == type && e.name == name && e.tag == type->tp_version_tag) return e.found;
  PyObject* found = walk_mro(type, name);
  e = LookupEntry{type, type->tp_version_tag, name, found};
  return found;
}

bool in_instance_dict(nb::handle obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  bool has_dict = type->tp_dictoffset != 0;
#ifdef Py_TPFLAGS_MANAGED_DICT
  has_dict = has_dict || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
#endif
  if (!has_dict) return false;
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) throw nb::python_error();
  nb::object owner = nb::steal(dict);
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return found != nullptr;
}

bool generic_lookup(PyTypeObject* type) {
  if (type->tp_getattro == PyObject_GenericGetAttr) return true;
  // A class with only __getattr__ (called when the generic lookup finds nothing)
  // keeps object's __getattribute__.
  static PyObject* name = interned("__getattribute__");
  static PyObject* generic = find_on_type(&PyBaseObject_Type, name);
  return find_on_type(type, name) == generic;
}

bool finds_function(nb::handle obj, PyObject* name, PyObject* fn) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (!generic_lookup(type)) return false;
  return find_on_type(type, name) == fn && !in_instance_dict(obj, name);
}

void register_native(nb::handle fn, NativeDomain domain, const void* data) {
  std::lock_guard<std::mutex> lock(g_natives_mutex);
  auto [it, added] = g_natives.emplace(fn.ptr(), Native{domain, data});
  if (added)
    Py_INCREF(fn.ptr());  // kept for the life of the process
  else
    it->second = Native{domain, data};
}

const void* native_of(nb::handle obj, PyObject* name, NativeDomain domain) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (!generic_lookup(type)) return nullptr;
  PyObject* found = find_on_type(type, name);
  if (!found) return nullptr;
  const void* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_natives_mutex);
    auto it = g_natives.find(found);
    if (it == g_natives.end() || it->second.domain != domain) return nullptr;
    data = it->second.data;
  }
  return in_instance_dict(obj, name) ? nullptr : data;
}

nb::object optional_attr(nb::handle obj, PyObject* name) {
  PyObject* out = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int r = PyObject_GetOptionalAttr(obj.ptr(), name, &out);
  if (r < 0) throw nb::python_error();
  return r ? nb::steal(out) : nb::object();
#else
  out = PyObject_GetAttr(obj.ptr(), name);
  if (out) return nb::steal(out);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
#endif
}

}  // namespace orvane::py
