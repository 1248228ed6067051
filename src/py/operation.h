// One operation of a class namespace (or a module function), as a module lists it:
// the name it goes under, its body and its one-line text. A module lists the
// operations of its class in one table, in parts where several classes share one
// (define puts them in the namespace); each record is defined once, beside its
// implementation, and shared by every class that lists it.
#pragma once

#include "py/py.h"
#include "py/signatures.h"

#include <cstddef>
#include <initializer_list>
#include <string>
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

namespace detail {

// nb::cpp_function(f, nb::name(op.name), extra..., op.doc), with the signature the
// stub patterns give the operation in the class being defined (SignatureScope) when
// they give one.
template <typename Func, typename... Extra>
nb::object function(const Operation& op, Func&& f, const Extra&... extra) {
  return stubbed_function(op.name, std::forward<Func>(f), extra..., op.doc);
}

inline nb::object wrap(PyTypeObject* type, nb::handle fn) {
  return nb::borrow(reinterpret_cast<PyObject*>(type))(fn);
}

}  // namespace detail

// A function of `op` in the module being defined (define_functions).
template <typename Func, typename... Extra>
nb::object function(const Operation& op, Func&& f, const Extra&... extra) {
  return detail::function(op, std::forward<Func>(f), nb::scope(SignatureScope::module()), extra...);
}

// A method of `op`: `f` under the operation's name, with `extra` and its text.
template <typename Func, typename... Extra>
nb::object method(const Operation& op, Func&& f, const Extra&... extra) {
  return detail::function(op, std::forward<Func>(f), nb::is_method(), extra...);
}

// A static method of `op`.
template <typename Func, typename... Extra>
nb::object static_method(const Operation& op, Func&& f, const Extra&... extra) {
  return detail::wrap(&PyStaticMethod_Type, detail::function(op, std::forward<Func>(f), extra...));
}

// A class method of `op` (first argument: the class).
template <typename Func, typename... Extra>
nb::object class_method(const Operation& op, Func&& f, const Extra&... extra) {
  return detail::wrap(&PyClassMethod_Type, detail::function(op, std::forward<Func>(f), extra...));
}

// A read-only property of `op`, `getter` taking the object; `extra` may give the
// getter's signature (nb::sig), else it is the one the stub patterns give the getter
// (module.Class.name.name).
template <typename Func, typename... Extra>
nb::object property(const Operation& op, Func&& getter, const Extra&... extra) {
  std::string sig;
  if constexpr (sizeof...(Extra) == 0)
    sig = SignatureScope::of((std::string(op.name) + "." + op.name).c_str());
  nb::object fn = sig.empty() ? nb::cpp_function(std::forward<Func>(getter), nb::name(op.name),
                                                 nb::is_method(), extra..., op.doc)
                              : nb::cpp_function(std::forward<Func>(getter), nb::name(op.name),
                                                 nb::is_method(), op.doc, nb::sig(sig.c_str()));
  return detail::wrap(&PyProperty_Type, fn);
}

// A part of a class's table of operations: a table (or a part of one that several
// classes list), or one operation.
class Operations {
 public:
  template <std::size_t N>
  constexpr Operations(const Operation* const (&table)[N]) : table_(table), size_(N) {}
  constexpr Operations(const Operation& one) : one_(&one) {}

  const Operation* const* begin() const { return one_ ? &one_ : table_; }
  const Operation* const* end() const { return one_ ? &one_ + 1 : table_ + size_; }

 private:
  const Operation* const* table_ = nullptr;
  std::size_t size_ = 0;
  const Operation* one_ = nullptr;
};

// Puts the operations of the class `class_name` of `module`, listed by the module in
// definition order (the parts in their order), in the namespace of the class under
// construction; `store` as for Operation::body.
inline void define(nb::handle module, const char* class_name, nb::dict ns,
                   std::initializer_list<Operations> parts,
                   const store::StoreModule* store = nullptr) {
  SignatureScope scope(module, class_name);
  for (const Operations& part : parts)
    for (const Operation* op : part) ns[op->name] = op->body(*op, store);
}

// Puts the module functions listed in `parts` in `module`; `store` as for
// Operation::body.
inline void define_functions(nb::module_ module, std::initializer_list<Operations> parts,
                             const store::StoreModule* store = nullptr) {
  SignatureScope scope(module, nullptr);
  for (const Operations& part : parts)
    for (const Operation* op : part) module.attr(op->name) = op->body(*op, store);
}

}  // namespace orvane::py
