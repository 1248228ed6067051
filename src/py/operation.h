// One operation of a class namespace, as a module lists it: the name it goes
// under, its body and its one-line text. A store's module lists the operations of
// its class in one table (store::define puts them in the namespace); each record is
// defined once, beside its implementation, and shared by every store that lists it.
#pragma once

#include "py/py.h"

#include <cstddef>
#include <utility>

namespace orvane::store {
struct StoreModule;
}

namespace orvane::py {

struct Operation {
  const char* name;
  // Creates the function object put under `name`: the C++ implementation with its
  // arguments and defaults, `doc` as its text, registered for the native fast path
  // that its callers take (the store's own operations, a builder hook). `store` is
  // the module's values when the class is a store's (null for the statement
  // builder's class), for the operations that read them.
  nb::object (*body)(const Operation& op, const store::StoreModule* store);
  const char* doc;
};

// A method of `op`: `f` under the operation's name, with `extra` and its text.
template <typename Func, typename... Extra>
nb::object method(const Operation& op, Func&& f, const Extra&... extra) {
  return nb::cpp_function(std::forward<Func>(f), nb::name(op.name), nb::is_method(), extra...,
                          op.doc);
}

// A static method of `op`.
template <typename Func, typename... Extra>
nb::object static_method(const Operation& op, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(op.name), extra..., op.doc);
  return nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(fn);
}

// A class method of `op` (first argument: the class).
template <typename Func, typename... Extra>
nb::object class_method(const Operation& op, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(op.name), extra..., op.doc);
  return nb::borrow(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
}

// A read-only property of `op`, `getter` taking the object.
template <typename Func, typename... Extra>
nb::object property(const Operation& op, Func&& getter, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<Func>(getter), nb::name(op.name),
                                   nb::is_method(), extra..., op.doc);
  return nb::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type))(fn);
}

// Puts the operations of a class, listed by its module in definition order, in the
// namespace of the class under construction; `store` as for Operation::body.
template <std::size_t N>
void define(nb::dict ns, const Operation* const (&operations)[N],
            const store::StoreModule* store = nullptr) {
  for (const Operation* op : operations) ns[op->name] = op->body(*op, store);
}

}  // namespace orvane::py
