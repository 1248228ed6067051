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

}  // namespace orvane::store::detail

#pragma GCC visibility pop
