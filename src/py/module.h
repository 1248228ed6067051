// The initialisation of an extension module.
#pragma once

#include "py/gil.h"
#include "py/py.h"

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <utility>

namespace orvane::py {

// An import that failed while a module initialised, told with its own text. nanobind
// turns a Python error raised there into a bare "Encountered an error while
// initializing the extension." ImportError, and a C++ exception into an ImportError
// with the exception's text: this keeps "No module named ..." in sight, which is
// what a user without the object framework installed needs to read.
class ImportFailure : public std::exception {
 public:
  explicit ImportFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Runs a module's body; an ImportError it raises becomes an ImportFailure naming
// what was missing and the first module that needed it.
inline void init_module(nanobind::module_ m, void (*body)(nanobind::module_)) {
  try {
    body(m);
  } catch (nanobind::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    std::string text = nanobind::str(e.value()).c_str();
    // A module imported by this one names its own need already.
    if (text.find(" (needed by ") == std::string::npos)
      text += " (needed by " + std::string(nanobind::str(m.attr("__name__")).c_str()) + ")";
    throw ImportFailure(text);
  }
}

}  // namespace orvane::py

// NB_MODULE with the core libraries attached to the module's nanobind runtime, the
// leak report settled (py/gil.h) and the body run by
// orvane::py::init_module.
#define ORVANE_MODULE(name, variable)                            \
  static void orvane_module_body_##name(::nanobind::module_);    \
  NB_MODULE(name, m_) {                                          \
    ::orvane::py::attach_runtime(::nanobind::detail::internals); \
    ::orvane::py::arrange_leak_report();                         \
    ::orvane::py::init_module(m_, &orvane_module_body_##name);   \
  }                                                              \
  static void orvane_module_body_##name(::nanobind::module_ variable)
