// The Python side a driver owned by a handle shares with every other: the handle
// object a connection keeps in `_connection` (it owns one open Driver), the cursor
// type its execute() returns and the engine's error class, defined once per
// process and registered with the engine layer (engine/driver.h).
#pragma once

#include "engine/driver.h"

#include <memory>
#include <string>
#include <utility>

// Exported from the core library, nanobind types in signatures included.
#pragma GCC visibility push(default)

namespace orvane::engine {

// The cursor of type C (deriving from Cursor) behind `obj`; nullptr for any other
// object. What a driver's cursor_of() is when its cursors are C.
template <typename C>
Cursor* cursor_as(nb::handle obj) {
  C* c = nullptr;
  return nb::try_cast<C*>(obj, c) ? c : nullptr;
}

// One engine's handle, cursor and error types, for its Driver D and its cursor C:
// one object per engine, defined by its driver's library. The first of the engine's
// modules to load defines the types (define); the others show the same classes or
// take the error class from that module (adopt).
template <typename D, typename C>
class HandleTypes {
 public:
  // The handle object: its driver, shared with the calls that use it meanwhile.
  struct Handle {
    std::shared_ptr<D> driver;
  };

  // The engine; the Python names of the handle type, the cursor type and the error
  // class; the handle's docstring; what makes the error object of a DriverError of
  // the engine (it reads error_type()); the module and name of the error class's
  // base (none: Exception).
  constexpr HandleTypes(const Engine& engine, const char* handle, const char* handle_doc,
                        const char* cursor, const char* error, ErrorFactory make_error,
                        const char* base_module = nullptr, const char* base = nullptr)
      : engine_(engine),
        handle_(handle),
        handle_doc_(handle_doc),
        cursor_(cursor),
        error_(error),
        make_error_(make_error),
        base_module_(base_module),
        base_(base) {}

  // Defines the three in `m` and registers the handle type and the error factory
  // with the engine layer; when another module defined them first, `m` shows the
  // same ones. Each is made once: a load that failed halfway leaves the ones it made,
  // and the next load shows those and makes the rest.
  void define(nb::module_ m, const char* error_doc) {
    if (nb::type<Handle>().is_valid()) {
      m.attr(handle_) = nb::type<Handle>();
    } else {
      nb::class_<Handle>(m, handle_, handle_doc_)
          .def("__repr__", [name = std::string(handle_)](const Handle& h) {
            return nb::str(
                ("<" + name + (h.driver && h.driver->is_open() ? " open>" : " closed>")).c_str());
          });
      register_handle_type(reinterpret_cast<PyTypeObject*>(nb::type<Handle>().ptr()),
                           &driver_of_handle);
      register_error_factory(engine_, make_error_);
    }
    if (nb::type<C>().is_valid())
      m.attr(cursor_) = nb::type<C>();
    else
      bind_cursor<C>(m, cursor_,
                     "The result of one statement: its column description and its rows.");
    if (error_type_)
      m.attr(error_) = nb::handle(error_type_);
    else
      error_type_ = py::define_exception(  // kept for the process
          m, error_, error_doc, base_ ? py::import_attr(base_module_, base_) : nb::object());
  }

  // Takes the error class from the module that defined the types.
  void adopt(nb::module_ defining) {
    if (!error_type_) error_type_ = nb::object(defining.attr(error_)).release().ptr();
  }

  nb::handle error_type() const { return error_type_; }

  // Opens a driver with `args` and wraps it in a new handle object.
  template <typename... A>
  nb::object open(A&&... args) const {
    return nb::cast(Handle{std::make_shared<D>(std::forward<A>(args)...)}, nb::rv_policy::move);
  }

 private:
  static std::shared_ptr<Driver> driver_of_handle(PyObject* obj) {
    Handle* h = nb::inst_ptr<Handle>(obj);
    if (!nb::inst_ready(obj) || !h) return nullptr;
    return h->driver;
  }

  const Engine& engine_;
  const char* handle_;
  const char* handle_doc_;
  const char* cursor_;
  const char* error_;
  ErrorFactory make_error_;
  const char* base_module_;
  const char* base_;
  PyObject* error_type_ = nullptr;
};

}  // namespace orvane::engine

#pragma GCC visibility pop
