// Connecting a store to a SQLite database file.
#include "sqlite/connect.h"

#include "sqlite/driver.h"
#include "store/operations.h"

#include <cmath>
#include <string>

namespace orvane::sqlite {

namespace {

// The caller's open options, checked and mapped onto the library's open call.
OpenOptions open_options(nb::kwargs kwargs) {
  OpenOptions options;
  // The keywords are handled one at a time. An unknown name raises TypeError at once, which
  // discards every option accepted before it.
  for (auto [key, value] : kwargs) {
    std::string name = py::to_str(key);
    if (name == "timeout") {
      // `bool` is a subclass of `int` in Python, so `True` is refused explicitly. Otherwise it
      // would pass as one second.
      if (py::is_bool(value) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) {
        PyErr_Format(PyExc_TypeError, "timeout must be a number of seconds, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
      }
      // `PyFloat_AsDouble` also converts ints. Since -1.0 is a legal result, only a pending Python
      // error marks a failure.
      double seconds = PyFloat_AsDouble(value.ptr());
      if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
      // The negated comparison also refuses NaN, because `nan >= 0.0` is false. For example,
      // `float('nan')` and -1 both raise ValueError, while 0 is accepted.
      if (!(seconds >= 0.0) || std::isinf(seconds))
        throw nb::value_error("timeout must be a finite number of seconds, zero or more");
      options.timeout_seconds = seconds;
    } else if (name == "cached_statements") {
      if (py::is_bool(value) || !PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "cached_statements must be an integer, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
      }
      // An int outside the 64-bit range makes `PyLong_AsLongLong` raise OverflowError, which is
      // rethrown here.
      long long n = PyLong_AsLongLong(value.ptr());
      if (n == -1 && PyErr_Occurred()) throw nb::python_error();
      if (n < 0) throw nb::value_error("cached_statements must be zero or more");
      options.cached_statements = static_cast<std::size_t>(n);
    } else if (name == "isolation_level") {
      // Only None is allowed, and passing it changes nothing in `options`.
      if (!value.is_none())
        throw nb::value_error(
            "isolation_level must be None: the connection always runs in autocommit mode "
            "and transactions are opened by begin()");
    } else if (name == "check_same_thread") {
      // The test uses truthiness, so False, 0 and None are all accepted.
      if (py::truthy(value))
        throw nb::value_error(
            "check_same_thread=True is not supported: the connection makes no thread check "
            "(a connection serves one thread at a time)");
    } else {
      PyErr_Format(PyExc_TypeError,
                   "connect() got an unsupported option '%s'; understood options: timeout, "
                   "cached_statements, isolation_level, check_same_thread",
                   name.c_str());
      throw nb::python_error();
    }
  }
  return options;
}
constexpr const char* kConnectDoc =
    "Connect to the SQLite database.\n\n"
    "Raises OrvaneConnectionError if the connection is already established, TypeError for an "
    "option it does not take, SqliteError when the file cannot be opened.\n\n"
    ":param db_path: the path to the database (a path); its directory is created when "
    "missing.\n"
    ":param kwargs: the connection parameters, mapped onto the SQLite library's open call:\n"
    "    timeout (seconds, default 5.0): how long a statement waits for a lock held by\n"
    "        another connection before it fails;\n"
    "    cached_statements (default 128): how many prepared statements are kept;\n"
    "    isolation_level: only None (the connection always runs in autocommit mode;\n"
    "        begin(), commit() and rollback() delimit transactions);\n"
    "    check_same_thread: only False (no thread check is made).\n"
    "    Any other parameter is refused with a TypeError.\n"
    ":return: None";

}  // namespace

void connect(nb::handle self, nb::handle db_path, nb::kwargs kwargs) {
  // The callback checks the options before touching the file system, so a refused option creates
  // no directory. It then hands the opened handle back to `store::connect` as its result.
  store::connect(self, [&] {
    OpenOptions options = open_options(kwargs);

    nb::module_ os = nb::module_::import_("os");
    nb::object path = os.attr("fspath")(db_path);
    nb::object parent = os.attr("path").attr("dirname")(path);
    // For a bare file name such as "data.db", `dirname` gives an empty string, and no directory is
    // made. `exist_ok` lets an existing directory pass.
    if (py::truthy(parent)) os.attr("makedirs")(parent, nb::arg("exist_ok") = true);

    std::string file;
    // `os.fspath` returns bytes for a bytes path, and those bytes are used unchanged. A str path
    // is taken as its text.
    if (PyBytes_Check(path.ptr()))
      file.assign(PyBytes_AS_STRING(path.ptr()),
                  static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
    else
      file = std::string(py::str_view(path));
    // A NUL byte inside the path is refused here, before the path reaches `open`.
    if (file.find('\0') != std::string::npos)
      throw nb::value_error("embedded null character in path");
    return python_types.open(file, options);
  });
}

namespace {

// This wraps `connect` as a Python method taking `db_path` and arbitrary keywords. The store
// module argument is not used.
nb::object connect_body(const py::Operation& op, const store::StoreModule*) {
  return py::method(
      op,
      [](nb::handle self, nb::handle db_path, nb::kwargs kwargs) {
        connect(self, db_path, kwargs);
      },
      nb::arg("db_path"), nb::arg("kwargs"));
}

}  // namespace

// The last string is the method's signature as Python shows it, and `kConnectDoc` is its
// docstring.
const py::Operation kConnect{
    "connect", &connect_body, kConnectDoc,
    "(self, db_path: str | os.PathLike[str], **kwargs: typing.Any) -> None"};

}  // namespace orvane::sqlite
