// The operations of the framework's lock interface (LockBase) that every lock class
// binds: the same arguments and signature in each lock module, each lock's own body.
// Header only: the lock modules link the core's Python helpers alone.
#pragma once

#include "py/arguments.h"
#include "py/operation.h"
#include "py/py.h"

#include <string>

namespace orvane::lock {

namespace detail {

[[noreturn]] inline void refuse_metadata(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw nb::python_error();
}

inline std::string type_name(PyObject* o) {
  return py::text_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))).attr("__name__"));
}

// Refuses (TypeError naming `place`) a value inside the metadata that JSON has no form
// for: anything but a dict (its keys str, int, float, bool or None), a list, a tuple, a
// str, an int, a float, a bool or None.
inline void check_metadata_value(PyObject* v, const std::string& place) {
  if (v == Py_None || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return;
  py::RecursionGuard guard(" while looking into a lock's metadata");
  if (PyList_Check(v) || PyTuple_Check(v)) {
    nb::object items = nb::steal(PySequence_Fast(v, ""));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
      check_metadata_value(PySequence_Fast_GET_ITEM(items.ptr(), i),
                           place + "[" + std::to_string(i) + "]");
    return;
  }
  if (PyDict_Check(v)) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      const std::string at = place + "[" + py::text_of(nb::repr(key)) + "]";
      if (!PyUnicode_Check(key) && !PyLong_Check(key) && !PyFloat_Check(key) && key != Py_None)
        refuse_metadata("metadata must hold only keys and values that JSON has a form for: " +
                        place + " has a key of type '" + type_name(key) + "'");
      check_metadata_value(value, at);
    }
    return;
  }
  refuse_metadata("metadata must hold only values that JSON has a form for: " + place +
                  " is of type '" + type_name(v) + "'");
}

// One rule for every lock's `metadata`: None, or a dict of str keys whose values JSON
// has a form for (the Redis lock keeps it as JSON text); anything else is refused with
// a TypeError naming `metadata`, before the lock is asked for.
inline void check_metadata(nb::handle metadata) {
  PyObject* m = metadata.ptr();
  if (m == Py_None) return;
  if (!PyDict_Check(m)) refuse_metadata("metadata must be a dict or None, not " + type_name(m));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(m, &pos, &key, &value)) {
    if (!PyUnicode_Check(key))
      refuse_metadata("metadata keys must be str, not " + type_name(key) + " (the key " +
                      py::text_of(nb::repr(key)) + ")");
    check_metadata_value(value, "metadata[" + py::text_of(nb::repr(key)) + "]");
  }
}

}  // namespace detail

// `acquire(target_address, *, timeout_ms=-1, blocking=True, metadata=None)`: the
// lock's `Acquire(self, target_address, timeout_ms, blocking, metadata)`, once the
// target is known to be an Address and the metadata to keep the rule above (else a
// TypeError).
template <bool (*Acquire)(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle)>
nb::object acquire_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle target, nb::handle timeout_ms, nb::handle blocking,
         nb::handle metadata) {
        py::check_address(target, "target_address");
        detail::check_metadata(metadata);
        return Acquire(self, target, timeout_ms, blocking, metadata);
      },
      nb::arg("target_address").none(), nb::kw_only(), nb::arg("timeout_ms").none() = -1,
      nb::arg("blocking").none() = true, nb::arg("metadata").none() = nb::none());
}

inline constexpr const char* kAcquireSig =
    "(self, target_address: orvane_utils.models.data_models.address.Address, *, timeout_ms: "
    "int = -1, blocking: bool = True, metadata: dict[str, typing.Any] | None = None) -> bool";

// `release(target_address)`: the lock's `Release(self, target_address)`, once the
// target is known to be an Address (else a TypeError).
template <void (*Release)(nb::handle, nb::handle)>
nb::object release_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle target) {
        py::check_address(target, "target_address");
        Release(self, target);
      },
      nb::arg("target_address").none());
}

inline constexpr const char* kReleaseSig =
    "(self, target_address: orvane_utils.models.data_models.address.Address) -> None";

}  // namespace orvane::lock
