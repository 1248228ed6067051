// Compiled into every core library (CMakeLists.txt): registers, when the library
// loads, the setter of the library's own copy of nanobind's runtime pointer, which
// py::attach_runtime() calls for each module that loads. The only write to
// nanobind's internals.
#include "py/py.h"

namespace {

void set_runtime(nb::detail::nb_internals* runtime) { nb::detail::internals = runtime; }

[[maybe_unused]] const bool registered =
    (orvane::py::detail::register_runtime_setter(&set_runtime), true);

}  // namespace
