// One operation of a class namespace (or a module function), as a module lists it:
// the name it goes under, its body, its text and its signature. A module lists the
// operations of its class in one table, in parts where several classes share one
// (define puts them in the namespace); each record is defined once, beside its
// implementation, and shared by every class that lists it.
#pragma once

#include "py/py.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::store {
struct StoreModule;
}

namespace orvane::py {

struct Operation {
  const char* name;
  // Creates the function object put under `name`: the C++ implementation with its
  // arguments and defaults, `doc` as its text and `sig` as its signature, registered
  // for the native fast path that its callers take (the store's own operations, a
  // builder hook). `store` is the module's values when the class is a store's (null
  // for the statement builder's class), for the operations that read them.
  nb::object (*body)(const Operation& op, const store::StoreModule* store);
  // What help() shows: what the operation does, what it needs, what it raises. The
  // first paragraph is one line (the summary the stubs and help() show first).
  const char* doc;
  // Its parameters and result as help() and the type stubs show them: what follows
  // the name in nanobind's nb::sig ("(self, address: orvane_utils.models.data_models.
  // address.Address) -> None"; a property's getter "(self) -> str"). Each type is
  // written with its module path (typing.Any, collections.abc.Callable, the
  // framework's classes), from which the stub generator imports it. Null for the
  // signature nanobind makes from the C++ types, which says `object` for every
  // Python value: right for operations without parameters and for protected ones,
  // which the stubs leave out.
  const char* sig = nullptr;
};

namespace detail {

// "def <name><sig>", nb::sig's text for `op` (op.sig not null).
inline std::string def_text(const Operation& op) { return std::string("def ") + op.name + op.sig; }

// nb::cpp_function(f, nb::name(op.name), extra..., op.doc), with op.sig as its
// signature when it has one.
template <typename Func, typename... Extra>
nb::object function(const Operation& op, Func&& f, const Extra&... extra) {
  if (!op.sig) return nb::cpp_function(std::forward<Func>(f), nb::name(op.name), extra..., op.doc);
  const std::string sig = def_text(op);
  return nb::cpp_function(std::forward<Func>(f), nb::name(op.name), extra..., op.doc,
                          nb::sig(sig.c_str()));
}

inline nb::object wrap(PyTypeObject* type, nb::handle fn) {
  return nb::borrow(reinterpret_cast<PyObject*>(type))(fn);
}

// The module whose functions define_functions is creating (load time only; one
// per process, in the core library).
nb::handle& function_module();

}  // namespace detail

// A function of `op` in the module being defined (define_functions).
template <typename Func, typename... Extra>
nb::object function(const Operation& op, Func&& f, const Extra&... extra) {
  return detail::function(op, std::forward<Func>(f), nb::scope(detail::function_module()),
                          extra...);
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

// A read-only property of `op`, `getter` taking the object; op.sig is the getter's
// signature (else an nb::sig among `extra`).
template <typename Func, typename... Extra>
nb::object property(const Operation& op, Func&& getter, const Extra&... extra) {
  return detail::wrap(&PyProperty_Type, method(op, std::forward<Func>(getter), extra...));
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

// Puts the operations listed in `parts` (the parts in their order) in `ns`, the
// namespace of a class under construction; `store` as for Operation::body.
inline void define(nb::dict ns, std::initializer_list<Operations> parts,
                   const store::StoreModule* store = nullptr) {
  for (const Operations& part : parts)
    for (const Operation* op : part) ns[op->name] = op->body(*op, store);
}

// Puts the module functions listed in `parts` in `module`; `store` as for
// Operation::body.
inline void define_functions(nb::module_ module, std::initializer_list<Operations> parts,
                             const store::StoreModule* store = nullptr) {
  // Set while the functions are made, however that ends (a body may throw).
  struct Defining {
    explicit Defining(nb::handle m) { detail::function_module() = m; }
    ~Defining() { detail::function_module() = nb::handle(); }
    Defining(const Defining&) = delete;
    Defining& operator=(const Defining&) = delete;
  } defining(module);
  for (const Operations& part : parts)
    for (const Operation* op : part) module.attr(op->name) = op->body(*op, store);
}

}  // namespace orvane::py

#pragma GCC visibility pop
