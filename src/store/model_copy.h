// `model_copy()` of a framework model (an address), made natively when it is
// pydantic's own shallow copy.
#pragma once

#include "py/py.h"

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store::detail {

// What `obj.model_copy()` returns. When the model's class keeps pydantic's own
// `model_copy` and `__copy__` (and object's `__new__`), and the copy touches only
// plain containers, the same copy is made here without running Python code: a new
// instance whose `__dict__`, `__pydantic_extra__` and `__pydantic_fields_set__` are
// shallow copies of the model's, and no private attributes. Otherwise (an override,
// private attributes, container subclasses) the method is called.
nb::object model_copy(nb::handle obj);
// The copy model_copy() makes without running Python code; a null object (and nothing
// done) when it would call the method.
nb::object model_copy_native(nb::handle obj);

// What model_copy_native(obj) would copy, read without running Python code and
// without copying it: the model's class, its `__dict__` and its
// `__pydantic_fields_set__` (borrowed from `obj`, valid while it lives). False, with
// nothing read, when model_copy_native would refuse the model or the model has extra
// fields.
bool copy_source(nb::handle obj, PyTypeObject*& type, nb::object& dict, nb::object& fields_set);

// The copy model_copy_native makes of a model of class `type` whose `__dict__` and
// `__pydantic_fields_set__` were `dict` and `fields_set` (a new dict and a new set,
// which the copy takes as its own) and that had no extra fields.
nb::object copy_made_from(PyTypeObject* type, nb::object dict, nb::object fields_set);

}  // namespace orvane::store::detail

#pragma GCC visibility pop
