#include "py/dispatch.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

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
// Counts the registrations, so that remembered answers of native_of made before
// one are not used after it. Changed under the mutex, read under the interpreter
// lock.
std::atomic<unsigned> g_natives_generation{0};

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

namespace {

// True when instances of `type` have a __dict__.
bool has_instance_dict(PyTypeObject* type) {
#ifdef Py_TPFLAGS_MANAGED_DICT
  if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
  return type->tp_dictoffset != 0;
}

}  // namespace

bool in_instance_dict(nb::handle obj, PyObject* name) {
  if (!has_instance_dict(Py_TYPE(obj.ptr()))) return false;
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

void detail::register_native(nb::handle fn, NativeDomain domain, const void* data) {
  std::lock_guard<std::mutex> lock(g_natives_mutex);
  g_natives_generation.fetch_add(1, std::memory_order_relaxed);
  auto [it, added] = g_natives.emplace(fn.ptr(), Native{domain, data});
  if (added)
    Py_INCREF(fn.ptr());  // kept for the life of the process
  else
    it->second = Native{domain, data};
}

namespace {

// What the class `type` holds under `name`, when it is a native function of `domain`
// and the class's attribute lookup is the generic one; nullptr otherwise.
const void* native_on_type(PyTypeObject* type, PyObject* name, NativeDomain domain) {
  if (!generic_lookup(type)) return nullptr;
  PyObject* found = find_on_type(type, name);
  if (!found) return nullptr;
  std::lock_guard<std::mutex> lock(g_natives_mutex);
  auto it = g_natives.find(found);
  if (it == g_natives.end() || it->second.domain != domain) return nullptr;
  return it->second.data;
}

// Results of native_on_type, remembered per (class, name, domain) like those of
// find_on_type (the class's version tag), and for as long as nothing new is
// registered. Two ways per set, the last used first, so that two lookups a store
// makes over and over never push each other out however their addresses fall.
// Guarded by the interpreter lock.
struct NativeEntry {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  unsigned int generation = 0;
  PyObject* name = nullptr;
  NativeDomain domain{};
  const void* data = nullptr;
};
NativeEntry g_native_lookups[128][2];

}  // namespace

const void* detail::native_of(nb::handle obj, PyObject* name, NativeDomain domain) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  const void* data;
  if (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) {
    auto slot = (reinterpret_cast<std::uintptr_t>(type) >> 4) ^
                (reinterpret_cast<std::uintptr_t>(name) >> 4) * 31 ^
                static_cast<std::uintptr_t>(domain);
    NativeEntry* set = g_native_lookups[slot % std::size(g_native_lookups)];
    unsigned generation = g_natives_generation.load(std::memory_order_relaxed);
    auto matches = [&](const NativeEntry& e) {
      return e.type == type && e.name == name && e.domain == domain &&
             e.tag == type->tp_version_tag && e.generation == generation;
    };
    if (matches(set[0])) {
      data = set[0].data;
    } else if (matches(set[1])) {
      data = set[1].data;
      std::swap(set[0], set[1]);
    } else {
      // The lookup runs no Python code: the class stays as its tag says.
      unsigned int tag = type->tp_version_tag;
      data = native_on_type(type, name, domain);
      set[1] = set[0];
      set[0] = NativeEntry{type, tag, generation, name, domain, data};
    }
  } else {
    data = native_on_type(type, name, domain);
  }
  if (!data) return nullptr;
  return in_instance_dict(obj, name) ? nullptr : data;
}

nb::object instance_attr(nb::handle obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (has_instance_dict(type) && generic_lookup(type) && !find_on_type(type, name)) {
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    nb::object owner = nb::steal(dict);
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw nb::python_error();
  return nb::steal(r);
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
