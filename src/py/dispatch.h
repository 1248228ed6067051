// "Is this attribute still our own function?": the one test by which shared C++
// code decides to run an operation, hook or special method natively instead of
// calling what a subclass put in its place. Public interpreter API only
// (Python 3.10 to 3.13).
#pragma once

#include "py/py.h"

#include <concepts>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::py {

// The object the class `type` holds under `name`, as attribute lookup finds it
// along the MRO before binding; nullptr when no class of the MRO has it. Borrowed.
// `name` must live for the process (an interned name kept by the caller): results
// are remembered per class and name.
PyObject* find_on_type(PyTypeObject* type, PyObject* name);

// True when `obj` has an instance attribute `name` in its own __dict__ (which
// shadows a function of its class, a non-data descriptor).
bool in_instance_dict(nb::handle obj, PyObject* name);

// True when attribute lookup on instances of `type` is object's own (a __getattr__,
// which runs only when that lookup finds nothing, is allowed).
bool generic_lookup(PyTypeObject* type);

// True when `obj.name` finds `fn` itself: `obj`'s class uses the generic attribute
// lookup, its MRO holds `fn` under `name`, and no instance attribute shadows it.
bool finds_function(nb::handle obj, PyObject* name, PyObject* fn);

// Which layer registered a native function (each numbers its own kinds).
enum class NativeDomain : unsigned char { kBuilderHook, kStoreOperation };

// What a layer registers with its native functions: one type per domain, which
// names it (`static constexpr NativeDomain kNativeDomain`), so that a lookup finds
// only data of the type it asks for.
template <typename T>
concept NativeData = std::same_as<decltype(T::kNativeDomain), const NativeDomain>;

namespace detail {
void register_native(nb::handle fn, NativeDomain domain, const void* data);
const void* native_of(nb::handle obj, PyObject* name, NativeDomain domain);
}  // namespace detail

// Registers `fn` (a function object put in a class namespace; kept for the life of
// the process) as implemented natively in C++; `data` is what the registering
// layer needs to run it (its body, its module) and must live for the process.
template <NativeData T>
void register_native(nb::handle fn, const T* data) {
  detail::register_native(fn, T::kNativeDomain, data);
}

// The data registered for the function that `obj.name` finds, when that is a
// native function of `T`'s domain (see finds_function); nullptr otherwise.
template <NativeData T>
const T* native_of(nb::handle obj, PyObject* name) {
  return static_cast<const T*>(detail::native_of(obj, name, T::kNativeDomain));
}

// getattr(obj, name) for an attribute kept in the instance's __dict__ (the fields of
// a model): read from that dict when attribute lookup on `obj`'s class is the
// generic one (a __getattr__ allowed) and no class of its MRO holds `name`, so that
// nothing can come before the instance's own value; otherwise, or when the dict
// lacks the name, the full getattr. `name` as for find_on_type.
nb::object instance_attr(nb::handle obj, PyObject* name);

// getattr(obj, name) telling "absent" (a null object) apart from errors.
nb::object optional_attr(nb::handle obj, PyObject* name);

}  // namespace orvane::py

#pragma GCC visibility pop
